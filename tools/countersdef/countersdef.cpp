// qv_countersdef: builds the shipped counter definition file from its text sources.
//
//   qv_countersdef <source dir> <init script> <output>
//
// A source directory holds "properties.txt" (the property catalogue, one "<id> <script|text>
// <name>" a line) and one "*.txt" file per counter group, in the "name: value" format of
// tools/deffile:
//
//   group: 2              starts the group (id 1..999)
//   type: 0               0 monitors, 1 dashboard MySQL charts, 2 dashboard system charts, 3 realtime
//   name: Connections
//   sequence: 2000        unique among the groups of one type
//   counter: 1            starts a counter of the group (id 1..999)
//   name: Connection usage
//   sequence: 1000        unique within the group
//   enabled: 1            optional, 1 when left out
//   Value: ...            any other name is a property of the catalogue, spelt exactly
//
// The file is made with the same table texts the user copy gets (CounterMgr), each counter's
// md5 by the digest the conflict marking computes, and every object statement (built by
// CounterGroup from the rows written) and the init script must compile in the script engine.
// Exit status 0 when the file was written (through "<output>.tmp" and a rename); 1 with one
// line per fault on standard error, each naming the file, the group and the counter, and no
// output, otherwise.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <unistd.h>

#include "counters/countergroup.h"
#include "counters/countermgr.h"
#include "src/qxjscontext.h"
#include "src/qxsqlite.h"
#include "tools/deffile/deffile.h"

namespace {

struct Property {
    int id = 0;
    int isJs = 0;
    std::string name;
};

struct SourceCounter {
    int id = -1;
    std::string name;
    int sequence = 0;
    bool hasSequence = false;
    int enabled = 1;
    std::vector<std::pair<int, std::string>> values;  // property id, value
    std::string where;                                // "file:line"
};

struct SourceGroup {
    int id = -1;
    int type = -1;
    std::string name;
    int sequence = 0;
    bool hasSequence = false;
    int enabled = 1;
    std::vector<SourceCounter> counters;
    std::string where;
};

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool ParseInt(const std::string& text, int& out) {
    long long value = 0;
    if (!deffile::ParseInt(text, value) || value < -2147483647LL || value > 2147483647LL) return false;
    out = static_cast<int>(value);
    return true;
}

bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return true;
}

struct CompileResult {
    std::string message;
};

void Reporter(qxJSContext* cx, const char* message, const qxJSErrorReport* report) {
    auto* result = static_cast<CompileResult*>(cx->GetOwner());
    if (result && result->message.empty()) result->message = message ? message : "script error";
}

class Builder {
public:
    explicit Builder(std::vector<std::string>& errors) : m_errors(errors) {}

