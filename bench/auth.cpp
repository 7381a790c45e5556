// Permission checks and logins:
// - BM_ValidateAction: UserMgr::ValidateAction by session key on one checker, 1,000 users (half
//   of them bound to one of 50 roles) and 1,000 sessions (goal 200,000 checks per second or more
//   on one core; counter "files_opened" must stay 0: the checks answer from memory).
// - BM_ValidateActionNewChecker: the same with a UserMgr built and destroyed per check, as a
//   web object does per request.
// - BM_OwnPasswordLogin: the CPU time of one accepted own-password check (PBKDF2-HMAC-SHA256 at
//   200,000 iterations) through UserMgr::AuthenticateUser; a figure, not a goal.
// - BM_TokenCheck: the JSON interface's check of an access token as its stand-in makes it per
//   request: a UserMgr built for the request, UserMgr::HashToken (one SHA-256),
//   UserMgr::VerifyHashedTokenAndGetUserId (one query on access_tokens, 500 rows, no index on
//   the digest) and UserMgr::GetUserNameById (goal 20,000 checks per second or more on one
//   core). BM_TokenCheckOneChecker: the same on one UserMgr (its connection kept).
#include <dirent.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxdigest.h"
#include "src/qxsecret.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

constexpr int kUsers = 1000;
constexpr int kRoles = 50;
constexpr int kTokens = 500;

// One installation for the whole run: users and roles in preferences.config, the store loaded,
// a session per user.
struct Installation {
    std::string root;
    std::vector<std::string> sessions;
    std::vector<std::string> tokens;

    Installation() {
        char pattern[] = "/tmp/qv_bench_auth.XXXXXX";
        if (!mkdtemp(pattern)) abort();
        root = pattern;
        setenv("QORVAL_APPDATA", root.c_str(), 1);
        std::filesystem::create_directories(root + "/Drevon/Qorval");
        g_MainLog = new qxLogger("8.9.7");
        g_ConfigMgr = new ConfigMgr();
        if (!g_ConfigMgr->InitPreferences()) abort();
        g_SessionMgr = new SessionMgr();

        qxString hash;
        HashPassword("bench password", hash);
        sqlite3* db = nullptr;
        if (sqlite3_open((root + "/Drevon/Qorval/preferences.config").c_str(), &db) != SQLITE_OK) abort();
        std::string sql = "BEGIN;";
        for (int r = 1; r <= kRoles; ++r)
            sql += "INSERT INTO role_details (id, rolename, permissions, isadmin, tabs, allowed_tags) VALUES (" +
                   std::to_string(r) + ", 'role" + std::to_string(r) + "', " + std::to_string(r % 32) +
                   ", 0, 511, 'web db');";
        for (int u = 0; u < kUsers; ++u) {
            const bool bound = u % 2 == 0;
            sql += "INSERT INTO user_details (username, password, permissions, isadmin, tabs, has_role, roleid, "
                   "authtype, user_id) VALUES ('bench" + std::to_string(u) + "', '" + hash.GetText() + "', " +
                   std::to_string(u % 32) + ", 0, 511, " + (bound ? "1" : "0") + ", " +
                   std::to_string(bound ? 1 + u % kRoles : 0) + ", 'qorvalauth', " + std::to_string(u + 10) + ");";
        }
        for (int k = 0; k < kTokens; ++k) {
            // Tokens as the server makes them: 32 hex digits, their SHA-256 stored.
            char text[40];
            snprintf(text, sizeof text, "%032x", 0x5eed0000 + k * 7919);
            tokens.emplace_back(text);
            qxString digest;
            Sha256Hex(text, digest);
            sql += "INSERT INTO access_tokens (userid, description, hashedtoken, creation_timestamp) VALUES (" +
                   std::to_string(10 + (k * 13) % kUsers) + ", 'bench', '" + digest.GetText() + "', 1700000000);";
        }
        sql += "COMMIT;";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
        sqlite3_close(db);

        { UserMgr load(nullptr, 0); }
        for (int u = 0; u < kUsers; ++u) {
            qxString id;
            SessionMgr::NewSessionId(id);
            std::string key = std::string("SessionID=") + id.GetText();
            g_SessionMgr->AddSession(qxString(key.c_str()), time(nullptr), 0, qxString(("bench" + std::to_string(u)).c_str()));
            sessions.push_back(key);
        }
    }
};

