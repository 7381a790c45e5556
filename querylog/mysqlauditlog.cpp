// MySQLAuditLog: the audit_log plugin's XML and JSON files.
#include "querylog/mysqlauditlog.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "registry/connectiondetails.h"
#include "src/qxfilereader.h"
#include "src/qxlogger.h"
#include "src/qxsftp.h"

namespace {

const char kSource[] = "mysqlauditlog";

// A range that runs past the end of the string gives false, so callers may test fixed positions
// without checking the length first.
bool AllDigits(const std::string& s, size_t from, size_t count) {
    if (from + count > s.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The whole text must be a decimal number: "12" gives 12, while "12x", an empty text and null give
// the fallback.
int32_t ToInt(const char* text, int32_t fallback) {
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    return end && *end == '\0' ? static_cast<int32_t>(value) : fallback;
}

// An absent child and a child without text both give "", so the result can go straight to strlen
// or a std::string.
const char* ChildText(const tinyxml2::XMLElement* e, const char* name) {
    const tinyxml2::XMLElement* child = e->FirstChildElement(name);
    return child && child->GetText() ? child->GetText() : "";
}

}  // namespace

// Returns 1 for a record to store. A 0 has two meanings that callers tell apart by m_pastEnd:
// before the frame the reading goes on, after it the reading ends. Both bounds belong to the
// frame: with 100 to 200, the times 100 and 200 are taken and 201 sets m_pastEnd. isAll is tested
// first because Read does not parse the bounds then.
int MySQLAuditLog::TakeTime(int64_t time, const AuditReadSettings& settings) {
    if (settings.isAll) return 1;
    if (time < m_from) return 0;
    if (time > m_to) {
        m_pastEnd = 1;
        return 0;
    }
    return 1;
}

// Checks the settings, opens the reader, lets ListFiles fill m_selection and reads that selection
// file by file. Once BeginRead has succeeded, every path passes through CommitRows, also after a
// failure in the middle of the reading.
int MySQLAuditLog::Read(const AuditReadSettings& settings, const ConnectionDetails& server, qxSQLite* target,
                        const qxString& sessionKey, const qxString& taskKey, qxString& error) {
    if (!BeginRead(server, target, sessionKey, taskKey)) return 0;
    int ok = 1;
    if (!settings.isAll && (!ParseInt64(settings.from, &m_from) || !ParseInt64(settings.to, &m_to))) {
        SetError("Invalid time frame.");
        ok = 0;
    } else if (!settings.path.GetLength()) {
        qxString text;
        text.Sprintf("Empty %s filename!", "Audit log");
        SetError(text.GetText());
        ok = 0;
    } else {
        m_path.SetAs(settings.path);
        SplitPath(settings.path);
        if (!OpenReader(settings, server)) {
            ok = 0;
        } else {
            m_access = settings.access;
            if (IsCancelled() || !ListFiles(settings)) {
                ok = 0;
            } else if (m_selection.empty()) {
                SetError("No data found.");
                ok = 0;
            } else {
                int first = 1;
                // m_selection is held newest first, so walking it backwards gives the records in
                // time order. Only the oldest file has first set, which lets ReadFile search for
                // the beginning of the frame in it.
                for (auto it = m_selection.rbegin(); ok && it != m_selection.rend(); ++it, first = 0) {
                    ok = ReadFile(settings, *it, first);
                    // Later files hold later records, so once the frame has been passed none of
                    // them is opened. Stopping here leaves ok at 1 and still reports the reading
                    // as finished.
                    if (m_pastEnd || IsFull()) break;
                }
                if (ok) SetProgress("FINISHED READING", m_total, m_done);
            }
        }
    }
    CommitRows();
    if (!ok) error.SetAs(GetErrorText());
    return ok;
}

// Gets the rotation time from a rotated file's name, or -1 when the name is not of a known form.
// With the prefix "audit" and the file name "audit.log", both "audit.20240131T101500.log" and
// "audit.log.16500000001234567" are understood.
int64_t MySQLAuditLog::GetRotationTime(const std::string& name, const std::string& prefix,
                                       const std::string& fileName) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() <= prefix.size() || name[prefix.size()] != '.')
        return -1;
    std::string rest = name.substr(prefix.size() + 1);
    // After the base name the old form still carries the rest of the file name.
    const std::string tail = fileName.size() > prefix.size() ? fileName.substr(prefix.size() + 1) : std::string();
    // Takes the rest of the file name off the front: "log.16500000001234567" becomes
    // "16500000001234567". The dot is part of the comparison, so a longer word that merely begins
    // with the tail is left alone.
    if (!tail.empty() && rest.compare(0, tail.size() + 1, tail + ".") == 0) rest = rest.substr(tail.size() + 1);
    if (AllDigits(rest, 0, 8) && rest.size() > 15 && (rest[8] == 'T' || rest[8] == 't') && AllDigits(rest, 9, 6)) {
        // Puts the separators into the compact stamp: "20240131T101500" becomes
        // "2024-01-31T10:15:00" for ConvertTimeValue.
        const std::string iso = rest.substr(0, 4) + "-" + rest.substr(4, 2) + "-" + rest.substr(6, 2) + "T" +
                                rest.substr(9, 2) + ":" + rest.substr(11, 2) + ":" + rest.substr(13, 2);
        return ConvertTimeValue(iso.data(), iso.size(), 1, 0);
    }
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // The last seven digits are cut off, so "16500000001234567" gives 1650000000. At least eight
    // digits leave one to convert, and at most 19 leave twelve, which stoll can hold without
    // throwing.
    if (digits < 8 || digits > 19) return -1;
    return std::stoll(rest.substr(0, digits - 7));
}

