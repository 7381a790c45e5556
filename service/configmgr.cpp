// ConfigMgr: the process settings of "Qorval.ini", the server list, the global preferences and
// the key-value preference store.
#include "service/configmgr.h"

#include "src/qxlockguard.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "alerts/notifycontent.h"
#include "collect/cachedbmgr.h"
#include "collect/historymgr.h"
#include "collect/udomgr.h"
#include "platform/qxtrace.h"
#include "registry/channelsettings.h"
#include "registry/connectionfile.h"
#include "registry/schemamigration.h"
#include "service/pathmgr.h"
#include "src/qxdictionary.h"
#include "src/qxdirectory.h"
#include "src/qxfile.h"
#include "src/qxini.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "src/qxsqlite.h"
#include "src/qxutil.h"

// Keeps the service's settings in memory and writes changes back to where they came from:
// Qorval.ini, the numbered server directories and preferences.config. Construction reads the INI
// file; InitPreferences and LoadConnections then fill the preferences and the server list. The INI
// settings, the server list with the channel settings, and the preferences with the notification
// rules have separate reader-writer locks, which the methods take themselves, so do not call one
// while holding its lock for writing. Preference, rule and channel changes go to the file first
// and reach memory only after that succeeded.
ConfigMgr* g_ConfigMgr = nullptr;

const char kDefaultAlertSubject[] = "Ulmira for MySQL | [$ALERT_TYPE] | [$SERVER_NAME] | [$MSG_DETAILS]";

namespace {

const char kSource[] = "configmgr";
const int kDefaultPort = 5555;
// The lengths here count characters without the terminating null, for which ReadString adds one
// byte. The 36 of kInstallIdLength is a UUID in text form, 32 hex digits and 4 hyphens.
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
// Both this name and its lock are made at their first use, so the ConfigMgr constructor can set
// the name while it loads the INI file. Read and write it only with DebugServerLock held.
qxString& DebugServerName() {
    static qxString name;
    return name;
}

using ReadGuard = qxReadGuard;
using WriteGuard = qxWriteGuard;

// Reads key into out with at most maxLen characters; the default stays when the key is absent.
unsigned ReadString(const char* path, const char* key, const char* def, qxString& out, int maxLen) {
    std::vector<char> buf(static_cast<size_t>(maxLen) + 1);
    int n = GetIniString(key, def, buf.data(), maxLen + 1, path ? path : "");
    out.SetAs(buf.data(), n);
    return out.GetLength();
}

// Without a path, as when there is no configuration directory, the default is returned and no file
// is touched.
int ReadInt(const char* path, const char* key, int def) {
    if (!path || !*path) return def;
    return GetIniInt(key, def, path);
}

// A value as it may stand in a log line: control characters become '?'.
std::string Printable(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s) {
        // Compared as unsigned, so that bytes of 0x80 and above, as in UTF-8 names, stay as they
        // are instead of looking like negative numbers below 0x20.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return s;
}

// Used by SaveIniFile: a break inside a value would end its line in the INI file, and the rest
// would be read as a line of its own. Null counts as having none.
bool HasLineBreak(const char* text) {
    return text && (strchr(text, '\r') || strchr(text, '\n'));
}

// The key of one file line as the settings reader sees it; empty for comments and blank lines.
std::string LineKey(const std::string& line) {
    char buf[kIniLineMax + 1];
    // Cut at the same length as the settings reader, so that both find the same key in an overlong
    // line.
    size_t n = line.size() < static_cast<size_t>(kIniLineMax) ? line.size() : kIniLineMax;
    memcpy(buf, line.data(), n);
    buf[n] = 0;
    // Only a # in the very first column makes a comment here; after leading blanks the line goes
    // on to the tokenizer.
    if (buf[0] == '#') return std::string();
    char* cursor = buf;
    while (*cursor == ' ' || *cursor == '\t') ++cursor;
    if (!*cursor) return std::string();
    char* key = GetIniToken(cursor);
    return key ? std::string(key) : std::string();
}

// The file's lines, split at CR LF, LF or CR; a final line break ends the last line.
std::vector<std::string> SplitLines(const std::string& text) {
    // Empty lines are kept, so that the file can be put together again as it was. A CR LF pair
    // counts as one break: A, CR LF, B, LF, LF, C gives A, B, an empty line and C.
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
    // Changes the existing lines in place. For example Port=5555 followed by a comment line,
    // merged with Port 6000 and Data_path /d, becomes [GENERAL], Port=6000, the comment line and
    // Data_path=/d.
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
            // Once a setting is placed, a further line with the same key is left as it stands.
            if (!placed[k] && IniKeyEquals(key.c_str(), settings[k].first.c_str())) {
                line = settings[k].first + "=" + settings[k].second;
                placed[k] = true;
                break;
            }
        }
    }
    // Done after the loop, since inserting while walking the vector would invalidate the
    // iteration.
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
    // A missing file counts as an empty one, so that the first save creates it; other errors are
    // failures.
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
    // The temporary file lies in the same directory because rename replaces its target in one step
    // only within a file system. A reader thus sees the old file or the complete new one.
    std::string tmpl = std::string(path) + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        qxLogError(kSource, __LINE__, errno, nullptr, "Unable to create a temporary file for %s",
                   Printable(path).c_str());
        return 0;
    }
    // Readable by the owner only, since the file carries the password setting.
    fchmod(fd, 0600);
    size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
        // interrupted call is repeated.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the name pointing at an
    // incomplete file. err keeps the first failure, while the descriptor is closed in either case.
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

ConfigMgr::~ConfigMgr() {
    // The disk watch reads this object: it ends first (the stop routine stopped it already).
    StopDiskMonitoring();
    // The threads that used the servers' runtime parts are stopped by now.
    WriteGuard guard(m_listLock);
    m_configList.DestroyRuntimeObjects();
    m_configList.SetCount(0);
}

// Takes the settings lock itself, so callers such as SaveIniFile and ReadIniInt ask for the path
// before they lock. Without a configuration directory out is emptied and the result is 0.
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

// Reads everything under one write lock, then does the steps that take that lock themselves:
// loading the secret key, saving a newly made install id and hashing a plain password.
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

        // Opened only to report a missing file; the readers below then fall back to their
        // defaults.
        qxFile probe;
        if (ini.GetLength() == 0 || probe.Open(path, O_RDONLY) != 1)
            qxLogError(kSource, __LINE__, -1, nullptr, "ConfigMgr: Unable locate and/or open INI file");
        probe.Close();

        ReadIniInstallId(path, mustRewrite);

        // Kept between 1024 and 8192: a value of 512 becomes 1024 and 9000 becomes 8192. The count
        // below is kept between 9 and 100 the same way.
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

    // Writes the new install id at once, otherwise each start would make another one.
    if (mustRewrite) SaveIniFile();
    NormalizeIniPassword();
}

void ConfigMgr::ReadIniInstallId(const char* path, int& mustRewrite) {
    qxString id;
    ReadString(path, "Install_id", "", id, kInstallIdLength);
    // A missing or too short id is replaced by a fresh UUID and flagged for saving; only the
    // length is checked, not the content.
    if (id.GetLength() != static_cast<unsigned>(kInstallIdLength)) {
        GenerateUUID(id);
        mustRewrite = 1;
    }
    m_installId.SetAs(id);
}

void ConfigMgr::ReadIniServerCounts(const char* path) {
    // The order is the view number that GetSelectedServerCount takes, from 0 for the overview to 4
    // for the configuration comparison.
    static const char* const keys[5] = {"Overview_Server_Count", "Dashboard_Server_Count",
                                        "Monitors_Server_Count", "Threads_Server_Count",
                                        "CompareConfig_Server_Count"};
    for (int i = 0; i < 5; ++i) {
        int v = ReadInt(path, keys[i], 10);
        // Too large a count is cut to 20, but zero or less falls back to the default: 50 gives 20
        // and 0 gives 10.
        if (v > 20) v = 20;
        if (v < 1) v = 10;
        m_serverCounts[i] = v;
    }
}

// strtol reads the leading digits, so 8080x gives 8080, while a text without digits gives 0 and
// falls out of the range. An invalid port is logged and replaced by 5555 in memory; the file is
// not changed here.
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
    // An absent or empty entry leaves a name set at run time as it is.
    if (name.GetLength()) SetDebugServer(name.GetText());
}

void ConfigMgr::ReadIniPassword(const char* path) {
    // Cleared first, so that deleting the Password line and reloading leaves no password set.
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
    // With neither a setting nor a configuration directory, the path held so far stays.
    if (value.GetLength()) m_dataPath.SetAs(value);
}

