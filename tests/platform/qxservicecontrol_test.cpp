// The systemd side of the service layer: the unit text and file, the programs it runs, the
// ownership change, the readiness messages, and the volume figures of a path.
#include "platform/qxservicecontrol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/qxdiskspace.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/platform/notify_socket.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const std::string& path) {
    return qvtest::ReadFile(path);
}

// Returns the permission bits with setuid, setgid and sticky included, or 0 when the path cannot
// be read, so a missing file never passes for one with mode 0644.
unsigned Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied before setenv, because the pointer from getenv may no longer hold it
    // afterwards. The name is kept as a bare pointer and must outlive the object; the callers here
    // pass literals.
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        const char* old = getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv(name, value.c_str(), 1);
    }
    // Puts back the former value, or unsets the name if it was not set. Two objects for one name
    // in a scope undo in reverse order, so the outer value returns last.
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    // Kept apart from m_old because a variable set to an empty string differs from one that is not
    // set.
    bool m_had = false;
    std::string m_old;
};

// Matches a whole line only. The line feed put in front lets the first line match too; a last line
// without its own line feed is not found.
bool HasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(ServiceUnit, HoldsTheServiceSettingsAndTheSandbox) {
    qxServiceControl::UnitSpec spec;
    spec.exe = "/opt/qorval/bin/qorval";
    spec.user = "qorval";
    spec.appData = "/srv/qorval state";
    // The blank in this path is what makes the quotes in the expected lines matter: systemd splits
    // unquoted values at blanks, so Environment quotes the whole assignment and ReadWritePaths
    // quotes each path.
    spec.writablePaths = {"/srv/qorval state/Drevon/Qorval", "/opt/qorval/res"};
    std::string unit;
    ASSERT_EQ(1, qxServiceControl::BuildUnitText(spec, unit));
    for (const char* line :
         {"[Service]", "Type=notify", "ExecStart=\"/opt/qorval/bin/qorval\" -s", "User=qorval", "Group=qorval",
          "TimeoutStopSec=300", "LimitNOFILE=65536", "Restart=on-failure", "RestartSec=10", "StartLimitIntervalSec=600", "StartLimitBurst=5",
          "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
          "Environment=\"QORVAL_APPDATA=/srv/qorval state\"",
          "ReadWritePaths=\"/srv/qorval state/Drevon/Qorval\" \"/opt/qorval/res\"", "WantedBy=multi-user.target"}) {
        EXPECT_TRUE(HasLine(unit, line)) << line << "\n" << unit;
    }
    // The start limit belongs to [Unit], the rest to [Service].
    EXPECT_LT(unit.find("StartLimitBurst"), unit.find("[Service]"));
}

TEST(ServiceUnit, EscapesWhatSystemdWouldReadOtherwise) {
    qxServiceControl::UnitSpec spec;
    // Holds each character with a meaning in a unit file: % starts a specifier, $ a variable, and
    // the quote and backslash belong to the quoting. The first two are expected doubled, the last
    // two with a backslash before them, so q%h becomes q%%h and $HOME becomes $$HOME.
    spec.exe = "/opt/q%h $HOME/\"x\"\\bin";
    spec.user = "qorval";
    spec.writablePaths = {"/data/100%"};
    std::string unit;
    ASSERT_EQ(1, qxServiceControl::BuildUnitText(spec, unit));
    EXPECT_TRUE(HasLine(unit, "ExecStart=\"/opt/q%%h $$HOME/\\\"x\\\"\\\\bin\" -s")) << unit;
    EXPECT_TRUE(HasLine(unit, "ReadWritePaths=\"/data/100%%\"")) << unit;
    // spec.appData stays empty here, so the line must be left out and not written with an empty
    // value.
    EXPECT_EQ(std::string::npos, unit.find("Environment=")) << "no QORVAL_APPDATA given";

    struct Refused {
        const char* label;
        std::string exe, user, writable;
    };
    // Each case spoils one field and keeps the others valid, so the refusal can only come from
    // that field. A line feed has to be refused because the rest of the path would become a
    // directive of its own, here an ExecStartPre.
    const Refused refused[] = {
        {"relative program", "bin/qorval", "qorval", "/x"},
        {"line feed in a path", "/opt/qorval", "qorval", "/x\nExecStartPre=/bin/sh"},
        {"relative writable path", "/opt/qorval", "qorval", "data"},
        {"blank in the account", "/opt/qorval", "q orval", "/x"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.label);
        spec.exe = r.exe;
        spec.user = r.user;
        spec.writablePaths = {r.writable};
        EXPECT_EQ(0, qxServiceControl::BuildUnitText(spec, unit));
        // On the first round unit still holds the text of the successful build above, so this
        // shows that a refusal clears the output.
        EXPECT_TRUE(unit.empty());
        EXPECT_EQ(EINVAL, qxServiceControl::GetLastErrorCode());
    }
}

