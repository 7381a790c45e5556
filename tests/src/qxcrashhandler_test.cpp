// qxCrashHandler: the pre-created dump file and its clean-up, and real crashes in forked
// children (death tests) that must end by their signal and leave a report.
#include "src/qxcrashhandler.h"
#include "src/qxthread.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Dump names, the report's first line and the crash messages are built from this, and the patterns
// below spell it out with escaped dots, so both must change together.
const char kAppName[] = "Qorval 8.9.7";

// A missing file reads as an empty string, so a lost report or log shows up as a failed search
// rather than as an error here.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Returns a sorted set because directory iteration has no fixed order; subdirectories and dot
// files are included.
std::set<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Keeps only the permission bits, without the file type, and gives 0 when the file cannot be
// examined.
unsigned Mode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The number is padded with zeros to three digits: 0 gives "Qorval 8.9.7 Dump_000.dmp".
std::string DumpName(int number) {
    char name[64];
    snprintf(name, sizeof(name), "%s Dump_%03d.dmp", kAppName, number);
    return name;
}

// Gives each test a fresh directory of its own, so dump numbering starts from a known state, and
// removes it with everything in it afterwards.
class CrashHandlerTest : public testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv_crash_XXXXXX";
        // mkdtemp replaces the X characters in place, so the real name can be copied to m_dir only
        // after this call.
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

// ---- Choice of the name, clean-up of empty dumps, nothing made without a crash ----------

struct Existing {
    std::string name;
    int size;  // -1: a directory
};

// afterEnd is compared both while the handler is installed and after it is destroyed, because the
// clean-up is done by Install and the end must change nothing more.
struct PreCreateCase {
    const char* label;
    std::vector<Existing> before;
    int expectedNumber;
    std::set<std::string> afterEnd;
};

// In the last case only Other.DMP goes out of six entries: the extension is matched without regard
// to case, and the others are hidden, not empty, a directory or of another extension.
TEST_F(CrashHandlerTest, ChoosesTheFirstFreeNumberAndCreatesNothingWithoutACrash) {
    const PreCreateCase cases[] = {
        {"empty directory", {}, 0, {}},
        {"non-empty 000 kept, 001 chosen", {{DumpName(0), 5}}, 1, {DumpName(0)}},
        {"empty 000 of an earlier run deleted and taken again", {{DumpName(0), 0}}, 0, {}},
        {"only empty regular .dmp files without a leading dot go",
         {{".old.dmp", 0}, {"Other.DMP", 0}, {"notes.txt", 0}, {"full.dmp", 3}, {"dir.dmp", -1}, {"x.dmp.bak", 0}},
         0,
         {".old.dmp", "notes.txt", "full.dmp", "dir.dmp", "x.dmp.bak"}},
    };
    for (const PreCreateCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The index comes from the element's address, which works only while c is a reference into
        // the array; a copy would give a meaningless number.
        std::string dir = Path(std::to_string(&c - cases));
        ASSERT_TRUE(fs::create_directory(dir));
        for (const Existing& e : c.before) {
            if (e.size < 0)
                fs::create_directory(dir + "/" + e.name);
            else
                WriteFile(dir + "/" + e.name, std::string(static_cast<size_t>(e.size), 'x'));
        }
        std::string expected = dir + "/" + DumpName(c.expectedNumber);
        {
            qxCrashHandler handler;
            EXPECT_EQ(1, handler.Install(dir.c_str(), kAppName));
            EXPECT_EQ(expected, qxCrashHandler::GetDumpPath());
            EXPECT_EQ(std::string(kAppName), qxCrashHandler::GetAppName());
            EXPECT_FALSE(fs::exists(expected)) << "only a crash makes the file";
            EXPECT_EQ(c.afterEnd, Listing(dir));
        }
        EXPECT_EQ(c.afterEnd, Listing(dir));
        // The path is static, so the destructor has to clear it or it would outlive the handler.
        EXPECT_EQ(std::string(), qxCrashHandler::GetDumpPath());
    }
}

