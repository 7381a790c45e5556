// MariaDBAuditLog: the server_audit file reader.
#include "querylog/mariadbauditlog.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "querylog/logfilechunks.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "src/qxrdsclient.h"
#include "src/qxskyclient.h"
#include "src/qxfilereader.h"
#include "src/qxlogger.h"
#include "src/qxredact.h"

namespace {

const char kSource[] = "mariadbauditlog";
const char kRotationsMetric[] = "Qorval.MySQL.GlobalVariable.server_audit_file_rotations";
const char kRdsFailure[] =
    "Unable to fetch log file content from RDS/Aurora using API! <br /> * Check Qorval log for more details on the "
    "error.                                     <br /> * Make sure sure you have entered valid RDS/Aurora API "
    "settings.";
const int64_t kRdsPortion = 1048576;

// "hour:position" of the current UTC hour.
void RdsMarker(int64_t position, qxString& marker) {
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    marker.Sprintf("%d:%lld", utc.tm_hour, static_cast<long long>(position));
}

// One portion of an RDS file: 1 with its text.
int DownloadPortion(const ConnectionDetails& server, const std::string& name, int64_t position, std::string& out) {
    qxDictionary answer(0, qxDictionary::DeleteEntry);
    const qxString names(name.c_str());
    qxString marker;
    RdsMarker(position, marker);
    if (!CallRdsApi(server.aws, kRdsDownloadLogFile, &answer, &names, &marker, 0, kRdsFilterNone)) return 0;
    const qxString* text = static_cast<const qxString*>(answer.Find(name.c_str()));
    if (!text) return 0;
    out.assign(text->GetText(), text->GetLength());
    return 1;
}

// The text before the first "," of the first line of buffer.
std::string FirstField(const char* buffer, size_t length) {
    size_t i = 0;
    while (i < length && buffer[i] != ',' && buffer[i] != '\n' && buffer[i] != '\r') ++i;
    if (i >= length || buffer[i] != ',') return std::string();
    return std::string(buffer, i);
}

bool ParseNumber(const char* s, size_t n, int32_t* out) {
    int64_t value = 0;
    size_t i = 0;
    const bool negative = n && s[0] == '-';
    if (negative) ++i;
    if (i >= n) return false;
    for (; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
        if (value > INT32_MAX) return false;
    }
    *out = static_cast<int32_t>(negative ? -value : value);
    return true;
}

// The plugin writes the statement with a backslash before each quote and backslash, and line
// breaks and tabs as \n, \r and \t. The object is stored as the statement the client sent
// (a backslash before any other character stays as written), with a password clause hidden.
void SetQuotedObject(const char* text, size_t length, qxString& out) {
    std::string plain;
    plain.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\\' && i + 1 < length) {
            const char next = text[i + 1];
            const char decoded = next == '\'' ? '\'' : next == '\\' ? '\\' : next == 'n' ? '\n' : next == 'r' ? '\r'
                                 : next == 't' ? '\t' : 0;
            if (decoded) {
                plain += decoded;
                ++i;
                continue;
            }
        }
        plain += text[i];
    }
    RedactSecrets(plain.data(), plain.size(), out);
}

// A record's time is kept as a 32-bit stamp: a time past it (the last seconds of 2038's
// minute, a zone shift) is no record time, so it can neither pass the time frame and be stored
// wrapped round nor place a file or a search.
bool FitsStamp(int64_t time) { return time >= 0 && time <= INT32_MAX; }

}  // namespace

