// The systemd side of the service layer.
#include "platform/qxservicecontrol.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <systemd/sd-daemon.h>

// Turns a UnitSpec into unit text, puts text in place as the unit file, and runs systemctl and
// useradd as child processes. BuildUnitText does the checking; WriteUnit stores whatever text it
// is given. File and program locations are read from the environment at each call. Failures go
// into one record per thread that success does not clear, so it is meaningful only right after a
// failed call.
extern char** environ;

const char qxServiceControl::kServiceName[] = "qorval";
const char qxServiceControl::kUnitName[] = "qorval.service";
const char qxServiceControl::kServiceUser[] = "qorval";

namespace {

const char kDefaultUnitDir[] = "/etc/systemd/system";
const char kDefaultSystemctl[] = "/usr/bin/systemctl";
const char kDefaultUseradd[] = "/usr/sbin/useradd";

struct LastError {
    int code = 0;
    std::string text;
};
// The pointer from GetLastErrorText points into this record, so it holds only until the same
// thread records another failure.
thread_local LastError t_lastError;

void SetErrno(int error) { qxServiceControl::SetLastError(error, strerror(error)); }

// A variable set to an empty string counts as unset and yields the fallback.
std::string FromEnvironment(const char* name, const char* fallback) {
    const char* value = getenv(name);
    return value && *value ? value : fallback;
}

// A newline in a path would start a new directive in the unit. The unsigned type keeps UTF-8 bytes
// from 0x80 up from comparing as negative and being refused.
bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// One word of a unit file line in double quotes: backslash and quote escaped, "%" doubled (the
// unit specifiers) and, in command lines, "$" doubled (variable expansion).
std::string Quoted(const std::string& text, bool commandLine) {
    // In a command line /opt/a$b%c becomes "/opt/a$$b%%c"; elsewhere the dollar sign stays single.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$' && commandLine) out += '$';
        out += c;
    }
    out += '"';
    return out;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/' && !HasControlCharacter(path); }

// nftw passes no caller data to its callback, so ChownTree hands over the ids and gets the outcome
// back through these, separately for each thread.
thread_local uid_t t_chownUid;
thread_local gid_t t_chownGid;
thread_local int t_chownFailed;

// Returning 0 keeps the walk going after a failed entry, so the rest of the tree still changes
// owner. Only the first failure is recorded.
int ChownEntry(const char* path, const struct stat*, int, struct FTW*) {
    if (lchown(path, t_chownUid, t_chownGid) != 0 && !t_chownFailed) {
        t_chownFailed = 1;
        SetErrno(errno);
    }
    return 0;
}

}  // namespace

std::string qxServiceControl::GetUnitDir() { return FromEnvironment("QORVAL_SYSTEMD_UNIT_DIR", kDefaultUnitDir); }

std::string qxServiceControl::GetUnitPath() { return GetUnitDir() + "/" + kUnitName; }

std::string qxServiceControl::GetSystemctl() { return FromEnvironment("QORVAL_SYSTEMCTL", kDefaultSystemctl); }

std::string qxServiceControl::GetUseradd() { return FromEnvironment("QORVAL_USERADD", kDefaultUseradd); }

