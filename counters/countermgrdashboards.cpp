// CounterMgr: the dashboards of the definition files (named selections of the MySQL and system
// charts with their sizes), the table of them in memory, and their creation, editing, resizing
// and deletion. Every change is one transaction on the user file; the table changes after the
// commit, under the manager's write lock held for the whole change.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "counters/countermgr.h"
#include "src/qxlogger.h"

namespace {

const char kSource[] = "countermgr";
const char kNewMultiSize[] = "300,400";
const int kNewChartHeight = 320;
const int kNewChartWidth = 430;
// Splits both dashboard ids and row ids in two: below 1000 they belong to the shipped set, from
// 1000 up to the user. Loading, numbering and deletion all depend on this boundary.
const int kFirstUserId = 1000;
const int kMySQLChartGroup = 23;
const int kSystemChartGroup = 24;

// A C string cannot contain '\0', so SplitList finds no separator and handles the whole text as a
// single piece. No piece at all gives the empty string.
std::string Trimmed(const std::string& text) {
    std::vector<std::string> whole = CounterMgr::SplitList(text.c_str(), '\0');
    return whole.empty() ? "" : whole[0];
}

// Pieces are compared as numbers, not as text, so chart 2 is not found in "1,12,3" although the
// digit occurs there.
int ListHolds(const char* list, int chartId) {
    for (const std::string& piece : CounterMgr::SplitList(list, ','))
        if (atoi(piece.c_str()) == chartId) return 1;
    return 0;
}

// Group first, then chart: group 23 and chart 7 give "23_7". WriteSingleViewRows splits the key at
// '_' and relies on this order.
std::string SizeKey(int group, int chart) { return std::to_string(group) + "_" + std::to_string(chart); }
// Height comes before width here and wherever a size is stored, so a new chart gets "320,430".
std::string SizeText(int height, int width) { return std::to_string(height) + "," + std::to_string(width); }

// Hands a newly allocated string to the dictionary and keeps no pointer to it, so sizes must be a
// dictionary built with DeleteEntry, or the string is never freed.
void PutSize(qxDictionary& sizes, const std::string& key, const std::string& value) {
    sizes.Insert(key.c_str(), new qxString(value.c_str()));
}

// Copies the strings themselves, not the pointers. Each dictionary deletes its own values, so two
// entries sharing them would free them twice.
void CopySizes(const qxDictionary& from, qxDictionary& to) {
    for (qxDictionaryIterator it(from); !it.IsEnd(); it.Next())
        PutSize(to, it.GetKey()->GetText(), static_cast<qxString*>(it.GetValue())->GetText());
}

// One bound value of a statement: a text or a number.
struct Arg {
    // The constructors convert implicitly, so a call can mix texts and numbers in one brace list.
    // Null becomes the empty text. Only the pointer is kept, so the text must live until the
    // statement has been stepped.
    Arg(const char* t) : text(t ? t : ""), isText(true) {}
    Arg(int n) : number(n) {}
    const char* text = nullptr;
    int number = 0;
    bool isText = false;
};

// Prepares sql into stmt, binds args in order and steps once: 1 (with or without a row), or 0
// with the failure logged under caller. The caller finalizes stmt.
int StepOnce(qxSQLite& db, sqlite3_stmt** stmt, const char* sql, const char* caller, const std::vector<Arg>& args) {
    if (!db.Prepare(stmt, sql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to prepare SQLite statement -- %s", caller,
                   db.GetErrorText());
        return 0;
    }
    // SQLite numbers its parameters from 1, so the first value goes to the first question mark.
    int index = 1;
    for (const Arg& arg : args) {
        if (arg.isText)
            db.BindText(stmt, index++, arg.text);
        else
            db.BindInt(stmt, index++, arg.number);
    }
    // Success says nothing about rows. A caller that needs to know tests GetLastResult for
    // SQLITE_ROW before it uses the connection again.
    if (db.Step(stmt, 1)) return 1;
    qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to execute SQLite statement -- %s", caller,
               db.GetErrorText());
    return 0;
}

