// ErrorLogCollector: the four error-log figures from MariaDB's real error log (locally and over
// SFTP), from fixture files for the growth, truncation, size and file-type cases, and from the
// cloud readers driven by a scripted client.
#include "collect/errorlogcollector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "src/qxdictionary.h"
#include "src/qxmysql.h"
#include "src/qxthread.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/src/qxsshtest.h"

namespace {

namespace fs = std::filesystem;

// The collector stores its figures under this prefix; the tests name them without it.
const std::string kPrefix = "Qorval.MySQL.ErrorLog.";

// The change-only store of a collector: keeps the last value of each name and every call.
class FakeStore : public ErrorLogStore {
public:
    // Records each call, even one that repeats the stored value, so Take shows what the collector
    // handed over and not just what changed.
    int StoreErrorLogValue(const qxString& name, const qxString& value) override {
        std::lock_guard<std::mutex> guard(m_lock);
        calls.emplace_back(name.GetText(), value.GetText());
        last[name.GetText()] = value.GetText();
        return 1;
    }
    // A name that was not stored leaves out as the caller passed it, which is how a first look
    // differs from a known size.
    void GetStoredErrorLogValue(const qxString& name, qxString& out) override {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = last.find(name.GetText());
        if (it != last.end()) out.SetAs(it->second.c_str());
    }
    std::string Value(const char* figure) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = last.find(kPrefix + figure);
        return it == last.end() ? "<none>" : it->second;
    }
    // The figures stored since the last call, "Figure=value" each.
    std::vector<std::string> Take() {
        // Clears the calls but keeps the last values, so the next cycle still compares with the
        // size stored before.
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> out;
        for (const auto& call : calls) out.push_back(call.first.substr(kPrefix.size()) + "=" + call.second);
        calls.clear();
        return out;
    }

    std::map<std::string, std::string> last;
    std::vector<std::pair<std::string, std::string>> calls;

private:
    std::mutex m_lock;
};

// Gives each test a private directory, a main log inside it, and a server record whose error log
// is read as a local file; the tests fill in the path. The log scope is declared after the
// directory because it is built from its path.
class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path.empty());
        m_server.name.SetAs("errlog");
        m_server.errorlog_status = 1;
        // 1 reads the log as a file of this host; the SFTP tests set 0.
        m_server.errfileread_directorsftp = 1;
    }
    // One cycle with a fresh collector over the store.
    int Cycle(ErrorLogCollector& collector) { return collector.CollectCycle(); }

    qvtest::TempDir m_dir{"qv-errorlog"};
    collecttest::MainLogScope m_log{m_dir.path};
    ConnectionDetails m_server;
    FakeStore m_store;
};

// ---------------------------------------------------------------------------------------------
// Files

std::string ErrorLine(int n) { return "2024-01-01 10:00:00 0 [ERROR] InnoDB: failure number " + std::to_string(n) + "\n"; }

