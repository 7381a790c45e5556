// UdoMgr lists: the JSON texts of the custom-object pages. The type lists and one custom SQL
// object come from the object maps; the user's own objects, the customised shipped objects and
// the conflicted ones from the user's Udo.def with the shipped file attached as "pristine_db".
// Every text is JSON-escaped.
#include <sqlite3.h>
#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "collect/udomgr.h"
#include "src/qxlockguard.h"
#include "src/qxlogger.h"
#include "src/qxstring.h"

namespace {

// Builds the JSON with printf-style formats, in which strings pass through Escaped before they
// reach a %s and numbers go in as %d. ListUdos and GetSqlUdoJson work on objects taken from the
// maps. The other lists query the user's database on a connection of their own while they hold the
// manager's read lock, so no edit can change file or maps halfway through. The count of conflicted
// objects is also kept in an atomic member, which serves as the answer when the query fails.
const char kSource[] = "udomgr";

std::string Escaped(const char* text) {
    // EscapeJSON changes its string in place, so it works on a copy; null text becomes "".
    qxString copy(text ? text : "");
    copy.EscapeJSON();
    return copy.GetText();
}

std::string Property(const Udo& object, const char* name) {
    qxString value;
    object.GetProperty(name, value);
    return Escaped(value.GetText());
}

std::string Name(const Udo& object) {
    qxString name;
    object.GetName(name);
    return Escaped(name.GetText());
}

// The attribute makes the compiler check the arguments from the third on against the format in the
// second, which matters with the long formats below.
void Append(qxString& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(qxString& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    // vasprintf allocates as much as the result needs, so a long SQL text is not cut to a fixed
    // buffer. If it fails, nothing is added.
    if (vasprintf(&text, format, args) >= 0 && text) out.Add(text);
    free(text);
    va_end(args);
}

void SqlObjectText(const Udo& o, qxString& out) {
    // The temporary strings behind the c_str() calls live until the end of this full expression,
    // so the pointers stay valid during the call. Storing such a pointer in a variable first would
    // break that.
    Append(out,
           "{\"id\": %d, \"name\": \"%s\", \"enabled\": %d, \"collectionInterval\": %d, \"sql\": \"%s\", "
           "\"keyColumns\": \"%s\", \"servers\": \"%s\" , \"purgingInterval\": %d}",
           o.GetId(), Name(o).c_str(), o.IsEnabled(), o.GetCollectionInterval(), Property(o, "sql").c_str(),
           Property(o, "keyColumns").c_str(), Property(o, "servers").c_str(), o.GetPurgingInterval());
}

void ObjectText(int type, const Udo& o, qxString& out) {
    if (type == kUdoSql) {
        SqlObjectText(o, out);
    } else if (type == kUdoAws) {
        Append(out, "{\"id\": %d, \"name\": \"%s\", \"enabled\": %d, \"servers\": \"%s\"}", o.GetId(), Name(o).c_str(),
               o.IsEnabled(), Property(o, "servers").c_str());
    } else {
        // GCS, Sky and any other type end up here. The key is spelled "metrictype" in this list
        // but "metricType" in the lists read from the file, so a reader of the JSON has to match
        // each spelling.
        Append(out, "{\"id\": %d, \"name\": \"%s\", \"enabled\": %d, \"servers\": \"%s\", \"metrictype\":\"%s\"}",
               o.GetId(), Name(o).c_str(), o.IsEnabled(), Property(o, "servers").c_str(),
               Property(o, "metricType").c_str());
    }
}

// Property name -> value of one object of the user's file.
int ReadProperties(qxSQLite& db, int id, std::map<std::string, std::string>& out) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT [property_name], [value] FROM [content], [property_master] WHERE [udo_id] = ? AND "
                           "[content].[property_id] = [property_master].[property_id]"))
        return 0;
    db.BindInt(&stmt, 1, id);
    while (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW) {
        const char* name = db.GetText(&stmt, 0);
        const char* value = db.GetText(&stmt, 1);
        std::string key = name ? name : "";
        // Keys are stored in lower case, so the lookups do not depend on the spelling in
        // property_master; callers must ask for "collectioninterval", not "collectionInterval".
        for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        out[key] = value ? value : "";
    }
    db.Finalize(&stmt);
    return 1;
}