    bool ReadProperties(const std::string& path) {
        std::vector<std::string> lines;
        if (!ReadLines(path, lines)) return Fail(path + ": cannot be read");
        std::set<int> ids;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string line = Trim(lines[i]);
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string id, kind, name, extra;
            words >> id >> kind >> name >> extra;
            Property property;
            std::string where = path + ":" + std::to_string(i + 1);
            if (!ParseInt(id, property.id) || property.id <= 0 || (kind != "script" && kind != "text") || name.empty() ||
                !extra.empty()) {
                Fail(where + ": expected \"<id> <script|text> <name>\"");
                continue;
            }
            property.isJs = kind == "script";
            property.name = name;
            if (!ids.insert(property.id).second || m_properties.count(name)) {
                Fail(where + ": property " + name + " or its id " + id + " is given twice");
                continue;
            }
            m_properties[name] = property;
        }
        return m_errors.empty();
    }

    void ReadGroupFile(const std::string& path) {
        deffile::Fields fields;
        std::string error;
        if (!deffile::ReadFields(path, fields, error)) {
            Fail(error);
            return;
        }
        SourceGroup group;
        group.where = path;
        SourceCounter* counter = nullptr;
        for (auto& field : fields) {
            const std::string& key = field.first;
            const std::string& value = field.second;
            std::string where = path + ": ";
            if (key == "group") {
                if (group.id >= 0) {
                    Fail(where + "a file holds one group");
                    continue;
                }
                if (!ParseInt(value, group.id)) Fail(where + "group: expected a number");
                continue;
            }
            if (group.id < 0) {
                Fail(where + "the file must start with \"group: <id>\"");
                return;
            }
            if (key == "counter") {
                group.counters.emplace_back();
                counter = &group.counters.back();
                counter->where = path;
                if (!ParseInt(value, counter->id)) Fail(where + Context(group, nullptr) + "counter: expected a number");
                continue;
            }
            if (key == "name") {
                (counter ? counter->name : group.name) = value;
                continue;
            }
            if (key == "sequence" || key == "enabled" || key == "type") {
                int number = 0;
                if (!ParseInt(value, number)) {
                    Fail(where + Context(group, counter) + key + ": expected a number");
                    continue;
                }
                if (key == "type") {
                    if (counter) Fail(where + Context(group, counter) + "type belongs to the group");
                    group.type = number;
                } else if (key == "sequence") {
                    (counter ? counter->sequence : group.sequence) = number;
                    (counter ? counter->hasSequence : group.hasSequence) = true;
                } else {
                    (counter ? counter->enabled : group.enabled) = number ? 1 : 0;
                }
                continue;
            }
            if (!counter) {
                Fail(where + Context(group, nullptr) + "unknown group key " + key);
                continue;
            }
            auto property = m_properties.find(key);
            if (property == m_properties.end()) {
                Fail(where + Context(group, counter) + "unknown property name " + key);
                continue;
            }
            for (auto& held : counter->values) {
                if (held.first == property->second.id) Fail(where + Context(group, counter) + key + " is given twice");
            }
            counter->values.emplace_back(property->second.id, value);
        }
        if (group.id < 0) {
            Fail(path + ": no \"group: <id>\"");
            return;
        }
        m_groups.push_back(std::move(group));
    }

    void Check() {
        std::set<int> groupIds;
        std::set<std::pair<int, int>> groupSequences;
        for (const SourceGroup& group : m_groups) {
            std::string context = group.where + ": " + Context(group, nullptr);
            if (group.id <= 0 || group.id >= 1000) Fail(context + "shipped group ids are 1 to 999");
            if (!groupIds.insert(group.id).second) Fail(context + "the group id is used twice");
            if (group.type < 0 || group.type > 3) Fail(context + "type must be 0, 1, 2 or 3");
            if (group.name.empty()) Fail(context + "no name");
            if (!group.hasSequence) Fail(context + "no sequence");
            if (!groupSequences.insert({group.type, group.sequence}).second)
                Fail(context + "the sequence " + std::to_string(group.sequence) + " is used twice in group type " +
                     std::to_string(group.type));
            std::set<int> counterIds, counterSequences;
            for (const SourceCounter& counter : group.counters) {
                std::string where = counter.where + ": " + Context(group, &counter);
                if (counter.id <= 0 || counter.id >= 1000) Fail(where + "shipped counter ids are 1 to 999");
                if (!counterIds.insert(counter.id).second) Fail(where + "the counter id is used twice");
                if (counter.name.empty()) Fail(where + "no name");
                if (!counter.hasSequence) Fail(where + "no sequence");
                if (!counterSequences.insert(counter.sequence).second)
                    Fail(where + "the sequence " + std::to_string(counter.sequence) + " is used twice in the group");
                if (group.type >= 1 && group.type <= 3) {
                    bool caption = false, values = false;
                    for (auto& value : counter.values) {
                        caption |= value.first == m_properties["SeriesCaption"].id;
                        values |= value.first == m_properties["SeriesValues"].id;
                    }
                    if (!caption || !values) Fail(where + "a chart needs SeriesCaption and SeriesValues");
                }
            }
        }
    }

    bool Write(const std::string& path) {
        unlink(path.c_str());
        qxSQLite db;
        if (!db.Open(path.c_str(), 1, 10000)) return Fail(path + ": cannot be created");
        qxString error;
        auto exec = [&](const char* sql) {
            if (!db.Exec(sql, error)) Fail(std::string("SQLite: ") + error.GetText());
            return m_errors.empty();
        };
        exec("BEGIN");
        for (const char* const* sql = CounterMgr::TableStatements(); *sql; ++sql)
            exec(strstr(*sql, "`pristine_db`") ? CounterMgr::kPropertyTable : *sql);
        sqlite3_stmt* stmt = nullptr;
        db.Prepare(&stmt, "INSERT INTO schema_version VALUES (?, ?, ?)");
        db.BindText(&stmt, 1, CounterMgr::kSchemaText);
        db.BindText(&stmt, 2, CounterMgr::kSchemaMajor);
        db.BindText(&stmt, 3, CounterMgr::kSchemaMinor);
        Step(db, &stmt);
        db.Prepare(&stmt, "INSERT INTO property_master (property_id, property_name, property_is_js) VALUES (?, ?, ?)");
        for (auto& entry : m_properties) {
            db.BindInt(&stmt, 1, entry.second.id);
            db.BindText(&stmt, 2, entry.second.name.c_str());
            db.BindInt(&stmt, 3, entry.second.isJs);
            Step(db, &stmt);
        }
        db.Prepare(&stmt, "INSERT INTO group_master (group_id, group_type, group_name, enabled, dirty, sequence_id) "
                          "VALUES (?, ?, ?, ?, 0, ?)");
        for (const SourceGroup& group : m_groups) {
            db.BindInt(&stmt, 1, group.id);
            db.BindInt(&stmt, 2, group.type);
            db.BindText(&stmt, 3, group.name.c_str());
            db.BindInt(&stmt, 4, group.enabled);
            db.BindInt(&stmt, 5, group.sequence);
            Step(db, &stmt);
        }
        sqlite3_stmt* content = nullptr;
        db.Prepare(&stmt, "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name, enabled) "
                          "VALUES (?, ?, ?, ?, ?)");
        db.Prepare(&content, "INSERT INTO content (group_id, counter_id, property_id, value) VALUES (?, ?, ?, ?)");
        for (const SourceGroup& group : m_groups) {
            for (const SourceCounter& counter : group.counters) {
                db.BindInt(&stmt, 1, counter.id);
                db.BindInt(&stmt, 2, group.id);
                db.BindInt(&stmt, 3, counter.sequence);
                db.BindText(&stmt, 4, counter.name.c_str());
                db.BindInt(&stmt, 5, counter.enabled);
                Step(db, &stmt);
                for (auto& value : counter.values) {
                    db.BindInt(&content, 1, group.id);
                    db.BindInt(&content, 2, counter.id);
                    db.BindInt(&content, 3, value.first);
                    db.BindText(&content, 4, value.second.c_str());
                    Step(db, &content);
                }
            }
        }
        db.Finalize(&content);
        // Each md5 by the very digest the conflict marking recomputes from a user copy.
        db.Prepare(&stmt, "UPDATE counter_master SET md5 = ? WHERE group_id = ? AND counter_id = ?");
        sqlite3_stmt* seed = nullptr;
        for (const SourceGroup& group : m_groups) {
            for (const SourceCounter& counter : group.counters) {
                qxString md5;
                if (!CounterMgr::ComputeCounterDigest(db, &seed, group.id, counter.id, md5))
                    Fail(std::string("SQLite: ") + db.GetErrorText());
                db.BindText(&stmt, 1, md5);
                db.BindInt(&stmt, 2, group.id);
                db.BindInt(&stmt, 3, counter.id);
                Step(db, &stmt);
            }
        }
        db.Finalize(&seed);
        db.Finalize(&stmt);
        exec("COMMIT");
        return m_errors.empty();
    }

    // Every object statement compiles; they are read back from the file as the manager reads them.
    void CompileStatements(const std::string& path, const char* initScript) {
        std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(64u << 20, 10000));
        if (!runtime) {
            Fail("the script engine cannot be started");
            return;
        }
        if (initScript) {
            std::ifstream in(initScript, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in && text.empty()) {
                Fail(std::string(initScript) + ": cannot be read");
            } else {
                CompileResult result;
                qxJSContext cx(runtime.get(), Reporter, &result);
                if (!cx.EvaluateScript(text.c_str(), static_cast<int>(text.size()), initScript, 1, nullptr))
                    Fail(std::string(initScript) + ": " + result.message);
            }
        }
        qxSQLite db;
        if (!db.Open(path.c_str(), 1, 10000)) return;
        for (const SourceGroup& source : m_groups) {
            CounterGroup group(source.id, source.name.c_str());
            group.SetType(source.type);
            group.SetSequence(source.sequence);
            group.LoadCounters(&db, 0, 0);
            for (const SourceCounter& counter : source.counters) {
                qxString statement;
                group.GetCounterScript(counter.id, statement);
                std::string wrapped = "(function () {\n" + std::string(statement.GetText()) + "\n})";
                CompileResult result;
                qxJSContext cx(runtime.get(), Reporter, &result);
                if (!cx.EvaluateScript(wrapped.c_str(), static_cast<int>(wrapped.size()), counter.where.c_str(), 1,
                                       nullptr))
                    Fail(counter.where + ": " + Context(source, &counter) + "the statement does not compile: " +
                         result.message);
            }
        }
    }

    bool Fail(const std::string& message) {
        m_errors.push_back(message);
        return false;
    }

    std::vector<SourceGroup>& Groups() { return m_groups; }