// Collects the directory's names, sorts the rotated files by time, picks those that can overlap
// the frame and adds them to the selection with their sizes. A result of 1 with nothing selected
// is possible; Read turns it into "No data found."
int MySQLAuditLog::ListFiles(const AuditReadSettings& settings) {
    const std::string fileName = m_fileName.GetText();
    // With the version flag set, the rotation stamp may stand directly after the base name, so
    // names are matched on that shorter prefix. Otherwise the stamp follows the complete file
    // name.
    const std::string prefix = GetVersionFlag() ? m_baseName.GetText() : fileName;
    std::string dir = m_directory.GetText();
    if (dir.empty()) dir = ".";
    std::vector<std::string> names;
    if (m_access == 1) {
        if (!m_sftp->SftpOpenDir(dir.c_str())) {
            SetError("SftpOpenDir: SFTP open failed");
            return 0;
        }
        qxString entry;
        while (m_sftp->ReadDir(entry) >= 0) names.emplace_back(entry.GetText());
        // A negative ReadDir ends the loop both at the end of the directory and on an error, and
        // DirEof tells the two apart. A partial listing is refused, since the files missing from
        // it would leave gaps in the result.
        const int complete = m_sftp->DirEof();
        m_sftp->CloseDir();
        if (!complete) {
            SetError("SftpOpenDir: Can't list Dir");
            qxLogError(kSource, __LINE__, -9999, m_serverName.GetText(), "SftpOpenDir: Can't list Dir");
            return 0;
        }
    } else {
        // Never created here: a missing directory lists nothing.
        DIR* d = opendir(dir.c_str());
        // Unlike the SFTP branch, a local directory that cannot be opened is only logged; the
        // empty selection then makes Read fail.
        if (!d) {
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "Unable to read directory %s", dir.c_str());
            return 1;
        }
        while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
        closedir(d);
    }
    // (rotation time, name) of the rotated files; the current file is read last.
    std::vector<std::pair<int64_t, std::string>> rotated;
    int current = 0;
    for (const std::string& name : names) {
        if (name == "." || name == ".." || name.compare(0, prefix.size(), prefix) != 0) continue;
        // The current file carries no rotation stamp, so only its presence is noted and its place
        // in the order is fixed below.
        if (strcasecmp(name.c_str(), fileName.c_str()) == 0) {
            current = 1;
            continue;
        }
        const int64_t t = GetRotationTime(name, prefix, fileName);
        // Names that share the prefix but have no rotation time, such as a backup copy with a word
        // as its suffix, are left out.
        if (t >= 0) rotated.emplace_back(t, name);
    }
    // Pairs compare by time first and then by name, so files rotated in the same second still get
    // a fixed order.
    std::sort(rotated.begin(), rotated.end());
    std::vector<std::string> chosen;  // oldest first
    for (const auto& r : rotated) {
        // A file's records come before its rotation, so one rotated by the start of the frame is
        // passed over. With a frame of 100 to 200 and rotations at 90, 150, 250 and 300, the files
        // of 150 and 250 are chosen and the loop ends there.
        if (settings.isAll || r.first > m_from) chosen.push_back(r.second);
        if (!settings.isAll && r.first > m_to) break;  // the first rotated after the frame holds its end
    }
    // Without a rotation time the current file cannot be ruled out, so it is chosen whatever the
    // frame is. If an older file already passes the end of the frame, Read stops before reaching
    // it.
    if (current) chosen.push_back(fileName);
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
        // Directory and name are joined without a separator, so m_directory must be empty or end
        // with one.
        const qxString path((std::string(m_directory.GetText()) + *it).c_str());
        // One chosen file that does not open ends the whole listing; it is not silently skipped.
        if (!m_reader->Open(path)) return FailOpen(path);
        AddSelectedFile(*it, m_reader->GetSize());
        m_reader->Close();
    }
    return 1;
}

