// The disk-space watch of ConfigMgr: its rounds over measurements and a clock the test gives
// (flags, periods, when a notice is asked for), its stop, the mail recipients of all servers,
// and one run end to end against the loopback peers (mail, traps, Slack and PagerDuty).
#include <sys/statvfs.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/channeldetails.h"
#include "service/configmgr.h"
#include "src/qxjson.h"
#include "src/qxthread.h"
#include "tests/common/testenv.h"
#include "tests/service/configmgr_fixture.h"

namespace {

// Runs the watch thread of ConfigMgr in lockstep with the test. The thread's hooks read volumes,
// clock and notifier results from a shared Driver; the wait hook records the end of a round and
// holds the thread there, so a test can inspect the flags, change the inputs and release one more
// round. The Driver's lock guards what both threads touch while the watch runs. Hooks must be
// installed before the thread starts, and the thread must be stopped before the Driver goes away.
// The last case swaps the measurement and notifier hooks for the real ones but keeps the driven
// clock and wait.
const char kLowLine[] = "Low Disk Space: You are running low on disk space on Ulmira's data store location.";
const char kNoInfoLine[] = "CollectQorvalDiskInfo: Unable to get disk info";
// A fixed start lets the tests compare the change time with exact numbers and step over period
// limits without sleeping.
constexpr int64_t kStart = 1700000000;

struct Volume {
    bool ok = true;
    uint64_t totalMB = 100000;
    uint64_t freeMB = 50000;
    // Directories with the same device number count as one volume, which decides whether the
    // configuration directory is judged separately.
    uint64_t device = 1;
};

// What the watch sees instead of the disks, the clock and the notifier, and the rounds it ran.
struct Driver {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, Volume> volumes;  // by directory
    int64_t now = kStart;
    // The size of this list is also the number of finished rounds, which Wait, AwaitRounds and
    // NextRound rely on.
    std::vector<uint32_t> periods;  // one per finished round
    size_t released = 0;            // rounds allowed beyond the first
    std::vector<std::pair<int, int>> notices;
    int notifyResult = 1;
    // Notify reads this without the lock, so it may be changed only while the watch thread is not
    // running.
    std::function<void(qxEvent*)> duringNotify;
};
// The hooks are plain functions without a context argument and reach the running test's state
// through this pointer. They use it without a null check, so it must stay set as long as the
// thread lives.
Driver* g_driver = nullptr;

int Measure(const char* dir, DiskInfo& out, uint64_t& device) {
    std::lock_guard<std::mutex> guard(g_driver->lock);
    auto it = g_driver->volumes.find(dir);
    // An unknown directory and a volume marked as not ok both count as a failed measurement; the
    // output arguments are then left as they were.
    if (it == g_driver->volumes.end() || !it->second.ok) return 0;
    out.total.Sprintf("%llu", static_cast<unsigned long long>(it->second.totalMB));
    out.free.Sprintf("%llu", static_cast<unsigned long long>(it->second.freeMB));
    // Free and available get the same figure here; the difference between them is tested with the
    // real measurement in FreeSpaceIsWhatTheServiceMayWrite.
    out.available.Sprintf("%llu", static_cast<unsigned long long>(it->second.freeMB));
    device = it->second.device;
    return 1;
}

int64_t Now() {
    std::lock_guard<std::mutex> guard(g_driver->lock);
    return g_driver->now;
}

// Ends a round: records its period and holds the watch until the test lets the next round run.
int Wait(qxEvent* stopEvent, uint32_t periodMs) {
    std::unique_lock<std::mutex> guard(g_driver->lock);
    g_driver->periods.push_back(periodMs);
    const size_t round = g_driver->periods.size();
    // Wakes AwaitRounds, which sleeps until enough rounds are recorded.
    g_driver->changed.notify_all();
    for (;;) {
        // After the first round the list holds 1 entry and released is 0, so the thread stays
        // here. NextRound sets released to 1, this returns 0 and the second round starts; that one
        // needs released to be 2.
        if (g_driver->released >= round) return 0;
        // The stop event does not signal this condition variable, so it is polled, and returning 1
        // tells the watch to end.
        if (stopEvent->Wait(0)) return 1;
        // The wait gives up the lock while sleeping, which lets the test change volumes and clock
        // during the hold.
        g_driver->changed.wait_for(guard, std::chrono::milliseconds(5));
    }
}

int Notify(int configLow, int dataLow, qxEvent* stopEvent) {
    // Called before the lock is taken, because the callback may block for a long time and the test
    // must still be able to use the Driver.
    if (g_driver->duringNotify) g_driver->duringNotify(stopEvent);
    std::lock_guard<std::mutex> guard(g_driver->lock);
    g_driver->notices.emplace_back(configLow, dataLow);
    return g_driver->notifyResult;
}

class DiskWatchTest : public cfgtest::ConfigMgrFixture {
protected:
    void SetUp() override {
        cfgtest::ConfigMgrFixture::SetUp();
        g_driver = &m_driver;
    }
    void TearDown() override {
        // The thread has to end first: its hooks use g_driver, which is cleared below. m_cfg is
        // still null when a test never created its ConfigMgr.
        if (m_cfg) m_cfg->StopDiskMonitoring();
        ConfigMgr::SetDiskWatchHooksForTest(nullptr);
        g_driver = nullptr;
        cfgtest::ConfigMgrFixture::TearDown();
    }

