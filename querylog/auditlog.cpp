// AuditLog: the reader base, the audit work table and the RDS audit-log helpers.
#include "querylog/auditlog.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "collect/ownstatements.h"
#include "querylog/logfilechunks.h"
#include "registry/connectiondetails.h"
#include "src/qxdictionary.h"
#include "src/qxfilereader.h"
#include "src/qxlogger.h"
#include "src/qxrdsclient.h"
#include "src/qxredact.h"
#include "src/qxsqlite.h"
#include "src/qxutil.h"

namespace {

// Turns an audit log, read locally or over SFTP, into rows of a temporary SQLite table. OpenReader
// and SplitPath must have run before ReadLogFile, which uses the reader and directory they set. It
// opens one file, may bisect for the offset to start at, and lets ReadChunks hand the text to the
// caller's process function, with m_carry bringing over what the previous chunk left. SaveLogEntry
// writes the rows between BeginRows and CommitRows, and m_inRows marks the open transaction and
// its lock.
const char kSource[] = "auditlog";
const char kRdsAuditLogPrefix[] = "audit/audit.log.";

// The table name is put in as text, because an SQL parameter cannot stand for a name; a "]" in it
// would end the quoting, so it has to be a checked key. As a TEMP table it is visible only to the
// connection that creates it.
const char kCreateTable[] = "CREATE TEMPORARY TABLE IF NOT EXISTS [%s]                                        (id INTEGER PRIMARY KEY AUTOINCREMENT,                                         timestamp INTEGER,                                         serverhost VARCHAR(500),                                         username VARCHAR(500),                                         host VARCHAR(500),                                         connectionid INTEGER,                                         queryid INTEGER,                                         operation VARCHAR(500),                                         database VARCHAR(500),                                         object TEXT,                                         retcode INTEGER                                         )";
const char kCreateIndex[] = "CREATE INDEX IF NOT EXISTS [ts_idx]                                         ON [%s]([timestamp])";
// SaveLogEntry binds these ten places by position, so a change to the column order has to be made
// in both.
const char kInsert[] = "INSERT INTO [%s] ([timestamp], [serverhost], [username], [host],[connectionid], [queryid], [operation], [database],\t\t\t\t\t\t\t\t\t\t\t\t[object], [retcode])\t\t\t\t\t\t\t\t\t\t\t\tVALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Two digits at text[at] (within length) as a number; -1 when they are not two digits.
int TwoDigits(const char* text, size_t length, size_t at) {
    if (at + 2 > length || !IsDigit(text[at]) || !IsDigit(text[at + 1])) return -1;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// "dddd-dd-ddT<digits>:<digits>:<digits>" at the start of the text (T in any case).
bool IsIsoTime(const char* s, size_t n) {
    if (n < 11) return false;
    for (size_t i = 0; i < 10; ++i) {
        if (i == 4 || i == 7) {
            if (s[i] != '-') return false;
        } else if (!IsDigit(s[i])) {
            return false;
        }
    }
    if (s[10] != 'T' && s[10] != 't') return false;
    size_t i = 11;
    for (int part = 0; part < 3; ++part) {
        const size_t start = i;
        while (i < n && IsDigit(s[i])) ++i;
        // A part may have any number of digits from one up, so this decides the format only:
        // "2024-03-05T9:10:11" passes here and then fails in ParseDashedTime, which needs two
        // digits for the hour.
        if (i == start) return false;
        if (part < 2) {
            if (i >= n || s[i] != ':') return false;
            ++i;
        }
    }
    return true;
}

// The year before the first "-", then month, day, hour, minute and second at offsets 0, 3, 6,
// 9 and 12 of the rest.
bool ParseDashedTime(const char* s, size_t n, qxDateTime& date) {
    size_t i = 0;
    int year = 0;
    while (i < n && IsDigit(s[i]) && i < 6) year = year * 10 + (s[i++] - '0');
    if (i == 0 || i >= n || s[i] != '-') return false;
    const char* rest = s + i + 1;
    const size_t restLength = n - i - 1;
    int fields[5];
    for (int f = 0; f < 5; ++f) {
        // The separators are not looked at. "2024-03-05T10:20:30" leaves "03-05T10:20:30", which
        // gives 3, 5, 10, 20 and 30; the date then holds year 124 and a month counted from 1.
        fields[f] = TwoDigits(rest, restLength, static_cast<size_t>(f) * 3);
        if (fields[f] < 0) return false;
    }
    date = qxDateTime{year - 1900, fields[0], fields[1], fields[2], fields[3], fields[4]};
    return true;
}

// "YYYYMMDD hh:mm:ss".
bool ParseCompactTime(const char* s, size_t n, qxDateTime& date) {
    if (n < 17 || s[8] != ' ') return false;
    int year = 0;
    for (int i = 0; i < 4; ++i) {
        if (!IsDigit(s[i])) return false;
        year = year * 10 + (s[i] - '0');
    }
    year -= 1900;
    // Years 1900 to 1938 are taken as 2000 to 2038: 1924 gives 24 and then 124, the same value
    // 2024 gives directly.
    if (year >= 0 && year <= 38) year += 100;
    const int month = TwoDigits(s, n, 4), day = TwoDigits(s, n, 6);
    const int hour = TwoDigits(s, n, 9), minute = TwoDigits(s, n, 12), second = TwoDigits(s, n, 15);
    if (month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return false;
    if (s[11] != ':' || s[14] != ':') return false;
    date = qxDateTime{year, month, day, hour, minute, second};
    return true;
}

}  // namespace

AuditLog::AuditLog() = default;

AuditLog::~AuditLog() {
    if (m_readerOpen && m_reader) m_reader->Close();
    m_reader.reset();
    // An open transaction still holds the lending record's write lock, and CommitRows is what
    // gives it back.
    if (m_inRows) CommitRows();
    FinalizeStatements();
}

int AuditLog::BeginRead(const ConnectionDetails& server, qxSQLite* target, const qxString& sessionKey,
                        const qxString& taskKey) {
    SetWorkTableName(taskKey);
    SetProgressKeys(sessionKey, taskKey);
    SetTargetDb(target);
    m_serverName.SetAs(server.name);
    if (!SetProgress("INITIALIZING...", 0, 0)) return 0;
    return IsCancelled() ? 0 : 1;
}

void AuditLog::SetFilter(const AuditReadSettings& settings) {
    m_filterUser.SetAs(settings.filterUser);
    m_filterHost.SetAs(settings.filterHost);
    m_filterOperation.SetAs(settings.filterOperation);
    m_hideUser.SetAs(settings.hideUser);
}

// StoreRecord asks this before Keeps, so a hidden record counts as own even when the filter lists
// would have dropped it.
bool AuditLog::IsOwn(const AuditRecord& record) const {
    if (!m_hideUser.GetLength() || !record.object.GetLength()) return false;
    if (record.username.GetLength() != m_hideUser.GetLength() ||
        memcmp(record.username.GetText(), m_hideUser.GetText(), m_hideUser.GetLength()) != 0)
        return false;
    return IsOwnStatementText(record.object.GetText(), record.object.GetLength());
}

namespace {

// Glob match with "*" only, ASCII letter case aside.
bool GlobNoCase(const char* p, size_t pn, const char* t, size_t tn) {
    // One remembered star is enough: on a mismatch the latest star takes one more character and
    // matching resumes after it. For "a*bc" against "abxbc", the star first takes nothing, b
    // matches and x fails against c; the star then takes b, then x as well, and bc matches the
    // end.
    size_t pi = 0, ti = 0, star = static_cast<size_t>(-1), mark = 0;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    while (ti < tn) {
        if (pi < pn && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < pn && lower(p[pi]) == lower(t[ti])) {
            ++pi;
            ++ti;
        } else if (star != static_cast<size_t>(-1)) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < pn && p[pi] == '*') ++pi;
    return pi == pn;
}

}  // namespace

bool AuditLog::ListMatches(const qxString& list, const qxString& text) {
    const char* s = list.GetText();
    const char* end = s + list.GetLength();
    bool any = false;
    while (s <= end) {
        const char* comma = static_cast<const char*>(memchr(s, ',', static_cast<size_t>(end - s)));
        if (!comma) comma = end;
        const char* item = s;
        const char* stop = comma;
        while (item < stop && (*item == ' ' || *item == '\t')) ++item;
        while (stop > item && (stop[-1] == ' ' || stop[-1] == '\t')) --stop;
        if (stop > item) {
            any = true;
            if (GlobNoCase(item, static_cast<size_t>(stop - item), text.GetText(), text.GetLength())) return true;
        }
        s = comma + 1;
    }
    // A list of blanks and commas alone, such as " , ", holds no item and so matches like an empty
    // one.
    return !any;
}

bool AuditLog::Keeps(const AuditRecord& record) const {
    return ListMatches(m_filterUser, record.username) && ListMatches(m_filterHost, record.host) &&
           ListMatches(m_filterOperation, record.operation);
}

int AuditLog::FailOpen(const qxString& path) {
    qxString text;
    if (m_reader)
        DescribeOpenFailure(*this, *m_reader, "Audit Log", path, text);
    else
        text.Sprintf("Error in opening %s '%s'.", "Audit Log", path.GetText());
    SetError(text.GetText());
    return 0;
}

int AuditLog::FailSeek(const char* source) {
    SetError("Cannot reach the seek position");
    LogError(source, "Cannot reach the seek position");
    return 0;
}

// Relies on records being in time order. low is 0 or the end of an earlier record, high the file's
// end or the start of a later one. With 1000000 bytes, an earlier record at 0 ending at 100 sets
// low to 100 and the next probe to 500050; if the probe moves that to 500100 and finds it later,
// high becomes 500100 and the next probe is 250100.
int AuditLog::Bisect(int64_t size, int64_t* offset, const std::function<int(int64_t*, int64_t*)>& probeTime) {
    int64_t low = 0, high = size, probe = 0;
    for (int round = 0; round < 128; ++round) {
        int64_t end = 0;
        ++m_probeCount;
        const int answer = probeTime(&probe, &end);
        if (answer == kProbeError) return 0;
        if (answer == kProbeEqual) {
            *offset = probe;
            return 1;
        }
        if (answer == kProbeLater) {
            // In a file larger than kProbeSize, a first record already later than the frame's
            // start sets high to 0 and is probed once more; that second answer ends here and
            // reading starts at 0.
            if (probe == 0 && high == 0) {
                *offset = 0;
                return 1;
            }
            // No record starts between low and here: low is where the frame begins.
            if (probe >= high || high - low <= kProbeSize) {
                *offset = low;
                return 1;
            }
            high = probe;
            probe = low + (probe - low) / 2;
        } else {
            low = end;
            // The window is small enough to read through. The offset is the earlier record just
            // probed, so the process function can still meet records before the frame.
            if (high - low <= kProbeSize) {
                *offset = probe;
                return 1;
            }
            probe = low + (high - low) / 2;
        }
    }
    *offset = low;
    return 1;
}

int AuditLog::ReadLogFile(const std::string& name, int search,
                          const std::function<int(int64_t, int64_t*)>& findStart, int64_t* start,
                          const std::function<int(std::string&, int)>& process) {
    const qxString path((std::string(m_directory.GetText()) + name).c_str());
    if (!m_reader->Open(path)) return FailOpen(path);
    m_readerOpen = 1;
    const int64_t size = m_reader->GetSize();
    *start = 0;
    int ok = 1;
    if (search) {
        SetProgress("SEARCHING FOR TIMEFRAME...", 0, 0);
        if (!findStart(size, start)) ok = 0;
        m_startOffset = *start;
        // The skipped bytes count as done, so progress still runs against m_total. The value is
        // set and not added, which fits a search in the first file read only.
        m_done = *start;
    }
    if (ok && m_reader->Seek(*start, SEEK_SET) < 0) ok = FailSeek(kSource);
    if (ok && (!SetProgress("READING FILE...", m_total, m_done) || IsCancelled())) ok = 0;
    if (!ok) {
        m_reader->Close();
        m_readerOpen = 0;
        return 0;
    }
    return ReadChunks(*start, size, kChunkSize, process);
}

int AuditLog::ReadChunks(int64_t start, int64_t size, int chunkSize,
                         const std::function<int(std::string&, int)>& process) {
    std::vector<char> buffer(static_cast<size_t>(chunkSize) + 1);
    int64_t position = start;
    std::string text;
    int ok = 1;
    // Read from 0 with size 400000 and chunks of 196608, full reads give 196608, 196608 and 6784
    // bytes, with more 1, 1 and 0.
    while (position < size) {
        const int got = m_reader->Read(buffer.data(), chunkSize);
        if (got <= 0) break;
        if (IsCancelled()) {
            ok = 0;
            break;
        }
        m_done += got;
        position += got;
        text.assign(m_carry.GetText(), m_carry.GetLength());
        text.append(buffer.data(), static_cast<size_t>(got));
        // Emptied before process runs, because process leaves the next incomplete record there.
        // ReadChunks does not clear it on entry, so what is left after one file goes ahead of the
        // next file's text.
        m_carry.SetAs("");
        const int more = position < size;
        // One transaction per chunk frees the write lock while the file is read. CommitRows comes
        // before going is tested, so the lock is released after a failure too.
        BeginRows();
        const int going = process(text, more);
        CommitRows();
        if (!going) {
            ok = 0;
            break;
        }
        if (m_pastEnd || IsFull() || !more) break;
        // A refused update ends the file; refused because the task was stopped, the run fails.
        if (!SetProgress("READING FILE...", m_total, m_done)) {
            if (IsCancelled()) ok = 0;
            break;
        }
    }
    m_reader->Close();
    m_readerOpen = 0;
    return ok;
}

void AuditLog::LogError(const char* source, const char* text) {
    // __LINE__ is this line for every caller, so source and text have to tell the messages apart.
    qxLogError(source, __LINE__, -1, m_serverName.GetLength() ? m_serverName.GetText() : nullptr, "%s", text);
}

int AuditLog::CreateWorkTable(qxSQLite& db, const qxString& name, qxString* error) {
    const char* steps[] = {kCreateTable, kCreateIndex};
    for (const char* step : steps) {
        qxString sql;
        sql.Sprintf(step, name.GetText());
        char* message = nullptr;
        if (sqlite3_exec(db.GetHandle(), sql.GetText(), nullptr, nullptr, &message) != SQLITE_OK) {
            if (error) error->SetAs(message ? message : "SQLite error");
            sqlite3_free(message);
            return 0;
        }
    }
    return 1;
}

void AuditLog::BeginRows() {
    // A second call inside an open transaction does nothing, so the lock is not taken twice.
    // Without a target m_inRows stays 0 and CommitRows does nothing either.
    if (m_inRows || !m_target) return;
    if (m_targetRecord) m_targetRecord->m_writeLock.Lock();
    sqlite3_exec(m_target->GetHandle(), "BEGIN", nullptr, nullptr, nullptr);
    m_inRows = 1;
}

void AuditLog::CommitRows() {
    if (!m_inRows) return;
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, so it is
    // rolled back before the lock is released.
    if (sqlite3_exec(m_target->GetHandle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(m_target->GetHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
    if (m_targetRecord) m_targetRecord->m_writeLock.Unlock();
    m_inRows = 0;
}

int AuditLog::SaveLogEntry(const AuditRecord& record) {
    if (!m_target) return 0;
    sqlite3* db = m_target->GetHandle();
    if (!m_insertStmt) {
        qxString sql;
        sql.Sprintf(kInsert, m_tableName.GetText());
        if (sqlite3_prepare_v2(db, sql.GetText(), -1, &m_insertStmt, nullptr) != SQLITE_OK) {
            m_insertStmt = nullptr;
            qxString text;
            text.Sprintf("SaveLogEntry: Unable to prepare SQLite statement -- %s", sqlite3_errmsg(db));
            LogError(kSource, text.GetText());
            return 0;
        }
    }
    qxString object;
    RedactSecrets(record.object.GetText(), record.object.GetLength(), object);
    sqlite3_stmt* s = m_insertStmt;
    auto text = [s](int index, const qxString& value) {
        // SQLite copies the text, because a binding outlasts sqlite3_reset while object ends with
        // this call.
        sqlite3_bind_text(s, index, value.GetText(), static_cast<int>(value.GetLength()), SQLITE_TRANSIENT);
    };
    sqlite3_bind_int(s, 1, record.timestamp);
    text(2, record.serverhost);
    text(3, record.username);
    text(4, record.host);
    sqlite3_bind_int(s, 5, record.connectionid);
    sqlite3_bind_int(s, 6, record.queryid);
    text(7, record.operation);
    text(8, record.database);
    text(9, object);
    sqlite3_bind_int(s, 10, record.retcode);
    const int rc = sqlite3_step(s);
    // Reset before rc is tested, so that the kept statement is ready for the next row after a
    // failure too. sqlite3_reset reports the step's error again, so sqlite3_errmsg below still
    // describes it.
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        qxString message;
        message.Sprintf("SaveLogEntry: Unable to execute SQLite statement -- %s", sqlite3_errmsg(db));
        LogError(kSource, message.GetText());
        return 0;
    }
    return 1;
}

int AuditLog::OpenReader(const AuditReadSettings& settings, const ConnectionDetails& server) {
    if (m_readerOpen && m_reader) m_reader->Close();
    m_readerOpen = 0;
    const char* name = server.name.GetLength() ? server.name.GetText() : nullptr;
    if (settings.access == 1) {
        SetSshDetails(server);
        if (!ConnectSsh()) return 0;
        m_reader.reset(new FileReaderSFTP(g_MainLog, nullptr));
        m_reader->SetSftp(GetSftp());
    } else {
        m_reader.reset(new FileReaderDirect(g_MainLog, name));
    }
    return 1;
}

void AuditLog::SplitPath(const qxString& path) {
    const char* s = path.GetText();
    const size_t n = path.GetLength();
    // With no separator cut stays 0 and the directory is empty. "/var/log/audit.log.1" gives
    // "/var/log/", "audit.log.1" and "audit.log", as only the last extension goes.
    size_t cut = 0;
    for (size_t i = 0; i < n; ++i)
        if (s[i] == '/' || s[i] == '\\') cut = i + 1;
    m_directory.SetAs(std::string(s, cut).c_str());
    const std::string file(s + cut, n - cut);
    m_fileName.SetAs(file.c_str());
    const size_t dot = file.rfind('.');
    m_baseName.SetAs(dot == std::string::npos || dot == 0 ? file.c_str() : file.substr(0, dot).c_str());
}

int64_t AuditLog::ConvertTimeValue(const char* text, size_t length, int utc, int dashed) {
    qxDateTime date{};
    if (IsIsoTime(text, length) || dashed) {
        if (!ParseDashedTime(text, length, date)) return -1;
        utc = 1;
    } else if (!ParseCompactTime(text, length, date)) {
        return -1;
    }
    // The parsers only make sure of two digits, so a month of 99 is stopped here. Second 60 is let
    // through for leap seconds.
    if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31 || date.hour > 23 || date.minute > 59 ||
        date.second > 60)
        return -1;
    const int64_t value = MakeTime(date, utc);
    // A record's timestamp has 32 bits: 2038-01-19T03:14:07 UTC is 2147483647 and the last time
    // accepted, one second more gives -1. Times before 1970 fail as well, and 0 is valid.
    return value < 0 || value > INT32_MAX ? -1 : value;
}

int AuditLog::ConvertTime(const char* text, qxString& out, int utc, int dashed) {
    if (!text) return 0;
    const int64_t value = ConvertTimeValue(text, strlen(text), utc, dashed);
    if (value < 0) return 0;
    out.Sprintf("%d", static_cast<int>(value));
    return 1;
}

void AuditLog::AddSelectedFile(const std::string& name, int64_t size) {
    m_selection.push_back(name);
    m_total += size;
}

// --- RDS ---

int AuditLog::FindRdsAuditLog(const ConnectionDetails& record, qxString& dir) {
    qxDictionary files(0, qxDictionary::DeleteEntry);
    // Both a failed listing and a first name of another kind return before dir is written.
    if (!CallRdsApi(record.aws, kRdsListLogFiles, &files, nullptr, nullptr, 0, kRdsFilterAudit)) return 0;
    if (!IsRdsAuditLogName(files)) return 0;
    dir.SetAs(GetRdsAuditLogDir());
    return 1;
}

int AuditLog::IsRdsAuditLogName(const qxDictionary& files) {
    qxDictionaryIterator it(files);
    const qxDictionaryEntry* first = it.First();
    if (!first || !first->key) return 0;
    // Comparing 16 characters leaves out the array's closing zero: "audit/audit.log.1" passes,
    // while "audit/audit.log" ends where the last dot is expected and fails.
    return strncasecmp(first->key->GetText(), kRdsAuditLogPrefix, sizeof(kRdsAuditLogPrefix) - 1) == 0;
}

const char* AuditLog::GetRdsAuditLogDir() { return "/rdsdbdata/log/audit/"; }