TEST_F(CrashHandlerTest, AllThousandNamesTakenUsesTheFallbackInTheSameDirectory) {
    // One byte each is enough to keep these files: Install deletes empty dumps and would then find
    // a free number.
    for (int i = 0; i < 1000; ++i) WriteFile(Path(DumpName(i)), "x");
    const std::string fallback = Path(std::string(kAppName) + " Dump_  0");
    WriteFile(fallback, "old content");
    chmod(fallback.c_str(), 0644);
    {
        qxCrashHandler handler;
        handler.Install(m_dir.c_str(), kAppName);
        EXPECT_EQ(fallback, qxCrashHandler::GetDumpPath());
        // 11 is the length of "old content", so choosing the fallback name has not touched the
        // file.
        EXPECT_EQ(11u, fs::file_size(fallback));  // overwritten only by a crash
    }
    EXPECT_EQ(1001u, Listing(m_dir).size());
}

TEST_F(CrashHandlerTest, MissingDirectoryIsSilentAndNoFileIsCreated) {
    qxCrashHandler handler;
    // Install returns 1 even here, so its result does not tell whether a report can be saved; the
    // empty dump path does.
    EXPECT_EQ(1, handler.Install(Path("missing").c_str(), kAppName));
    EXPECT_EQ(std::string(), qxCrashHandler::GetDumpPath());
    EXPECT_TRUE(Listing(m_dir).empty());
}

// Serves only as a recognisable address for comparing signal actions.
void MarkerHandler(int) {}

TEST_F(CrashHandlerTest, EndRestoresThePreviousSignalActions) {
    struct sigaction marker {}, saved[2];
    marker.sa_handler = MarkerHandler;
    sigemptyset(&marker.sa_mask);
    // The actions found here are kept in saved and put back at the end, since later tests run in
    // the same process.
    ASSERT_EQ(0, sigaction(SIGSEGV, &marker, &saved[0]));
    ASSERT_EQ(0, sigaction(SIGABRT, &marker, &saved[1]));
    {
        qxCrashHandler handler;
        handler.Install(m_dir.c_str(), kAppName);
        struct sigaction now {};
        sigaction(SIGSEGV, nullptr, &now);
        EXPECT_NE(reinterpret_cast<void*>(MarkerHandler), reinterpret_cast<void*>(now.sa_handler));
        // The handler must run on an alternate stack, because after a stack overflow the normal
        // one has no room left for it.
        EXPECT_TRUE(now.sa_flags & SA_ONSTACK);
    }
    for (int sig : {SIGSEGV, SIGABRT}) {
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(reinterpret_cast<void*>(MarkerHandler), reinterpret_cast<void*>(now.sa_handler)) << sig;
    }
    sigaction(SIGSEGV, &saved[0], nullptr);
    sigaction(SIGABRT, &saved[1], nullptr);
}

// ---- Real crashes ----------------------------------------------------------------------

volatile int g_never = 0;

// Volatile, so the compiler cannot treat the write as one to a known bad address and drop or
// change it; the value reappears as 0x0000000000000010 in the report.
volatile uintptr_t g_nearNull = 0x10;

void WriteNearNull() { *reinterpret_cast<volatile int*>(g_nearNull) = 1; }

// Uses at least 2 KB of stack a level, so a 1 MB stack is gone in at most 512 calls. Reading pad
// after the inner call prevents the recursion from becoming a loop, and the volatile test of
// g_never hides from the compiler that it has no end.
int Recurse(int depth) {
    volatile char pad[2048];
    pad[depth % sizeof(pad)] = static_cast<char>(depth);
    if (g_never) return 0;
    return Recurse(depth + 1) + pad[(depth + 1) % sizeof(pad)];
}

void OverflowStack() { g_never = Recurse(0); }

void OverflowThreadStack() {
    std::thread t([] {
        // An alternate signal stack belongs to one thread, so this must run in the new thread
        // before the overflow; otherwise the kernel could not start the handler there.
        qxCrashHandler::AddThreadStack();
        OverflowStack();
    });
    t.join();
}

// A thread started the way the system starts its threads, without a stack of its own asked for.
void OverflowQxThreadStack() {
    // Nothing here calls AddThreadStack, so a report from this case shows that qxThread prepares
    // its threads for it.
    qxThread thread;
    if (!thread.Create(PR_USER_THREAD, [](void*) { OverflowStack(); }, nullptr, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                       PR_JOINABLE_THREAD, 1024 * 1024))
        return;
    thread.Join();
}

