// PopulateSystem: the system collector of one monitored server. For a server whose server_os is
// "linux" one cycle reads the host's /proc files and its disks' figures (the statvfs@openssh.com
// extension) over SFTP, its boot time from /proc/stat (a host without those gets "date +%s" and
// df over an SSH exec channel, each of which starts a shell there), and stores one timestamp
// row plus the figures that changed into the server's system.data (SnapshotMgr, one
// transaction). A host that cannot be reached gets one disconnected row per cycle. The cloud
// sources ("rds", "gcs", "sky") are not read here.
//
// The system collection thread creates one per run, calls CreateConfigTables once and Populate
// (PopulatingStart) every interval; every remote step first tests the thread's stop event.
//
// Figures (names under "Qorval.System."): General.uptime (ms), General.version, Cpu.sys_cpu_*
// (ticks), Mem.sys_mem_* and Swp.sys_swp_* (kB, stored without a difference),
// Mem.proc_mem_vmrss and Swp.proc_swp_vmsize of the MySQL server's process (kB, "-1" when
// unknown), Io.blocks_in/out, LoadAvg.last_1/5/15_min, and per directory slot (mysql, innodb,
// tmpdir, binlog) Disk.sys_disk_free_, freepercent_, total_ and used_ (bytes, percent; "(n/a)"
// when unknown).
//
// For "rds", "gcs" and "sky" the cycle reads the provider's metric interface instead (Amazon
// CloudWatch, Google Cloud Monitoring, the MariaDB cloud service's observability metrics): the
// metrics that the server's enabled cloud objects name (UdoMgr's lookups), stored under
// "Qorval.System.Aws.", ".Gcs." and ".SkySQL." with their "_status" (and, for Amazon, "_unit")
// companions. One not-connected timestamp row per cycle (the call time, no start time and no
// uptime), every value stored every cycle with the difference "0"; one transaction per cycle.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collect/snapshotmgr.h"
#include "collect/socketcutter.h"
#include "src/qxgcsclient.h"
#include "src/qxhttpclient.h"
#include "src/qxskyclient.h"
#include "src/qxstring.h"

class ConnectionDetails;
class qxEvent;
class qxSftp;
class qxSshChannel;
class qxSshSession;

// Opens session to the server's host with its system login (1 key, 2 password); 0 for any
// other kind or a failed login.
int ConnectSystemSsh(qxSshSession& session, const ConnectionDetails& s);

class PopulateSystem : public SnapshotMgr {
public:
    // Directory slots of the disk figures, and the four figures of a slot.
    enum { kSlotMysql = 0, kSlotTmpdir = 1, kSlotInnodb = 2, kSlotBinlog = 3, kSlotCount = 4 };
    enum { kFree = 0, kFreePercent = 1, kTotal = 2, kUsed = 3 };
    struct DiskUsageFigures {
        qxString figures[kSlotCount][4];
    };
    // One line of a df listing: the figures in df's own units (1024-byte blocks, percent).
    struct DfEntry {
        int64_t totalBlocks = 0;
        int64_t usedBlocks = 0;
        int64_t availableBlocks = 0;
        int usePercent = 0;
    };

    // server: the collection thread's copy of the settings (not owned; outlives the object).
    explicit PopulateSystem(ConnectionDetails& server);
    ~PopulateSystem() override;

    // Opens or creates system.data, loads the last values and the last boot time, publishes
    // the last values. 1 or 0 (logged).
    int CreateConfigTables(qxEvent* stopEvent) override;
    int Populate() override { return PopulatingStart(); }
    // One cycle: the Linux cycle's result (1 also when only the disconnected row could be
    // stored); 0 when system.data cannot be opened or the cycle was stopped or failed.
    int PopulatingStart();
    // 1 when the last cycle reached the host (Linux: every remote read of the cycle answered;
    // a cloud host: its provider's calls went through); 0 after a cycle that found it down or
    // did not run.
    int RoundReachedHost() const { return m_roundReachedHost; }

    int ConnectToSsh();
    // Keeps what the host collection could not read for the pages ("<what> as user@host:port:
    // <reason>"), under part ("ssh", "pidfile").
    void SetHostProblem(const char* part, const char* what, const char* reason);
    int GetUnixTimeStamp(qxString& out);
    int GetFileFromProc(const char* path, qxString& out);
    int GetMysqlPid();
    int PopulateLinuxMetrics();
    // One cloud cycle each. 1, or 0 when the timestamp row (or the MariaDB cloud token) failed
    // or the cycle was stopped.
    int PopulateRdsMetrics();
    int PopulateGcsMetrics();
    int PopulateSkyMetrics();
    int TimeStampTableSystem(const qxString& now, const qxString& hostTime, double uptime);