// Runs one statement with its values bound in order. 1/0 (logged under caller).
int Run(qxSQLite& db, const char* sql, const char* caller, const std::vector<Arg>& args) {
    sqlite3_stmt* stmt = nullptr;
    // A statement that matches no row still counts as success, so an UPDATE or DELETE with nothing
    // to change returns 1.
    int ok = StepOnce(db, &stmt, sql, caller, args);
    db.Finalize(&stmt);
    return ok;
}

// MAX(id) + 1 of a table of the user file, at least 1000; 0 on failure (logged).
int NextId(qxSQLite& db, const char* sql, const char* caller) {
    sqlite3_stmt* stmt = nullptr;
    int next = 0;
    if (StepOnce(db, &stmt, sql, caller, {})) {
        // MAX over an empty table still yields a row, holding NULL, which SQLite reads as 0. The
        // result is then 1 and is raised to 1000. A maximum of 12 also gives 1000, and 1004 gives
        // 1005. Since no valid result is below 1000, 0 is free to mean failure.
        next = db.GetLastResult() == SQLITE_ROW ? db.GetInt(&stmt, 0) + 1 : kFirstUserId;
        if (next < kFirstUserId) next = kFirstUserId;
    }
    db.Finalize(&stmt);
    return next;
}

}  // namespace

// One dashboard as the table holds it. A change does not alter an entry in place: it builds a new
// one, writes it to the user file and swaps it in, so a failed write leaves the old entry as it
// was.
struct CounterMgr::Dashboard {
    int id = 0;
    // 1 for a dashboard with an id from 1000 up, 0 for a shipped one. It decides how the
    // single-view rows are numbered and which of them are loaded.
    int user = 0;
    // Chart ids separated by commas, for group 23; systemCharts holds the same for group 24.
    qxString mysqlCharts;
    qxString systemCharts;
    // One "height,width" shared by the whole multi-server view, whereas sizes has a value per
    // chart.
    qxString multiSize;
    qxDictionary sizes{0, qxDictionary::DeleteEntry};  // "<group>_<chart>" -> "height,width"
};

// ---------------------------------------------------------------------------------------------
// Loading

int CounterMgr::AppVersionRowMissing() {
    qxSQLite db;
    UseUserDefinitions(db);
    sqlite3_stmt* stmt = nullptr;
    int missing = 0;
    if (db.Prepare(&stmt, "SELECT 1 FROM `app_version`") && db.Step(&stmt, 1))
        missing = db.GetLastResult() == SQLITE_ROW ? 0 : 1;
    db.Finalize(&stmt);
    return missing;
}

// Removes the user file's own copy of dashboard 1 if it is still named Overview.
// LoadDashBoardDetails takes a shipped dashboard only when the user file has no row with its id,
// so the shipped one becomes visible again. It takes the write lock itself and must be called
// without it.
int CounterMgr::HandleMigrationFrom7_0to7_01() {
    const char caller[] = "HandleMigrationFrom7_0to7_01";
    m_lock.WriteLock();
    qxSQLite db;
    UseUserDefinitions(db);
    int ok = 0;
    if (BeginDefinitionTransaction(&db)) {
        sqlite3_stmt* stmt = nullptr;
        // -1 marks a count that could not be read and stops the deletions, while 0 means there is
        // no such row.
        int count = -1;
        if (StepOnce(db, &stmt, "SELECT COUNT(id) as count from dashboard_master where id=1 and dashboard_name = "
                                "'Overview'", caller, {}))
            count = db.GetLastResult() == SQLITE_ROW ? db.GetInt(&stmt, 0) : 0;
        db.Finalize(&stmt);
        ok = count >= 0 && Run(db, "DELETE from dashboard_master where id=1 and dashboard_name='Overview'", caller, {});
        // The count has to be taken before the row is deleted. Without a match the sizes of
        // dashboard 1 stay, because the user file may hold that dashboard under another name.
        if (ok && count >= 1) ok = Run(db, "DELETE from dashboard_singleview where dashboard_id=1", caller, {});
        // EndDefinitionTransaction stands first so that it runs even when ok is 0; with the
        // operands swapped, a failed step would leave the transaction open.
        ok = EndDefinitionTransaction(&db, ok) && ok;
    }
    m_lock.Unlock();
    return ok;
}

