/*
 * Turns slow-log text into stored query entries, one line at a time. ProcessText splits each chunk
 * and hands the lines to ParseLine, which sends "#" lines to ParseHeaderLine and other text to
 * ContinueStatement; both build up the one shared Entry(). CompleteStatement then filters,
 * normalises and stores that entry and clears it for the next. EndOfText has to follow the last
 * chunk, because a final line without a line break and a statement without ";" are still held
 * until then. AppendGcsPage rebuilds Cloud Logging pages into text of the same layout, and
 * LookBack and PortionHeadLength find time and entry lines in a piece of raw text.
 */
#include "querylog/slowquerylogfile.h"

#include <cstdio>
#include <cstring>

#include <json/json.h>

#include "registry/connectiondetails.h"
#include "src/qxnormalize.h"
#include "src/qxrdsclient.h"

namespace {

const char kSource[] = "slowquerylogfile";

// The line feed is not a blank here: it separates lines and has to stay visible to the code that
// looks for line ends.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Folds ASCII letters of s only, so word must be given in lower case. s needs no terminating zero;
// n bounds it.
bool StartsNoCase(const char* s, size_t n, const char* word) {
    const size_t w = strlen(word);
    if (n < w) return false;
    for (size_t i = 0; i < w; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// The digits are copied out because strtod needs a terminating zero and the log text has none at
// stop. At most 63 characters are taken, and *out is left alone on false, so the caller's -1 for
// "not seen" survives a bad value.
bool ReadNumber(const char* v, const char* stop, double* out) {
    char buf[64];
    size_t n = 0;
    while (v + n < stop && n < sizeof(buf) - 1 && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
    // The test of n comes first: with an empty value v may equal stop and must not be read.
    if (!n || v[0] == '.') return false;
    memcpy(buf, v, n);
    buf[n] = 0;
    *out = strtod(buf, nullptr);
    return true;
}

// Reads the leading digits and ignores what follows, so "1700000000.25;" gives 1700000000. A sign
// or an empty value is refused, and *out is written only on success.
bool ReadInteger(const char* v, const char* stop, int64_t* out) {
    if (v >= stop || *v < '0' || *v > '9') return false;
    int64_t x = 0;
    for (; v < stop && *v >= '0' && *v <= '9'; ++v) {
        // Tests before multiplying, as signed overflow is undefined. With x = 922337203685477580 a
        // next digit 7 still fits and gives INT64_MAX, while an 8 lowers the limit to
        // 922337203685477579 and is refused.
        if (x > (INT64_MAX - (*v - '0')) / 10) return false;  // too large to be any figure of a log
        x = x * 10 + (*v - '0');
    }
    *out = x;
    return true;
}

// "Yes" 1, "No" 0, anything else -1.
int ReadFlag(const char* v, const char* stop) {
    size_t n = 0;
    while (v + n < stop && !IsBlank(v[n])) ++n;
    // The length test makes the prefix match a whole-word match, so "yes1" is no flag.
    if (n == 3 && StartsNoCase(v, n, "yes")) return 1;
    if (n == 2 && StartsNoCase(v, n, "no")) return 0;
    return -1;
}

}  // namespace

SlowQueryLogFile::SlowQueryLogFile() { ResetEntry(); }

SlowQueryLogFile::~SlowQueryLogFile() = default;

int SlowQueryLogFile::Populate(const AnalyzerFilter& filter, const LogFileDetails& file,
                               const ConnectionDetails& server, qxSQLite* target, const qxString& sessionKey,
                               const qxString& taskKey, int* extraInfo, int* rowsAffected) {
    SetWorkTableName(taskKey);
    SetProgressKeys(sessionKey, taskKey);
    SetTargetDb(target);
    SetSourceKind(kSlowLog);
    SetServerName(server.name);
    // Both pointers are kept and written through while header lines are parsed, so they must stay
    // valid for the whole read. Either may be null.
    m_extraInfo = extraInfo;
    m_rowsAffectedFlag = rowsAffected;
    if (IsCancelled()) return 0;
    ResetEntry();
    m_path.SetAs(file.path);
    static const LogKind kSlow = {"Slow query log", kSource, kRdsFilterSlowQuery, "slowquery/mysql-slowquery.log", 1,
                                  "slow-query-log"};
    return ReadLog(kSlow, filter, file, server);
}

bool SlowQueryLogFile::ProcessText(const char* text, size_t length, const AnalyzerFilter& filter, int utc) {
    return m_lines.Feed(text, length,
                        [&](const char* line, size_t n) { return ParseLine(line, n, filter, utc); });
}

// Flushes what the chunks left open. The carried part line is parsed first, since it may be the
// last line of the open statement or even complete it; a statement still open after that is stored
// without its ";".
bool SlowQueryLogFile::EndOfText(const AnalyzerFilter& filter, int utc) {
    const std::string last = m_lines.TakeCarry();
    if (!last.empty() && !ParseLine(last.data(), last.size(), filter, utc)) return false;
    if (m_inStatement) return CompleteStatement(filter);
    // Header lines without a statement end with the text: the next text starts afresh.
    ResetEntry();
    return true;
}

// The order of the tests decides what a line is: a start banner, then a "#" line, then more of an
// open statement, then the start of a new one. A false result comes only from CompleteStatement;
// lines that fit nowhere are skipped with true.
bool SlowQueryLogFile::ParseLine(const char* line, size_t length, const AnalyzerFilter& filter, int utc) {
    while (length && (line[length - 1] == '\r')) --length;
    if (m_inStatement && m_mayEnd && IsServerStartBanner(line, line + length)) {
        // The server started again right after a statement that ended in a comment.
        if (!CompleteStatement(filter)) return false;
        return true;
    }
    // While a quote or block comment is open, a line starting with "#" is the statement's own text
    // and falls through to ContinueStatement. Without this test a string value containing "#
    // Time:" would cut the statement in two.
    if (length && line[0] == '#' && !(m_inStatement && m_lexer.Open())) {
        const char* s = line + 1;
        size_t n = length - 1;
        while (n && IsBlank(*s)) ++s, --n;
        const bool isTime = StartsNoCase(s, n, "time:");
        const bool isUser = StartsNoCase(s, n, "user@host:");
        if (isTime || isUser) {
            // The open statement belongs to the entry before this line, so it is completed while
            // Entry() still holds that entry's header values. For the usual pair "# Time:" then "#
            // User@Host:", the user line finds userHost empty and does not reset, which keeps the
            // time just read.
            if (m_inStatement && !CompleteStatement(filter)) return false;
            // A second user line without a time line of its own begins the next entry.
            if (isTime || Entry().userHost.GetLength()) ResetEntry();
        } else if (m_inStatement) {
            // A "#" comment line inside the statement.
            if (ContinueStatement(line, length)) return CompleteStatement(filter);
            return true;
        }
        ParseHeaderLine(line, length, utc);
        return true;
    }
    if (m_inStatement) {
        if (ContinueStatement(line, length)) return CompleteStatement(filter);
        return true;
    }
    // Until both the user and the query time are known, text lines cannot belong to an entry and
    // are dropped. A query time of 0 is valid; -1 means not seen.
    if (!Entry().userHost.GetLength() || Entry().queryTime < 0) return true;
    const char* s = line;
    size_t n = length;
    while (n && IsBlank(*s)) ++s, --n;
    while (n && IsBlank(s[n - 1])) --n;
    // Blank lines ahead of a statement do not open it. This also guarantees n > 0 for the s[n - 1]
    // below.
    if (!n) return true;
    // These lines are taken as the server's preamble only when ";" ends the same line; otherwise
    // the text opens a statement like any other.
    if ((StartsNoCase(s, n, "use ") || StartsNoCase(s, n, "use\t") || StartsNoCase(s, n, "set timestamp=")) &&
        s[n - 1] == ';') {
        // The server's own epoch of the entry: it places the entry whatever the zones.
        int64_t epoch;
        // 14 is the length of "set timestamp=". ReadInteger stops at a decimal point, so a stamp
        // with a fraction is kept in whole seconds. A value of 0 or one that cannot be read leaves
        // the time of the header line in place.
        if (StartsNoCase(s, n, "set timestamp=") && ReadInteger(s + 14, s + n, &epoch) && epoch > 0) {
            Entry().entryTime.Sprintf("%lld", static_cast<long long>(epoch));
            // Later entries without a time of their own fall back to this stamp in
            // CompleteStatement.
            m_lastTimestamp = epoch;
        }
        return true;
    }
    m_inStatement = 1;
    // The lexer state and the text must be empty before the first line goes in: a leftover quote
    // would hide the closing ";", and leftover text would get this line joined to it.
    m_lexer.Reset();
    m_mayEnd = m_afterLineComment = false;
    m_statement.clear();
    if (ContinueStatement(s, n)) return CompleteStatement(filter);
    return true;
}

// The line break matters for text such as "SELECT a -- first" followed by "FROM t;": joined by a
// blank, FROM t would become part of the comment.
bool SlowQueryLogFile::ContinueStatement(const char* line, size_t length) {
    // Lines are joined by a blank, but after a "-- " or "#" comment by the line break that ends
    // it, so the text stays the statement the server ran.
    if (!m_statement.empty() && m_statement.size() < kCarryCap) m_statement.push_back(m_afterLineComment ? '\n' : ' ');
    if (m_statement.size() < kCarryCap) {
        // Only the part that still fits is stored; room is at least 1 here, so the subtraction
        // cannot wrap.
        const size_t room = kCarryCap - m_statement.size();
        m_statement.append(line, length < room ? length : room);
    }
    // The lexer is given the full line even when little or none of it was stored. Its state must
    // follow the real text, or the end of a statement beyond the cap would be missed.
    const StatementLexer::LineEnd end = m_lexer.Line(line, length);
    // A text that ends in a "-- " or "#" comment carries the server's ";" inside the comment: the
    // statement ends there unless a line of it follows (the next entry's header line, the
    // server's start banner or the end of the read complete it).
    m_mayEnd = end == StatementLexer::kCommentSemicolon;
    m_afterLineComment = end == StatementLexer::kCommentSemicolon || end == StatementLexer::kInComment;
    // Only a ";" outside comments ends the statement at once. One inside a line comment just sets
    // m_mayEnd, which lets ParseLine accept a start banner as the end.
    return end == StatementLexer::kSemicolon;
}

// Stores the open statement if its entry is complete and admitted, then clears statement and entry
// in every case, also after a failed write. An incomplete or filtered entry is no error and
// returns true; false means that the write failed.
bool SlowQueryLogFile::CompleteStatement(const AnalyzerFilter& filter) {
    m_inStatement = 0;
    m_lexer.Reset();
    m_mayEnd = m_afterLineComment = false;
    const int maxLength = m_maxQueryLength;
    // A limit of 0 or less means no cut: 5000 bytes with a limit of 1000 give 1000, with a limit
    // of 0 they give 5000. cut is 0 only for an empty statement.
    const size_t cut = maxLength > 0 && m_statement.size() > static_cast<size_t>(maxLength)
                           ? static_cast<size_t>(maxLength)
                           : m_statement.size();
    bool ok = true;
    // A statement inside an entry counts as parsed; it is stored when the entry is complete.
    if (cut && Entry().userHost.GetLength()) m_entriesParsed = 1;
    if (IsEntryComplete() && cut) {
        // IsEntryComplete has already made sure that the fallback stamp is at least 1 when the
        // entry has no time.
        if (!Entry().entryTime.GetLength()) Entry().entryTime.Sprintf("%lld", static_cast<long long>(m_lastTimestamp));
        int64_t time = 0;
        ParseInt64(Entry().entryTime, &time);
        // An entry the filters leave out is counted, not normalised.
        if (AdmitEntry(Entry().userHost, time, filter, true)) {
            if (filter.replaceLiterals) {
                // The example keeps the literals, cut to the limit. The normaliser below gets the
                // whole text together with the limit, so it does not start from a literal that the
                // cut has split.
                Entry().exampleQuery.SetAs(m_statement.data(), static_cast<int>(cut));
                m_normalized.Clear();
                NormalizeQuery(m_statement.data(), m_statement.size(), m_normalized, maxLength);
                Entry().statement.SetAs(m_normalized);
            } else {
                Entry().statement.SetAs(m_statement.data(), static_cast<int>(cut));
                Entry().exampleQuery.SetAs(Entry().statement);
            }
            Entry().explainable = 0;
            ok = UpdateOrInsertIntoSQLite(Entry().statement, filter);
        }
    }
    m_statement.clear();
    ResetEntry();
    return ok;
}

// The numbers are tested against the -1 that ResetEntry sets, so 0 rows or a lock time of 0 count
// as present. Rows_affected and the plan fields are optional and not asked for.
bool SlowQueryLogFile::IsEntryComplete() {
    return Entry().userHost.GetLength() && Entry().queryTime >= 0 && Entry().lockTime >= 0 &&
           Entry().rowsExamined >= 0 && Entry().rowsSent >= 0 &&
           (Entry().entryTime.GetLength() || m_lastTimestamp >= 1);
}

// Empty text and -1 stand for "not seen". m_lastTimestamp is deliberately outside the entry and
// survives, as following entries may need it.
void SlowQueryLogFile::ResetEntry() {
    Entry().entryTime.Clear();
    Entry().userHost.Clear();
    Entry().statement.Clear();
    Entry().exampleQuery.Clear();
    Entry().lockTime = -1.0;
    Entry().queryTime = -1.0;
    Entry().rowsExamined = -1;
    Entry().rowsSent = -1;
    Entry().rowsAffected = -1;
    for (int& p : Entry().plan) p = -1;
}

// Adds what one "#" line holds to Entry(); an entry's header is spread over several calls. A field
// whose value cannot be read keeps what it had.
void SlowQueryLogFile::ParseHeaderLine(const char* line, size_t length, int utc) {
    const char* s = line + 1;
    const char* stop = line + length;
    while (s < stop && IsBlank(*s)) ++s;
    const size_t n = static_cast<size_t>(stop - s);
    if (StartsNoCase(s, n, "time:")) {
        const char* v = s + 5;
        while (v < stop && IsBlank(*v)) ++v;
        if (v < stop && *v >= '0' && *v <= '9') {
            m_timeText.SetAs(v, static_cast<int>(stop - v));
            // A negative stamp means the text was not understood; the entry then stays without a
            // time and the last good stamp is kept.
            const int64_t stamp = LogStamp(m_timeText, m_timeOut, utc);
            if (stamp >= 0) {
                Entry().entryTime.SetAs(m_timeOut);
                m_lastTimestamp = stamp;
            }
        }
        return;
    }
    if (StartsNoCase(s, n, "user@host:")) {
        const char* v = s + 10;
        while (v < stop && IsBlank(*v)) ++v;
        // MySQL puts "Id: <n>" after the user and host.
        const char* e = stop;
        // For "root[root] @ localhost []  Id:     8" the value ends before " Id:" and the blank
        // left over is trimmed, leaving "root[root] @ localhost []". The thread number has to go,
        // or each connection would look like another user.
        const char* id = static_cast<const char*>(memmem(v, static_cast<size_t>(stop - v), " Id:", 4));
        if (id) e = id;
        while (e > v && IsBlank(e[-1])) --e;
        // Without an "@" the value is not accepted and userHost stays empty, so ParseLine will not
        // open a statement for this entry.
        if (e > v && memchr(v, '@', static_cast<size_t>(e - v))) Entry().userHost.SetAs(v, static_cast<int>(e - v));
        return;
    }
    // One pass over the "Name: value" pairs of the line.
    enum Field { kQueryTime, kLockTime, kRowsSent, kRowsExamined, kRowsAffected, kMergePasses, kFlag };
    // Names are compared by length and exact case, so "Tmp_table" does not match
    // "Tmp_table_on_disk". slot is used only by the kFlag rows, as the index into plan.
    static const struct {
        const char* name;
        size_t length;
        Field field;
        int slot;
    } kFields[] = {
#define QV_NAME(text) text, sizeof(text) - 1
        {QV_NAME("Query_time"), kQueryTime, 0},
        {QV_NAME("Lock_time"), kLockTime, 0},
        {QV_NAME("Rows_sent"), kRowsSent, 0},
        {QV_NAME("Rows_examined"), kRowsExamined, 0},
        {QV_NAME("Rows_affected"), kRowsAffected, 0},
        {QV_NAME("Merge_passes"), kMergePasses, 0},
        {QV_NAME("Full_scan"), kFlag, SlowLogEntry::kFullScan},
        {QV_NAME("Full_join"), kFlag, SlowLogEntry::kFullJoin},
        {QV_NAME("Tmp_table"), kFlag, SlowLogEntry::kTempTable},
        {QV_NAME("Tmp_table_on_disk"), kFlag, SlowLogEntry::kTempTableDisk},
        {QV_NAME("Filesort"), kFlag, SlowLogEntry::kFileSort},
        {QV_NAME("Filesort_on_disk"), kFlag, SlowLogEntry::kFileSortDisk},
        {QV_NAME("Priority_queue"), kFlag, SlowLogEntry::kPriorityQueue},
#undef QV_NAME
    };
    // Each round takes one name up to its ":" and one value up to the next blank. "Query_time: 0.5
    // Lock_time: 0.1" thus gives two rounds; words without a colon are passed over.
    for (const char* p = s; p < stop;) {
        while (p < stop && IsBlank(*p)) ++p;
        const char* name = p;
        while (p < stop && !IsBlank(*p) && *p != ':') ++p;
        if (p >= stop || *p != ':') {
            while (p < stop && !IsBlank(*p)) ++p;
            continue;
        }
        const size_t nameLength = static_cast<size_t>(p - name);
        ++p;
        while (p < stop && IsBlank(*p)) ++p;
        const char* v = p;
        while (p < stop && !IsBlank(*p)) ++p;
        // With "Schema:  QC_hit: No" the word read as the value is "QC_hit:". Its colon shows that
        // it is a name, so p goes back to it and the next round reads it as one.
        if (nameLength == 6 && memcmp(name, "Schema", 6) == 0) {
            // MariaDB's "Schema: <db>" (blank for none, the next name following at once).
            if (p > v && p[-1] == ':') {
                Entry().db.Clear();
                p = v;
            } else {
                Entry().db.SetAs(v, static_cast<int>(p - v));
            }
            continue;
        }
        for (const auto& f : kFields) {
            if (f.length != nameLength || memcmp(f.name, name, nameLength) != 0) continue;
            double d;
            int64_t x;
            switch (f.field) {
                case kQueryTime:
                    if (ReadNumber(v, p, &d)) Entry().queryTime = d;
                    break;
                case kLockTime:
                    if (ReadNumber(v, p, &d)) Entry().lockTime = d;
                    break;
                case kRowsSent:
                    if (ReadInteger(v, p, &x)) Entry().rowsSent = x;
                    break;
                case kRowsExamined:
                    if (ReadInteger(v, p, &x)) Entry().rowsExamined = x;
                    break;
                case kRowsAffected:
                    if (ReadInteger(v, p, &x)) {
                        Entry().rowsAffected = x;
                        // Tells the caller that the log carries this field at all; it is set while
                        // parsing, whether or not the entry is stored later.
                        if (m_rowsAffectedFlag) *m_rowsAffectedFlag = 1;
                    }
                    break;
                case kMergePasses:
                    if (ReadInteger(v, p, &x)) Entry().plan[SlowLogEntry::kMergePasses] = static_cast<int>(x);
                    break;
                case kFlag: {
                    const int flag = ReadFlag(v, p);
                    if (flag >= 0) Entry().plan[f.slot] = flag;
                    // The presence of Full_join counts here, not its value: "No" sets the caller's
                    // flag as well.
                    if (f.slot == SlowLogEntry::kFullJoin && m_extraInfo) *m_extraInfo = 1;
                    break;
                }
            }
            break;
        }
    }
}

namespace {

// The value of a "# Time:" line (blanks skipped), or null when the line is none.
const char* TimeLineValue(const char* line, const char* stop) {
    if (line >= stop || *line != '#') return nullptr;
    const char* s = line + 1;
    while (s < stop && IsBlank(*s)) ++s;
    // The colon is checked separately so that blanks may stand before it. "# Timeout: 5" fails
    // there, because "o" follows "time".
    if (!StartsNoCase(s, static_cast<size_t>(stop - s), "time")) return nullptr;
    s += 4;
    while (s < stop && IsBlank(*s)) ++s;
    if (s >= stop || *s != ':') return nullptr;
    ++s;
    while (s < stop && IsBlank(*s)) ++s;
    return s < stop && *s >= '0' && *s <= '9' ? s : nullptr;
}

bool IsEntryStartLine(const char* line, const char* stop) {
    if (TimeLineValue(line, stop)) return true;
    if (line >= stop || *line != '#') return false;
    const char* s = line + 1;
    while (s < stop && IsBlank(*s)) ++s;
    return StartsNoCase(s, static_cast<size_t>(stop - s), "user@host:");
}

}  // namespace

// Gives the number of bytes ahead of the first line that starts an entry, or the whole length if
// there is none. For "abc;" and a line break followed by a "# Time:" line the result is 5.
size_t SlowQueryLogFile::PortionHeadLength(const char* text, size_t length) {
    const char* stop = text + length;
    for (const char* p = text; p < stop;) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(stop - p)));
        const char* end = nl ? nl : stop;
        if (IsEntryStartLine(p, end)) return static_cast<size_t>(p - text);
        if (!nl) break;
        p = nl + 1;
    }
    return length;
}