// Seeds the store with an earlier size, writes a file of the new size and checks how much of it
// one cycle reads. Growth is read from the old size on, a smaller file counts as new and is read
// from its start, and in both cases no more than the last MiB is taken.
TEST_F(ErrorLogTest, GrowthAndTruncationReadAtMostTheLastMebibyte) {
    struct Case {
        const char* name;
        int64_t stored;       // Total_size stored before; -1 none
        int64_t size;         // the file now
        int64_t expectRead;   // bytes read
        bool lateErrorFound;  // the error line near the end
        bool earlyErrorFound; // the error line at the start of the file
    };
    const int64_t MiB = 1048576;
    // Growth from 1000 by 5242880 bytes reads just the last 1048576, so the early line is missed;
    // growth by 700 reads those 700. A drop from 10 MiB to 3000 reads all 3000, while a drop to 3
    // MiB is still capped at 1 MiB.
    const Case cases[] = {
        {"first look at a small log", -1, 4000, 4000, true, true},
        {"grown by 5 MiB", 1000, 1000 + 5 * MiB, MiB, true, false},
        {"grown a little", 4 * MiB, 4 * MiB + 700, 700, true, false},
        {"truncated to a small log", 10 * MiB, 3000, 3000, true, true},
        {"rotated to a larger log", 10 * MiB, 3 * MiB, MiB, true, false},
        {"unchanged", 5000, 5000, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the array gives each case a file of its own.
        const std::string path = m_dir.path + "/log-" + std::to_string(&c - cases);
        {
            std::ofstream out(path, std::ios::binary);
            std::string early = "[error] early line\n";
            std::string late = "2024 [Error] late line <x>\n";
            // The two marked lines take 19 and 27 bytes, so a log of 4000 gets 3954 bytes of
            // filler and ends at exactly the size of the case.
            std::string filler(static_cast<size_t>(c.size) - early.size() - late.size(), 'a');
            // A line break after every 99 letters keeps the filler in lines of ordinary length.
            // The rest after the last break, 54 letters in a log of 4000, runs straight into the
            // late line, so the checks search for its text and not for a line start.
            for (size_t i = 99; i < filler.size(); i += 100) filler[i] = '\n';
            out << early << filler << late;
        }
        ASSERT_EQ(static_cast<int64_t>(fs::file_size(path)), c.size);
        FakeStore store;
        // Without a stored size the collector is on its first look at the log.
        if (c.stored >= 0) store.last[kPrefix + "Total_size"] = std::to_string(c.stored);
        m_server.mysqlerr_logpath.SetAs(path.c_str());
        ErrorLogCollector collector(m_server, store);
        EXPECT_EQ(collector.CollectCycle(), 1);
        EXPECT_EQ(collector.GetBytesReadForTest(), c.expectRead);
        EXPECT_EQ(store.Value("Total_size"), std::to_string(c.size));
        // A stored size of -1 cannot equal a file size, so a first look is expected to report a
        // change.
        EXPECT_EQ(store.Value("Size_changed"), c.stored == c.size ? "No" : "Yes");
        EXPECT_EQ(store.Value("Is_accessible"), "Yes");
        const std::string last = store.Value("Last_error");
        // Finding the line also shows that "[Error]" matches whatever its case and that the markup
        // is escaped. In the unchanged case nothing is read, so neither line may turn up.
        EXPECT_EQ(last.find("late line &lt;x&gt;") != std::string::npos, c.lateErrorFound) << last;
        EXPECT_EQ(last.find("early line") != std::string::npos, c.earlyErrorFound) << last;
    }
}

// The 40 error lines come to 2230 bytes, 10 of 55 and 30 of 56, about twice what Last_error may
// hold. The oldest must go, and the text must still begin with a whole line.
TEST_F(ErrorLogTest, LastErrorKeepsTheNewestLinesFromALineStart) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += ErrorLine(i) + "2024-01-01 10:00:01 0 [Note] quiet\n";
    const std::string path = m_dir.Write("many", text);
    m_server.mysqlerr_logpath.SetAs(path.c_str());
    ErrorLogCollector collector(m_server, m_store);
    EXPECT_EQ(collector.CollectCycle(), 1);
    const std::string last = m_store.Value("Last_error");
    // A break grows from one byte to the four of "<br>", so the escaped text may pass 1024; 160 is
    // a generous allowance for at most 40 breaks.
    EXPECT_LE(last.size(), 1024u + 40u * 4u);  // "<br>" in place of each line break
    // rfind with position 0 tests that the value begins with this text, so a line cut in the
    // middle would fail here.
    EXPECT_EQ(last.rfind("2024-01-01 10:00:00 0 [ERROR] InnoDB: failure number ", 0), 0u) << last;
    EXPECT_NE(last.find("failure number 39"), std::string::npos);
    EXPECT_EQ(last.find("failure number 0<"), std::string::npos);
    EXPECT_EQ(last.find("quiet"), std::string::npos);
    EXPECT_NE(last.find("<br>"), std::string::npos);

    std::string tail;
    // Text within the limit is returned whole. The second text has 12 bytes, and its last 8 happen
    // to begin at a line start, yet "defgh" is dropped: once text is cut, everything up to the
    // first break goes, without a look at what stood before the cut.
    ErrorLogCollector::TailErrorText("short", tail, 1024);
    EXPECT_EQ(tail, "short");
    ErrorLogCollector::TailErrorText("abc\ndefgh\nij", tail, 8);  // "defgh\nij" from its line start
    EXPECT_EQ(tail, "ij");
}

TEST_F(ErrorLogTest, ZeroBytesDoNotCutTheLastErrors) {
    // A crash can leave a run of zero bytes in the log, here inside an error line.
    std::string text = ErrorLine(1);
    // The zeros go between "[ERROR] " and "InnoDB". Values travel as C strings, which end at the
    // first zero byte, so zeros left in the text would hide the rest of this line and the whole
    // second one.
    text.insert(text.find("InnoDB"), std::string(8, '\0'));
    text += ErrorLine(2);
    const std::string path = m_dir.Write("zeros", text);
    m_server.mysqlerr_logpath.SetAs(path.c_str());
    ErrorLogCollector collector(m_server, m_store);
    EXPECT_EQ(collector.CollectCycle(), 1);
    const std::string last = m_store.Value("Last_error");
    // The words meet with a single space between them, so the zeros are expected to be removed and
    // not replaced by blanks.
    EXPECT_NE(last.find("[ERROR] InnoDB: failure number 1<br>"), std::string::npos) << last;
    EXPECT_NE(last.find("failure number 2"), std::string::npos) << last;
}