// Decides by the first character that is not blank, then by the tag form. Text without a plain
// "<AUDIT_RECORD>" counts as the attribute form, so the text handed in should reach as far as the
// first record.
int MySQLAuditLog::DetectFormat(const char* text, size_t length) {
    size_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    if (i < length && (text[i] == '[' || text[i] == '{')) return kJson;
    const std::string view(text, length);
    return view.find("<AUDIT_RECORD>") != std::string::npos ? kXmlElements : kXmlAttributes;
}

// Hands ReadLogFile two callbacks: one finds the starting offset by bisection, the other parses
// each block. m_format is detected only while it is unknown, so the following files are read with
// the format already found.
int MySQLAuditLog::ReadFile(const AuditReadSettings& settings, const std::string& name, int first) {
    int64_t start = 0;
    // Stays at -1 until the first block arrives, because start is only settled once the search has
    // run. The first block then counts as the file's beginning only if reading starts at offset 0.
    int fileStart = -1;
    // An unfinished record at the end of the previous file must not be joined to the beginning of
    // this one.
    m_carry.SetAs("");
    auto findStart = [&](int64_t size, int64_t* offset) {
        // The format has to be known before the bisection, since FindRecordTime looks for
        // different markers in each one.
        if (m_format == kUnknown) {
            std::vector<char> head(kProbeSize + 1);
            const int got = m_reader->Read(head.data(), kProbeSize);
            if (got > 0) m_format = DetectFormat(head.data(), static_cast<size_t>(got));
        }
        // Nothing could be read to detect a format from, so the offset is left as it was and the
        // search counts as done.
        if (m_format == kUnknown) return 1;
        return Bisect(size, offset, [&](int64_t* probe, int64_t* end) { return ProbeTime(m_from, probe, end); });
    };
    // Only the first file is searched, and only with a time frame; the others are read from their
    // beginning. The block callback returns 1 whatever the parsers report, so a block without a
    // usable record does not fail the file.
    return ReadLogFile(name, first && !settings.isAll, findStart, &start, [&](std::string& text, int more) {
        if (fileStart < 0) fileStart = start == 0;
        if (m_format == kUnknown) m_format = DetectFormat(text.data(), text.size());
        if (m_format == kJson)
            ProcessJson(text, more, fileStart, settings);
        else
            ProcessXml(text, more, settings);
        fileStart = 0;
        return 1;
    });
}