// Walks the lines from the end and returns the stamp of the last time line that can be read,
// passing over unreadable ones. The result 0 for "none" is below the 1 that IsEntryComplete asks
// of a fallback stamp.
int64_t SlowQueryLogFile::LookBack(const char* text, size_t length, int utc) {
    const char* end = text + length;
    while (end > text) {
        const char* begin = end;
        while (begin > text && begin[-1] != '\n') --begin;
        const char* stop = end;
        while (stop > begin && (stop[-1] == '\r' || stop[-1] == '\n')) --stop;
        if (const char* v = TimeLineValue(begin, stop)) {
            m_timeText.SetAs(v, static_cast<int>(stop - v));
            const int64_t stamp = LogStamp(m_timeText, m_timeOut, utc);
            if (stamp >= 0) return stamp;
        }
        // Steps over the line feed before this line, so each round shortens the text and the loop
        // ends.
        end = begin > text ? begin - 1 : text;
    }
    return 0;
}

// Joins lines of equal timestamp into records and appends them to text. The record still open is
// moved out of the members first, which leaves them empty unless this page ends with an open
// record too.
void SlowQueryLogFile::AppendGcsPage(const Json::Value& entries, std::string& text, bool lastPage) {
    // The record open at the end of the last page goes on.
    std::string record, recordTime;
    record.swap(m_pageCarry);
    recordTime.swap(m_pageCarryTime);
    bool open = !record.empty();
    auto close = [&]() {
        text += record;
        text += '\n';
        record.clear();
        open = false;
    };
    for (const Json::Value& entry : entries) {
        // Tested between entries, so a line is never cut in the middle and text can end up
        // somewhat over the cap.
        if (static_cast<int64_t>(text.size()) > kGcsAnswerCap) break;
        if (!entry.isObject()) continue;
        const Json::Value& payload = entry["textPayload"];
        const Json::Value& stamp = entry["timestamp"];
        if (!payload.isString()) continue;
        const std::string line = payload.asString();
        const std::string time = stamp.isString() ? stamp.asString() : std::string();
        // Two lines stamped t1 and then a time line stamped t2 make one record of two lines and
        // open a second. A carried record is continued the same way if the new page starts with
        // its timestamp.
        if (open && time == recordTime) {
            record += '\n';
            record += line;
            continue;
        }
        if (open) close();
        // After a record closes, lines are dropped until a time line opens the next one.
        if (TimeLineValue(line.data(), line.data() + line.size())) {
            record = line;
            recordTime = time;
            open = true;
        }
    }
    if (!open) return;
    // On the last page nothing can follow, so the record is written out; on any other page it
    // waits in the members for the next call.
    if (lastPage) {
        close();
    } else {
        m_pageCarry.swap(record);
        m_pageCarryTime.swap(recordTime);
    }
}
