// PathMgr: where the executable, the resource pack and the configuration directory are.
#include "service/pathmgr.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "src/qxlogger.h"
#include "src/qxutil.h"

namespace {

const char kSource[] = "pathmgr";
const char kCompanyProduct[] = "Drevon/Qorval";
const char kCompanyDir[] = "Drevon";
const char kIniName[] = "Qorval.ini";

// The executable's path, read once; the test override replaces it while set.
std::mutex g_exeLock;
// This and the three variables below are read and written under g_exeLock.
std::string g_exePath;
bool g_exePathRead = false;
std::string g_exeOverride;
bool g_exeOverrideSet = false;

// readlink adds no terminating null, so the string is built from the returned length. An error or
// an empty link gives an empty string.
std::string ReadExePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

// Returns a copy made under the lock. A failed read is remembered too, as an empty path, and is
// not tried again.
std::string ExePath() {
    std::lock_guard<std::mutex> guard(g_exeLock);
    if (g_exeOverrideSet) return g_exeOverride;
    if (!g_exePathRead) {
        g_exePath = ReadExePath();
        g_exePathRead = true;
    }
    return g_exePath;
}

// Returns the resulting length, so an empty text comes back as 0, which callers take as failure.
unsigned SetOut(qxString& out, const std::string& text) {
    out.SetAs(text.c_str(), static_cast<int>(text.size()));
    return out.GetLength();
}

// Creates one directory 0750; an existing directory is accepted.
bool MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0750) == 0) {
        chmod(path.c_str(), 0750);  // the mode does not depend on the umask
        return true;
    }
    // Saved at once, because the stat call below can overwrite errno before it is logged.
    int err = errno;
    if (err == EEXIST) {
        // mkdir reports EEXIST for a plain file as well, so only stat can tell whether a directory
        // is there. It follows links, so a link to a directory is accepted.
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    }
    qxLogError(kSource, __LINE__, err, nullptr, "CreateDirectory");
    return false;
}

// The configuration directory under the common folder when its INI file exists there.
bool FindInCommon(const std::string& common, std::string& dir) {
    std::string candidate = common + "/" + kCompanyProduct;
    if (!::FileExists((candidate + "/" + kIniName).c_str())) return false;
    dir = candidate;
    return true;
}

// GetExeDir keeps the trailing slash, so "../res/" is appended directly: for /opt/bin/app and
// "Udo" with ".def" the result is /opt/bin/../res/Udo.def. The ".." stays in the path.
unsigned ExeDirJoin(qxString& out, const char* name, const char* ext) {
    qxString dir;
    if (!PathMgr::GetExeDir(dir)) {
        out.Clear();
        return 0;
    }
    std::string path = std::string(dir.GetText()) + "../res/" + name + ext;
    return SetOut(out, path);
}

// Through GetConfigDir this can create the configuration directory and its INI file, even though
// the caller only asks for a path.
unsigned ConfigDirJoin(qxString& out, const char* name, const char* ext) {
    qxString dir;
    if (!PathMgr::GetConfigDir(dir)) {
        out.Clear();
        return 0;
    }
    // GetConfigDir may return the executable's directory, which already ends in a slash; the
    // doubled slash then counts as one.
    std::string path = std::string(dir.GetText()) + "/" + name + ext;
    return SetOut(out, path);
}

}  // namespace

void PathMgr::SetExePathForTest(const char* path) {
    std::lock_guard<std::mutex> guard(g_exeLock);
    // The flag tells an empty override from none: "" makes GetExeDir fail, while null brings back
    // the real path.
    g_exeOverrideSet = path != nullptr;
    g_exeOverride = path ? path : "";
}

unsigned PathMgr::GetCommonAppDataDir(qxString& out) {
    const char* env = getenv("QORVAL_APPDATA");
    if (env && *env) return SetOut(out, env);
    return SetOut(out, "/var/lib");
}

unsigned PathMgr::GetModuleFileName(qxString& out) {
    return SetOut(out, ExePath());
}

unsigned PathMgr::GetExeDir(qxString& out) {
    std::string path = ExePath();
    size_t slash = path.rfind('/');
    // Also the case when the executable's path could not be read and is empty.
    if (slash == std::string::npos) {
        qxLogError(kSource, __LINE__, -1, nullptr, "PathMgr::GetExeDir");
        out.Clear();
        return 0;
    }
    // The slash is kept: /opt/bin/app has its last slash at index 8, so nine characters remain,
    // /opt/bin/.
    return SetOut(out, path.substr(0, slash + 1));
}

// An existing INI file decides: first the common folder is tried, then the executable's directory.
// Only when neither has one is an empty file created in the common folder.
unsigned PathMgr::GetConfigDir(qxString& out) {
    qxString commonText;
    GetCommonAppDataDir(commonText);
    std::string common = commonText.GetText();
    std::string dir;

    if (!common.empty() && FindInCommon(common, dir)) return SetOut(out, dir);

    qxString exeDir;
    if (!GetExeDir(exeDir)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "PathMgr::GetConfigDir");
        out.Clear();
        return 0;
    }
    if (::FileExists((std::string(exeDir.GetText()) + kIniName).c_str())) return SetOut(out, exeDir.GetText());

    if (common.empty()) return out.GetLength();

    // Parent first, since mkdir creates a single level. The common folder itself is not created,
    // so both calls depend on it being there.
    if (!MakeDir(common + "/" + kCompanyDir) || !MakeDir(common + "/" + kCompanyProduct)) {
        out.Clear();
        return 0;
    }
    std::string ini = common + "/" + kCompanyProduct + "/" + kIniName;
    // Without O_TRUNC, a file that another process created in the meantime keeps its content.
    int fd = open(ini.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Unable to open Qorval.ini");
        out.Clear();
        return 0;
    }
    close(fd);

    // Uses the same test as later calls, so the directory returned now is the one they will find.
    if (!FindInCommon(common, dir)) {
        out.Clear();
        return 0;
    }
    return SetOut(out, dir);
}

unsigned PathMgr::GetResFilePath(qxString& out) { return ExeDirJoin(out, "Qorval", ".res"); }

unsigned PathMgr::GetCountersDefPath(qxString& out) { return ExeDirJoin(out, "Counters", ".def"); }

unsigned PathMgr::GetUdoDefPath(qxString& out) { return ExeDirJoin(out, "Udo", ".def"); }

unsigned PathMgr::GetConfigCountersDefPath(qxString& out) {
    return ConfigDirJoin(out, "Counters", ".def");
}

unsigned PathMgr::GetConfigUdoDefPath(qxString& out) { return ConfigDirJoin(out, "Udo", ".def"); }
