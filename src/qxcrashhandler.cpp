// qxCrashHandler: crash reports. Everything the signal handler reads is prepared at install
// time in fixed buffers of one process-wide record; the handler itself only uses
// async-signal-safe calls (open, write, close, time, sigaction, raise) plus backtrace and
// backtrace_symbols_fd, which are safe once libgcc is loaded (Install loads it).
#include "src/qxcrashhandler.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "platform/qxtrace.h"

namespace {

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr int kMaxDumps = 1000;
constexpr int kMaxFrames = 64;
const char kDumpInfix[] = " Dump_";
const char kMainLogName[] = "Qorval.log";

// Room for the handler: backtrace_symbols_fd and the report writer, also under the sanitizers.
size_t AltStackSize() {
    long min = sysconf(_SC_SIGSTKSZ);
    size_t size = 256 * 1024;
    if (min > 0) size += static_cast<size_t>(min);
    return size;
}

// The main log's path, double-buffered so SetLogPath never changes the text the handler may
// be reading.
struct LogTarget {
    char path[2][PATH_MAX];
    std::atomic<int> current{0};
};

struct CrashState {
    std::atomic<bool> installed{false};
    const qxCrashHandler* owner = nullptr;
    pthread_t installThread{};

    // The report's file is created only when a crash happens (open() is async-signal-safe):
    // dumpPath is the first free numbered name, found at install; when a crash finds it taken
    // after all, or no numbered name was free, the fixed fallback name is overwritten.
    char dumpPath[PATH_MAX] = "";
    char fallbackPath[PATH_MAX] = "";
    bool dumpIsFallback = false;
    char appName[256] = "";
    char logTag[64] = "";
    // "%s crashed!, dump file saved as %s" and "Failed to save %s dump file!", without
    // control characters (they also go into the log).
    char crashedText[PATH_MAX + 320] = "";
    char crashedFallbackText[PATH_MAX + 320] = "";
    char failedText[320] = "";
    LogTarget log;
    // Local time's distance from UTC when the handler was installed (localtime_r is not
    // async-signal-safe).
    long utcOffset = 0;

    void* altStack = nullptr;
    size_t altStackSize = 0;
    stack_t previousStack{};
    bool previousStackSaved = false;
    struct sigaction previous[kSignalCount];
};

CrashState& State() {
    static CrashState* state = new CrashState();  // never freed: a late crash may still read it
    return *state;
}

std::atomic<pid_t> g_crashingThread{0};

// Copies text into out, cut to fit.
void CopyText(char* out, size_t size, const char* text) {
    size_t n = text ? strnlen(text, size - 1) : 0;
    if (n) memcpy(out, text, n);
    out[n] = '\0';
}

void StripControls(char* text) {
    for (; *text; ++text) {
        unsigned char c = static_cast<unsigned char>(*text);
        if ((c < 0x20 && c != '\t') || c == 0x7f) *text = ' ';
    }
}

long LocalUtcOffset() {
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) return 0;
    return tm.tm_gmtoff;
}

// ---- Async-signal-safe output ----------------------------------------------------------

bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Collects text in a buffer on the (alternate) stack and writes it out when full.
class Writer {
public:
    explicit Writer(int fd) : m_fd(fd) {}
    ~Writer() { Flush(); }