TEST(ServiceUnit, WrittenOnceWholeAndRemoved) {
    qvtest::TempDir dir("qv-unit");
    // Points the unit path into the temporary directory, so the steps below leave the machine's
    // own units alone.
    ScopedEnv unitDir("QORVAL_SYSTEMD_UNIT_DIR", dir.path);
    const std::string path = dir.path + "/qorval.service";
    EXPECT_EQ(path, qxServiceControl::GetUnitPath());
    EXPECT_EQ(0, qxServiceControl::UnitExists());

    // Under this mask a file created with 0644 would end up as 0600. The 0644 expected below
    // therefore holds only if WriteUnit sets the mode regardless of the mask.
    mode_t old = umask(077);
    EXPECT_EQ(1, qxServiceControl::WriteUnit("first\n"));
    umask(old);
    EXPECT_EQ("first\n", Slurp(path));
    EXPECT_EQ(0644u, Mode(path)) << "systemd and admins read it";
    // The result has three values: 1 for written, 2 for an existing unit left as it was, 0 for a
    // failure.
    EXPECT_EQ(2, qxServiceControl::WriteUnit("second\n"));
    EXPECT_EQ("first\n", Slurp(path)) << "an existing unit is kept";
    EXPECT_EQ(1, qxServiceControl::UnitExists());
    EXPECT_EQ(std::vector<fs::path>{path}, std::vector<fs::path>(fs::directory_iterator(dir.path), {}))
        << "no temporary file left";

    EXPECT_EQ(1, qxServiceControl::RemoveUnit());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(1, qxServiceControl::RemoveUnit()) << "nothing to remove counts as removed";

    // Hides the first setting until the end of the test. The directory does not exist, and
    // WriteUnit is expected to report that rather than create it.
    ScopedEnv missing("QORVAL_SYSTEMD_UNIT_DIR", dir.path + "/missing");
    EXPECT_EQ(0, qxServiceControl::WriteUnit("x\n"));
    EXPECT_EQ(ENOENT, qxServiceControl::GetLastErrorCode());
    EXPECT_NE(std::string::npos, std::string(qxServiceControl::GetLastErrorText()).find("No such file"));
}

TEST(ServiceCommands, ExitStatusSignalAndMissingProgram) {
    // Starts with a value that none of the commands gives, so the 0 below must have been stored by
    // RunCommand.
    int status = 99;
    EXPECT_EQ(1, qxServiceControl::RunCommand("/bin/sh", {"-c", "exit 0"}, &status));
    EXPECT_EQ(0, status);
    // A non-zero exit counts as failure, and the exit status also becomes the last error code, so
    // that code is not always an errno value.
    EXPECT_EQ(0, qxServiceControl::RunCommand("/bin/sh", {"-c", "exit 5"}, &status));
    EXPECT_EQ(5, status);
    EXPECT_EQ(5, qxServiceControl::GetLastErrorCode());
    EXPECT_EQ("/bin/sh -c exit 5: exit status 5", std::string(qxServiceControl::GetLastErrorText()));
    // The shell replaces $$ with its own process id and kills itself. Death by a signal is
    // reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(0, qxServiceControl::RunCommand("/bin/sh", {"-c", "kill -KILL $$"}, &status));
    EXPECT_EQ(128 + SIGKILL, status);
    // A status of -1 means the program never ran, which no exit status can be confused with; the
    // reason is in the error code.
    EXPECT_EQ(0, qxServiceControl::RunCommand("/nonexistent/systemctl", {"daemon-reload"}, &status));
    EXPECT_EQ(-1, status);
    EXPECT_EQ(ENOENT, qxServiceControl::GetLastErrorCode());
}

// The program gets the arguments as words (no shell), no descriptor of ours and no blocked or
// ignored signal, whatever the server itself blocks.
TEST(ServiceCommands, ProgramStartsClean) {
    qvtest::TempDir dir("qv-cmd");
    // A plain fork and exec would hand this descriptor on. It must be 3 or higher, or it would be
    // one of the standard streams that the program is meant to have.
    int leaked = open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(leaked, 3);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // Both a blocked signal and an ignored one survive exec, so the child starts without them only
    // if RunCommand resets them.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore {
    }, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);

    const std::string out = dir.path + "/out";
    int status;
    // With sh -c the first word after the script is $0, here the output file, and the rest are
    // "$@". The script prints each with a bar behind it, so a word that was split or expanded on
    // the way would show.
    int ok = qxServiceControl::RunCommand("/bin/sh",
                                          {"-c",
                                           "printf '%s|' \"$@\" > \"$0\"; ls /proc/self/fd >> \"$0\"; grep -E "
                                           "'^Sig(Blk|Ign)' /proc/self/status >> \"$0\"",
                                           out, "two words", "$HOME;x"},
                                          &status);

    // Mask, handler and descriptor are put back before the first ASSERT, which would leave the
    // function and let the changes leak into later tests.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    close(leaked);
    ASSERT_EQ(1, ok) << status;
    std::string text = Slurp(out);
    EXPECT_EQ(0u, text.find("two words|$HOME;x|")) << text;
    // ls sees 0, 1, 2 and its own directory descriptor (3) only.
    EXPECT_NE(std::string::npos, text.find("0\n1\n2\n3\nSig")) << text;
    EXPECT_NE(std::string::npos, text.find("SigBlk:\t0000000000000000")) << text;
    size_t ign = text.find("SigIgn:\t");
    ASSERT_NE(std::string::npos, ign) << text;
    // The 8 skips "SigIgn:" and its tab; the rest is a hexadecimal mask.
    const unsigned long long ignored = strtoull(text.c_str() + ign + 8, nullptr, 16);
    // Signal n is bit n - 1, so SIGPIPE, number 13, is bit 12 or 0x1000.
    for (int signo : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) EXPECT_EQ(0u, ignored & (1ull << (signo - 1))) << signo;
}

