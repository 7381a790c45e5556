/*
 * Runs a slow or general query log through one pipeline whatever its source: ReadLog picks a read
 * method from the server's cloud kind, that method feeds text to the derived reader's ProcessText
 * and EndOfText, and FinishRead closes the run. The members that Base supplies carry the state
 * between these steps: entries parsed, entries in the frame, rows written, the cancel flag and the
 * error text. The read methods answer 1 when reading itself went well, and ReadLog then still
 * demands a stored row before it reports success. Text that ends inside an entry stays open until
 * EndOfText, so the order in which pieces are parsed matters, above all for RDS, where they arrive
 * backwards.
 */
#include "querylog/querylogfilereader.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <json/json.h>

#include "querylog/populatefromgeneralquerylog.h"
#include "querylog/populatefromslowquerylog.h"
#include "registry/connectiondetails.h"
#include "src/qxcloudcommon.h"
#include "src/qxdictionary.h"
#include "src/qxgcsclient.h"
#include "src/qxlogger.h"
#include "src/qxrdsclient.h"
#include "src/qxskyclient.h"

namespace {

// For a read that parsed entries of which none fell in the frame; kNoneParsed below is for one in
// which no entry was recognised at all.
const char kNoneInFrame[] =
    "No queries were found in the selected timeframe! <br> Make sure you have entered valid MySQL details.";
const char kNoneParsed[] = "No queries were found!<br>Make sure you have entered the correct filename.";
const char kRdsFailure[] =
    "Unable to fetch log file content from RDS/Aurora using API! <br /> * Check Qorval log for more details on the "
    "error.                                     <br /> * Make sure sure you have entered valid RDS/Aurora API "
    "settings.";
const char kGcsEmpty[] = "Unable to fetch log entries from Google Cloud Logging";
const char kDownloading[] = "DOWNLOADING AND READING FILE...";
// Consecutive empty answers that are tolerated; the fourth in a row ends the run, and an answer
// with content starts the count again.
const int kGcsEmptyRetries = 3;

// `_readlimit` in bytes; 0 for "all" (or a text that is no number).
int64_t ReadLimitBytes(const AnalyzerFilter& filter) {
    int64_t limit = 0;
    if (filter.readLimit.CompareNoCase("all") == 0 || !QueryAnalyzerSource::ParseInt64(filter.readLimit, &limit))
        return 0;
    // A negative number is treated like "all", so callers only need to test for a value above 0.
    return limit > 0 ? limit : 0;
}

// "hour:position" of the current UTC hour.
void RdsMarker(int64_t position, qxString& marker) {
    // The hour is taken anew for each request and is not zero-padded: at 09:20 UTC, position
    // 524288 gives "9:524288".
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    marker.Sprintf("%d:%lld", utc.tm_hour, static_cast<long long>(position));
}

}  // namespace

template <class Base>
QueryLogFileReader<Base>::~QueryLogFileReader() {
    // Only the file branch of ReadLog sets m_reader; after a cloud read it is still null.
    if (m_reader) m_reader->Close();
}

