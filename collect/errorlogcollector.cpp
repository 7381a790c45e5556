// ErrorLogCollector: the MySQL error log of one server, from a file, over SFTP or from a cloud
// provider's log interface.
#include "collect/errorlogcollector.h"
#include "collect/populatesystem.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <json/json.h>

#include "registry/connectiondetails.h"
#include "src/qxdictionary.h"
#include "src/qxfilereader.h"
#include "src/qxlogger.h"
#include "src/qxpcre.h"
#include "src/qxsftp.h"
#include "src/qxsshsession.h"
#include "src/qxthread.h"

// Gathers four figures (total size, whether it changed, the latest error lines, accessibility) and
// stores them under one prefix. For a log file, CollectCycle does all the work on the caller's
// thread: open, compare the size with the stored one, read the new bytes, filter and store. For a
// cloud server, Start launches a Reader thread whose passes leave results in a unit guarded by its
// lock, and CollectCycle only copies them to the store. Start comes before the cycles, and
// StopReader detaches the thread from the stop event, which must live until then.
const char ErrorLogCollector::kPrefix[] = "Qorval.MySQL.ErrorLog.";

namespace {

const char kSource[] = "errorlogcollector";
const char kTotalSize[] = "Total_size";
const char kSizeChanged[] = "Size_changed";
const char kLastError[] = "Last_error";
const char kIsAccessible[] = "Is_accessible";
const char kRdsErrorLog[] = "error/mysql-error.log";
// "[ERROR]" in any letter case. Matched on bytes: a log line with bytes that are not UTF-8 (or
// a chunk that begins inside a character) must not hide an error line.
const char kErrorLinePattern[] = "\\[ERROR\\]";
const char kRdsRunningLog[] = "error/mysql-error-running.log";

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ERRORLOG_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_ERRORLOG_SANITIZED 1
#endif
#ifdef QV_ERRORLOG_SANITIZED
constexpr unsigned kReaderStackSize = 2 * 1024 * 1024;
#else
constexpr unsigned kReaderStackSize = 256 * 1024;
#endif

// Process-wide, not per reader: a changed pause applies to a running reader the next time it
// starts a wait, since the value is loaded once per wait.
std::atomic<uint32_t> s_readerIntervalMs{ErrorLogCollector::kReaderIntervalMs};
std::atomic<uint32_t> s_firstPassRetryMs{ErrorLogCollector::kFirstPassRetryMs};
// Raised before a reader thread is created and lowered as that thread's last step, so it also
// counts readers that StopReader gave up waiting for.
std::atomic<int> s_liveReaders{0};

struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

std::string Name(const char* figure) { return std::string(ErrorLogCollector::kPrefix) + figure; }

const char* ServerName(const ConnectionDetails& server) {
    return server.name.GetLength() ? server.name.GetText() : nullptr;
}

// The text HTML-escaped without its zero bytes: the figure is stored as a zero-terminated text,
// and a log a crash left with a run of zero bytes must not lose the error lines after it.
void HtmlEscape(const std::string& text, qxString& out) {
    out.Clear();
    // Copies the runs between zero bytes: "ab", a zero byte and "cd" go out as "abcd". Escaping
    // comes last, on the joined text.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.Add(text.data() + start, static_cast<int>(end - start));
        start = end + 1;
    }
    out.EscapeHTML(0);
}

// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds.
std::string Rfc3339(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    gmtime_r(&t, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

int UtcHour(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    gmtime_r(&t, &utc);
    return utc.tm_hour;
}

// A qxString value of a dictionary filled by the RDS calls; null when absent.
const qxString* DictText(const qxDictionary& dict, const char* key) {
    return static_cast<const qxString*>(dict.Find(key));
}

// "hour:position" -> both; a marker without ":" gives defaultHour and the marker's number.
void ParseRdsMarker(const char* marker, int defaultHour, int& hour, int64_t& position) {
    // "14:2048" gives hour 14 and position 2048; "512" with defaultHour 9 gives hour 9 and
    // position 512. Text that does not start with a number reads as 0.
    const char* colon = strchr(marker, ':');
    if (!colon) {
        hour = defaultHour;
        position = strtoll(marker, nullptr, 10);
        return;
    }
    hour = atoi(marker);
    position = strtoll(colon + 1, nullptr, 10);
}

// The error lines of a text (lines holding "[ERROR]" in any case), joined by "\n", leading
// blanks removed. Shared by the cloud readers.
class ErrorLineFilter {
public:
    ErrorLineFilter() {
        const char* error = nullptr;
        int offset = 0;
        m_pattern = RegexCompile(kErrorLinePattern, PCRE_CASELESS, &error, &offset);
    }
    ~ErrorLineFilter() { RegexFree(m_pattern); }
    ErrorLineFilter(const ErrorLineFilter&) = delete;
    ErrorLineFilter& operator=(const ErrorLineFilter&) = delete;

    bool IsErrorLine(const std::string& line) const {
        if (!m_pattern) return false;
        int vector[kRegexVectorSize];
        return RegexExec(m_pattern, nullptr, line.data(), static_cast<int>(line.size()), 0, 0, vector,
                         kRegexVectorSize) >= 0;
    }
    std::string Filter(const std::string& text) const {
        std::string out;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line.empty() || !IsErrorLine(line)) continue;
            if (!out.empty()) out += "\n";
            out += line;
            // Only the head of the whole result is trimmed: later lines keep their own
            // indentation, because the search starts at the first character of out each time.
            size_t first = out.find_first_not_of(" \t\r\n");
            out.erase(0, first == std::string::npos ? out.size() : first);
        }
        return out;
    }

private:
    pcre* m_pattern = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The cloud reader: its thread, its settings and the hand-over unit shared with the cycle

struct ErrorLogCollector::Reader {
    int kind = 0;  // 1 RDS or Aurora, 3 Google, 4 MariaDB cloud
    std::string serverName;
    AwsCredentials aws;
    std::string gcsInstance;
    std::string gcsKey;
    std::string skyDataSource;
    std::string skyApiKey;
    std::unique_ptr<ErrorLogCloudClient> client;
    qxThread thread;
    qxEvent ended;

    // The collection thread's stop event; nulled (under the write side) when the collector
    // lets go of the reader, so the reader never touches it after that.
    std::shared_mutex stopGuard;
    qxEvent* stop = nullptr;
    std::atomic<bool> cancel{false};

    // The hand-over unit: results (figure name -> value) and the two flags.
    std::mutex lock;
    std::map<std::string, std::string, NoCaseLess> results;
    // 1 when the results form a complete hand-over, 0 before the first outcome and after a failed
    // later pass. An accessibility of "No" is stored whatever done says.
    int done = 0;
    // 1 once the cycle has put the current results in the store. While it is 0, the next
    // successful later pass merges with what is still waiting instead of replacing it.
    int stored = 0;
    uint64_t generation = 0;  // grows with every pass that writes results
    int passes = 0;           // passes finished

    // Kept by the reader across passes.
    int keptHour = 0;
    int64_t keptPosition = 0;
    // Start of the next Google or MariaDB query window. While it is empty, the window begins one
    // hour before now.
    std::string nextStart;
    std::string pendingLastError;  // raw text of the last pass's Last_error

    ErrorLineFilter filter;

    const char* Server() const { return serverName.empty() ? nullptr : serverName.c_str(); }

    bool IsStopping() {
        if (cancel.load()) return true;
        std::shared_lock<std::shared_mutex> guard(stopGuard);
        // A nulled stop event means the collector has let go, so null counts as stopped. The
        // shared lock is held through the call, so StopReader cannot null the pointer, and its
        // caller cannot free the event, while it is being asked.
        return !stop || stop->Wait(0);
    }
    // Waits up to ms for the stop; 1 when it came.
    bool WaitStop(uint32_t ms) {
        for (;;) {
            if (cancel.load()) return true;
            // Waits in slices of at most a second: cancel is looked at between slices, and
            // StopReader, which needs the write side of stopGuard, is held up by about one slice
            // at most. A wait of 2500 ms runs as 1000, 1000 and 500.
            uint32_t slice = ms < 1000 ? ms : 1000;
            {
                std::shared_lock<std::shared_mutex> guard(stopGuard);
                if (!stop || stop->Wait(slice)) return true;
            }
            if (ms <= slice) return false;
            ms -= slice;
        }
    }

    // --- The passes ---
    void Run();
    // One pass of the kind; first is 1 for the first pass.
    void RdsPass(int first);
    void GcsPass(int first);
    void SkyPass(int first);
    // The outcomes of a pass, applied under the hand-over lock by the common rules.
    void PassFailed(int first);
    void PassSucceeded(int first, const std::string& totalSize, const std::string& newText,
                       const std::string* sizeChangedOverride);
    void SetOnly(const char* figure, const char* value, int done, int keepStored);
};

void ErrorLogCollector::Reader::SetOnly(const char* figure, const char* value, int doneFlag, int keepStored) {
    std::lock_guard<std::mutex> guard(lock);
    results[Name(figure)] = value;
    done = doneFlag;
    if (!keepStored) stored = 0;
    ++generation;
}

void ErrorLogCollector::Reader::PassFailed(int first) {
    std::lock_guard<std::mutex> guard(lock);
    // A failed first pass leaves "No" as the only figure. A later failure keeps the other figures
    // and pendingLastError, so the next successful pass can still merge them if no cycle came in
    // between.
    if (first) {
        results.clear();
        results[Name(kIsAccessible)] = "No";
        done = 1;
    } else {
        results[Name(kIsAccessible)] = "No";
        done = 0;
    }
    stored = 0;
    ++generation;
}

void ErrorLogCollector::Reader::PassSucceeded(int first, const std::string& totalSize, const std::string& newText,
                                              const std::string* sizeChangedOverride) {
    std::string errors = filter.Filter(newText);
    std::lock_guard<std::mutex> guard(lock);
    const int previousStored = first ? 1 : stored;
    const std::string sizeKey = Name(kSizeChanged);
    std::string sizeChanged;
    if (sizeChangedOverride) {
        sizeChanged = *sizeChangedOverride;
    } else if (previousStored) {
        // "Yes" means any new text, not only error lines: a log that grew by notes alone gives
        // "Yes" with an empty Last_error.
        sizeChanged = newText.empty() ? "No" : "Yes";
    } else {
        // The cycle has not stored the previous pass: a change seen then is still news.
        auto it = results.find(sizeKey);
        bool before = it != results.end() && it->second == "Yes";
        sizeChanged = before || !newText.empty() ? "Yes" : "No";
    }
    std::string lastError;
    // Errors of the last pass that are not stored yet go in front of the new ones: pending "A" and
    // new "B" give "A", a line feed and "B". Once stored, they are replaced by the new errors
    // alone, also when there are none.
    if (!previousStored && !pendingLastError.empty()) {
        lastError = pendingLastError;
        if (!errors.empty()) lastError += "\n" + errors;
    } else {
        lastError = errors;
    }
    std::string tail;
    ErrorLogCollector::TailErrorText(lastError, tail, kMaxLastErrorChars);
    // Kept unescaped, because a merge in the next pass escapes the whole text again and would
    // escape the same characters twice. It is also already cut to kMaxLastErrorChars, so repeated
    // merges do not pile up.
    pendingLastError = tail;
    qxString escaped;
    HtmlEscape(tail, escaped);

    results[Name(kTotalSize)] = totalSize;
    results[sizeKey] = sizeChanged;
    results[Name(kLastError)] = escaped.GetText();
    results[Name(kIsAccessible)] = "Yes";
    done = 1;
    stored = 0;
    ++generation;
}

void ErrorLogCollector::Reader::RdsPass(int first) {
    qxDictionary files(0, qxDictionary::DeleteEntry);
    if (!client->CallRdsApi(aws, ErrorLogCloudClient::kRdsList, &files, nullptr, nullptr, 0,
                            ErrorLogCloudClient::kRdsFilterError)) {
        qxLogError(kSource, __LINE__, -1, Server(), first ? "RDS Connection Issue" : "Unable to get RDS error log size");
        PassFailed(first);
        return;
    }
    // RDS names the running file by the coming hour (UTC).
    const int64_t now = client->Now();
    // At 23:15 UTC this is (23 + 1) % 24 = 0, so the comparison with keptHour also works over
    // midnight.
    const int nextHour = (UtcHour(now) + 1) % 24;
    const qxString* errorSize = DictText(files, kRdsErrorLog);
    const qxString* runningSize = DictText(files, kRdsRunningLog);

    if (first) {
        if (!errorSize && !runningSize) {
            PassFailed(1);
            return;
        }
        const int64_t running = runningSize ? runningSize->ToInt64() : 0;
        const int64_t other = errorSize ? errorSize->ToInt64() : 0;
        std::string text;
        keptHour = nextHour;
        keptPosition = 0;
        if (running > 0 || other > 0) {
            qxString names;
            qxString markers;
            if (other > 0) {
                names.SetAs(kRdsErrorLog);
                markers.SetAs("0");
            }
            // Names and markers are parallel lists, so each addition to one needs its match in the
            // other. With both files the call gets "error/mysql-error.log,
            // error/mysql-error-running.log" and "0, 0".
            if (running > 0) {
                if (names.GetLength()) {
                    names.Add(", ");
                    markers.Add(", ");
                }
                names.Add(kRdsRunningLog);
                markers.Add("0");
            }
            qxDictionary portion(0, qxDictionary::DeleteEntry);
            if (!client->CallRdsApi(aws, ErrorLogCloudClient::kRdsDownload, &portion, &names, &markers, 0, 0)) {
                qxLogError(kSource, __LINE__, -1, Server(), "Unable to fetch data from RDS error log");
                PassFailed(1);
                return;
            }
            if (const qxString* t = DictText(portion, kRdsRunningLog)) text += t->GetText();
            if (const qxString* t = DictText(portion, kRdsErrorLog)) text += t->GetText();
            std::string markerKey = std::string("marker_") + kRdsRunningLog;
            // The returned marker tells where to go on. Without one, nextHour and position 0 set
            // above stay, and a next pass in the same hour reads the running file from its start.
            if (const qxString* marker = DictText(portion, markerKey.c_str()))
                ParseRdsMarker(marker->GetText(), nextHour, keptHour, keptPosition);
        }
        const std::string changed = running > 0 || other > 0 ? "Yes" : "No";
        PassSucceeded(1, std::to_string(running), text, &changed);
        return;
    }

    if (!runningSize) {
        SetOnly(kIsAccessible, errorSize ? "Yes" : "No", 1, 0);
        return;
    }
    const int64_t size = runningSize->ToInt64();
    std::string text;
    int64_t newPosition = keptPosition;
    if (nextHour == keptHour) {
        if (keptPosition < size) {
            qxString names(kRdsRunningLog);
            qxString markers;
            markers.Sprintf("%d:%" PRId64, keptHour, keptPosition);
            qxDictionary portion(0, qxDictionary::DeleteEntry);
            if (!client->CallRdsApi(aws, ErrorLogCloudClient::kRdsDownload, &portion, &names, &markers, 0, 0)) {
                qxLogError(kSource, __LINE__, -1, Server(), "Unable to fetch data from RDS error log");
                PassFailed(0);
                return;
            }
            if (const qxString* t = DictText(portion, kRdsRunningLog)) text = t->GetText();
            std::string markerKey = std::string("marker_") + kRdsRunningLog;
            const qxString* marker = DictText(portion, markerKey.c_str());
            // The listed size is the fallback position. The marker replaces it when text came
            // back, because the file can grow between the list and the download, and only the
            // marker tells where the next portion begins.
            newPosition = size;
            if (marker && !text.empty()) {
                int hour = keptHour;
                ParseRdsMarker(marker->GetText(), keptHour, hour, newPosition);
            }
        }
    } else if (keptPosition == 0) {
        keptHour = nextHour;
        return;
    } else {
        qxString rotated;
        // Hours since keptHour, needed for the date of the rotated file. At 00:10 with keptHour 23
        // it is (0 - 23 + 24) % 24 = 1, so the time passed on is 23:10 of the day before. At 15:20
        // with keptHour 15 it is 0, the same day. Adding 24 matters because % keeps a negative
        // sign in C++.
        const int64_t hoursBack = (UtcHour(now) - keptHour + 24) % 24;
        if (!client->FindRdsLogFileForHour(files, kRdsRunningLog, keptHour, rotated, now - hoursBack * 3600)) {
            qxLogError(kSource, __LINE__, -1, Server(), "RDS rotated error log not found");
            keptHour = nextHour;
            std::lock_guard<std::mutex> guard(lock);
            done = 0;
            return;
        }
        const qxString* rotatedSize = DictText(files, rotated.GetText());
        const int64_t rotatedBytes = rotatedSize ? rotatedSize->ToInt64() : 0;
        int newHour = nextHour;
        newPosition = 0;
        // Reads the rest of the rotated file and the new running file from its start in one call,
        // and joins the text in that order, oldest first. If the rotated file was already read to
        // its end, nothing is fetched here, and position 0 leaves the new running file to the next
        // pass.
        if (keptPosition < rotatedBytes) {
            qxString names;
            names.Sprintf("%s, %s", rotated.GetText(), kRdsRunningLog);
            qxString markers;
            markers.Sprintf("%d:%" PRId64 ", 0", keptHour, keptPosition);
            qxDictionary portion(0, qxDictionary::DeleteEntry);
            if (!client->CallRdsApi(aws, ErrorLogCloudClient::kRdsDownload, &portion, &names, &markers, 0, 0)) {
                qxLogError(kSource, __LINE__, -1, Server(), "Unable to fetch RDS error log file data");
                PassFailed(0);
                return;
            }
            if (const qxString* t = DictText(portion, rotated.GetText())) text += t->GetText();
            if (const qxString* t = DictText(portion, kRdsRunningLog)) text += t->GetText();
            std::string markerKey = std::string("marker_") + kRdsRunningLog;
            if (const qxString* marker = DictText(portion, markerKey.c_str()))
                ParseRdsMarker(marker->GetText(), nextHour, newHour, newPosition);
        }
        keptHour = newHour;
    }
    keptPosition = newPosition;
    PassSucceeded(0, std::to_string(newPosition), text, nullptr);
}

void ErrorLogCollector::Reader::GcsPass(int first) {
    qxString error;
    if (!client->GcsParseServiceAccount(gcsKey.c_str(), error)) {
        qxLogError(kSource, __LINE__, -1, Server(), "%s", error.GetText());
        if (first) PassFailed(1);
        return;
    }
    qxString token;
    if (!client->GcsGetAccessToken(token, error)) {
        qxLogError(kSource, __LINE__, -1, Server(), "%s", error.GetText());
        PassFailed(first);
        return;
    }
    const int64_t now = client->Now();
    const std::string end = Rfc3339(now);
    // At 10:30 a first pass asks from 09:30. Later passes go on from nextStart, so a pass that
    // failed is made up for by the next one's longer window.
    const std::string start = first || nextStart.empty() ? Rfc3339(now - 3600) : nextStart;
    if (first) nextStart = start;  // a failed first pass stays one hour back
    std::string text;
    std::string lastTimestamp;
    qxString pageToken;
    for (;;) {
        qxString page;
        qxString asked;
        // The list call overwrites pageToken with the token of the next page. The copy lets a
        // retry ask for the same page again, also when the answer arrived but could not be parsed.
        asked.SetAs(pageToken);
        std::string pageText;
        std::string pageLast;
        bool ok = client->GcsListErrorLogEntries(token, gcsInstance.c_str(), start.c_str(), end.c_str(), pageToken,
                                                 page, error) &&
                  ErrorLogCollector::ParseGcsLogEntries(page.GetText(), pageText, pageLast, error);
        if (!ok) {
            qxLogError(kSource, __LINE__, -1, Server(), "%s", error.GetText());
            if (!first) {
                PassFailed(0);
                return;
            }
            // The first pass asks again until it is answered or the thread is stopped.
            if (WaitStop(s_firstPassRetryMs.load())) return;
            pageToken.SetAs(asked);
            continue;
        }
        if (!pageText.empty()) {
            if (!text.empty()) text += "\n";
            text += pageText;
        }
        if (!pageLast.empty()) lastTimestamp = pageLast;
        if (!pageToken.GetLength() || IsStopping()) break;
    }
    // Goes on from the last entry seen, not from end: an entry that the service lists late, with a
    // stamp between the two, still falls in the next window. Without a timestamp the next window
    // starts at end.
    nextStart = lastTimestamp.empty() ? end : lastTimestamp;
    // Log entries come without a file size, so Total_size gets a fixed text.
    PassSucceeded(first, "(n/a)", text, nullptr);
}

void ErrorLogCollector::Reader::SkyPass(int first) {
    qxString token;
    qxString error;
    if (!client->SkyGenerateToken(skyDataSource.c_str(), skyApiKey.c_str(), token, error)) {
        qxLogError(kSource, __LINE__, -1, Server(), "%s", error.GetText());
        PassFailed(first);
        return;
    }
    const int64_t now = client->Now();
    const std::string end = Rfc3339(now);
    const std::string start = first || nextStart.empty() ? Rfc3339(now - 3600) : nextStart;
    qxString logText;
    // The first pass repeats the query with the same token and window until it is answered or
    // stopped. A later pass fails at once, and the next one covers its time too, since nextStart
    // moves only on success.
    while (!client->SkyQueryErrorLogs(token, skyDataSource.c_str(), start.c_str(), end.c_str(), logText, error)) {
        qxLogError(kSource, __LINE__, -1, Server(), "%s", error.GetText());
        if (!first) {
            PassFailed(0);
            return;
        }
        if (WaitStop(s_firstPassRetryMs.load())) return;
        logText.Clear();
    }
    nextStart = end;
    PassSucceeded(first, "(n/a)", logText.GetText(), nullptr);
}

void ErrorLogCollector::Reader::Run() {
    // The lambda holds a bare this, which stays valid because the reader owns the client. A shared
    // pointer here would make reader and client keep each other alive.
    client->SetStopCheck([this] { return IsStopping(); });
    int first = 1;
    do {
        if (IsStopping()) break;
        switch (kind) {
        case 1:
            RdsPass(first);
            break;
        case 3:
            GcsPass(first);
            break;
        case 4:
            SkyPass(first);
            break;
        default:
            break;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            ++passes;
        }
        first = 0;
    } while (!WaitStop(s_readerIntervalMs.load()));
}

namespace {

void ReaderThread(void* arg) {
    qxThread::SetCurrentName("qv-errorlog");
    auto* holder = static_cast<std::shared_ptr<ErrorLogCollector::Reader>*>(arg);
    // The thread takes its own share of the reader and frees the heap holder that Start made. This
    // share keeps the reader alive when StopReader has timed out and the collector has dropped its
    // own.
    std::shared_ptr<ErrorLogCollector::Reader> reader = *holder;
    delete holder;
    reader->Run();
    // The results stay with the shared reader until the collector lets go of it.
    reader->ended.Signal();
    s_liveReaders.fetch_sub(1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The collector

ErrorLogCollector::ErrorLogCollector(const ConnectionDetails& server, ErrorLogStore& store)
    : m_server(server), m_store(store), m_factory(DefaultErrorLogCloudClientFactory()) {
    const char* error = nullptr;
    int offset = 0;
    m_errorPattern = RegexCompile(kErrorLinePattern, PCRE_CASELESS, &error, &offset);
    // A failed compile does not stop the collector: size and access are still collected, while
    // CollectErrorLine drops each line it gets.
    if (!m_errorPattern) m_regexError.Sprintf("PCRE compilation failed at offset %d: %s", offset, error ? error : "");
}

ErrorLogCollector::~ErrorLogCollector() {
    // The order matters: the reader thread goes first, then m_reader, which was given a plain
    // pointer to m_sftp, then m_sftp, which was built on a plain pointer to the session. The
    // socket leaves m_cutter before the session goes.
    StopReader();
    CloseReader();
    m_cutter.Remove(m_sshSocket);
    m_sftp.reset();
    m_sshSession.reset();
    RegexFree(m_errorPattern);
}

int ErrorLogCollector::LiveReaderCount() { return s_liveReaders.load(); }

int ErrorLogCollector::GetReaderPassesForTest() {
    std::shared_ptr<Reader> reader = m_cloudReader;
    if (!reader) return -1;
    std::lock_guard<std::mutex> guard(reader->lock);
    return reader->passes;
}

void ErrorLogCollector::SetReaderPausesForTest(uint32_t intervalMs, uint32_t retryMs) {
    s_readerIntervalMs.store(intervalMs ? intervalMs : kReaderIntervalMs);
    s_firstPassRetryMs.store(retryMs ? retryMs : kFirstPassRetryMs);
}

// A collector without a stop event counts as not stopped, the reverse of the Reader's rule, where
// null means the collector has let go.
int ErrorLogCollector::Stopped() const { return m_stop && m_stop->Wait(0) ? 1 : 0; }

int ErrorLogCollector::Store(const char* figure, const char* value) {
    qxString name;
    name.Sprintf("%s%s", kPrefix, figure);
    qxString text(value);
    return m_store.StoreErrorLogValue(name, text) ? 1 : 0;
}

int ErrorLogCollector::Start(qxEvent* stop) {
    m_stop = stop;
    const int kind = m_server.is_rds;
    if (kind == 0) return InitMySQLErrorLog();
    if (kind != 1 && kind != 2 && kind != 3 && kind != 4) return 1;
    // A second Start keeps the running reader instead of making another.
    if (m_cloudReader) return 1;

    auto reader = std::make_shared<Reader>();
    // Kinds 1 and 2 share one reader kind: StoreRdsErrorLogResults asks for kind 1 in both cases
    // and would find no match without this.
    reader->kind = kind == 2 ? 1 : kind;
    // The settings are copied because the thread can outlive the collector when StopReader times
    // out, so it must not read m_server.
    reader->serverName = m_server.name.GetText();
    reader->aws.aws_dbidentifier.SetAs(m_server.aws.aws_dbidentifier);
    reader->aws.aws_region.SetAs(m_server.aws.aws_region);
    reader->aws.aws_access_key.SetAs(m_server.aws.aws_access_key);
    reader->aws.aws_secret_key.SetAs(m_server.aws.aws_secret_key);
    reader->gcsInstance = m_server.gcs_instance_name.GetText();
    reader->gcsKey = m_server.gcs_private_key_file_content.GetText();
    reader->skyDataSource = m_server.sky_server_datasource_id.GetText();
    reader->skyApiKey = m_server.sky_api_key.GetText();
    reader->stop = stop;
    reader->client = m_factory ? m_factory() : nullptr;
    if (!reader->client) return 0;

    auto* arg = new std::shared_ptr<Reader>(reader);
    // Counted before Create, because the new thread may finish and count itself out before Create
    // returns. On failure both the count and the holder are taken back here, as no thread will do
    // it.
    s_liveReaders.fetch_add(1);
    if (!reader->thread.Create(PR_USER_THREAD, ReaderThread, arg, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                               PR_JOINABLE_THREAD, kReaderStackSize)) {
        s_liveReaders.fetch_sub(1);
        delete arg;
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "Unable to start the error log reader");
        return 0;
    }
    m_cloudReader = reader;
    return 1;
}

int ErrorLogCollector::StopReader(uint32_t timeoutMs) {
    if (!m_cloudReader) return 1;
    std::shared_ptr<Reader> reader = m_cloudReader;
    // cancel comes first: a reader between two wait slices then returns at once and does not take
    // stopGuard again, which lets the exclusive lock below through.
    reader->cancel.store(true);
    {
        // From here on the reader never touches the collection thread's stop event.
        std::unique_lock<std::shared_mutex> guard(reader->stopGuard);
        reader->stop = nullptr;
    }
    if (!reader->ended.Wait(timeoutMs)) {
        // Still inside a provider call: it ends on its own (it holds the shared reader).
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "The error log reader did not end in %u ms",
                   timeoutMs);
        m_cloudReader.reset();
        return 0;
    }
    reader->thread.Join();
    m_cloudReader.reset();
    return 1;
}

int ErrorLogCollector::CollectCycle() {
    switch (m_server.is_rds) {
    case 1:
    case 2:
        return StoreRdsErrorLogResults();
    case 3:
        return StoreGcsErrorLogResults();
    case 4:
        return StoreSkyErrorLogResults();
    default:
        return CollectErrorLog();
    }
}

int ErrorLogCollector::StoreRdsErrorLogResults() { return StoreCloudResults(1); }
int ErrorLogCollector::StoreGcsErrorLogResults() { return StoreCloudResults(3); }
int ErrorLogCollector::StoreSkyErrorLogResults() { return StoreCloudResults(4); }

int ErrorLogCollector::StoreCloudResults(int kind) {
    std::shared_ptr<Reader> reader = m_cloudReader;
    if (!reader || reader->kind != kind) return 1;
    std::vector<std::pair<std::string, std::string>> entries;
    uint64_t generation;
    int done;
    {
        std::lock_guard<std::mutex> guard(reader->lock);
        if (reader->results.empty() || reader->stored == 1) return 1;
        // Works on a copy so that the store is written without the lock; otherwise a slow store
        // would hold up the reader's pass.
        entries.assign(reader->results.begin(), reader->results.end());
        generation = reader->generation;
        done = reader->done;
    }
    const std::string accessibleKey = Name(kIsAccessible);
    const std::string* accessible = nullptr;
    for (const auto& entry : entries) {
        if (strcasecmp(entry.first.c_str(), accessibleKey.c_str()) == 0) accessible = &entry.second;
    }
    int ok = 1;
    if (accessible && *accessible == "No") {
        ok = Store(kIsAccessible, "No");
    } else if (done == 1 && accessible && *accessible == "Yes") {
        for (const auto& entry : entries) {
            qxString name(entry.first.c_str());
            qxString value(entry.second.c_str());
            if (!m_store.StoreErrorLogValue(name, value)) {
                ok = 0;
                break;
            }
        }
    } else if (done == 0 && !accessible) {
        // The first pass is still running: look again in the next cycle.
        return 1;
    }
    // After a failed write stored stays 0, so the next cycle offers the whole set again, including
    // figures already written.
    if (!ok) return 0;
    std::lock_guard<std::mutex> guard(reader->lock);
    // A pass that wrote new results meanwhile is handed over in the next cycle.
    if (reader->generation == generation) reader->stored = 1;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// File and SFTP

void ErrorLogCollector::CloseReader() {
    if (m_reader && m_errorLogOpen) m_reader->Close();
    m_errorLogOpen = 0;
    m_reader.reset();
}

int ErrorLogCollector::ConnectUsingSFTP() {
    const ConnectionDetails& s = m_server;
    // SFTP runs on the SSH session, so it is stopped before the session is disconnected.
    if (m_sftp) m_sftp->Stop();
    if (!m_sshSession) m_sshSession = std::make_unique<qxSshSession>(g_MainLog, ServerName(s));
    // The socket leaves m_cutter before the disconnect closes it: the system may give the same
    // descriptor number to another connection, which a stale entry would then refer to.
    m_cutter.Remove(m_sshSocket);
    m_sshSocket = -1;
    m_sshSession->Disconnect();
    int connected = ConnectSystemSsh(*m_sshSession, s);
    if (!connected) {
        qxLogError(kSource, __LINE__, -1, ServerName(s), "ConnectUsingSFTP: Unable to connect to SSHD");
        return 0;
    }
    m_sshSocket = m_sshSession->GetSocket();
    m_cutter.Add(m_sshSocket);
    if (Stopped()) return 0;
    if (!m_sftp) m_sftp = std::make_unique<qxSftp>(m_sshSession.get(), g_MainLog, ServerName(s));
    if (!m_sftp->SftpStart()) {
        qxLogError(kSource, __LINE__, -1, ServerName(s), "ConnectUsingSFTP: %s", m_sftp->GetErrorText());
        return 0;
    }
    return 1;
}

int ErrorLogCollector::PrepareErrorLogReader() {
    if (!m_server.mysqlerr_logpath.GetLength()) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "The MySQL error log file name is empty");
        return 0;
    }
    m_overSftp = m_server.errfileread_directorsftp != 1 ? 1 : 0;
    m_errorLogPath.SetAs(m_server.mysqlerr_logpath);
    // The old reader goes before ConnectUsingSFTP stops the m_sftp it points to.
    CloseReader();
    if (m_overSftp) {
        if (!ConnectUsingSFTP()) return 0;
        m_reader = std::make_unique<FileReaderSFTP>(g_MainLog, ServerName(m_server));
        m_reader->SetSftp(m_sftp.get());
    } else {
        m_reader = std::make_unique<FileReaderDirect>(g_MainLog, ServerName(m_server));
    }
    return 1;
}

int ErrorLogCollector::InitMySQLErrorLog() {
    // Builds a new reader on each call, and over SFTP a new login, so the open below finds the
    // file the path names now, also after a rotation.
    if (!PrepareErrorLogReader()) {
        m_errorLogOpen = 0;
        return 0;
    }
    if (Stopped()) return 0;
    if (m_reader->Open(m_errorLogPath)) {
        m_errorLogOpen = 1;
        return 1;
    }
    m_errorLogOpen = 0;
    // Why, and where it was looked for, so that the log line says what to change.
    qxString where;
    if (m_overSftp)
        where.Sprintf("read over SFTP as %s@%s:%d", m_server.username_system.GetText(), m_server.host_system.GetText(),
                      m_server.port_system);
    else
        where.SetAs("read as a file of the Qorval host");
    qxLogError(kSource, __LINE__, -1, ServerName(m_server),
               "InitMySQLErrorLog: Unable to open MySQL error log '%s' -- %s (%s)", m_errorLogPath.GetText(),
               m_reader->GetOpenReason(), where.GetText());
    return 0;
}

int ErrorLogCollector::CollectErrorLog() {
    m_lastErrors.clear();
    m_bytesRead = 0;
    if (!InitMySQLErrorLog()) return Store(kIsAccessible, "No");
    if (Stopped()) return 0;
    // A failed seek gets one retry with a newly opened reader, and only a failure of that open
    // stores "No".
    if (m_reader->Seek(0, SEEK_SET) < 0) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "Error reading MySQL Error Log");
        if (!InitMySQLErrorLog()) return Store(kIsAccessible, "No");
    }

    qxString stored;
    m_store.GetStoredErrorLogValue(qxString(Name(kTotalSize).c_str()), stored);
    // The size stored by an earlier cycle is the only mark of how far the log was read. Without
    // one it is 0, so a first cycle treats the whole log as new, limited by kMaxReadBytes.
    const int64_t previous = stored.GetLength() ? strtoll(stored.GetText(), nullptr, 10) : 0;
    m_errorLogSize = m_reader->GetSize();
    char size[32];
    snprintf(size, sizeof size, "%" PRId64, m_errorLogSize);
    if (!Store(kTotalSize, size)) return 0;

    // With an unchanged size no log text is read, m_lastErrors stays empty, and Last_error is
    // stored as an empty text below.
    if (m_errorLogSize == previous) {
        if (!Store(kSizeChanged, "No")) return 0;
    } else {
        if (!Store(kSizeChanged, "Yes")) return 0;
        const int64_t delta = m_errorLogSize - previous;
        int64_t offset;
        if (delta > 0) {
            // Growth from 1000 to 1500 gives delta 500 and offset 1000, provided 500 is below
            // kMaxReadBytes. Larger growth skips ahead to the last kMaxReadBytes, so the first
            // line read may be cut.
            offset = m_errorLogSize - (delta < kMaxReadBytes ? delta : static_cast<int64_t>(kMaxReadBytes));
        } else {
            // Rotated or truncated: the end of the new log.
            offset = m_errorLogSize > kMaxReadBytes ? m_errorLogSize - kMaxReadBytes : 0;
        }
        ParseErrorLog(offset);
    }

    std::string tail;
    TailErrorText(m_lastErrors, tail, kMaxLastErrorChars);
    qxString escaped;
    HtmlEscape(tail, escaped);
    if (!Store(kLastError, escaped.GetText())) return 0;
    // Written last, so "Yes" is stored only after the other figures were.
    return Store(kIsAccessible, "Yes");
}

