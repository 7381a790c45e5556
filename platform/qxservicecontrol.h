// qxServiceControl: the system's service manager (systemd) as the service layer needs it:
// the unit file "qorval.service", the service account, the systemctl calls that enable, start,
// stop and disable the unit, and the readiness notifications of a service run.
//
// Where things are can be moved through the environment (tests point them into a temporary
// directory and at stand-in programs; nothing else needs them):
//   QORVAL_SYSTEMD_UNIT_DIR   directory of the unit file       (default /etc/systemd/system)
//   QORVAL_SYSTEMCTL          the systemctl program            (default /usr/bin/systemctl)
//   QORVAL_USERADD            the useradd program              (default /usr/sbin/useradd)
//
// Programs are started directly (no shell), with the default signal mask and dispositions and
// no descriptor of this process beyond standard input, output and error.
//
// Every operation that fails records the reason for the calling thread: the system's error
// number and its text, or the program's exit status (GetLastErrorCode, GetLastErrorText).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class qxServiceControl {
public:
    static const char kServiceName[];  // "qorval"
    static const char kUnitName[];     // "qorval.service"
    static const char kServiceUser[];  // "qorval"

    // What the unit says.
    struct UnitSpec {
        std::string exe;                         // absolute path of the program; run with "-s"
        std::string user;                        // account and group the service runs as
        std::string appData;                     // QORVAL_APPDATA for the service; empty: none
        std::vector<std::string> writablePaths;  // absolute; the only places it may write
    };

    static std::string GetUnitDir();
    static std::string GetUnitPath();
    static std::string GetSystemctl();
    static std::string GetUseradd();

    // The unit text: Type=notify, the account, restart policy and start limit, the stop
    // time-out and the sandbox. 0 (and an error) when a path is not absolute or holds a
    // control character.
    static int BuildUnitText(const UnitSpec& spec, std::string& out);

    // Writes the unit file (mode 0644) unless one exists. 1 written, 2 an existing file was
    // kept, 0 on failure. The file appears whole or not at all.
    static int WriteUnit(const std::string& text);
    static int UnitExists();
    // 1 when the unit file is gone (also when there was none), 0 on failure.
    static int RemoveUnit();

    // Runs the program with the arguments and waits for it. 1 when it exited with status 0;
    // otherwise 0, *exitStatus holding the exit status (128 + the signal when one ended it, -1
    // when it could not be started).
    static int RunCommand(const std::string& program, const std::vector<std::string>& args, int* exitStatus);
    // systemctl with the arguments.
    static int Systemctl(const std::vector<std::string>& args, int* exitStatus);

    // 1 when the account exists; its ids when asked for.
    static int UserExists(const char* user, uid_t* uid = nullptr, gid_t* gid = nullptr);
    // A system account with its own group, no home and no login shell.
    static int CreateUser(const char* user);
    // Gives path and everything below it (symbolic links themselves, never their targets) to
    // the account. 1 when every entry was changed.
    static int ChownTree(const char* path, uid_t uid, gid_t gid);

    // Tells the service manager about the service's state ("READY=1", "STOPPING=1") when the
    // process runs under it (NOTIFY_SOCKET set). 1 sent, 0 not under a service manager, -1 the
    // message could not be sent.
    static int Notify(const char* state);

    // The last failure of the calling thread.
    static int GetLastErrorCode();
    static const char* GetLastErrorText();
    static void SetLastError(int code, const std::string& text);
};