int CounterMgr::LoadDashBoardDetails() {
    // Runs before the lock is taken below, because the migration takes the same lock. The flag is
    // cleared whatever the result, so the migration is tried once.
    if (m_migrateDashboards) HandleMigrationFrom7_0to7_01();
    m_migrateDashboards = 0;
    m_lock.WriteLock();
    qxSQLite db;
    UseUserDefinitions(db);
    sqlite3_stmt* masters = nullptr;
    sqlite3_stmt* rows = nullptr;
    // Shared exit for both failed prepares. The error text is read before the statements are
    // finalized, and the lock is released here because the callers return at once.
    auto fail = [&]() {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadDashBoardDetails: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        db.Finalize(&masters);
        db.Finalize(&rows);
        m_lock.Unlock();
        return 0;
    };
    // A user row hides the shipped row with the same id, so an edited shipped dashboard is loaded
    // in its edited form and an untouched one from the shipped file.
    if (!db.Prepare(&masters, "select * from pristine_db.dashboard_master A where A.id  NOT IN (select id from "
                              "dashboard_master B) UNION select * from dashboard_master"))
        return fail();
    // Sizes are merged by row id, not by chart. A changed size of a shipped chart therefore
    // replaces the shipped one only if it was saved under the same row id, which is why
    // WriteSingleViewRows looks that id up.
    if (!db.Prepare(&rows, "select * from pristine_db.dashboard_singleview A WHERE A.id NOT IN (select id from "
                           "[dashboard_singleview] B ) AND A.dashboard_id = ?1 UNION select * from "
                           "[dashboard_singleview] C where C.dashboard_id = ?1"))
        return fail();
    while (db.Step(&masters, 1) && db.GetLastResult() == SQLITE_ROW) {
        const char* name = db.GetText(&masters, "dashboard_name");
        if (!name) continue;
        auto* entry = new Dashboard;
        entry->id = db.GetInt(&masters, "id");
        entry->user = entry->id >= kFirstUserId ? 1 : 0;
        const char* text = db.GetText(&masters, "mysql_charts");
        entry->mysqlCharts.SetAs(text ? text : "");
        text = db.GetText(&masters, "system_charts");
        entry->systemCharts.SetAs(text ? text : "");
        text = db.GetText(&masters, "multiserver_height_width");
        entry->multiSize.SetAs(text ? text : "");
        // The statement was stepped for the previous dashboard, and SQLite accepts new values only
        // after a reset. One bind is enough, as both halves of the query use ?1.
        db.Reset(&rows);
        db.BindInt(&rows, 1, entry->id);
        while (db.Step(&rows, 1) && db.GetLastResult() == SQLITE_ROW) {
            // When a chart is taken off a shipped dashboard, its row leaves the user file but the
            // shipped row comes back through the UNION. The list check drops it: with mysql_charts
            // "1,3", a row for group 23 and chart 2 is skipped.
            int group = db.GetInt(&rows, "chart_group_id"), chart = db.GetInt(&rows, "chart_id");
            // A shipped dashboard takes only the rows of charts its lists name.
            if (!entry->user &&
                !ListHolds(group == kMySQLChartGroup ? entry->mysqlCharts.GetText() : entry->systemCharts.GetText(),
                           chart))
                continue;
            PutSize(entry->sizes, SizeKey(group, chart),
                    SizeText(db.GetInt(&rows, "height"), db.GetInt(&rows, "width")));
        }
        m_dashboards.Insert(name, entry);
    }
    db.Finalize(&masters);
    db.Finalize(&rows);
    m_lock.Unlock();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Queries

int CounterMgr::GetDashboardDimensionsJson(const char* name, qxString& out) {
    m_lock.ReadLock();
    auto* entry = static_cast<Dashboard*>(m_dashboards.Find(name ? name : ""));
    if (!entry) {
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr, "Dashboard not found");
        return 0;
    }
    out.Sprintf("{\"multimode\":\"%s\",\"singlemode\":[", entry->multiSize.GetText());
    int first = 1;
    for (qxDictionaryIterator it(entry->sizes); !it.IsEnd(); it.Next()) {
        out.AddSprintf("%s\"%s,%s\"", first ? "" : ",", it.GetKey()->GetText(),
                       static_cast<qxString*>(it.GetValue())->GetText());
        first = 0;
    }
    out.Add("]}");
    m_lock.Unlock();
    return 1;
}