// The source is settled once per run. Each branch leaves its own error text when it fails, so the
// shared tail only has to deal with a read that worked but stored nothing.
template <class Base>
int QueryLogFileReader<Base>::ReadLog(const LogKind& kind, const AnalyzerFilter& filter, const LogFileDetails& file,
                                      const ConnectionDetails& server) {
    m_logServer.SetAs(server.name);
    int ok;
    if (server.is_rds == 1 || server.is_rds == 2) {
        ok = ReadFromRds(kind, filter, server);
    } else if (server.is_rds == 3) {
        // A server of kind 4 whose log has no skyLogType does not stop here but falls through to
        // the file branch.
        ok = ReadFromGoogleCloud(kind, filter, server);
    } else if (server.is_rds == 4 && kind.skyLogType) {
        ok = ReadFromMariaDbCloud(kind, filter, server);
    } else {
        qxString error;
        if (!OpenLogFileReader(*this, file, server, kind.what, m_reader, error)) {
            // An empty error leaves the text that is already set in place instead of blanking it.
            if (error.GetLength()) this->SetError(error.GetText());
            return 0;
        }
        this->m_remoteFile = file.accessKind == 1 ? 1 : 0;
        int hostZone = 0;
        // The zone must be known before the first chunk is parsed, because LogStamp uses it for
        // each short stamp of the file.
        m_haveServerZone = ReadServerZoneOffset(server, kind.logSource, &m_serverZoneOffset, &hostZone);
        // The server's zone is this host's: its short stamps are read with the zone's rules, entry
        // by entry, rather than with the offset of today.
        if (hostZone) m_haveServerZone = 0;
        ok = !this->IsCancelled() && ReadFromFile(kind, filter);
    }
    if (!ok || this->IsCancelled()) return 0;
    // FinishRead can answer 1 without a row having been written, so success is decided here. When
    // NoRowsStoredText has nothing to say, the run still fails and the earlier error text stays.
    if (this->m_rowsWritten) return 1;
    if (const char* text = NoRowsStoredText(filter)) this->SetError(text);
    return 0;
}

// A short file stamp is first parsed as if it were UTC and then moved by the server's offset. With
// an offset of 19800 seconds (5:30 east of UTC), a stamp reading 10:00 becomes 04:30 UTC. A dash
// in the text marks an ISO stamp, which is never shifted. When the shift would go below 0 the
// answer is -1 and out keeps the unshifted number, so the return value has to be checked before
// out is used.
template <class Base>
int64_t QueryLogFileReader<Base>::LogStamp(const qxString& text, qxString& out, int utc) {
    const int shift = !utc && m_haveServerZone && !memchr(text.GetText(), '-', static_cast<size_t>(text.GetLength()));
    if (!this->ParseLogTime(text, out, 1, utc || shift)) return -1;
    int64_t value = out.ToInt64();
    if (shift) {
        value -= m_serverZoneOffset;
        if (value < 0) return -1;
        out.Sprintf("%lld", static_cast<long long>(value));
    }
    return value;
}

template <class Base>
int QueryLogFileReader<Base>::ReadFromFile(const LogKind& kind, const AnalyzerFilter& filter) {
    this->m_fileSize = m_reader->GetSize();
    int64_t total = 0, done = 0;
    qxString error;
    // The window reader calls back once per chunk; a false from ProcessText is how a failed write
    // or a cancel stops it. The closing 0 marks short stamps as not UTC, so LogStamp may shift
    // them.
    const int ok = ReadLogFileWindow(
        *this, *m_reader, filter,
        [&](const char* bytes, size_t count) { return ProcessText(bytes, count, filter, 0); }, &total, &done, error);
    if (!ok && error.GetLength()) {
        this->SetError(error.GetText());
        qxLogError(kind.logSource, __LINE__, -1, m_logServer.GetText(), "%s", error.GetText());
    }
    // EndOfText runs only after the whole window was read: the last entry has no successor to
    // close it, and after a failure a half-read entry must not be stored.
    if (!ok || !EndOfText(filter, 0)) return FinishRead(filter, 0);
    this->SetProgress("FINISHED READING", total, done);
    return FinishRead(filter, 1);
}

// The checks go from the most specific reason to the most general, and the first that applies sets
// the error text. Entries left out by the filters are named before the time frame is blamed, and
// the file name or log is blamed only when nothing was parsed.
template <class Base>
int QueryLogFileReader<Base>::FinishRead(const AnalyzerFilter& filter, int ok) {
    if (!ok) {
        this->FinalizeStatements();
        return 0;
    }
    if (!this->FinishFold(filter) || this->IsCancelled()) return 0;
    // Statements were read and the filters left out every one: say which, not the connection.
    if (this->DescribeFilteredOut(filter)) return 0;
    // With noTimeLimit set there is no frame to miss, so a zero count in the frame is no failure.
    if (this->m_entriesParsed && !this->m_inTimeFrame && !filter.noTimeLimit) {
        this->SetError(kNoneInFrame);
        return 0;
    }
    if (!this->m_entriesParsed) {
        this->SetError(kNoneParsed);
        return 0;
    }
    return 1;
}

