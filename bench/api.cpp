// The JSON interface through the loopback listener, authenticated by an access token:
//   BM_AlertsUnchanged: "alerts" enable on a server whose notifications are already on (the
//     unchanged path: authentication, rights, the server looked up and locked, the reply).
//     Goal: 5 ms or less per request on one core; counter "files_left_open" (descriptors open
//     after the run less before it) must stay 0, and "definition_opens" counts the opens of
//     the user's and the shipped counter definition files during the run, as inotify reports
//     them (goal 0: the counter manager's own connections serve).
// Password authentication costs one PBKDF2 verification per request by design (bench_auth's
// BM_OwnPasswordLogin); scripts should use tokens.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "tests/common/buildpaths.h"
#include "tests/web/user_test_util.h"

namespace {

// Counts IN_OPEN events of the watched files.
class OpenWatch {
public:
    OpenWatch() : m_fd(inotify_init1(IN_NONBLOCK)) {}
    ~OpenWatch() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Watch(const std::string& path) { return m_fd >= 0 && inotify_add_watch(m_fd, path.c_str(), IN_OPEN) >= 0; }
    int Count() {
        int opens = 0;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = m_fd >= 0 ? read(m_fd, buf, sizeof buf) : -1;
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buf + at);
                if (event->mask & IN_OPEN) ++opens;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int m_fd;
};

struct Env {
    usertest::AdminEnv web;
    std::string token;
    bool ok = false;

    Env() {
        if (!web.env.UseDashboards({})) return;
        const std::string added = usertest::Response(
            web.Admin(usertest::ActionForm("UserMgr", "AddAccessToken", {{"username", "admin"}, {"description", "bench"}})));
        if (added.size() != 45) return;
        token = added.substr(10, 32);
        ConnectionDetails record;
        record.name.SetAs("db1");
        record.mysql.SetHost("127.0.0.1");
        record.mysql.SetPort(9);
        record.is_sendmail = record.is_sendtrap = record.write_to_syslog = record.issend_slack =
            record.issend_pagerduty = 1;
        ok = g_ConfigMgr->Add(record) == 1;
    }

    std::string Call(const std::string& form) {
        return usertest::Body(web.env.Post(form, "X-QORVAL-TOKEN: " + token + "\r\n"));
    }
};

Env& Get() {
    static Env* env = new Env();
    return *env;
}

void BM_AlertsUnchanged(benchmark::State& state) {
    Env& env = Get();
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string form = "_object=QorvalAPI&_action=alerts&_value=enable&_server=db1";
    const std::string expected =
        "{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Notifications already enabled for: db1\"}";
    if (env.Call(form) != expected) {
        state.SkipWithError(("unexpected reply: " + env.Call(form)).c_str());
        return;
    }
    const std::string config = env.web.env.ConfigDir();
    OpenWatch watch;
    if (!watch.Watch(config.substr(0, config.size() - std::string("/appdata/Drevon/Qorval").size()) + "/Counters.def") ||
        !watch.Watch(std::string(QV_BINARY_DIR) + "/res/Counters.def")) {
        state.SkipWithError("the definition files cannot be watched");
        return;
    }
    const int before = OpenFileCount();
    int64_t requests = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(env.Call(form));
        ++requests;
    }
    const double elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["files_left_open"] = OpenFileCount() - before;
    state.counters["definition_opens"] = watch.Count();
    // Wall time per request, client and server thread together.
    state.counters["ms_per_request"] = requests ? elapsedMs / static_cast<double>(requests) : 0;
    state.SetLabel("goal: <= 5 ms per request");
}
BENCHMARK(BM_AlertsUnchanged)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