// Has two output forms. With userOnly it gives the bare names of the user's dashboards, separated
// by commas; otherwise it gives quoted, JSON-escaped items such as "Name:1", where the number is
// the user flag. The text is appended to out, which is not cleared first.
int CounterMgr::GetDashboardList(qxString& out, int userOnly) {
    m_lock.ReadLock();
    int first = 1;
    qxString name;
    for (qxDictionaryIterator it(m_dashboards); !it.IsEnd(); it.Next()) {
        auto* entry = static_cast<Dashboard*>(it.GetValue());
        if (userOnly && !entry->user) continue;
        if (!first) out.Add(",");
        first = 0;
        // Works on a copy, since EscapeJSON changes the string and the original is the key of the
        // table.
        name.SetAs(*it.GetKey());
        if (userOnly) {
            out.Add(name);
        } else {
            name.EscapeJSON();
            out.AddSprintf("\"%s:%d\"", name.GetText(), entry->user);
        }
    }
    m_lock.Unlock();
    return 1;
}

// The answer holds only for the moment of the lookup, as the lock is released before returning. A
// later call can still miss the dashboard and has to handle that itself.
int CounterMgr::IsDashboardExists(const char* name) {
    m_lock.ReadLock();
    int found = name && m_dashboards.Find(name) ? 1 : 0;
    m_lock.Unlock();
    if (!found) qxLogError(kSource, __LINE__, -1, nullptr, "Dashboard not found");
    return found;
}

// Fills keys with the counters behind a dashboard's charts. charts works both ways: a list passed
// in is used as it is, an empty one is replaced by the dashboard's own list for the group. The
// dashboard must exist in either case.
int CounterMgr::GetDashboardCharts(int mode, const char* name, qxDictionary& keys, qxString& charts, int groupId) {
    m_lock.ReadLock();
    auto* entry = static_cast<Dashboard*>(m_dashboards.Find(name ? name : ""));
    if (!entry) {
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr, "Dashboard not found");
        return 0;
    }
    if (charts.GetLength() == 0)
        charts.SetAs(groupId == kMySQLChartGroup ? entry->mysqlCharts : entry->systemCharts);
    int ok = 1;
    // A dashboard without charts in this group is a success that leaves keys untouched. Only a
    // group that cannot be found turns the result to 0.
    if (charts.GetLength() != 0) {
        // The lock is already held here, hence the lookup that does not take it.
        CounterGroup* group = FindGroupUnlocked(groupId);
        if (group)
            group->CollectListedChartCounterKeys(mode, charts.GetText(), keys);
        else
            ok = 0;
    }
    m_lock.Unlock();
    return ok;
}

int CounterMgr::GetDashboardMySQLCharts(int mode, const char* name, qxDictionary& keys, qxString& charts) {
    return GetDashboardCharts(mode, name, keys, charts, kMySQLChartGroup);
}

int CounterMgr::GetDashboardSystemCharts(int mode, const char* name, qxDictionary& keys, qxString& charts) {
    return GetDashboardCharts(mode, name, keys, charts, kSystemChartGroup);
}

// ---------------------------------------------------------------------------------------------
// Changes

namespace {

// 1 when no row of the user file other than exceptId has the name in any letter case; else
// (or when the file cannot be read) 0 with a log line under caller.
int IsNameFree(qxSQLite& db, const char* name, int exceptId, const char* caller) {
    sqlite3_stmt* check = nullptr;
    int free = 0;
    // NOCASE folds ASCII letters only. exceptId lets a dashboard keep its own name during an edit;
    // creation passes 0, as it has no row to leave out yet.
    if (StepOnce(db, &check, "SELECT 1 FROM dashboard_master WHERE dashboard_name = ? COLLATE NOCASE AND id <> ?", caller,
                 {name, exceptId})) {
        if (db.GetLastResult() == SQLITE_ROW)
            qxLogError(kSource, __LINE__, -1, nullptr, "%s: the name %s is another dashboard's", caller, name);
        else
            free = 1;
    }
    db.Finalize(&check);
    return free;
}

}  // namespace

