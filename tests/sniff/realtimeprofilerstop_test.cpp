// The service stop with profiler sessions open: the server runs as a child process, a user
// records the loopback MariaDB, saves the recording, opens it again and starts a second
// recording; SIGTERM then ends the process promptly, every session's watcher with it.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/testenv.h"
#include "tests/service/qorval_run.h"
#include "tests/src/loopback_util.h"
#include "tests/web/user_test_util.h"

namespace {

using namespace std::chrono_literals;

using usertest::FormEscape;

// One client of the running server: posts forms with its web session cookie.
class Client {
public:
    explicit Client(int port) : m_port(port) {}

    // The whole reply; a Set-Cookie of the web session is kept for the next requests.
    std::string Post(const std::string& object, const std::string& action,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string form = "_object=" + object + "&_action=" + action;
        for (const auto& f : fields) form += "&" + f.first + "=" + FormEscape(f.second);
        int fd = loopback::Connect(m_port);
        for (int tries = 0; fd < 0 && tries < 100; ++tries) {
            std::this_thread::sleep_for(100ms);
            fd = loopback::Connect(m_port);
        }
        if (fd < 0) return "<connect failed>";
        loopback::SendAll(fd, "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                  (m_cookie.empty() ? std::string() : "Cookie: " + m_cookie + "\r\n") +
                                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                  std::to_string(form.size()) + "\r\n\r\n" + form);
        const std::string reply = loopback::ReadAll(fd);
        close(fd);
        const size_t cookie = reply.find("Set-Cookie: SessionID=");
        if (cookie != std::string::npos) m_cookie = reply.substr(cookie + 12, reply.find(';', cookie) - cookie - 12);
        return reply;
    }
    // The RESPONSE text of a reply whose RESPONSE is a JSON string.
    static std::string Text(const std::string& reply) {
        const std::string key = "\"RESPONSE\": \"";
        const size_t at = reply.find(key);
        if (at == std::string::npos) return "";
        return reply.substr(at + key.size(), reply.find('"', at + key.size()) - at - key.size());
    }

private:
    int m_port;
    std::string m_cookie;
};

TEST(ProfilerStop, TheServiceStopsPromptlyWithRecordingsAndOpenedSessions) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::AppDataDir app;
    const int port = app.ListenOnFreePort();
    qvtest::QorvalProcess qorval(app, {});
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(qvtest::WaitForText(app.MainLog(), "Msg:Qorval Started!\n", 120s)) << app.ReadMainLog();
    std::string password = qvtest::ReadFile(app.ConfigDir() + "/initial-admin-password");
    while (!password.empty() && isspace(static_cast<unsigned char>(password.back()))) password.pop_back();

    Client admin(port);
    ASSERT_NE(admin.Post("Login", "Login", {{"username", "admin"}, {"password", password}}).find("\"SUCCESS\""),
              std::string::npos);
    const std::string created = admin.Post(
        "ConnectionMgr", "Create",
        {{"name", "db1"}, {"host", "127.0.0.1"}, {"port", qvtest::Peer("MARIADB_PORT")},
         {"username", qvtest::Peer("MARIADB_USER")}, {"password", qvtest::Peer("MARIADB_PASSWORD")},
         {"sql_password_unmasked", "1"}, {"connection_type", "0"}, {"captureenabled", "1"},
         {"collection_time", "1"}, {"collection_unit", "Minute(s)"}});
    ASSERT_EQ("Connection db1 creation successful", Client::Text(created)) << created;

    auto viewer = [&] { return Client::Text(admin.Post("RealTimeProfilerMgr", "GetViewerId", {{"_servername", "db1"}})); };
    auto mgr = [&](const char* action, const std::string& id, const std::string& name,
                   std::vector<std::pair<std::string, std::string>> more = {}) {
        more.insert(more.begin(), {{"_servername", "db1"}, {"_sessionid", id}, {"_sessionname", name}});
        return admin.Post("RealTimeProfilerMgr", action, more);
    };
    auto record = [&](const std::string& id) {
        const std::string started =
            mgr("RecordData", id, "new_session_rt",
                {{"_isnewsession", "true"}, {"_iscontinuesession", "false"}, {"_timestamp", std::to_string(time(nullptr))}});
        if (started.find("\"SUCCESS\"") == std::string::npos) return started;
        for (int i = 0; i < 300; ++i) {
            const std::string status = mgr("SetSessionActiveMsg", id, "new_session_rt");
            if (status.find("\"SessionStatus\":\"0\"") != std::string::npos) break;
            std::this_thread::sleep_for(100ms);
        }
        // The state is "recording" from the request on; the recorder has connected and kept
        // something once the session's chart has a sample.
        for (int i = 0; i < 300; ++i) {
            const std::string chart =
                admin.Post("Graph", "GetProfilerChartData",
                           {{"_server", "db1"}, {"_sessionname", "new_session_rt"}, {"_isnewsession", "true"},
                            {"_counterid", "1"}, {"_collectioncount", "120"}, {"_timestamp", "0"}});
            if (chart.find("\"TS\": ") != std::string::npos) return std::string();
            std::this_thread::sleep_for(100ms);
        }
        return std::string("the recording did not start");
    };

    // A recording saved and opened again while it is still registered, and a second recording
    // that runs at the stop.
    const std::string first = viewer(), second = viewer();
    ASSERT_FALSE(first.empty());
    ASSERT_EQ("", record(first)) << app.ReadMainLog();
    EXPECT_EQ("1", Client::Text(mgr("StopRecording", first, "new_session_rt")));
    EXPECT_EQ("Saved successfully!", Client::Text(mgr("SaveToFile", first, "new_session_rt", {{"_filename", "s1"}})));
    EXPECT_EQ("", Client::Text(mgr("LoadDataFromFile", first, "s1")));
    ASSERT_EQ("", record(second)) << app.ReadMainLog();

    // The orderly stop is timed to its last line; what follows it is the process's exit, which
    // in a sanitizer build includes the leak scan of the whole heap (seconds on a busy machine).
    const auto stopAt = std::chrono::steady_clock::now();
    qorval.Signal(SIGTERM);
    ASSERT_TRUE(qvtest::WaitForText(app.MainLog(), "Msg:Qorval Stopped!\n", 30s)) << app.ReadMainLog();
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count();
    EXPECT_LT(tookMs, 3000) << app.ReadMainLog();
    ASSERT_TRUE(qorval.WaitExit(30s)) << app.ReadMainLog();
    EXPECT_EQ(0, qorval.ExitCode());
    const std::string log = app.ReadMainLog();
    EXPECT_EQ(std::string::npos, log.find("did not end within")) << log;
    EXPECT_EQ(std::string::npos, log.find("still in use")) << log;
    EXPECT_NE(std::string::npos, log.find("Msg:Qorval Stopped!\n")) << log;
    // The running recording was kept under its date name beside the saved one.
    int saved = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(app.Path()))
        if (entry.path().parent_path().filename() == "realtimedata" && entry.path().extension() == ".data" &&
            entry.path().filename().string().rfind("rt_", 0) == 0)
            ++saved;
    EXPECT_EQ(2, saved) << log;
}

}  // namespace
