// qxLogger: one log file. Every line is formatted first, then the file is opened,
// appended and closed under the logger's lock, so the file may be moved or removed
// while the process runs and lines of concurrent threads never mix.
#include "src/qxlogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

qxLogger* g_MainLog = nullptr;
qxLogger* g_ResponseLog = nullptr;
qxLogger* g_RequestLog = nullptr;
qxLogger* g_SQLiteProfileLog = nullptr;

namespace {

constexpr size_t kTailWindow = 8192;
const char kTailHeading[] = "Last 8KB\n";

std::atomic<time_t (*)()> s_clock{nullptr};

thread_local int t_foldRepeats = 0;
thread_local const char* t_foldScope = "";

// A serial number per thread that folds (thread ids are reused, these are not).
std::atomic<uint64_t> s_threadSerials{0};
uint64_t ThreadSerial() {
    thread_local uint64_t serial = 0;
    if (!serial) serial = ++s_threadSerials;
    return serial;
}

time_t Now() {
    time_t (*clock)() = s_clock.load(std::memory_order_relaxed);
    return clock ? clock() : time(nullptr);
}

// "YYYY-MM-DD hh:mm:ss" in local time.
void FormatLocalTime(char (&out)[80]) {
    time_t t = Now();
    struct tm tm;
    if (!localtime_r(&t, &tm)) memset(&tm, 0, sizeof(tm));
    snprintf(out, sizeof(out), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
}

unsigned ThreadTag() {
    thread_local unsigned tid = static_cast<unsigned>(gettid());
    return tid;
}

// A log line never carries control characters but tab; the final line feed stays.
void StripControls(char* text, size_t n) {
    if (n && text[n - 1] == '\n') --n;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) text[i] = ' ';
    }
}

