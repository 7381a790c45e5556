// ConfigMgr: the process settings of "Qorval.ini" and, later, the server list, the
// preferences and the notification-channel settings.
#pragma once

#include "src/qxstring.h"
#include "src/qxthread.h"

class ConfigMgr {
public:
    // Reads the INI file (LoadIniSettings) and sets the main log's path.
    ConfigMgr();
    virtual ~ConfigMgr();

    void LoadIniSettings();
    int GetPort();
    void GetPassword(qxString& out);
    unsigned GetDataPath(qxString& out);
    unsigned GetConfigDir(qxString& out);
    void GetInstallId(qxString& out);
    int GetJSRuntimeSize();
    int GetJSRuntimeCount();
    int GetOverviewAvailable();
    int GetIntercomAvailable();
    int GetQALineGraph();
    int GetSelectedServerCount(int view);
    int GetIniServerWarmupTime();
    unsigned GetIniDefaultLandingPage(qxString& out);
    void ReloadPassword();
    // Null arguments keep the values held now. 1 when the whole text was written.
    // The lines of the keys written are replaced where they stand, missing ones are appended
    // and every other line is kept; the file is replaced by rename, never left half written.
    int SaveIniFile(const int* port = nullptr, const char* password = nullptr,
                    const char* dataPath = nullptr, const char* installId = nullptr);
    // "-c" and every start: a plain-text INI password is replaced by its hash.
    int NormalizeIniPassword();

    // The per-server debug name (INI key Debug_log_for_server), read and replaced under a lock.
    void GetDebugServer(qxString& out);
    void SetDebugServer(const char* name);

    // Any INI key, read from the file now with the settings reader (the INI keys of later
    // features use these). ReadIniString reads at most maxLen characters.
    int ReadIniInt(const char* key, int defaultValue);
    unsigned ReadIniString(const char* key, const char* defaultText, qxString& out, int maxLen);
    // The path of "Qorval.ini" in the configuration directory; 0 when that is unknown.
    unsigned GetIniPath(qxString& out);
    // The main log file chosen at start: "Qorval.log" in QorvalLogPath or in the
    // configuration directory.
    unsigned GetLogFilePath(qxString& out);

    // Not built yet: the start-up and stop routines call these.
    int InitPreferences();
    void SaveRunningRTSessions();
    void StopDiskMonitoring();

private:
    // Readers of single keys; the caller holds the settings lock.
    void ReadIniInstallId(const char* path, int& mustRewrite);
    void ReadIniServerCounts(const char* path);
    int ReadIniPort(const char* path);
    void ReadIniDebugServer(const char* path);
    void ReadIniPassword(const char* path);
    void ReadIniDataPath(const char* path);
    void ReadIniLogPath(const char* path);
    void LoadSecretKey();

    qxRWLock m_settingsLock{"ConfigMgr settings"};
    qxString m_configDir;
    qxString m_password;
    qxString m_dataPath;
    qxString m_installId;
    qxString m_logPath;      // QorvalLogPath as configured
    qxString m_logFilePath;  // the main log file in use
    int m_port = 5555;
    int m_jsRuntimeSize = 1024;
    int m_jsRuntimeCount = 9;
    int m_overviewAvailable = 1;
    int m_intercomAvailable = 1;
    int m_qaLineGraph = 1;
    int m_serverCounts[5] = {10, 10, 10, 10, 10};
};

// The process-wide configuration manager; created by main, freed by the stop routine.
extern ConfigMgr* g_ConfigMgr;