// A log that cannot be opened is a result and not a failed cycle: CollectCycle still returns 1,
// Is_accessible=No is the one figure stored, and the reason goes to the main log.
TEST_F(ErrorLogTest, LogsThatCannotBeReadAreNotAccessible) {
    struct Case {
        const char* name;
        std::string path;
        std::string logged;
    };
    const std::string regular = m_dir.Write("regular", ErrorLine(1));
    const std::string link = m_dir.path + "/link";
    // The link leads to a readable regular file, so a refusal is due to the link itself. Its
    // expected message is the text of ELOOP, which open gives for a link under O_NOFOLLOW.
    ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
    const std::string fifo = m_dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {"empty name", "", "The MySQL error log file name is empty"},
        // The log line says why and where the file was looked for.
        {"missing", m_dir.path + "/missing",
         "InitMySQLErrorLog: Unable to open MySQL error log '" + m_dir.path +
             "/missing' -- No such file or directory (read as a file of the Qorval host)"},
        {"directory", m_dir.path,
         "InitMySQLErrorLog: Unable to open MySQL error log '" + m_dir.path +
             "' -- Not a regular file (read as a file of the Qorval host)"},
        // A named pipe without a writer must not hold the collector up.
        {"fifo", fifo, "InitMySQLErrorLog: Unable to open MySQL error log '" + fifo + "' -- Not a regular file"},
        {"symbolic link", link,
         "InitMySQLErrorLog: Unable to open MySQL error log '" + link + "' -- Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStore store;
        m_server.mysqlerr_logpath.SetAs(c.path.c_str());
        ErrorLogCollector collector(m_server, store);
        EXPECT_EQ(collector.CollectCycle(), 1);
        // Comparing the whole list shows that the size and the last error are left alone, so
        // values from an earlier readable cycle would stay in the store.
        EXPECT_EQ(store.Take(), std::vector<std::string>{"Is_accessible=No"});
        // The log is shared by the cases, but each message with a file name carries the path of
        // its own case, so an earlier one cannot satisfy a later check.
        EXPECT_TRUE(m_log.Has(c.logged)) << m_log.Text();
    }
}

// The size is above 2147483647, the largest signed 32-bit value, so a size or offset squeezed into
// 32 bits on the way would show up as a wrong figure.
TEST_F(ErrorLogTest, ASparseLogOfThreeGibibytesReportsItsWholeSize) {
    const std::string path = m_dir.path + "/sparse";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the file takes hardly any disk space; the
    // hole reads as zero bytes.
    ASSERT_EQ(ftruncate(fd, 3221225472LL), 0);
    close(fd);
    m_server.mysqlerr_logpath.SetAs(path.c_str());
    m_store.last[kPrefix + "Total_size"] = "3221225000";
    ErrorLogCollector collector(m_server, m_store);
    EXPECT_EQ(collector.CollectCycle(), 1);
    EXPECT_EQ(m_store.Value("Total_size"), "3221225472");
    EXPECT_EQ(m_store.Value("Size_changed"), "Yes");
    // 3221225472 less the stored 3221225000 leaves 472 new bytes.
    EXPECT_EQ(collector.GetBytesReadForTest(), 472);
}

// ---------------------------------------------------------------------------------------------
// MariaDB's own error log, read locally and over SFTP

class MariaDbErrorLogTest : public ErrorLogTest, public ::testing::WithParamInterface<int> {};