// Chooses the log file: Qorval.log in QorvalLogPath when that directory exists or can be made,
// else in the configuration directory. mkdir makes the last path component only, so a missing
// parent leads to the fallback.
void ConfigMgr::ReadIniLogPath(const char* path) {
    qxString dir;
    ReadString(path, "QorvalLogPath", "", dir, kLogPathMax);
    int err = 0;
    if (dir.GetLength()) {
        m_logPath.SetAs(dir);
        if (mkdir(dir.GetText(), 0750) == 0) {
            // mkdir is subject to the umask, so the mode is set again to make it exact.
            chmod(dir.GetText(), 0750);
        } else {
            err = errno;
            struct stat st;
            // A directory that exists already is no error. Something else under that name is
            // reported as ENOTDIR, which tells more than EEXIST.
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
    // Logged after the logger got its fallback path, so that the message lands in the very file it
    // names.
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

// Goes out as a copy, because SaveIniFile may replace the member as soon as the lock is released.
// The other text getters do the same.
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

// Read from the file at each call and not held in memory, so an edit counts the next time it is
// asked for. Kept between 1 and 300 seconds; App::CreateJSRuntimes multiplies it by 1000.
int ConfigMgr::GetJSRuntimeTimeout() {
    int seconds = ReadIniInt("JSRuntime_timeout", 5);
    return seconds < 1 ? 1 : (seconds > 300 ? 300 : seconds);
}

// Kept between 1 and 3600 seconds, so that neither zero nor a huge mistyped number gets through.
int ConfigMgr::GetReportWaitSeconds() {
    int seconds = ReadIniInt("Report_wait_seconds", 60);
    return seconds < 1 ? 1 : (seconds > 3600 ? 3600 : seconds);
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

// A view outside 0 to 4 gives the default of 10 instead of reading past the five counts.
int ConfigMgr::GetSelectedServerCount(int view) {
    if (view < 0 || view > 4) return 10;
    ReadGuard guard(m_settingsLock);
    return m_serverCounts[view];
}

// Goes to the file on each call. The read lock keeps it apart from a SaveIniFile in this process,
// and the path is fetched first because GetIniPath takes the same lock.
int ConfigMgr::ReadIniInt(const char* key, int defaultValue) {
    qxString path;
    if (!GetIniPath(path)) return defaultValue;
    ReadGuard guard(m_settingsLock);
    return ReadInt(path.GetText(), key, defaultValue);
}

unsigned ConfigMgr::ReadIniString(const char* key, const char* defaultText, qxString& out,
                                  int maxLen) {
    // A negative length would break the buffer size in ReadString; 0 leaves room for the
    // terminator alone.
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

// Re-reads only the password; the other settings held in memory stay as they are.
void ConfigMgr::ReloadPassword() {
    qxString path;
    if (!GetIniPath(path)) return;
    WriteGuard guard(m_settingsLock);
    ReadIniPassword(path.GetText());
}

// A null argument means keep: the value held in memory is written in its place. The given values
// are checked before anything is locked or written, then merged into the present file text, so
// comments and unknown keys survive. The result is 1 only when the new file is in place.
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
    // The size goes out as it was clamped at load, so a file that said 512 says 1024 after the
    // first save. The heap count and the server counts are not among the settings written here;
    // their lines stay as the file has them.
    settings.emplace_back("JSRuntime_size", std::to_string(m_jsRuntimeSize));
    settings.emplace_back("Overview_Available", std::to_string(m_overviewAvailable));
    settings.emplace_back("Intercom_Available", std::to_string(m_intercomAvailable));
    settings.emplace_back("QA_Line_Graph", std::to_string(m_qaLineGraph));
    if (m_logPath.GetLength()) settings.emplace_back("QorvalLogPath", m_logPath.GetText());

    std::string existing;
    // Ends here on a read error: merging with an empty or partial text would replace the file and
    // lose its other lines.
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
    // The three settings above are read back whether or not the write worked, so a failed save
    // leaves the old ones in force. The id is taken over only together with the file that holds
    // it.
    if (ok && installId) m_installId.SetAs(installId);
    return ok;
}

// Turns a plain password from the INI file into its hash and saves it; the read-back in
// SaveIniFile then puts the hash in memory. No password, or one already in a stored form, needs
// nothing and gives 1.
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

// Uses its own mutex and not the settings lock, because LoadIniSettings gets here with the
// settings lock held for writing. Null clears the name.
void ConfigMgr::SetDebugServer(const char* name) {
    DebugServerLock().Lock();
    DebugServerName().SetAs(name ? name : "");
    DebugServerLock().Unlock();
}

// Creates the last component only; a missing parent is a failure. An existing directory counts as
// success, and so does a link to one, since stat follows it. errno is saved first because stat may
// change it.
int ConfigMgr::EnsureDirectory(const char* path) {
    if (!path || !*path) return 0;
    if (mkdir(path, 0750) == 0) return 1;
    int err = errno;
    struct stat st;
    if (err == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
    qxLogError(kSource, __LINE__, err, nullptr, "Directory %s does not exist", Printable(path).c_str());
    return 0;
}

void ConfigMgr::PrepareConfigList() {
    // The settings first, so that the settings lock is not held under the list lock.
    qxString dir;
    GetConfigDir(dir);
    qxString landingPage;
    GetIniDefaultLandingPage(landingPage);
    int counts[5];
    for (int view = 0; view < 5; ++view) counts[view] = GetSelectedServerCount(view);
    int warmup = GetIniServerWarmupTime();
    WriteGuard guard(m_listLock);
    m_configList.SetConfigDir(dir.GetText());
    m_configList.SetIniPreferences(landingPage.GetText(), warmup, counts);
}


// ---------------------------------------------------------------------------------------------
// Start-up

int ConfigMgr::InitPreferences() {
    qxTrace("ConfigMgr::InitPreferences");
    // Connections lent between threads need SQLite's serialized mode.
    if (!qxSQLite::IsThreadSafe()) {
        qxLogError(kSource, __LINE__, -1, nullptr, "InitPreferences: The SQLite library is not thread-safe");
        return 0;
    }
    // The INI values go into the list first, since the migration below works with that list.
    PrepareConfigList();
    int migrated;
    {
        WriteGuard guard(m_listLock);
        migrated = InternalPreferencesSchemaMigration(m_configList);
    }
    // A failed migration resumes at the next start; the file is read as it is.
    if (!migrated)
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InitPreferences: preferences.config was not brought to the current version");
    if (!ReadPreferences()) {
        qxLogError(kSource, __LINE__, errno, nullptr, "Error reading preferences.");
        return 0;
    }
    // Its result does not decide the outcome: when the key-value table cannot be read, the error
    // is logged, the values held stay and the start goes on.
    ReadPrefMasterValues();
    return 1;
}

int ConfigMgr::MigrateRealTimeDb(const char* path) {
    // The session steps use nothing of the list, so its lock is not taken.
    return InternalRealTimeSchemaMigration(m_configList, path);
}

int ConfigMgr::LoadConnections() {
    // Empties the list, then adds a record for each usable server directory under the data path. A
    // data directory that cannot be made gives 0; one that exists but cannot be opened gives 1
    // with an empty list.
    qxTrace("ConfigMgr::LoadConnections");
    qxString dataPath;
    GetDataPath(dataPath);
    {
        WriteGuard guard(m_listLock);
        m_configList.DestroyRuntimeObjects();
        m_configList.SetCount(0);
    }
    if (!EnsureDirectory(dataPath.GetText())) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Data directory %s does not exist",
                   Printable(dataPath.GetText()).c_str());
        return 0;
    }
    qxDirectory dir;
    if (!dir.Open(dataPath)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "Unable to create/read directory %s",
                   Printable(dataPath.GetText()).c_str());
        return 1;
    }
    dir.SetFlags(PR_SKIP_BOTH);
    // Takes the list lock itself, so it must come before the guard below.
    PrepareConfigList();

    WriteGuard guard(m_listLock);
    qxString name;
    while (m_configList.GetCount() < ConfigList::kMaxEntries && dir.ReadNext(name)) {
        const char* text = name.GetText();
        // Names have four characters, as Add makes them from 0001 to 9999; 0000 and names that do
        // not start with a digit are passed over.
        if (name.GetLength() != 4 || text[0] < '0' || text[0] > '9' || strcmp(text, "0000") == 0) continue;
        PRFileInfo64 info;
        if (!dir.GetFileInfo(&info) || info.type != PR_FILE_DIRECTORY) continue;
        qxString serverDir;
        serverDir.Sprintf("%s/%s", dataPath.GetText(), text);
        // A server whose files cannot be brought to this version, or read, is not loaded at this
        // start; the drivers and the loader have logged why.
        if (!RunServerSchemaMigrations(m_configList, serverDir.GetText())) continue;
        ConnectionDetails record;
        if (InternalGetConnectionDetailsFromSqlite(serverDir.GetText(), record) != 1) continue;
        record.directoryId.SetAs(name);
        InitServerEventState(record, 0);
        // The record goes one past the last entry and counts only once SetCount has raised the
        // count. A refused record leaves the count alone, so the next directory uses the same
        // position.
        if (!m_configList.SetEntry(m_configList.GetCount(), record)) {
            // Its name is listed already: the record built here is the one to free.
            qxLogError(kSource, __LINE__, -1, record.name.GetText(), "Duplicate connection: %s",
                       Printable(record.name.GetText()).c_str());
            ConfigList::DestroyRecordRuntimeObjects(record);
            continue;
        }
        m_configList.SetCount(m_configList.GetCount() + 1);
        UpdateConnectionDescription(record);
    }
    m_configList.SortByName();
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The server list

namespace {

// Frees what the connection writer made for a new record, leaving the EventMgr and CacheMgr the
// record's builder gave it.
void FreeWriterRuntimePart(ConnectionDetails& record) {
    EventMgr* eventMgr = record.eventMgr;
    CacheMgr* cacheMgr = record.cacheMgr;
    // Taken out of the record for the call, so that they are not destroyed with the rest, and put
    // back after it.
    record.eventMgr = nullptr;
    record.cacheMgr = nullptr;
    ConfigList::DestroyRecordRuntimeObjects(record);
    record.eventMgr = eventMgr;
    record.cacheMgr = cacheMgr;
}

const int kMaxDirectoryId = 9999;

}  // namespace

// Creates a server: its directory, its identity, its databases, its saved details and last the
// list entry. The list lock is held from the duplicate check to the sort, so two calls cannot both
// take the same name. Once the directory exists, a failing step passes it to
// HistoryMgr::DeleteServerData, so that no half-made server is left for the next start.
int ConfigMgr::Add(ConnectionDetails& record) {
    qxString dataPath;
    GetDataPath(dataPath);
    const char* serverName = record.name.GetText();
    if (mkdir(dataPath.GetText(), 0750) != 0 && errno != EEXIST) {
        int err = errno;
        qxLogError(kSource, __LINE__, err, serverName,
                   "Add: Unable to create new connection -- could not create directory: %s",
                   Printable(dataPath.GetText()).c_str());
        return 0;
    }

    WriteGuard guard(m_listLock);
    if (m_configList.GetCount() >= ConfigList::kMaxEntries) return 0;
    if (m_configList.FindIndexByName(record) >= 0) {
        qxLogError(kSource, __LINE__, -1, serverName, "Duplicate connection: %s", Printable(serverName).c_str());
        return 0;
    }
    qxString serverDir;
    qxString id;
    // mkdir itself claims the number: with 0001 and 0003 present, 1 fails with EEXIST and 2
    // succeeds, giving 0002. A freed number is thus used again. Other errors would come back for
    // the next number too, so they end the search.
    for (int n = 1;; ++n) {
        if (n > kMaxDirectoryId) {
            // The start-up scan finds four-digit directories only.
            qxLogError(kSource, __LINE__, -1, serverName,
                       "Add: Unable to create new connection -- no free directory number up to %d", kMaxDirectoryId);
            return 0;
        }
        id.Sprintf("%04d", n);
        serverDir.Sprintf("%s/%s", dataPath.GetText(), id.GetText());
        if (mkdir(serverDir.GetText(), 0750) == 0) break;
        int err = errno;
        if (err == EEXIST) continue;
        qxLogError(kSource, __LINE__, err, serverName,
                   "Add: Unable to create new connection -- could not create directory %s: %d",
                   Printable(dataPath.GetText()).c_str(), err);
        return 0;
    }
    record.directoryPath.SetAs(serverDir);
    record.directoryId.SetAs(id);
    // The record's own identity: a later server in this directory number gets another one.
    if (!CreateServerRecordToken(serverDir.GetText(), serverName)) {
        HistoryMgr::DeleteServerData(serverDir.GetText(), serverName);
        return 0;
    }
    if (!ConfigList::CreateServerDatabases(serverDir.GetText(), record) || !InternalAddNewConnectionSave(record, 0, 1)) {
        HistoryMgr::DeleteServerData(serverDir.GetText(), serverName);
        return 0;
    }
    if (!m_configList.AddEntry(record)) {
        // The list did not take the record, so what the save added to it is freed here, while the
        // two managers stay in the caller's record.
        FreeWriterRuntimePart(record);
        HistoryMgr::DeleteServerData(serverDir.GetText(), serverName);
        return 0;
    }
    UpdateConnectionDescription(record);
    InitServerEventState(record, 1);
    // Sorting moves entries, so an index found before this point is no longer valid after it.
    m_configList.SortByName();
    return 1;
}

// The entry is found by its old name, since the record may carry a new one. The list is changed in
// either case; save also writes the details to the entry's directory. The list lock is taken first
// and then the entry's own lock, and code that needs both must keep that order to avoid a
// deadlock.
int ConfigMgr::EditConnection(const ConnectionDetails& record, const char* oldName, int save) {
    WriteGuard guard(m_listLock);
    int index = m_configList.FindIndexByName(oldName);
    if (index < 0) {
        qxLogError(kSource, __LINE__, -1, record.name.GetText(), "EditConnection: Connection not found");
        return 0;
    }
    // A new name held by another entry is refused before the entry is locked.
    int holder = m_configList.FindIndexByName(record);
    // A holder equal to index is the entry itself, as when the name is unchanged.
    if (holder >= 0 && holder != index) {
        qxLogError(kSource, __LINE__, -1, record.name.GetText(), "EditConnection: Duplicate connection: %s",
                   Printable(record.name.GetText()).c_str());
        return 0;
    }
    qxRWLock* entryLock = m_configList.PeekEntry(index)->entryLock;
    if (save && entryLock) entryLock->WriteLock();
    int result = m_configList.SetEntry(index, record);
    if (result && save) {
        // Written from the edited record, into the entry's own directory.
        ConnectionDetails toWrite;
        ConfigList::CopyDetails(toWrite, record, 0);
        toWrite.aws.aws_dbidentifier.SetAs(record.aws.aws_dbidentifier);
        toWrite.aws.aws_region.SetAs(record.aws.aws_region);
        toWrite.aws.aws_access_key.SetAs(record.aws.aws_access_key);
        toWrite.aws.aws_secret_key.SetAs(record.aws.aws_secret_key);
        toWrite.gcs_instance_name.SetAs(record.gcs_instance_name);
        toWrite.gcs_private_key_file_content.SetAs(record.gcs_private_key_file_content);
        toWrite.sky_server_datasource_id.SetAs(record.sky_server_datasource_id);
        toWrite.sky_api_key.SetAs(record.sky_api_key);
        // The directory comes from the list entry and not from the caller, whose record may carry
        // none or a different one.
        toWrite.directoryPath.SetAs(m_configList.PeekEntry(index)->directoryPath);
        result = InternalAddNewConnectionSave(toWrite, 1, 1);
        UpdateConnectionDescription(*m_configList.PeekEntry(index));
    }
    if (save && entryLock) entryLock->Unlock();
    m_configList.SortByName();
    return result;
}

int ConfigMgr::RemoveConnection(const char* name) {
    WriteGuard guard(m_listLock);
    return m_configList.RemoveEntry(name);
}

int ConfigMgr::GetConnectionDetails(const char* name, ConnectionDetails& out) {
    ReadGuard guard(m_listLock);
    return m_configList.GetEntryByName(name, out);
}

int ConfigMgr::GetConnectionDetailsByIndex(int index, ConnectionDetails& out) {
    ReadGuard guard(m_listLock);
    return m_configList.GetEntry(index, out);
}

int ConfigMgr::GetConnectionDetailsByDir(const char* directoryId, ConnectionDetails& out) {
    ReadGuard guard(m_listLock);
    return m_configList.GetEntryByDirectoryId(directoryId, out);
}

// Gives the four-character directory id, such as 0001, and not a path. An unknown name empties out
// and gives 0.
unsigned ConfigMgr::GetConnectionDir(const char* name, qxString& out) {
    ReadGuard guard(m_listLock);
    const ConnectionDetails* entry = m_configList.PeekEntry(m_configList.FindIndexByName(name));
    if (entry) {
        out.SetAs(entry->directoryId);
    } else {
        out.Clear();
    }
    return out.GetLength();
}

int ConfigMgr::FindConnectionIndex(const char* name) {
    ReadGuard guard(m_listLock);
    return m_configList.FindIndexByName(name);
}

int ConfigMgr::GetConnectionCount() {
    ReadGuard guard(m_listLock);
    return m_configList.GetCount();
}

// The callback runs under the read lock and gets the list's own record, so it must not call a
// method that locks the list for writing, nor keep the reference. A non-zero answer stops the walk
// and makes the result 0; 1 means that the walk went to the end.
int ConfigMgr::VisitConnections(const std::function<int(const ConnectionDetails&)>& visit) {
    ReadGuard guard(m_listLock);
    for (int i = 0; i < m_configList.GetCount(); ++i) {
        const ConnectionDetails* entry = m_configList.PeekEntry(i);
        if (entry && visit(*entry)) return 0;
    }
    return 1;
}

// Changes the entry in the list only; writing the file is left to SaveConnectionDetails.
int ConfigMgr::UpdateConnectionDetails(const ConnectionDetails& record, const char* name) {
    WriteGuard guard(m_listLock);
    int index = m_configList.FindIndexByName(name);
    if (index < 0) return 0;
    return m_configList.SetEntry(index, record);
}

// Works on two records the caller holds and takes no lock, so neither may be a list entry that
// other threads can reach.
int ConfigMgr::ReplaceConnectionDetails(ConnectionDetails& dest, const ConnectionDetails& src, int partial) {
    ConfigList::CopyDetails(dest, src, partial);
    return 1;
}

int ConfigMgr::SetMinimumCollectionTime(const ConnectionDetails& record, int time, int force) {
    WriteGuard guard(m_listLock);
    return m_configList.SetMinimumCollectionTime(record, time, force);
}

// State 0 is the one that lets collection run. The check reads the preferences under their own
// lock before the list lock is taken. The state is set in the record passed in;
// StoreDataCollectionState is the one that finds the list entry by name.
int ConfigMgr::SetDataCollectionState(ConnectionDetails& record, int state) {
    // Collection stays off while it is switched off for every server.
    if (state == 0 && GetDisableAllDataCollection()) return 0;
    WriteGuard guard(m_listLock);
    record.collectionState = state;
    return 1;
}

int ConfigMgr::GetDataCollectionState(const ConnectionDetails& record) {
    ReadGuard guard(m_listLock);
    return record.collectionState;
}

int ConfigMgr::StoreDataCollectionState(const char* name, int state) {
    WriteGuard guard(m_listLock);
    const ConnectionDetails* entry = m_configList.PeekEntry(m_configList.FindIndexByName(name));
    // A server that is no longer listed has nothing to store, which counts as success.
    if (!entry) return 1;
    return m_configList.SetCollectionState(*entry, state);
}

void ConfigMgr::CountRdsAndAuroraServers(int& rds, int& aurora) {
    rds = 0;
    aurora = 0;
    ReadGuard guard(m_listLock);
    for (int i = 0; i < m_configList.GetCount(); ++i) {
        // 1 marks an RDS server and 2 an Aurora one; other values are not counted.
        int kind = m_configList.PeekEntry(i)->is_rds;
        if (kind == 1) ++rds;
        if (kind == 2) ++aurora;
    }
}

int ConfigMgr::SaveConnectionDetails(const ConnectionDetails& record) { return InternalSetConnectionDetailsSave(record); }

int ConfigMgr::GetProcessListQuery(const ConnectionDetails& record, qxString& out) {
    return InternalGetProcessListQuery(record, out);
}

int ConfigMgr::SetProcessListQuery(const ConnectionDetails& record, const char* query) {
    return InternalSetProcessListQuery(record, query);
}

int ConfigMgr::DeSelectAllConnections() {
    ReadGuard guard(m_listLock);
    return InternalDeSelectAll(m_configList);
}

// Gathers the values before locking, so that the list lock is held only while the overload below
// publishes them.
int ConfigMgr::SetLatestMetrics(const ConnectionDetails& record, const qxDictionary& table, int side) {
    LatestValueList items;
    ConfigList::CollectFlaggedValues(table, items);  // the walk needs no lock
    return SetLatestMetrics(record, items, side);
}

int ConfigMgr::SetLatestMetrics(const ConnectionDetails& record, const LatestValueList& items, int side) {
    WriteGuard guard(m_listLock);
    return m_configList.PublishLatestValues(record, items, side);
}

// A side of 0 reads the MySQL values, any other the system values. The result says whether the
// server is listed: a listed server without that metric also gives 1 and leaves value and diff as
// the caller set them, so set them before the call.
int ConfigMgr::GetLatestMetric(const char* serverName, const char* metric, int side, qxString& value, qxString& diff) {
    ReadGuard guard(m_listLock);
    const ConnectionDetails* entry = m_configList.PeekEntry(m_configList.FindIndexByName(serverName));
    if (!entry) return 0;
    const LatestValueMap* map = side ? entry->latestSystemValues : entry->latestMysqlValues;
    const StringPair* pair = map ? map->Find(metric) : nullptr;
    if (pair) {
        value.SetAs(pair->value.c_str(), static_cast<int>(pair->value.size()));
        diff.SetAs(pair->diff.c_str(), static_cast<int>(pair->diff.size()));
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Thread stop events

namespace {

struct ThreadStopEntry {
    // Only compared with the handle of the running thread, not followed.
    PRThread* thread;
    qxEvent* stopEvent;  // the registering thread's; not freed with the entry
};

qxRWLock& ThreadMapLock() {
    static qxRWLock lock("thread stop events");
    return lock;
}

qxDictionary& ThreadMap() {
    static qxDictionary map(0, qxDictionary::DeleteEntry);
    return map;
}

}  // namespace

// The entry keeps the bare event pointer, so a thread must unregister its key before its event is
// destroyed.
int ConfigMgr::RegisterThreadStopEvent(const char* key, PRThread* thread, qxEvent* stopEvent) {
    WriteGuard guard(ThreadMapLock());
    ThreadMap().Insert(key ? key : "", new ThreadStopEntry{thread, stopEvent});
    return 1;
}

int ConfigMgr::UnregisterThreadStopEvent(const char* key) {
    WriteGuard guard(ThreadMapLock());
    ThreadMap().Remove(key ? key : "");
    return 1;
}

// Lets code deep inside a worker ask about its own stop without being handed the event. The first
// entry of the calling thread decides. Wait(0) looks without blocking, and a thread that is not
// registered gets 0.
int ConfigMgr::IsCurrentThreadStopSignalled() {
    PRThread* self = PR_GetCurrentThread();
    ReadGuard guard(ThreadMapLock());
    for (qxDictionaryIterator it(ThreadMap()); !it.IsEnd(); it.Next()) {
        const ThreadStopEntry* entry = static_cast<const ThreadStopEntry*>(it.GetValue());
        if (entry && entry->thread == self) return entry->stopEvent && entry->stopEvent->Wait(0) ? 1 : 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// preferences.config

namespace {

// Milliseconds, five minutes by default; the test setter puts this value back when given 0 or
// less.
std::atomic<int> s_prefBusyTimeoutMs{300000};

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Opens preferences.config of the configuration directory for one operation. 1, or 0 after the
// failure was logged ("<operation>: Failed to open sqlite"; nothing when operation is null).
int OpenPreferencesFile(qxSQLite& db, const char* operation) {
    // Makes the configuration directory if needed. The connection serves one operation and closes
    // with the caller's qxSQLite, so the file is not held between operations.
    qxString dir;
    PathMgr::GetConfigDir(dir);
    if (!ConfigMgr::EnsureDirectory(dir.GetText())) return 0;
    qxString path;
    path.Sprintf("%s/%s", dir.GetText(), "preferences.config");
    if (!db.Open(path.GetText(), 1, s_prefBusyTimeoutMs.load())) {
        if (operation) qxLogError(kSource, __LINE__, -1, nullptr, "%s: Failed to open sqlite", operation);
        return 0;
    }
    return 1;
}

// One statement without values; 1 or 0 (the last result tells why).
int RunStatement(qxSQLite& db, const char* sql) {
    // Finalized on both paths, since a write statement left open would make a later commit on this
    // connection fail.
    sqlite3_stmt* stmt = nullptr;
    int ok = db.Prepare(&stmt, sql) && db.Step(&stmt, 0);
    db.Finalize(&stmt);
    return ok;
}

// END or ROLLBACK, retried up to 5 times 1000 ms apart while the file is busy.
int RunEndStatement(qxSQLite& db, const char* sql) {
    // One first try and up to five more, which adds at most five seconds of pauses to the
    // connection's own busy timeout.
    for (int attempt = 0;; ++attempt) {
        if (RunStatement(db, sql)) return 1;
        // The low byte is the primary result code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff = 5
        // is SQLITE_BUSY. Errors other than busy and locked would not pass with time, so they end
        // the loop.
        int rc = db.GetLastResult() & 0xff;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt >= 5) return 0;
        SleepMs(1000);
    }
}

void Rollback(qxSQLite& db) { RunEndStatement(db, "ROLLBACK TRANSACTION"); }

void LogStepFailure(const char* operation, qxSQLite& db, int line) {
    qxLogError(kSource, line, -1, nullptr, "%s: Unable to step through SQLite statement -- %s", operation, db.GetText());
}

void LogPrepareFailure(const char* operation, qxSQLite& db, int line) {
    qxLogError(kSource, line, -1, nullptr, "%s: Unable to prepare SQLite statement -- %s", operation, db.GetText());
}

// Prepares sql, binds the texts and ints given, steps once. 1, or 0 with the failure logged.
struct Bind {
    // Chooses which of the two values below is bound. The text is a borrowed pointer and must stay
    // valid until RunBound returns.
    int isInt;
    int number;
    const char* text;
};
int RunBound(qxSQLite& db, const char* operation, const char* sql, const Bind* binds, int count) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, sql)) {
        LogPrepareFailure(operation, db, __LINE__);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        // SQLite counts parameters from 1, the array from 0.
        int rc = binds[i].isInt ? db.BindInt(&stmt, i + 1, binds[i].number) : db.BindText(&stmt, i + 1, binds[i].text);
        if (rc != SQLITE_OK) {
            LogPrepareFailure(operation, db, __LINE__);
            db.Finalize(&stmt);
            return 0;
        }
    }
    // One step completes an INSERT, UPDATE or DELETE; this helper does not hand out the rows of a
    // SELECT.
    if (!db.Step(&stmt, 0)) {
        LogStepFailure(operation, db, __LINE__);
        db.Finalize(&stmt);
        return 0;
    }
    db.Finalize(&stmt);
    return 1;
}

// The caller owns the result. The functions here hold it in a unique_ptr, so that each return path
// closes the file.
qxSQLite* NewPreferencesConnection() { return new qxSQLite(g_MainLog, g_SQLiteProfileLog, nullptr); }

int ParseInt(const char* text) { return text ? atoi(text) : 0; }

}  // namespace

void ConfigMgr::SetPreferencesBusyTimeoutForTest(int ms) { s_prefBusyTimeoutMs.store(ms > 0 ? ms : 300000); }

std::string ConfigMgr::PreferencesPath() {
    qxString dir;
    GetConfigDir(dir);
    return std::string(dir.GetText()) + "/preferences.config";
}

// Adds a row without removing an earlier one of the same key; ReplacePrefMasterKey does that. User
// id 0 carries the global values, the ones ReadPrefMasterValues reads.
int InsertIntoPrefMaster(int userId, const qxString& key, const qxString& value) {
    std::unique_ptr<qxSQLite> db(NewPreferencesConnection());
    if (!OpenPreferencesFile(*db, "InsertIntoPrefMaster")) return 0;
    Bind binds[3] = {{1, userId, nullptr}, {0, 0, key.GetText()}, {0, 0, value.GetText()}};
    return RunBound(*db, "InsertIntoPrefMaster", "INSERT INTO pref_master (user_id,pref_key,pref_value) VALUES(?,?,?)",
                    binds, 3);
}

// With oneUser set only that user's row of the key goes, otherwise the key's rows of all users.
// The binds follow the order of the question marks, key first.
int DeleteFromPrefMaster(int oneUser, const qxString& key, int userId) {
    std::unique_ptr<qxSQLite> db(NewPreferencesConnection());
    if (!OpenPreferencesFile(*db, "DeleteFromPrefMaster")) return 0;
    if (oneUser) {
        Bind binds[2] = {{0, 0, key.GetText()}, {1, userId, nullptr}};
        return RunBound(*db, "DeleteFromPrefMaster", "DELETE FROM pref_master where pref_key=? AND user_id=?", binds, 2);
    }
    Bind bind = {0, 0, key.GetText()};
    return RunBound(*db, "DeleteFromPrefMaster", "DELETE FROM pref_master where pref_key=?", &bind, 1);
}

int DeleteByRuleNameFromTable(const qxString& table, const qxString& ruleName) {
    // A table name cannot be bound as a parameter, so the name picks one of two fixed statements,
    // and an unknown one is refused before the file is opened.
    const char* sql = nullptr;
    if (table.Compare("slack_details") == 0) {
        sql = "DELETE FROM slack_details where rulename = ?";
    } else if (table.Compare("pager_duty_details") == 0) {
        sql = "DELETE FROM pager_duty_details where rulename = ?";
    } else {
        qxLogError(kSource, __LINE__, -1, nullptr, "DeleteByRuleNameFromTable: Unknown table %s",
                   Printable(table.GetText()).c_str());
        return 0;
    }
    std::unique_ptr<qxSQLite> db(NewPreferencesConnection());
    if (!OpenPreferencesFile(*db, "DeleteByRuleNameFromTable")) return 0;
    Bind bind = {0, 0, ruleName.GetText()};
    return RunBound(*db, "DeleteByRuleNameFromTable", sql, &bind, 1);
}

int ReplacePrefMasterKey(const char* operation, const qxString& key, const qxString& value) {
    std::unique_ptr<qxSQLite> db(NewPreferencesConnection());
    if (!OpenPreferencesFile(*db, operation)) return 0;
    // IMMEDIATE takes the write lock at once, so a busy file shows here and not between the two
    // changes. The transaction keeps other connections from seeing the key absent after the
    // delete.
    if (!RunStatement(*db, "BEGIN IMMEDIATE TRANSACTION")) {
        LogStepFailure(operation, *db, __LINE__);
        return 0;
    }
    // Removes the key for every user, not just for user 0, under which the new row is inserted.
    Bind remove = {0, 0, key.GetText()};
    Bind insert[3] = {{1, 0, nullptr}, {0, 0, key.GetText()}, {0, 0, value.GetText()}};
    if (!RunBound(*db, operation, "DELETE FROM pref_master where pref_key=?", &remove, 1) ||
        !RunBound(*db, operation, "INSERT INTO pref_master (user_id,pref_key,pref_value) VALUES(?,?,?)", insert, 3)) {
        Rollback(*db);
        return 0;
    }
    if (!RunEndStatement(*db, "END TRANSACTION")) {
        LogStepFailure(operation, *db, __LINE__);
        // A failed END can leave the transaction open, so it is rolled back explicitly.
        Rollback(*db);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Global preferences

int ConfigMgr::ReadPreferences() {
    // Starts from the values held, so that a column the table does not have keeps its value, apart
    // from the six set anew below. The result replaces m_prefs only at the end; an error on the
    // way leaves the old set in force.
    PrefValues values;
    {
        ReadGuard guard(m_prefLock);
        values = m_prefs;
    }
    // The start values of a read.
    values.serverWarmupTime = 10800;
    values.defaultLandingPage = "monitors";
    values.csvFieldSeparator = ",";
    values.autoUpdateCheck = 1;
    values.disableAllDataCollection = 0;
    values.disableAllNotification = 0;

    std::unique_ptr<qxSQLite> db(NewPreferencesConnection());
    sqlite3_stmt* stmt = nullptr;
    if (!OpenPreferencesFile(*db, nullptr) || !db->Prepare(&stmt, "SELECT * FROM [preferences]")) {
        LogPrepareFailure("ReadPreferences", *db, __LINE__);
        return 0;
    }
    if (!db->Step(&stmt, 0)) {
        LogStepFailure("ReadPreferences", *db, __LINE__);
        db->Finalize(&stmt);
        return 0;
    }
    // An empty table is not an error: the start values then apply.
    if (db->GetLastResult() == SQLITE_ROW) {
        // A null text leaves the value as it is. The columns are looked up by name, so their order
        // in the table does not matter.
        auto text = [&](const char* column, std::string& out) {
            const char* value = db->GetText(&stmt, column);
            if (value) out = value;
        };
        // The index is checked first, because the number alone could not tell an absent column
        // from a stored 0.
        auto number = [&](const char* column, int& out) {
            if (db->GetColumnIndex(&stmt, column) >= 0) out = db->GetInt(&stmt, column);
        };
        const char* landing = db->GetText(&stmt, "default_landing_page");
        // A stored slowlog.html, in any letter case, is read as queryanalyzer.html; the row itself
        // is not changed.
        if (landing) values.defaultLandingPage = strcasecmp(landing, "slowlog.html") == 0 ? "queryanalyzer.html" : landing;
        number("server_warmup_time", values.serverWarmupTime);
        number("processlist_critical_time", values.processlistCriticalTime);
        number("processlist_warning1_time", values.processlistWarning1Time);
        number("processlist_warning2_time", values.processlistWarning2Time);
        number("processlist_autoadjust_height", values.processlistAutoadjustHeight);
        number("processlist_truncated_query", values.processlistTruncatedQuery);
        text("processlist_critical_color", values.processlistCriticalColor);
        text("processlist_warning1_color", values.processlistWarning1Color);
        text("processlist_warning2_color", values.processlistWarning2Color);
        static const char* const kGraphColumns[8] = {"graph_bg_color1",       "graph_bg_color2",   "graph_canvasbg_color1",
                                                     "graph_canvasbg_color2", "graph_line_color1", "graph_line_color2",
                                                     "graph_line_color3",     "graph_line_color4"};
        for (int i = 0; i < 8; ++i) text(kGraphColumns[i], values.graphColors[i]);
        text("csv_field_separator", values.csvFieldSeparator);
        text("csv_line_terminator", values.csvLineTerminator);
        number("auto_update_check", values.autoUpdateCheck);
        number("disable_all_datacollection", values.disableAllDataCollection);
        number("disable_all_notification", values.disableAllNotification);
        number("rt_slow_query_time", values.rtSlowQueryTime);
        if (db->GetColumnIndex(&stmt, "query_truncation_limit") >= 0) {
            int limit = db->GetInt(&stmt, "query_truncation_limit");
            // Held between 10000 and 64000: 500 becomes 10000 and 100000 becomes 64000.
            values.queryTruncationLimit = limit < 10000 ? 10000 : (limit > 64000 ? 64000 : limit);
        }
    }
    db->Finalize(&stmt);
    WriteGuard guard(m_prefLock);
    m_prefs = values;
    return 1;
}

// Builds a fresh set from the rows of user 0 and swaps it in at the end, so an error keeps the old
// values. A key without a row gets the default of PrefMasterValues, and for a key that occurs
// twice the row read last wins.
int ConfigMgr::ReadPrefMasterValues() {
    PrefMasterValues values;
    std::unique_ptr<qxSQLite> db(NewPreferencesConnection());
    if (!OpenPreferencesFile(*db, nullptr)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "ReadPrefMasterValues: Failed to open preferences.config -- %s",
                   db->GetText());
        return 0;
    }
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, "SELECT * FROM pref_master where user_id=0 ")) {
        LogPrepareFailure("ReadPrefMasterValues", *db, __LINE__);
        return 0;
    }
    for (;;) {
        if (!db->Step(&stmt, 0)) {
            LogStepFailure("ReadPrefMasterValues", *db, __LINE__);
            db->Finalize(&stmt);
            return 0;
        }
        if (db->GetLastResult() != SQLITE_ROW) break;
        const char* key = db->GetText(&stmt, "pref_key");
        const char* value = db->GetText(&stmt, "pref_value");
        if (!key || !value) continue;
        // The key is stored in this spelling, which SaveFreeDiskThreshold writes as well; with
        // another one the saved rows would no longer be found.
        if (strcasecmp(key, "free_disk_threashold") == 0) {
            int gigabytes = atoi(value);
            // Zero, a negative number or a text without leading digits keeps the default.
            if (gigabytes > 0) values.freeDiskThreshold = gigabytes;
        } else if (strcasecmp(key, "alert_subject") == 0) {
            if (*value) values.alertSubject = value;
        } else if (strcasecmp(key, "include_pid_in_syslog") == 0) {
            values.includePidInSyslog = ParseInt(value);
        } else if (strcasecmp(key, "Is_write_to_syslog") == 0) {
            values.writeToSyslog = ParseInt(value);
        } else if (strcasecmp(key, "Is_send_to_slack") == 0) {
            values.sendToSlack = ParseInt(value);
        } else if (strcasecmp(key, "Is_send_to_pagerduty") == 0) {
            values.sendToPagerDuty = ParseInt(value);
        }
    }
    db->Finalize(&stmt);
    WriteGuard guard(m_prefLock);
    m_prefMaster = values;
    return 1;
}

// Runs one UPDATE on the preferences inside a transaction and then reloads the copy in memory.
// count must equal the number of question marks in sql, and values must follow their order.
int ConfigMgr::HandleUpdatePreferences(const char* sql, const BoundValue* values, int count) {
    static const char kCreate[] =
        "CREATE TABLE IF NOT EXISTS [preferences]([id] INTEGER DEFAULT '' NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,"
        "[default_landing_page] TEXT DEFAULT 'monitors',[server_warmup_time] TEXT DEFAULT '10800',"
        "[processlist_critical_time] INTEGER(11) DEFAULT 10,[processlist_critical_color] TEXT DEFAULT '#FFDDDD',"
        "[processlist_warning1_time] INTEGER(11) DEFAULT 5,[processlist_warning1_color] TEXT DEFAULT '#FFFFA0',"
        "[processlist_warning2_time] INTEGER(11) DEFAULT 2,[processlist_warning2_color] TEXT DEFAULT '#FFFFE1',"
        "[csv_field_separator] TEXT DEFAULT ',',[auto_update_check] INTEGER(1) NOT NULL DEFAULT 1,"
        "[graph_bg_color1] TEXT DEFAULT '#DEEAF6',[graph_bg_color2] TEXT DEFAULT '#ADD6EC',"
        "[graph_canvasbg_color1] TEXT DEFAULT '#FFFFFF',[graph_canvasbg_color2] TEXT DEFAULT '#F7F7F7',"
        "[graph_line_color1] TEXT DEFAULT '#3164A0',[graph_line_color2] TEXT DEFAULT '#BD7322',"
        "[graph_line_color3] TEXT DEFAULT '#87A93F',[graph_line_color4] TEXT DEFAULT '#8455B2',"
        "[disable_all_datacollection] INTEGER(1) DEFAULT 0 NOT NULL,[disable_all_notification] INTEGER(1) DEFAULT 0 "
        "NOT NULL, [rt_slow_query_time] INTEGER(11) DEFAULT 10 NOT NULL,[csv_line_terminator] TEXT DEFAULT '\r\n')";
    static const char kOp[] = "HandleUpdatePreferences";
    std::unique_ptr<qxSQLite> db(NewPreferencesConnection());
    if (!OpenPreferencesFile(*db, kOp)) return 0;
    if (!RunStatement(*db, "BEGIN IMMEDIATE TRANSACTION")) {
        LogStepFailure(kOp, *db, __LINE__);
        return 0;
    }
    // The table and its row with id 1 are made first if missing. The updates have no WHERE clause,
    // and on an empty table they would succeed and change nothing.
    if (!RunStatement(*db, kCreate) || !RunStatement(*db, "INSERT OR IGNORE INTO [preferences] ([id]) VALUES (1)")) {
        ConfigList::LogSQLiteError(*db, __LINE__);
        Rollback(*db);
        return 0;
    }
    std::vector<Bind> binds;
    // The binds point into the caller's values, which outlive this call.
    for (int i = 0; i < count; ++i) binds.push_back({values[i].isInt, values[i].number, values[i].text.c_str()});
    if (!RunBound(*db, kOp, sql, binds.data(), count)) {
        Rollback(*db);
        return 0;
    }
    if (!RunEndStatement(*db, "END TRANSACTION")) {
        LogStepFailure(kOp, *db, __LINE__);
        Rollback(*db);
        return 0;
    }
    // Closes this connection before ReadPreferences opens its own.
    db.reset();
    return ReadPreferences();
}

// Finds the column name in the first array and takes the statement at the same index of the
// second, so both must keep the same order. The caller's column text only selects and does not
// become part of the SQL. The value is bound as text; SQLite's column affinity turns digits into a
// number where the column is an INTEGER one.
int ConfigMgr::UpdatePreference(const char* column, const char* value) {
    static const char* const kColumns[] = {
        "default_landing_page",       "server_warmup_time",       "csv_field_separator",
        "csv_line_terminator",        "auto_update_check",        "disable_all_datacollection",
        "disable_all_notification",   "rt_slow_query_time",       "query_truncation_limit",
    };
    static const char* const kStatements[] = {
        "UPDATE [preferences] SET [default_landing_page] = ?",
        "UPDATE [preferences] SET [server_warmup_time] = ?",
        "UPDATE [preferences] SET [csv_field_separator] = ?",
        "UPDATE [preferences] SET [csv_line_terminator] = ?",
        "UPDATE [preferences] SET [auto_update_check] = ?",
        "UPDATE [preferences] SET [disable_all_datacollection] = ?",
        "UPDATE [preferences] SET [disable_all_notification] = ?",
        "UPDATE [preferences] SET [rt_slow_query_time] = ?",
        "UPDATE [preferences] SET [query_truncation_limit] = ?",
    };
    for (size_t i = 0; i < sizeof kColumns / sizeof kColumns[0]; ++i) {
        if (column && strcmp(column, kColumns[i]) == 0) {
            BoundValue bound{0, 0, value ? value : ""};
            return HandleUpdatePreferences(kStatements[i], &bound, 1);
        }
    }
    qxLogError(kSource, __LINE__, -1, nullptr, "UpdatePreference: Unknown preference %s",
               Printable(column ? column : "").c_str());
    return 0;
}

int ConfigMgr::UpdateProcesslistPreferences(const ProcesslistPreferences& v) {
    static const char kSql[] =
        "UPDATE [preferences] SET processlist_critical_time = ?, processlist_warning1_time = ?, "
        "processlist_warning2_time = ?, processlist_autoadjust_height = ?, processlist_truncated_query = ?, "
        "processlist_critical_color = ?, processlist_warning1_color = ?, processlist_warning2_color = ?";
    // Must follow the order of the question marks in kSql: five numbers, then three colours.
    BoundValue values[8] = {{1, v.criticalTime, ""},
                            {1, v.warning1Time, ""},
                            {1, v.warning2Time, ""},
                            {1, v.autoadjustHeight, ""},
                            {1, v.truncatedQuery, ""},
                            {0, 0, v.criticalColor.GetText()},
                            {0, 0, v.warning1Color.GetText()},
                            {0, 0, v.warning2Color.GetText()}};
    return HandleUpdatePreferences(kSql, values, 8);
}

int ConfigMgr::UpdateGraphColorPreferences(const GraphColorPreferences& v) {
    static const char kSql[] =
        "UPDATE [preferences] SET graph_bg_color1 = ?, graph_bg_color2 = ?, graph_canvasbg_color1 = ?, "
        "graph_canvasbg_color2 = ?, graph_line_color1 = ?, graph_line_color2 = ?, graph_line_color3 = ?, "
        "graph_line_color4 = ?";
    BoundValue values[8];
    // The index order is that of the columns in kSql and of kGraphColumns in ReadPreferences.
    // GetGraphColor and its callers rely on it: 0 and 1 background, 2 and 3 canvas, 4 to 7 lines.
    for (int i = 0; i < 8; ++i) values[i] = BoundValue{0, 0, v.colors[i].GetText()};
    return HandleUpdatePreferences(kSql, values, 8);
}

// The member pointer names the field to read, so that the one-line getters below share this locked
// read.
int ConfigMgr::GetPrefInt(const int PrefValues::*member) {
    ReadGuard guard(m_prefLock);
    return m_prefs.*member;
}

void ConfigMgr::GetPrefText(const std::string PrefValues::*member, qxString& out) {
    ReadGuard guard(m_prefLock);
    const std::string& text = m_prefs.*member;
    out.SetAs(text.c_str(), static_cast<int>(text.size()));
}

// index must lie between 0 and 7, as it does in the getters below.
void ConfigMgr::GetGraphColor(int index, qxString& out) {
    ReadGuard guard(m_prefLock);
    out.SetAs(m_prefs.graphColors[index].c_str());
}

int ConfigMgr::GetServerWarmupTime() { return GetPrefInt(&PrefValues::serverWarmupTime); }
int ConfigMgr::GetQueryTruncationLimit() { return GetPrefInt(&PrefValues::queryTruncationLimit); }
int ConfigMgr::GetProcesslistCriticalTime() { return GetPrefInt(&PrefValues::processlistCriticalTime); }
int ConfigMgr::GetProcesslistWarning1Time() { return GetPrefInt(&PrefValues::processlistWarning1Time); }
int ConfigMgr::GetProcesslistWarning2Time() { return GetPrefInt(&PrefValues::processlistWarning2Time); }
int ConfigMgr::GetProcesslistAutoadjustHeight() { return GetPrefInt(&PrefValues::processlistAutoadjustHeight); }
int ConfigMgr::GetProcesslistTruncatedQuery() { return GetPrefInt(&PrefValues::processlistTruncatedQuery); }
int ConfigMgr::GetAutoUpdateCheck() { return GetPrefInt(&PrefValues::autoUpdateCheck); }
int ConfigMgr::GetDisableAllDataCollection() { return GetPrefInt(&PrefValues::disableAllDataCollection); }
int ConfigMgr::GetDisableAllNotification() { return GetPrefInt(&PrefValues::disableAllNotification); }

// A stored value below 1 is read as 10, so that a zero does not make each query count as slow.
int ConfigMgr::GetRtSlowQueryTime() {
    int seconds = GetPrefInt(&PrefValues::rtSlowQueryTime);
    return seconds < 1 ? 10 : seconds;
}

void ConfigMgr::GetProcesslistCriticalColor(qxString& out) { GetPrefText(&PrefValues::processlistCriticalColor, out); }
void ConfigMgr::GetProcesslistWarning1Color(qxString& out) { GetPrefText(&PrefValues::processlistWarning1Color, out); }
void ConfigMgr::GetProcesslistWarning2Color(qxString& out) { GetPrefText(&PrefValues::processlistWarning2Color, out); }
void ConfigMgr::GetCsvLineTerminator(qxString& out) { GetPrefText(&PrefValues::csvLineTerminator, out); }

void ConfigMgr::GetCsvFieldSeparator(qxString& out) {
    GetPrefText(&PrefValues::csvFieldSeparator, out);
    // The separator leaves here escaped for JSON, a quote with a backslash before it for example,
    // unlike the line terminator above. Do not escape it a second time.
    out.EscapeJSON();
}

unsigned ConfigMgr::GetDefaultLandingPage(qxString& out) {
    GetPrefText(&PrefValues::defaultLandingPage, out);
    return out.GetLength();
}

void ConfigMgr::GetProcesslistSettings(qxString& criticalTime, qxString& warning1Time, qxString& warning2Time,
                                       qxString& criticalColor, qxString& warning1Color, qxString& warning2Color) {
    // One lock for all six, so that they stem from the same load.
    ReadGuard guard(m_prefLock);
    criticalTime.Sprintf("%d", m_prefs.processlistCriticalTime);
    warning1Time.Sprintf("%d", m_prefs.processlistWarning1Time);
    warning2Time.Sprintf("%d", m_prefs.processlistWarning2Time);
    criticalColor.SetAs(m_prefs.processlistCriticalColor.c_str());
    warning1Color.SetAs(m_prefs.processlistWarning1Color.c_str());
    warning2Color.SetAs(m_prefs.processlistWarning2Color.c_str());
}

void ConfigMgr::GetGraphBgColor1(qxString& out) { GetGraphColor(0, out); }
void ConfigMgr::GetGraphBgColor2(qxString& out) { GetGraphColor(1, out); }
void ConfigMgr::GetGraphCanvasbgColor1(qxString& out) { GetGraphColor(2, out); }
void ConfigMgr::GetGraphCanvasbgColor2(qxString& out) { GetGraphColor(3, out); }
void ConfigMgr::GetGraphLineColor1(qxString& out) { GetGraphColor(4, out); }
void ConfigMgr::GetGraphLineColor2(qxString& out) { GetGraphColor(5, out); }
void ConfigMgr::GetGraphLineColor3(qxString& out) { GetGraphColor(6, out); }
void ConfigMgr::GetGraphLineColor4(qxString& out) { GetGraphColor(7, out); }

void ConfigMgr::GetGraphColors(GraphColorPreferences& out) {
    ReadGuard guard(m_prefLock);
    for (int i = 0; i < 8; ++i) out.colors[i].SetAs(m_prefs.graphColors[i].c_str());
}

int ConfigMgr::GetFreeDiskThreshold() {
    ReadGuard guard(m_prefLock);
    return m_prefMaster.freeDiskThreshold;
}

int ConfigMgr::GetIncludePidInSyslog() {
    ReadGuard guard(m_prefLock);
    return m_prefMaster.includePidInSyslog;
}

void ConfigMgr::GetAlertSubject(qxString& out) {
    ReadGuard guard(m_prefLock);
    out.SetAs(m_prefMaster.alertSubject.c_str());
}

// ---------------------------------------------------------------------------------------------
// Key-value preference store

int ConfigMgr::SetFreeDiskThreshold(int gigabytes) {
    // An unchanged value costs no write to the file.
    if (GetFreeDiskThreshold() == gigabytes) return 1;
    return SaveFreeDiskThreshold(gigabytes);
}

int ConfigMgr::SaveFreeDiskThreshold(int gigabytes) {
    qxString value;
    value.Sprintf("%d", gigabytes);
    if (!ReplacePrefMasterKey("SaveFreeDiskThreshold", "free_disk_threashold", value)) return 0;
    WriteGuard guard(m_prefLock);
    m_prefMaster.freeDiskThreshold = gigabytes;
    return 1;
}

// The two keys are written in separate transactions, and each value in memory changes only after
// its own write. The lock is taken after the file work, so a busy file does not hold up readers.
int ConfigMgr::SaveSyslogSettings(int includePid, int writeToSyslog) {
    qxString value;
    value.Sprintf("%d", includePid);
    if (ReplacePrefMasterKey("SaveSyslogSettings", "include_pid_in_syslog", value)) {
        WriteGuard guard(m_prefLock);
        m_prefMaster.includePidInSyslog = includePid;
    }
    value.Sprintf("%d", writeToSyslog);
    if (!ReplacePrefMasterKey("SaveSyslogSettings", "Is_write_to_syslog", value)) return 0;
    WriteGuard guard(m_prefLock);
    m_prefMaster.writeToSyslog = writeToSyslog;
    return 1;
}

// Writes only on a change and knows two keys; for any other key nothing is written and the result
// is 1. The read lock ends before the save, which takes the same lock for writing.
int ConfigMgr::UpdatePrefMasterValue(const qxString& key, const qxString& value) {
    bool changed = false;
    {
        ReadGuard guard(m_prefLock);
        if (key.EqualsNoCase("alert_subject")) {
            changed = strcasecmp(value.GetText(), m_prefMaster.alertSubject.c_str()) != 0;
        } else if (key.EqualsNoCase("include_pid_in_syslog")) {
            changed = value.ToInt() != m_prefMaster.includePidInSyslog;
        }
    }
    if (!changed) return 1;
    return SaveFreeDiskThreasholdValueToDB(key, value);
}

// Stores whatever key it is given, despite its name. Only the two keys compared below are also
// updated in memory; another global key gets there with the next ReadPrefMasterValues, if that
// method knows it.
int ConfigMgr::SaveFreeDiskThreasholdValueToDB(const qxString& key, const qxString& value) {
    if (!ReplacePrefMasterKey("SaveFreeDiskThreasholdValueToDB", key, value)) return 0;
    WriteGuard guard(m_prefLock);
    if (key.EqualsNoCase("alert_subject")) {
        m_prefMaster.alertSubject = value.GetText();
    } else if (key.EqualsNoCase("include_pid_in_syslog")) {
        m_prefMaster.includePidInSyslog = value.ToInt();
    }
    return 1;
}

void ConfigMgr::SetLastNotificationChangeTime(int64_t seconds) {
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, seconds);
    WriteGuard guard(m_notificationTimesLock);
    // Moves forward only: with 200 held, 150 is ignored and 250 is taken. An empty text counts as
    // 0.
    if (strtoll(m_lastNotificationChange.c_str(), nullptr, 10) < seconds) m_lastNotificationChange = text;
}

void ConfigMgr::SetDiskStateChangeTime(int64_t seconds) {
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, seconds);
    WriteGuard guard(m_notificationTimesLock);
    // Unlike the notification time above, this one is replaced even by an earlier value.
    m_lastDiskStateChange = text;
}