int MariaDBAuditLog::ConvertRecordTime(const char* text, size_t length, int utc, int64_t* out) {
    // A short time of a file is read as UTC and moved by the server's offset.
    const int shift = !utc && m_haveServerZone && !memchr(text, '-', length);
    if (shift) utc = 1;
    const int64_t offset = shift ? m_serverZoneOffset : 0;
    // Records come in runs of the same minute: its start is converted once.
    if (length == 17 && text[8] == ' ' && text[14] == ':' && text[15] >= '0' && text[15] <= '5' && text[16] >= '0' &&
        text[16] <= '9') {
        const int second = (text[15] - '0') * 10 + (text[16] - '0');
        if (utc != m_minuteUtc || memcmp(text, m_minuteText, 15) != 0) {
            char start[18];
            memcpy(start, text, 15);
            memcpy(start + 15, "00", 3);
            const int64_t value = ConvertTimeValue(start, 17, utc, 0);
            if (value < 0) return 0;
            memcpy(m_minuteText, text, 15);
            m_minuteUtc = utc;
            m_minuteStart = value;
        }
        *out = m_minuteStart + second - offset;
        return FitsStamp(*out);
    }
    *out = ConvertTimeValue(text, length, utc, 0);
    if (*out < 0) return 0;
    *out -= offset;
    return FitsStamp(*out);
}

int MariaDBAuditLog::SetFrame(const AuditReadSettings& settings) {
    if (settings.isAll) return 1;
    if (!ParseInt64(settings.from, &m_from) || !ParseInt64(settings.to, &m_to)) {
        SetError("Invalid time frame.");
        return 0;
    }
    return 1;
}

int MariaDBAuditLog::Read(const AuditReadSettings& settings, const ConnectionDetails& server, qxSQLite* target,
                          const qxString& sessionKey, const qxString& taskKey, qxString& error) {
    if (!BeginRead(server, target, sessionKey, taskKey)) return 0;
    int ok = SetFrame(settings);
    if (ok && (server.is_rds == 1 || server.is_rds == 2)) {
        ok = ReadFromRds(settings, server);
    } else if (ok && server.is_rds == 4) {
        ok = ReadFromMariaDBCloud(settings, server);
    } else if (ok) {
        if (!settings.path.GetLength()) {
            qxString text;
            text.Sprintf("Empty %s filename!", "Audit log");
            SetError(text.GetText());
            ok = 0;
        } else if (!OpenReader(settings, server)) {
            ok = 0;
        } else {
            m_path.SetAs(settings.path);
            SplitPath(settings.path);
            m_access = settings.access;
            int hostZone = 0;
            m_haveServerZone = ReadServerZoneOffset(server, kSource, &m_serverZoneOffset, &hostZone);
            // The server's zone is this host's: record times are read with the zone's rules,
            // record by record, rather than with the offset of today.
            if (hostZone) m_haveServerZone = 0;
            if (IsCancelled()) {
                ok = 0;
            } else if (!SelectFiles(settings, server)) {
                ok = 0;
            } else if (m_selection.empty()) {
                SetError("No data found in timerange!");
                ok = 0;
            } else {
                ok = ReadFiles(settings);
            }
        }
    }
    CommitRows();
    if (!ok) error.SetAs(GetErrorText());
    return ok;
}

int MariaDBAuditLog::SelectFiles(const AuditReadSettings& settings, const ConnectionDetails& server) {
    qxString rotations("9");
    if (g_ConfigMgr) {
        qxString value, diff;
        if (g_ConfigMgr->GetLatestMetric(server.name.GetText(), kRotationsMetric, 0, value, diff) &&
            value.GetLength())
            rotations.SetAs(value);
    }
    int32_t count = 0;
    if (!ParseNumber(rotations.GetText(), rotations.GetLength(), &count) || count < 0) count = 9;
    const int width = static_cast<int>(rotations.GetLength());

    std::vector<char> buffer(kChunkSize + 1);
    for (int i = 0; i <= count; ++i) {
        std::string name = m_fileName.GetText();
        if (i > 0) {
            char suffix[32];
            snprintf(suffix, sizeof(suffix), "%0*d", width, i);
            name += ".";
            name += suffix;
        }
        const qxString path((std::string(m_directory.GetText()) + name).c_str());
        if (!m_reader->Open(path)) {
            // A missing rotation only ends the list; its name is no error of the run.
            if (i > 0) return 1;
            return FailOpen(path);
        }
        const int64_t size = m_reader->GetSize();
        int last = 0;
        if (settings.isAll) {
            AddSelectedFile(name, size);
        } else {
            if (IsCancelled()) {
                m_reader->Close();
                return 0;
            }
            if (m_reader->Seek(0, SEEK_SET) < 0) {
                m_reader->Close();
                return FailSeek(kSource);
            }
            const int got = m_reader->Read(buffer.data(), kChunkSize);
            const std::string field = got > 0 ? FirstField(buffer.data(), static_cast<size_t>(got)) : std::string();
            int64_t first = -1;
            if (!field.empty() && !MariaDBAuditLog::ConvertRecordTime(field.data(), field.size(), 0, &first))
                first = -1;
            // A file with a first record is read unless a newer one starts at or before the
            // frame: one whose first record lies after the frame may still hold records inside
            // it (a clock or zone step, records written out of order), so it is read from its
            // start, its records after the frame passed over instead of ending the run. It is
            // read only when the older files did not already reach past the frame, and the
            // reading ends after the first such file whose records all lie after the frame (a
            // frame in a gap between files reads no further files).
            if (first >= 0) {
                AddSelectedFile(name, size);
                if (first > m_to) m_lateFiles.insert(name);
                if (first <= m_from) last = 1;
            }
        }
        m_reader->Close();
        if (last) break;
    }
    return 1;
}

