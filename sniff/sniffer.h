// Sniffer: the base of the three query sniffers (process list, MySQL Proxy, performance_schema)
// that a server's sniffer thread runs on its interval, storing what they see in sniffer.data.
//
// For now the sniffers sample nothing: CreateConfigTables makes sniffer.data (schema version
// 8.95, the version its migrations start from) and every call is recorded, so the threads that
// drive them can be tested.
#pragma once

#include <string>
#include <vector>

class ConnectionDetails;
class qxEvent;

class Sniffer {
public:
    // Modes of CreateConfigTables.
    enum { kModeProxy = 0, kModeProcessList = 1, kModePerformanceSchema = 2 };

    virtual ~Sniffer();
    // One sampling cycle; 1 when data was stored.
    virtual int RunCycle() = 0;

    // Opens or creates the server's sniffer.data with its tables and prepares the sniffer for
    // the record; logs "Create config tables(Sniffer)" on failure. 1 or 0.
    int CreateConfigTables(const ConnectionDetails& record, int mode, qxEvent* stop);
    // 1 when the MySQL Proxy answers with the expected script version (the proxy thread samples
    // only then).
    int CheckProxyScriptVersion();

    const char* GetServerName() const { return m_serverName.c_str(); }

    // The calls made so far on every sniffer and on the sniffer store, one text each.
    static std::vector<std::string> GetCallsForTest();
    static void ClearCallsForTest();
    // What RunCycle answers (0 unless set) and CheckProxyScriptVersion answers (1 unless set).
    static void SetCycleResultForTest(int result);
    static void SetProxyScriptResultForTest(int result);

protected:
    explicit Sniffer(const char* kind);
    int RecordCycle();

    std::string m_kind;
    std::string m_serverName;
    qxEvent* m_stop = nullptr;
};

// The sniffer store's retention step, run after a cycle that stored data. 1.
int CleanSnifferDatabase(Sniffer* sniffer);

// Records one stand-in call ("<what>(<arguments>)").
void RecordSniffCall(const std::string& call);