TEST(ServiceAccount, OwnershipChangeLeavesLinkTargetsAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    qvtest::TempDir dir("qv-chown");
    const std::string tree = dir.path + "/tree";
    const std::string outside = dir.path + "/outside";
    fs::create_directories(tree + "/sub");
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // owner changes.
    std::ofstream(tree + "/sub/file") << "x";
    std::ofstream(outside) << "y";
    fs::create_symlink(outside, tree + "/link");
    ASSERT_EQ(0, chown(outside.c_str(), 0, 0));

    const uid_t uid = 4242;
    const gid_t gid = 4343;
    ASSERT_EQ(1, qxServiceControl::ChownTree(tree.c_str(), uid, gid));
    for (const std::string& path : {tree, tree + "/sub", tree + "/sub/file", tree + "/link"}) {
        struct stat st;
        // lstat looks at the link itself; stat would follow it and report the owner of the outside
        // file.
        ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
        EXPECT_EQ(uid, st.st_uid) << path;
        EXPECT_EQ(gid, st.st_gid) << path;
    }
    struct stat st;
    ASSERT_EQ(0, stat(outside.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid) << "a link's target is never given away";

    EXPECT_EQ(0, qxServiceControl::ChownTree((dir.path + "/missing").c_str(), uid, gid));
    EXPECT_EQ(ENOENT, qxServiceControl::GetLastErrorCode());
    EXPECT_EQ(1, qxServiceControl::UserExists("root"));
    EXPECT_EQ(0, qxServiceControl::UserExists("qv-no-such-account"));
}

using qvtest::NotifySocket;

TEST(ServiceNotify, SentOnlyUnderAServiceManager) {
    qvtest::TempDir dir("qv-notify");
    {
        ScopedEnv env("NOTIFY_SOCKET", "");
        // The object above is there only to bring the former value back; the call needs the
        // variable absent, not empty.
        unsetenv("NOTIFY_SOCKET");
        EXPECT_EQ(0, qxServiceControl::Notify("READY=1"));
    }
    NotifySocket sock(dir.path + "/notify");
    ASSERT_TRUE(sock.Ok());
    {
        ScopedEnv env("NOTIFY_SOCKET", dir.path + "/notify");
        EXPECT_EQ(1, qxServiceControl::Notify("READY=1"));
        EXPECT_EQ("READY=1", sock.Receive(std::chrono::milliseconds(2000)));
        EXPECT_EQ(1, qxServiceControl::Notify("STOPPING=1"));
        EXPECT_EQ("STOPPING=1", sock.Receive(std::chrono::milliseconds(2000)));
    }
    // No socket is bound at this path. A failed send gives -1, while 0 means that no manager asked
    // for messages.
    ScopedEnv gone("NOTIFY_SOCKET", dir.path + "/nobody");
    EXPECT_EQ(-1, qxServiceControl::Notify("READY=1"));
}

TEST(DiskSpace, FiguresOfTheVolumeAndItsDevice) {
    qvtest::TempDir dir("qv-disk");
    fs::create_directories(dir.path + "/a/b");
    qxDiskSpace::Volume a, b;
    ASSERT_EQ(1, qxDiskSpace::Query(dir.path.c_str(), a));
    ASSERT_EQ(1, qxDiskSpace::Query((dir.path + "/a/b").c_str(), b));
    struct statvfs fs;
    ASSERT_EQ(0, statvfs(dir.path.c_str(), &fs));
    // f_blocks counts units of f_frsize, not f_bsize, and the cast makes the product 64 bits wide.
    // Only the total is compared exactly, because the free space can change between the two calls.
    EXPECT_EQ(static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize, a.totalBytes);
    EXPECT_GE(a.totalBytes, a.freeBytes);
    EXPECT_GE(a.freeBytes, a.availableBytes);
    EXPECT_EQ(a.device, b.device) << "one volume";
    qxDiskSpace::Volume proc;
    ASSERT_EQ(1, qxDiskSpace::Query("/proc", proc));
    EXPECT_NE(a.device, proc.device) << "another volume";

    qxDiskSpace::Volume untouched;
    // A marker value: a failed Query must leave the caller's figures as they were.
    untouched.totalBytes = 7;
    EXPECT_EQ(0, qxDiskSpace::Query((dir.path + "/missing").c_str(), untouched));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(7u, untouched.totalBytes);
    EXPECT_EQ(0, qxDiskSpace::Query("", untouched));
}

}  // namespace