int MariaDBAuditLog::ReadFiles(const AuditReadSettings& settings) {
    int first = 1;
    for (auto it = m_selection.rbegin(); it != m_selection.rend(); ++it) {
        m_passOverLate = !settings.isAll && m_lateFiles.count(*it) != 0;
        m_lateReachedFrame = 0;
        // A file starting after the frame is read from its start.
        const int ok = ReadFile(settings, *it, first && !m_passOverLate);
        const int allPastFrame = m_passOverLate && !m_lateReachedFrame;
        m_passOverLate = 0;
        if (!ok) return 0;
        first = 0;
        if (IsFull() || m_pastEnd || allPastFrame) break;
    }
    SetProgress("FINISHED READING", m_total, m_done);
    return 1;
}

int MariaDBAuditLog::ReadFile(const AuditReadSettings& settings, const std::string& name, int first) {
    int64_t start = 0;
    return ReadLogFile(
        name, first && !settings.isAll,
        [&](int64_t size, int64_t* offset) { return FindStartOffset(m_from, size, offset); }, &start,
        [&](std::string& text, int more) { return ProcessLines(text.data(), text.size(), more, 0, settings); });
}

int MariaDBAuditLog::FindStartOffset(int64_t from, int64_t fileSize, int64_t* offset) {
    return Bisect(fileSize, offset, [&](int64_t* probe, int64_t* lineEnd) { return ProbeTime(from, probe, lineEnd); });
}

int MariaDBAuditLog::ProbeTime(int64_t from, int64_t* probe, int64_t* lineEnd) {
    if (m_reader->Seek(*probe, SEEK_SET) < 0) {
        FailSeek(kSource);
        return kProbeError;
    }
    std::vector<char> buffer(kProbeSize + 1, 0);
    const int got = m_reader->Read(buffer.data(), kProbeSize);
    if (got <= 0) {
        // At or past the end: nothing there is earlier than the frame.
        return *probe > 0 ? kProbeLater : kProbeError;
    }
    const char* s = buffer.data();
    size_t begin = 0;
    if (*probe > 0) {
        const char* nl = static_cast<const char*>(memchr(s, '\n', static_cast<size_t>(got)));
        if (!nl) return kProbeLater;
        begin = static_cast<size_t>(nl - s) + 1;
        *probe += static_cast<int64_t>(begin);
        if (begin >= static_cast<size_t>(got)) return kProbeLater;
    }
    const size_t rest = static_cast<size_t>(got) - begin;
    const char* line = s + begin;
    const char* nl = static_cast<const char*>(memchr(line, '\n', rest));
    const size_t lineLength = nl ? static_cast<size_t>(nl - line) + 1 : rest;
    const std::string field = FirstField(line, lineLength);
    int64_t time = -1;
    if (field.empty() || !ConvertRecordTime(field.data(), field.size(), 0, &time)) {
        SetError("Unable to read the time of an audit record.");
        return kProbeError;
    }
    if (time == from) return kProbeEqual;
    if (time > from) return kProbeLater;
    *lineEnd = *probe + static_cast<int64_t>(lineLength);
    return kProbeEarlier;
}