// Returns the offset within the block of the first record found and stores its time, or gives -1
// when there is no such record or its time is cut off or unreadable. The block may begin in the
// middle of a record.
int64_t MySQLAuditLog::FindRecordTime(const char* block, size_t length, int64_t* time) const {
    const std::string text(block, length);
    if (m_format == kJson) {
        // A record is recognised by "timestamp" being its first member. Nested objects such as
        // {"user": ...} also begin with a brace and are passed over by this test.
        for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
            size_t i = at + 1;
            while (i < length && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
            if (text.compare(i, 12, "\"timestamp\":") != 0) continue;
            const size_t open = text.find('"', i + 12);
            const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
            if (close == std::string::npos) return -1;
            *time = ConvertTimeValue(text.data() + open + 1, close - open - 1, 1, 1);
            return *time < 0 ? -1 : static_cast<int64_t>(at);
        }
        return -1;
    }
    const size_t at = text.find(m_format == kXmlElements ? "<AUDIT_RECORD>" : "<AUDIT_RECORD ");
    if (at == std::string::npos) return -1;
    const char* open = m_format == kXmlElements ? "<TIMESTAMP>" : "TIMESTAMP=\"";
    const size_t value = text.find(open, at);
    // The value ends at "<" in the element form and at the quote in the attribute form, so one
    // search for either character serves both.
    const size_t end = value == std::string::npos ? value : text.find_first_of("<\"", value + strlen(open));
    if (end == std::string::npos) return -1;
    const size_t from = value + strlen(open);
    *time = ConvertTimeValue(text.data() + from, end - from, 0, 0);
    return *time < 0 ? -1 : static_cast<int64_t>(at);
}

// Compares the first record at or after *probe with from and moves *probe to that record's start.
// With *probe at 4000 and a record 120 bytes into the block, *probe becomes 4120 and, if the
// record is earlier, *end becomes 4121.
int MySQLAuditLog::ProbeTime(int64_t from, int64_t* probe, int64_t* end) {
    if (m_reader->Seek(*probe, SEEK_SET) < 0) {
        FailSeek(kSource);
        return kProbeError;
    }
    std::vector<char> buffer(kProbeSize + 1, 0);
    const int got = m_reader->Read(buffer.data(), kProbeSize);
    if (got <= 0) return *probe > 0 ? kProbeLater : kProbeError;
    int64_t time = -1;
    const int64_t at = FindRecordTime(buffer.data(), static_cast<size_t>(got), &time);
    if (at < 0) {
        // No record after an offset inside the file sends the search back towards the beginning.
        // At offset 0 there is nothing before it to try, so it is an error.
        if (*probe > 0) return kProbeLater;
        SetError("Unable to read the time of an audit record.");
        return kProbeError;
    }
    *probe += at;
    if (time == from) return kProbeEqual;
    if (time > from) return kProbeLater;
    *end = *probe + 1;
    return kProbeEarlier;
}