// Writes one single-view row per size (keys "<group>_<chart>", values "height,width") of the
// dashboard. A first row id numbers the rows from it; -1 (a shipped dashboard) takes each
// chart's shipped row id, and ids above the dashboard's shipped rows for charts new to it.
int CounterMgr::WriteSingleViewRows(qxSQLite& db, qxDictionary& sizes, int dashboardId, int firstRowId) {
    const char caller[] = "InsertIntoDashBoardSingleDimension";
    sqlite3_stmt* stmt = nullptr;
    sqlite3_stmt* shipped = nullptr;
    qxSQLite pristine;
    UsePristineDefinitions(pristine);
    // Every return after this point goes through finish, so both statements are finalized on
    // success and on failure alike.
    auto finish = [&](int ok) {
        db.Finalize(&stmt);
        pristine.Finalize(&shipped);
        return ok;
    };
    if (!db.Prepare(&stmt, "INSERT OR REPLACE INTO [dashboard_singleview] (    id,dashboard_id,chart_group_id,chart_id,"
                           "height,width) VALUES     (?,?,?,?,?,?)")) {
        qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to prepare SQLite statement -- %s", caller,
                   db.GetErrorText());
        return finish(0);
    }
    // rowId numbers the rows of a user dashboard. highest and last serve only shipped dashboards,
    // where several new charts would otherwise get the same id.
    int rowId = firstRowId, highest = 0, last = 0;
    for (qxDictionaryIterator it(sizes); !it.IsEnd(); it.Next()) {
        std::vector<std::string> key = CounterMgr::SplitList(it.GetKey()->GetText(), '_');
        std::vector<std::string> size = CounterMgr::SplitList(static_cast<qxString*>(it.GetValue())->GetText(), ',');
        // The key "23_7" gives group 23 and chart 7, the value "320,430" height 320 and width 430.
        // A missing part counts as 0.
        int group = key.size() > 0 ? atoi(key[0].c_str()) : 0, chart = key.size() > 1 ? atoi(key[1].c_str()) : 0;
        int height = size.size() > 0 ? atoi(size[0].c_str()) : 0, width = size.size() > 1 ? atoi(size[1].c_str()) : 0;
        int id = rowId;
        if (firstRowId == -1) {
            id = 0;
            // Prepared at the first chart that needs it and reused for the rest. Both values are
            // subqueries without an outer FROM, so there is one result row even for an unknown
            // chart, with NULL in place of the id.
            if (!shipped && !pristine.Prepare(&shipped, "SELECT (SELECT id from dashboard_singleview where dashboard_id "
                                                        "= ?1 AND chart_group_id = ?2 AND chart_id = ?3) id, (select "
                                                        "max(id) from dashboard_singleview where dashboard_id = ?1) "
                                                        "max_id"))
                shipped = nullptr;
            if (shipped) {
                pristine.Reset(&shipped);
                pristine.BindInt(&shipped, 1, dashboardId);
                pristine.BindInt(&shipped, 2, group);
                pristine.BindInt(&shipped, 3, chart);
                if (pristine.Step(&shipped, 1) && pristine.GetLastResult() == SQLITE_ROW) {
                    // Reading the column as text tells NULL from a number. A chart with a shipped
                    // row takes that row's id; one without takes the dashboard's highest shipped
                    // id plus 1, or 1 if the dashboard has no shipped rows.
                    if (pristine.GetText(&shipped, 0))
                        id = pristine.GetInt(&shipped, 0);
                    else
                        id = pristine.GetText(&shipped, 1) ? pristine.GetInt(&shipped, 1) + 1 : 1;
                }
            }
            // 0 is left only when the shipped file gave no usable answer. Writing stops then, and
            // the caller's transaction receives the failure.
            if (id == 0) {
                qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable get rowid from pristinedb", caller);
                return finish(0);
            }
            // The query gives every new chart the same id, so repeats are counted on from the last
            // one. With a highest shipped id of 7, three new charts each get 8: the first keeps 8
            // and sets highest, the second becomes 9 and the third 10. A shipped chart that
            // follows with id 6 is below highest and keeps it.
            if (id == highest) {
                id = last + 1;
                last = id;
            } else if (id > highest) {
                highest = id;
                last = id;
            }
        }
        db.Reset(&stmt);
        db.BindInt(&stmt, 1, id);
        db.BindInt(&stmt, 2, dashboardId);
        db.BindInt(&stmt, 3, group);
        db.BindInt(&stmt, 4, chart);
        db.BindInt(&stmt, 5, height);
        db.BindInt(&stmt, 6, width);
        if (!db.Step(&stmt, 1)) {
            qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to execute SQLite statement -- %s", caller,
                       db.GetErrorText());
            return finish(0);
        }
        ++rowId;
    }
    return finish(1);
}