int qxServiceControl::BuildUnitText(const UnitSpec& spec, std::string& out) {
    out.clear();
    if (!IsAbsolutePath(spec.exe)) {
        SetLastError(EINVAL, "the program path cannot be written into a unit: " + spec.exe);
        return 0;
    }
    // The name goes unquoted into User= and Group=, so characters that would need escaping are
    // refused.
    if (spec.user.empty() || HasControlCharacter(spec.user) ||
        spec.user.find_first_of(" \"\\%$") != std::string::npos) {
        SetLastError(EINVAL, "unusable account name");
        return 0;
    }
    if (!spec.appData.empty() && !IsAbsolutePath(spec.appData)) {
        SetLastError(EINVAL, "QORVAL_APPDATA cannot be written into a unit: " + spec.appData);
        return 0;
    }
    std::string writable;
    for (const std::string& path : spec.writablePaths) {
        if (!IsAbsolutePath(path)) {
            SetLastError(EINVAL, "a writable path cannot be written into a unit: " + path);
            return 0;
        }
        // Each path is quoted on its own: /a and /b c become "/a" "/b c", which systemd reads as
        // two paths.
        writable += (writable.empty() ? "" : " ") + Quoted(path, false);
    }

    out += "# Written by \"qorval -c\"; \"qorval -d\" stops the service and removes this file.\n";
    out += "[Unit]\n";
    out += "Description=Qorval MySQL and MariaDB monitoring server\n";
    out += "Wants=network-online.target\n";
    out += "After=network-online.target\n";
    // A configuration that keeps the run from starting must not restart it in a fast loop.
    out += "StartLimitIntervalSec=600\n";
    // With RestartSec=10, a run that fails at once uses up its five starts in about 40 seconds,
    // and systemd then stops restarting it.
    out += "StartLimitBurst=5\n";
    out += "\n[Service]\n";
    // systemd counts the service as started only once READY=1 arrives, so the run has to send it
    // through Notify.
    out += "Type=notify\n";
    out += "NotifyAccess=main\n";
    out += "ExecStart=" + Quoted(spec.exe, true) + " -s\n";
    out += "User=" + spec.user + "\n";
    out += "Group=" + spec.user + "\n";
    // The whole assignment is quoted so that blanks stay in the value. Environment= does not
    // expand "$", hence false.
    if (!spec.appData.empty()) out += "Environment=" + Quoted("QORVAL_APPDATA=" + spec.appData, false) + "\n";
    out += "UMask=0077\n";
    out += "Restart=on-failure\n";
    out += "RestartSec=10\n";
    out += "TimeoutStopSec=300\n";
    // Every monitored server holds sockets and kept data files (three descriptors each):
    // systemd's default soft limit of 1,024 runs out before a thousand servers.
    out += "LimitNOFILE=65536\n";
    out += "NoNewPrivileges=yes\n";
    // This makes the file system read-only for the service; a new data directory must be listed in
    // writablePaths or writes to it fail.
    out += "ProtectSystem=strict\n";
    out += "ProtectHome=yes\n";
    out += "PrivateTmp=yes\n";
    if (!writable.empty()) out += "ReadWritePaths=" + writable + "\n";
    out += "\n[Install]\n";
    out += "WantedBy=multi-user.target\n";
    return 1;
}

int qxServiceControl::UnitExists() {
    struct stat st;
    // lstat also finds a dangling symbolic link under the unit's name.
    if (lstat(GetUnitPath().c_str(), &st) == 0) return 1;
    SetErrno(errno);
    return 0;
}

int qxServiceControl::WriteUnit(const std::string& text) {
    const std::string path = GetUnitPath();
    struct stat st;
    // Only spares the temporary file when a unit is already there; link below decides again.
    if (lstat(path.c_str(), &st) == 0) return 2;

    // Written under a temporary name, then linked into place: never half a unit, and a unit
    // that appeared meanwhile is kept.
    std::string temp = path + ".XXXXXX";
    // mkostemp fills in the X characters in place, so temp then holds the real name. It lies
    // beside the unit because link cannot cross file systems.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        SetErrno(errno);
        return 0;
    }
    // fchmod ignores the umask, so the mode is 0644 even under the 077 set by PrepareProcess.
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The content reaches the disk before the unit's name exists.
    ok = ok && fsync(fd) == 0;
    // Saved here because close and unlink may overwrite errno.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    int result = 0;
    if (ok) {
        // link fails with EEXIST where rename would replace the existing unit.
        if (link(temp.c_str(), path.c_str()) == 0) {
            result = 1;
        } else if (errno == EEXIST) {
            result = 2;
        } else {
            saved = errno;
        }
    }
    // After a successful link the file lives on under the unit's name.
    unlink(temp.c_str());
    if (!result) SetErrno(saved);
    return result;
}