// Parameter 0 reads the log as a local file, 1 over SFTP as the password user. The exact byte
// counts are checked on a private file first; on MariaDB's log, which others may write to, the
// checks are limited to bounds and to lines carrying a unique mark.
TEST_P(MariaDbErrorLogTest, FollowsTheRealLog) {
    QV_REQUIRE_PEER("mariadb");
    const bool overSftp = GetParam() == 1;
    const std::string path = qvtest::Peer("MARIADB_ERROR_LOG");
    qvssh::KnownHostsScope knownHosts;
    if (overSftp) {
        QV_REQUIRE_PEER("ssh");
        // The peer's log may be closed to other users, and then the SFTP variant could not tell a
        // collector error from a plain permission error, so it is skipped.
        if (!collecttest::LetOthersRead(path)) GTEST_SKIP() << "the SSH test user cannot read " << path;
        collecttest::UseSshUser(m_server, 0);
        m_server.errfileread_directorsftp = 0;
    }
    // A log only this test writes: an unchanged log is not read again, and growth reads only the
    // new bytes. (MariaDB's own log is shared with every other test and may grow at any moment.)
    {
        // Search permission on the directory lets the SSH user reach the file by its name without
        // listing the directory; the file itself is made readable below.
        ASSERT_EQ(chmod(m_dir.path.c_str(), 0711), 0);
        const std::string own = m_dir.Write("own.err", ErrorLine(1));
        ASSERT_EQ(chmod(own.c_str(), 0644), 0);
        // A separate store, so that the size of this file is not taken as the earlier size of
        // MariaDB's log, which must start as a first look.
        FakeStore store;
        m_server.mysqlerr_logpath.SetAs(own.c_str());
        ErrorLogCollector collector(m_server, store);
        EXPECT_EQ(collector.CollectCycle(), 1) << m_log.Text();
        EXPECT_EQ(store.Value("Is_accessible"), "Yes") << m_log.Text();
        EXPECT_EQ(store.Value("Size_changed"), "Yes");
        EXPECT_EQ(store.Value("Total_size"), std::to_string(ErrorLine(1).size()));
        store.Take();
        EXPECT_EQ(collector.CollectCycle(), 1);
        EXPECT_EQ(store.Value("Size_changed"), "No");
        EXPECT_EQ(collector.GetBytesReadForTest(), 0);
        // The temporary stream is closed at the end of the statement, so the new line is in the
        // file before the next cycle looks at its size.
        std::ofstream(own, std::ios::app) << ErrorLine(2);
        EXPECT_EQ(collector.CollectCycle(), 1);
        EXPECT_EQ(store.Value("Size_changed"), "Yes");
        // The file grew from 55 to 110 bytes, and the 55 new ones are read.
        EXPECT_EQ(collector.GetBytesReadForTest(), static_cast<int64_t>(ErrorLine(2).size()));
        EXPECT_NE(store.Value("Last_error").find("failure number 2"), std::string::npos) << store.Value("Last_error");
    }

    m_server.mysqlerr_logpath.SetAs(path.c_str());
    ErrorLogCollector collector(m_server, m_store);
    // First look at MariaDB's log: the whole size, readable.
    EXPECT_EQ(collector.CollectCycle(), 1) << m_log.Text();
    EXPECT_EQ(m_store.Value("Is_accessible"), "Yes") << m_log.Text();
    EXPECT_EQ(m_store.Value("Size_changed"), "Yes");

    // A real "[ERROR]" line of MariaDB, then a line of our own in lower case with markup.
    const std::string mark = qvtest::UniqueName("qv_errlog");
    qxMysqlParams params;
    params.SetHost("127.0.0.1");
    params.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    params.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    params.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    qxMysql mysql(nullptr, "errlog", 0);
    ASSERT_EQ(mysql.Connect(params), 1);
    // The process id and the parameter keep parallel runs and the two variants apart.
    std::string db = "qv_h5_" + std::to_string(getpid()) + "_" + std::to_string(GetParam());
    ASSERT_EQ(mysql.Query(("CREATE DATABASE IF NOT EXISTS " + db).c_str()), 1);
    // Directories cannot be created under /proc, so InnoDB fails on this path and writes an error
    // line. The CREATE TABLE is meant to fail, which is why its result is not checked.
    const std::string missing = "/proc/" + mark;
    mysql.Query(("CREATE TABLE " + db + ".t (a INT) ENGINE=InnoDB DATA DIRECTORY='" + missing + "'").c_str());
    mysql.Query(("DROP DATABASE " + db).c_str());
    // The server writes its log on its own schedule, so the line is polled for. The outcome is
    // kept and judged at the end, after the checks on the line written here.
    const bool realError = qvtest::WaitUntil(
        [&] { return qvtest::ReadFile(path).find("[ERROR] InnoDB: File " + missing) != std::string::npos; }, 5);
    {
        // The inner scope closes the stream, so the line is on file before its size is taken and
        // the cycle runs.
        std::ofstream out(path, std::ios::app);
        out << "2026-12-12 10:00:00 0 [error] " << mark << " <b> & \"q\"\n";
    }
    const auto appended = static_cast<long long>(fs::file_size(path));
    m_store.Take();
    EXPECT_EQ(collector.CollectCycle(), 1);
    EXPECT_EQ(m_store.Value("Size_changed"), "Yes");
    // The size at the cycle (other lines may follow ours at any time).
    const long long total = atoll(m_store.Value("Total_size").c_str());
    // Others may append between the two size readings, so the total is held between the size just
    // after our line and the size now, instead of being compared for equality.
    EXPECT_GE(total, appended);
    EXPECT_LE(total, static_cast<long long>(fs::file_size(path)));
    const std::string last = m_store.Value("Last_error");
    EXPECT_NE(last.find("[error] " + mark + " &lt;b&gt; &amp; &quot;q&quot;"), std::string::npos) << last;
    if (realError) {
        // The "<br>" after the message shows that another error line follows it, as our own line
        // was appended later.
        EXPECT_NE(last.find("[ERROR] InnoDB: File " + missing + " was not found<br>"), std::string::npos) << last;
    } else {
        ADD_FAILURE() << "MariaDB wrote no [ERROR] line for the missing data directory";
    }
}

