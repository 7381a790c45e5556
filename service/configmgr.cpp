// ConfigMgr: the process settings of "Qorval.ini".
#include "service/configmgr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "service/pathmgr.h"
#include "src/qxfile.h"
#include "src/qxini.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "src/qxutil.h"

ConfigMgr* g_ConfigMgr = nullptr;

namespace {

const char kSource[] = "configmgr";
const int kDefaultPort = 5555;
const int kPasswordMax = 255;
const int kDataPathMax = 258;
const int kInstallIdLength = 36;
const int kDebugServerMax = 126;
const int kLogPathMax = 259;
const int kLandingPageMax = 126;
const int kIniLineMax = 511;  // what the settings reader looks at of one line

// The name of the one server whose debug lines are logged; process-wide, changed at run time.
qxMutex& DebugServerLock() {
    static qxMutex lock;
    return lock;
}
qxString& DebugServerName() {
    static qxString name;
    return name;
}

class ReadGuard {
public:
    explicit ReadGuard(qxRWLock& lock) : m_lock(lock) { m_lock.ReadLock(); }
    ~ReadGuard() { m_lock.Unlock(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    qxRWLock& m_lock;
};

class WriteGuard {
public:
    explicit WriteGuard(qxRWLock& lock) : m_lock(lock) { m_lock.WriteLock(); }
    ~WriteGuard() { m_lock.Unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    qxRWLock& m_lock;
};

// Reads key into out with at most maxLen characters; the default stays when the key is absent.
unsigned ReadString(const char* path, const char* key, const char* def, qxString& out, int maxLen) {
    std::vector<char> buf(static_cast<size_t>(maxLen) + 1);
    int n = GetIniString(key, def, buf.data(), maxLen + 1, path ? path : "");
    out.SetAs(buf.data(), n);
    return out.GetLength();
}

int ReadInt(const char* path, const char* key, int def) {
    if (!path || !*path) return def;
    return GetIniInt(key, def, path);
}

// A value as it may stand in a log line: control characters become '?'.
std::string Printable(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return s;
}

bool HasLineBreak(const char* text) {
    return text && (strchr(text, '\r') || strchr(text, '\n'));
}

// The key of one file line as the settings reader sees it; empty for comments and blank lines.
std::string LineKey(const std::string& line) {
    char buf[kIniLineMax + 1];
    size_t n = line.size() < static_cast<size_t>(kIniLineMax) ? line.size() : kIniLineMax;
    memcpy(buf, line.data(), n);
    buf[n] = 0;
    if (buf[0] == '#') return std::string();
    char* cursor = buf;
    while (*cursor == ' ' || *cursor == '\t') ++cursor;
    if (!*cursor) return std::string();
    char* key = GetIniToken(cursor);
    return key ? std::string(key) : std::string();
}

// The file's lines, split at CR LF, LF or CR; a final line break ends the last line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(text.substr(start, i - start));
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
        ++i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The new file text: each "key=value" line replaces the first line of its key where it stands,
// keys not yet in the file are appended, every other line stays. "[GENERAL]" heads a file
// that has none. Lines are joined by CR LF with no break after the last.
std::string MergeIniText(const std::string& existing,
                         const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> lines = SplitLines(existing);
    std::vector<bool> placed(settings.size(), false);
    bool haveSection = false;
    for (std::string& line : lines) {
        std::string key = LineKey(line);
        if (key.empty()) continue;
        if (IniKeyEquals(key.c_str(), "[GENERAL]")) {
            haveSection = true;
            continue;
        }
        for (size_t k = 0; k < settings.size(); ++k) {
            if (!placed[k] && IniKeyEquals(key.c_str(), settings[k].first.c_str())) {
                line = settings[k].first + "=" + settings[k].second;
                placed[k] = true;
                break;
            }
        }
    }
    if (!haveSection) lines.insert(lines.begin(), "[GENERAL]");
    for (size_t k = 0; k < settings.size(); ++k) {
        if (!placed[k]) lines.push_back(settings[k].first + "=" + settings[k].second);
    }
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\r\n";
        text += lines[i];
    }
    return text;
}

// The whole file; 1 with the text, 1 with nothing when the file does not exist, 0 on failure.
int ReadWholeFile(const char* path, std::string& text) {
    text.clear();
    qxFile file;
    if (file.Open(path, O_RDONLY) != 1) return errno == ENOENT ? 1 : 0;
    char buf[8192];
    for (;;) {
        int n = file.Read(buf, sizeof buf);
        if (n < 0) return 0;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return 1;
}

// Writes text to a new file beside path and renames it over path. 1 on success.
int ReplaceFile(const char* path, const std::string& text) {
    std::string tmpl = std::string(path) + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        qxLogError(kSource, __LINE__, errno, nullptr, "Unable to create a temporary file for %s",
                   Printable(path).c_str());
        return 0;
    }
    fchmod(fd, 0600);
    size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(name.data(), path) != 0) err = errno;
    if (err) {
        unlink(name.data());
        qxLogError(kSource, __LINE__, err, nullptr, "Unable to write INI file %s",
                   Printable(path).c_str());
        return 0;
    }
    return 1;
}

// A password already in a stored form: the PBKDF2 string or the older 32-hex MD5 digest.
bool IsStoredPasswordForm(const qxString& password) {
    return IsPbkdf2Hash(password.GetText()) || IsLegacyMd5Hash(password.GetText());
}

}  // namespace

ConfigMgr::ConfigMgr() { LoadIniSettings(); }

ConfigMgr::~ConfigMgr() {}

unsigned ConfigMgr::GetIniPath(qxString& out) {
    qxString dir;
    {
        ReadGuard guard(m_settingsLock);
        dir.SetAs(m_configDir);
    }
    if (dir.GetLength() == 0) {
        out.Clear();
        return 0;
    }
    out.Sprintf("%s/%s", dir.GetText(), "Qorval.ini");
    return out.GetLength();
}

void ConfigMgr::LoadIniSettings() {
    qxString dir;
    PathMgr::GetConfigDir(dir);
    qxString ini;
    int mustRewrite = 0;
    {
        WriteGuard guard(m_settingsLock);
        m_configDir.SetAs(dir);
        if (dir.GetLength()) ini.Sprintf("%s/%s", dir.GetText(), "Qorval.ini");
        const char* path = ini.GetText();

        // The log file first, so that the lines below land in it.
        ReadIniLogPath(path);

        qxFile probe;
        if (ini.GetLength() == 0 || probe.Open(path, O_RDONLY) != 1)
            qxLogError(kSource, __LINE__, -1, nullptr, "ConfigMgr: Unable locate and/or open INI file");
        probe.Close();

        ReadIniInstallId(path, mustRewrite);

        int size = ReadInt(path, "JSRuntime_size", 1024);
        m_jsRuntimeSize = size > 8192 ? 8192 : (size < 1024 ? 1024 : size);
        int count = ReadInt(path, "JSRuntime_count", 9);
        m_jsRuntimeCount = count < 9 ? 9 : (count > 100 ? 100 : count);
        m_overviewAvailable = ReadInt(path, "Overview_Available", 1);
        m_intercomAvailable = ReadInt(path, "Intercom_Available", 1);
        m_qaLineGraph = ReadInt(path, "QA_Line_Graph", 1);
        ReadIniServerCounts(path);
        m_port = ReadIniPort(path);

        ReadIniDebugServer(path);
        ReadIniPassword(path);
        ReadIniDataPath(path);
    }

    LoadSecretKey();

    if (mustRewrite) SaveIniFile();
    NormalizeIniPassword();
}

void ConfigMgr::ReadIniInstallId(const char* path, int& mustRewrite) {
    qxString id;
    ReadString(path, "Install_id", "", id, kInstallIdLength);
    if (id.GetLength() != static_cast<unsigned>(kInstallIdLength)) {
        GenerateUUID(id);
        mustRewrite = 1;
    }
    m_installId.SetAs(id);
}

void ConfigMgr::ReadIniServerCounts(const char* path) {
    static const char* const keys[5] = {"Overview_Server_Count", "Dashboard_Server_Count",
                                        "Monitors_Server_Count", "Threads_Server_Count",
                                        "CompareConfig_Server_Count"};
    for (int i = 0; i < 5; ++i) {
        int v = ReadInt(path, keys[i], 10);
        if (v > 20) v = 20;
        if (v < 1) v = 10;
        m_serverCounts[i] = v;
    }
}

int ConfigMgr::ReadIniPort(const char* path) {
    if (!path || !*path) return kDefaultPort;
    qxString text;
    ReadString(path, "Port", "5555", text, 8);
    long port = strtol(text.GetText(), nullptr, 10);
    if (port < 1 || port > 65535) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "Invalid Port value \"%s\" in INI file. Using port %d",
                   Printable(text.GetText()).c_str(), kDefaultPort);
        return kDefaultPort;
    }
    return static_cast<int>(port);
}

