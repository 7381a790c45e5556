// QueryAnalyzerSource: progress, MySQL, SSH/SFTP, patterns, the user/host filter, times and the
// read windows shared by every query-analyzer source.
#include "sniff/queryanalyzersource.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxpcre.h"
#include "src/qxsftp.h"
#include "src/qxsqlite.h"
#include "src/qxsshsession.h"
#include "src/qxutil.h"
#include "web/sessionmgr.h"

namespace {

// Counts compile attempts, failed ones included, from both GetPattern and BuildList. It is shared
// by the sources of the whole process, hence atomic.
std::atomic<int64_t> g_compileCount{0};

constexpr int kOptCaseless = 1;
constexpr int kOptUtf8 = 2048;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; bytes of multi-byte characters must be identical. Lengths are passed
// in, so neither text needs a terminator.
bool EqualNoCase(const char* a, size_t aLen, const char* b, size_t bLen) {
    if (aLen != bLen) return false;
    for (size_t i = 0; i < aLen; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

void Trim(const char*& s, size_t& n) {
    while (n && (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')) ++s, --n;
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
}

// Up to two characters at p (not past end) as a number; leading blanks allowed.
int TwoDigits(const char* p, const char* end) {
    int v = 0;
    for (int i = 0; i < 2 && p + i < end; ++i) {
        const char c = p[i];
        // A blank before the first digit is skipped instead of ending the number, so the padded
        // hour " 9" gives 9. With no digit at all the result is 0.
        if (c == ' ' && v == 0) continue;
        if (!IsDigit(c)) break;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The ISO form "dddd-dd-ddTd+:d+:d+" at p.
bool IsIsoAt(const char* p, const char* end) {
    // In the shape 'd' stands for a digit and other characters for themselves. What follows the
    // third digit group is not examined, so a fraction or a zone may come after it.
    static const char kShape[] = "dddd-dd-ddT";
    for (int i = 0; kShape[i]; ++i) {
        if (p + i >= end) return false;
        if (kShape[i] == 'd' ? !IsDigit(p[i]) : p[i] != kShape[i]) return false;
    }
    const char* q = p + 11;
    for (int group = 0; group < 3; ++group) {
        if (q >= end || !IsDigit(*q)) return false;
        while (q < end && IsDigit(*q)) ++q;
        if (group < 2) {
            if (q >= end || *q != ':') return false;
            ++q;
        }
    }
    return true;
}

// "all" in any letter case is the filters' word for no limit; it is tested before the text is
// parsed as a number.
bool IsAll(const qxString& text) { return text.GetLength() == 3 && EqualNoCase(text.GetText(), 3, "all", 3); }

}  // namespace

QueryAnalyzerSource::QueryAnalyzerSource() {
    m_mysql.SetLogger(g_MainLog);
    m_ssh = new qxSshSession(g_MainLog, nullptr);
    // The SFTP object works through the SSH session it is given, so the session is created first
    // and, in the destructor, deleted last.
    m_sftp = new qxSftp(m_ssh, g_MainLog, nullptr);
    if (g_ConfigMgr) m_maxQueryLength = g_ConfigMgr->GetQueryTruncationLimit();
}

QueryAnalyzerSource::~QueryAnalyzerSource() {
    delete m_sftp;
    m_sftp = nullptr;
    delete m_ssh;
    m_ssh = nullptr;
    m_insertStmt = nullptr;
    m_updateStmt = nullptr;
}

int QueryAnalyzerSource::Populate(const AnalyzerFilter&, const LogFileDetails&, const ConnectionDetails&, qxSQLite*,
                                  const qxString&, const qxString&, int*, int*) {
    return 0;
}

int QueryAnalyzerSource::GenerateCache(const ConnectionDetails&) { return 0; }

int QueryAnalyzerSource::GetQueryOccurenceInstances(int64_t, const qxString&, const qxString&, const qxString&,
                                                    const qxString&, qxString&) {
    return 1;
}

int QueryAnalyzerSource::SetTargetDb(qxSQLite* target) {
    // The pointer is borrowed: the destructor does not delete it, and ExecuteStatement returns 0
    // while it is null.
    m_target = target;
    return 1;
}

void QueryAnalyzerSource::SetProgressKeys(const qxString& sessionKey, const qxString& taskKey) {
    m_sessionKey.SetAs(sessionKey);
    m_taskKey.SetAs(taskKey);
}

void QueryAnalyzerSource::SetSourceKind(int kind) { m_sourceKind = kind; }

int64_t QueryAnalyzerSource::GetCompileCountForTest() { return g_compileCount.load(); }

// Strict on purpose of its callers' defaults: *out is written only on success, and callers that
// ignore the result preset it to 0. "12x", " 12", "-" and numbers beyond 64 bits are refused; "+5"
// gives 5.
int QueryAnalyzerSource::ParseInt64(const qxString& text, int64_t* out) {
    const char* s = text.GetText();
    if (!s || !*s) return 0;
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(s, &end, 10);
    // strtoll would skip leading white space, so the first character, or the one after a sign, is
    // checked to be a digit.
    if (errno || end == s || *end || !(IsDigit(s[0]) || ((s[0] == '-' || s[0] == '+') && IsDigit(s[1])))) return 0;
    *out = static_cast<int64_t>(v);
    return 1;
}

int QueryAnalyzerSource::TakeEntryTime(const AnalyzerFilter& filter, int64_t entryTime) {
    if (!filter.noTimeLimit) {
        int64_t start = 0, end = 0;
        ParseInt64(filter.startTime, &start);
        ParseInt64(filter.endTime, &end);
        // Both ends belong to the frame: with 100 to 200, entries at 100 and 200 are taken and 201
        // is not. An accepted entry also sets m_inTimeFrame, which stays set when later entries
        // fall outside.
        if (entryTime < start || entryTime > end) return 0;
    }
    m_inTimeFrame = 1;
    return 1;
}

void QueryAnalyzerSource::FinalizeStatements() {
    // sqlite3_finalize accepts null, and clearing the pointers makes a second call harmless.
    sqlite3_finalize(m_insertStmt);
    m_insertStmt = nullptr;
    sqlite3_finalize(m_updateStmt);
    m_updateStmt = nullptr;
}

// --- Progress ---

int QueryAnalyzerSource::SetProgress(const char* text, int64_t total, int64_t done) {
    return g_SessionMgr ? g_SessionMgr->UpdateTask(m_sessionKey, m_taskKey, text, total, done) : 0;
}

int QueryAnalyzerSource::IsCancelled() {
    // Without a session manager a task counts as cancelled, so a loop that polls this ends instead
    // of running unobserved.
    return g_SessionMgr ? g_SessionMgr->IsTaskCancelled(m_sessionKey, m_taskKey) : 1;
}

// --- MySQL ---

int QueryAnalyzerSource::ConnectMySQL(const ConnectionDetails& server) {
    m_mysql.SetLogger(g_MainLog, server.name.GetText());
    qxMysqlParams params;
    server.mysql.CopyTo(params);
    if (!m_mysql.Connect(params, -1, 0, 0, nullptr, 60)) {
        SetError(m_mysql.GetErrorText());
        return 0;
    }
    // The answers to these set-up statements are released at once, so that the connection is free
    // for the next statement.
    if (m_mysql.IsVersion41OrLater() && m_mysql.SetNames("utf8")) m_mysql.FreeResult();
    if (server.is_rds == 2 && m_mysql.Execute("SET SESSION autocommit=1;")) m_mysql.FreeResult(m_mysql.StoreResult());
    m_newerServer = m_mysql.IsVersion563OrLater() ? 1 : 0;
    return 1;
}

int QueryAnalyzerSource::ExecuteOnServer(const qxString& sql) {
    // On success the result stays stored in m_mysql, and the caller has to fetch from it and free
    // it, as CountLogTableRows does. A statement for which StoreResult gives nothing counts as
    // failed.
    if (m_mysql.Execute(sql.GetText(), static_cast<int>(sql.GetLength())) && m_mysql.StoreResult()) return 1;
    SetError(m_mysql.GetErrorText());
    return 0;
}

int QueryAnalyzerSource::CountLogTableRows(int slowLog, int64_t* count, const qxString& where) {
    qxString sql;
    sql.SetAs(slowLog ? "SELECT COUNT(*) AS rowcount FROM `mysql`.`slow_log`"
                      : "SELECT COUNT(*) AS rowcount FROM `mysql`.`general_log`");
    // The condition is appended as it stands, so it must bring its own leading blank and WHERE, as
    // the text from BuildTimeFilter does.
    if (where.GetLength()) sql.Append(where);
    if (!ExecuteOnServer(sql)) return 0;
    if (m_mysql.FetchRow()) {
        const char* v = m_mysql.GetValue(m_mysql.GetColumnIndex("rowcount"));
        // *count keeps its old value when the row or its value is absent, so the caller should
        // preset it.
        if (v && count) *count = strtoll(v, nullptr, 10);
    }
    m_mysql.FreeResult();
    return 1;
}

int64_t QueryAnalyzerSource::GetRowWindow(const AnalyzerFilter& filter, int64_t rowCount, int64_t* offset) {
    *offset = 0;
    // Returns the number of rows to read, with 0 and offset 0 for "all". Otherwise the window is
    // the tail of the table: 1000 rows with a limit of 200 give offset 800 and 200 rows, the
    // latest ones under the time order of BuildLogTableSelect. A table no larger than the limit is
    // read from offset 0.
    if (IsAll(filter.rowLimit)) return 0;
    int64_t n = 0;
    ParseInt64(filter.rowLimit, &n);
    if (rowCount > n) *offset = rowCount - n;
    return n;
}

void QueryAnalyzerSource::BuildTimeFilter(int slowLog, const AnalyzerFilter& filter, qxString& out) {
    // For "all", out is left untouched, so an empty string stays empty and adds no condition to
    // the queries.
    if (IsAll(filter.startTime)) return;
    int64_t start = 0, end = 0;
    ParseInt64(filter.startTime, &start);
    ParseInt64(filter.endTime, &end);
    const char* column = slowLog ? "start_time" : "event_time";
    // Here the bounds themselves are excluded: with 100 and 200, the seconds 101 to 199 pass.
    out.Sprintf(" WHERE UNIX_TIMESTAMP(`%s`) > %" PRId64 " AND UNIX_TIMESTAMP(`%s`) < %" PRId64, column, start,
                column, end);
}

void QueryAnalyzerSource::BuildLogTableSelect(qxString& out, const qxString& where, int64_t offset, int64_t count,
                                              int slowLog) {
    // Each column list holds a run of 48 blanks after its fourth column.
    static const std::string kBlanks(48, ' ');
    static const std::string kSlow = "SELECT `start_time`, `user_host`, `query_time`, `lock_time`," + kBlanks +
                                     "`rows_sent`, `rows_examined`, `db`, `sql_text` FROM `mysql`.`slow_log` ";
    static const std::string kGeneral = "SELECT `event_time`, `user_host`, `thread_id`, `server_id`," + kBlanks +
                                        "`command_type`, `argument` FROM `mysql`.`general_log`";
    out.SetAs(slowLog ? kSlow.c_str() : kGeneral.c_str());
    out.Append(where);
    // A stable order, so that pages neither repeat nor skip rows.
    out.Append(slowLog ? " ORDER BY `start_time`, `thread_id`" : " ORDER BY `event_time`, `thread_id`");
    qxString limit;
    // MySQL takes the offset first: offset 800 and count 200 become " LIMIT 800, 200".
    limit.Sprintf(" LIMIT %" PRId64 ", %" PRId64, offset, count);
    out.Append(limit);
}

// --- SSH and SFTP ---

void QueryAnalyzerSource::SetSshDetails(const ConnectionDetails& server) {
    m_sshHost.SetAs(server.host_system);
    m_sshUser.SetAs(server.username_system);
    m_sshPort = server.port_system;
    m_sshTimeout = server.system_connect_timeout;
    // Kind 1 is a private key with its passphrase, kind 2 a password; just the credentials of the
    // chosen kind are copied. Another value leaves m_sshKind unchanged, and ConnectSsh refuses
    // when that is neither 1 nor 2.
    if (server.authtype_system == 1) {
        m_sshKey.SetAs(server.privatekey_system);
        m_sshPassphrase.SetAs(server.passphrase_system);
    } else if (server.authtype_system == 2) {
        m_sshPassword.SetAs(server.password_system);
    }
    if (server.authtype_system == 1 || server.authtype_system == 2) m_sshKind = server.authtype_system;
    m_ssh->SetTimeout(m_sshTimeout);
}

void QueryAnalyzerSource::DescribeSshAccount(qxString& out) const {
    out.Sprintf("%s@%s:%d", m_sshUser.GetText(), m_sshHost.GetText(), m_sshPort);
}

int QueryAnalyzerSource::ConnectSsh() {
    int ok;
    if (m_sshKind == 1) {
        ok = m_ssh->ConnectWithKey(m_sshHost.GetText(), m_sshPort, m_sshUser.GetText(), nullptr, m_sshKey.GetText(),
                                   m_sshPassphrase.GetText(), m_sshTimeout);
    } else if (m_sshKind == 2) {
        ok = m_ssh->ConnectWithPassword(m_sshHost.GetText(), m_sshPort, m_sshUser.GetText(), m_sshPassword.GetText(),
                                        m_sshTimeout);
    } else {
        SetError("Invalid SSH server details. <br>Please ensure your SSH settings are correct.");
        return 0;
    }
    if (!ok) {
        SetError(m_ssh->GetErrorText());
        return 0;
    }
    // SFTP runs over the session opened above, so it starts second, and its errors come from the
    // SFTP object rather than from the session.
    if (!m_sftp->SftpStart()) {
        SetError(m_sftp->GetErrorText());
        return 0;
    }
    return 1;
}

// --- Files ---

int QueryAnalyzerSource::GetReadWindow(const AnalyzerFilter& filter, int64_t fileSize, int64_t* start, int64_t* end) {
    SetProgress("SEARCHING FOR TIMEFRAME...", 0, 0);
    *start = 0;
    *end = fileSize;
    // The window is the last n bytes: a file of 1000 bytes with a limit of 300 is read from 700 to
    // 1000, and one shorter than the limit from 0. The start is a plain byte position and may fall
    // inside a line.
    if (!IsAll(filter.readLimit)) {
        int64_t n = 0;
        ParseInt64(filter.readLimit, &n);
        if (fileSize >= n) *start = fileSize - n;
    }
    return 1;
}

// --- Patterns ---

qxRegex* QueryAnalyzerSource::GetPattern(const qxString& pattern, int options) {
    // Options are part of the key because the same text compiled with other options is another
    // pattern.
    auto key = std::make_pair(std::string(pattern.GetText(), pattern.GetLength()), options);
    auto it = m_patterns.find(key);
    // May return null: a pattern that failed to compile is kept as a null entry, so it is found
    // here and not compiled again. The map owns the compiled object; callers must not delete it.
    if (it != m_patterns.end()) return it->second.get();
    std::unique_ptr<qxRegex> code(new qxRegex);
    qxString error;
    ++g_compileCount;
    if (!code->Compile(pattern.GetText(), options, error)) {
        code.reset();
        // The message is filed under the key before the key is moved into m_patterns below;
        // likewise raw is taken before code gives up its pointer.
        m_patternErrors[key] = error.GetText();
    }
    qxRegex* raw = code.get();
    m_patterns.emplace(std::move(key), std::move(code));
    return raw;
}

int QueryAnalyzerSource::RegexExec(const qxString& subject, const qxString& pattern, int* vector, int options) {
    // The result is -1 for a pattern that does not compile, 0 for no match and a positive count
    // for a match. vector must have room for kOutputVectorSize integers.
    qxRegex* code = GetPattern(pattern, options);
    if (!code) {
        // A failing pattern is compiled once too; it keeps its message for every later call.
        auto it = m_patternErrors.find(std::make_pair(std::string(pattern.GetText(), pattern.GetLength()), options));
        if (it != m_patternErrors.end()) SetError(it->second.c_str());
        return -1;
    }
    const int rc = code->Match(subject, vector, kOutputVectorSize);
    return rc > 0 ? rc : 0;  // a limit hit counts as no match
}

int QueryAnalyzerSource::CopyMatch(const qxString& subject, qxString& out, const int* vector, int count) {
    // Copies the text of the whole match, vector[0] up to but not including vector[1]; capture
    // groups play no part. Offsets 4 and 9 give five bytes from position 4. The checks refuse
    // offsets that do not fit the subject.
    if (count < 1 || vector[1] < vector[0]) return 0;
    const int start = vector[0], length = vector[1] - vector[0];
    if (start < 0 || static_cast<size_t>(vector[1]) > subject.GetLength()) return 0;
    out.SetAs(subject.GetText() + start, length);
    return 1;
}

int QueryAnalyzerSource::ExtractMatch(const qxString& subject, const qxString& outer, const qxString& inner,
                                      qxString& out) {
    // Clearing first means that a failure at either step leaves out empty. The outer pattern
    // ignores letter case and finds the passage; the inner one respects case and picks the wanted
    // piece within it.
    out.Clear();
    int vector[kOutputVectorSize];
    int rc = RegexExec(subject, outer, vector, kOptCaseless | kOptUtf8);
    if (rc <= 0) return 0;
    qxString outerText;
    if (!CopyMatch(subject, outerText, vector, rc)) return 0;
    rc = RegexExec(outerText, inner, vector, kOptUtf8);
    if (rc <= 0) return 0;
    // vector was refilled by the second search, so its offsets now count from the start of
    // outerText and must not be applied to subject.
    return CopyMatch(outerText, out, vector, rc);
}

// --- User/host filter ---

void QueryAnalyzerSource::BuildList(const qxString& text, FilterList& list) {
    // This is reached for each log entry that is filtered, so the list is rebuilt only when its
    // text differs from the last one. The built flag lets an empty text count as done too.
    if (list.built && list.source.size() == text.GetLength() &&
        memcmp(list.source.data(), text.GetText(), text.GetLength()) == 0)
        return;
    list.source.assign(text.GetText(), text.GetLength());
    list.items.clear();
    list.built = 1;
    const char* s = text.GetText();
    const char* end = s + text.GetLength();
    // The test is <= so that the piece after the last comma is handled as well; that piece then
    // sets s to end + 1 and ends the loop. "app_*, ,root" gives two items, "app_*" with a pattern
    // and "root" without, since a blank piece is dropped.
    while (s <= end) {
        const char* comma = static_cast<const char*>(memchr(s, ',', static_cast<size_t>(end - s)));
        if (!comma) comma = end;
        const char* item = s;
        size_t n = static_cast<size_t>(comma - s);
        Trim(item, n);
        if (n) {
            FilterItem entry;
            entry.text.assign(item, n);
            if (memchr(item, '*', n)) {
                // Runs of "*" are one wildcard; every other character matches only itself.
                std::string glob;
                for (size_t i = 0; i < n; ++i)
                    if (!(item[i] == '*' && !glob.empty() && glob.back() == '*')) glob.push_back(item[i]);
                qxString pattern;
                pattern.SetAs("^");
                RegexFromGlob(glob.data(), static_cast<int>(glob.size()), pattern);
                pattern.Append("$");
                std::unique_ptr<qxRegex> code(new qxRegex);
                qxString error;
                ++g_compileCount;
                // If the compile fails, the item stays in the list without a pattern and is
                // compared as literal text, asterisk included.
                if (code->Compile(pattern.GetText(), kOptCaseless | kOptUtf8, error))
                    entry.pattern = std::move(code);
                else
                    SetError(error.GetText());
            }
            list.items.push_back(std::move(entry));
        }
        s = comma + 1;
    }
}

bool QueryAnalyzerSource::ListHas(const FilterList& list, const char* a, size_t aLen, const char* b, size_t bLen) {
    for (const FilterItem& item : list.items) {
        // A wildcard item that does not match through its pattern still gets the literal
        // comparison below. b is an optional second text, null when there is one candidate only.
        if (item.pattern) {
            if (item.pattern->Match(a, static_cast<int>(aLen)) > 0) return true;
            if (b && item.pattern->Match(b, static_cast<int>(bLen)) > 0) return true;
        }
        if (EqualNoCase(item.text.data(), item.text.size(), a, aLen)) return true;
        if (b && EqualNoCase(item.text.data(), item.text.size(), b, bLen)) return true;
    }
    return false;
}

bool QueryAnalyzerSource::IsHiddenUser(const char* userHost, size_t length, const AnalyzerFilter& filter) {
    const size_t hiddenLength = filter.hideUser.GetLength();
    if (!hiddenLength || !userHost) return false;
    const char* user = userHost;
    size_t userLength;
    // Two forms are understood: in "app[root] @ localhost []" the user is "root", from the first
    // brackets; in "root@localhost" it is what precedes the '@'. Without a closing bracket the
    // rest of the text is taken.
    const char* open = static_cast<const char*>(memchr(userHost, '[', length));
    if (open) {
        user = open + 1;
        const size_t rest = length - static_cast<size_t>(user - userHost);
        const char* close = static_cast<const char*>(memchr(user, ']', rest));
        userLength = close ? static_cast<size_t>(close - user) : rest;
    } else {
        const char* at = static_cast<const char*>(memchr(userHost, '@', length));
        userLength = at ? static_cast<size_t>(at - userHost) : length;
    }
    // Unlike the user and host lists, this comparison is exact: letter case counts and '*' is an
    // ordinary character.
    return userLength == hiddenLength && memcmp(user, filter.hideUser.GetText(), hiddenLength) == 0;
}

bool QueryAnalyzerSource::AdmitEntry(const qxString& userHost, int64_t entryTime, const AnalyzerFilter& filter,
                                     bool withLists) {
    // A rejected entry is counted under the first test it fails, so read equals the three
    // rejection counts plus the admitted entries. The time test comes first, so an entry can set
    // m_inTimeFrame and still be rejected afterwards.
    ++m_counts.read;
    if (!TakeEntryTime(filter, entryTime)) {
        ++m_counts.outsideFrame;
        return false;
    }
    if (IsHiddenUser(userHost.GetText(), userHost.GetLength(), filter)) {
        ++m_counts.ownAccount;
        return false;
    }
    if (withLists && !MatchUserHostFilter(userHost, filter)) {
        ++m_counts.userHostLists;
        return false;
    }
    return true;
}

namespace {

// 351360 -> "351,360".
std::string Grouped(int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the number of digits left is a multiple of three; i is tested so
        // that "351360" does not start with one.
        if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

std::string Statements(int64_t n) { return Grouped(n) + (n == 1 ? " statement" : " statements"); }

}  // namespace

void QueryAnalyzerSource::FilteredOutText(const FilterCounts& counts, const char* hiddenUser, qxString& out) {
    qxString user;
    user.SetAs(hiddenUser ? hiddenUser : "");
    // The message is HTML (it may carry a <br>), so the account name is escaped before it is built
    // in.
    user.EscapeHTML(0);
    const std::string account = std::string("ran as ") + user.GetText() + ", the account Qorval monitors this server with";
    const char kFrame[] = "ran outside the selected time frame";
    const char kLists[] = "were left out by the user and host lists";
    const char kSeeFrame[] = "choose a longer time frame";
    const char kSeeOwn[] = "untick \"Hide Qorval's own statements\"";
    const char kSeeLists[] = "change or empty the user and host lists";
    struct Part {
        int64_t count;
        std::string what;
        const char* see;
    } const parts[] = {{counts.outsideFrame, kFrame, kSeeFrame},
                       {counts.ownAccount, account, kSeeOwn},
                       {counts.userHostLists, kLists, kSeeLists}};
    // One reason gives a sentence about all entries, several give a list with counts. With 1500
    // read, 1200 outside the frame and 300 left out by lists, the text is "1,500 statements read;
    // none is shown: 1,200 ran outside the selected time frame, 300 were left out by the user and
    // host lists."
    int reasons = 0;
    for (const Part& p : parts)
        if (p.count) ++reasons;
    std::string text = Statements(counts.read) + " read; ";
    std::string see;
    if (reasons == 1) {
        for (const Part& p : parts)
            if (p.count) {
                text += (counts.read == 1 ? "it " : "all ") + p.what;
                // This compares addresses, not text; it works because the own-account part stores
                // the address of this same array.
                if (p.see == kSeeOwn) text += ", and \"Hide Qorval's own statements\" leaves them out";
                see = p.see;
            }
        text += ".";
    } else {
        text += "none is shown: ";
        int written = 0;
        for (const Part& p : parts) {
            if (!p.count) continue;
            text += (written ? ", " : "") + Grouped(p.count) + " " + p.what;
            see += (written ? "; " : "") + std::string(p.see);
            ++written;
        }
        text += ".";
    }
    // The text is set as plain data and not used as a format, so a '%' in the account name stays
    // as it is.
    out.SetAs(text.c_str());
    if (!see.empty()) out.AddSprintf("<br>To see %s: %s.", counts.read == 1 ? "it" : "them", see.c_str());
}

bool QueryAnalyzerSource::DescribeFilteredOut(const AnalyzerFilter& filter) {
    // The explanation replaces m_errorText only if entries were read, no row was written and at
    // least one entry was rejected by a counted test. Otherwise the error text is left alone.
    if (!m_counts.read || m_rowsWritten ||
        !(m_counts.outsideFrame || m_counts.ownAccount || m_counts.userHostLists))
        return false;
    FilteredOutText(m_counts, filter.hideUser.GetText(), m_errorText);
    m_allFilteredOut = 1;
    return true;
}

bool QueryAnalyzerSource::MatchUserHostFilter(const qxString& userHost, const AnalyzerFilter& filter) {
    const char* text = userHost.GetText();
    const size_t length = userHost.GetLength();
    const char* open = static_cast<const char*>(memchr(text, '[', length));
    // A text without '[' is rejected even when both lists are empty, and AdmitEntry then counts it
    // under the lists.
    if (!open) return false;
    if (IsHiddenUser(text, length, filter)) return false;
    const bool haveUsers = filter.filterUser.GetLength() != 0;
    const bool haveHosts = filter.filterHost.GetLength() != 0;
    if (!haveUsers && !haveHosts) return true;
    const char* end = text + length;
    if (haveUsers) {
        const char* close = static_cast<const char*>(memchr(open + 1, ']', static_cast<size_t>(end - open - 1)));
        const char* user = open + 1;
        const size_t userLen = static_cast<size_t>((close ? close : end) - user);
        BuildList(filter.filterUser, m_users);
        const bool found = ListHas(m_users, user, userLen, nullptr, 0);
        // With byUser 1 the list names the users to keep, otherwise those to drop: for the list
        // "root", user "app" is rejected in the first case and passes in the second. byHost works
        // the same way below.
        if (filter.byUser == 1 ? !found : found) return false;
    }
    if (haveHosts) {
        // The host name lies between '@' and the next '[', with blanks trimmed; without an '@' it
        // is empty and the address alone can match.
        const char* at = static_cast<const char*>(memchr(text, '@', length));
        const char* host = at ? at + 1 : end;
        const char* hostEnd = at ? static_cast<const char*>(memchr(host, '[', static_cast<size_t>(end - host))) : end;
        if (!hostEnd) hostEnd = end;
        size_t hostLen = static_cast<size_t>(hostEnd - host);
        Trim(host, hostLen);
        const char* lastOpen = nullptr;
        // The scan runs backwards because the address is in the last brackets, while the first
        // hold the user. It must find one, since open was found above, so lastOpen is not null
        // afterwards.
        for (const char* p = end; p > text;)
            if (*--p == '[') {
                lastOpen = p;
                break;
            }
        const char* address = lastOpen + 1;
        const char* addressEnd = static_cast<const char*>(memchr(address, ']', static_cast<size_t>(end - address)));
        const size_t addressLen = static_cast<size_t>((addressEnd ? addressEnd : end) - address);
        BuildList(filter.filterHost, m_hosts);
        // One match is enough: an item may name either the host or its address.
        const bool found = ListHas(m_hosts, host, hostLen, address, addressLen);
        if (filter.byHost == 1 ? !found : found) return false;
    }
    return true;
}

// --- Times ---

bool QueryAnalyzerSource::ParseLogTime(const qxString& text, qxString& out, int isoCapable, int utc) {
    // Turns one of three time forms into Unix seconds, written to out as decimal text. With
    // isoCapable 0 it takes runs of digits; otherwise it uses the first ISO time anywhere in the
    // text and, failing that, the compact "yymmdd hh:mm:ss". out stays empty when the result is
    // false.
    out.Clear();
    const char* s = text.GetText();
    const char* end = s + text.GetLength();
    qxDateTime date{};
    int asUtc = utc;
    int64_t offset = 0;  // seconds east of UTC named by an ISO time ("+05:30"), 0 for "Z"
    const char* iso = nullptr;
    if (isoCapable)
        for (const char* p = s; p + 11 <= end; ++p)
            if (IsDigit(*p) && IsIsoAt(p, end)) {
                iso = p;
                break;
            }
    if (!isoCapable) {
        int fields[6] = {0, 0, 0, 0, 0, 0};
        const char* p = s;
        // Takes the first six runs of digits whatever separates them; missing ones stay 0. In
        // "2024-03-05 10:20:30.123456" the fraction would be a seventh run and is not read.
        for (int i = 0; i < 6 && p < end; ++i) {
            while (p < end && !IsDigit(*p)) ++p;
            int v = 0;
            while (p < end && IsDigit(*p)) v = v * 10 + (*p++ - '0');
            fields[i] = v;
            if (p < end) ++p;
        }
        // The year counts from 1900, but the month is passed as written, 3 for March, in each of
        // the three branches; it is not zero-based as in struct tm.
        date.year = fields[0] - 1900;
        date.month = fields[1];
        date.day = fields[2];
        date.hour = fields[3];
        date.minute = fields[4];
        date.second = fields[5];
    } else if (iso) {
        int year = 0;
        for (const char* p = iso; p < iso + 4; ++p) year = year * 10 + (*p - '0');
        // The remaining fields sit at fixed distances from the first dash: month +1, day +4, hour
        // +7, minute +10, second +13. That presumes two digits per time group, and +15 is then the
        // first character after the seconds.
        const char* dash = iso + 4;
        date.year = year - 1900;
        date.month = TwoDigits(dash + 1, end);
        date.day = TwoDigits(dash + 4, end);
        date.hour = TwoDigits(dash + 7, end);
        date.minute = TwoDigits(dash + 10, end);
        date.second = TwoDigits(dash + 13, end);
        // The digits are read as UTC whatever the caller passed in utc; a named offset is
        // subtracted at the end.
        asUtc = 1;
        // MySQL writes its own zone's offset when log_timestamps is SYSTEM.
        const char* p = dash + 15;
        if (p < end && *p == '.')
            for (++p; p < end && IsDigit(*p);) ++p;
        if (p + 3 <= end && (*p == '+' || *p == '-') && IsDigit(p[1]) && IsDigit(p[2])) {
            // Accepts "+05:30", "+0530" and "+05", the last with 0 minutes.
            const char* minutes = p + 3 < end && p[3] == ':' ? p + 4 : p + 3;
            const int mm = minutes + 2 <= end && IsDigit(minutes[0]) && IsDigit(minutes[1]) ? TwoDigits(minutes, end) : 0;
            // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, so 12:00:00+05:30 becomes 06:30:00 UTC. A
            // minus sign makes the offset negative, and subtracting it moves the time later.
            offset = (*p == '-' ? -1 : 1) * (TwoDigits(p + 1, end) * 3600 + mm * 60);
        }
    } else {
        const char* blank = static_cast<const char*>(memchr(s, ' ', static_cast<size_t>(end - s)));
        if (!blank) blank = end;
        int groups[3] = {0, 0, 0};
        int g = 0;
        // The date is read in pairs up to the blank: "240305" gives 24, 3 and 5.
        for (const char* p = s; p < blank && g < 4; p += 2, ++g)
            if (g < 3) groups[g] = TwoDigits(p, blank);
        // Two-digit years up to 38 belong to this century: 24 becomes 124, that is 2024, while 99
        // stays 99 for 1999.
        date.year = groups[0] <= 38 ? groups[0] + 100 : groups[0];
        date.month = groups[1];
        date.day = groups[2];
        const char* t = blank < end ? blank + 1 : end;
        // Fixed positions work for a one-digit hour too, because it is padded: in "240305
        // 9:05:07" the second blank is the hour's first character, and the minutes still start
        // three further on.
        date.hour = TwoDigits(t, end);
        date.minute = t + 3 < end ? TwoDigits(t + 3, end) : 0;
        date.second = t + 6 < end ? TwoDigits(t + 6, end) : 0;
    }
    const int64_t value = MakeTime(date, asUtc) - offset;
    // Times before 1970 are refused; 0 itself is valid.
    if (value < 0) return false;
    out.Sprintf("%" PRId64, value);
    return true;
}

int QueryAnalyzerSource::TimeToSeconds(const qxString& text, qxString& out) {
    const char* p = text.GetText();
    const char* end = p + text.GetLength();
    int64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        while (p < end && !IsDigit(*p)) ++p;
        int64_t v = 0;
        while (p < end && IsDigit(*p)) v = v * 10 + (*p++ - '0');
        parts[i] = v;
        // Skips the one separator after each number, including the point after the seconds, so
        // what remains from p is the bare fraction. "00:01:30.250" leaves "250", puts "90.250"
        // into out and returns 90. Numbers count by position, so hours and minutes must be
        // present.
        if (p < end) ++p;
    }
    const int seconds = static_cast<int>(parts[0] * 3600 + parts[1] * 60 + parts[2]);
    out.Sprintf("%d", seconds);
    if (p < end) {
        out.Append(".");
        qxString rest;
        rest.SetAs(p, static_cast<int>(end - p));
        out.Append(rest);
    }
    return seconds;
}

// --- Target database ---

int QueryAnalyzerSource::ExecuteStatement(const qxString& sql) {
    if (!m_target) return 0;
    if (!m_target->Prepare(nullptr, sql)) {
        SetError(m_target->GetErrorText());
        return 0;
    }
    if (!m_target->Step(nullptr, 1)) {
        // The error text is fetched before Finalize, while it still describes the failed step.
        SetError(m_target->GetErrorText());
        m_target->Finalize();
        return 0;
    }
    return 1;
}