// The names make the variants appear as LocalAndSftp/...FollowsTheRealLog/Local and /Sftp in the
// test output.
INSTANTIATE_TEST_SUITE_P(LocalAndSftp, MariaDbErrorLogTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param ? "Sftp" : "Local"; });

TEST_F(ErrorLogTest, AnSshServerThatRefusesTheLoginMakesTheLogNotAccessible) {
    QV_REQUIRE_PEER("ssh");
    qvssh::KnownHostsScope knownHosts;
    collecttest::UseSshUser(m_server, 0);
    // Set after UseSshUser, which would otherwise overwrite it with the valid password.
    m_server.password_system.SetAs("wrong password");
    m_server.errfileread_directorsftp = 0;
    // A path that usually exists on the local host too, so a collector that fell back to a local
    // read would report the log as accessible and fail the test.
    m_server.mysqlerr_logpath.SetAs("/etc/hostname");
    ErrorLogCollector collector(m_server, m_store);
    EXPECT_EQ(collector.CollectCycle(), 1);
    EXPECT_EQ(m_store.Take(), std::vector<std::string>{"Is_accessible=No"});
    EXPECT_TRUE(m_log.Has("ConnectUsingSFTP: Unable to connect to SSHD")) << m_log.Text();
}

// ---------------------------------------------------------------------------------------------
// Cloud readers

// What the scripted client answers; shared by the test and the reader's client.
struct Script {
    // Guards all the fields below, which the test thread changes while the reader's client uses
    // them.
    std::mutex lock;
    std::condition_variable changed;
    // A pass may begin while begun is below allowed. With allowed 1 and begun 0 one pass starts
    // and makes them equal, and the next one waits until the test raises allowed again.
    int allowed = 0;  // passes the reader may begin
    int begun = 0;
    int64_t now = 1797062400;  // 2026-12-12 08:00:00 UTC
    // RDS: the list answer (name -> size; fails when listFails) and the download answer
    // (name -> text, and "marker_<name>").
    bool listFails = false;
    // The sizes are text, as the list call returns them.
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> download;
    std::vector<std::string> downloads;  // "names|markers" asked
    // Google and MariaDB cloud: the answers of the log calls in order (false: a failed call).
    std::deque<std::pair<bool, std::string>> answers;
    bool tokenFails = false;
};