// Gives the later of the two times as text. They are compared as numbers, because in text order 9
// would come after 10; when both are equal the notification time is returned.
void ConfigMgr::GetLastNotificationChangeTs(qxString& out) {
    ReadGuard guard(m_notificationTimesLock);
    int64_t notification = strtoll(m_lastNotificationChange.c_str(), nullptr, 10);
    int64_t disk = strtoll(m_lastDiskStateChange.c_str(), nullptr, 10);
    out.SetAs(notification < disk ? m_lastDiskStateChange.c_str() : m_lastNotificationChange.c_str());
}

// ---------------------------------------------------------------------------------------------
// Channel settings: mail, SNMP traps, LDAP

int ConfigMgr::LoadChannel(int (*create)(const char*), const char* missingDirMessage, std::string& path) {
    // Prepares preferences.config for one channel: the directory must exist or be made, then
    // create is run on the file to make the channel's table. missingDirMessage is a format with
    // one %s for the directory; null keeps that failure silent. The file path goes back so that
    // the caller can read the row.
    qxString dir;
    GetConfigDir(dir);
    if (!dir.GetLength() || !EnsureDirectory(dir.GetText())) {
        if (missingDirMessage) qxLogError(kSource, __LINE__, -1, nullptr, missingDirMessage, dir.GetText());
        return 0;
    }
    path = std::string(dir.GetText()) + "/preferences.config";
    return create(path.c_str());
}