void ConfigMgr::ReadIniDebugServer(const char* path) {
    qxString name;
    ReadString(path, "Debug_log_for_server", "", name, kDebugServerMax);
    if (name.GetLength()) SetDebugServer(name.GetText());
}

void ConfigMgr::ReadIniPassword(const char* path) {
    m_password.Clear();
    qxString value;
    ReadString(path, "Password", "", value, kPasswordMax);
    if (value.GetLength()) m_password.SetAs(value);
}

void ConfigMgr::ReadIniDataPath(const char* path) {
    qxString def;
    if (m_configDir.GetLength()) def.Sprintf("%s/data", m_configDir.GetText());
    qxString value;
    ReadString(path, "Data_path", def.GetText(), value, kDataPathMax);
    if (value.GetLength()) m_dataPath.SetAs(value);
}

void ConfigMgr::ReadIniLogPath(const char* path) {
    qxString dir;
    ReadString(path, "QorvalLogPath", "", dir, kLogPathMax);
    int err = 0;
    if (dir.GetLength()) {
        m_logPath.SetAs(dir);
        if (mkdir(dir.GetText(), 0750) == 0) {
            chmod(dir.GetText(), 0750);
        } else {
            err = errno;
            struct stat st;
            if (err == EEXIST && stat(dir.GetText(), &st) == 0 && S_ISDIR(st.st_mode)) err = 0;
            if (err == EEXIST) err = ENOTDIR;
        }
        if (!err) {
            m_logFilePath.Sprintf("%s/%s", dir.GetText(), "Qorval.log");
            if (g_MainLog) g_MainLog->SetPath(m_logFilePath);
            return;
        }
    }
    if (m_configDir.GetLength() == 0) return;  // nowhere to put it: the logger keeps its path
    m_logFilePath.Sprintf("%s/%s", m_configDir.GetText(), "Qorval.log");
    if (g_MainLog) g_MainLog->SetPath(m_logFilePath);
    if (err) {
        qxLogError(kSource, __LINE__, err, nullptr,
                   "Directory %s does not exist. Setting Log file path to %s",
                   Printable(dir.GetText()).c_str(), Printable(m_logFilePath.GetText()).c_str());
    }
}