int MariaDBAuditLog::ProcessLines(const char* text, size_t length, int more, int utc,
                                  const AuditReadSettings& settings) {
    size_t pos = 0;
    while (pos < length) {
        const char* nl = static_cast<const char*>(memchr(text + pos, '\n', length - pos));
        const size_t end = nl ? static_cast<size_t>(nl - text) : length;
        size_t lineLength = end - pos;
        const char* line = text + pos;
        pos = end + 1;
        if (!nl && more) {
            // The incomplete end of the chunk waits for the next one (a runaway line is dropped).
            if (lineLength <= kMaxCarry) m_carry.SetAs(line, static_cast<int>(lineLength));
            break;
        }
        if (lineLength && line[lineLength - 1] == '\r') --lineLength;
        if (!lineLength) continue;
        if ((++m_linesSeen & 255) == 0 && IsCancelled()) return 0;
        ParseRecord(line, lineLength, utc, settings);
        if (m_pastEnd || IsFull()) break;
    }
    return 1;
}

int MariaDBAuditLog::ParseRecord(const char* line, size_t length, int utc, const AuditReadSettings& settings) {
    AuditRecord record;
    record.connectionid = -1;
    record.queryid = -1;
    record.retcode = 0;
    size_t pos = 0;
    for (int i = 0; i < 10 && pos <= length; ++i) {
        // The first field is the time, never a quoted object: a line that opens with a quote
        // is no record (it would be stored without a time, outside any time frame).
        if (i > 0 && pos < length && line[pos] == '\'') {
            // A quoted object runs to the last quote of the line (the retcode behind it holds
            // none), so no text of the statement can end it early; the rest follows behind it.
            size_t last = length - 1;
            while (last > pos && line[last] != '\'') --last;
            if (last > pos) {
                SetQuotedObject(line + pos + 1, last - pos - 1, record.object);
                pos = last + 2;
                continue;
            }
        }
        const char* comma = static_cast<const char*>(memchr(line + pos, ',', length - pos));
        const size_t end = comma ? static_cast<size_t>(comma - line) : length;
        const char* field = line + pos;
        const size_t n = end - pos;
        pos = end + 1;
        switch (i) {
        case 0: {
            int64_t time = -1;
            if (!ConvertRecordTime(field, n, utc, &time)) return 1;  // not a record
            if (!settings.isAll) {
                if (m_passOverLate && time <= m_to) m_lateReachedFrame = 1;
                if (time < m_from) return 1;
                if (time > m_to) {
                    if (m_passOverLate) return 1;
                    m_pastEnd = StopAfterTimeframe();
                    return 0;
                }
            }
            record.timestamp = static_cast<int32_t>(time);
            break;
        }
        case 1: record.serverhost.SetAs(field, static_cast<int>(n)); break;
        case 2: record.username.SetAs(field, static_cast<int>(n)); break;
        case 3: record.host.SetAs(field, static_cast<int>(n)); break;
        case 4:
            if (n) ParseNumber(field, n, &record.connectionid);
            break;
        case 5:
            if (n) ParseNumber(field, n, &record.queryid);
            break;
        case 6: record.operation.SetAs(field, static_cast<int>(n)); break;
        case 7: record.database.SetAs(field, static_cast<int>(n)); break;
        case 8: record.object.SetAs(field, static_cast<int>(n)); break;
        case 9:
            if (!n || !ParseNumber(field, n, &record.retcode)) record.retcode = 0;
            break;
        }
        if (pos > length) break;
    }
    StoreRecord(record);
    return 1;
}

// --- RDS ---

void MariaDBAuditLog::FailRds(const char* logText) {
    LogError(kSource, logText);
    SetError(kRdsFailure);
}

