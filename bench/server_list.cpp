// The server-list replies of the server web object with 2,000 servers registered (is_capture 0),
// each request sent over a loopback TCP connection, read by qxHttpRequest and answered by the
// ConnectionMgr route factory (goal: 100 ms or less per request on one core; the replies copy
// each record out of the list once):
// - BM_GetAllConnectionInfo: the description and page selections of every server.
// - BM_GetSelectedServerDetails: the 121-member settings object of every server.
// - BM_GetAllServerStatusDetails: the overview's status line of every server (goal: under 50 ms),
//   the request that the servers page repeats every few seconds.
// Counter "reply_kb": the size of one reply.
// - BM_CopyAllRecords, BM_WriteAllServerJson: the two parts of GetSelectedServerDetails that are
//   not transport (every record copied out once; 2,000 settings objects written), to tell the
//   object's own cost from the cost of building and sending a reply of several megabytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/benchservers.h"
#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "registry/connectionmgr.h"
#include "registry/webobjects.h"
#include "reports/webobjects.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "web/objectbase.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace fs = std::filesystem;

namespace {

constexpr int kServers = 2000;

// A private installation with kServers servers copied from one template directory and loaded
// as at start-up; an administrator session.
struct Installation {
    std::string root;
    std::string session;
    int listener = -1;
    int port = 0;

    Installation() {
        root = qvbench::MakeServerInstallation("qv_bench_server_list", kServers, "db.example.net", "secret", "prod eu");
        g_SessionMgr = new SessionMgr();
        { UserMgr load(nullptr, 0); }
        qxString id;
        SessionMgr::NewSessionId(id);
        session = std::string("SessionID=") + id.GetText();
        g_SessionMgr->AddSession(qxString(session.c_str()), time(nullptr), 0, qxString("admin"));

        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            abort();
        port = ntohs(sa.sin_port);
    }

    // One request over loopback; the size of the reply.
    size_t Request(const std::string& object, const std::string& action, ObjectFactory factory) {
        const std::string form = "_object=" + object + "&_action=" + action;
        const std::string raw = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + session +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(form.size()) + "\r\n\r\n" + form;
        int client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) abort();
        if (write(client, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) abort();
        size_t received = 0;
        std::thread reader([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(client, buffer, sizeof buffer)) > 0) received += static_cast<size_t>(n);
        });
        int accepted = accept(listener, nullptr, nullptr);
        {
            qxHttpRequest request(accepted, g_MainLog, nullptr, nullptr, 0);
            if (request.ReadRequest()) factory(&request, 0, qxString(session.c_str()));
        }
        reader.join();
        close(client);
        return received;
    }
};

Installation& Setup() {
    static Installation* installation = new Installation();
    return *installation;
}

void Run(benchmark::State& state, const char* action, const char* object = "ConnectionMgr",
         ObjectFactory factory = ConnectionMgrFactory) {
    Installation& inst = Setup();
    size_t size = 0;
    for (auto _ : state) size = inst.Request(object, action, factory);
    state.counters["reply_kb"] = static_cast<double>(size) / 1024.0;
}

// The parts of one GetSelectedServerDetails request without the transport: copying every record
// out of the list, and writing the settings objects of those copies.
void BM_CopyAllRecords(benchmark::State& state) {
    Setup();
    for (auto _ : state) {
        for (int i = 0; i < kServers; ++i) {
            ConnectionDetails record;
            g_ConfigMgr->GetConnectionDetailsByIndex(i, record);
        }
    }
}
void BM_WriteAllServerJson(benchmark::State& state) {
    Setup();
    ConnectionDetails record;
    g_ConfigMgr->GetConnectionDetailsByIndex(0, record);
    qxString out;
    for (auto _ : state) {
        for (int i = 0; i < kServers; ++i) {
            out.Clear();
            ConnectionMgr::WriteServerJson(record, out);
        }
    }
}
BENCHMARK(BM_CopyAllRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteAllServerJson)->Unit(benchmark::kMillisecond);

void BM_GetAllConnectionInfo(benchmark::State& state) { Run(state, "GetAllConnectionInfo"); }
void BM_GetSelectedServerDetails(benchmark::State& state) { Run(state, "GetSelectedServerDetails"); }

BENCHMARK(BM_GetAllConnectionInfo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetSelectedServerDetails)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetAllServerStatusDetails(benchmark::State& state) {
    Run(state, "GetAllServerStatusDetails", "OverviewMgr", OverviewMgrFactory);
}
BENCHMARK(BM_GetAllServerStatusDetails)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