// Replaces the entry of oldName (when given) by entry under name. The caller holds the write lock.
void CounterMgr::PutDashboardEntry(const char* oldName, const char* name, Dashboard* entry) {
    // Removal comes first because both names are often equal; the other way round, the new entry
    // would be the one removed.
    if (oldName) m_dashboards.Remove(oldName);
    m_dashboards.Insert(name, entry);
}

// Runs write in one transaction on the user file; once it is committed entry replaces the entry
// of oldName (when given) under name, otherwise entry is freed. The caller holds the write lock.
int CounterMgr::CommitDashboardChange(const char* oldName, const char* name, Dashboard* entry,
                                      const std::function<int(qxSQLite&)>& write) {
    qxSQLite db;
    UseUserDefinitions(db);
    int ok = 0;
    // write may still fill in entry, for example its id, because nobody else can see it before it
    // enters the table.
    if (BeginDefinitionTransaction(&db)) {
        ok = write(db);
        ok = EndDefinitionTransaction(&db, ok) && ok;
    }
    // Takes over entry in both cases: the table gets it or it is deleted. A caller must not free
    // it, nor use it after a failure.
    if (ok)
        PutDashboardEntry(oldName, name, entry);
    else
        delete entry;
    return ok;
}

int CounterMgr::CreateDashboard(const char* name, const char* mysqlCharts, const char* systemCharts) {
    if (!name || !*name) return 0;
    auto* entry = new Dashboard;
    entry->user = 1;
    entry->mysqlCharts.SetAs(mysqlCharts ? mysqlCharts : "");
    entry->systemCharts.SetAs(systemCharts ? systemCharts : "");
    entry->multiSize.SetAs(kNewMultiSize);
    // Every listed chart starts at the default size: "7,9" gives the keys "23_7" and "23_9", both
    // with "320,430". This runs before the lock is taken, as the entry is still private to this
    // call.
    for (const std::string& piece : CounterMgr::SplitList(mysqlCharts, ','))
        PutSize(entry->sizes, SizeKey(kMySQLChartGroup, atoi(piece.c_str())), SizeText(kNewChartHeight, kNewChartWidth));
    for (const std::string& piece : CounterMgr::SplitList(systemCharts, ','))
        PutSize(entry->sizes, SizeKey(kSystemChartGroup, atoi(piece.c_str())), SizeText(kNewChartHeight, kNewChartWidth));

    m_lock.WriteLock();
    qxSQLite db;
    UseUserDefinitions(db);
    // Names compare without regard to case in the table: one the user file holds in any case
    // is taken.
    if (!IsNameFree(db, name, 0, "CreateDashboard")) {
        // CommitDashboardChange has not received the entry yet, so it is freed here.
        m_lock.Unlock();
        delete entry;
        return 0;
    }
    int ok = CommitDashboardChange(nullptr, name, entry, [&](qxSQLite& db) {
        // Both numbers are read inside the transaction that uses them. A 0 from either one ends
        // the chain below before anything is inserted.
        int id = NextId(db, "SELECT MAX(id) as id from dashboard_master", "GetMaxIdFromDashBoardTable");
        int firstRow = NextId(db, "SELECT MAX(id) as id from dashboard_singleview", "GetMaxIdFromDashBoardSingleViewTable");
        entry->id = id;
        return id && firstRow &&
               Run(db, "INSERT INTO [dashboard_master] (    id,dashboard_name,mysql_charts,system_charts,"
                       "multiserver_height_width) VALUES     (?,?,?,?,?)",
                   "InsertIntoDashBoardMaster",
                   {id, name, entry->mysqlCharts.GetText(), entry->systemCharts.GetText(), kNewMultiSize}) &&
               WriteSingleViewRows(db, entry->sizes, id, firstRow);
    });
    m_lock.Unlock();
    return ok;
}