int MariaDBAuditLog::ReadFromRds(const AuditReadSettings& settings, const ConnectionDetails& server) {
    qxDictionary list(0, qxDictionary::DeleteEntry);
    if (!CallRdsApi(server.aws, kRdsListLogFiles, &list, nullptr, nullptr, 0, kRdsFilterAudit)) {
        FailRds("Unable to get RDS log file size");
        return 0;
    }
    std::vector<std::pair<std::string, int64_t>> files;
    qxDictionaryIterator it(list);
    for (const qxDictionaryEntry* e = it.First(); e; e = it.Next()) {
        if (!e->key) continue;
        const qxString* size = static_cast<const qxString*>(e->value);
        files.emplace_back(e->key->GetText(), size ? atoll(size->GetText()) : 0);
    }
    if (IsCancelled()) return 0;
    SetProgress("SEARCHING FOR TIMEFRAME...", m_total, 0);
    if (!SelectRdsFiles(server, settings, files)) return 0;
    if (m_selection.empty()) {
        SetError("No data found in timerange!");
        return 0;
    }
    const int ok = DownloadRdsFiles(server, settings);
    return IsCancelled() ? 0 : ok;
}

int MariaDBAuditLog::SelectRdsFiles(const ConnectionDetails& server, const AuditReadSettings& settings,
                                    const std::vector<std::pair<std::string, int64_t>>& files) {
    for (const auto& file : files) {
        if (file.first.compare(0, 22, "audit/server_audit.log") != 0) continue;
        if (settings.isAll) {
            AddSelectedFile(file.first, file.second);
            m_selectionSizes.push_back(file.second);
            continue;
        }
        if (IsCancelled()) return 0;
        std::string text;
        if (!DownloadPortion(server, file.first, 0, text)) {
            FailRds("Unable to download the log file from RDS/Aurora");
            return 0;
        }
        const std::string field = FirstField(text.data(), text.size());
        const int64_t first = field.empty() ? -1 : ConvertTimeValue(field.data(), field.size(), 1, 0);
        if (first < 0) continue;
        if (m_to >= first) {
            AddSelectedFile(file.first, file.second);
            m_selectionSizes.push_back(file.second);
        }
        if (first <= m_from) break;
    }
    return 1;
}

int MariaDBAuditLog::DownloadRdsFiles(const ConnectionDetails& server, const AuditReadSettings& settings) {
    if (!SetProgress("DOWNLOADING AND READING FILE...", m_total, 0)) return 0;
    int64_t downloaded = 0;
    // Oldest first: the selection is newest first.
    for (size_t index = m_selection.size(); index-- > 0;) {
        const std::string& name = m_selection[index];
        int64_t remainder = m_selectionSizes[index];
        int64_t position = 0;
        m_carry.SetAs("");
        do {
            std::string portion;
            if (!DownloadPortion(server, name, position, portion)) {
                FailRds("Unable to download the log file from RDS");
                return 0;
            }
            if (IsCancelled()) return 0;
            const int64_t length = remainder > kRdsPortion - 1 ? kRdsPortion : remainder;
            downloaded += length;
            remainder = std::max<int64_t>(0, remainder - kRdsPortion);
            position += kRdsPortion;
            std::string text(m_carry.GetText(), m_carry.GetLength());
            text += portion;
            m_carry.SetAs("");
            BeginRows();
            const int going = ProcessLines(text.data(), text.size(), remainder > 0, 1, settings);
            CommitRows();
            if (!going || IsCancelled()) return 0;
            if (m_pastEnd || IsFull()) return 1;
            if (!SetProgress("DOWNLOADING AND READING FILE...", m_total, downloaded)) {
                if (IsCancelled()) return 0;
                index = 0;
                break;
            }
        } while (remainder > 0);
    }
    SetProgress("FINISHED READING", m_total, m_total);
    return 1;
}

int RdsAuditLog::ConvertRecordTime(const char* text, size_t length, int utc, int64_t* out) {
    // Microseconds up to the last second a stored stamp holds.
    constexpr int64_t kLastMicros = (static_cast<int64_t>(INT32_MAX) + 1) * 1000000 - 1;
    int64_t value = 0;
    if (!length || length > 19) return 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + (text[i] - '0');
        if (value > kLastMicros) return 0;
    }
    *out = value / 1000000;
    return 1;
}