    Writer& Text(const char* text) {
        while (text && *text) Char(*text++);
        return *this;
    }
    Writer& Char(char c) {
        if (m_used == sizeof(m_buf)) Flush();
        m_buf[m_used++] = c;
        return *this;
    }
    Writer& Dec(long long value) {
        char digits[24];
        int n = 0;
        unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                         : static_cast<unsigned long long>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        if (value < 0) Char('-');
        while (n) Char(digits[--n]);
        return *this;
    }
    Writer& Dec2(int value) { return Char(static_cast<char>('0' + value / 10 % 10)).Char(static_cast<char>('0' + value % 10)); }
    // "0x" and 16 hexadecimal digits.
    Writer& Hex(uintptr_t value) {
        static const char kDigits[] = "0123456789abcdef";
        Text("0x");
        for (int shift = 60; shift >= 0; shift -= 4) Char(kDigits[(static_cast<uint64_t>(value) >> shift) & 0xf]);
        return *this;
    }
    // "YYYY-MM-DD hh:mm:ss" of t shifted by offset seconds.
    Writer& Time(time_t t, long offset) {
        long long s = static_cast<long long>(t) + offset;
        long long days = s / 86400;
        long long rest = s % 86400;
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
        long long z = days + 719468;
        long long era = (z >= 0 ? z : z - 146096) / 146097;
        long long doe = z - era * 146097;
        long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        long long mp = (5 * doy + 2) / 153;
        int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
        int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
        long long year = yoe + era * 400 + (month <= 2);
        Dec(year).Char('-').Dec2(month).Char('-').Dec2(day).Char(' ');
        int secs = static_cast<int>(rest);
        return Dec2(secs / 3600).Char(':').Dec2(secs / 60 % 60).Char(':').Dec2(secs % 60);
    }
    bool Flush() {
        if (m_used && m_ok) m_ok = WriteAll(m_fd, m_buf, m_used);
        m_used = 0;
        return m_ok;
    }
    bool Ok() const { return m_ok; }

private:
    int m_fd;
    char m_buf[512];
    size_t m_used = 0;
    bool m_ok = true;
};

const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

uintptr_t InstructionPointer(const void* context) {
    if (!context) return 0;
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// Copies a small file (here /proc/self/maps) into the report.
bool CopyFile(const char* path, int out) {
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return true;  // nothing to add, not a failed dump
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t r = read(in, buf, sizeof(buf));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (!WriteAll(out, buf, static_cast<size_t>(r))) {
            ok = false;
            break;
        }
    }
    close(in);
    return ok;
}

bool WriteReport(int fd, int sig, const siginfo_t* info, const void* context) {
    CrashState& s = State();
    uintptr_t ip = InstructionPointer(context);
    // Faults the kernel raises carry the faulting address; abort() and kill() do not.
    bool fromKernel = info && info->si_code > 0 && sig != SIGABRT;
    uintptr_t address = fromKernel ? reinterpret_cast<uintptr_t>(info->si_addr) : ip;
    {
        Writer w(fd);
        w.Text(s.appName).Text(" crash report\n");
        w.Text("Time: ").Time(time(nullptr), s.utcOffset).Char('\n');
        w.Text("Signal: ").Text(SignalName(sig)).Text(" (").Dec(sig).Text(")\n");
        w.Text("Code: ").Dec(info ? info->si_code : 0).Char('\n');
        w.Text("Address: ").Hex(address).Char('\n');
        w.Text("Instruction: ").Hex(ip).Char('\n');
        if (info && info->si_code <= 0) w.Text("Sent by process: ").Dec(info->si_pid).Char('\n');
        w.Text("Process: ").Dec(getpid()).Char('\n');
        w.Text("Thread: ").Dec(gettid()).Char('\n');
        w.Text("Backtrace:\n");
        if (!w.Flush()) return false;
    }
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    if (n > 0) backtrace_symbols_fd(frames, n, fd);
    if (!WriteAll(fd, "Memory map:\n", 12)) return false;
    return CopyFile("/proc/self/maps", fd);
}

void WriteMessage(const char* text) {
    CrashState& s = State();
    Writer err(STDERR_FILENO);
    err.Text(text).Char('\n');
    err.Flush();

    const char* logPath = s.log.path[s.log.current.load(std::memory_order_acquire)];
    if (!*logPath) return;
    int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    {
        // The main log's message-line form: "[tag] [time] Msg:text".
        Writer log(fd);
        log.Char('[').Text(s.logTag).Text("] [").Time(time(nullptr), s.utcOffset).Text("] Msg:").Text(text).Char('\n');
    }
    close(fd);
}