// The row is read into a local record before the list lock is taken, so a slow file does not hold
// up the server list. A missing row still gives 1: the channel is then marked unavailable, and
// details held from before stay in memory.
int ConfigMgr::LoadSmtpSettings() {
    std::string path;
    if (!LoadChannel(InternalCreateSmtpTable, "Configuration data directory %s does not exist", path)) return 0;
    SmtpDetails fresh;
    int found = InternalGetSmtpDetailsFromSqlite(path.c_str(), fresh);
    WriteGuard guard(m_listLock);
    if (found) CloneSmtpDetails(m_configList.m_smtpDetails, fresh);
    m_smtpAvailable = found ? 1 : 0;
    return 1;
}

int ConfigMgr::LoadSnmpSettings() {
    std::string path;
    if (!LoadChannel(InternalCreateSnmpTable, nullptr, path)) return 0;
    SnmpDetails fresh;  // the table's defaults until a row says otherwise
    // 162 is the standard port for SNMP traps.
    fresh.snmp_port = 162;
    fresh.snmp_version = 1;
    int found = InternalGetSnmpDetailsFromSqlite(path.c_str(), fresh);
    WriteGuard guard(m_listLock);
    if (found) CloneSnmpDetails(m_configList.m_snmpDetails, fresh);
    m_snmpAvailable = found ? 1 : 0;
    return 1;
}