// Cuts the block down to its whole records, from the first opening tag to the last closing one,
// and parses these as one document. What follows the last whole record goes to m_carry when more
// text is to come. Returns 0 when no record could be parsed, which ReadFile does not treat as a
// failure.
int MySQLAuditLog::ProcessXml(std::string& text, int more, const AuditReadSettings& settings) {
    if (m_format == kUnknown) m_format = DetectFormat(text.data(), text.size());
    const char* open = m_format == kXmlElements ? "<AUDIT_RECORD>" : "<AUDIT_RECORD ";
    const char* close = m_format == kXmlElements ? "</AUDIT_RECORD>" : "/>";
    const size_t first = text.find(open);
    size_t end = text.rfind(close);
    // There is no whole record yet. This includes a block that begins inside a record, where the
    // only closing tag stands before the first opening one. The text is carried over complete
    // unless it exceeds kMaxCarry, in which case it is dropped.
    if (first == std::string::npos || end == std::string::npos || end < first) {
        if (more && text.size() <= kMaxCarry) m_carry.SetAs(text.data(), static_cast<int>(text.size()));
        return 0;
    }
    end += strlen(close);
    // The carry is set before the parsing, so the unfinished last record is kept even if the
    // records before it turn out to be invalid.
    if (more && text.size() - end <= kMaxCarry)
        m_carry.SetAs(text.data() + end, static_cast<int>(text.size() - end));
    // The cut removes the file's own header and root element, and an XML document needs a single
    // root, hence the <R> around the records.
    const std::string records = "<R>" + text.substr(first, end - first) + "</R>";
    tinyxml2::XMLDocument doc;
    // One malformed record makes the parse fail, so all records of this block are lost; the error
    // is logged and reading continues.
    if (doc.Parse(records.data(), records.size()) != tinyxml2::XML_SUCCESS) {
        qxLogError(kSource, __LINE__, -2, m_serverName.GetText(), "ValidateXml: Validation failed. %s. (Near) %s.",
                   doc.ErrorName(), doc.ErrorStr() ? doc.ErrorStr() : "");
        return 0;
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    const tinyxml2::XMLElement* e = root ? root->FirstChildElement("AUDIT_RECORD") : nullptr;
    // The first record decides the form for the whole block.
    const bool attributes = e && e->Attribute("TIMESTAMP");
    for (; e && !IsFull(); e = e->NextSiblingElement("AUDIT_RECORD")) {
        AuditRecord record;
        record.connectionid = -1;
        record.queryid = -1;
        record.retcode = -1;
        // Reads a value by the same name from an attribute or a child element, and gives ""
        // instead of null when it is absent.
        auto field = [&](const char* name) -> const char* {
            if (attributes) {
                const char* v = e->Attribute(name);
                return v ? v : "";
            }
            return ChildText(e, name);
        };
        const char* stamp = field("TIMESTAMP");
        const int64_t time = ConvertTimeValue(stamp, strlen(stamp), 0, 0);
        // A record without a readable time cannot be placed in the frame, so it alone is skipped.
        if (time < 0) continue;
        if (!TakeTime(time, settings)) {
            if (m_pastEnd) break;
            continue;
        }
        record.timestamp = static_cast<int32_t>(time);
        std::string user = field("USER");
        // The element form writes more than the name, for instance "root[root] @ localhost []",
        // which is cut to "root". Without a bracket the text stays whole.
        if (!attributes) user = user.substr(0, user.find('['));
        record.username.SetAs(user.c_str());
        const char* host = field("HOST");
        record.host.SetAs(*host ? host : field("IP"));
        record.connectionid = ToInt(field("CONNECTION_ID"), -1);
        record.operation.SetAs(field("NAME"));
        record.object.SetAs(field("SQLTEXT"));
        record.database.SetAs(field("DB"));
        record.retcode = ToInt(field("STATUS"), -1);
        StoreRecord(record);
    }
    return 1;
}

// Splits the text into its outermost objects by counting braces and passes each to
// ParseJsonRecord. Commas and the array's closing bracket need no handling, as only quotes and
// braces are looked at. Depth and string state start afresh on each call, which works because a
// carried text begins at an object's opening brace.
int MySQLAuditLog::ProcessJson(std::string& text, int more, int fileStart, const AuditReadSettings& settings) {
    if (m_format == kUnknown) m_format = kJson;
    size_t pos = 0;
    // The array's opening line at the start of a file.
    if (fileStart) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
        if (pos < text.size() && text[pos] == '[') ++pos;
    }
    int depth = 0, inString = 0;
    size_t objectStart = std::string::npos;
    for (size_t i = pos; i < text.size(); ++i) {
        const char c = text[i];
        // Braces inside strings do not count: in {"a":{"b":"}"}} the depth runs 1, 2, 1, 0. The
        // character after a backslash is skipped, so an escaped quote does not end the string.
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = 0;
            continue;
        }
        if (c == '"') {
            inString = 1;
        } else if (c == '{') {
            if (depth++ == 0) objectStart = i;
        } else if (c == '}' && depth > 0) {
            if (--depth == 0) {
                ParseJsonRecord(text.data() + objectStart, i + 1 - objectStart, settings);
                objectStart = std::string::npos;
                // The rest of the block is not wanted any more, so nothing is carried over.
                if (m_pastEnd || IsFull()) return 1;
            }
        }
    }
    // An object still open at the end is carried from its opening brace and scanned again from
    // there; beyond kMaxCarry it is dropped.
    if (more && objectStart != std::string::npos && text.size() - objectStart <= kMaxCarry)
        m_carry.SetAs(text.data() + objectStart, static_cast<int>(text.size() - objectStart));
    return 1;
}