void OnCrash(int sig, siginfo_t* info, void* context) {
    int savedErrno = errno;
    pid_t self = gettid();
    pid_t expected = 0;
    if (!g_crashingThread.compare_exchange_strong(expected, self) && expected != self) {
        // Another thread is writing the report and will end the process.
        for (;;) pause();
    }

    CrashState& s = State();
    int fd = -1;
    const char* crashed = s.crashedText;
    if (s.dumpPath[0] && !s.dumpIsFallback)
        fd = open(s.dumpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && s.fallbackPath[0]) {
        fd = open(s.fallbackPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) fchmod(fd, 0600);
        crashed = s.crashedFallbackText;
    }
    bool saved = false;
    if (fd >= 0) {
        saved = WriteReport(fd, sig, info, context);
        if (close(fd) != 0 && errno != EINTR) saved = false;
    }
    WriteMessage(saved ? crashed : s.failedText);

    // End by the same signal: the default action comes back and the signal, blocked while
    // this handler runs, is delivered as soon as it returns.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    errno = savedErrno;
}

// The calling thread's own alternate stack, freed when the thread ends.
struct ThreadStack {
    void* base = nullptr;
    size_t size = 0;
    ~ThreadStack() {
        if (!base) return;
        stack_t off;
        memset(&off, 0, sizeof(off));
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, size);
    }
};

thread_local ThreadStack t_stack;

void* MapStack(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

qxCrashHandler::qxCrashHandler() { qxTrace("qxCrashHandler::qxCrashHandler"); }

qxCrashHandler::~qxCrashHandler() {
    qxTrace("qxCrashHandler::~qxCrashHandler");
    CrashState& s = State();
    if (s.installed.load() && s.owner == this) Uninstall();
}

int qxCrashHandler::Install(const char* dumpDir, const char* appName) {
    qxTrace("qxCrashHandler::Install");
    CrashState& s = State();
    if (s.installed.load()) Uninstall();

    CopyText(s.appName, sizeof(s.appName), appName);
    const char* blank = strrchr(s.appName, ' ');
    CopyText(s.logTag, sizeof(s.logTag), blank ? blank + 1 : s.appName);
    StripControls(s.logTag);
    s.utcOffset = LocalUtcOffset();

    ChooseDumpFile(dumpDir ? dumpDir : "");
    snprintf(s.crashedText, sizeof(s.crashedText), "%s crashed!, dump file saved as %s", s.appName, s.dumpPath);
    StripControls(s.crashedText);
    snprintf(s.crashedFallbackText, sizeof(s.crashedFallbackText), "%s crashed!, dump file saved as %s", s.appName,
             s.fallbackPath);
    StripControls(s.crashedFallbackText);
    snprintf(s.failedText, sizeof(s.failedText), "Failed to save %s dump file!", s.appName);
    StripControls(s.failedText);

    char logPath[PATH_MAX];
    if (dumpDir && *dumpDir && snprintf(logPath, sizeof(logPath), "%s/%s", dumpDir, kMainLogName) < static_cast<int>(sizeof(logPath)))
        SetLogPath(logPath);
    else
        SetLogPath(nullptr);

    // The first backtrace loads the unwinder; the handler must not be the one to do it.
    void* frame[1];
    backtrace(frame, 1);

    s.installThread = pthread_self();
    s.altStackSize = AltStackSize();
    s.altStack = MapStack(s.altStackSize);
    s.previousStackSaved = false;
    if (s.altStack) {
        stack_t ss;
        memset(&ss, 0, sizeof(ss));
        ss.ss_sp = s.altStack;
        ss.ss_size = s.altStackSize;
        if (sigaltstack(&ss, &s.previousStack) == 0) {
            s.previousStackSaved = true;
        } else {
            munmap(s.altStack, s.altStackSize);
            s.altStack = nullptr;
        }
    }

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = OnCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    int installedCount = 0;
    for (int i = 0; i < kSignalCount; ++i) {
        if (sigaction(kSignals[i], &action, &s.previous[i]) == 0) {
            ++installedCount;
        } else {
            memset(&s.previous[i], 0, sizeof(s.previous[i]));
            s.previous[i].sa_handler = SIG_DFL;
        }
    }
    g_crashingThread.store(0);
    s.owner = this;
    s.installed.store(true);
    return installedCount == kSignalCount ? 1 : 0;
}

void qxCrashHandler::Uninstall() {
    CrashState& s = State();
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &s.previous[i], nullptr);
    if (s.altStack && pthread_equal(s.installThread, pthread_self())) {
        if (s.previousStackSaved) {
            sigaltstack(&s.previousStack, nullptr);
        } else {
            stack_t off;
            memset(&off, 0, sizeof(off));
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(s.altStack, s.altStackSize);
    }
    // From another thread the installing thread's stack stays mapped: it may still be in use.
    s.altStack = nullptr;
    s.altStackSize = 0;

    s.dumpPath[0] = '\0';
    s.fallbackPath[0] = '\0';
    s.dumpIsFallback = false;
    s.owner = nullptr;
    s.installed.store(false);
}

void qxCrashHandler::SetLogPath(const char* path) {
    LogTarget& log = State().log;
    int next = 1 - log.current.load(std::memory_order_relaxed);
    CopyText(log.path[next], sizeof(log.path[next]), path);
    log.current.store(next, std::memory_order_release);
}

void qxCrashHandler::DeleteEmptyDumps(const char* dir) {
    if (!dir || !*dir) return;
    DIR* d = opendir(dir);
    if (!d) return;
    int dfd = dirfd(d);
    while (struct dirent* entry = readdir(d)) {
        const char* name = entry->d_name;
        if (name[0] == '.') continue;  // ".", ".." and hidden files
        const char* ext = strrchr(name, '.');
        if (!ext || strcasecmp(ext, ".dmp") != 0) continue;
        struct stat st;
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_size != 0) continue;
        char path[PATH_MAX];
        if (snprintf(path, sizeof(path), "%s/%s", dir, name) >= static_cast<int>(sizeof(path))) continue;
        unlink(path);
    }
    closedir(d);
}