int ConfigMgr::LoadLdapSettings() {
    std::string path;
    if (!LoadChannel(InternalCreateLdapTable, "Configuration data directory %s does not exist", path)) return 0;
    LdapDetails fresh;  // the table's defaults for the members a row may leave as they are
    fresh.password_digest_mechanism = 1;
    fresh.search_entire_subtree = 1;
    int found = InternalGetLdapDetailsFromSqlite(path.c_str(), fresh);
    WriteGuard guard(m_listLock);
    if (found) CloneLdapDetails(m_configList.m_ldapDetails, fresh);
    m_ldapAvailable = found ? 1 : 0;
    return 1;
}

// The result tells whether out was filled; without stored details it is left untouched.
int ConfigMgr::GetSmtpDetails(SmtpDetails& out) {
    ReadGuard guard(m_listLock);
    if (m_smtpAvailable) CloneSmtpDetails(out, m_configList.m_smtpDetails);
    return m_smtpAvailable;
}

int ConfigMgr::GetSnmpDetails(SnmpDetails& out) {
    ReadGuard guard(m_listLock);
    if (m_snmpAvailable) CloneSnmpDetails(out, m_configList.m_snmpDetails);
    return m_snmpAvailable;
}

int ConfigMgr::GetLdapDetails(LdapDetails& out) {
    ReadGuard guard(m_listLock);
    if (m_ldapAvailable) CloneLdapDetails(out, m_configList.m_ldapDetails);
    return m_ldapAvailable;
}

