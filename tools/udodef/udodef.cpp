// qv_udodef: writes the shipped custom-object definition file "Udo.def" from the sources under
// res/udo/ (see docs/custom-objects.md).
//
//   qv_udodef [-d depfile] output sourcedir
//
// sourcedir holds "properties.txt" (one "<property name>: <property id>" per property) and one
// "<anything>.udo" file per object with the fields "id", "name", "type" and then properties by
// name. The output gets property_master, udo_master (id, name, type, md5) and content. Each
// object's md5 is the digest of its canonical text: id, type, name and the properties in
// property-id order. The file is written to "<output>.tmp" and renamed over the output.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "tools/deffile/deffile.h"

namespace {

// Builds an SQLite definition file in stages. The property list is read first, because object
// files refer to properties by name and ReadObject turns those names into ids through it. Each
// object file then becomes one Object, checked on its own in ReadObject and against the earlier
// ones in main. Write runs once all of them have passed, so a bad source leaves the previous
// output as it was.
struct Object {
    long long id = 0;
    long long type = 1;
    std::string name;
    std::map<long long, std::string> properties;  // property id -> value
    std::string md5;
    std::string source;
};

// Folds only A to Z, so the bytes of UTF-8 letters stay as they are and the locale plays no part.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Fills two views of one list: byName is keyed by the lower-case name for lookups, while byId
// keeps the spelling of the file, which Write stores.
bool ReadProperties(const std::string& path, std::map<std::string, long long>& byName,
                    std::map<long long, std::string>& byId, std::string& error) {
    deffile::Fields fields;
    if (!deffile::ReadFields(path, fields, error)) return false;
    for (const auto& f : fields) {
        long long id;
        if (!deffile::ParseInt(f.second, id) || id <= 0) {
            error = path + ": property " + f.first + " needs a positive id";
            return false;
        }
        // Names are compared in lower case, so "Port: 1" followed by "port: 2" is refused, as is
        // one id under two names.
        if (byName.count(Lower(f.first)) || byId.count(id)) {
            error = path + ": property " + f.first + " or id " + f.second + " given twice";
            return false;
        }
        byName[Lower(f.first)] = id;
        byId[id] = f.first;
    }
    if (byId.empty()) {
        error = path + ": no property";
        return false;
    }
    return true;
}

bool ReadObject(const std::string& path, const std::map<std::string, long long>& properties,
                Object& object, std::string& error) {
    deffile::Fields fields;
    if (!deffile::ReadFields(path, fields, error)) return false;
    object.source = path;
    std::set<std::string> seen;
    for (const auto& f : fields) {
        // Two spellings that differ only in case would reach the same property id, and the later
        // value would silently replace the earlier.
        if (!seen.insert(Lower(f.first)).second) {
            error = path + ": field " + f.first + " given twice";
            return false;
        }
        if (f.first == "id" || f.first == "type") {
            long long value;
            if (!deffile::ParseInt(f.second, value)) {
                error = path + ": " + f.first + " is not a number";
                return false;
            }
            (f.first == "id" ? object.id : object.type) = value;
        } else if (f.first == "name") {
            object.name = f.second;
        } else {
            auto it = properties.find(Lower(f.first));
            if (it == properties.end()) {
                error = path + ": unknown property " + f.first;
                return false;
            }
            object.properties[it->second] = f.second;
        }
    }
    if (!seen.count("id") || object.id < 1 || object.id > 999) {
        error = path + ": a shipped object needs an id from 1 to 999";
        return false;
    }
    // A source without a type field passes here as 1, the default of Object.
    if (object.type < 1 || object.type > 4) {
        error = path + ": type must be 1 (SQL), 2 (AWS), 3 (GCS) or 4 (SkySQL)";
        return false;
    }
    if (object.name.empty()) {
        error = path + ": name is empty";
        return false;
    }
    std::string canonical;
    deffile::AddCanonical(canonical, "id", std::to_string(object.id));
    deffile::AddCanonical(canonical, "type", std::to_string(object.type));
    deffile::AddCanonical(canonical, "name", object.name);
    // The map iterates by ascending number, 2 before 10, so reordering the property lines of a
    // source leaves its digest unchanged.
    for (const auto& p : object.properties) deffile::AddCanonical(canonical, std::to_string(p.first), p.second);
    object.md5 = deffile::Md5Hex(canonical);
    return true;
}

// Everything goes into one transaction, opened by the schema text and closed by the COMMIT near
// the end. After the first failure ok stays false, which skips the remaining inserts and the
// commit while the cleanup still runs.
bool Write(const std::string& path, const std::map<long long, std::string>& properties,
           const std::vector<Object>& objects, std::string& error) {
    // A file left by an interrupted run could already hold these tables, and CREATE TABLE would
    // then fail.
    unlink(path.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It holds the message, which
        // is read before the close, and it still has to be closed.
        error = path + ": " + (db ? sqlite3_errmsg(db) : "cannot be created");
        sqlite3_close(db);
        return false;
    }
    static const char kSchema[] =
        "BEGIN;"
        "CREATE TABLE [property_master] ([property_id] INTEGER NOT NULL PRIMARY KEY, "
        "[property_name] VARCHAR(255) NOT NULL);"
        "CREATE UNIQUE INDEX [unique_property] ON [property_master]([property_name]);"
        "CREATE TABLE [udo_master] ([id] INTEGER NOT NULL PRIMARY KEY, [name] VARCHAR(255) NOT NULL, "
        "[type] INTEGER NOT NULL DEFAULT 1, [md5] VARCHAR DEFAULT '');"
        "CREATE TABLE [content] ([udo_id] INTEGER NOT NULL, [property_id] INTEGER NOT NULL, "
        "[value] VARCHAR(255) NOT NULL, PRIMARY KEY ([udo_id], [property_id]), "
        "FOREIGN KEY ([udo_id]) REFERENCES [udo_master]([id]), "
        "FOREIGN KEY ([property_id]) REFERENCES [property_master]([property_id]));";
    bool ok = deffile::Exec(db, kSchema, error);
    // Null from the start, because finalizing a null statement is a harmless no-op when a prepare
    // was skipped.
    sqlite3_stmt* property = nullptr;
    sqlite3_stmt* master = nullptr;
    sqlite3_stmt* content = nullptr;
    ok = ok &&
         sqlite3_prepare_v2(db, "INSERT INTO [property_master] VALUES (?, ?)", -1, &property, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, "INSERT INTO [udo_master] VALUES (?, ?, ?, ?)", -1, &master, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, "INSERT INTO [content] VALUES (?, ?, ?)", -1, &content, nullptr) == SQLITE_OK;
    for (auto it = properties.begin(); ok && it != properties.end(); ++it) {
        sqlite3_bind_int64(property, 1, it->first);
        sqlite3_bind_text(property, 2, it->second.c_str(), -1, SQLITE_TRANSIENT);
        // The reset readies the statement for the next row: SQLite refuses new bindings on one
        // that has been stepped and not reset.
        ok = sqlite3_step(property) == SQLITE_DONE && sqlite3_reset(property) == SQLITE_OK;
    }
    for (size_t i = 0; ok && i < objects.size(); ++i) {
        const Object& o = objects[i];
        sqlite3_bind_int64(master, 1, o.id);
        sqlite3_bind_text(master, 2, o.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(master, 3, o.type);
        sqlite3_bind_text(master, 4, o.md5.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(master) == SQLITE_DONE && sqlite3_reset(master) == SQLITE_OK;
        for (auto p = o.properties.begin(); ok && p != o.properties.end(); ++p) {
            sqlite3_bind_int64(content, 1, o.id);
            sqlite3_bind_int64(content, 2, p->first);
            sqlite3_bind_text(content, 3, p->second.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(content) == SQLITE_DONE && sqlite3_reset(content) == SQLITE_OK;
        }
    }
    // Taken before the cleanup below, because the message belongs to the open connection; text
    // already in error is kept.
    if (!ok && error.empty()) error = path + ": " + sqlite3_errmsg(db);
    // sqlite3_close refuses a connection that still has unfinalized statements, so these go first.
    sqlite3_finalize(property);
    sqlite3_finalize(master);
    sqlite3_finalize(content);
    ok = ok && deffile::Exec(db, "COMMIT", error);
    sqlite3_close(db);
    // Closing rolls back an uncommitted transaction but leaves the file itself behind.
    if (!ok) unlink(path.c_str());
    return ok;
}

int Usage() {
    std::fprintf(stderr, "usage: qv_udodef [-d depfile] output sourcedir\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string depfile;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "-d") == 0) {
        depfile = argv[i + 1];
        i += 2;
    }
    // For "-d x.d out src" argc is 5 and i is 3, which leaves exactly the two required arguments.
    if (argc - i != 2) return Usage();
    std::string output = argv[i], dir = argv[i + 1];

    std::string error;
    std::map<std::string, long long> byName;
    std::map<long long, std::string> byId;
    std::vector<std::string> files;
    // The directory itself is listed because adding or removing a source changes its modification
    // time, which a list of the existing files alone would miss.
    std::vector<std::string> deps{dir, dir + "/properties.txt"};
    if (!ReadProperties(dir + "/properties.txt", byName, byId, error) ||
        !deffile::ListFiles(dir, ".udo", files, error)) {
        std::fprintf(stderr, "qv_udodef: %s\n", error.c_str());
        return 1;
    }
    std::vector<Object> objects;
    std::map<long long, std::string> ids;
    std::map<std::string, std::string> names;  // "<type>:<lower name>" -> file
    for (const std::string& file : files) {
        deps.push_back(file);
        Object o;
        if (!ReadObject(file, byName, o, error)) {
            std::fprintf(stderr, "qv_udodef: %s\n", error.c_str());
            return 1;
        }
        if (ids.count(o.id)) {
            std::fprintf(stderr, "qv_udodef: %s: id %lld already used by %s\n", file.c_str(), o.id,
                         ids[o.id].c_str());
            return 1;
        }
        // Names need to be unique only within a type: "1:sales" and "2:sales" may both exist,
        // while "Sales" and "sales" of type 1 collide.
        std::string key = std::to_string(o.type) + ":" + Lower(o.name);
        if (names.count(key)) {
            std::fprintf(stderr, "qv_udodef: %s: name \"%s\" already used by %s\n", file.c_str(),
                         o.name.c_str(), names[key].c_str());
            return 1;
        }
        ids[o.id] = file;
        names[key] = file;
        objects.push_back(o);
    }

    // Placed next to the output so that the rename stays within one file system, where it replaces
    // the target in one step and readers see either the old file or the new one.
    std::string tmp = output + ".tmp";
    if (!Write(tmp, byId, objects, error)) {
        std::fprintf(stderr, "qv_udodef: %s\n", error.c_str());
        return 1;
    }
    // Done before the rename, so the output never appears with permissions narrowed by the umask.
    chmod(tmp.c_str(), 0644);
    if (std::rename(tmp.c_str(), output.c_str()) != 0) {
        std::perror("qv_udodef: rename");
        return 1;
    }
    // Written last and naming the final output, not the temporary file. A failure here still
    // returns 1 although the new output is already in place.
    if (!depfile.empty() && !deffile::WriteDepfile(depfile, output, deps)) {
        std::fprintf(stderr, "qv_udodef: cannot write %s\n", depfile.c_str());
        return 1;
    }
    return 0;
}