// The values of one customised object side by side, keyed by property id; orig selects the shipped
// side. A property without an entry reads as "" or 0, so the formats can use each one without a
// check.
struct Values {
    std::map<int, std::string> mine, shipped;
    std::string Text(int id, bool orig) const {
        const auto& m = orig ? shipped : mine;
        auto it = m.find(id);
        return Escaped(it == m.end() ? "" : it->second.c_str());
    }
    int Int(int id, bool orig) const {
        const auto& m = orig ? shipped : mine;
        auto it = m.find(id);
        // Goes through atoi, so "60" gives 60, while an empty or non-numeric text gives 0.
        return it == m.end() ? 0 : atoi(it->second.c_str());
    }
};

}  // namespace

int UdoMgr::ListUdos(int type, qxString& out) const {
    std::vector<std::shared_ptr<Udo>> objects;
    GetUdos(type, objects);
    qxString joined;
    for (const auto& object : objects) {
        if (joined.GetLength()) joined.Add(",");
        ObjectText(type, *object, joined);
    }
    out.Clear();
    Append(out, "[%s]", joined.GetText());
    // An empty list still yields "[]", two characters, so 0 is returned just when Append could add
    // nothing.
    return out.GetLength() ? 1 : 0;
}

int UdoMgr::GetSqlUdoJson(const char* name, qxString& out) const {
    std::shared_ptr<Udo> object = FindUdo(kUdoSql, name);
    // An unknown name is not an error: the result is then "[]" and still 1.
    out.SetAs("[");
    if (object) SqlObjectText(*object, out);
    out.Add("]");
    return 1;
}

int UdoMgr::LoadCustomUdos(qxString& out) const {
    qxReadGuard guard(m_lock);
    qxSQLite db(m_localDb, nullptr);
    sqlite3_stmt* rows = nullptr;
    // An object counts as the user's own when its id does not occur in the shipped file. The query
    // therefore needs the attached database, and without it the call fails instead of listing
    // everything.
    if (!db.GetHandle() || !m_attached ||
        !db.Prepare(&rows, "SELECT [id], [name], [type] FROM `main`.`udo_master` WHERE [id] NOT IN "
                           "(SELECT [id] FROM `pristine_db`.`udo_master`) ORDER BY [id]")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadCustomUdos: Failed to load UDOs from Udo.def");
        return 0;
    }
    qxString joined;
    int count = 0;
    while (db.Step(&rows, 1) && db.GetLastResult() == SQLITE_ROW) {
        const int id = db.GetInt(&rows, 0);
        const std::string name = Escaped(db.GetText(&rows, 1));
        const int type = db.GetInt(&rows, 2);
        std::map<std::string, std::string> p;
        if (!ReadProperties(db, id, p)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "LoadCustomUdos: Failed to load UDOs from Udo.def");
            break;
        }
        // Both lambdas test with count before they index, so a property without a row gives "" or
        // 0 and no empty entry is added to the map.
        auto text = [&](const char* key) { return Escaped(p.count(key) ? p[key].c_str() : ""); };
        auto number = [&](const char* key) { return p.count(key) ? atoi(p[key].c_str()) : 0; };
        // The counter places the comma and also records whether any row was found: at the first
        // row it is still 0, so no comma is written.
        if (count++) joined.Add(",");
        if (type == kUdoAws) {
            Append(joined, "{\"id\": %d, \"name\": \"%s\",\"type\": \"%d\", \"enabled\": %d,  \"servers\": \"%s\", "
                           "\"isCustom\" : %d}",
                   id, name.c_str(), type, number("enabled"), text("servers").c_str(), 1);
        } else if (type == kUdoGcs || type == kUdoSky) {
            Append(joined, "{\"id\": %d, \"name\": \"%s\",\"type\": \"%d\", \"enabled\": %d,  \"servers\": \"%s\", "
                           "\"isCustom\" : %d, \"metricType\": \"%s\"}",
                   id, name.c_str(), type, number("enabled"), text("servers").c_str(), 1, text("metrictype").c_str());
        } else {
            Append(joined, "{\"id\": %d, \"name\": \"%s\",\"type\": \"%d\", \"enabled\": %d, \"collectionInterval\": %d, "
                           "\"sql\": \"%s\", \"keyColumns\": \"%s\", \"servers\": \"%s\", \"isCustom\" : %d, "
                           "\"purgingInterval\": %d}",
                   id, name.c_str(), type, number("enabled"), number("collectioninterval"), text("sql").c_str(),
                   text("keycolumns").c_str(), text("servers").c_str(), 1, number("purginginterval"));
        }
    }
    db.Finalize(&rows);
    // Without rows out keeps what the caller put there, even though the result is 1, so the caller
    // should set the text it wants for an empty list beforehand.
    if (count) {
        out.Clear();
        Append(out, "[%s]", joined.GetText());
    }
    return 1;
}