namespace {

// A flat reading of one JSON object: the scalar members of the object and of its member objects
// by their dotted path ("account.user"), strings unescaped, other scalars as written.
class FlatJson {
public:
    // True only for a single object with nothing but blanks after it. The text is needed just
    // during the call, since the members are copied. After a failure the members read so far
    // remain, so the result must be checked before Find is used.
    bool Parse(const char* text, size_t length) {
        m_s = text;
        m_n = length;
        m_i = 0;
        m_count = 0;
        SkipBlanks();
        return Object(std::string()) && (SkipBlanks(), m_i == m_n);
    }
    // Null means absent, which includes members written as null. If a path occurs twice the first
    // one is found. The pointer holds until the next Parse.
    const std::string* Find(const char* path) const {
        // Lengths first: most members differ in length from the wanted path.
        const size_t n = strlen(path);
        for (int k = 0; k < m_count; ++k)
            if (m_paths[k].size() == n && memcmp(m_paths[k].data(), path, n) == 0) return &m_values[k];
        return nullptr;
    }
    // The member's text, empty when it is absent.
    const char* Text(const char* path) const {
        const std::string* v = Find(path);
        return v ? v->c_str() : "";
    }

private:
    void SkipBlanks() {
        while (m_i < m_n && (m_s[m_i] == ' ' || m_s[m_i] == '\n' || m_s[m_i] == '\r' || m_s[m_i] == '\t')) ++m_i;
    }
    // Writes one to four bytes depending on the size of the code: 0xE9 becomes C3 A9.
    static void AppendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // Needs four hex digits at the cursor: "00e9" gives 0xE9. The cursor may have moved on
    // failure, which does not matter as the whole parse then fails.
    bool Hex4(unsigned* code) {
        if (m_i + 4 > m_n) return false;
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = m_s[m_i++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        *code = v;
        return true;
    }
    // Copies runs of ordinary characters in one piece and decodes the escapes between them. On
    // success the cursor stands after the closing quote; a missing quote or an unknown escape
    // fails the parse.
    bool String(std::string& out) {
        if (m_i >= m_n || m_s[m_i] != '"') return false;
        ++m_i;
        out.clear();
        while (m_i < m_n) {
            const char* start = m_s + m_i;
            while (m_i < m_n && m_s[m_i] != '"' && m_s[m_i] != '\\') ++m_i;
            out.append(start, static_cast<size_t>(m_s + m_i - start));
            if (m_i >= m_n) return false;
            if (m_s[m_i] == '"') {
                ++m_i;
                return true;
            }
            if (++m_i >= m_n) return false;
            const char e = m_s[m_i++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = 0;
                if (!Hex4(&code)) return false;
                if (code >= 0xD800 && code < 0xDC00 && m_i + 1 < m_n && m_s[m_i] == '\\' && m_s[m_i + 1] == 'u') {
                    m_i += 2;
                    unsigned low = 0;
                    if (!Hex4(&low)) return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(out, code);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    // Once the table is full further members are dropped without failing, so the rest of the
    // record is still checked.
    void Keep(const std::string& path, std::string&& value) {
        if (m_count >= kMax) return;
        m_paths[m_count] = path;
        m_values[m_count] = std::move(value);
        ++m_count;
    }
    // Reads one value of any kind. An empty path means that it is only read past, which must still
    // happen to find where the next member begins. The depth limit bounds the recursion on deeply
    // nested input.
    bool Value(const std::string& path, int depth) {
        SkipBlanks();
        if (m_i >= m_n || depth > 32) return false;
        const char c = m_s[m_i];
        if (c == '{') return Object(path, depth + 1);
        if (c == '[') {
            ++m_i;
            SkipBlanks();
            if (m_i < m_n && m_s[m_i] == ']') return ++m_i, true;
            while (true) {
                // Array elements have no path, so neither they nor anything inside them is stored.
                // A comma before the closing bracket fails, because an element must follow it.
                if (!Value(std::string(), depth + 1)) return false;
                SkipBlanks();
                if (m_i < m_n && m_s[m_i] == ',') {
                    ++m_i;
                    continue;
                }
                if (m_i < m_n && m_s[m_i] == ']') return ++m_i, true;
                return false;
            }
        }
        if (c == '"') {
            std::string text;
            if (!String(text)) return false;
            if (!path.empty()) Keep(path, std::move(text));
            return true;
        }
        // Numbers, true and false are taken as written up to the next delimiter, without checking
        // their form. A missing value, as in {"a":}, has no characters and fails.
        const size_t start = m_i;
        while (m_i < m_n && m_s[m_i] != ',' && m_s[m_i] != '}' && m_s[m_i] != ']' && m_s[m_i] != ' ' &&
               m_s[m_i] != '\n' && m_s[m_i] != '\r' && m_s[m_i] != '\t')
            ++m_i;
        if (m_i == start) return false;
        std::string scalar(m_s + start, m_i - start);
        // Not stored, so that callers get their fallback just as for an absent member.
        if (scalar == "null") return true;
        if (!path.empty()) Keep(path, std::move(scalar));
        return true;
    }
    // Builds the dotted paths: in {"account":{"user":"root"}} the key "account" at depth 0 is
    // passed down and "user" at depth 1 becomes "account.user". At greater depth the path stays
    // empty and the values are not kept.
    bool Object(const std::string& path, int depth = 0) {
        if (m_i >= m_n || m_s[m_i] != '{') return false;
        ++m_i;
        SkipBlanks();
        if (m_i < m_n && m_s[m_i] == '}') return ++m_i, true;
        std::string key;
        while (true) {
            SkipBlanks();
            if (!String(key)) return false;
            SkipBlanks();
            if (m_i >= m_n || m_s[m_i] != ':') return false;
            ++m_i;
            // Members deeper than one object below the record are not needed.
            std::string member;
            if (depth == 0)
                member = key;
            else if (depth == 1 && !path.empty())
                member = path + "." + key;
            if (!Value(member, depth)) return false;
            SkipBlanks();
            if (m_i < m_n && m_s[m_i] == ',') {
                ++m_i;
                continue;
            }
            if (m_i < m_n && m_s[m_i] == '}') return ++m_i, true;
            return false;
        }
    }

    enum { kMax = 64 };
    const char* m_s = nullptr;
    size_t m_n = 0, m_i = 0;
    int m_count = 0;
    std::string m_paths[kMax];
    std::string m_values[kMax];
};

int32_t ToInt32(const std::string* text, int32_t fallback) { return text ? ToInt(text->c_str(), fallback) : fallback; }

}  // namespace

// Turns one object into a stored row. Invalid JSON, a missing or unreadable timestamp and a time
// outside the frame all drop the record; ProcessJson sees from m_pastEnd whether to stop.
void MySQLAuditLog::ParseJsonRecord(const char* text, size_t length, const AuditReadSettings& settings) {
    // Kept between records so that its 128 strings can reuse their memory, one instance per
    // thread. Texts taken from it are valid only until the next record is parsed.
    static thread_local FlatJson json;
    if (!json.Parse(text, length)) return;
    const std::string* stamp = json.Find("timestamp");
    const int64_t time = stamp ? ConvertTimeValue(stamp->data(), stamp->size(), 1, 1) : -1;
    if (time < 0 || !TakeTime(time, settings)) return;
    AuditRecord record;
    record.timestamp = static_cast<int32_t>(time);
    record.queryid = -1;
    record.connectionid = ToInt32(json.Find("connection_id"), -1);
    record.username.SetAs(json.Text("account.user"));
    record.host.SetAs(json.Text("account.host"));
    if (!record.host.GetLength()) record.host.SetAs(json.Text("login.ip"));
    const char* cls = json.Text("class");
    // The operation is the class itself for "audit", the event name for "connection" and "Query"
    // for a general record with that command. Only the last one has a query text; any other record
    // is stored with an empty operation.
    if (strcmp(cls, "audit") == 0) {
        record.operation.SetAs(cls);
    } else if (strcmp(cls, "connection") == 0) {
        record.operation.SetAs(json.Text("event"));
    } else if (strcmp(json.Text("general_data.command"), "Query") == 0) {
        record.operation.SetAs("Query");
        record.object.SetAs(json.Text("general_data.query"));
    }
    // The members present decide, not the class: a record with connection_data.status 1045 gets
    // the return code 1045 and takes its database from connection_data too, even if that is empty.
    const bool connection = json.Find("connection_data.connection_type") || json.Find("connection_data.db") ||
                            json.Find("connection_data.status");
    const char* db = connection ? "connection_data.db" : "general_data.db";
    const char* status = connection ? "connection_data.status" : "general_data.status";
    record.database.SetAs(json.Text(db));
    record.retcode = ToInt32(json.Find(status), -1);
    StoreRecord(record);
}