// A notification flag of 1 saves all details. Any other value only switches mail off: the server
// settings in memory stay, so that mail can be switched on again. The list lock is held across the
// file write, so that two saves cannot leave file and memory with different details.
int ConfigMgr::SetSmtpDetails(const SmtpDetails& details) {
    std::string path = PreferencesPath();
    WriteGuard guard(m_listLock);
    if (details.is_email_notification == 1) {
        if (!InternalSetSmtpDetailsSave(path.c_str(), details)) return 0;
        CloneSmtpDetails(m_configList.m_smtpDetails, details);
        m_smtpAvailable = 1;
        return 1;
    }
    if (!InternalDisableSmtp(path.c_str())) return 0;
    m_configList.m_smtpDetails.is_email_notification = 0;
    return 1;
}

int ConfigMgr::SetSnmpDetails(const SnmpDetails& details) {
    std::string path = PreferencesPath();
    WriteGuard guard(m_listLock);
    if (!InternalSetSnmpDetailsSave(path.c_str(), details)) return 0;
    CloneSnmpDetails(m_configList.m_snmpDetails, details);
    m_snmpAvailable = 1;
    return 1;
}

int ConfigMgr::SetLdapDetails(const LdapDetails& details) {
    std::string path = PreferencesPath();
    WriteGuard guard(m_listLock);
    if (!InternalSetLdapDetailsSave(path.c_str(), details)) return 0;
    CloneLdapDetails(m_configList.m_ldapDetails, details);
    m_ldapAvailable = 1;
    return 1;
}

// Needs both: details that were loaded or saved, and their switch set to 1.
int ConfigMgr::IsSmtpEnabled() {
    ReadGuard guard(m_listLock);
    return m_smtpAvailable && m_configList.m_smtpDetails.is_email_notification == 1;
}

int ConfigMgr::IsSnmpEnabled() {
    ReadGuard guard(m_listLock);
    return m_snmpAvailable && m_configList.m_snmpDetails.is_snmp_notification == 1;
}

// ---------------------------------------------------------------------------------------------
// Slack and PagerDuty rules