void ReadPastEndOfMapping() {
    char path[] = "/tmp/qv_crash_bus_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    // The file lives on through its descriptor, so the killed process leaves nothing behind in
    // /tmp.
    unlink(path);
    if (ftruncate(fd, 4096) != 0) return;
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return;
    // Mapping the page while the file covers it and then cutting the file to nothing leaves a
    // valid mapping with no data behind it; reading it raises SIGBUS, where an unmapped address
    // would give SIGSEGV.
    if (ftruncate(fd, 0) != 0) return;
    g_never = *static_cast<volatile char*>(p);
}

// On x86 the trap is an undefined instruction, which the kernel reports as SIGILL.
void IllegalInstruction() { __builtin_trap(); }

void DivideByZero() {
#if defined(__x86_64__) || defined(__i386__)
    int quotient;
    // In assembly, so the undefined-behaviour checks do not step in before the CPU does.
    asm volatile("cltd\n\tidivl %%ecx" : "=a"(quotient) : "a"(1), "c"(0) : "edx");
    g_never = quotient;
#else
    // Some processors, ARM among them, do not trap on an integer division by zero, so the signal
    // is raised directly.
    raise(SIGFPE);
#endif
}

void Abort() { abort(); }

// In the forked child: the handler installed as main does, then the fault.
void CrashChild(const std::string& dir, const std::string& logPath, void (*fault)()) {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);  // no core file for an expected crash
    qxCrashHandler handler;
    handler.Install(dir.c_str(), kAppName);
    // With an empty path the handler keeps its default log, which the tests expect as Qorval.log
    // in the dump directory.
    if (!logPath.empty()) qxCrashHandler::SetLogPath(logPath.c_str());
    // If the fault does not kill the process, control returns to the death test, which then fails
    // because the child did not die.
    fault();
}

struct CrashCase {
    const char* label;
    void (*fault)();
    int signal;
    const char* signalName;
    const char* address;  // exact "Address:" value when known, else null
    const char* logName;  // main log moved there with SetLogPath; null: the default log
};

// Each case forks a child that crashes, then checks from the parent what it left on disk: the dump
// with its signal, address, backtrace and memory map, and the line in the log. Memory changed in
// the child is lost, so files, standard error and the exit status are the only evidence.
TEST_F(CrashHandlerTest, FaultWritesTheReportAndEndsByTheSameSignal) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child shares the parent's directory
    const CrashCase cases[] = {
        {"write near null", WriteNearNull, SIGSEGV, "SIGSEGV", "0x0000000000000010", nullptr},
        {"abort", Abort, SIGABRT, "SIGABRT", nullptr, nullptr},
        {"stack overflow", OverflowStack, SIGSEGV, "SIGSEGV", nullptr, nullptr},
        {"stack overflow in another thread", OverflowThreadStack, SIGSEGV, "SIGSEGV", nullptr, nullptr},
        {"stack overflow in a worker thread", OverflowQxThreadStack, SIGSEGV, "SIGSEGV", nullptr, nullptr},
        {"read past the end of a mapped file", ReadPastEndOfMapping, SIGBUS, "SIGBUS", nullptr, nullptr},
        {"illegal instruction", IllegalInstruction, SIGILL, "SIGILL", nullptr, nullptr},
        {"integer division by zero", DivideByZero, SIGFPE, "SIGFPE", nullptr, nullptr},
        {"main log moved", WriteNearNull, SIGSEGV, "SIGSEGV", "0x0000000000000010", "moved.log"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string dir = Path(std::to_string(&c - cases));
        ASSERT_TRUE(fs::create_directory(dir));
        std::string logPath = dir + "/" + (c.logName ? c.logName : "Qorval.log");
        std::string dump = dir + "/" + DumpName(0);

        // The pattern is matched against the child's standard error, so the message must be
        // printed there as well as logged.
        EXPECT_EXIT(CrashChild(dir, c.logName ? logPath : std::string(), c.fault), testing::KilledBySignal(c.signal),
                    "Qorval 8\\.9\\.7 crashed!, dump file saved as .*/Qorval 8\\.9\\.7 Dump_000\\.dmp");

        ASSERT_TRUE(fs::exists(dump));
        EXPECT_EQ(0600u, Mode(dump));
        std::string report = ReadAll(dump);
        EXPECT_NE(std::string::npos, report.find(std::string("Signal: ") + c.signalName + " (" +
                                                  std::to_string(c.signal) + ")\n"))
            << report.substr(0, 400);
        size_t at = report.find("Address: 0x");
        ASSERT_NE(std::string::npos, at);
        // Skips the 9 characters of "Address: " and takes 18: "0x" and 16 hexadecimal digits.
        std::string address = report.substr(at + 9, 18);
        EXPECT_EQ(std::string::npos, address.find_first_not_of("0123456789abcdefx")) << address;
        if (c.address) {
            EXPECT_EQ(c.address, address);
        }
        size_t trace = report.find("Backtrace:\n");
        ASSERT_NE(std::string::npos, trace);
        // Searching from the backtrace onwards also checks the order of the two sections, which
        // the cut below depends on.
        size_t map = report.find("Memory map:\n", trace);
        ASSERT_NE(std::string::npos, map);
        std::string frames = report.substr(trace, map - trace);
        EXPECT_NE(std::string::npos, frames.find("[0x")) << frames;

        std::string log = ReadAll(logPath);
        // Searching backwards from position 0 can match only at the very start, so this tests the
        // prefix of the log.
        EXPECT_EQ(0u, log.rfind("[8.9.7] [", 0)) << log;
        EXPECT_NE(std::string::npos, log.find("] Msg:Qorval 8.9.7 crashed!, dump file saved as " + dump + "\n")) << log;
        if (c.logName) {
            // Once moved, the log must not be written to the default place too.
            EXPECT_FALSE(fs::exists(dir + "/Qorval.log"));
        }
    }
}

