// QueryOverviewMgr: forgets a removed server's event counts; reads a store's heaviest statements
// for the overview, the monitoring account's own left out and the forms of one statement grouped.
#include "sniff/queryoverviewmgr.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "collect/ownstatements.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxcrc32.h"
#include "src/qxsqlite.h"

namespace {

// Word characters keep one blank between them; any byte of a multi-byte UTF-8 character counts.
bool IsWordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '@' || c >= 0x80;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Replaces every from by to until none is left (to is shorter, so this ends).
void Collapse(std::string& s, const char* from, const char* to) {
    const size_t n = strlen(from);
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) s.replace(at, n, to);
}

// The statements the overview reads of a store: the heaviest first, those with a text only.
const char kHeaviest[] =
    "SELECT m.crc, m.replacedquery, m.count, m.time, m.firstseen, m.lastseen FROM replaced_query_master m WHERE "
    "m.replacedquery IS NOT NULL AND m.replacedquery <> '' ";
// Leaves out a statement that the account (?1) ran and no other named account did.
const char kNotOwn[] =
    "AND NOT (EXISTS (SELECT 1 FROM replaced_query_details r JOIN query_snapshot s ON s.id = r.q_id WHERE r.crc = "
    "m.crc AND s.user = ?1) AND NOT EXISTS (SELECT 1 FROM replaced_query_details r JOIN query_snapshot s ON s.id = "
    "r.q_id WHERE r.crc = m.crc AND s.user IS NOT NULL AND s.user <> '' AND s.user <> ?1)) ";
const char kOrder[] = "ORDER BY m.time DESC LIMIT ?2";

// Rows read per row listed: room for the statements grouped into others.
const int kReadFactor = 4;

int HasTable(qxSQLite& store, const char* name) {
    sqlite3_stmt* stmt = nullptr;
    if (!store.Prepare(&stmt, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?")) return 0;
    store.BindText(&stmt, 1, name);
    const int found = store.Step(&stmt, 0) && store.GetLastResult() == SQLITE_ROW;
    store.Finalize(&stmt);
    return found;
}

}  // namespace

QueryOverviewMgr* QueryOverviewMgr::GetInstance() {
    // Never freed: request threads may still use it while the process ends.
    static QueryOverviewMgr* instance = new QueryOverviewMgr;
    return instance;
}

void QueryOverviewMgr::RemoveServer(const ConnectionDetails* server) {
    if (!server || !g_ConfigMgr) return;
    g_ConfigMgr->RemoveEventCounts(server->directoryId.GetText());
}

int64_t QueryOverviewMgr::GroupKey(const char* text, size_t length, std::string* canonical) {
    static const qxCrc32 crc;
    std::string out;
    out.reserve(length);
    bool blank = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '/' && i + 1 < length && text[i + 1] == '*') {
            const char* end = static_cast<const char*>(memmem(text + i + 2, length - i - 2, "*/", 2));
            i = end ? static_cast<size_t>(end - text) + 1 : length;
            blank = true;
            continue;
        }
        if (c == '`') continue;
        if (IsBlank(c)) {
            blank = true;
            continue;
        }
        if (blank && !out.empty() && IsWordByte(static_cast<unsigned char>(out.back())) &&
            IsWordByte(static_cast<unsigned char>(c)))
            out.push_back(' ');
        blank = false;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    Collapse(out, "...", "?");
    Collapse(out, "?.?", "?");
    Collapse(out, "?,?", "?");
    Collapse(out, "(?),(?)", "(?)");
    const int64_t key = static_cast<int64_t>(crc.Compute(out.data(), out.size()));
    if (canonical) canonical->swap(out);
    return key;
}

int QueryOverviewMgr::ReadHeaviest(qxSQLite& store, const char* ownUser, int limit,
                                   std::vector<OverviewStatement>& out, std::string& error) {
    out.clear();
    if (limit <= 0) return 1;
    const int hide = ownUser && *ownUser && HasTable(store, "replaced_query_details") && HasTable(store, "query_snapshot");
    std::string sql = kHeaviest;
    if (hide) sql += kNotOwn;
    sql += kOrder;
    sqlite3_stmt* stmt = nullptr;
    if (!store.Prepare(&stmt, sql.c_str())) {
        error = store.GetErrorText();
        return 0;
    }
    store.BindText(&stmt, 1, hide ? ownUser : "");
    store.BindInt64(&stmt, 2, static_cast<int64_t>(limit) * kReadFactor);
    // The rows come heaviest first: a group shows the text of its first row.
    std::map<int64_t, size_t> byKey;
    int ok = 1;
    for (;;) {
        if (!store.Step(&stmt, 0)) {
            error = store.GetErrorText();
            ok = 0;
            break;
        }
        if (store.GetLastResult() != SQLITE_ROW) break;
        const char* text = store.GetText(&stmt, 1);
        const size_t length = text ? strlen(text) : 0;
        // Performance Schema's digests name no account: this system's own statements are told
        // apart by their text.
        if (ownUser && *ownUser && IsOwnStatementDigest(text ? text : "", length)) continue;
        OverviewStatement row;
        row.key = GroupKey(text ? text : "", length);
        row.count = store.GetInt64(&stmt, 2);
        row.time = store.GetDouble(&stmt, 3);
        row.firstSeen = store.GetInt64(&stmt, 4);
        row.lastSeen = store.GetInt64(&stmt, 5);
        auto found = byKey.find(row.key);
        if (found == byKey.end()) {
            row.text.assign(text ? text : "", length);
            byKey[row.key] = out.size();
            out.push_back(std::move(row));
            continue;
        }
        OverviewStatement& merged = out[found->second];
        merged.count += row.count;
        merged.time += row.time;
        if (row.firstSeen && (!merged.firstSeen || row.firstSeen < merged.firstSeen)) merged.firstSeen = row.firstSeen;
        if (row.lastSeen > merged.lastSeen) merged.lastSeen = row.lastSeen;
    }
    store.Finalize(&stmt);
    if (!ok) {
        out.clear();
        return 0;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const OverviewStatement& a, const OverviewStatement& b) { return a.time > b.time; });
    if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    return 1;
}