namespace {

// Test hook read by SaveRule: the number, counted from 1, of the insert that is to fail; 0 is off.
std::atomic<int> s_ruleInsertFail{0};

std::string TrimCopy(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Empty parts are kept: the text a; b; gives a, b and an empty string, and an empty text gives one
// empty part. SaveRule drops the empty ones itself.
std::vector<std::string> SplitTrimmed(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(separator, start);
        parts.push_back(TrimCopy(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start)));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return parts;
}

// Checks the scheme alone, in any letter case; the rest of the address is not looked at.
int IsHttpUrl(const std::string& url) {
    return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

std::string EscapedJson(const std::string& text) {
    qxString s;
    s.SetAs(text.c_str(), static_cast<int>(text.size()));
    s.EscapeJSON();
    return std::string(s.GetText(), s.GetLength());
}

// The next key is the map size plus one, which works only while the keys run from 1 without gaps.
// If a row were simply erased from 1, 2 and 3 to leave 1 and 3, the next key would be 3 and
// overwrite a row, so removals rebuild the map.
void AddRows(NotificationRuleMap& map, const std::vector<NotificationRuleRow>& rows) {
    for (const NotificationRuleRow& row : rows) map[std::to_string(map.size() + 1)] = row;
}

}  // namespace

void ConfigMgr::SetRuleInsertFailForTest(int n) { s_ruleInsertFail.store(n); }

// Types are numbered from 1, so Critical gives 2. Null or an unknown word counts as All, which is
// 1.
int ConfigMgr::ParseAlertType(const char* text) {
    static const char* const kTypes[] = {"All", "Critical", "Warning", "Other"};
    for (int i = 0; text && i < 4; ++i)
        if (strcasecmp(text, kTypes[i]) == 0) return i + 1;
    return 1;
}

// The reverse of ParseAlertType; a number outside 1 to 4 reads as All.
const char* ConfigMgr::AlertTypeText(int type) {
    static const char* const kTypes[] = {"All", "Critical", "Warning", "Other"};
    return type >= 1 && type <= 4 ? kTypes[type - 1] : kTypes[0];
}

// The secret is not looked at: the mask is the same for each, so not even the length of the secret
// shows.
std::string ConfigMgr::MaskSecret(const std::string&) { return kRuleSecretMask; }

int ConfigMgr::IsMaskedSecret(const std::string& value) {
    // The mask, also as an older page showed it: the mask and the last four characters.
    const size_t n = sizeof kRuleSecretMask - 1;
    // With the mask's length n, values of n to n + 4 characters that start with it are masks; a
    // longer one is taken as a real secret.
    return value.compare(0, n, kRuleSecretMask) == 0 && value.size() <= n + 4;
}

// Loads one channel's table; slack picks the statement, the column that holds the target and the
// map to fill. The rows are numbered from 1 in the way AddRows expects.
int ConfigMgr::RetrieveRules(int slack) {
    const char* op = slack ? "RetrieveSlackInfo" : "RetrievePagerDutyInfo";
    std::unique_ptr<qxSQLite> db(NewPreferencesConnection());
    if (!OpenPreferencesFile(*db, op)) return 0;
    sqlite3_stmt* stmt = nullptr;
    if (!db->Prepare(&stmt, slack ? "SELECT * FROM slack_details" : "SELECT * FROM pager_duty_details")) {
        LogPrepareFailure(op, *db, __LINE__);
        return 0;
    }
    const char* targetColumn = slack ? "webhookurl" : "key";
    NotificationRuleMap rows;
    int ok = 1;
    for (;;) {
        if (!db->Step(&stmt, 0)) {
            LogStepFailure(op, *db, __LINE__);
            ok = 0;
            break;
        }
        if (db->GetLastResult() != SQLITE_ROW) break;
        NotificationRuleRow row;
        const char* rule = db->GetText(&stmt, "rulename");
        if (rule) row.rule = rule;
        if (slack) {
            const char* channel = db->GetText(&stmt, "channelname");
            if (channel) row.channel = channel;
        }
        int column = db->GetColumnIndex(&stmt, targetColumn);
        // NULL leaves the target empty. Anything else goes through ReadStoredSecret, so the map
        // holds the targets in plain text and whoever shows them must mask them.
        if (column >= 0 && sqlite3_column_type(stmt, column) != SQLITE_NULL) {
            qxString plain;
            ReadStoredSecret(db->GetBlob(&stmt, column), db->GetBytes(&stmt, column), plain);
            row.target.assign(plain.GetText(), plain.GetLength());
        }
        int type = db->GetInt(&stmt, "alerttype");
        // A type outside 1 to 4 is read as 1, All, so that the rest of the code can count on the
        // range.
        row.alertType = type >= 1 && type <= 4 ? type : 1;
        rows[std::to_string(rows.size() + 1)] = row;
    }
    db->Finalize(&stmt);
    // The rows were gathered in a local map and go in with one assignment under the lock, so
    // readers do not meet a map that is still being filled.
    WriteGuard guard(m_prefLock);
    (slack ? m_slackRules : m_pagerDutyRules) = rows;
    return ok;
}

int ConfigMgr::RetrieveSlackInfo() { return RetrieveRules(1); }
int ConfigMgr::RetrievePagerDutyInfo() { return RetrieveRules(0); }

// The caller holds the preference lock for writing. The remaining rows are collected and added
// again, which renumbers them from 1 as AddRows needs.
void ConfigMgr::RemoveRuleRows(NotificationRuleMap& map, const char* ruleName) {
    std::vector<NotificationRuleRow> keep;
    // Rule names are compared ignoring case, as the table's rows of every spelling are deleted.
    for (const auto& item : map)
        if (strcasecmp(item.second.rule.c_str(), ruleName) != 0) keep.push_back(item.second);
    map.clear();
    AddRows(map, keep);
}

// Collects the distinct spellings stored for a name, ignoring case: for ops with rows Ops, OPS and
// Ops it gives Ops and OPS. SaveRule and DeleteRule then run one DELETE for each. The caller holds
// the preference lock.
std::vector<std::string> ConfigMgr::RuleSpellings(const NotificationRuleMap& map, const char* ruleName) {
    std::vector<std::string> names;
    for (const auto& item : map) {
        const std::string& name = item.second.rule;
        if (strcasecmp(name.c_str(), ruleName) != 0) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

// Replaces the rows of one rule and stores the channel's switch. ruleText holds entries parted by
// semicolons, each with fields parted by bars: channel, URL and alert type for Slack, service key
// and alert type for PagerDuty. All of it is parsed before the file is opened, so a masked target
// without a stored value or a wrong URL ends the save with the table untouched. The map follows
// only after the commit.
int ConfigMgr::SaveRule(int slack, const char* ruleText, const char* ruleName, int switchValue) {
    const char* op = slack ? "InsertIntoSlackDetails" : "InsertIntoPagerDutyDetails";
    NotificationRuleMap& map = slack ? m_slackRules : m_pagerDutyRules;
    // Slack rows are replaced for a non-zero switch, PagerDuty rows only for exactly 1. Otherwise
    // the rows stay as they are and just the switch is stored.
    int replace = slack ? switchValue != 0 : switchValue == 1;
    if (!ruleName) ruleName = "";
    if (replace) {
        // Parse; an entry with an empty first field is ignored, extra fields are ignored.
        std::vector<NotificationRuleRow> rows;
        std::vector<std::string> spellings;
        {
            // Held to the end of the parsing, because stored points into the map. It is released
            // before the file is opened, so a busy file does not block readers or writers of the
            // preferences.
            ReadGuard guard(m_prefLock);
            spellings = RuleSpellings(map, ruleName);
            // The name as given is deleted too, for rows in the table that the map does not know.
            if (std::find(spellings.begin(), spellings.end(), ruleName) == spellings.end())
                spellings.push_back(ruleName);
            // A masked target stands for a stored row of this rule (any letter case): the first
            // one not yet taken with the entry's channel and alert type, else the first one not
            // yet taken. The page sends the kept rows in the order it listed them.
            std::vector<const NotificationRuleRow*> stored;
            for (const auto& item : map)
                if (strcasecmp(item.second.rule.c_str(), ruleName) == 0) stored.push_back(&item.second);
            std::vector<char> taken(stored.size(), 0);
            for (const std::string& entry : SplitTrimmed(ruleText ? ruleText : "", ';')) {
                if (entry.empty()) continue;
                std::vector<std::string> fields = SplitTrimmed(entry, '|');
                // The alert type is the last field needed, at index 2 for Slack and 1 for
                // PagerDuty.
                size_t needed = slack ? 3 : 2;
                if (fields.size() < needed || fields[0].empty()) continue;
                NotificationRuleRow row;
                row.rule = ruleName;
                if (slack) row.channel = fields[0];
                row.target = slack ? fields[1] : fields[0];
                row.alertType = ParseAlertType(fields[needed - 1].c_str());
                if (IsMaskedSecret(row.target)) {
                    // A pick equal to stored.size() means none found yet. For two stored rows of
                    // one channel with types 2 and 3 and a masked entry of type 3, the first pass
                    // skips row 0 and picks row 1. The second pass has work only when the first
                    // found nothing.
                    size_t pick = stored.size();
                    for (size_t i = 0; i < stored.size() && pick == stored.size(); ++i)
                        if (!taken[i] && stored[i]->alertType == row.alertType &&
                            (!slack || stored[i]->channel == row.channel))
                            pick = i;
                    for (size_t i = 0; i < stored.size() && pick == stored.size(); ++i)
                        if (!taken[i]) pick = i;
                    // Refused, because storing the mask itself would overwrite the real secret.
                    if (pick == stored.size()) {
                        qxLogError(kSource, __LINE__, -1, nullptr,
                                   "%s: a masked %s has no stored value in this rule", op,
                                   slack ? "webhook URL" : "service key");
                        return 0;
                    }
                    // A taken row is skipped from now on, so that two masked entries do not both
                    // resolve to it.
                    taken[pick] = 1;
                    row.target = stored[pick]->target;
                }
                // Checked after a mask has been replaced, so a URL taken from the stored rows must
                // pass as well.
                if (slack && !IsHttpUrl(row.target)) {
                    qxLogError(kSource, __LINE__, -1, nullptr, "%s: Webhook URL must be http or https", op);
                    return 0;
                }
                rows.push_back(row);
            }
        }
        std::unique_ptr<qxSQLite> db(NewPreferencesConnection());
        if (!OpenPreferencesFile(*db, op)) return 0;
        if (!RunStatement(*db, "BEGIN IMMEDIATE TRANSACTION")) {
            LogStepFailure(op, *db, __LINE__);
            return 0;
        }
        int ok = 1;
        // Once one delete has failed, ok keeps the remaining ones from running.
        for (const std::string& spelling : spellings) {
            Bind remove = {0, 0, spelling.c_str()};
            ok = ok && RunBound(*db, op,
                                slack ? "DELETE FROM slack_details where rulename = ?"
                                      : "DELETE FROM pager_duty_details where rulename = ?",
                                &remove, 1);
        }
        // exchange clears the hook, so it works for one save. Its off value 0 cannot match, since
        // count is raised before the comparison.
        int failAt = s_ruleInsertFail.exchange(0);
        int count = 0;
        for (const NotificationRuleRow& row : rows) {
            if (!ok) break;
            if (++count == failAt) {
                qxLogError(kSource, __LINE__, -1, nullptr, "%s: Unable to step through SQLite statement -- %s", op,
                           "injected failure");
                ok = 0;
                break;
            }
            qxString plain;
            plain.SetAs(row.target.c_str(), static_cast<int>(row.target.size()));
            qxString cipher;
            // Targets are stored encrypted; when that fails, the save is given up rather than
            // writing plain text. An empty target skips this step and is bound as empty text
            // below.
            if (plain.GetLength() && !EncryptValue(plain, cipher)) {
                ok = 0;
                break;
            }
            sqlite3_stmt* stmt = nullptr;
            const char* sql = slack ? "INSERT INTO slack_details ([rulename], [channelname], [webhookurl], "
                                      "[alerttype]) VALUES (?, ?, ?,?)"
                                    : "INSERT INTO pager_duty_details ([rulename], [key], [alerttype]) VALUES (?, ?,?)";
            if (!db->Prepare(&stmt, sql)) {
                LogPrepareFailure(op, *db, __LINE__);
                ok = 0;
                break;
            }
            // The index moves on with each bind, because the Slack statement has one column more
            // than the other, the channel.
            int index = 1;
            int bound = db->BindText(&stmt, index++, row.rule.c_str()) == SQLITE_OK;
            if (slack) bound = bound && db->BindText(&stmt, index++, row.channel.c_str()) == SQLITE_OK;
            bound = bound && (cipher.GetLength()
                                  ? db->BindBlob(&stmt, index++, cipher.GetText(), static_cast<int>(cipher.GetLength()))
                                  : db->BindText(&stmt, index++, "")) == SQLITE_OK;
            bound = bound && db->BindInt(&stmt, index++, row.alertType) == SQLITE_OK;
            if (!bound || !db->Step(&stmt, 0)) {
                LogStepFailure(op, *db, __LINE__);
                ok = 0;
            }
            db->Finalize(&stmt);
        }
        if (ok && !RunEndStatement(*db, "END TRANSACTION")) {
            LogStepFailure(op, *db, __LINE__);
            ok = 0;
        }
        if (!ok) {
            // Undoes the deletes as well, so the table keeps the rule's old rows, and the map, not
            // yet changed, still agrees with it.
            Rollback(*db);
            return 0;
        }
        WriteGuard guard(m_prefLock);
        // Old rows go first, so that AddRows numbers the new ones after those of the other rules.
        RemoveRuleRows(map, ruleName);
        AddRows(map, rows);
    }
    // The switch is saved apart from the rows, in a transaction of its own, and only when it
    // differs from the value held. A failure here therefore gives 0 although the new rows are
    // already in place.
    int stored;
    {
        ReadGuard guard(m_prefLock);
        stored = slack ? m_prefMaster.sendToSlack : m_prefMaster.sendToPagerDuty;
    }
    if (switchValue == stored) return 1;
    const char* key = slack ? "Is_send_to_slack" : "Is_send_to_pagerduty";
    qxString keyText(key);
    qxString value;
    value.Sprintf("%d", switchValue);
    if (!ReplacePrefMasterKey(slack ? "SaveSlackRule" : "SavePagerDutyRule", keyText, value)) return 0;
    WriteGuard guard(m_prefLock);
    (slack ? m_prefMaster.sendToSlack : m_prefMaster.sendToPagerDuty) = switchValue;
    return 1;
}

int ConfigMgr::SaveSlackRule(const char* ruleText, const char* ruleName, int switchValue) {
    return SaveRule(1, ruleText, ruleName, switchValue);
}

int ConfigMgr::SavePagerDutyRule(const char* ruleText, const char* ruleName, int switchValue) {
    return SaveRule(0, ruleText, ruleName, switchValue);
}

// Deletes the stored spellings one after another, each as an operation of its own, and counts
// those that succeeded. With no row in the map the given name is still tried on the table. The
// result is 1 only when every delete worked.
int ConfigMgr::DeleteRule(int slack, const char* ruleName) {
    if (!ruleName) ruleName = "";
    std::vector<std::string> spellings;
    {
        ReadGuard guard(m_prefLock);
        spellings = RuleSpellings(slack ? m_slackRules : m_pagerDutyRules, ruleName);
    }
    if (spellings.empty()) spellings.push_back(ruleName);
    qxString table(slack ? "slack_details" : "pager_duty_details");
    size_t deleted = 0;
    for (; deleted < spellings.size(); ++deleted) {
        qxString name(spellings[deleted].c_str());
        if (!DeleteByRuleNameFromTable(table, name)) break;
    }
    NotificationRuleMap& map = slack ? m_slackRules : m_pagerDutyRules;
    WriteGuard guard(m_prefLock);
    if (deleted == spellings.size()) {
        RemoveRuleRows(map, ruleName);
        return 1;
    }
    // The map keeps the spellings whose rows the table still holds.
    std::vector<NotificationRuleRow> keep;
    for (const auto& item : map)
        if (std::find(spellings.begin(), spellings.begin() + deleted, item.second.rule) ==
            spellings.begin() + deleted)
            keep.push_back(item.second);
    map.clear();
    AddRows(map, keep);
    return 0;
}

int ConfigMgr::DeleteSlackRule(const char* ruleName) { return DeleteRule(1, ruleName); }
int ConfigMgr::DeletePagerDutyRule(const char* ruleName) { return DeleteRule(0, ruleName); }

// Hands out the targets in plain text, unlike GetSlackRulesJson, so the copy is for sending and
// not for showing.
void ConfigMgr::CopySlackRules(NotificationRuleMap& out) {
    ReadGuard guard(m_prefLock);
    out = m_slackRules;
}

void ConfigMgr::CopyPagerDutyRules(NotificationRuleMap& out) {
    ReadGuard guard(m_prefLock);
    out = m_pagerDutyRules;
}

namespace {

// Adds the matching rows under keys that start at 0 for an empty out, whereas the rule map itself
// counts from 1. Letter case is ignored, and a null name matches nothing.
void RowsOfRule(const NotificationRuleMap& map, const char* ruleName, NotificationRuleMap& out) {
    for (const auto& item : map)
        if (ruleName && strcasecmp(item.second.rule.c_str(), ruleName) == 0) out[std::to_string(out.size())] = item.second;
}

// Appends the distinct names to out as quoted JSON strings with commas between them. Of names that
// differ only in case the first one met is kept, so Ops, ops and Dev give two entries.
void RuleNames(const NotificationRuleMap& map, qxString& out) {
    for (const auto& item : map) {
        // Names are data: each is JSON-escaped, so a quote in a name stays inside its string.
        std::string quoted = "\"" + EscapedJson(item.second.rule) + "\"";
        const char* text = out.GetText();
        int seen = 0;
        // Compare against every quoted name already in out, ignoring case.
        for (const char* p = text; (p = StrStrNoCase(p, quoted.c_str())) != nullptr; ++p) {
            // A true entry starts the text or follows a comma. This rejects a hit in the middle of
            // another name, where an escaped quote has a backslash before it.
            if (p == text || p[-1] == ',') {
                seen = 1;
                break;
            }
        }
        if (seen) continue;
        if (out.GetLength()) out.Add(",");
        out.Add(quoted.c_str(), static_cast<int>(quoted.size()));
    }
}

// Compares the exact spelling, unlike RowsOfRule above; a null name is not found.
int HasRule(const NotificationRuleMap& map, const char* ruleName) {
    for (const auto& item : map)
        if (ruleName && item.second.rule == ruleName) return 1;
    return 0;
}

}  // namespace

void ConfigMgr::GetSlackRuleRows(const char* ruleName, NotificationRuleMap& out) {
    ReadGuard guard(m_prefLock);
    RowsOfRule(m_slackRules, ruleName, out);
}

void ConfigMgr::GetPagerDutyRuleRows(const char* ruleName, NotificationRuleMap& out) {
    ReadGuard guard(m_prefLock);
    RowsOfRule(m_pagerDutyRules, ruleName, out);
}

// Adds one object for each row, without enclosing brackets. The comma depends on the length of
// out, so out should come in empty, or the first object gets one too. URLs go out masked; SaveRule
// turns the mask back into the stored URL.
void ConfigMgr::GetSlackRulesJson(qxString& out) {
    ReadGuard guard(m_prefLock);
    for (const auto& item : m_slackRules) {
        const NotificationRuleRow& row = item.second;
        out.Add(out.GetLength() ? ",{" : "{");
        std::string text = " \"Rule\": \"" + EscapedJson(row.rule) + "\", \"Channel\": \"" + EscapedJson(row.channel) +
                           "\", \"URL\": \"" + EscapedJson(MaskSecret(row.target)) + "\", \"AlertType\": \"" +
                           AlertTypeText(row.alertType) + "\" }";
        out.Add(text.c_str(), static_cast<int>(text.size()));
    }
}

// As for Slack, but without a channel; here the service key is the masked part.
void ConfigMgr::GetPagerDutyRulesJson(qxString& out) {
    ReadGuard guard(m_prefLock);
    for (const auto& item : m_pagerDutyRules) {
        const NotificationRuleRow& row = item.second;
        out.Add(out.GetLength() ? ",{" : "{");
        std::string text = " \"Rule\": \"" + EscapedJson(row.rule) + "\", \"Key\": \"" +
                           EscapedJson(MaskSecret(row.target)) + "\", \"AlertType\": \"" +
                           AlertTypeText(row.alertType) + "\" }";
        out.Add(text.c_str(), static_cast<int>(text.size()));
    }
}

void ConfigMgr::GetSlackRuleNames(qxString& out) {
    ReadGuard guard(m_prefLock);
    RuleNames(m_slackRules, out);
}

void ConfigMgr::GetPagerDutyRuleNames(qxString& out) {
    ReadGuard guard(m_prefLock);
    RuleNames(m_pagerDutyRules, out);
}

int ConfigMgr::HasSlackRule(const char* ruleName) {
    ReadGuard guard(m_prefLock);
    return HasRule(m_slackRules, ruleName);
}

int ConfigMgr::HasPagerDutyRule(const char* ruleName) {
    ReadGuard guard(m_prefLock);
    return HasRule(m_pagerDutyRules, ruleName);
}

int ConfigMgr::IsSendToSlack() {
    ReadGuard guard(m_prefLock);
    return m_prefMaster.sendToSlack;
}

int ConfigMgr::IsSendToPagerDuty() {
    ReadGuard guard(m_prefLock);
    return m_prefMaster.sendToPagerDuty;
}

// Asks in turn, each question under its own short lock, and stops at the first channel that is on.
int ConfigMgr::IsAnyNotificationChannelEnabled() {
    return IsSendToSlack() || IsSendToPagerDuty() || IsSmtpEnabled() || IsSnmpEnabled();
}

// ---------------------------------------------------------------------------------------------
// Data collection of all servers

int ConfigMgr::SetAllDataCollection(int stop) {
    UdoMgr* udo = UdoMgr::PeekInstance();
    // 1 stops both collectors, any other value starts them, and either may be absent. The stored
    // preference disable_all_datacollection is not changed here.
    if (stop == 1) {
        if (g_HistoryMgr) g_HistoryMgr->StopAll();
        if (udo) udo->StopCollection();
        qxLogMsg("Data collection stopped for all servers!");
    } else {
        if (g_HistoryMgr) g_HistoryMgr->Start();
        if (udo) udo->StartCollection();
        qxLogMsg("Data collection started for all servers!");
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Collector calls: what the MySQL and system collectors learn about a server

int ConfigMgr::SetMySQLPidFile(const char* serverName, const char* path) {
    // Kept in a map of its own under the server's name, not in the server's record, but guarded by
    // the same list lock.
    WriteGuard guard(m_listLock);
    m_pidFiles.Insert(serverName ? serverName : "", new qxString(path ? path : ""));
    return 1;
}

int ConfigMgr::SetRDSInfo(const ConnectionDetails& record, const char* basedir) {
    if (!basedir) basedir = "";
    // The base directory decides: a path that contains /rdsdbbin/mysql, or equals /rdsdbbin/oscar,
    // in any letter case, gives 1. So /rdsdbbin/mysql-8/ gives 1 and /usr/ gives 0.
    int rds = StrStrNoCase(basedir, "/rdsdbbin/mysql") || strcasecmp(basedir, "/rdsdbbin/oscar") == 0 ? 1 : 0;
    WriteGuard guard(m_listLock);
    m_configList.SetPlatform(record, rds, basedir);
    return rds;
}

// Asks for a variable that MariaDB has and MySQL lacks. 2 means present, 1 absent, and 0 that the
// query failed, in which case nothing is stored. The server is asked before the list lock is
// taken, so a slow answer does not block the list.
int ConfigMgr::IsMariaDBReplication(const ConnectionDetails& record, qxMysql& mysql) {
    int ok = mysql.Query("SHOW VARIABLES LIKE 'default_master_connection';");
    // A missing result is a failure only together with an error number.
    if (ok && !mysql.StoreResult() && mysql.GetErrorNumber() != 0) ok = 0;
    if (!ok) {
        mysql.FreeResult();
        qxLogError(kSource, __LINE__, -1, record.name.GetText(),
                   "IsMariaDBReplication: Query execution on server '%s' failed",
                   Printable(record.name.GetText()).c_str());
        return 0;
    }
    int flag = mysql.FetchRow() ? 2 : 1;
    mysql.FreeResult();
    WriteGuard guard(m_listLock);
    m_configList.SetMariaDBReplication(record, flag);
    return flag;
}

int ConfigMgr::SetMariaDBReplication(const ConnectionDetails& record, int flag) {
    // 0 stands for unknown and must not replace an answer found before.
    if (flag == 0) return 0;
    WriteGuard guard(m_listLock);
    return m_configList.SetMariaDBReplication(record, flag);
}

// Gives 2 when the entry is marked already, 0 for an unknown server or a failed update, and 1
// after a new mark. The entry is changed under the lock from a copy; that copy is written to the
// file after the lock is released, so the list does not wait for the disk.
int ConfigMgr::SetMonitoredAsReplica(const ConnectionDetails& record, int connections, const char* where) {
    ConnectionDetails copy;
    {
        WriteGuard guard(m_listLock);
        const int index = m_configList.FindIndexByName(record.name.GetText());
        if (index < 0) return 0;
        m_configList.GetEntry(index, copy);
        if (copy.is_repl == 1) return 2;
        copy.is_repl = 1;
        if (!m_configList.SetEntry(index, copy)) return 0;
    }
    // The file keeps is_repl with the entry's tags and master server, as the list has them.
    const int saved = InternalSetConnectionDetailsSave(copy);
    qxString line;
    line.Sprintf("Server '%s' reports %d replication connection(s) at %s: it is monitored as a replica",
                 Printable(record.name.GetText()).c_str(), connections, where ? where : "");
    qxLogMsg(line.GetText());
    return saved ? 1 : 0;
}

int ConfigMgr::SetInnoDBSupport(const ConnectionDetails& record, const char* text) {
    if (!text) return 0;
    WriteGuard guard(m_listLock);
    return m_configList.SetInnoDBSupport(record, text);
}

int ConfigMgr::SetMySQLVersionUnsupported(const ConnectionDetails& record, int flag, const char* message) {
    WriteGuard guard(m_listLock);
    return m_configList.SetUnsupportedServer(record, flag, message);
}

// Held in a map with a lock of its own, so it does not wait for work on the server list.
int ConfigMgr::SetServerType(const char* serverName, const char* type) {
    WriteGuard guard(m_serverTypeLock);
    m_serverTypes.Insert(serverName ? serverName : "", new qxString(type ? type : ""));
    return 1;
}

int ConfigMgr::CreateSnapshotTables(qxSQLite& db, int udo) {
    if (CreateMetricTables(db, udo)) return 1;
    qxLogError(kSource, __LINE__, -1, db.GetServerName(), "%s", db.GetErrorText());
    return 0;
}

int ConfigMgr::PurgeResolvedMonitors(const ConnectionDetails& record, int64_t limit, int flag) {
    {
        CacheDbMgr cache(record);
        if (cache.IsOpen()) cache.PurgeResolvedMonitors(limit, flag);
    }
    // Cleared after the block above has closed the cache connection, and also when the cache could
    // not be opened.
    if (record.cacheReady) record.cacheReady->store(0);
    return 1;
}

// Limits the purges running at once to four of each kind: a fourth start finds 3 and is let in, a
// fifth finds 4 and gets 0. Call it with start 0 only after a start that gave 1, since the end
// lowers the count without a check. Kind 1 counts MySQL purges, any other value the system ones.
int ConfigMgr::UpdatePurgeSlots(int kind, int start) {
    WriteGuard guard(m_purgeLock);
    int& count = kind == 1 ? m_mysqlPurges : m_systemPurges;
    if (start) {
        if (count > 3) return 0;
        ++count;
        return 1;
    }
    --count;
    return 1;
}