private:
    static std::string Context(const SourceGroup& group, const SourceCounter* counter) {
        std::string text = "group " + std::to_string(group.id);
        if (counter) text += " counter " + std::to_string(counter->id) + " (" + counter->name + ")";
        return text + ": ";
    }

    void Step(qxSQLite& db, sqlite3_stmt** stmt) {
        if (!db.Step(stmt, 0)) Fail(std::string("SQLite: ") + db.GetErrorText());
        db.Reset(stmt);
        db.ClearBindings(stmt);
    }

    std::vector<std::string>& m_errors;
    std::map<std::string, Property> m_properties;
    std::vector<SourceGroup> m_groups;
};

}  // namespace

int Build(const char* sourceDir, const char* initScript, const char* output, std::vector<std::string>& m_errors) {
    Builder builder(m_errors);
    std::string dir = sourceDir ? sourceDir : ".";
    if (!builder.ReadProperties(dir + "/properties.txt")) return 0;
    std::vector<std::string> listed, files;
    std::string error;
    if (!deffile::ListFiles(dir, ".txt", listed, error)) {
        m_errors.push_back(error);
        return 0;
    }
    for (const std::string& file : listed) {
        if (file.size() < 15 || file.compare(file.size() - 15, 15, "/properties.txt") != 0) files.push_back(file);
    }
    for (const std::string& file : files) builder.ReadGroupFile(file);
    std::sort(builder.Groups().begin(), builder.Groups().end(),
              [](const SourceGroup& a, const SourceGroup& b) { return a.id < b.id; });
    builder.Check();
    if (!m_errors.empty()) return 0;
    std::string tmp = std::string(output) + ".tmp";
    if (builder.Write(tmp)) builder.CompileStatements(tmp, initScript);
    if (!m_errors.empty()) {
        unlink(tmp.c_str());
        return 0;
    }
    if (rename(tmp.c_str(), output) != 0) {
        m_errors.push_back(std::string(output) + ": cannot be written");
        unlink(tmp.c_str());
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <source dir> <init script> <output>\n", argv[0]);
        return 2;
    }
    std::vector<std::string> errors;
    if (Build(argv[1], argv[2], argv[3], errors)) return 0;
    for (const std::string& line : errors) fprintf(stderr, "%s\n", line.c_str());
    return 1;
}