void ConfigMgr::LoadSecretKey() {
    qxString dir;
    GetConfigDir(dir);
    if (dir.GetLength()) qxSecretStore::LoadOrCreateKey(dir.GetText());
}

int ConfigMgr::GetPort() {
    ReadGuard guard(m_settingsLock);
    return m_port;
}

void ConfigMgr::GetPassword(qxString& out) {
    ReadGuard guard(m_settingsLock);
    out.SetAs(m_password);
}

unsigned ConfigMgr::GetDataPath(qxString& out) {
    ReadGuard guard(m_settingsLock);
    out.SetAs(m_dataPath);
    return out.GetLength();
}

unsigned ConfigMgr::GetConfigDir(qxString& out) {
    ReadGuard guard(m_settingsLock);
    out.SetAs(m_configDir);
    return out.GetLength();
}

void ConfigMgr::GetInstallId(qxString& out) {
    ReadGuard guard(m_settingsLock);
    out.SetAs(m_installId);
}

unsigned ConfigMgr::GetLogFilePath(qxString& out) {
    ReadGuard guard(m_settingsLock);
    out.SetAs(m_logFilePath);
    return out.GetLength();
}

int ConfigMgr::GetJSRuntimeSize() {
    ReadGuard guard(m_settingsLock);
    return m_jsRuntimeSize;
}

int ConfigMgr::GetJSRuntimeCount() {
    ReadGuard guard(m_settingsLock);
    return m_jsRuntimeCount;
}

int ConfigMgr::GetOverviewAvailable() {
    ReadGuard guard(m_settingsLock);
    return m_overviewAvailable;
}

int ConfigMgr::GetIntercomAvailable() {
    ReadGuard guard(m_settingsLock);
    return m_intercomAvailable;
}