template <class Base>
int QueryLogFileReader<Base>::FinishCloudRead(const AnalyzerFilter& filter, int64_t total, int64_t done) {
    // The result of SetProgress is not needed here, since FinishRead asks for a cancel itself.
    this->SetProgress("FINISHED READING", total, done);
    return FinishRead(filter, 1);
}

// The stamp is set first because entries at the start of the text may have none of their own.
// EndOfText then closes the last entry; left open, it would run on into the next text parsed,
// which for RDS is an earlier part of the log.
template <class Base>
bool QueryLogFileReader<Base>::ParseWhole(const std::string& text, int64_t stampBefore, const AnalyzerFilter& filter) {
    SetLastStamp(stampBefore);
    return ProcessText(text.data(), text.size(), filter, 1) && EndOfText(filter, 1);
}

// The log line says which step failed, while the user gets one general text that points to the
// log.
template <class Base>
void QueryLogFileReader<Base>::FailRds(const LogKind& kind, const char* logText) {
    qxLogError(kind.logSource, __LINE__, -1, m_logServer.GetText(), "%s", logText);
    this->SetError(kRdsFailure);
}

template <class Base>
int QueryLogFileReader<Base>::ReadFromRds(const LogKind& kind, const AnalyzerFilter& filter,
                                          const ConnectionDetails& server) {
    qxDictionary list(0, qxDictionary::DeleteEntry);
    if (!CallRdsApi(server.aws, kRdsListLogFiles, &list, nullptr, nullptr, 0, kind.rdsFilter)) {
        FailRds(kind, "Unable to get RDS log file size");
        return 0;
    }
    qxString chosen;
    // The answer is one comma-separated string of names; the sizes stay in list and are looked up
    // by name below.
    FilterRdsLogFilesByHour(list, kind.rdsBase, chosen, filter.startTime.GetText(), filter.endTime.GetText());
    // The chosen names with their sizes; with a read limit, names from the front while the sum
    // is below it.
    std::vector<std::pair<std::string, int64_t>> files;
    int64_t total = 0;
    const int64_t limit = ReadLimitBytes(filter);
    const bool limited = limit > 0;
    const std::string names(chosen.GetText(), chosen.GetLength());
    for (size_t at = 0; at < names.size();) {
        size_t comma = names.find(',', at);
        if (comma == std::string::npos) comma = names.size();
        const std::string name = names.substr(at, comma - at);
        at = comma + 1;
        if (name.empty()) continue;
        // Tested before a name is added, so the last file taken may cross the limit. With a limit
        // of 1500 and sizes 1000, 800 and 500, the first two are taken, the sum is 1800, and total
        // is then cut to 1500.
        if (limited && total >= limit) break;
        const qxString* size = static_cast<const qxString*>(list.Find(name.c_str()));
        // A name without a listed size counts as 0 bytes and adds nothing to the total.
        const int64_t bytes = size ? atoll(size->GetText()) : 0;
        files.emplace_back(name, bytes);
        total += bytes;
    }
    if (limited && total > limit) total = limit;
    if (this->IsCancelled() || !this->SetProgress(kDownloading, total, 0)) return 0;

    int64_t downloaded = 0;
    bool going = true;
    // Each file is read from its end towards its start. A file of 2621440 bytes is fetched from
    // 1572864, then from 524288, then from 0. With a limit, total runs out first and the oldest
    // bytes are never asked for. held and pending are local to one file, so no entry is joined
    // across two files.
    for (size_t index = 0; going && index < files.size() && downloaded < total; ++index) {
        const std::string& name = files[index].first;
        int64_t end = files[index].second;
        std::string held;     // head of the newer portion, parsed with this one
        std::string pending;  // the newer portion, parsed once this one gave its last stamp
        do {
            if (this->IsCancelled()) return FinishRead(filter, 0);
            const int64_t remaining = total - downloaded;
            const int64_t length = remaining > kRdsPortionBytes - 1 ? kRdsPortionBytes : remaining;
            const int64_t start = end - length > 0 ? end - length : 0;
            qxDictionary answer(0, qxDictionary::DeleteEntry);
            const qxString fileName(name.c_str());
            qxString marker;
            RdsMarker(start, marker);
            if (!CallRdsApi(server.aws, kRdsDownloadLogFile, &answer, &fileName, &marker, 0, kRdsFilterNone)) {
                FailRds(kind, "Unable to download the log file from RDS/Aurora");
                return FinishRead(filter, 0);
            }
            downloaded += end - start;
            const qxString* data = static_cast<const qxString*>(answer.Find(name.c_str()));
            std::string text;
            // Cut to the bytes asked for, because anything beyond them belongs to the newer
            // portion and would be read twice. A missing answer gives an empty text.
            if (data) text.assign(data->GetText(), std::min<size_t>(data->GetLength(), size_t(end - start)));
            // The held head follows directly on this portion's last byte, which makes the entry
            // cut at the boundary whole again.
            text += held;
            held.clear();
            end = start;
            // At the start of the file, or once the limit is used up, no earlier portion will come
            // to take the head, so it stays with this text.
            if (start > 0 && downloaded < total) {
                const size_t head = PortionHeadLength(text.data(), text.size());
                held.assign(text, 0, head);
                text.erase(0, head);
            }
            // LookBack must see this earlier text before the newer one is parsed, since it
            // supplies the stamp for entries there that have none. That is why parsing runs one
            // portion behind the download.
            if (!pending.empty() && !ParseWhole(pending, LookBack(text.data(), text.size(), 1), filter))
                return FinishRead(filter, 0);
            pending.swap(text);
            if (!this->SetProgress(kDownloading, total, downloaded)) going = false;
        } while (going && end > 0 && downloaded < total);
        // The file's first text read (or the last one the limit allows): nothing before it.
        if (!pending.empty() && !ParseWhole(pending, 0, filter)) return FinishRead(filter, 0);
    }
    if (this->IsCancelled()) return FinishRead(filter, 0);
    return FinishCloudRead(filter, total, downloaded);
}