// The chosen name taken by the time of the crash, and every name taken at install: the report
// goes to the fixed fallback name, overwriting it, and the message names that file.
TEST_F(CrashHandlerTest, CrashFindsTheChosenNameTakenAndUsesTheFallback) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* label;
        int takenAtInstall;  // numbered names existing before install
    };
    for (const Case c : {Case{"chosen 000 made by someone after install", 0}, Case{"all names taken", 1000}}) {
        SCOPED_TRACE(c.label);
        const std::string dir = Path(std::to_string(c.takenAtInstall));
        ASSERT_TRUE(fs::create_directory(dir));
        for (int i = 0; i < c.takenAtInstall; ++i) WriteFile(dir + "/" + DumpName(i), "x");
        const std::string fallback = dir + "/" + kAppName + " Dump_  0";
        WriteFile(fallback, "old content");
        chmod(fallback.c_str(), 0644);
        // The order matters: with 0 names taken, Install first picks 000 as free, and only then
        // does the file appear, so the clash is met during the crash itself. With 1000 taken,
        // Install has already settled on the fallback.
        auto takeThenCrash = [&] {
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            qxCrashHandler handler;
            handler.Install(dir.c_str(), kAppName);
            if (c.takenAtInstall == 0) WriteFile(dir + "/" + DumpName(0), "x");
            WriteNearNull();
        };
        EXPECT_EXIT(takeThenCrash(), testing::KilledBySignal(SIGSEGV),
                    "Qorval 8\\.9\\.7 crashed!, dump file saved as .*/Qorval 8\\.9\\.7 Dump_  0\n");
        EXPECT_EQ(0u, ReadAll(fallback).rfind("Qorval 8.9.7 crash report\n", 0)) << ReadAll(fallback).substr(0, 80);
        // The file was made with mode 0644, so this shows that the handler narrows the permissions
        // of a file it reuses.
        EXPECT_EQ(0600u, Mode(fallback));
        // Dump 000 keeps its single byte, whether the child or the parent made it: a numbered file
        // that exists is not overwritten.
        EXPECT_EQ("x", ReadAll(dir + "/" + DumpName(0)));
    }
}

TEST_F(CrashHandlerTest, CrashWithoutDumpFileSaysItCouldNotSave) {
    GTEST_FLAG_SET(death_test_style, "fast");
    std::string missing = Path("missing");
    // The log is given a path in the existing directory, since the default one would lie in the
    // missing directory and the message could not be read back.
    std::string logPath = Path("Qorval.log");
    EXPECT_EXIT(CrashChild(missing, logPath, WriteNearNull), testing::KilledBySignal(SIGSEGV),
                "Failed to save Qorval 8\\.9\\.7 dump file!");
    EXPECT_NE(std::string::npos, ReadAll(logPath).find("] Msg:Failed to save Qorval 8.9.7 dump file!\n"));
}

}  // namespace