    std::string CfgConfigDir() {
        qxString dir;
        Cfg().GetConfigDir(dir);
        return dir.GetText();
    }
    std::string CfgDataDir() {
        qxString dir;
        Cfg().GetDataPath(dir);
        return dir.GetText();
    }
    void SetVolumes(const Volume& config, const Volume& data) {
        // Measure finds a volume by the exact directory string, so the keys are taken from
        // ConfigMgr and not assembled here.
        const std::string c = CfgConfigDir(), d = CfgDataDir();
        std::lock_guard<std::mutex> guard(m_driver.lock);
        m_driver.volumes[c] = config;
        m_driver.volumes[d] = data;
    }
    void SetNow(int64_t now) {
        std::lock_guard<std::mutex> guard(m_driver.lock);
        m_driver.now = now;
    }

    // Starts the watch with the given hooks (null members: the real ones).
    void Start(bool realMeasure = false, bool realNotify = false) {
        DiskWatchHooks hooks;
        hooks.measure = realMeasure ? nullptr : Measure;
        hooks.now = Now;
        hooks.wait = Wait;
        hooks.notify = realNotify ? nullptr : Notify;
        ConfigMgr::SetDiskWatchHooksForTest(&hooks);
        ASSERT_EQ(1, Cfg().StartQorvalDiskMonitoringThread());
    }
    // Waits until the watch finished that many rounds; their periods.
    std::vector<uint32_t> AwaitRounds(size_t rounds) {
        std::unique_lock<std::mutex> guard(m_driver.lock);
        // After 20 seconds the wait gives up and the list comes back shorter than asked for, so
        // callers check its size or the values that follow.
        m_driver.changed.wait_for(guard, std::chrono::seconds(20), [&] { return m_driver.periods.size() >= rounds; });
        return m_driver.periods;
    }
    // Lets one more round run and waits for its end; its period.
    uint32_t NextRound() {
        size_t done;
        {
            std::lock_guard<std::mutex> guard(m_driver.lock);
            done = m_driver.periods.size();
            // Setting released to the number of finished rounds frees the one being held and no
            // further one. The thread should already be waiting, which is why tests call
            // AwaitRounds(1) after Start.
            m_driver.released = done;
        }
        m_driver.changed.notify_all();
        std::vector<uint32_t> periods = AwaitRounds(done + 1);
        // A timeout gives 0, which differs from both periods the tests expect, so it shows up as a
        // failed comparison.
        return periods.size() > done ? periods[done] : 0;
    }
    std::vector<std::pair<int, int>> Notices() {
        std::lock_guard<std::mutex> guard(m_driver.lock);
        return m_driver.notices;
    }
    std::string ChangeTs() {
        qxString ts;
        Cfg().GetLastNotificationChangeTs(ts);
        return ts.GetText();
    }