template <class Base>
int QueryLogFileReader<Base>::ReadFromGoogleCloud(const LogKind& kind, const AnalyzerFilter& filter,
                                                  const ConnectionDetails& server) {
    const int64_t limit = ReadLimitBytes(filter);
    const bool limited = limit > 0;
    CloudApiRequest account;
    qxString error, token;
    // The instance name is put into the account between parsing the key file and asking for the
    // token. A call that succeeds with an empty token also counts as a failure, and gets a text of
    // its own if none was given.
    if (!ParseGCSServiceAccount(server.gcs_private_key_file_content.GetText(), account, error) ||
        (account.entry[kGcsInstanceName].SetAs(server.gcs_instance_name), !GenerateGCSAccessToken(account, token, error)) ||
        !token.GetLength()) {
        if (!error.GetLength()) error.SetAs("No access token");
        qxLogError(kind.logSource, __LINE__, -1, m_logServer.GetText(), "%s", error.GetText());
        this->SetError(error.GetText());
        return FinishRead(filter, 0);
    }
    if (this->IsCancelled() || !this->SetProgress(kDownloading, limit, 0)) return FinishRead(filter, 0);

    qxString pageToken, answer;
    int64_t answerBytes = 0, bytesRead = 0;
    int empty = 0;
    std::string text;
    for (;;) {
        if (!ListGCSLogEntries(token.GetText(), account.entry[kGcsProjectId].GetText(),
                               server.gcs_instance_name.GetText(), kind.gcsKind, filter.startTime.GetText(),
                               filter.endTime.GetText(), pageToken.GetText(), answer)) {
            this->SetError("Unable to fetch log entries from Google Cloud Logging");
            return FinishRead(filter, 0);
        }
        if (this->IsCancelled()) return FinishRead(filter, 0);
        if (!answer.GetLength()) {
            if (++empty > kGcsEmptyRetries) {
                qxLogError(kind.logSource, __LINE__, -1, m_logServer.GetText(), "%s", kGcsEmpty);
                this->SetError(kGcsEmpty);
                return FinishRead(filter, 0);
            }
            // pageToken is unchanged at this point, so the same page is asked for again.
            continue;
        }
        empty = 0;
        // Two counts run side by side: the raw answer bytes are held against the cap, the bytes of
        // extracted text against the read limit.
        answerBytes += answer.GetLength();
        Json::Value root;
        std::string parseError;
        if (!ParseCloudJson(answer.GetText(), answer.GetLength(), root, parseError)) {
            qxLogError(kind.logSource, __LINE__, -1, m_logServer.GetText(), "%s", parseError.c_str());
            this->SetError(kGcsEmpty);
            return FinishRead(filter, 0);
        }
        // Cleared before the lookup so that an answer without a string token means the last page;
        // the old token would fetch the same page for ever.
        pageToken.Clear();
        if (const Json::Value* next = CloudJsonMember(root, "nextPageToken"))
            if (next->isString()) pageToken.SetAs(next->asString().c_str());
        bool last = !pageToken.GetLength();
        // The caps end the run after this page.
        const bool capped = answerBytes >= m_gcsAnswerCap;
        text.clear();
        if (const Json::Value* entries = CloudJsonMember(root, "entries"))
            if (entries->isArray()) AppendGcsPage(*entries, text, last || capped);
        bytesRead += static_cast<int64_t>(text.size());
        // EndOfText is not called between pages, so an entry may start on one page and end on the
        // next.
        if (!ProcessText(text.data(), text.size(), filter, 1)) return FinishRead(filter, 0);
        if (!this->SetProgress(kDownloading, limit, bytesRead)) return FinishRead(filter, 0);
        // Tested before the cap, so the read-limit flag is set only when further pages existed and
        // the cap alone stopped the run.
        if (last || (limited && bytesRead >= limit)) break;
        if (capped) {
            this->m_readLimitReached = 1;
            break;
        }
    }
    if (!EndOfText(filter, 1)) return FinishRead(filter, 0);
    return FinishCloudRead(filter, limit, bytesRead);
}