// Plays the cloud service for the reader thread. The first call of each pass, the RDS list, the
// Google account parse or the Sky token, waits for the test's permission; the other calls answer
// from the script at once. A new first call without BeginPass would let passes run ahead of the
// test.
class ScriptedClient : public ErrorLogCloudClient {
public:
    explicit ScriptedClient(std::shared_ptr<Script> script) : m_script(std::move(script)) {}
    int64_t Now() override {
        std::lock_guard<std::mutex> guard(m_script->lock);
        return m_script->now;
    }
    int CallRdsApi(const AwsCredentials&, int action, qxDictionary* out, const qxString* names,
                   const qxString* markers, int, int) override {
        if (action == kRdsList) {
            // Called before the lock is taken: BeginPass locks the same mutex, which is not
            // recursive, so the other order would deadlock.
            if (!BeginPass()) return 0;
            std::lock_guard<std::mutex> guard(m_script->lock);
            if (m_script->listFails) return 0;
            for (const auto& f : m_script->files) out->Insert(f.first.c_str(), new qxString(f.second.c_str()));
            return 1;
        }
        std::lock_guard<std::mutex> guard(m_script->lock);
        // Notes which files were asked for and from which markers, so a test can see whether the
        // reader went on from where it had stopped.
        m_script->downloads.push_back(std::string(names->GetText()) + "|" + markers->GetText());
        for (const auto& d : m_script->download) out->Insert(d.first.c_str(), new qxString(d.second.c_str()));
        return 1;
    }
    int FindRdsLogFileForHour(const qxDictionary& files, const char* base, int hour, qxString& out, int64_t) override {
        char name[256];
        // Two digits for the hour: base "x" and hour 9 give "x.09". When that name is not listed,
        // the result is 0 and out is left alone.
        snprintf(name, sizeof name, "%s.%02d", base, hour);
        if (!files.Find(name)) return 0;
        out.SetAs(name);
        return 1;
    }
    int GcsParseServiceAccount(const char*, qxString&) override { return BeginPass() ? 1 : 0; }
    int GcsGetAccessToken(qxString& token, qxString& error) override { return Token(token, error); }
    int GcsListErrorLogEntries(const qxString&, const char*, const char*, const char*, qxString& pageToken,
                               qxString& page, qxString& error) override {
        // An empty page token means that no further page follows, so one scripted answer is the
        // whole listing.
        pageToken.Clear();
        return Answer(page, error);
    }
    int SkyGenerateToken(const char*, const char*, qxString& token, qxString& error) override {
        // False here means the reader was stopped while waiting, so the call fails without an
        // error text.
        if (!BeginPass()) return 0;
        return Token(token, error);
    }
    int SkyQueryErrorLogs(const qxString&, const char*, const char*, const char*, qxString& text,
                          qxString& error) override {
        return Answer(text, error);
    }

private:
    // Each pass begins only when the test allows it (or the reader is stopped: then it fails).
    bool BeginPass() {
        std::unique_lock<std::mutex> guard(m_script->lock);
        // The wait ends after 20 ms even without a notification, because a stop does not signal
        // this condition variable; the loop then sees IsStopped and lets the thread end. It also
        // covers spurious wakeups.
        while (m_script->begun >= m_script->allowed) {
            if (IsStopped()) return false;
            m_script->changed.wait_for(guard, std::chrono::milliseconds(20));
        }
        ++m_script->begun;
        return true;
    }
    int Token(qxString& token, qxString& error) {
        std::lock_guard<std::mutex> guard(m_script->lock);
        if (m_script->tokenFails) {
            error.SetAs("token refused");
            return 0;
        }
        token.SetAs("token");
        return 1;
    }
    int Answer(qxString& text, qxString& error) {
        std::lock_guard<std::mutex> guard(m_script->lock);
        // With nothing scripted the call succeeds with empty text, which the reader takes as a log
        // without new entries.
        if (m_script->answers.empty()) {
            text.Clear();
            return 1;
        }
        // A failed answer is used up like a good one, so a repeated query gets the next in the
        // queue. Its text becomes the error message.
        auto answer = m_script->answers.front();
        m_script->answers.pop_front();
        if (!answer.first) {
            error.SetAs(answer.second.c_str());
            return 0;
        }
        text.SetAs(answer.second.c_str());
        return 1;
    }
    // Shared, so the script lives as long as the client does, whichever of the test and the reader
    // lets go first.
    std::shared_ptr<Script> m_script;
};

// Runs the collector with its reader thread and a scripted client. A test queues answers, calls
// RunPass to let the reader do one pass, and then Cycle to see what the collector stores from it.
class CloudReaderTest : public ErrorLogTest {
protected:
    void SetUp() override {
        ErrorLogTest::SetUp();
        // The shortened pauses are set before a reader exists and taken back in TearDown once it
        // is gone, as they are static and would otherwise carry over to other tests.
        ErrorLogCollector::SetReaderPausesForTest(1, 1);
        m_script = std::make_shared<Script>();
    }
    void TearDown() override {
        // The stop comes before the collector is destroyed: a reader waiting in BeginPass for a
        // pass the test will not allow leaves its wait only when it is stopped.
        m_stop.Signal();
        m_collector.reset();
        ErrorLogCollector::SetReaderPausesForTest(0, 0);
        // A reader thread that outlived its collector would show up here.
        EXPECT_EQ(ErrorLogCollector::LiveReaderCount(), 0);
    }
    void StartReader(int cloudKind) {
        // The tests use 1 for RDS, 3 for the Google answers and 4 for the MariaDB cloud ones.
        m_server.is_rds = cloudKind;
        m_collector = std::make_unique<ErrorLogCollector>(m_server, m_store);
        std::shared_ptr<Script> script = m_script;
        // Captures the shared script and not the fixture, and is set before Start so that the
        // reader finds the scripted client from its first pass on.
        m_collector->SetCloudClientFactory([script] { return std::unique_ptr<ErrorLogCloudClient>(new ScriptedClient(script)); });
        ASSERT_EQ(m_collector->Start(&m_stop), 1);
    }
    // Lets one more pass run and waits until it has finished.
    void RunPass() {
        // Read before the pass is allowed; a quick pass could otherwise finish first, be counted
        // in before, and leave the wait below to time out. Failed passes count as finished too.
        int before = m_collector->GetReaderPassesForTest();
        {
            std::lock_guard<std::mutex> guard(m_script->lock);
            ++m_script->allowed;
        }
        m_script->changed.notify_all();
        ASSERT_TRUE(qvtest::WaitUntil([&] { return m_collector->GetReaderPassesForTest() > before; }, 10));
    }
    // Queues the result of one log call. Queue it before RunPass, since a pass that finds the
    // queue empty takes that as nothing new.
    void Answer(bool ok, const std::string& text) {
        std::lock_guard<std::mutex> guard(m_script->lock);
        m_script->answers.emplace_back(ok, text);
    }
    // Runs one collection cycle and returns just what that cycle stored, in the order of the
    // calls.
    std::vector<std::string> Cycle() {
        EXPECT_EQ(m_collector->CollectCycle(), 1);
        return m_store.Take();
    }