    Driver m_driver;
};

// Volume sizes are in megabytes but the threshold is in gigabytes, so a threshold of 10 means
// 10240 MB.
struct RoundCase {
    const char* label;
    Volume config, data;
    int thresholdGB;
    int configLow, dataLow;
    uint32_t period;
    std::vector<std::pair<int, int>> notices;
};

Volume Vol(uint64_t freeMB, uint64_t device = 1, bool ok = true) {
    Volume v;
    v.freeMB = freeMB;
    v.device = device;
    v.ok = ok;
    return v;
}

TEST_F(DiskWatchTest, FirstRoundSetsTheFlagsOfTheLowVolumes) {
    // On one volume only the data flag can be set, so 400 MB with threshold 0 is no shortage. On
    // separate volumes the configuration directory has its own limit of 500 MB, which counts as
    // low while 501 does not. The data limit includes equality too: 10240 MB is low at 10 GB. A
    // failed data measurement does not keep the configuration directory from being judged.
    const RoundCase cases[] = {
        {"one volume, 2 GB free, threshold 10 GB", Vol(2048), Vol(2048), 10, 0, 1, 60000, {{0, 1}}},
        {"one volume, 400 MB free, threshold 0", Vol(400), Vol(400), 0, 0, 0, 300000, {}},
        {"separate, configuration 500 MB free", Vol(500, 1), Vol(90000, 2), 0, 1, 0, 60000, {{1, 0}}},
        {"separate, configuration 501 MB free", Vol(501, 1), Vol(90000, 2), 0, 0, 0, 300000, {}},
        {"separate, both low", Vol(100, 1), Vol(10240, 2), 10, 1, 1, 60000, {{1, 1}}},
        {"data not measured, configuration low", Vol(100, 1), Vol(100, 1, false), 10, 1, 0, 60000, {{1, 0}}},
    };
    for (const RoundCase& c : cases) {
        SCOPED_TRACE(c.label);
        // These are reset without the lock because the previous case stopped its thread at the end
        // of the loop body.
        m_driver.periods.clear();
        m_driver.released = 0;
        m_driver.notices.clear();
        ASSERT_EQ(1, Cfg().SetFreeDiskThreshold(c.thresholdGB));
        SetVolumes(c.config, c.data);
        Start();
        std::vector<uint32_t> periods = AwaitRounds(1);
        ASSERT_EQ(1u, periods.size());
        EXPECT_EQ(c.period, periods[0]);
        // The thread is held in Wait by now, so the flags, notices and figures all belong to the
        // finished round and cannot change during the checks.
        EXPECT_EQ(c.configLow, Cfg().IsConfigDirDiskLow());
        EXPECT_EQ(c.dataLow, Cfg().IsDataDirDiskLow());
        EXPECT_EQ(c.notices, Notices());
        DiskInfo info;
        Cfg().GetConfigDirDiskInfo(info);
        EXPECT_EQ(std::to_string(c.config.freeMB), info.free.GetText());
        EXPECT_EQ("100000", std::string(info.total.GetText()));
        Cfg().StopDiskMonitoring();
        EXPECT_EQ(0, Cfg().IsDiskMonitoringRunning());
    }
}

// The real measurement counts what the service may write (f_bavail), not the blocks the file
// system keeps for root: a threshold between the two is a shortage.
TEST_F(DiskWatchTest, FreeSpaceIsWhatTheServiceMayWrite) {
    const std::string dir = CfgDataDir();
    std::filesystem::create_directories(dir);
    struct statvfs fs;
    ASSERT_EQ(0, statvfs(dir.c_str(), &fs));
    // f_bavail and f_bfree count units of f_frsize; the preferred block size stands in when a file
    // system reports 0 there. The shift by 20 below turns bytes into megabytes.
    const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    const uint64_t availableMB = (static_cast<uint64_t>(fs.f_bavail) * unit) >> 20;
    const uint64_t freeMB = (static_cast<uint64_t>(fs.f_bfree) * unit) >> 20;
    DiskInfo info;
    ASSERT_EQ(1, ConfigMgr::GetWindowsDriveInfo(info, dir.c_str()));
    // The volume may change a little between the two readings.
    EXPECT_NEAR(static_cast<double>(availableMB), atof(info.free.GetText()), 64.0) << "f_bfree gives " << freeMB;

    // The smallest whole number of gigabytes above the available space: 5000 MB gives 4 + 1 = 5
    // GB, or 5120 MB.
    const uint64_t thresholdGB = availableMB / 1024 + 1;
    // The free figure must exceed the threshold by 64 MB; otherwise a measurement based on f_bfree
    // would report a shortage as well and the test could not tell the two apart.
    if (freeMB < thresholdGB * 1024 + 64)
        GTEST_SKIP() << "this volume keeps less than a gigabyte for root: no threshold lies between the figures";
    ASSERT_EQ(1, Cfg().SetFreeDiskThreshold(static_cast<int>(thresholdGB)));
    Start(true);
    AwaitRounds(1);
    EXPECT_EQ(1, Cfg().IsDataDirDiskLow()) << availableMB << " MB available, " << freeMB << " MB free";
    EXPECT_EQ(1u, Notices().size());
}

TEST_F(DiskWatchTest, ANoticeIsRepeatedOnlyAfterSixHours) {
    ASSERT_EQ(1, Cfg().SetFreeDiskThreshold(10));
    SetVolumes(Vol(2048), Vol(2048));
    Start();
    AwaitRounds(1);
    // Six hours are 21600 seconds, so this is the last second in which a repeat is held back.
    SetNow(kStart + 21599);
    EXPECT_EQ(60000u, NextRound());
    EXPECT_EQ(1u, Notices().size());
    EXPECT_EQ(1, CountInLog(kLowLine));
    SetNow(kStart + 21600);
    NextRound();
    EXPECT_EQ(2u, Notices().size());
    // While the data volume is low the line follows every delivered notice.
    EXPECT_EQ(2, CountInLog(kLowLine)) << LogText();
    // The clock now reads 5000 seconds before the second notice. The negative distance must not be
    // taken for an elapsed period.
    SetNow(kStart + 21600 - 5000);  // the clock set back: nothing is sent
    NextRound();
    EXPECT_EQ(2u, Notices().size());
}

TEST_F(DiskWatchTest, UndeliveredNoticesAreTriedEveryRoundAndLoggedOnce) {
    // A notice that reached nobody does not start the six-hour pause. The clock stands still in
    // this test, yet the three rounds make three attempts.
    m_driver.notifyResult = 0;
    ASSERT_EQ(1, Cfg().SetFreeDiskThreshold(10));
    SetVolumes(Vol(2048), Vol(2048));
    Start();
    AwaitRounds(1);
    EXPECT_EQ(60000u, NextRound());
    EXPECT_EQ(60000u, NextRound());
    EXPECT_EQ(3u, Notices().size());
    EXPECT_EQ(1, CountInLog(kLowLine)) << LogText();
}

TEST_F(DiskWatchTest, NoMeasurementClearsBothFlagsAndKeepsTheLastFigures) {
    ASSERT_EQ(1, Cfg().SetFreeDiskThreshold(10));
    // Both directories start out low: 100 MB is under the fixed 500 MB limit and 2048 MB is under
    // 10 GB.
    SetVolumes(Vol(100, 1), Vol(2048, 2));
    Start();
    AwaitRounds(1);
    EXPECT_EQ(1, Cfg().IsConfigDirDiskLow());
    EXPECT_EQ(1, Cfg().IsDataDirDiskLow());
    SetVolumes(Vol(100, 1, false), Vol(2048, 2, false));
    // With no measurement nothing counts as low, so the long period applies again.
    EXPECT_EQ(300000u, NextRound());
    EXPECT_EQ(0, Cfg().IsConfigDirDiskLow());
    EXPECT_EQ(0, Cfg().IsDataDirDiskLow());
    EXPECT_EQ(1, CountInLog(kNoInfoLine)) << LogText();
    DiskInfo info;
    Cfg().GetDataDirDiskInfo(info);
    // The last successful reading stays available, although the flag it led to has been cleared.
    EXPECT_STREQ("2048", info.free.GetText());
}

TEST_F(DiskWatchTest, RecoveryClearsTheFlagMovesTheChangeTimeAndAShortageNotifiesAgainAtOnce) {
    ASSERT_EQ(1, Cfg().SetFreeDiskThreshold(10));
    SetVolumes(Vol(2048), Vol(2048));
    Start();
    AwaitRounds(1);
    EXPECT_EQ(std::to_string(kStart), ChangeTs());

    // Recovery is produced by lowering the threshold: the volume still has 2048 MB, which is no
    // shortage at 0.
    ASSERT_EQ(1, Cfg().SetFreeDiskThreshold(0));
    SetNow(kStart + 100);
    EXPECT_EQ(300000u, NextRound());
    EXPECT_EQ(0, Cfg().IsDataDirDiskLow());
    EXPECT_EQ(std::to_string(kStart + 100), ChangeTs());
    SetNow(kStart + 150);
    NextRound();
    EXPECT_EQ(std::to_string(kStart + 100), ChangeTs()) << "moves only when a flag changes";

    ASSERT_EQ(1, Cfg().SetFreeDiskThreshold(10));
    SetNow(kStart + 200);
    EXPECT_EQ(60000u, NextRound());
    EXPECT_EQ(1, Cfg().IsDataDirDiskLow());
    EXPECT_EQ(std::to_string(kStart + 200), ChangeTs());
    // Only 200 seconds have passed since the first notice, so the recovery in between must have
    // ended the six-hour pause.
    EXPECT_EQ(2u, Notices().size()) << "a new shortage is told at once";
}

TEST_F(DiskWatchTest, StopReturnsOnlyAfterTheThreadEnded) {
    // Atomic because the watch thread writes it while the test thread reads it.
    std::atomic<int> inNotify{0};
    m_driver.duringNotify = [&](qxEvent* stopEvent) {
        inNotify = 1;
        // A slow channel: the notice finishes after the stop was asked for.
        while (!stopEvent->Wait(0)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The extra delay after the stop request leaves time for a StopDiskMonitoring that does
        // not join the thread to return early and be caught by the check on inNotify.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        inNotify = 0;
    };
    ASSERT_EQ(1, Cfg().SetFreeDiskThreshold(10));
    SetVolumes(Vol(2048), Vol(2048));
    Start();
    // The stop must arrive while a notice is being sent, so the test first waits until the hook
    // has been entered.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return inNotify.load() == 1; }, 20));
    Cfg().StopDiskMonitoring();
    EXPECT_EQ(0, inNotify.load()) << "StopDiskMonitoring returned while the thread was still sending";
    EXPECT_EQ(0, Cfg().IsDiskMonitoringRunning());
    // Started again, it runs again.
    m_driver.duringNotify = nullptr;
    Start();
    AwaitRounds(2);
    Cfg().StopDiskMonitoring();
}

// ---- Mail recipients of every server ---------------------------------------------------------

TEST_F(DiskWatchTest, MailRecipientsOfAllServersEachOnce) {
    struct Server {
        const char* name;
        int sendmail;
        const char* to;
    };
    const Server servers[] = {
        {"a", 1, " ops@x.org , Dba@Y.org,,"},
        {"b", 1, "dba@y.org, SOMEONE@example.com"},
        {"c", 0, "off@x.org"},
        {"d", 1,
         "{\"Other\":\"o@x.org\",\"Warning\":\"w@x.org\",\"All\":\"all@x.org\",\"Critical\":\"c@x.org, OPS@x.org\"}"},
        {"e", 1, "{\"All\": broken"},
        {"f", 1, ""},
        {"g", 1, "someone@example.com"},
    };
    ConfigList& list = Cfg().GetConfigListForTest();
    for (const Server& s : servers) {
        ConnectionDetails record;
        record.name.SetAs(s.name);
        record.is_sendmail = s.sendmail;
        record.to_email.SetAs(s.to);
        ASSERT_EQ(1, list.AddEntry(record));
    }
    // The initial text shows that the result replaces what was in the string and is not appended
    // to it.
    qxString out("untouched");
    ASSERT_EQ(1, Cfg().GetAllMailRecipients(out, nullptr));
    EXPECT_STREQ("ops@x.org,Dba@Y.org,all@x.org,c@x.org,w@x.org,o@x.org", out.GetText());
    EXPECT_EQ(1, CountInLog("ErrMsg:* Line 1")) << "the unreadable JSON text is logged";

    qxEvent stop;
    // Signalled before the call, so the collection must give up and leave the caller's string
    // alone.
    stop.Signal();
    qxString kept("kept");
    EXPECT_EQ(0, Cfg().GetAllMailRecipients(kept, &stop));
    EXPECT_STREQ("kept", kept.GetText());
}

// ---- End to end: the real volume and the real notifier against the loopback peers ----------

int CountText(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The sink's messages for a recipient.
std::vector<std::string> MailsTo(const std::string& address) { return qvtest::SinkMailsTo(address); }

std::vector<std::string> Paths(const std::string& test) {
    std::vector<std::string> paths;
    for (const std::string& line : qvtest::HttpRecord(test)) {
        qxJson json;
        qxString method, path;
        // Records that do not parse or lack one of the two fields are skipped. The order of
        // arrival is kept, and the test compares it.
        if (json.Parse(line.c_str()) && json.GetString("method", method) && json.GetString("path", path))
            paths.push_back(std::string(method.GetText()) + " " + path.GetText());
    }
    return paths;
}

TEST_F(DiskWatchTest, LowDataVolumeIsToldOnceOnEveryChannel) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    // The unique name goes into the HTTP rules, the mail addresses and the PagerDuty key, so
    // records of other runs at the same peers are not counted here.
    const std::string test = qvtest::UniqueName("diskwatch");
    ASSERT_TRUE(qvtest::SetHttpRules(test, R"([{"method":"POST","path":"/slack","status":200,"body":"ok"},
                                              {"method":"POST","path":"/pd","status":200,"body":{"status":"success"}}])"));
    {
        // Written before this test first calls Cfg(); the two keys point at the peer's CA
        // certificate and at its "/pd" address.
        std::ofstream ini(ConfigDir() + "/Qorval.ini", std::ios::binary);
        ini << "[GENERAL]\r\nOutbound_ca_file=" << qvtest::Peer("CA_CERT")
            << "\r\nPagerDuty_events_url=" << qvtest::HttpUrl(test, true, "/pd") << "\r\n";
    }
    std::filesystem::create_directories(DataDir());
    ConfigMgr& cfg = Cfg();
    ConfigMgr* saved = g_ConfigMgr;
    g_ConfigMgr = &cfg;
    // A destructor puts the old pointer back even when a failed ASSERT leaves the test early.
    struct Restore {
        ConfigMgr* saved;
        ~Restore() { g_ConfigMgr = saved; }
    } restore{saved};

    const std::string rcpt = test + "@example.org";
    ConfigList& list = cfg.GetConfigListForTest();
    std::string upper = rcpt;
    // toupper is undefined for negative values other than EOF, hence the detour through unsigned
    // char.
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // The second server repeats the first address in capitals and adds the address that is left
    // out, so the three servers yield two recipients: rcpt and "crit-" plus rcpt. With the
    // sender's own address the mail goes to three.
    const std::pair<std::string, std::string> servers[] = {
        {"s1", rcpt},
        {"s2", upper + ", someone@example.com"},
        {"s3", "{\"Critical\":\"crit-" + rcpt + "\"}"},
    };
    for (const auto& s : servers) {
        ConnectionDetails record;
        record.name.SetAs(s.first.c_str());
        record.is_sendmail = 1;
        record.to_email.SetAs(s.second.c_str());
        ASSERT_EQ(1, list.AddEntry(record));
    }
    SmtpDetails smtp;
    smtp.host.SetAs("127.0.0.1");
    smtp.port = qvtest::PeerPort("SMTP_PORT");
    smtp.from_email.SetAs("qorval@example.org");
    smtp.encryption.SetAs("notls");
    smtp.is_email_notification = 1;
    ASSERT_EQ(1, cfg.SetSmtpDetails(smtp));
    SnmpDetails snmp;
    snmp.snmp_target.SetAs("127.0.0.1");
    snmp.snmp_port = qvtest::PeerPort("SNMPTRAP_PORT");
    snmp.snmp_community.SetAs(qvtest::Peer("SNMPTRAP_COMMUNITY").c_str());
    snmp.snmp_version = 2;
    snmp.is_snmp_notification = 1;
    ASSERT_EQ(1, cfg.SetSnmpDetails(snmp));
    ASSERT_EQ(1, cfg.SaveSlackRule(("#disk|" + qvtest::HttpUrl(test, true, "/slack") + "|All").c_str(), "disk", 1));
    const std::string key = "pdkey-" + test;
    ASSERT_EQ(1, cfg.SavePagerDutyRule((key + "|All").c_str(), "disk", 1));
    ASSERT_EQ(1, cfg.IsSendToSlack());
    ASSERT_EQ(1, cfg.IsSendToPagerDuty());
    // Far above any disk's free space.
    ASSERT_EQ(1, cfg.SetFreeDiskThreshold(1 << 20));

    const int64_t start = static_cast<int64_t>(time(nullptr));
    SetNow(start);
    Start(/*realMeasure=*/true, /*realNotify=*/true);
    std::vector<uint32_t> periods = AwaitRounds(1);
    ASSERT_EQ(1u, periods.size());
    EXPECT_EQ(60000u, periods[0]);
    EXPECT_EQ(1, cfg.IsDataDirDiskLow());
    EXPECT_EQ(0, cfg.IsConfigDirDiskLow()) << "one volume: only the data directory counts";

    // Read without waiting: the round ends after the notifier has returned, so the mail has been
    // handed over by then.
    std::vector<std::string> mails = MailsTo(rcpt);
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos, mails[0].find("X-Sink-Rcpt-To: crit-" + rcpt + "\r\n"));
    // Every server's recipients and the sender's own address, in one mail.
    EXPECT_EQ(3, CountText(mails[0], "X-Sink-Rcpt-To: ")) << mails[0];
    EXPECT_NE(std::string::npos, mails[0].find("X-Sink-Rcpt-To: qorval@example.org\r\n")) << mails[0];
    EXPECT_NE(std::string::npos, mails[0].find("Subject: Ulmira for MySQL | Critical | Ulmira-Host | Low Disk Space"))
        << mails[0];
    const std::string trapFile = qvtest::Peer("SNMPTRAP_FILE");
    const std::string marker = DataDir();  // unique to this test: the data directory is named in the notice
    // An SNMP trap travels over UDP without a reply, so the sender cannot know when it arrived and
    // the file has to be polled.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return CountText(qvtest::ReadFile(trapFile), marker) >= 1; }, 15));
    EXPECT_EQ(std::vector<std::string>({"POST /slack", "POST /pd"}), Paths(test));
    std::vector<std::string> record = qvtest::HttpRecord(test);
    ASSERT_EQ(2u, record.size());
    EXPECT_NE(std::string::npos, record[0].find("%23disk"));  // the form body carries the channel URL-escaped
    EXPECT_NE(std::string::npos, record[1].find(key));
    EXPECT_NE(std::string::npos, record[1].find("trigger"));

    // Within six hours nothing more goes out.
    SetNow(start + 21599);
    EXPECT_EQ(60000u, NextRound());
    EXPECT_EQ(1u, MailsTo(rcpt).size());
    EXPECT_EQ(2u, qvtest::HttpRecord(test).size());
    // Gives a trap sent by mistake time to reach the file before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, CountText(qvtest::ReadFile(trapFile), marker));
    EXPECT_EQ(1, CountInLog(kLowLine)) << LogText();

    // Space is back: the flag clears, the change time moves, the period is 300 s again.
    ASSERT_EQ(1, cfg.SetFreeDiskThreshold(0));
    SetNow(start + 21700);
    EXPECT_EQ(300000u, NextRound());
    EXPECT_EQ(0, cfg.IsDataDirDiskLow());
    EXPECT_EQ(std::to_string(start + 21700), ChangeTs());
    // Stopped here and not left to TearDown, so that the thread has ended before the Restore
    // object puts the old g_ConfigMgr back.
    cfg.StopDiskMonitoring();
}

}  // namespace