int UdoMgr::LoadCustomisedUdos(int conflicted, qxString& out) const {
    qxReadGuard guard(m_lock);
    qxSQLite db(m_localDb, nullptr);
    sqlite3_stmt* rows = nullptr;
    sqlite3_stmt* values = nullptr;
    const char* failure = "LoadResolvedUdos: Failed to load Resolved UDOs";
    // An object counts as customised when its id is in both files, and the conflicted flag chooses
    // between the two lists. The second statement pairs values by property id, so a property
    // appears just when both files have a row for it. The bare `content` is the user's table, as
    // SQLite searches main before attached databases.
    if (!db.GetHandle() || !m_attached ||
        !db.Prepare(&rows, "SELECT a.id AS `id`, a.name AS `name`, a.type AS `type`, b.name AS `orig_name` FROM "
                           "`main`.udo_master a, `pristine_db`.udo_master b WHERE a.id = b.id AND a.conflicted = ? "
                           "ORDER BY a.id") ||
        !db.Prepare(&values, "SELECT l.property_id AS property_id, l.`value` AS value, p.`value` AS orig_val FROM "
                             "`pristine_db`.`content` p, `content` l WHERE p.`udo_id` = ? AND l.`udo_id` = ? AND "
                             "p.`property_id` = l.`property_id`")) {
        // The first statement may already be prepared when the second one fails, so it has to be
        // released on this path too.
        db.Finalize(&rows);
        qxLogError(kSource, __LINE__, -1, nullptr, "%s", failure);
        return 0;
    }
    db.BindInt(&rows, 1, conflicted ? 1 : 0);
    qxString joined;
    int count = 0;
    // The name of the closing key tells the reader of the JSON which of the two lists an object
    // came from.
    const char* last = conflicted ? "isUnResolved" : "isResolved";
    while (db.Step(&rows, 1) && db.GetLastResult() == SQLITE_ROW) {
        const int id = db.GetInt(&rows, 0);
        const std::string name = Escaped(db.GetText(&rows, 1));
        const int type = db.GetInt(&rows, 2);
        const std::string orig = Escaped(db.GetText(&rows, 3));
        Values v;
        // The statement is prepared once and used for each object, so it must be reset before the
        // new id is bound. Both parameters get the same id, one for the shipped side and one for
        // the user's.
        db.Reset(&values);
        db.BindInt(&values, 1, id);
        db.BindInt(&values, 2, id);
        while (db.Step(&values, 1) && db.GetLastResult() == SQLITE_ROW) {
            const int property = db.GetInt(&values, 0);
            const char* mine = db.GetText(&values, 1);
            const char* shipped = db.GetText(&values, 2);
            v.mine[property] = mine ? mine : "";
            v.shipped[property] = shipped ? shipped : "";
        }
        if (count++) joined.Add(",");
        if (type == kUdoAws) {
            Append(joined, "{\"id\": %d, \"name\": \"%s\",\"type\": \"%d\", \"enabled\": %d, \"servers\": \"%s\", "
                           "\"orig_name\": \"%s\", \"orig_enabled\" : %d, \"orig_servers\" : \"%s\", \"%s\" : %d}",
                   id, name.c_str(), type, v.Int(kUdoPropEnabled, false), v.Text(kUdoPropServers, false).c_str(), orig.c_str(),
                   v.Int(kUdoPropEnabled, true), v.Text(kUdoPropServers, true).c_str(), last, 1);
        } else if (type == kUdoGcs || type == kUdoSky) {
            Append(joined, "{\"id\": %d, \"name\": \"%s\",\"type\": \"%d\", \"enabled\": %d, \"servers\": \"%s\", "
                           "\"metricType\":\"%s\", \"orig_name\": \"%s\", \"orig_enabled\" : %d, \"orig_servers\" : \"%s\", "
                           "\"orig_metricType\":\"%s\", \"%s\" : %d}",
                   id, name.c_str(), type, v.Int(kUdoPropEnabled, false), v.Text(kUdoPropServers, false).c_str(),
                   v.Text(kUdoPropMetricType, false).c_str(), orig.c_str(), v.Int(kUdoPropEnabled, true),
                   v.Text(kUdoPropServers, true).c_str(), v.Text(kUdoPropMetricType, true).c_str(), last, 1);
        } else {
            // The conflicted form carries no purging intervals.
            qxString mine, shipped;
            // Each fragment brings its own trailing comma, so the format below stays valid JSON
            // with or without it. An interval of 3600 adds "purgingInterval": 3600 and a comma
            // after servers; in the conflicted form the first fragment is empty and the second is
            // a single space.
            if (!conflicted) {
                mine.Sprintf(" \"purgingInterval\": %d,", v.Int(kUdoPropPurgingInterval, false));
                shipped.Sprintf(" \"orig_purgingInterval\": %d,", v.Int(kUdoPropPurgingInterval, true));
            } else {
                shipped.SetAs(" ");
            }
            Append(joined, "{\"id\": %d, \"name\": \"%s\",\"type\": \"%d\", \"enabled\": %d, \"collectionInterval\": %d, "
                           "\"sql\": \"%s\", \"keyColumns\": \"%s\", \"servers\": \"%s\",%s "
                           "\"orig_name\": \"%s\", \"orig_enabled\" : %d, \"orig_colInterval\": %d, \"orig_sql\" : \"%s\", "
                           "\"orig_keyColumns\" : \"%s\", \"orig_servers\" : \"%s\",%s"
                           "\"%s\" : %d}",
                   id, name.c_str(), type, v.Int(kUdoPropEnabled, false), v.Int(kUdoPropCollectionInterval, false),
                   v.Text(kUdoPropSql, false).c_str(), v.Text(kUdoPropKeyColumns, false).c_str(),
                   v.Text(kUdoPropServers, false).c_str(), mine.GetText(), orig.c_str(),
                   v.Int(kUdoPropEnabled, true), v.Int(kUdoPropCollectionInterval, true),
                   v.Text(kUdoPropSql, true).c_str(), v.Text(kUdoPropKeyColumns, true).c_str(),
                   v.Text(kUdoPropServers, true).c_str(), shipped.GetText(), last, 1);
        }
    }
    // The loop ends both at the last row and on an error, and SQLITE_DONE tells the two apart. It
    // is read before the statements are finalized, while the last step is still the latest
    // operation. Objects gathered before an error are still written to out.
    const int ok = db.GetLastResult() == SQLITE_DONE;
    db.Finalize(&rows);
    db.Finalize(&values);
    // As in LoadCustomUdos, out is left alone when there was no row.
    if (count) {
        out.Clear();
        Append(out, "[%s]", joined.GetText());
    }
    return ok;
}

int UdoMgr::GetUnResolvedUdoCount(qxString& error) {
    qxReadGuard guard(m_lock);
    qxSQLite db(m_localDb, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (!db.GetHandle() || !db.Prepare(&stmt, "SELECT count(*) FROM [udo_master] WHERE conflicted = 1")) {
        error.Sprintf("GetUnResolvedUdoCount: Unable to prepare SQLite statement -- %s", db.GetText());
        // The return value does not show a failure, since it is then the last count that was
        // stored; the caller has to look at error. That text is not cleared on success, so it
        // should be empty before the call.
        return m_unresolved.load();
    }
    // Storing under a read lock works because the member is atomic: several readers may run this
    // at once, and each stores the count it has just read.
    if (db.Step(&stmt, 1) && db.GetLastResult() == SQLITE_ROW)
        m_unresolved.store(db.GetInt(&stmt, 0));
    else
        error.Sprintf("GetUnResolvedUdoCount: Unable execute SQLite statement -- %s", db.GetText());
    db.Finalize(&stmt);
    return m_unresolved.load();
}