int ErrorLogCollector::ParseErrorLog(int64_t offset) {
    m_partialLine.clear();
    if (m_reader->Seek(offset, SEEK_SET) < 0) {
        qxLogError(kSource, __LINE__, -1, ServerName(m_server), "ParseErrorLog: Error reading MySQL Error Log");
        return 0;
    }
    std::vector<char> buffer(kChunkBytes + 1, 0);
    // The size taken before the read is the limit: lines the server appends meanwhile wait for the
    // next cycle, whose delta starts there.
    while (offset < m_errorLogSize) {
        if (Stopped()) break;
        const int64_t left = m_errorLogSize - offset;
        const int want = left < kChunkBytes ? static_cast<int>(left) : static_cast<int>(kChunkBytes);
        const int n = m_reader->Read(buffer.data(), want);
        if (n <= 0) break;
        m_bytesRead += n;
        std::string text;
        // Takes the unfinished line of the previous chunk and leaves m_partialLine empty. A line
        // split as "a [ERR" and "OR] b" over two chunks is so matched as one.
        text.swap(m_partialLine);
        text.append(buffer.data(), static_cast<size_t>(n));
        SplitErrorLogLines(text);
        offset += n;
        if (offset >= m_errorLogSize) {
            // The end of the log: its last line, also without a line feed.
            if (!m_partialLine.empty()) CollectErrorLine(m_partialLine);
            m_partialLine.clear();
            break;
        }
        if (m_reader->Seek(offset, SEEK_SET) < 0) {
            qxLogError(kSource, __LINE__, -1, ServerName(m_server), "Error reading MySQL Error Log");
            break;
        }
    }
    return 1;
}

