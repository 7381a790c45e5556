#include "src/qxmysql.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <errmsg.h>
#include <mysql/plugin_auth.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "src/qxlogger.h"
#include "src/qxthread.h"
#include "src/qxtunnel.h"
#include "src/qxutil.h"

const char* const QX_MYSQL_TUNNEL_ERROR_TEXT = "Tunnel to MySQL server was not created successfully.";

namespace {

const char kSource[] = "src\\qxmysql";
const int kDefaultReadTimeout = 60;
// The non-blocking stack kept after a connect: no call runs on it until the next connect.
const size_t kIdleNonblockStack = 4096;

qxMysqlSslParams::TempFileWriter s_tempFileWriter = nullptr;

// Servers already told that their TLS peer is not authenticated (no CA given).
std::mutex s_unverifiedLock;
std::set<std::string> s_unverifiedWarned;

std::once_flag s_libraryInit;

// The servers' global long_query_time by address key; the generation moves on every change, so
// a connection compares one number per statement.
std::mutex s_longQueryTimeLock;
std::unordered_map<std::string, std::string> s_longQueryTimes;
std::atomic<uint64_t> s_longQueryTimeGeneration{1};

std::string AddressKey(const qxMysqlParams& params) {
    std::string key = std::to_string(params.GetConnectionType());
    key += '|';
    key += params.GetHost();
    key += '|';
    key += std::to_string(params.GetPort());
    if (params.GetConnectionType() == qxMysqlParams::Tunnel) {
        key += '|';
        key += params.GetSshSettings()->GetHost();
        key += '|';
        key += std::to_string(params.GetSshSettings()->GetPort());
    }
    return key;
}

// Digits with an optional fraction, as the server shows the variable.
int IsSecondsText(const char* text) {
    if (!text || !*text || strlen(text) > 30) return 0;
    int digits = 0, dots = 0;
    for (const char* p = text; *p; ++p) {
        if (*p >= '0' && *p <= '9')
            ++digits;
        else if (*p == '.' && !dots && digits)
            ++dots;
        else
            return 0;
    }
    return text[strlen(text) - 1] != '.';
}

// The statement watch (tests): the check and the texts it did not know.
std::atomic<qxMysql::StatementCheck> s_statementCheck{nullptr};
std::mutex s_unknownLock;
std::vector<std::string> s_unknownStatements;

void WatchStatement(const char* sql, size_t n) {
    const qxMysql::StatementCheck known = s_statementCheck.load(std::memory_order_acquire);
    if (!known || known(sql, n)) return;
    std::string text(sql, n);
    std::lock_guard<std::mutex> guard(s_unknownLock);
    for (const std::string& seen : s_unknownStatements)
        if (seen == text) return;
    s_unknownStatements.push_back(std::move(text));
}

// Two long_query_time texts name the same seconds ("0" and "0.000000").
bool SameSeconds(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (a.empty() || b.empty()) return false;
    return strtod(a.c_str(), nullptr) == strtod(b.c_str(), nullptr);
}

// "SHOW WARNINGS", "SHOW ERRORS" and "SHOW COUNT(*) ..." (blanks before, any letter case).
bool ReadsDiagnostics(const char* sql, size_t n) {
    size_t at = 0;
    while (at < n && isspace(static_cast<unsigned char>(sql[at]))) ++at;
    auto word = [&](const char* expected) {
        const size_t length = strlen(expected);
        if (n - at < length || strncasecmp(sql + at, expected, length) != 0) return false;
        at += length;
        while (at < n && isspace(static_cast<unsigned char>(sql[at]))) ++at;
        return true;
    };
    if (!word("SHOW")) return false;
    return word("WARNINGS") || word("ERRORS") || word("COUNT");
}

// The published value for the key ("" when none) and the generation it was read at.
std::string PublishedLongQueryTime(const std::string& key, uint64_t& generation) {
    std::lock_guard<std::mutex> guard(s_longQueryTimeLock);
    generation = s_longQueryTimeGeneration.load(std::memory_order_acquire);
    auto it = s_longQueryTimes.find(key);
    return it == s_longQueryTimes.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------------------------
// SHA-2 authentication without an RSA key exchange
//
// When "caching_sha2_password" or "sha256_password" needs the password itself and the
// connection has no TLS, the connector's packaged plug-ins ask the server for an RSA public key
// (or read one from a file) and send the password encrypted with it: whoever answers at the
// server's address with a key of its own reads the password. These two plug-ins take their
// names. The password itself goes only over TLS, a local socket or our SSH tunnel; the scrambled
// caching_sha2_password exchange, which reveals nothing, is tried first. Otherwise a server
// that wants the password in full is refused with CR_AUTH_PLUGIN_ERR and gets nothing.

std::once_flag s_pluginInit;
int s_ownShaPlugins = 0;  // 1 once both plug-ins are registered

// An authentication plug-in as the connector's plug-in interface 1.0 lays it out (its header
// mysql/client_plugin.h includes a file Debian's package does not ship; mysql.h has the common
// part).
enum { kAuthenticationPlugin = 2, kAuthenticationInterface = 0x0100 };
struct AuthenticationPlugin {
    MYSQL_CLIENT_PLUGIN_HEADER
    int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};

enum { kFastAuthSuccess = 3, kFullAuthRequired = 4 };

// The handle this thread is connecting through one of our SSH tunnels right now, and the
// tunnel's local port. The plug-ins run inside the connect call on the connecting thread (the
// non-blocking calls switch stacks, not threads), so a thread-local mark is enough; it is set
// only for the duration of that call.
struct TunnelledConnect {
    MYSQL* handle = nullptr;
    unsigned int port = 0;
};
thread_local TunnelledConnect t_tunnelled;

class TunnelledConnectScope {
public:
    TunnelledConnectScope(MYSQL* handle, unsigned int port) { t_tunnelled = {handle, port}; }
    ~TunnelledConnectScope() { t_tunnelled = {}; }
    TunnelledConnectScope(const TunnelledConnectScope&) = delete;
    TunnelledConnectScope& operator=(const TunnelledConnectScope&) = delete;
};

// TLS, a local socket, or TCP to the local end of our own SSH tunnel: the tunnel accepts only
// this process's connection and carries it inside an SSH session whose host key was checked,
// so the password leaves this host only encrypted, to the host the tunnel was opened to.
bool IsSecureTransport(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
    MYSQL_PLUGIN_VIO_INFO info;
    memset(&info, 0, sizeof info);
    vio->info(vio, &info);
    if (info.protocol == MYSQL_PLUGIN_VIO_INFO::MYSQL_VIO_SOCKET) return true;
    const char* cipher = mysql_get_ssl_cipher(mysql);
    if (cipher && *cipher) return true;
    if (!t_tunnelled.handle || t_tunnelled.handle != mysql || info.protocol != MYSQL_PLUGIN_VIO_INFO::MYSQL_VIO_TCP)
        return false;
    // The socket really ends at the tunnel's listener.
    sockaddr_in peer;
    socklen_t length = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(info.socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return false;
    return ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK && ntohs(peer.sin_port) == t_tunnelled.port;
}

int RefuseWithoutTls(MYSQL* mysql, const char* plugin) {
    mysql->net.last_errno = CR_AUTH_PLUGIN_ERR;
    snprintf(mysql->net.last_error, sizeof mysql->net.last_error,
             "Authentication plugin '%s' needs the password itself, which is sent only over TLS or an SSH "
             "tunnel: use a TLS or SSH tunnel connection for this account (no RSA public key is taken from the "
             "server)",
             plugin);
    snprintf(mysql->net.sqlstate, sizeof mysql->net.sqlstate, "%s", "HY000");
    return CR_ERROR;
}

// Reads the server's scramble (20 bytes and a terminating zero) into the handle.
int ReadScramble(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
    unsigned char* packet = nullptr;
    const int length = vio->read_packet(vio, &packet);
    if (length < 0) return CR_ERROR;
    if (length != SCRAMBLE_LENGTH + 1) return CR_SERVER_HANDSHAKE_ERR;
    memcpy(mysql->scramble_buff, packet, SCRAMBLE_LENGTH);
    mysql->scramble_buff[SCRAMBLE_LENGTH] = 0;
    return CR_OK;
}

int SendPassword(MYSQL_PLUGIN_VIO* vio, const char* password) {
    const int length = static_cast<int>(strlen(password)) + 1;
    return vio->write_packet(vio, reinterpret_cast<const unsigned char*>(password), length) ? CR_ERROR : CR_OK;
}

int CachingSha2Auth(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
    const int read = ReadScramble(vio, mysql);
    if (read != CR_OK) return read;
    const char* password = mysql->passwd ? mysql->passwd : "";
    if (IsSecureTransport(vio, mysql)) return SendPassword(vio, password);
    if (!*password) return vio->write_packet(vio, nullptr, 0) ? CR_ERROR : CR_OK;
    // SHA256(password) XOR SHA256(SHA256(SHA256(password)) + scramble).
    unsigned char first[SHA256_DIGEST_LENGTH], second[SHA256_DIGEST_LENGTH], mixed[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(password), strlen(password), first);
    SHA256(first, sizeof first, second);
    unsigned char salted[SHA256_DIGEST_LENGTH + SCRAMBLE_LENGTH];
    memcpy(salted, second, sizeof second);
    memcpy(salted + sizeof second, mysql->scramble_buff, SCRAMBLE_LENGTH);
    SHA256(salted, sizeof salted, mixed);
    for (size_t i = 0; i < sizeof mixed; ++i) mixed[i] ^= first[i];
    OPENSSL_cleanse(first, sizeof first);
    if (vio->write_packet(vio, mixed, sizeof mixed)) return CR_ERROR;
    unsigned char* answer = nullptr;
    const int length = vio->read_packet(vio, &answer);
    if (length < 0) return CR_ERROR;  // an error packet: the connector has its text
    if (length == 1 && answer[0] == kFastAuthSuccess) return CR_OK;
    if (length == 1 && answer[0] == kFullAuthRequired) return RefuseWithoutTls(mysql, "caching_sha2_password");
    // The server's final answer came at once: the connector takes it from there.
    return length > 0 && answer[0] == 0 ? CR_OK_HANDSHAKE_COMPLETE : CR_ERROR;
}

int Sha256Auth(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
    const int read = ReadScramble(vio, mysql);
    if (read != CR_OK) return read;
    const char* password = mysql->passwd ? mysql->passwd : "";
    if (IsSecureTransport(vio, mysql)) return SendPassword(vio, password);
    if (!*password) return vio->write_packet(vio, nullptr, 0) ? CR_ERROR : CR_OK;
    return RefuseWithoutTls(mysql, "sha256_password");
}

AuthenticationPlugin s_cachingSha2Plugin = {
    kAuthenticationPlugin,
    kAuthenticationInterface,
    "caching_sha2_password",
    "Qorval",
    "caching_sha2_password without an RSA key exchange",
    {1, 0, 0},
    "LGPL",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    CachingSha2Auth,
};

AuthenticationPlugin s_sha256Plugin = {
    kAuthenticationPlugin,
    kAuthenticationInterface,
    "sha256_password",
    "Qorval",
    "sha256_password without an RSA key exchange",
    {1, 0, 0},
    "LGPL",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    Sha256Auth,
};

// Registers both before any connection loads the packaged ones. Without them the two methods
// are not allowed at all (RealConnect).
void RegisterShaPlugins() {
    MYSQL* handle = mysql_init(nullptr);
    if (!handle) return;
    int registered = 0;
    for (AuthenticationPlugin* plugin : {&s_cachingSha2Plugin, &s_sha256Plugin})
        if (mysql_client_register_plugin(handle, reinterpret_cast<st_mysql_client_plugin*>(plugin))) ++registered;
    s_ownShaPlugins = registered == 2;
    mysql_close(handle);
}

const char* NonEmpty(const qxString& text) { return text.GetLength() ? text.GetText() : nullptr; }

// a.b.c of a server-info text, each piece's leading digits ("5.7.33-log" gives 5, 7, 33).
void ParseVersionText(const char* text, long parts[3]) {
    parts[0] = parts[1] = parts[2] = 0;
    const char* p = text ? text : "";
    for (int i = 0; i < 3; ++i) {
        long value = 0;
        while (*p >= '0' && *p <= '9') {
            if (value < 100000) value = value * 10 + (*p - '0');
            ++p;
        }
        parts[i] = value;
        while (*p && *p != '.') ++p;
        if (*p != '.') break;
        ++p;
    }
}

int IsCharsetName(const char* name) {
    if (!name || !*name) return 0;
    for (const char* p = name; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') return 0;
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// qxMysqlSslParams

qxMysqlSslParams::~qxMysqlSslParams() { RemoveTempFiles(); }

void qxMysqlSslParams::SetLogger(qxLogger* logger, const qxString* serverNameSource) {
    m_logger = logger;
    m_serverNameSource = serverNameSource;
}

void qxMysqlSslParams::CopyTo(qxMysqlSslParams& target) const {
    if (&target == this) return;
    target.m_caCert.SetAs(m_caCert);
    target.m_cipher.SetAs(m_cipher);
    target.m_useClientCert = m_useClientCert;
    target.m_clientCert.SetAs(m_clientCert);
    target.m_clientKey.SetAs(m_clientKey);
}

int qxMysqlSslParams::CreateFile(const qxString& text, qxString& path, const char* failureText, const char*& out) {
    out = nullptr;
    if (path.GetLength()) {
        out = path.GetText();
        return 1;
    }
    char name[512] = {0};
    int ok = s_tempFileWriter ? s_tempFileWriter(text, name) : WriteTempFile(text, name);
    if (!ok || !name[0]) {
        // A writer that failed half-way leaves nothing behind.
        if (name[0]) RemoveFile(name);
        path.Clear();
        if (m_logger)
            m_logger->Log(kSource, __LINE__, -1, failureText, m_serverNameSource ? NonEmpty(*m_serverNameSource) : nullptr);
        return 0;
    }
    path.SetAs(name);
    out = path.GetText();
    return 1;
}

int qxMysqlSslParams::CreateCACertFile(const char*& path) {
    return CreateFile(m_caCert, m_caFile, "Unable to create CA Certificate file from buffer", path);
}

int qxMysqlSslParams::CreateClientKeyFile(const char*& path) {
    return CreateFile(m_clientKey, m_keyFile, "Unable to create Client Key file from buffer", path);
}

int qxMysqlSslParams::CreateClientCertFile(const char*& path) {
    return CreateFile(m_clientCert, m_certFile, "Unable to create Client Certificate file from buffer", path);
}

int qxMysqlSslParams::RemoveTempFiles() {
    qxString* files[] = {&m_caFile, &m_keyFile, &m_certFile};
    for (qxString* file : files) {
        if (file->GetLength()) RemoveFile(file->GetText());
        file->Clear();
    }
    return 1;
}

void qxMysqlSslParams::SetTempFileWriterForTest(TempFileWriter writer) { s_tempFileWriter = writer; }

// ---------------------------------------------------------------------------------------------
// qxMysqlParams

qxMysqlParams::qxMysqlParams() { m_ssl.SetLogger(nullptr, &m_host); }

void qxMysqlParams::CopyTo(qxMysqlParams& target) const {
    if (&target == this) return;
    target.m_type = m_type;
    target.m_host.SetAs(m_host);
    target.m_port = m_port;
    target.m_user.SetAs(m_user);
    target.m_password.SetAs(m_password);
    target.m_connectTimeout = m_connectTimeout;
    m_ssl.CopyTo(target.m_ssl);
    m_ssh.CopyTo(target.m_ssh);
}

// ---------------------------------------------------------------------------------------------
// qxMysql

qxMysql::qxMysql(int tag) { Init(g_MainLog, nullptr, tag); }

qxMysql::qxMysql(const char* serverName, int tag) { Init(g_MainLog, serverName, tag); }

qxMysql::qxMysql(qxLogger* logger, const char* serverName, int tag) { Init(logger, serverName, tag); }

void qxMysql::Init(qxLogger* logger, const char* serverName, int tag) {
    // The application object initialises the connector at start; this covers programs and
    // tests that do not, and is a no-op after it.
    std::call_once(s_libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    std::call_once(s_pluginInit, [logger] {
        RegisterShaPlugins();
        if (!s_ownShaPlugins && logger)
            logger->Log(kSource, __LINE__, -1,
                        "The SHA-2 authentication plug-ins could not be registered: caching_sha2_password and "
                        "sha256_password accounts are refused",
                        nullptr);
    });
    m_logger = logger;
    m_serverName.SetAs(serverName ? serverName : "");
    m_tag = tag;
    m_mysql = mysql_init(nullptr);
}

qxMysql::~qxMysql() {
    FreeResult();
    if (m_mysql) mysql_close(m_mysql);
    m_mysql = nullptr;
    mysql_thread_end();
    if (m_tunnel) {
        // The relay forwards the client's goodbye and ends on the closed socket; give it the
        // moment it needs, then stop whatever is left.
        m_tunnel->WaitEnded(500);
        delete m_tunnel;
        m_tunnel = nullptr;
    }
}

void qxMysql::LogError(int line, int code, const char* message) {
    if (m_logger) m_logger->Log(kSource, line, code, message, GetServerName());
}

void qxMysql::LogConnectorError(int line) {
    int code = GetErrorNumber();
    LogError(line, code, GetErrorText());
}

const char* qxMysql::GetServerName() const { return NonEmpty(m_serverName); }

void qxMysql::SetLogger(qxLogger* logger, const char* serverName) {
    m_logger = logger;
    if (serverName) m_serverName.SetAs(serverName);
}

int qxMysql::Connect(const qxMysqlParams& params, int connectTimeout, int reinit, unsigned long clientFlags,
                     const qxString* pluginDir, int readTimeout) {
    (void)pluginDir;  // plug-ins come only from the connector's own directory
    if (connectTimeout == -1) connectTimeout = params.GetConnectTimeout();
    if (connectTimeout < 1) connectTimeout = qxMysqlParams::DefaultConnectTimeout;
    if (readTimeout < 1) readTimeout = kDefaultReadTimeout;
    m_tunnelFailed = 0;
    m_localError = 0;

    if (reinit || !m_mysql) {
        FreeResult();
        if (m_mysql) mysql_close(m_mysql);
        m_mysql = mysql_init(nullptr);
        if (!m_mysql) {
            LogError(__LINE__, -2, "Connect: Unable to create a connection handle");
            return 0;
        }
    }

    params.CopyTo(m_params);

    // Without a user the connector would sign in as the operating-system user of this process.
    if (!*m_params.GetUser()) {
        SetLocalError(CR_UNKNOWN_ERROR, "No MySQL user is set for this server: the connection is not made");
        LogConnectorError(__LINE__);
        return 0;
    }

    int ok = 0;
    switch (m_params.GetConnectionType()) {
    case qxMysqlParams::Direct:
        ok = RealConnect(m_params.GetHost(), m_params.GetUser(), m_params.GetPassword(), m_params.GetPort(),
                         connectTimeout, clientFlags, readTimeout);
        break;

    case qxMysqlParams::Tunnel:
        delete m_tunnel;
        m_tunnel = new qxTunnel(m_logger, GetServerName());
        if (m_tunnel->Open(*m_params.GetSshSettings(), m_params.GetHost(), m_params.GetPort())) {
            TunnelledConnectScope tunnelled(m_mysql, m_tunnel->GetLocalPort());
            ok = RealConnect("127.0.0.1", m_params.GetUser(), m_params.GetPassword(), m_tunnel->GetLocalPort(),
                             connectTimeout, clientFlags, readTimeout);
        } else {
            // The tunnel has logged its cause; the connector is not asked at all.
            m_tunnelFailed = 1;
            LogConnectorError(__LINE__);
        }
        break;

    case qxMysqlParams::SSL:
        if (!SetSSL(m_params)) {
            SetLocalError(CR_SSL_CONNECTION_ERROR, "SSL connection error: The TLS settings could not be prepared");
        } else {
            ok = RealConnect(m_params.GetHost(), m_params.GetUser(), m_params.GetPassword(), m_params.GetPort(),
                             connectTimeout, clientFlags, readTimeout);
            // With a CA the connector refuses a server without TLS before the login; without one
            // it would go on in the clear, so a plain session is closed here before any use.
            const char* cipher = ok ? mysql_get_ssl_cipher(m_mysql) : nullptr;
            if (ok && (!cipher || !*cipher)) {
                ok = 0;
                mysql_close(m_mysql);
                m_mysql = mysql_init(nullptr);
                SetLocalError(CR_SSL_CONNECTION_ERROR,
                              "SSL connection error: The server does not support TLS; the connection was closed");
                LogConnectorError(__LINE__);
            }
        }
        // The key material exists only for the moment of connecting, whatever the outcome.
        m_params.GetSslSettings()->RemoveTempFiles();
        break;

    default: {
        qxString message;
        message.Sprintf("Connect: Unknown connection type %d", m_params.GetConnectionType());
        LogError(__LINE__, -1, message.GetText());
        break;
    }
    }

    if (!ok) {
        delete m_tunnel;
        m_tunnel = nullptr;
        return 0;
    }
    // A new session starts with the server's global value, which is what was last published
    // (a change since then is published by the next round and followed then).
    m_addressKey = AddressKey(m_params);
    m_longQueryTime = PublishedLongQueryTime(m_addressKey, m_longQueryTimeSeen);
    return 1;
}

void qxMysql::FollowGlobalLongQueryTime(const qxMysqlParams& params, const char* seconds) {
    if (!IsSecondsText(seconds)) return;
    const std::string key = AddressKey(params);
    std::lock_guard<std::mutex> guard(s_longQueryTimeLock);
    std::string& value = s_longQueryTimes[key];
    if (value == seconds) return;
    value = seconds;
    s_longQueryTimeGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void qxMysql::ClearGlobalLongQueryTimesForTest() {
    std::lock_guard<std::mutex> guard(s_longQueryTimeLock);
    s_longQueryTimes.clear();
    s_longQueryTimeGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void qxMysql::WatchStatements(StatementCheck known) { s_statementCheck.store(known, std::memory_order_release); }

std::vector<std::string> qxMysql::TakeUnknownStatements() {
    std::lock_guard<std::mutex> guard(s_unknownLock);
    std::vector<std::string> out;
    out.swap(s_unknownStatements);
    return out;
}

void qxMysql::FollowLongQueryTime() {
    uint64_t generation = 0;
    const std::string wanted = PublishedLongQueryTime(m_addressKey, generation);
    if (wanted.empty() || SameSeconds(wanted, m_longQueryTime) || m_addressKey.empty()) {
        m_longQueryTimeSeen = generation;
        return;
    }
    if (m_longQueryTime.empty()) {
        // The session connected before its server's value was published: it holds the global
        // value of that moment, which is most often the one published since. Read it first.
        WatchStatement(kSessionLongQueryTimeSql, strlen(kSessionLongQueryTimeSql));
        if (mysql_real_query(m_mysql, kSessionLongQueryTimeSql, strlen(kSessionLongQueryTimeSql)) != 0) {
            if (mysql_errno(m_mysql) < 2000) {
                m_longQueryTimeSeen = generation;
                LogConnectorError(__LINE__);
            }
            return;
        }
        MYSQL_RES* result = mysql_store_result(m_mysql);
        MYSQL_ROW row = result ? mysql_fetch_row(result) : nullptr;
        std::string session = row && row[0] && IsSecondsText(row[0]) ? row[0] : "";
        if (result) mysql_free_result(result);
        if (session.empty()) {
            m_longQueryTimeSeen = generation;
            return;
        }
        m_longQueryTime = session;
        if (SameSeconds(wanted, m_longQueryTime)) {
            m_longQueryTimeSeen = generation;
            return;
        }
    }
    // The value passed IsSecondsText when it was published: digits and one dot, nothing else.
    const std::string sql = kFollowLongQueryTimeSql + wanted;
    WatchStatement(sql.data(), sql.size());
    if (mysql_real_query(m_mysql, sql.data(), static_cast<unsigned long>(sql.size())) == 0) {
        m_longQueryTime = wanted;
        m_longQueryTimeSeen = generation;
        return;
    }
    // A refusal by the server is not asked again until the value changes; a client-side
    // failure (a lost connection) is tried again before the next statement.
    const unsigned error = mysql_errno(m_mysql);
    if (error < 2000) {
        m_longQueryTimeSeen = generation;
        LogConnectorError(__LINE__);
    }
}

int qxMysql::RealConnect(const char* host, const char* user, const char* password, int port, int connectTimeout,
                         unsigned long clientFlags, int readTimeout) {
    struct Option {
        mysql_option option;
        const void* value;
        const char* name;
    };
    unsigned int connectSeconds = static_cast<unsigned int>(connectTimeout);
    unsigned int ioSeconds = static_cast<unsigned int>(readTimeout);
    unsigned int noLocalFiles = 0;
    const Option options[] = {
        {MYSQL_OPT_CONNECT_TIMEOUT, &connectSeconds, "MYSQL_OPT_CONNECT_TIMEOUT"},
        {MYSQL_OPT_READ_TIMEOUT, &ioSeconds, "MYSQL_OPT_READ_TIMEOUT"},
        {MYSQL_OPT_WRITE_TIMEOUT, &ioSeconds, "MYSQL_OPT_WRITE_TIMEOUT"},
        {MYSQL_PLUGIN_DIR, MARIADB_PLUGINDIR, "MYSQL_PLUGIN_DIR"},
        // A monitored server never gets to read files of this host.
        {MYSQL_OPT_LOCAL_INFILE, &noLocalFiles, "MYSQL_OPT_LOCAL_INFILE"},
        // Only methods that never put the password on the wire in the clear: a server
        // asking for "mysql_clear_password" or "dialog" is refused; the SHA-2 methods only
        // through this file's plug-ins, which take no RSA key from the server.
        {MARIADB_OPT_RESTRICTED_AUTH,
         s_ownShaPlugins ? "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519"
                         : "mysql_native_password,client_ed25519",
         "MARIADB_OPT_RESTRICTED_AUTH"},
    };
    for (const Option& o : options) {
        if (mysql_optionsv(m_mysql, o.option, o.value) != 0) {
            qxString message;
            message.Sprintf("RealConnect: The connector refused the option %s", o.name);
            LogError(__LINE__, -1, message.GetText());
        }
    }

    const unsigned int portNumber = static_cast<unsigned int>(port < 0 ? 0 : port);
    const int connected = m_stopEvent ? ConnectCancellable(host, user, password, portNumber, clientFlags)
                                       : mysql_real_connect(m_mysql, host, user, password, nullptr, portNumber, nullptr,
                                                            clientFlags) != nullptr;
    if (!connected) {
        LogConnectorError(__LINE__);
        return 0;
    }
    return 1;
}

int qxMysql::ConnectCancellable(const char* host, const char* user, const char* password, unsigned int port,
                                unsigned long clientFlags) {
    if (mysql_optionsv(m_mysql, MYSQL_OPT_NONBLOCK, 0) != 0) {
        // Without the non-blocking context the connect can only wait for its time-out.
        LogError(__LINE__, -1, "RealConnect: The connector refused the option MYSQL_OPT_NONBLOCK");
        return mysql_real_connect(m_mysql, host, user, password, nullptr, port, nullptr, clientFlags) != nullptr;
    }
    MYSQL* result = nullptr;
    int status = mysql_real_connect_start(&result, m_mysql, host, user, password, nullptr, port, nullptr, clientFlags);
    int stopped = 0;
    while (status) {
        int ready = MYSQL_WAIT_TIMEOUT;
        const int fd = mysql_get_socket(m_mysql);
        if (!stopped && fd >= 0) {
            const short events = static_cast<short>(((status & MYSQL_WAIT_READ) ? POLLIN : 0) |
                                                    ((status & MYSQL_WAIT_WRITE) ? POLLOUT : 0) |
                                                    ((status & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0));
            const int timeoutMs =
                (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(m_mysql)) : -1;
            short revents = 0;
            const int waited = qxWaitSocketOrStop(fd, events, timeoutMs, m_stopEvent, &revents);
            if (waited == 1) {
                ready = ((revents & (POLLIN | POLLHUP | POLLERR)) ? MYSQL_WAIT_READ : 0) |
                        ((revents & (POLLOUT | POLLHUP | POLLERR)) ? MYSQL_WAIT_WRITE : 0) |
                        ((revents & POLLPRI) ? MYSQL_WAIT_EXCEPT : 0);
                ready &= status;
                if (!ready) ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
            } else if (waited == -1) {
                // The thread is being stopped: the socket is shut down and every further wait
                // of the handshake ends as a time-out, so the connector fails at once.
                stopped = 1;
                shutdown(fd, SHUT_RDWR);
            }
        }
        status = mysql_real_connect_cont(&result, m_mysql, ready);
    }
    // The connect was the only call made on the non-blocking stack (a block of about 256 KiB
    // that the connector keeps for the connection's life): it is replaced by a small one now.
    // A later connect on this handle sets up a full one again.
    size_t idleStack = kIdleNonblockStack;
    (void)mysql_optionsv(m_mysql, MYSQL_OPT_NONBLOCK, &idleStack);
    return result != nullptr ? 1 : 0;
}

int qxMysql::SetSSL(qxMysqlParams& params) {
    qxMysqlSslParams* ssl = params.GetSslSettings();
    ssl->SetLogger(m_logger, &m_serverName);

    const char* caPath = nullptr;
    const char* keyPath = nullptr;
    const char* certPath = nullptr;
    const int haveCA = ssl->GetCACert()[0] != 0;
    if (haveCA && !ssl->CreateCACertFile(caPath)) return 0;
    if (ssl->GetUseClientCert() == 1) {
        if (!ssl->GetClientKey()[0] || !ssl->GetClientCert()[0]) {
            LogError(__LINE__, -1, "SetSSL: The client certificate or its key is empty");
            return 0;
        }
        if (!ssl->CreateClientKeyFile(keyPath) || !ssl->CreateClientCertFile(certPath)) return 0;
    }
    const char* cipher = ssl->GetCipher()[0] ? ssl->GetCipher() : nullptr;

    my_bool enforce = 1;
    my_bool verify = haveCA ? 1 : 0;
    struct Option {
        mysql_option option;
        const void* value;
        const char* name;
    };
    // Every option is set, also to none, so that a reused handle keeps nothing of an earlier
    // connect.
    const Option options[] = {
        {MYSQL_OPT_SSL_KEY, keyPath, "MYSQL_OPT_SSL_KEY"},
        {MYSQL_OPT_SSL_CERT, certPath, "MYSQL_OPT_SSL_CERT"},
        {MYSQL_OPT_SSL_CA, caPath, "MYSQL_OPT_SSL_CA"},
        {MYSQL_OPT_SSL_CAPATH, nullptr, "MYSQL_OPT_SSL_CAPATH"},
        {MYSQL_OPT_SSL_CIPHER, cipher, "MYSQL_OPT_SSL_CIPHER"},
        {MYSQL_OPT_SSL_ENFORCE, &enforce, "MYSQL_OPT_SSL_ENFORCE"},
        {MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify, "MYSQL_OPT_SSL_VERIFY_SERVER_CERT"},
    };
    for (const Option& o : options) {
        if (mysql_optionsv(m_mysql, o.option, o.value) != 0) {
            qxString message;
            message.Sprintf("SetSSL: The connector refused the option %s", o.name);
            LogError(__LINE__, -1, message.GetText());
            return 0;
        }
    }

    if (!haveCA) {
        const std::string key = m_serverName.GetText();
        bool first;
        {
            std::lock_guard<std::mutex> guard(s_unverifiedLock);
            first = s_unverifiedWarned.insert(key).second;
        }
        if (first)
            LogError(__LINE__, -1,
                     "SetSSL: No CA certificate is set: the connection is encrypted but the server is not "
                     "authenticated");
    }
    return 1;
}

int qxMysql::Execute(const char* sql, int length, int escape) {
    if (!sql) sql = "";
    const size_t n = length < 0 ? strlen(sql) : static_cast<size_t>(length);
    WatchStatement(sql, n);
    return Send(sql, n, escape);
}

int qxMysql::ExecuteOutsideText(const char* sql, int length) {
    if (!sql) sql = "";
    return Send(sql, length < 0 ? strlen(sql) : static_cast<size_t>(length), 0);
}

int qxMysql::Send(const char* sql, size_t n, int escape) {
    m_localError = 0;
    if (!m_mysql) {
        LogError(__LINE__, -2, "Execute: No connection handle");
        return 0;
    }
    // A statement that reads the previous one's diagnostics follows at the next statement
    // instead: a SET in between would clear them.
    if (m_longQueryTimeSeen != s_longQueryTimeGeneration.load(std::memory_order_acquire) &&
        !ReadsDiagnostics(sql, n))
        FollowLongQueryTime();
    int rc;
    if (escape) {
        std::vector<char> escaped(2 * n + 1);
        unsigned long m = mysql_real_escape_string(m_mysql, escaped.data(), sql, static_cast<unsigned long>(n));
        rc = mysql_real_query(m_mysql, escaped.data(), m);
    } else {
        rc = mysql_real_query(m_mysql, sql, static_cast<unsigned long>(n));
    }
    if (rc != 0) {
        LogConnectorError(__LINE__);
        return 0;
    }
    return 1;
}

MYSQL_RES* qxMysql::StoreResult() {
    m_result = m_mysql ? mysql_store_result(m_mysql) : nullptr;
    m_row = nullptr;
    return m_result;
}

void qxMysql::FreeResult(MYSQL_RES* result) {
    if (result) {
        if (result == m_result) {
            m_result = nullptr;
            m_row = nullptr;
        }
        mysql_free_result(result);
        return;
    }
    if (m_result) mysql_free_result(m_result);
    m_result = nullptr;
    m_row = nullptr;
}

int qxMysql::FetchRow() {
    m_row = m_result ? mysql_fetch_row(m_result) : nullptr;
    return m_row ? 1 : 0;
}

const char* qxMysql::GetValue(int column) const {
    if (!m_row || !m_result || column < 0 || static_cast<unsigned>(column) >= mysql_num_fields(m_result))
        return nullptr;
    return m_row[column];
}

uint64_t qxMysql::GetNumRows(MYSQL_RES* result) const {
    MYSQL_RES* r = result ? result : m_result;
    return r ? static_cast<uint64_t>(mysql_num_rows(r)) : 0;
}

unsigned qxMysql::GetNumFields(MYSQL_RES* result) const {
    MYSQL_RES* r = result ? result : m_result;
    return r ? mysql_num_fields(r) : 0;
}

int qxMysql::GetFieldName(int column, qxString& name, MYSQL_RES* result) const {
    MYSQL_RES* r = result ? result : m_result;
    if (!r || column < 0 || static_cast<unsigned>(column) >= mysql_num_fields(r)) return 0;
    MYSQL_FIELD* field = mysql_fetch_field_direct(r, static_cast<unsigned>(column));
    if (!field || !field->name) return 0;
    name.SetAs(field->name);
    return 1;
}

int qxMysql::GetColumnIndex(const char* name) const {
    if (!m_result || !name) return -1;
    unsigned count = mysql_num_fields(m_result);
    MYSQL_FIELD* fields = mysql_fetch_fields(m_result);
    if (!fields) return -1;
    for (unsigned i = 0; i < count; ++i)
        if (fields[i].name && strcasecmp(fields[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

void qxMysql::DataSeek(uint64_t row) {
    if (m_result) mysql_data_seek(m_result, static_cast<my_ulonglong>(row));
}

uint64_t qxMysql::GetAffectedRows() { return m_mysql ? static_cast<uint64_t>(mysql_affected_rows(m_mysql)) : 0; }

int qxMysql::NextResult() { return m_mysql ? mysql_next_result(m_mysql) : -1; }

void qxMysql::SetLocalError(int number, const char* text) {
    m_localError = number;
    m_localErrorText.SetAs(text);
}

int qxMysql::GetErrorNumber() {
    if (m_tunnelFailed)
        m_lastError = QX_MYSQL_TUNNEL_ERROR;
    else if (m_localError)
        m_lastError = m_localError;
    else
        m_lastError = m_mysql ? static_cast<int>(mysql_errno(m_mysql)) : 0;
    return m_lastError;
}

const char* qxMysql::GetErrorText() {
    if (m_tunnelFailed)
        m_errorText.SetAs(QX_MYSQL_TUNNEL_ERROR_TEXT);
    else if (m_localError)
        m_errorText.SetAs(m_localErrorText);
    else
        m_errorText.SetAs(m_mysql ? mysql_error(m_mysql) : "");
    return m_errorText.GetText();
}

const char* qxMysql::GetServerInfo() {
    m_serverInfo.SetAs(InfoText());
    return m_serverInfo.GetText();
}

unsigned long qxMysql::GetThreadId() { return m_mysql ? mysql_thread_id(m_mysql) : 0; }

int qxMysql::SetNames(const char* charset) {
    if (!IsCharsetName(charset)) {
        LogError(__LINE__, -1, "SetNames: Not a character set name");
        return 0;
    }
    qxString sql;
    sql.Sprintf("Set names '%s'", charset);
    if (!Execute(sql.GetText(), static_cast<int>(sql.GetLength()), 0)) return 0;
    StoreResult();
    return 1;
}

// ------------------------------------------------------------------------------ versions

void qxMysql::SetServerInfoForTest(unsigned long version, const char* info, const char* type) {
    m_testOverride = info != nullptr;
    m_testVersion = version;
    m_testInfo.SetAs(info ? info : "");
    m_testType.SetAs(type ? type : "");
}

const char* qxMysql::InfoText() {
    if (m_testOverride) return m_testInfo.GetText();
    const char* info = m_mysql ? mysql_get_server_info(m_mysql) : nullptr;
    return info ? info : "";
}

long qxMysql::VersionNumber() {
    unsigned long v = m_testOverride ? m_testVersion : (m_mysql ? mysql_get_server_version(m_mysql) : 0);
    if (v == 0) {
        long parts[3];
        ParseVersionText(InfoText(), parts);
        return parts[0] * 10000 + parts[1] * 100 + parts[2];
    }
    return static_cast<long>(v);
}

long qxMysql::GetServerVersion(qxString& out) {
    long v = VersionNumber();
    out.Sprintf("%ld", v);
    return v;
}

int qxMysql::CheckVersionSupported(qxString& message) {
    long v = VersionNumber();
    if (v > 40099) return 1;
    qxString version;
    version.Sprintf("%d.%d", static_cast<int>(v / 10000), static_cast<int>((v % 10000) / 100));
    if (v % 100 > 0) version.AddSprintf(".%d", static_cast<int>(v % 100));
    message.Sprintf("This is a %s server and is not supported. Only servers from 4.1 are supported", version.GetText());
    return 0;
}

int qxMysql::IsMariaDB() {
    const char* type;
    if (m_testOverride) {
        type = m_testType.GetText();
    } else {
        // Before a connect the connector knows no server.
        if (!m_mysql || !mysql_get_server_info(m_mysql)) return 0;
        type = mysql_get_server_name(m_mysql);
    }
    return type && *type && strcasecmp(type, "MariaDB") == 0 ? 1 : 0;
}

int qxMysql::IsVersion402OrLater() {
    if (VersionNumber() > 40099) return 1;
    long parts[3];
    ParseVersionText(InfoText(), parts);
    return parts[0] == 4 && parts[1] == 0 && parts[2] >= 2 ? 1 : 0;
}

int qxMysql::IsVersion41OrLater() { return VersionNumber() > 40099; }
int qxMysql::IsVersion412OrLater() { return VersionNumber() > 40101; }
int qxMysql::IsVersion50OrLater() { return VersionNumber() > 49999; }
int qxMysql::IsVersion515OrLater() { return VersionNumber() > 50104; }
int qxMysql::IsVersion516OrLater() { return VersionNumber() > 50105; }
int qxMysql::IsVersion563OrLater() { return VersionNumber() > 50602; }
int qxMysql::IsVersion5614OrLater() { return VersionNumber() > 50613; }
int qxMysql::IsVersion57OrLater() { return VersionNumber() > 50699; }
int qxMysql::IsVersion576OrLater() { return VersionNumber() > 50705; }
int qxMysql::IsVersion5721OrLater() { return VersionNumber() > 50720; }
int qxMysql::IsVersion80OrLater() { return VersionNumber() > 79999; }
int qxMysql::IsVersion84OrLater() { return VersionNumber() > 80399; }
int qxMysql::IsMariaDB1051OrLater() { return IsMariaDB() && VersionNumber() > 100500; }
int qxMysql::IsMariaDB1052OrLater() { return IsMariaDB() && VersionNumber() > 100501; }

int qxMysql::IsVersionAtLeast(int major, int minor, int patch) {
    long parts[3];
    ParseVersionText(InfoText(), parts);
    if (parts[0] != major) return parts[0] > major;
    if (parts[1] != minor) return parts[1] > minor;
    return parts[2] >= patch;
}