    // The disk figures of the server's data, temporary, InnoDB and binary-log directories (from
    // its latest MySQL values); every figure that cannot be had is "(n/a)".
    int GetDiskUsage(DiskUsageFigures& figures);
    // The figures of the directories of the slots given (dirs[i] for slot slots[i]): over the
    // SFTP channel's statvfs extension where the host offers it, else with df. A directory that
    // cannot be read leaves its slot alone. 1 when every directory was read.
    int ReadDiskUsage(const std::vector<std::string>& dirs, const std::vector<int>& slots,
                      DiskUsageFigures& figures);
    // df for the directories of the slots given (dirs[i] for slot slots[i]); a directory df
    // cannot read leaves its slot alone and never shifts another slot's figures. 1 when every
    // directory was read.
    int ReadDiskUsageFromDf(const std::vector<std::string>& dirs, const std::vector<int>& slots,
                            DiskUsageFigures& figures);
    // The binary-log slot becomes "(n/a)" on MySQL before 5.6.2 and MariaDB before 10.1.6.
    void CheckBinlogDiskUsageSupport(DiskUsageFigures& figures);
    static void SetDiskUsageNotAvailable(DiskUsageFigures& figures, int slot);
    // The entries of a "df -P -k" listing after its header, in order; a file-system name alone
    // on its line takes its figures from the next line.
    static std::vector<DfEntry> ParseDfListing(const std::string& output);
    // The line "df -P -k" gives for a file system of these statvfs figures (blocks in units of
    // fragmentSize): KiB rounded up, used = blocks - free, the capacity rounded up.
    static DfEntry DfEntryFromFileSystem(uint64_t fragmentSize, uint64_t blocks, uint64_t freeBlocks,
                                         uint64_t availableBlocks);
    // The figures of one entry into a slot: free, free percent, total, used.
    static void SetDiskFigures(const DfEntry& entry, DiskUsageFigures& figures, int slot);
    // The directory of a binary-log base name: "/var/lib/mysql/bin" -> "/var/lib/mysql/".
    static std::string BinlogDirectory(const std::string& basename);
    // What "date +%s" printed as the host's time: 1 with the seconds when the output is one
    // positive decimal number (blanks and line ends around it allowed), else 0 (a shell that
    // cannot run commands prints its refusal instead, and exits with success or not).
    static int ParseHostTime(const char* output, int64_t& seconds);
    // The boot time of a /proc/stat text: its "btime" line's seconds since the epoch. 1 with
    // the seconds, or 0 when the line is missing or holds no positive number.
    static int ParseBootTime(const char* procStat, int64_t& seconds);

    // Any thread, after the stop event was signalled: cuts the SSH and MySQL sockets the cycle
    // may be blocked on, so it ends at once.
    void CutBlockingCalls() { m_cutter.Cut(); }

    int IsSshConnected() const { return m_sshConnected; }
    const qxString& GetMysqlPidText() const { return m_mysqlPid; }
    int64_t GetLastStartTime() const { return m_lastStartTime; }
    // Google Cloud SQL (cloud kind 3): the service account read from the key file by
    // CreateConfigTables (a key that cannot be read leaves it empty; the cloud calls then fail).
    const CloudApiRequest& GetGcsAccount() const { return m_gcsAccount; }
    // MariaDB cloud (cloud kind 4): the data-source id as the service spec, and the API key.
    const SkyCredentials& GetSkyCredentials() const { return m_skyCredentials; }

private:
    int Stopped() const;
    // Runs command on the exec channel and reads its whole output. 1 or 0 (not logged).
    int RunCommand(const char* command, qxString& out);
    int OpenSystemData();
    int UpdateSystemTableSysCpuInfo(qxString cpu[11]);
    int UpdateSystemTableSysMemInfo(qxString mem[8]);
    int UpdateSystemTableProcMemInfo(qxString proc[2]);
    int UpdateSystemTableSysIoInfo(qxString io[2]);
    int UpdateSystemTableSysVerInfo(qxString version[2]);
    int UpdateSystemTableSysLoadAvgInfo(qxString load[3]);
    int UpdateSystemTableDiskUsage(DiskUsageFigures& figures);
    // name/value pairs stored with or without a difference; the first failure logs operation.
    int StoreAll(const char* operation, const char* const* names, qxString* values, int count, int wantDiff);

    // The cloud cycle's steps. CloudTimestamp begins the transaction and writes the cycle's
    // not-connected row (1; 0 logged; -1 stopped). CloudStore stores one value with the
    // difference flag (1; 0 after a failed store, which skips every later store of the cycle;
    // -1 stopped). CloudFinish commits what was stored, hands the values over and returns
    // result (0 when the commit failed).
    int CloudTimestamp(const qxString& when);
    int CloudStore(const qxString& name, const qxString& value);
    int CloudFinish(int result);
    static bool CloudStopCheck(void* self);
    ConnectionDetails& m_server;
    std::unique_ptr<qxSshSession> m_sshSession;
    std::unique_ptr<qxSftp> m_sftp;
    std::unique_ptr<qxSshChannel> m_sshChannel;
    qxString m_mysqlPid;
    // The pid file's path and the refusal last logged ("" after a read that worked).
    std::string m_pidFileProblem;
    int m_sshConnected = 0;
    int m_roundReachedHost = 0;
    int64_t m_lastStartTime = 0;
    SocketCutter m_cutter;
    int m_sshSocket = -1;
    CloudApiRequest m_gcsAccount;
    SkyCredentials m_skyCredentials;
    int m_cloudRow = 0;          // the cycle's timestamp row is written
    int m_cloudStoreOk = 1;      // no store of the cycle failed
    int m_cloudTransaction = 0;  // the cycle's transaction is open
    // The provider's connection stays open from one call and cycle to the next.
    qxHttpClient::HandleKeeper m_httpKeeper;
};