template <class Base>
int QueryLogFileReader<Base>::ReadFromMariaDbCloud(const LogKind& kind, const AnalyzerFilter& filter,
                                                   const ConnectionDetails& server) {
    const int64_t limit = ReadLimitBytes(filter);
    SkyCredentials credentials;
    credentials.serviceSpec.SetAs(server.sky_server_datasource_id);
    credentials.apiKey.SetAs(server.sky_api_key);
    qxString error;
    // On success the token is left in credentials.accessToken, which the log query below needs.
    if (!GenerateToken(credentials, error)) {
        qxLogError(kind.logSource, __LINE__, -1, m_logServer.GetText(), "%s", error.GetText());
        this->SetError(error.GetText());
        return FinishRead(filter, 0);
    }
    if (this->IsCancelled() || !this->SetProgress(kDownloading, limit, 0)) return FinishRead(filter, 0);
    qxString answer;
    if (!QuerySkyLogs(credentials.accessToken.GetText(), server.sky_server_datasource_id.GetText(), kind.skyLogType,
                      filter.startTime.GetText(), filter.endTime.GetText(), answer)) {
        this->SetError("Unable to fetch log content from the MariaDB cloud");
        return FinishRead(filter, 0);
    }
    if (this->IsCancelled()) return FinishRead(filter, 0);
    const std::string text(answer.GetText(), answer.GetLength());
    // The service gives a single answer, so there is no earlier text and the stamp before it is 0.
    if (!ParseWhole(text, 0, filter)) return FinishRead(filter, 0);
    return FinishCloudRead(filter, limit, static_cast<int64_t>(text.size()));
}

// The member bodies live in this source file, so only the bases named here can be linked; a
// further reader needs its own line.
template class QueryLogFileReader<PopulateFromSlowQueryLog>;
template class QueryLogFileReader<PopulateFromGeneralQueryLog>;