void ErrorLogCollector::SplitErrorLogLines(const std::string& text) {
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // For "x", an empty line and "y" without a line feed, "x" is collected, the empty line
            // is skipped and "y" is kept here. Text that ends in a line feed leaves an empty
            // partial line.
            m_partialLine.assign(text, start, std::string::npos);
            return;
        }
        if (end > start) CollectErrorLine(text.substr(start, end - start));
        start = end + 1;
    }
}

void ErrorLogCollector::CollectErrorLine(const std::string& line) {
    if (!m_errorPattern) return;  // m_regexError says why
    int vector[kRegexVectorSize];
    if (RegexExec(m_errorPattern, nullptr, line.data(), static_cast<int>(line.size()), 0, 0, vector,
                  kRegexVectorSize) < 0)
        return;
    if (!m_lastErrors.empty()) m_lastErrors += "\n";
    m_lastErrors += line;
    size_t first = m_lastErrors.find_first_not_of(" \t\r\n");
    m_lastErrors.erase(0, first == std::string::npos ? m_lastErrors.size() : first);
}

void ErrorLogCollector::TailErrorText(const std::string& text, std::string& out, size_t n) {
    if (text.size() <= n) {
        out = text;
        return;
    }
    // Cuts by bytes, then drops everything up to the first line feed, as the cut can fall inside a
    // line. With n 6, the lines "first" and "last" (10 bytes joined) leave "t", a line feed and
    // "last", which gives "last".
    std::string tail = text.substr(text.size() - n);
    size_t newline = tail.find('\n');
    if (newline != std::string::npos) {
        out = tail.substr(newline + 1);
        return;
    }
    // No line start within reach: at least do not begin inside a UTF-8 sequence.
    size_t skip = 0;
    while (skip < tail.size() && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the cut leaves only the second
    // byte of a two-byte character at the front, skip is 1 and the text begins with the next
    // character.
    out = tail.substr(skip);
}
