#include "src/qxlogger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

time_t FixedClock() {
    struct tm tm = {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 12;
    tm.tm_hour = 10;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

std::string Tid() { return std::to_string(static_cast<unsigned>(gettid())); }

class QxLogger : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxlogger_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/Qorval.log";
        log_.SetPath(path_.c_str());
        qxLogger::SetClockForTest(FixedClock);
    }
    void TearDown() override {
        qxLogger::SetClockForTest(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Read(const std::string& path = "") const {
        std::ifstream in(path.empty() ? path_ : path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // How often the log holds `piece`.
    int CountInLog(const std::string& piece) const {
        const std::string text = Read();
        int n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    }
    void WriteFile(const std::string& bytes) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }

    std::string dir_;
    std::string path_;
    qxLogger log_{"8.9.7"};
};

const char kHead[] = "[8.9.7] [2026-12-12 10:00:00] ";

}  // namespace

TEST_F(QxLogger, ErrorAndMessageLinesByteForByte) {
    log_.Log("src\\qxsqlite", 42, 19, "UNIQUE constraint failed", "db1");
    log_.Log("configmgr", 7, -1, "no server", nullptr);
    log_.Msg("Qorval Started!");
    EXPECT_EQ(Read(), std::string(kHead) + "[T: " + Tid() +
                          "] [Server: db1] src\\qxsqlite(42) ErrCode:19 ErrMsg:UNIQUE constraint failed\n" + kHead +
                          "[T: " + Tid() + "] configmgr(7) ErrCode:-1 ErrMsg:no server\n" + kHead +
                          "Msg:Qorval Started!\n");
}

TEST_F(QxLogger, ThreadTagIsTheKernelThreadIdOfTheCaller) {
    std::string other;
    std::thread t([&] {
        other = Tid();
        log_.Msg("x");
        log_.Log("s", 1, 0, "m", nullptr);
    });
    t.join();
    ASSERT_NE(other, Tid());
    EXPECT_NE(Read().find("[T: " + other + "] s(1)"), std::string::npos) << Read();
}

TEST_F(QxLogger, ControlCharactersBecomeBlanksButRawBytesStay) {
    log_.Log("src\\x", 1, 2, "line1\nline2\r\x1b[31m\ttab\x7f", "db\n1");
    log_.Msg("a\r\nb");
    std::string lines = Read();
    EXPECT_EQ(lines, std::string(kHead) + "[T: " + Tid() + "] [Server: db 1] src\\x(1) ErrCode:2 ErrMsg:line1 line2  [31m\ttab \n" +
                         kHead + "Msg:a  b\n");

    ASSERT_EQ(unlink(path_.c_str()), 0);
    const std::string raw("GET /\r\n\0\x01\n", 10);
    log_.AppendRaw(raw.data(), raw.size());
    log_.AppendRaw("", 0);
    EXPECT_EQ(Read(), raw + "\n\n");
}

TEST_F(QxLogger, LogIfServerWritesOnlyForTheChosenServer) {
    struct Case {
        const char* filter;  // null: no filter
        const char* server;
        bool written;
    };
    const Case cases[] = {
        {"DB1", "db1", true}, {"db1", "DB1", true}, {"", "db1", false}, {nullptr, "db1", false},
        {"db1", nullptr, false}, {"db1", "db2", false}, {"db1", "db10", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter ? c.filter : "(null)") + "/" + (c.server ? c.server : "(null)"));
        unlink(path_.c_str());
        qxString filter(c.filter ? c.filter : "");
        log_.LogIfServer(c.filter ? &filter : nullptr, "src\\qxmysql", 9, "trace", c.server);
        if (c.written) {
            EXPECT_EQ(Read(), std::string(kHead) + "[T: " + Tid() + "] [Server: " + c.server +
                                  "] src\\qxmysql(9) ErrCode:-1 ErrMsg:trace\n");
        } else {
            EXPECT_FALSE(Exists(path_));
        }
    }
}

TEST_F(QxLogger, FilesAreCreatedForTheOwnerOnly) {
    mode_t old = umask(022);
    log_.Msg("x");
    qxLogger other("8.9.7");
    std::string second = dir_ + "/Other.log";
    other.SetPath(second.c_str());
    ASSERT_EQ(other.Truncate(), 1);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QxLogger, MissingDirectoryOrEmptyPathWritesNothing) {
    const std::string missing = dir_ + "/no/such/dir/Qorval.log";
    qxLogger lost("8.9.7");
    lost.SetPath(missing.c_str());
    lost.Log("s", 1, -1, "m", "db1");
    lost.Msg("m");
    lost.AppendRaw("abc", 3);
    EXPECT_EQ(lost.Write("%s", "x"), 0);
    EXPECT_EQ(lost.Truncate(), 0);
    qxString out("stale");
    EXPECT_EQ(lost.ReadTail(out), 0);
    EXPECT_FALSE(Exists(dir_ + "/no"));

    qxLogger empty("8.9.7");
    empty.Msg("m");
    EXPECT_EQ(empty.Write("%s", "x"), 0);
    EXPECT_EQ(empty.Truncate(), 0);

    // The missing file appears with the next line.
    EXPECT_EQ(log_.ReadTail(out), 0);
    EXPECT_EQ(log_.Write("%s=%d\n", "n", 5), 4);
    EXPECT_EQ(Read(), "n=5\n");
}

TEST_F(QxLogger, ReadTailWindows) {
    auto LogLines = [](size_t total) {
        std::string s;
        for (int i = 0; s.size() < total; ++i) s += "[8.9.7] [2026-12-12 10:00:00] Msg:line " + std::to_string(i) + "\n";
        return s.substr(s.size() - total);  // cut at the front: the file starts inside a line
    };
    struct Case {
        const char* name;
        std::string file;
        std::string expected;
    };
    std::string big = LogLines(1 << 20);
    std::string exact = "[" + std::string(8189, 'a') + "\n[";  // 8192 bytes: the first line is skipped
    std::string noStart = std::string(9000, 'x');
    noStart[9000 - 100] = '\n';
    std::string oneLine(9000, 'y');
    std::string withZero = std::string("[a]\n[b") + '\0' + "hidden";
    auto tailFrom = [](const std::string& s) {
        std::string window = s.substr(s.size() - 8192);
        return "Last 8KB\n" + window.substr(window.find("\n[") + 1);
    };
    const std::vector<Case> cases = {
        {"100 bytes: the whole file", std::string(LogLines(100)), LogLines(100)},
        {"empty file", "", ""},
        {"small file up to a zero byte", withZero, "[a]\n[b"},
        {"exactly 8192 bytes: searched for a line start", exact, "Last 8KB\n["},
        {"1 MiB: from the first line start in the last 8 KB", big, tailFrom(big)},
        {"no line start: after the first line feed", noStart, "Last 8KB\n" + std::string(99, 'x')},
        {"no line feed: the whole window", oneLine, "Last 8KB\n" + std::string(8192, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(c.file);
        qxString out("stale");
        EXPECT_EQ(log_.ReadTail(out), 1);
        EXPECT_EQ(std::string(out.GetText(), out.GetLength()), c.expected);
    }
    // The large file's tail starts a line and ends with the file's last byte.
    WriteFile(big);
    qxString out;
    log_.ReadTail(out);
    std::string tail(out.GetText(), out.GetLength());
    EXPECT_EQ(tail.rfind("Last 8KB\n[", 0), 0u);
    EXPECT_EQ(big.compare(big.size() - (tail.size() - 9), std::string::npos, tail, 9, std::string::npos), 0);
    EXPECT_LE(tail.size(), 9u + 8192u);
}

TEST_F(QxLogger, TruncateEmptiesAndWritingGoesOn) {
    log_.Msg("one");
    log_.Msg("two");
    EXPECT_EQ(log_.Truncate(), 1);
    EXPECT_EQ(Read(), "");
    log_.Msg("three");
    EXPECT_EQ(Read(), std::string(kHead) + "Msg:three\n");
    // A missing file is created empty.
    unlink(path_.c_str());
    EXPECT_EQ(log_.Truncate(), 1);
    EXPECT_TRUE(Exists(path_));
}

TEST_F(QxLogger, ConcurrentWritersProduceOnlyWholeLines) {
    constexpr int kThreads = 16;
    constexpr int kLines = 10000;
    const std::string padding(120, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string msg = "writer " + std::to_string(t) + " " + padding;
            for (int i = 0; i < kLines; ++i) log_.Log("src\\qxlogger_test", i, t, msg.c_str(), nullptr);
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream in(Read());
    std::map<int, int> perThread;
    std::map<int, long> lineSum;
    std::string line;
    int total = 0;
    while (std::getline(in, line)) {
        ++total;
        unsigned tid = 0;
        int number = -1, code = -1, writer = -2;
        ASSERT_EQ(sscanf(line.c_str(), "[8.9.7] [2026-12-12 10:00:00] [T: %u] src\\qxlogger_test(%d) ErrCode:%d ErrMsg:writer %d",
                         &tid, &number, &code, &writer),
                  4)
            << "line " << total << ": " << line;
        ASSERT_EQ(line, std::string(kHead) + "[T: " + std::to_string(tid) + "] src\\qxlogger_test(" +
                            std::to_string(number) + ") ErrCode:" + std::to_string(code) +
                            " ErrMsg:writer " + std::to_string(writer) + " " + padding)
            << "line " << total;
        ASSERT_EQ(code, writer);
        ++perThread[writer];
        lineSum[writer] += number;
    }
    EXPECT_EQ(total, kThreads * kLines);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(perThread[t], kLines) << t;
        EXPECT_EQ(lineSum[t], static_cast<long>(kLines) * (kLines - 1) / 2) << t;
    }
}

TEST_F(QxLogger, ProcessWideHelpersGoToTheMainLog) {
    qxLogError("configmgr", 3, -1, nullptr, "nothing yet %d", 1);  // no main log: skipped
    qxLogMsg("nothing yet");
    EXPECT_FALSE(Exists(path_));

    g_MainLog = &log_;
    qxLogError("configmgr", 120, -1, "db1", "Unable to open %s (%d)", "Qorval.ini", 2);
    qxLogError("src\\qxsqlite", 5, 19, nullptr, "%s", std::string(3000, 'z').c_str());
    qxLogMsg("Qorval Started!");
    g_MainLog = nullptr;
    EXPECT_EQ(Read(), std::string(kHead) + "[T: " + Tid() +
                          "] [Server: db1] configmgr(120) ErrCode:-1 ErrMsg:Unable to open Qorval.ini (2)\n" + kHead +
                          "[T: " + Tid() + "] src\\qxsqlite(5) ErrCode:19 ErrMsg:" + std::string(3000, 'z') + "\n" +
                          kHead + "Msg:Qorval Started!\n");
}

TEST_F(QxLogger, SetPathFromAString) {
    qxString other((dir_ + "/Second.log").c_str());
    log_.SetPath(other);
    EXPECT_STREQ(log_.GetPath(), other.GetText());
    log_.Msg("m");
    EXPECT_EQ(Read(dir_ + "/Second.log"), std::string(kHead) + "Msg:m\n");
    EXPECT_FALSE(Exists(path_));
}

namespace {

std::atomic<time_t> g_steppedNow{0};
time_t SteppedClock() { return g_steppedNow.load(); }

}  // namespace

// A collection thread's failure met every round: written once, counted while it repeats within
// the hour, and the first line after the hour says how often it came meanwhile. Another server,
// message, source line or code is a line of its own; a thread that does not fold writes every
// line, and the debug lines of the chosen server are never folded.
TEST_F(QxLogger, RepeatedCollectionErrorsAreWrittenOnceWithACount) {
    const time_t start = FixedClock();
    g_steppedNow.store(start);
    qxLogger::SetClockForTest(SteppedClock);
    auto count = [&](const std::string& piece) { return CountInLog(piece); };
    {
        qxLogger::FoldScope fold;
        EXPECT_EQ(1, qxLogger::FoldsRepeatsOnThisThread());
        for (int round = 0; round < 12; ++round) {  // an hour of 5-minute rounds, the last at 55 min
            g_steppedNow.store(start + round * 300);
            log_.Log("populatesystem", 107, -1, "GetMysqlPid: refused", "db1");
        }
        EXPECT_EQ(1, count("ErrMsg:GetMysqlPid: refused\n")) << Read();
        // Another server, code, line or message is its own line.
        log_.Log("populatesystem", 107, -1, "GetMysqlPid: refused", "db2");
        log_.Log("populatesystem", 107, -2, "GetMysqlPid: refused", "db1");
        log_.Log("populatesystem", 108, -1, "GetMysqlPid: refused", "db1");
        log_.Log("populatesystem", 107, -1, "GetMysqlPid: another reason", "db1");
        EXPECT_EQ(5, count("GetMysqlPid: ")) << Read();
        // The debug lines of the chosen server are all written.
        const qxString filter("db1");
        log_.LogIfServer(&filter, "populatemysql", 9, "start round", "db1");
        log_.LogIfServer(&filter, "populatemysql", 9, "start round", "db1");
        EXPECT_EQ(2, count("ErrMsg:start round\n"));
        // The hour since the line was written has passed: written, with the count of the 11
        // rounds in between and the time of the first of them.
        g_steppedNow.store(start + 3600);
        log_.Log("populatesystem", 107, -1, "GetMysqlPid: refused", "db1");
        EXPECT_EQ(1, count("ErrMsg:GetMysqlPid: refused [repeated 11 times since 2026-12-12 10:05:00]\n")) << Read();
        // A new window: counted again from nothing.
        g_steppedNow.store(start + 3900);
        log_.Log("populatesystem", 107, -1, "GetMysqlPid: refused", "db1");
        g_steppedNow.store(start + 7200);
        log_.Log("populatesystem", 107, -1, "GetMysqlPid: refused", "db1");
        EXPECT_EQ(1, count("ErrMsg:GetMysqlPid: refused [repeated 1 times since 2026-12-12 11:05:00]\n")) << Read();
    }
    EXPECT_EQ(0, qxLogger::FoldsRepeatsOnThisThread()) << "the scope restores the thread's setting";
    // Not folding: every line.
    log_.Log("web", 1, -1, "same", nullptr);
    log_.Log("web", 1, -1, "same", nullptr);
    EXPECT_EQ(2, count("ErrMsg:same\n"));
}

// The folding starts anew after the log is cleared and after a round that went well: a failure
// that comes back is written at once, and a count still pending is written when its line is
// forgotten. A line met again during the good round (a failure inside it), another server and
// another collector's scope stay folded.
TEST_F(QxLogger, FoldingEndsWithAClearedLogAndARoundThatWentWell) {
    const time_t start = FixedClock();
    g_steppedNow.store(start);
    qxLogger::SetClockForTest(SteppedClock);
    auto count = [&](const std::string& piece) { return CountInLog(piece); };
    auto fail = [&](const char* message, const char* server) { log_.Log("populatemysql", 7, -1, message, server); };

    qxLogger::FoldScope fold("mysql");
    fail("connect refused", "db1");
    fail("connect refused", "db1");
    EXPECT_EQ(1, count("ErrMsg:connect refused\n")) << Read();
    // Cleared: nothing of before is remembered but the count not yet written, which goes into
    // the emptied file.
    ASSERT_EQ(1, log_.Truncate());
    EXPECT_EQ(1, count("ErrMsg:connect refused [repeated 1 times since 2026-12-12 10:00:00]\n")) << Read();
    fail("connect refused", "db1");
    EXPECT_EQ(1, count("ErrMsg:connect refused\n")) << Read();

    // Three failed rounds in a row, and lines of db2 and of the host collector of db1.
    for (int round = 1; round <= 3; ++round) {
        g_steppedNow.store(start + round * 300);
        fail("connect refused", "db1");
        fail("connect refused", "db2");
    }
    std::thread([&] {
        qxLogger::FoldScope hostFold("system");
        fail("connect refused", "db1");
    }).join();
    fail("pid file unreadable", "db1");
    // The host collector's line is its own (the lines read alike).
    EXPECT_EQ(2, count("[Server: db1] populatemysql(7) ErrCode:-1 ErrMsg:connect refused\n")) << Read();

    // db1's round goes well, though the pid file is still unreadable in it.
    g_steppedNow.store(start + 1200);
    const uint64_t mark = log_.RepeatMark();
    fail("pid file unreadable", "db1");
    log_.ForgetRepeats("db1", mark);
    EXPECT_EQ(1, count("[Server: db1] populatemysql(7) ErrCode:-1 ErrMsg:connect refused [repeated 3 times since "
                       "2026-12-12 10:05:00]\n"))
        << Read();
    // The failure comes back: written at once, with no count.
    g_steppedNow.store(start + 1500);
    fail("connect refused", "db1");
    EXPECT_EQ(3, count("[Server: db1] populatemysql(7) ErrCode:-1 ErrMsg:connect refused\n")) << Read();
    // Still folded: the line met during the good round, db2, and the other scope's line.
    fail("pid file unreadable", "db1");
    fail("connect refused", "db2");
    std::thread([&] {
        qxLogger::FoldScope hostFold("system");
        fail("connect refused", "db1");
    }).join();
    EXPECT_EQ(1, count("ErrMsg:pid file unreadable\n")) << Read();
    EXPECT_EQ(1, count("[Server: db2] populatemysql(7) ErrCode:-1 ErrMsg:connect refused\n")) << Read();
    // The three plain lines (both scopes) and the two counts: at the clearing, at the good round.
    EXPECT_EQ(5, count("[Server: db1] populatemysql(7) ErrCode:-1 ErrMsg:connect refused")) << Read();
}

// A count still pending is written before its line is forgotten, wherever that happens: when
// the thread that folded it stops folding (the main log's lines of that thread; another
// thread's stay folded, and a thread started anew writes its first line at once), when a full
// table drops lines, when the log is cleared (into the emptied file) and when the logger ends.
TEST_F(QxLogger, PendingCountsAreWrittenBeforeTheirLinesAreForgotten) {
    const time_t start = FixedClock();
    g_steppedNow.store(start);
    qxLogger::SetClockForTest(SteppedClock);
    qxLogger* savedMain = g_MainLog;
    g_MainLog = &log_;
    auto fail = [&](const char* message, const char* server) { log_.Log("populatemysql", 7, -1, message, server); };
    const std::string suffix = " [repeated 2 times since 2026-12-12 10:05:00]\n";

    // A collector thread stops (a stop, an edit): its count is written; db2's thread goes on.
    std::atomic<int> stage{0};
    std::thread other([&] {
        qxLogger::FoldScope fold("mysql");
        for (int i = 0; i < 3; ++i) fail("refused", "db2");
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    std::thread([&] {
        qxLogger::FoldScope fold("mysql");
        for (int round = 0; round < 3; ++round) {
            g_steppedNow.store(start + round * 300);
            fail("refused", "db1");
        }
    }).join();
    EXPECT_EQ(1, CountInLog("[Server: db1] populatemysql(7) ErrCode:-1 ErrMsg:refused" + suffix)) << Read();
    EXPECT_EQ(0, CountInLog("[Server: db2] populatemysql(7) ErrCode:-1 ErrMsg:refused [")) << Read();
    // The thread started anew writes its first line at once.
    std::thread([&] {
        qxLogger::FoldScope fold("mysql");
        fail("refused", "db1");
    }).join();
    EXPECT_EQ(2, CountInLog("[Server: db1] populatemysql(7) ErrCode:-1 ErrMsg:refused\n")) << Read();
    stage = 2;
    other.join();
    EXPECT_EQ(1, CountInLog("[Server: db2] populatemysql(7) ErrCode:-1 ErrMsg:refused [repeated 2 times since "
                            "2026-12-12 10:00:00]\n"))
        << Read();
    g_MainLog = savedMain;

    qxLogger::FoldScope fold("mysql");
    auto twice = [&](const char* message) {
        g_steppedNow.store(start);
        fail(message, "db3");
        for (int round = 1; round <= 2; ++round) {
            g_steppedNow.store(start + round * 300);
            fail(message, "db3");
        }
    };
    // The table is full: every line still in its window is dropped, its count written first.
    twice("full table");
    for (int i = 1; i < qxLogger::MaxRepeatKeys; ++i) fail(("line " + std::to_string(i)).c_str(), "db4");
    EXPECT_EQ(0, CountInLog("ErrMsg:full table [")) << "not yet";
    fail("one line more", "db4");
    EXPECT_EQ(1, CountInLog("[Server: db3] populatemysql(7) ErrCode:-1 ErrMsg:full table" + suffix));

    // The log is cleared: the count goes into the emptied file.
    twice("cleared");
    ASSERT_EQ(1, log_.Truncate());
    EXPECT_EQ(1, CountInLog("[Server: db3] populatemysql(7) ErrCode:-1 ErrMsg:cleared" + suffix)) << Read();
    EXPECT_EQ(0, CountInLog("ErrMsg:full table")) << Read();

    // The logger ends (the process stops).
    {
        qxLogger ending("8.9.7");
        ending.SetPath(path_.c_str());
        g_steppedNow.store(start);
        ending.Log("populatemysql", 7, -1, "ended", "db5");
        for (int round = 1; round <= 2; ++round) {
            g_steppedNow.store(start + round * 300);
            ending.Log("populatemysql", 7, -1, "ended", "db5");
        }
        EXPECT_EQ(0, CountInLog("ErrMsg:ended [")) << Read();
    }
    EXPECT_EQ(1, CountInLog("[Server: db5] populatemysql(7) ErrCode:-1 ErrMsg:ended" + suffix)) << Read();
}