Installation& Setup() {
    static Installation* installation = new Installation();
    return *installation;
}

void BM_ValidateAction(benchmark::State& state) {
    Installation& inst = Setup();
    std::vector<qxString*> keys;
    for (const std::string& key : inst.sessions) keys.push_back(new qxString(key.c_str()));
    UserMgr checker(nullptr, 0);
    const int filesBefore = OpenFileCount();
    size_t i = static_cast<size_t>(state.thread_index()) * 97;
    int64_t allowed = 0;
    for (auto _ : state) {
        allowed += checker.ValidateAction(*keys[i % keys.size()], 8);
        ++i;
    }
    state.counters["files_opened"] = OpenFileCount() - filesBefore;
    state.counters["allowed_share"] = benchmark::Counter(
        static_cast<double>(allowed) / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
    for (qxString* key : keys) delete key;
}
BENCHMARK(BM_ValidateAction);
BENCHMARK(BM_ValidateAction)->Threads(4);

void BM_ValidateActionNewChecker(benchmark::State& state) {
    Installation& inst = Setup();
    std::vector<qxString*> keys;
    for (const std::string& key : inst.sessions) keys.push_back(new qxString(key.c_str()));
    const int filesBefore = OpenFileCount();
    size_t i = 0;
    for (auto _ : state) {
        UserMgr checker(nullptr, 0);
        benchmark::DoNotOptimize(checker.ValidateAction(*keys[i++ % keys.size()], 8));
    }
    state.counters["files_opened"] = OpenFileCount() - filesBefore;
    state.SetItemsProcessed(state.iterations());
    for (qxString* key : keys) delete key;
}
BENCHMARK(BM_ValidateActionNewChecker);

void BM_OwnPasswordLogin(benchmark::State& state) {
    Setup();
    UserMgr users(nullptr, 0);
    int accepted = 0;
    for (auto _ : state) accepted += users.AuthenticateUser("bench7", "bench password", nullptr);
    if (accepted != state.iterations()) state.SkipWithError("the login was refused");
}
BENCHMARK(BM_OwnPasswordLogin)->Unit(benchmark::kMillisecond)->Iterations(10);

// One token check; 1 when the token gave a user name.
int CheckToken(UserMgr& users, const std::string& token) {
    qxString digest, name;
    users.HashToken(token.c_str(), digest);
    const int id = users.VerifyHashedTokenAndGetUserId(digest.GetText());
    if (id < 1) return 0;
    users.GetUserNameById(id, name);
    return name.GetLength() ? 1 : 0;
}

void BM_TokenCheck(benchmark::State& state) {
    Installation& inst = Setup();
    size_t i = 0;
    int64_t accepted = 0;
    for (auto _ : state) {
        UserMgr users(nullptr, 0);
        accepted += CheckToken(users, inst.tokens[(i++ * 31) % inst.tokens.size()]);
    }
    if (accepted != state.iterations()) state.SkipWithError("a token was refused");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenCheck);

void BM_TokenCheckOneChecker(benchmark::State& state) {
    Installation& inst = Setup();
    UserMgr users(nullptr, 0);
    size_t i = 0;
    int64_t accepted = 0;
    for (auto _ : state) accepted += CheckToken(users, inst.tokens[(i++ * 31) % inst.tokens.size()]);
    if (accepted != state.iterations()) state.SkipWithError("a token was refused");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenCheckOneChecker);

}  // namespace