    std::shared_ptr<Script> m_script;
    qxEvent m_stop;
    std::unique_ptr<ErrorLogCollector> m_collector;
};

// Builds one page of Google log entries with minutes 07:50, 07:51 and so on. The lines go into the
// JSON unescaped, and the minute has room for one digit, so pass at most ten lines without quotes
// or backslashes.
std::string GcsPage(const std::vector<std::string>& lines) {
    std::string page = "{\"entries\":[";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) page += ",";
        page += "{\"textPayload\":\"" + lines[i] + "\",\"timestamp\":\"2026-12-12T07:5" + std::to_string(i) + ":00Z\"}";
    }
    return page + "]}";
}

// Follows what a cycle stores after each kind of pass: none finished, first success, failure, new
// text, two passes in a row and an empty one. Each step builds on the state left by the one
// before, so their order matters.
TEST_F(CloudReaderTest, PassesAreHandedOverByTheStoredFlagRules) {
    StartReader(3);
    // The first pass has not finished: nothing is stored.
    EXPECT_TRUE(Cycle().empty());

    Answer(true, GcsPage({"2026 [ERROR] first <one>", "2026 [Note] quiet"}));
    RunPass();
    // The [Note] entry is filtered out and the markup escaped. Log entries have no file size,
    // hence "(n/a)" for the total.
    EXPECT_EQ(Cycle(), (std::vector<std::string>{"Is_accessible=Yes", "Last_error=2026 [ERROR] first &lt;one&gt;",
                                                 "Size_changed=Yes", "Total_size=(n/a)"}));
    EXPECT_TRUE(Cycle().empty());  // handed over once

    // A failed later pass: only "not accessible".
    Answer(false, "quota");
    RunPass();
    // The last error and the size figures are not stored again, so the store keeps those of the
    // first pass.
    EXPECT_EQ(Cycle(), std::vector<std::string>{"Is_accessible=No"});
    EXPECT_TRUE(m_log.Has("quota")) << m_log.Text();

    // New text after a stored pass.
    Answer(true, GcsPage({"2026 [error] second"}));
    RunPass();
    EXPECT_EQ(Cycle(), (std::vector<std::string>{"Is_accessible=Yes", "Last_error=2026 [error] second",
                                                 "Size_changed=Yes", "Total_size=(n/a)"}));

    // Two passes before the next cycle: what the first brought is not lost.
    Answer(true, GcsPage({"2026 [ERROR] third"}));
    RunPass();
    Answer(true, GcsPage({}));
    RunPass();
    // The empty second pass must not wipe the text waiting from the first, nor turn Size_changed
    // to "No".
    EXPECT_EQ(Cycle(), (std::vector<std::string>{"Is_accessible=Yes", "Last_error=2026 [ERROR] third",
                                                 "Size_changed=Yes", "Total_size=(n/a)"}));

    // Nothing new after a stored pass.
    Answer(true, GcsPage({}));
    RunPass();
    // Here the earlier text has already been handed over, so an empty pass stores an empty last
    // error and reports no change.
    EXPECT_EQ(Cycle(), (std::vector<std::string>{"Is_accessible=Yes", "Last_error=", "Size_changed=No",
                                                 "Total_size=(n/a)"}));

    // The reader ends with the collection thread's stop and is joined.
    m_stop.Signal();
    EXPECT_EQ(m_collector->StopReader(), 1);
    EXPECT_EQ(ErrorLogCollector::LiveReaderCount(), 0);
}

TEST_F(CloudReaderTest, AFirstPassWhoseTokenFailsIsNotAccessible) {
    {
        std::lock_guard<std::mutex> guard(m_script->lock);
        // Set before the reader starts, so that its first token request already fails.
        m_script->tokenFails = true;
    }
    StartReader(4);
    RunPass();
    EXPECT_EQ(Cycle(), std::vector<std::string>{"Is_accessible=No"});
    EXPECT_TRUE(m_log.Has("token refused"));
}