int OpenAppend(const char* path) {
    if (!*path) return -1;
    int fd;
    do {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes at offset (fewer at the end of the file); -1 on error.
ssize_t ReadAt(int fd, char* buf, size_t n, off_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Appends bytes up to the first zero byte.
void AddUpToZero(qxString& out, const char* bytes, size_t n) {
    const void* zero = memchr(bytes, 0, n);
    if (zero) n = static_cast<size_t>(static_cast<const char*>(zero) - bytes);
    out.Add(bytes, static_cast<int>(n));
}

}  // namespace

void qxLogger::SetClockForTest(time_t (*clock)()) { s_clock.store(clock, std::memory_order_relaxed); }

qxLogger::qxLogger(const char* tag) : m_tag(tag) { tzset(); }

qxLogger::~qxLogger() { WriteRepeats(); }

void qxLogger::SetPath(const char* path) { m_path.SetAs(path, -1); }

void qxLogger::SetPath(const qxString& path) { m_path.SetAs(path); }

int qxLogger::Write(const char* format, ...) {
    // Format outside the lock: on the stack when the line is short.
    char stackLine[2048];
    char* line = stackLine;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(stackLine, sizeof(stackLine), format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        return 0;
    }
    size_t len = static_cast<size_t>(n);
    if (len >= sizeof(stackLine)) {
        char* big = static_cast<char*>(malloc(len + 1));
        if (big) {
            vsnprintf(big, len + 1, format, args);
            line = big;
        } else {
            len = sizeof(stackLine) - 1;  // keep what fitted rather than nothing
        }
    }
    va_end(args);
    StripControls(line, len);

    int written = 0;
    m_lock.Lock();
    int fd = OpenAppend(m_path.GetText());
    if (fd >= 0) {
        if (WriteAll(fd, line, len)) written = static_cast<int>(len);
        close(fd);
    }
    m_lock.Unlock();
    if (line != stackLine) free(line);
    return written;
}

void qxLogger::FoldRepeatsOnThisThread(int on) { t_foldRepeats = on ? 1 : 0; }

int qxLogger::FoldsRepeatsOnThisThread() { return t_foldRepeats; }

qxLogger::FoldScope::FoldScope(const char* scope) : m_before(t_foldRepeats), m_beforeScope(t_foldScope) {
    t_foldRepeats = 1;
    t_foldScope = scope ? scope : "";
}

qxLogger::FoldScope::~FoldScope() {
    // The thread stops folding: the counts it has not written yet are written now.
    if (!m_before && g_MainLog) g_MainLog->WriteRepeatsOfThisThread();
    t_foldRepeats = m_before;
    t_foldScope = m_beforeScope;
}

namespace {

// The key of a folded line: scope, server, source, line, code and message, each ended by a NUL
// but the message.
std::string RepeatKey(const char* scope, const char* server, const char* source, int line, int code,
                      const std::string& message) {
    std::string key;
    key.reserve(message.size() + 64);
    key.append(scope).append(1, '\0');
    key.append(server ? server : "").append(1, '\0').append(source ? source : "").append(1, '\0');
    key.append(std::to_string(line)).append(1, '\0').append(std::to_string(code)).append(1, '\0').append(message);
    return key;
}

}  // namespace

void qxLogger::AppendRepeatSuffix(const Repeat& r, std::string& message) {
    struct tm tm;
    if (!localtime_r(&r.firstSuppressed, &tm)) memset(&tm, 0, sizeof(tm));
    char suffix[96];
    snprintf(suffix, sizeof(suffix), " [repeated %ld times since %04d-%02d-%02d %02d:%02d:%02d]", r.count,
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    message.append(suffix);
}

uint64_t qxLogger::RepeatMark() {
    std::lock_guard<std::mutex> guard(m_repeatLock);
    return m_repeatSequence;
}

void qxLogger::TakePending(const std::string& key, const Repeat& r, std::vector<std::string>& pending) {
    if (r.count <= 0) return;
    std::string line = key;
    AppendRepeatSuffix(r, line);
    pending.push_back(std::move(line));
}

void qxLogger::WritePending(const std::vector<std::string>& pending) {
    for (const std::string& key : pending) {
        // scope, server, source, line, code, message
        const char* part[6];
        size_t at = 0;
        for (int i = 0; i < 6; ++i) {
            part[i] = key.c_str() + at;
            if (i < 5) at = key.find('\0', at) + 1;
        }
        WriteErrorLine(part[2], atoi(part[3]), atoi(part[4]), part[5], *part[1] ? part[1] : nullptr);
    }
}

void qxLogger::ForgetRepeats(const char* server, uint64_t mark) {
    std::string prefix(t_foldScope);
    prefix.append(1, '\0').append(server ? server : "").append(1, '\0');
    std::vector<std::string> pending;  // keys with their message and suffix
    {
        std::lock_guard<std::mutex> guard(m_repeatLock);
        for (auto it = m_repeats.begin(); it != m_repeats.end();) {
            if (it->second.seen > mark || it->first.compare(0, prefix.size(), prefix) != 0) {
                ++it;
                continue;
            }
            TakePending(it->first, it->second, pending);
            it = m_repeats.erase(it);
        }
    }
    WritePending(pending);
}

void qxLogger::WriteRepeatsOf(uint64_t thread) {
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> guard(m_repeatLock);
        for (auto it = m_repeats.begin(); it != m_repeats.end();) {
            if (thread && it->second.thread != thread) {
                ++it;
                continue;
            }
            TakePending(it->first, it->second, pending);
            it = m_repeats.erase(it);
        }
    }
    WritePending(pending);
}

void qxLogger::WriteRepeats() { WriteRepeatsOf(0); }

void qxLogger::WriteRepeatsOfThisThread() { WriteRepeatsOf(ThreadSerial()); }

int qxLogger::PassRepeat(const char* source, int line, int code, const char* server, std::string& message,
                         std::vector<std::string>& pending) {
    std::string key = RepeatKey(t_foldScope, server, source, line, code, message);
    const time_t now = Now();
    const uint64_t thread = ThreadSerial();
    std::lock_guard<std::mutex> guard(m_repeatLock);
    const uint64_t seen = ++m_repeatSequence;
    auto found = m_repeats.find(key);
    if (found != m_repeats.end()) {
        Repeat& r = found->second;
        r.seen = seen;
        r.thread = thread;
        // A clock set back starts a new window.
        if (now >= r.written && now - r.written < RepeatWindowSeconds) {
            if (r.count++ == 0) r.firstSuppressed = now;
            return 0;
        }
        if (r.count > 0) AppendRepeatSuffix(r, message);
        r.written = now;
        r.count = 0;
        r.firstSuppressed = 0;
        return 1;
    }
    if (m_repeats.size() >= MaxRepeatKeys) {
        // Lines whose window has passed are forgotten first (their next line is written anyway);
        // with none, everything. A count not yet written is written as its line is forgotten.
        for (auto it = m_repeats.begin(); it != m_repeats.end();) {
            if (now - it->second.written < RepeatWindowSeconds) {
                ++it;
                continue;
            }
            TakePending(it->first, it->second, pending);
            it = m_repeats.erase(it);
        }
        if (m_repeats.size() >= MaxRepeatKeys) {
            for (const auto& entry : m_repeats) TakePending(entry.first, entry.second, pending);
            m_repeats.clear();
        }
    }
    Repeat fresh;
    fresh.written = now;
    fresh.seen = seen;
    fresh.thread = thread;
    m_repeats.emplace(std::move(key), fresh);
    return 1;
}

void qxLogger::Log(const char* source, int line, int code, const char* message, const char* server) {
    std::string folded;
    if (t_foldRepeats) {
        folded = message ? message : "";
        std::vector<std::string> pending;
        const int pass = PassRepeat(source, line, code, server, folded, pending);
        WritePending(pending);
        if (!pass) return;
        message = folded.c_str();
    }
    WriteErrorLine(source, line, code, message, server);
}

void qxLogger::WriteErrorLine(const char* source, int line, int code, const char* message, const char* server) {
    char when[80];
    FormatLocalTime(when);
    Write("[%s] [%s] [T: %u] %s%s%s%s(%d) ErrCode:%d ErrMsg:%s\n", m_tag.GetText(), when, ThreadTag(),
          server ? "[Server: " : "", server ? server : "", server ? "] " : "", source ? source : "", line, code,
          message ? message : "");
}

void qxLogger::Msg(const char* text) {
    char when[80];
    FormatLocalTime(when);
    Write("[%s] [%s] Msg:%s\n", m_tag.GetText(), when, text ? text : "");
}

void qxLogger::LogIfServer(const qxString* filter, const char* source, int line, const char* message,
                           const char* server) {
    if (!filter || !server || filter->GetLength() == 0) return;
    if (!filter->EqualsNoCase(server)) return;
    // Debug lines repeat by design: never folded.
    const int fold = t_foldRepeats;
    t_foldRepeats = 0;
    Log(source, line, -1, message, server);
    t_foldRepeats = fold;
}

void qxLogger::AppendRaw(const char* bytes, size_t count) {
    m_lock.Lock();
    int fd = OpenAppend(m_path.GetText());
    if (fd >= 0) {
        struct iovec parts[2];
        parts[0].iov_base = const_cast<char*>(bytes);
        parts[0].iov_len = bytes ? count : 0;
        parts[1].iov_base = const_cast<char*>("\n");
        parts[1].iov_len = 1;
        ssize_t w;
        do {
            w = writev(fd, parts, 2);
        } while (w < 0 && errno == EINTR);
        // A short write (full disk, signal) finishes piece by piece.
        if (w >= 0 && static_cast<size_t>(w) < parts[0].iov_len + 1) {
            size_t done = static_cast<size_t>(w);
            if (done < parts[0].iov_len) {
                if (WriteAll(fd, bytes + done, parts[0].iov_len - done)) WriteAll(fd, "\n", 1);
            } else {
                WriteAll(fd, "\n", 1);
            }
        }
        close(fd);
    }
    m_lock.Unlock();
}

int qxLogger::ReadTail(qxString& out) {
    m_lock.Lock();
    out.Clear();
    int fd = *m_path.GetText() ? open(m_path.GetText(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        m_lock.Unlock();
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) == 0) {
        size_t size = static_cast<size_t>(st.st_size);
        char window[kTailWindow];
        if (size < kTailWindow) {
            ssize_t got = ReadAt(fd, window, size, 0);
            if (got > 0) AddUpToZero(out, window, static_cast<size_t>(got));
        } else {
            ssize_t got = ReadAt(fd, window, kTailWindow, static_cast<off_t>(size - kTailWindow));
            if (got > 0) {
                size_t n = static_cast<size_t>(got);
                // The first line start in the window; without one the text after the first
                // line feed, and without a line feed the whole window.
                size_t from = n;
                for (size_t i = 0; i + 1 < n; ++i) {
                    if (window[i] == '\n' && window[i + 1] == '[') {
                        from = i + 1;
                        break;
                    }
                }
                if (from == n) {
                    const char* lf = static_cast<const char*>(memchr(window, '\n', n));
                    from = lf ? static_cast<size_t>(lf + 1 - window) : 0;
                }
                out.Add(kTailHeading, -1);
                AddUpToZero(out, window + from, n - from);
            }
        }
    }
    close(fd);
    m_lock.Unlock();
    return 1;
}

int qxLogger::Truncate() {
    // A cleared log starts its folding anew: the next of each line is written at once. The
    // counts not yet written go into the emptied file (the lines they count came after the
    // last written one).
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> guard(m_repeatLock);
        for (const auto& entry : m_repeats) TakePending(entry.first, entry.second, pending);
        m_repeats.clear();
    }
    m_lock.Lock();
    int fd = *m_path.GetText() ? open(m_path.GetText(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    int ok = fd >= 0 ? 1 : 0;
    if (fd >= 0) close(fd);
    m_lock.Unlock();
    WritePending(pending);
    return ok;
}

void qxLogError(const char* source, int line, int code, const char* server, const char* format, ...) {
    qxLogger* log = g_MainLog;
    if (!log) return;
    qxString message;
    va_list args;
    va_start(args, format);
    message.vSprintf(format, args);
    va_end(args);
    log->Log(source, line, code, message.GetText(), server);
}

void qxLogMsg(const char* text) {
    if (g_MainLog) g_MainLog->Msg(text);
}