int qxServiceControl::RemoveUnit() {
    if (unlink(GetUnitPath().c_str()) == 0 || errno == ENOENT) return 1;
    SetErrno(errno);
    return 0;
}

int qxServiceControl::RunCommand(const std::string& program, const std::vector<std::string>& args, int* exitStatus) {
    if (exitStatus) *exitStatus = -1;
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    // argv points into words, so words must be complete before the pointers are taken and must
    // outlive the spawn.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A child inherits the signal mask. PrepareProcess blocks SIGTERM and SIGINT, and without this
    // empty mask the program would not react to them.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    // Ignored signals stay ignored across exec, so SIGPIPE in particular has to be set back.
    sigemptyset(&defaults);
    for (int signo : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signo);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags posix_spawn disregards both signal sets.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number rather than setting errno.
    if (rc != 0) {
        SetLastError(rc, program + ": " + strerror(rc));
        return 0;
    }
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != pid) {
        SetErrno(errno);
        return 0;
    }
    // Exit status 3 gives 3, and signal 9 gives 137. A program may also exit with 137 itself; only
    // the recorded text tells the two apart.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (exitStatus) *exitStatus = code;
    if (code == 0) return 1;
    std::string command = program;
    for (const std::string& arg : args) command += " " + arg;
    if (WIFEXITED(status))
        SetLastError(code, command + ": exit status " + std::to_string(code));
    else
        SetLastError(code, command + ": ended by signal " + std::to_string(WTERMSIG(status)));
    return 0;
}

int qxServiceControl::Systemctl(const std::vector<std::string>& args, int* exitStatus) {
    return RunCommand(GetSystemctl(), args, exitStatus);
}

int qxServiceControl::UserExists(const char* user, uid_t* uid, gid_t* gid) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    int rc = getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found);
    // An unknown account gives rc 0 with found null, so ENOENT is supplied here.
    if (rc != 0 || !found) {
        SetLastError(rc ? rc : ENOENT, std::string("no account ") + user);
        return 0;
    }
    if (uid) *uid = found->pw_uid;
    if (gid) *gid = found->pw_gid;
    return 1;
}

// useradd refuses a name that exists, so this returns 0 for an account already present; UserExists
// can tell beforehand.
int qxServiceControl::CreateUser(const char* user) {
    int status;
    return RunCommand(GetUseradd(),
                      {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                       "/usr/sbin/nologin", "--comment", "Qorval monitoring service", user},
                      &status);
}

int qxServiceControl::ChownTree(const char* path, uid_t uid, gid_t gid) {
    t_chownUid = uid;
    t_chownGid = gid;
    // A flag left from an earlier walk in this thread would turn success into 0 and keep a new
    // failure from being recorded.
    t_chownFailed = 0;
    if (nftw(path, ChownEntry, 32, FTW_PHYS) != 0) {
        // The walk itself failed, for instance on a missing path; an error already recorded by
        // ChownEntry is kept.
        if (!t_chownFailed) SetErrno(errno);
        return 0;
    }
    return t_chownFailed ? 0 : 1;
}

int qxServiceControl::Notify(const char* state) {
    const char* socket = getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return 0;
    // The 0 leaves NOTIFY_SOCKET in the environment, so a later STOPPING=1 can still be sent after
    // READY=1.
    int rc = sd_notify(0, state);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    SetErrno(-rc);
    return -1;
}

int qxServiceControl::GetLastErrorCode() { return t_lastError.code; }

const char* qxServiceControl::GetLastErrorText() { return t_lastError.text.c_str(); }

void qxServiceControl::SetLastError(int code, const std::string& text) {
    t_lastError.code = code;
    t_lastError.text = text;
}