TEST_F(CloudReaderTest, AFailedFirstQueryIsAskedAgainUntilAnswered) {
    StartReader(4);
    Answer(false, "not yet");
    Answer(false, "still not");
    Answer(true, "2026 [ERROR] sky line\n2026 [Note] other");
    // One permitted pass uses up all three answers. The token call opens the gate, so the query
    // must be repeated inside the same pass; a retry that asked for a new token would wait for
    // permission and let RunPass time out.
    RunPass();
    EXPECT_EQ(Cycle(), (std::vector<std::string>{"Is_accessible=Yes", "Last_error=2026 [ERROR] sky line",
                                                 "Size_changed=Yes", "Total_size=(n/a)"}));
    // The failed tries are logged even though the pass ends well and the stored figures show no
    // trace of them.
    EXPECT_TRUE(m_log.Has("still not"));
}

// Walks the reader through four passes: a first look at both files, growth within the hour, a
// change of hour with the rotated file missing, and a failed list.
TEST_F(CloudReaderTest, RdsFollowsTheRunningLogAcrossHours) {
    {
        std::lock_guard<std::mutex> guard(m_script->lock);
        m_script->files = {{"error/mysql-error-running.log", "300"}, {"error/mysql-error.log", "50"}};
        m_script->download = {{"error/mysql-error-running.log", "2026 [ERROR] running\n"},
                              {"error/mysql-error.log", "2026 [ERROR] older\n"},
                              {"marker_error/mysql-error-running.log", "9:300"}};
    }
    StartReader(1);
    RunPass();
    // Both files bring their errors, but the total of 300 is the size of the running file, not the
    // 350 of the two together.
    EXPECT_EQ(Cycle(), (std::vector<std::string>{"Is_accessible=Yes",
                                                 "Last_error=2026 [ERROR] running<br>2026 [ERROR] older",
                                                 "Size_changed=Yes", "Total_size=300"}));
    {
        std::lock_guard<std::mutex> guard(m_script->lock);
        // The first pass asks for both files in one call, each from marker 0.
        EXPECT_EQ(m_script->downloads,
                  std::vector<std::string>{"error/mysql-error.log, error/mysql-error-running.log|0, 0"});
        // Same hour (the running file is named by the coming hour, 08:xx -> 9): from the marker.
        m_script->files["error/mysql-error-running.log"] = "420";
        // The download now holds just the new text, and its marker moves on to 9:420.
        m_script->download = {{"error/mysql-error-running.log", "2026 [ERROR] more\n"},
                              {"marker_error/mysql-error-running.log", "9:420"}};
        m_script->downloads.clear();
    }
    RunPass();
    EXPECT_EQ(Cycle(), (std::vector<std::string>{"Is_accessible=Yes", "Last_error=2026 [ERROR] more",
                                                 "Size_changed=Yes", "Total_size=420"}));
    {
        std::lock_guard<std::mutex> guard(m_script->lock);
        // The marker returned by the first download is passed back, and the older file is not
        // asked for again.
        EXPECT_EQ(m_script->downloads, std::vector<std::string>{"error/mysql-error-running.log|9:300"});
        // An hour later the file of hour 9 was rotated away and is not listed.
        m_script->now += 3600;
    }
    RunPass();
    EXPECT_TRUE(m_log.Has("RDS rotated error log not found")) << m_log.Text();
    EXPECT_TRUE(Cycle().empty());  // nothing of that pass is stored

    // A failed list in a later pass: only "not accessible".
    {
        std::lock_guard<std::mutex> guard(m_script->lock);
        // The pass still begins, as the client checks the flag after the gate, so RunPass sees it
        // finish as a failed one.
        m_script->listFails = true;
    }
    RunPass();
    EXPECT_TRUE(m_log.Has("Unable to get RDS error log size"));
    EXPECT_EQ(Cycle(), std::vector<std::string>{"Is_accessible=No"});
}

// Parses pages directly, without a reader: entries are joined by line breaks with none at the end,
// and the time of the last entry is returned.
TEST_F(ErrorLogTest, ReadingGoogleLogPages) {
    std::string text, last;
    qxString error;
    EXPECT_EQ(ErrorLogCollector::ParseGcsLogEntries(GcsPage({"a", "b"}).c_str(), text, last, error), 1);
    EXPECT_EQ(text, "a\nb");
    EXPECT_EQ(last, "2026-12-12T07:51:00Z");
    // A page without entries is a success and must clear the text left from the call before.
    EXPECT_EQ(ErrorLogCollector::ParseGcsLogEntries("{}", text, last, error), 1);
    EXPECT_EQ(text, "");
    // JSON that breaks off is a failure with a message, unlike the empty page above, so a damaged
    // answer is not taken for a quiet log.
    EXPECT_EQ(ErrorLogCollector::ParseGcsLogEntries("{\"entries\": [", text, last, error), 0);
    EXPECT_GT(error.GetLength(), 0u);
}

}  // namespace
