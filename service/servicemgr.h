// ServiceMgr: the running server. Run starts the HTTP listener, loads the server list behind
// the start-up gate, starts the collection machinery and blocks until the server's stop event
// is signalled; Stop signals it from any thread (stop signals, the service manager).
//
// The listener accepts connections on the INI Port (Listen_address, default any address; TLS
// only when Https_cert_file and Https_key_file are both set) and gives each one a connection
// thread (256 KiB stack) that reads one request and hands it to DispatchRequest. At most
// Max_connections connection threads live at once, and at most Max_connections_per_address of
// them for one client address (not counting connections its client gave up before sending a
// request); a connection above either cap is answered "HTTP/1.0 503 Service Unavailable" and
// closed. A quarter of Max_connections is kept for
// requests with a valid session or token: once the head of a request from anyone else arrives
// while the connections other than those exceed three quarters, it gets the same 503; and while
// more than three quarters are taken, connections whose request head has not arrived within
// 2 s are closed. Of that kept quarter one user (its sessions and tokens together) holds at most
// half at once, and a sixteenth of Max_connections (1 to 8) goes to logins without a session,
// one per address, so that new logins get through while the open share is taken (a request let
// in there that turns out not to be a login gets the 503). Request_head_timeout is the deadline
// of the whole head; Request_timeout bounds the silence between pieces of a request, the whole body
// and each stalled send of the reply; a body that averages less than Request_body_min_rate
// bytes a second after its first 2 s is given up, whoever sends it. A body may be
// Max_request_body bytes for a sender with a valid session or token, 64 KiB for anyone else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/qxhttprequest.h"
#include "src/qxthread.h"

// What the listener is told at start; read from the INI file by ServiceMgr::Run.
struct ListenerSettings {
    int port = 5555;                 // INI Port's default
    qxString address;                // dotted IPv4; empty: any local address
    qxString certFile, keyFile;      // both set: TLS only
    int maxConnections = 256;        // live connection threads
    int maxPerAddress = 32;          // of those, from one client address
    qxHttpLimits limits;             // time-outs and body caps
};

class ServiceMgr {
public:
    static constexpr int kDefaultMaxConnections = 256;
    static constexpr int kDefaultMaxPerAddress = 32;
    static constexpr int kDefaultRequestTimeout = 60;      // seconds
    static constexpr int kDefaultRequestHeadTimeout = 10;  // seconds
    static constexpr long long kDefaultMaxRequestBody = 8 << 20;  // bytes
    // A body that averages fewer bytes a second than Request_body_min_rate once kBodyGraceMs
    // have passed since its head is given up (0 turns the floor off).
    static constexpr int kDefaultBodyMinRate = 1024;
    static constexpr int kMaxBodyMinRate = 1 << 20;
    static constexpr int kBodyGraceMs = 2000;
    static constexpr unsigned kConnectionStackSize = 256 * 1024;

    ServiceMgr();
    // Destroys the listener mutex. No thread may call Stop any more.
    virtual ~ServiceMgr();
    ServiceMgr(const ServiceMgr&) = delete;
    ServiceMgr& operator=(const ServiceMgr&) = delete;

    // 0 run in the foreground, 1 install, 2 remove, 3 run under the service manager.
    virtual int PerformAction(int action) = 0;

    // Records the one action of the command line into *place. 1, or 0 (and the error line
    // "Too many arguments") when an action was recorded before.
    int SetAction(int action, int* place);

    // Starts the server and blocks until the stop event is signalled. 1 after an orderly
    // stop, 0 on failure (the listener is then stopped and joined before it returns).
    int Run();

    // Signals the stop event under the listener mutex and wakes the listener. A stop asked for
    // before Run has created the event is remembered and honoured as soon as the event exists.
    // 0 when no listener mutex exists yet, else 1.
    static int Stop();

    // The start-up gate: closed from the start of Run until the server list is loaded, then
    // open for good. Before Run creates it, it counts as open. Never waits.
    static int IsStartupGateOpen();

    // Live connections (admitted and not yet finished by their worker).
    static int GetConnectionCount();
    // Of those, the ones whose request head has not arrived yet (and that were not cut).
    static int GetHeadlessCount();
    // Connection workers alive; started (when given) receives how many were ever started.
    static int GetWorkerCount(int* started = nullptr);
    // Looks the run loop's memory upkeep made since the start (tests: it sleeps while idle).
    static uint64_t GetUpkeepLookCount();
    // Stop routine: refuses new connection threads from now on, ends the ones still waiting for
    // their request and waits until every connection thread has ended (requests being answered
    // finish first). timeoutMs (uint32_t)-1 waits without limit. 1 when none is left.
    static int WaitForConnections(uint32_t timeoutMs);

    // The listener thread (argument: its settings, the listener mutex and the stop event) and
    // the service of one connection on a worker (argument: the heap cell with the accepted
    // socket, which it deletes).
    static void ListenerThread(void* arg);
    static void ConnectionThread(void* arg);

    // Reads the listener's settings from the INI file.
    static void ReadListenerSettings(ListenerSettings& settings);

    // The line the listener prints and logs once it listens: "Open <address>" with the address
    // to open in a browser ("https://" with TLS; 127.0.0.1 when it listens on every address),
    // and on the start that made the initial administrator password (passwordFile not empty)
    // " and sign in as admin with the password in <passwordFile>".
    static void GetOpenMessage(const ListenerSettings& settings, const char* passwordFile, qxString& out);
    // The same with the machine's other addresses given: on every address the line names
    // 127.0.0.1 and then each of hostAddresses ("Open http://127.0.0.1:5555/ or
    // http://192.0.2.5:5555/"); with Listen_address set, only that address.
    static void GetOpenMessage(const ListenerSettings& settings, const char* passwordFile,
                               const std::vector<std::string>& hostAddresses, qxString& out);
    // The one line said when the web port cannot be opened: the cause and the setting to change
    // (Port, Listen_address), from the settings and the bind's error number; iniPath names the
    // file that holds them.
    static void GetListenFailure(const ListenerSettings& settings, int error, const char* iniPath, qxString& out);
    // The line printed and logged after it when the port speaks plain HTTP on every address (no
    // Listen_address, or 0.0.0.0, and no TLS): 1 with the line in out, else 0 (out empty).
    static int GetPlainEveryAddressWarning(const ListenerSettings& settings, qxString& out);
    // The initial administrator password file made by this start (empty or null: none). Set
    // before Run.
    static void SetInitialPasswordFile(const char* path);

    // Test hook: the gate state (0 not created, 1 closed, 2 open).
    static void SetStartupGateForTest(int state);

private:
    qxThread* m_listener = nullptr;
    int m_actionRecorded = 0;
};

// The process-wide service object (a WinServiceMgr); created and deleted by main.
extern ServiceMgr* g_ServiceMgr;