int ConfigMgr::GetQALineGraph() {
    ReadGuard guard(m_settingsLock);
    return m_qaLineGraph;
}

int ConfigMgr::GetSelectedServerCount(int view) {
    if (view < 0 || view > 4) return 10;
    ReadGuard guard(m_settingsLock);
    return m_serverCounts[view];
}

int ConfigMgr::ReadIniInt(const char* key, int defaultValue) {
    qxString path;
    if (!GetIniPath(path)) return defaultValue;
    ReadGuard guard(m_settingsLock);
    return ReadInt(path.GetText(), key, defaultValue);
}

unsigned ConfigMgr::ReadIniString(const char* key, const char* defaultText, qxString& out,
                                  int maxLen) {
    if (maxLen < 0) maxLen = 0;
    qxString path;
    GetIniPath(path);
    ReadGuard guard(m_settingsLock);
    return ReadString(path.GetText(), key, defaultText ? defaultText : "", out, maxLen);
}

int ConfigMgr::GetIniServerWarmupTime() { return ReadIniInt("Server_warmup_time", 10800); }

unsigned ConfigMgr::GetIniDefaultLandingPage(qxString& out) {
    return ReadIniString("Default_landing_page", "monitors", out, kLandingPageMax);
}

void ConfigMgr::ReloadPassword() {
    qxString path;
    if (!GetIniPath(path)) return;
    WriteGuard guard(m_settingsLock);
    ReadIniPassword(path.GetText());
}

int ConfigMgr::SaveIniFile(const int* port, const char* password, const char* dataPath,
                           const char* installId) {
    qxString path;
    if (!GetIniPath(path)) return 0;

    if (port && (*port < 1 || *port > 65535)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "SaveIniFile: port %d is out of range", *port);
        return 0;
    }
    if (HasLineBreak(password) || HasLineBreak(dataPath) || HasLineBreak(installId)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "SaveIniFile: a value holds a line break");
        return 0;
    }

    WriteGuard guard(m_settingsLock);
    std::vector<std::pair<std::string, std::string>> settings;
    settings.emplace_back("Port", std::to_string(port ? *port : m_port));
    settings.emplace_back("Password", password ? password : m_password.GetText());
    settings.emplace_back("Data_path", dataPath ? dataPath : m_dataPath.GetText());
    settings.emplace_back("Install_id", installId ? installId : m_installId.GetText());
    settings.emplace_back("JSRuntime_size", std::to_string(m_jsRuntimeSize));
    settings.emplace_back("Overview_Available", std::to_string(m_overviewAvailable));
    settings.emplace_back("Intercom_Available", std::to_string(m_intercomAvailable));
    settings.emplace_back("QA_Line_Graph", std::to_string(m_qaLineGraph));
    if (m_logPath.GetLength()) settings.emplace_back("QorvalLogPath", m_logPath.GetText());

    std::string existing;
    if (!ReadWholeFile(path.GetText(), existing)) {
        qxLogError(kSource, __LINE__, errno, nullptr, "Unable to read INI file %s",
                   Printable(path.GetText()).c_str());
        return 0;
    }
    int ok = ReplaceFile(path.GetText(), MergeIniText(existing, settings));

    // What the file says now is what is held.
    m_port = ReadIniPort(path.GetText());
    ReadIniPassword(path.GetText());
    ReadIniDataPath(path.GetText());
    if (ok && installId) m_installId.SetAs(installId);
    return ok;
}

int ConfigMgr::NormalizeIniPassword() {
    qxString password;
    GetPassword(password);
    if (password.GetLength() == 0 || IsStoredPasswordForm(password)) return 1;
    qxString hash;
    if (!HashPassword(password.GetText(), hash)) return 0;
    return SaveIniFile(nullptr, hash.GetText());
}

void ConfigMgr::GetDebugServer(qxString& out) {
    DebugServerLock().Lock();
    out.SetAs(DebugServerName());
    DebugServerLock().Unlock();
}

void ConfigMgr::SetDebugServer(const char* name) {
    DebugServerLock().Lock();
    DebugServerName().SetAs(name ? name : "");
    DebugServerLock().Unlock();
}

int ConfigMgr::InitPreferences() { return 1; }

void ConfigMgr::SaveRunningRTSessions() {}

void ConfigMgr::StopDiskMonitoring() {}