int64_t RdsAuditLog::GetFileStartTime(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return -1;
    const std::string stamp = name.substr(dot + 1);  // YYYY-MM-DD-hh-mm
    if (stamp.size() != 16 || stamp[10] != '-' || stamp[13] != '-') return -1;
    const std::string iso = stamp.substr(0, 10) + "T" + stamp.substr(11, 2) + ":" + stamp.substr(14, 2) + ":00";
    return ConvertTimeValue(iso.data(), iso.size(), 1, 0);
}

int RdsAuditLog::SelectRdsFiles(const ConnectionDetails&, const AuditReadSettings& settings,
                                const std::vector<std::pair<std::string, int64_t>>& files) {
    // (start, list position) of the chosen files; read oldest first.
    std::vector<std::pair<int64_t, size_t>> chosen;
    int64_t holderStart = -1;
    size_t holder = files.size();
    for (size_t i = 0; i < files.size(); ++i) {
        const int64_t start = GetFileStartTime(files[i].first);
        if (settings.isAll) {
            chosen.emplace_back(start, i);
        } else if (start < 0) {
            continue;
        } else if (start > m_from && start < m_to) {
            chosen.emplace_back(start, i);
        } else if (start <= m_from && start >= holderStart) {
            holderStart = start;
            holder = i;
        }
    }
    if (holder < files.size()) chosen.emplace_back(holderStart, holder);
    // Newest first in the selection.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const std::pair<int64_t, size_t>& a, const std::pair<int64_t, size_t>& b) {
                         return a.first > b.first;
                     });
    for (const auto& c : chosen) {
        AddSelectedFile(files[c.second].first, files[c.second].second);
        m_selectionSizes.push_back(files[c.second].second);
    }
    return 1;
}

// --- MariaDB cloud ---

int MariaDBAuditLog::ReadFromMariaDBCloud(const AuditReadSettings& settings, const ConnectionDetails& server) {
    SkyCredentials credentials;
    credentials.serviceSpec.SetAs(server.sky_server_datasource_id);
    credentials.apiKey.SetAs(server.sky_api_key);
    if (!SetProgress("DOWNLOADING AND READING FILE...", m_total, 0)) return 0;
    qxString error;
    if (!GenerateToken(credentials, error)) {
        SetError(error.GetText());
        return 0;
    }
    if (IsCancelled() || !SetProgress("DOWNLOADING AND READING FILE...", 0, 0)) return 0;
    qxString answer;
    const char* from = settings.isAll ? "all" : settings.from.GetText();
    const char* to = settings.isAll ? "all" : settings.to.GetText();
    if (QuerySkyLogs(credentials.accessToken.GetText(), server.sky_server_datasource_id.GetText(), "audit-log", from,
                     to, answer) != 1 ||
        !answer.GetLength()) {
        SetProgress("FINISHED READING", 0, 0);
        SetError("No data found in timerange");
        return 0;
    }
    if (IsCancelled()) return 0;
    // Slices of the chunk size, a line cut at a slice edge carried to the next.
    const size_t length = answer.GetLength();
    std::string text;
    for (size_t at = 0; at < length; at += kChunkSize) {
        const size_t n = std::min<size_t>(kChunkSize, length - at);
        text.assign(m_carry.GetText(), m_carry.GetLength());
        text.append(answer.GetText() + at, n);
        m_carry.SetAs("");
        BeginRows();
        // The service's stamps are the server's local time, like the file's.
        const int going = ProcessLines(text.data(), text.size(), at + n < length, 0, settings);
        CommitRows();
        if (!going || IsCancelled()) return 0;
        if (m_pastEnd || IsFull()) return 1;
    }
    const int64_t total = static_cast<int64_t>(length);
    if (!SetProgress("DOWNLOADING AND READING FILE...", total, total)) return 0;
    SetProgress("FINISHED READING", total, total);
    return 1;
}
