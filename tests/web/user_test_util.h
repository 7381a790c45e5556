// Helpers of the user, login and permission tests: a dispatcher over a fresh configuration
// folder, fixture rows in "preferences.config", logins from chosen loopback addresses, and
// password forms made quickly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "src/qxbase64.h"
#include "src/qxmd5.h"
#include "tests/web/web_test_util.h"
#include "web/loginlockout.h"
#include "web/usermgr.h"

namespace usertest {

// A PBKDF2 password form with few iterations (cheap to check; upgraded at its next login).
inline std::string QuickHash(const std::string& password, int iterations = 1000) {
    unsigned char salt[16], hash[32];
    for (int i = 0; i < 16; ++i) salt[i] = static_cast<unsigned char>(i * 7 + 1);
    PKCS5_PBKDF2_HMAC(password.c_str(), static_cast<int>(password.size()), salt, sizeof salt, iterations, EVP_sha256(),
                      sizeof hash, hash);
    qxString saltText, hashText;
    Base64EncodeText(salt, sizeof salt, saltText, 0);
    Base64EncodeText(hash, sizeof hash, hashText, 0);
    return "$pbkdf2-sha256$i=" + std::to_string(iterations) + "$" + saltText.GetText() + "$" + hashText.GetText();
}

inline std::string Md5Hex(const std::string& text) {
    char* digest = GetMD5Hash(text.c_str());
    std::string out = digest;
    free(digest);
    return out;
}

// Runs SQL on a database file; "" or the error text.
inline std::string Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "open failed";
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    std::string out;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) out = error ? error : "failed";
    sqlite3_free(error);
    sqlite3_close(db);
    return out;
}

