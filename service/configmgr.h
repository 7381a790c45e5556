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
    int SaveIniFile(const int* port = nullptr, const char* password = nullptr,
                    const char* dataPath = nullptr, const char* installId = nullptr);
    // "-c" and every start: a plain-text INI password is replaced by its hash.
    int NormalizeIniPassword();

    // The per-server debug name (INI key Debug_log_for_server), read and replaced under a lock.
    void GetDebugServer(qxString& out);
    void SetDebugServer(const char* name);

    // Not built yet: the start-up and stop routines call these.
    int InitPreferences();
    void SaveRunningRTSessions();
    void StopDiskMonitoring();
};

// The process-wide configuration manager; created by main, freed by the stop routine.
extern ConfigMgr* g_ConfigMgr;