// Replaces all of a dashboard's contents, not just the parts that differ: a null list or size is
// stored as empty, and charts missing from singleView lose their size. The id and the user flag
// carry over, so a shipped dashboard stays shipped after an edit.
int CounterMgr::EditDashBoard(const char* oldName, const char* newName, const char* mysqlCharts,
                              const char* systemCharts, const char* multiSize, const char* singleView) {
    if (!newName || !*newName) return 0;
    m_lock.WriteLock();
    auto* current = static_cast<Dashboard*>(m_dashboards.Find(oldName ? oldName : ""));
    if (!current) {
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr, "EditDashBoard: DashBoard Not found");
        return 0;
    }
    qxSQLite db;
    UseUserDefinitions(db);
    // A new name that another dashboard of the user file has would replace that dashboard's row.
    auto* other = static_cast<Dashboard*>(m_dashboards.Find(newName));
    // The table lookup finds user dashboards by the given name, and IsNameFree covers names in the
    // user file that differ only in case. Passing current's id lets a dashboard keep its name or
    // change just its letter case.
    if ((other && other != current && other->user) || !IsNameFree(db, newName, current->id, "EditDashBoard")) {
        if (other && other != current && other->user)
            qxLogError(kSource, __LINE__, -1, nullptr, "EditDashBoard: the name %s is another dashboard's", newName);
        m_lock.Unlock();
        return 0;
    }
    auto* entry = new Dashboard;
    entry->id = current->id;
    entry->user = current->user;
    entry->mysqlCharts.SetAs(mysqlCharts ? mysqlCharts : "");
    entry->systemCharts.SetAs(systemCharts ? systemCharts : "");
    entry->multiSize.SetAs(multiSize ? multiSize : "");
    // singleView looks like "23_7:320,430;24_3:300,400": items are split at ';', then key and size
    // at ':'. An item without ':' has no size and adds nothing.
    for (const std::string& item : CounterMgr::SplitList(singleView, ';')) {
        std::vector<std::string> parts = CounterMgr::SplitList(item.c_str(), ':');
        for (size_t i = 1; i < parts.size(); ++i) PutSize(entry->sizes, parts[0], parts[i]);
    }
    int ok = CommitDashboardChange(oldName, newName, entry, [&](qxSQLite& db) {
        // The first edit of a shipped dashboard finds no row in the user file and inserts one,
        // while later edits replace it. The old size rows are deleted before the new ones are
        // written, so charts taken off the dashboard leave none behind.
        if (!Run(db, "INSERT OR REPLACE INTO [dashboard_master]  (    dashboard_name,mysql_charts,system_charts,"
                     "multiserver_height_width,id) VALUES     (?,?,?,?,?)",
                 "UpdateDashBoardMaster",
                 {newName, entry->mysqlCharts.GetText(), entry->systemCharts.GetText(), entry->multiSize.GetText(),
                  entry->id}) ||
            !Run(db, "DELETE FROM dashboard_singleview where dashboard_id = ?", "DeleteFromDashBoardSingleDimension",
                 {entry->id}))
            return 0;
        // -1 makes WriteSingleViewRows reuse the shipped row ids. User dashboards get fresh ids
        // instead, counted after the deletion above.
        int firstRow = -1;
        if (entry->user) {
            firstRow = NextId(db, "SELECT MAX(id) as id from dashboard_singleview", "GetMaxIdFromDashBoardSingleViewTable");
            if (!firstRow) firstRow = kFirstUserId;
        }
        return WriteSingleViewRows(db, entry->sizes, entry->id, firstRow);
    });
    m_lock.Unlock();
    return ok;
}