void qxCrashHandler::ChooseDumpFile(const char* dumpDir) {
    CrashState& s = State();
    s.dumpPath[0] = '\0';
    s.fallbackPath[0] = '\0';
    s.dumpIsFallback = false;
    struct stat dirInfo;
    if (!*dumpDir || stat(dumpDir, &dirInfo) != 0 || !S_ISDIR(dirInfo.st_mode)) return;
    DeleteEmptyDumps(dumpDir);

    // Every name taken: one fixed name, overwritten by a crash. It is never relative to the
    // working directory.
    if (snprintf(s.fallbackPath, sizeof(s.fallbackPath), "%s/%s%s%3d", dumpDir, s.appName, kDumpInfix, 0) >=
        static_cast<int>(sizeof(s.fallbackPath))) {
        s.fallbackPath[0] = '\0';
        return;
    }
    char path[PATH_MAX];
    for (int i = 0; i < kMaxDumps; ++i) {
        if (snprintf(path, sizeof(path), "%s/%s%s%03d.dmp", dumpDir, s.appName, kDumpInfix, i) >=
            static_cast<int>(sizeof(path)))
            break;
        struct stat info;
        if (lstat(path, &info) != 0 && errno == ENOENT) {
            CopyText(s.dumpPath, sizeof(s.dumpPath), path);
            return;
        }
    }
    CopyText(s.dumpPath, sizeof(s.dumpPath), s.fallbackPath);
    s.dumpIsFallback = true;
}

int qxCrashHandler::AddThreadStack() {
    if (t_stack.base) return 1;
    size_t size = AltStackSize();
    void* base = MapStack(size);
    if (!base) return 0;
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = base;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(base, size);
        return 0;
    }
    t_stack.base = base;
    t_stack.size = size;
    return 1;
}

const char* qxCrashHandler::GetDumpPath() { return State().dumpPath; }

const char* qxCrashHandler::GetAppName() { return State().appName; }