// Every row of a query, columns joined by "|", NULL as "<null>".
inline std::vector<std::string> Rows(const std::string& path, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return rows;
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) row += "|";
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row += text ? reinterpret_cast<const char*>(text) : "<null>";
            }
            rows.push_back(row);
        }
    } else {
        rows.push_back(std::string("<error> ") + sqlite3_errmsg(db));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// One fixture row of user_details (columns not given take the table's defaults).
struct FixtureUser {
    FixtureUser(std::string userName, std::string stored, std::string type = "qorvalauth")
        : name(std::move(userName)), password(std::move(stored)), authType(std::move(type)) {}
    std::string name;
    std::string password;
    std::string authType;  // "<null>" leaves the column NULL
    int permissions = 0;
    int isAdmin = 0;
    int tabs = 511;
    int hasRole = 0;
    int roleId = 0;
    std::string allowedTags;
    std::string disallowedTags;
    std::string ldapGroup;
    std::string ldapFilter;
    int hasExternalRole = 0;
    std::string externalRoleAttribute;
    int userId = 0;  // 0: the next free one
};

inline std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

inline std::string InsertSql(const FixtureUser& u, int id) {
    return "INSERT INTO user_details (username, password, permissions, isadmin, tabs, has_role, roleid, "
           "allowed_tags, disallowed_tags, authtype, ldapgroup, ldapsearchfilter, has_externalrole, "
           "externalroleattrib, user_id, ldap_authentication) VALUES (" +
           Quote(u.name) + "," + Quote(u.password) + "," + std::to_string(u.permissions) + "," +
           std::to_string(u.isAdmin) + "," + std::to_string(u.tabs) + "," + std::to_string(u.hasRole) + "," +
           std::to_string(u.roleId) + "," + Quote(u.allowedTags) + "," + Quote(u.disallowedTags) + "," +
           (u.authType == "<null>" ? std::string("NULL") : Quote(u.authType)) + "," + Quote(u.ldapGroup) + "," +
           Quote(u.ldapFilter) + "," + std::to_string(u.hasExternalRole) + "," + Quote(u.externalRoleAttribute) +
           "," + std::to_string(id) + ", 0)";
}

// A connection to 127.0.0.1:port from the given loopback source address, or -1.
inline int ConnectFrom(int port, const std::string& source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends raw bytes to 127.0.0.1:port from the given source address and returns the reply.
inline std::string ExchangeFrom(int port, const std::string& source, const std::string& raw) {
    int fd = ConnectFrom(port, source);
    if (fd < 0) return "<connect failed>";
    loopback::SendAll(fd, raw);
    std::string reply = loopback::ReadAll(fd);
    close(fd);
    return reply;
}

inline std::string FormEscape(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// A running server sends every request to the waiting page until its start-up (the stores'
// migration, the server list) is done, which is after its listener has opened. Sends the
// request through send until the reply is another one (at most 30 s) and returns that reply.
template <class Send>
std::string AfterStartUp(Send send) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::string reply = send();
        const bool waiting = reply.compare(0, 13, "HTTP/1.0 302 ") == 0 &&
                             reply.find("\r\nLocation: mmigrationwaiter.html\r\n") != std::string::npos;
        if (!waiting || std::chrono::steady_clock::now() >= deadline) return reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The envelope's body part after the blank line.
inline std::string Body(const std::string& reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// A dispatcher over a fresh configuration folder whose user store is loaded from the fixture
// rows added before the first request.
class UserEnv {
public:
    explicit UserEnv(const std::string& iniText = "[GENERAL]\r\n")
        : m_env({{"mlogin.html", "<html>login</html>", 1700000000}, {"mindex.html", "<html>index</html>", 1700000000}},
                iniText) {
        ServiceMgr::SetStartupGateForTest(2);
        LoginLockout::Reset();
    }
    bool Ok() const { return m_env.Ok(); }
    const std::string& Error() const { return m_env.Error(); }
    std::string Prefs() const { return m_env.ConfigDir() + "/preferences.config"; }
    std::string ConfigDir() const { return m_env.ConfigDir(); }
    // The counter manager on the shipped definitions with these user dashboards.
    bool UseDashboards(const std::vector<std::string>& names) { return m_env.UseDashboards(names); }
    std::string Ini() const { return webtest::ReadFile(m_env.ConfigDir() + "/Qorval.ini"); }
    std::string Log() const { return m_env.ReadLog(); }
    bool Logged(const std::string& source, const std::string& message) const {
        std::string log = Log();
        return log.find(source + "(") != std::string::npos &&
               log.find(" ErrMsg:" + message + "\n") != std::string::npos;
    }
    int Port() const { return m_server.Port(); }

    // Adds fixture rows (before the store is loaded).
    void AddUser(const FixtureUser& u) {
        static int next = 100;
        int id = u.userId ? u.userId : next++;
        ASSERT_EQ("", Exec(Prefs(), InsertSql(u, id))) << u.name;
    }
    void Sql(const std::string& sql) { ASSERT_EQ("", Exec(Prefs(), sql)) << sql; }

    std::string Post(const std::string& form, const std::string& headers = "", const std::string& source = "127.0.0.1") {
        return ExchangeFrom(Port(), source,
                            "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(form.size()) + "\r\n\r\n" + form);
    }
    std::string Login(const std::string& user, const std::string& password, const std::string& source = "127.0.0.1") {
        return Post("_object=Login&_action=Login&username=" + FormEscape(user) + "&password=" + FormEscape(password),
                    "", source);
    }
    // The cookie piece "SessionID=<id>" of an accepted login, or "".
    static std::string SessionOf(const std::string& reply) {
        std::string cookie = loopback::HeaderOf(reply.substr(0, reply.find("\r\n\r\n")), "Set-Cookie");
        return cookie.substr(0, cookie.find(';'));
    }

private:
    webtest::WebEnv m_env;
    webtest::DispatchServer m_server;
};

// The accepted-login body of a user holding the given rights, in the default order.
inline bool Accepted(const std::string& reply) { return reply.find("\"AuthSuccess\": \"true\"") != std::string::npos; }
inline bool Refused(const std::string& reply) {
    return reply.find("{\"STATUS\": \"FAILURE\", \"RESPONSE\": [{ \"ErrorMsg\":\"Authentication failed: Invalid "
                      "username or password!\", \"AuthSuccess\": \"false\" }]}") != std::string::npos;
}
inline bool LockedFor(const std::string& reply, int seconds) {
    return reply.find("[{ \"ErrorMsg\":\"User Locked: Too many failed login attempts, please try after " +
                      std::to_string(seconds) + " Seconds!\", \"AuthSuccess\": \"false\" }]") != std::string::npos;
}

// The RESPONSE member of an envelope as it was written, and its STATUS word.
inline std::string Response(const std::string& envelope) {
    const std::string head = "\"RESPONSE\": ";
    size_t from = envelope.find(head);
    if (from == std::string::npos) return "<no response>";
    from += head.size();
    size_t to = envelope.rfind(", \"ExtendedResponse\": ");
    if (to == std::string::npos || to < from) to = envelope.size() - 1;
    return envelope.substr(from, to - from);
}
inline std::string Status(const std::string& envelope) {
    const std::string head = "{\"STATUS\": \"";
    if (envelope.compare(0, head.size(), head) != 0) return "<no status>";
    return envelope.substr(head.size(), envelope.find('"', head.size()) - head.size());
}

// One web-object call over the dispatcher with a session cookie ("SessionID=..." or ""); the
// envelope.
inline std::string Call(UserEnv& env, const std::string& session, const std::string& form) {
    return Body(env.Post(form, session.empty() ? "" : "Cookie: " + session + "\r\n"));
}

// The failure reply of the user and role actions.
inline std::string Refusal(const std::string& message) {
    return "[{\"ResponseCode\":\"-1\", \"ResponseMsg\":\"" + message + "\"}]";
}

// A form from name/value pairs.
inline std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& f : fields) out += (out.empty() ? "" : "&") + f.first + "=" + FormEscape(f.second);
    return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The form of an action of a web object: "_object" and "_action" before the fields.
inline std::string ActionForm(const char* object, const std::string& action, Fields fields = {}) {
    fields.insert(fields.begin(), {{"_object", object}, {"_action", action}});
    return Form(fields);
}

inline std::string Users(const std::string& action, Fields fields = {}) {
    return ActionForm("UserMgr", action, std::move(fields));
}

// The administrator's session on a fresh installation.
struct AdminEnv {
    UserEnv env{"[GENERAL]\r\nPassword=" + QuickHash("admin pw") + "\r\n"};
    std::string admin;
    AdminEnv() {
        const std::string reply = env.Login("admin", "admin pw");
        EXPECT_TRUE(Accepted(reply)) << reply;
        admin = UserEnv::SessionOf(reply);
    }
    std::string As(const std::string& session, const std::string& form) { return Call(env, session, form); }
    std::string Admin(const std::string& form) { return As(admin, form); }
    std::string Prefs() const { return env.Prefs(); }
    // The stop and the next start: the stores are written back, freed and loaded again.
    void Restart() {
        UserMgr::FreeUserStore();
        UserMgr load(nullptr, 0);
    }
    // Adds the fixture user, loads the stores again and signs it in from that loopback address;
    // its session key ("" when refused).
    std::string SignIn(const FixtureUser& user, const std::string& password, const char* address) {
        env.AddUser(user);
        Restart();
        return UserEnv::SessionOf(env.Login(user.name, password, address));
    }
};

}  // namespace usertest