// With single 0 the size applies to the whole multi-server view and chartKey is not used;
// otherwise it applies to the one chart named by chartKey, such as "23_7".
int CounterMgr::StoreDashBoardResizePref(const char* name, const char* height, const char* width, int single,
                                         const char* chartKey) {
    m_lock.WriteLock();
    auto* current = static_cast<Dashboard*>(m_dashboards.Find(name ? name : ""));
    if (!current) {
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr, "StoreDashBoardResizePref: DashBoard Not found");
        return 0;
    }
    int h = atoi(height ? height : ""), w = atoi(width ? width : "");
    auto* entry = new Dashboard;
    entry->id = current->id;
    entry->user = current->user;
    entry->mysqlCharts.SetAs(Trimmed(current->mysqlCharts.GetText()).c_str());
    entry->systemCharts.SetAs(Trimmed(current->systemCharts.GetText()).c_str());
    entry->multiSize.SetAs(current->multiSize);
    // The new entry needs its own copy of everything, because current leaves the table when the
    // change is committed.
    CopySizes(current->sizes, entry->sizes);
    int ok = CommitDashboardChange(name, name, entry, [&](qxSQLite& db) {
        if (!single) {
            entry->multiSize.SetAs(SizeText(h, w).c_str());
            // Writes the full row and not just the size, since a shipped dashboard may have no row
            // in the user file that an UPDATE could change.
            return Run(db, "INSERT OR REPLACE INTO dashboard_master (id,dashboard_name,mysql_charts,system_charts,"
                           "multiserver_height_width) VALUES(?,?,?,?,?)",
                       "UpdateMultiViewDimension",
                       {entry->id, name, entry->mysqlCharts.GetText(), entry->systemCharts.GetText(),
                        entry->multiSize.GetText()});
        }
        std::vector<std::string> key = CounterMgr::SplitList(chartKey, '_');
        int group = key.size() > 0 ? atoi(key[0].c_str()) : 0, chart = key.size() > 1 ? atoi(key[1].c_str()) : 0;
        // Changes the size only of a chart the dashboard already has; an unknown key is not added
        // to the entry.
        if (entry->sizes.Find(chartKey ? chartKey : "")) PutSize(entry->sizes, chartKey, SizeText(h, w));
        // CreateDashboard and EditDashBoard write a row for each size of a user dashboard, so an
        // UPDATE is enough here.
        if (entry->user)
            return Run(db, "UPDATE [dashboard_singleview] SET     height = ?,    width = ?     where dashboard_id = ? "
                           "AND chart_group_id = ? AND chart_id = ?",
                       "UpdateSingleViewBasedOnValues", {h, w, entry->id, group, chart});
        // A shipped chart may have no row in the user file yet. A dictionary with this one size
        // goes through WriteSingleViewRows, which stores it under the shipped row id so that the
        // next load prefers it to the shipped size.
        qxDictionary one(0, qxDictionary::DeleteEntry);
        PutSize(one, SizeKey(group, chart), SizeText(h, w));
        return WriteSingleViewRows(db, one, entry->id, -1);
    });
    m_lock.Unlock();
    return ok;
}

int CounterMgr::RemoveDashboard(const char* name) {
    m_lock.WriteLock();
    auto* entry = static_cast<Dashboard*>(m_dashboards.Find(name ? name : ""));
    if (!entry) {
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr, "Dashboard not found");
        return 0;
    }
    // Deleting a shipped dashboard's row from the user file would not remove it: the next load
    // would bring it back in its shipped form.
    if (entry->id < kFirstUserId) {
        m_lock.Unlock();
        qxLogError(kSource, __LINE__, -1, nullptr, "RemoveDashboard: the shipped dashboard %s is kept", name);
        return 0;
    }
    qxSQLite db;
    UseUserDefinitions(db);
    int ok = 0;
    if (BeginDefinitionTransaction(&db)) {
        ok = Run(db, "DELETE FROM dashboard_master where id = ?", "DeleteFromDashBoardMaster", {entry->id}) &&
             Run(db, "DELETE FROM dashboard_singleview where dashboard_id = ?", "DeleteFromDashBoardSingleDimension",
                 {entry->id});
        ok = EndDefinitionTransaction(&db, ok) && ok;
    }
    // Done only after the commit, so a failed deletion leaves the dashboard in both the file and
    // the table. entry must not be used from here on.
    if (ok) m_dashboards.Remove(name);
    m_lock.Unlock();
    return ok;
}

int CounterMgr::GetDashboardChartList(const char* name, int system, qxString& out) {
    m_lock.ReadLock();
    auto* entry = static_cast<Dashboard*>(m_dashboards.Find(name ? name : ""));
    if (entry) out.SetAs(system ? entry->systemCharts : entry->mysqlCharts);
    m_lock.Unlock();
    // After the unlock the pointer is only compared with null, not followed, as another thread may
    // have replaced the entry by then. When the name is not found, out keeps its earlier content.
    return entry ? 1 : 0;
}
