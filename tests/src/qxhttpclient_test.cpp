// qxHttpClient against the HTTP(S) stand-ins: error statuses keep their body, redirects are
// limited to five and to http/https, headers go with one request, POST bodies and their
// length, answers written to private files, time-outs, and TLS verified against the CA given
// directly or through the "Outbound_ca_file" INI key.
#include "tests/common/jsontest.h"
#include "tests/common/scopedenv.h"
#include "tests/common/ports.h"
#include "src/qxhttpclient.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxutil.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"

namespace {

using qvtest::Peer;

// The process calls curl_global_init at start-up; the tests do it once for themselves.
class CurlEnvironment : public ::testing::Environment {
public:
    // GoogleTest calls this once before the first test and TearDown after the last, so the clients
    // of all tests in the process share one set-up of libcurl. The framework owns the environment
    // object registered below and deletes it.
    void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
    void TearDown() override { curl_global_cleanup(); }
};
::testing::Environment* const g_curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

using qvtest::ParseJson;

std::vector<Json::Value> Records(const std::string& name) {
    std::vector<Json::Value> out;
    for (const std::string& line : qvtest::HttpRecord(name)) out.push_back(ParseJson(line));
    return out;
}

// A loopback listener whose connections complete (the kernel accepts them) and never answer.
struct SilentListener {
    int fd = -1;
    int port = 0;
    SilentListener() {
        fd = qvtest::ListenOnLoopback(8, port);
    }
    ~SilentListener() {
        if (fd >= 0) close(fd);
    }
};

// A TLS server of the test on 127.0.0.1 with a self-signed certificate for "localhost" and
// 127.0.0.1; it takes one handshake at a time and answers nothing after it.
class SelfSignedTlsServer {
public:
    // Builds the key and certificate first, then the TLS context, then the listening socket, and
    // starts the thread last, because Serve uses m_ctx and m_fd at once.
    SelfSignedTlsServer() {
        // OpenSSL writes to the socket with write(): a client that hangs up after refusing the
        // certificate must not end the test process.
        signal(SIGPIPE, SIG_IGN);
        m_key = EVP_EC_gen("P-256");
        m_cert = X509_new();
        // The version field counts from zero, so 2 means X.509 version 3, which the extension
        // added below needs.
        X509_set_version(m_cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(m_cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(m_cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(m_cert), 86400);
        X509_NAME* name = X509_get_subject_name(m_cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                   0);
        X509_set_issuer_name(m_cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, m_cert, m_cert, nullptr, nullptr, 0);
        // Both the host name and the address are listed, so a client that reaches the server
        // either way finds a matching name and can refuse it for lack of trust alone.
        if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
            // X509_add_ext stores a copy, so the extension made here is still ours to free; -1
            // appends it at the end.
            X509_add_ext(m_cert, san, -1);
            X509_EXTENSION_free(san);
        }
        X509_set_pubkey(m_cert, m_key);
        // Signing comes last because the signature covers the fields set before it; a later change
        // to the certificate would make it invalid.
        X509_sign(m_cert, m_key, EVP_sha256());
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(m_ctx, m_cert);
        SSL_CTX_use_PrivateKey(m_ctx, m_key);

        m_fd = qvtest::ListenOnLoopback(4, m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~SelfSignedTlsServer() {
        // The thread must have ended before the socket and the context it uses are released. Serve
        // tests m_stop between polls of at most 50 ms, so an idle server joins quickly.
        m_stop = true;
        m_thread.join();
        close(m_fd);
        SSL_CTX_free(m_ctx);
        X509_free(m_cert);
        EVP_PKEY_free(m_key);
    }
    int Port() const { return m_port; }
    int Handshakes() const { return m_handshakes; }
    // The certificate in PEM, to trust it explicitly.
    std::string Pem() const {
        // The memory BIO owns the bytes that data points to, so they are copied into the string
        // before the BIO is freed.
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, m_cert);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(n));
        BIO_free(bio);
        return pem;
    }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The 50 ms limit is what lets the loop come back to m_stop when no client connects.
            // accept is reached only when a connection is waiting, so it does not hold up the
            // shutdown.
            if (poll(&p, 1, 50) != 1) continue;
            const int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, c);
            // Counted before SSL_accept, so handshakes that the client breaks off count too. A
            // client must have received the certificate to refuse it, so the count is already
            // raised when its request fails.
            ++m_handshakes;
            if (SSL_accept(ssl) == 1) {
                // Read the request, answer with a fixed reply.
                char buffer[4096];
                SSL_read(ssl, buffer, sizeof buffer);
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nself";
                SSL_write(ssl, reply, sizeof reply - 1);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(c);
        }
    }

    EVP_PKEY* m_key = nullptr;
    X509* m_cert = nullptr;
    SSL_CTX* m_ctx = nullptr;
    int m_fd = -1;
    int m_port = 0;
    // Atomic because the serving thread and the test thread both use m_handshakes and m_stop
    // without a lock.
    std::atomic<int> m_handshakes{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Lists the full paths found in the process's temporary directory. With the error_code form of the
// iterator a directory that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> TempDirEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(GetProcessTempDir(), ec))
        names.push_back(e.path().string());
    return names;
}

// Gives each test a name of its own at the HTTP peer: rules are stored, URLs built and requests
// recorded under m_name, so tests do not see one another's requests. The redirect tests take a new
// name per case, to start each with an empty record.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PEER("http");
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string base = std::string(info->test_suite_name()) + "-" + info->name();
        // The name becomes one segment of the URL path, so characters other than letters, digits
        // and '-' are replaced. The cast is needed because isalnum is undefined for negative char
        // values.
        for (char& c : base)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
        m_name = qvtest::UniqueName(base);
    }
    std::string Url(const std::string& path, bool https = false) const { return qvtest::HttpUrl(m_name, https, path); }
    void Rules(const std::string& json) { ASSERT_TRUE(qvtest::SetHttpRules(m_name, json)); }

    std::string m_name;
};

// An error status still counts as an answer: Request returns 1 and keeps body and status.
// RequestToFile differs, as it returns 0 for a 404 or 503.
TEST_F(HttpClientTest, ErrorStatusGivesOneWithBodyAndStatus) {
    Rules(R"([{"path": "/boom", "status": 500, "body": "database on fire"},
              {"path": "/fine", "status": 200, "body": "ok"}])");
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        qxHttpClient client;
        client.SetCaFile(Peer("CA_CERT").c_str());
        ASSERT_EQ(1, client.Request(Url("/boom", https).c_str(), "GET", nullptr)) << client.GetErrorText();
        EXPECT_STREQ("database on fire", client.GetResponse());
        EXPECT_EQ(500, client.GetStatus());
        // The same object serves the next request with a fresh answer.
        ASSERT_EQ(1, client.Request(Url("/fine", https).c_str(), "get", nullptr)) << client.GetErrorText();
        EXPECT_STREQ("ok", client.GetResponse());
        EXPECT_EQ(200, client.GetStatus());
    }
}

// Rules for a chain /hop/1 -> /hop/2 -> ... -> /hop/<hops+1>, which answers "arrived".
std::string ChainRules(const std::string& name, int hops) {
    // With hops 1 this gives two rules: /hop/1 answers 302 with a Location ending in /hop/2, and
    // /hop/2 answers 200 "arrived". The anchors ^ and $ keep the rule for /hop/1 from matching
    // /hop/10 as well.
    std::string rules = "[";
    for (int i = 1; i <= hops; ++i)
        rules += R"({"regex": "^/hop/)" + std::to_string(i) + R"($", "status": 302, "headers": {"Location": "/t/)" +
                 name + "/hop/" + std::to_string(i + 1) + R"("}, "body": "moved"},)";
    rules += R"({"regex": "^/hop/)" + std::to_string(hops + 1) + R"($", "status": 200, "body": "arrived"}])";
    return rules;
}

TEST_F(HttpClientTest, RedirectsAreFollowedFiveTimesAtMost) {
    struct Case {
        int hops;
        int result;
    };
    for (const Case& c : {Case{1, 1}, Case{5, 1}, Case{6, 0}}) {
        SCOPED_TRACE("hops " + std::to_string(c.hops));
        m_name = qvtest::UniqueName("redirect-chain");
        Rules(ChainRules(m_name, c.hops));
        qxHttpClient client;
        EXPECT_EQ(c.result, client.Request(Url("/hop/1").c_str(), "GET", nullptr)) << client.GetErrorText();
        if (c.result) {
            EXPECT_STREQ("arrived", client.GetResponse());
            EXPECT_EQ(200, client.GetStatus());
            // One request for the start plus one per redirect: 5 hops give 6 records. With 6 hops
            // the client stops at the redirect answered by /hop/6, so /hop/7 is not requested.
            EXPECT_EQ(static_cast<size_t>(c.hops + 1), qvtest::HttpRecord(m_name).size());
        } else {
            EXPECT_EQ(CURLE_TOO_MANY_REDIRECTS, client.GetLastCode());
            EXPECT_STRNE("", client.GetErrorText());
            EXPECT_STREQ("", client.GetResponse());
            // Five redirects were followed; the sixth was not.
            EXPECT_EQ(6u, qvtest::HttpRecord(m_name).size());
        }
    }
}

// The peer answers the first request, but its Location leads to a scheme outside http and https.
// The client then reports an unsupported protocol, and the body "moved" of the redirect must not
// be left as the response.
TEST_F(HttpClientTest, RedirectToAnotherSchemeFails) {
    for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1:21/x", "gopher://127.0.0.1/x"}) {
        SCOPED_TRACE(target);
        m_name = qvtest::UniqueName("redirect-scheme");
        Rules(std::string(R"([{"path": "/away", "status": 302, "headers": {"Location": ")") + target +
              R"("}, "body": "moved"}])");
        qxHttpClient client;
        EXPECT_EQ(0, client.Request(Url("/away").c_str(), "GET", nullptr));
        EXPECT_EQ(CURLE_UNSUPPORTED_PROTOCOL, client.GetLastCode()) << client.GetErrorText();
        EXPECT_STREQ("", client.GetResponse());
    }
}

TEST_F(HttpClientTest, UnreachablePortGivesZeroAndLibcurlText) {
    qxHttpClient client;
    // Nothing is expected to listen on this port, so the connection is refused. With no reply at
    // all the status stays 0.
    const std::string url = "http://127.0.0.1:" + std::to_string(qvtest::FreeLoopbackPort()) + "/x";
    EXPECT_EQ(0, client.Request(url.c_str(), "GET", nullptr));
    EXPECT_EQ(CURLE_COULDNT_CONNECT, client.GetLastCode());
    EXPECT_STRNE("", client.GetErrorText());
    EXPECT_STREQ("", client.GetResponse());
    EXPECT_EQ(0, client.GetStatus());
}

TEST_F(HttpClientTest, RequestsThatAreNeverSent) {
    // A rule without path or regex answers whatever path is asked, so a request that slipped
    // through would succeed and show up in the record checked at the end.
    Rules(R"([{"status": 200, "body": "ok"}])");
    qxHttpClient client;
    EXPECT_EQ(0, client.Request(Url("/x").c_str(), "PUT", "body"));
    EXPECT_STREQ("Unsupported method", client.GetErrorText());
    EXPECT_EQ(0, client.Request("", "GET", nullptr));
    EXPECT_EQ(0, client.Request(nullptr, "GET", nullptr));
    // A header line that would start another header is refused.
    EXPECT_EQ(0, client.AddHeader("X-A: 1\r\nX-Injected: 2"));
    EXPECT_EQ(0, client.AddHeader(""));
    EXPECT_TRUE(qvtest::HttpRecord(m_name).empty());
}

TEST_F(HttpClientTest, HeadersGoWithOneRequestOnly) {
    Rules(R"([{"status": 200, "body": "ok"}])");
    qxHttpClient client;
    ASSERT_EQ(1, client.AddHeader("X-Qv-Once: first"));
    ASSERT_EQ(1, client.Request(Url("/one").c_str(), "GET", nullptr)) << client.GetErrorText();
    ASSERT_EQ(1, client.Request(Url("/two").c_str(), "POST", "x")) << client.GetErrorText();
    const std::vector<Json::Value> records = Records(m_name);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("first", records[0]["headers"]["X-Qv-Once"].asString());
    // The first request must use up the header list, or this one would repeat it. isMember tells a
    // missing header from one sent empty.
    EXPECT_FALSE(records[1]["headers"].isMember("X-Qv-Once"));
}

TEST_F(HttpClientTest, PostSendsItsBodyWithOneContentLength) {
    Rules(R"([{"status": 200, "body": "ok"}])");
    qxHttpClient client;
    // An empty and a null body are to give the same request: a POST that states Content-Length 0
    // once, rather than leaving it out.
    ASSERT_EQ(1, client.Request(Url("/empty").c_str(), "POST", "")) << client.GetErrorText();
    ASSERT_EQ(1, client.Request(Url("/null").c_str(), "post", nullptr)) << client.GetErrorText();
    // The two bytes c3 a9 are one character in UTF-8, so this text has 9 characters but 10 bytes,
    // and 10 is the length expected below.
    ASSERT_EQ(1, client.Request(Url("/text").c_str(), "POST", "{\"a\":\"\xc3\xa9\"}")) << client.GetErrorText();
    // A GET after a POST sends no body, whatever body is given.
    ASSERT_EQ(1, client.Request(Url("/get").c_str(), "GET", "ignored")) << client.GetErrorText();
    const std::vector<Json::Value> r = Records(m_name);
    ASSERT_EQ(4u, r.size());
    for (int i : {0, 1}) {
        EXPECT_EQ("POST", r[i]["method"].asString());
        // Repeated headers would be recorded joined ("0, 0").
        EXPECT_EQ("0", r[i]["headers"]["Content-Length"].asString()) << r[i];
        EXPECT_EQ("", r[i]["body"].asString());
    }
    EXPECT_EQ("10", r[2]["headers"]["Content-Length"].asString());  // bytes, not characters
    EXPECT_EQ("{\"a\":\"\xc3\xa9\"}", r[2]["body"].asString());
    EXPECT_EQ("GET", r[3]["method"].asString());
    EXPECT_FALSE(r[3]["headers"].isMember("Content-Length"));
    EXPECT_EQ("", r[3]["body"].asString());
}

TEST_F(HttpClientTest, RequestToFileWritesAPrivateFile) {
    std::string big(300000, 'x');
    // Each 97th byte becomes a letter that depends on its position (index 0 gives 'a', 97 gives
    // 't'), so a lost, repeated or swapped piece of the file would show. Letters alone need no
    // escaping in the JSON rule.
    for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
    Rules(R"([{"path": "/data", "status": 200, "body": ")" + big + R"("},
              {"path": "/moved", "status": 302, "headers": {"Location": "/t/)" + m_name + R"(/data"}},
              {"path": "/gone", "status": 404, "body": "not here"},
              {"path": "/broken", "status": 503, "body": "down"}])");
    qxHttpClient client;
    for (const char* path : {"/data", "/moved"}) {
        SCOPED_TRACE(path);
        char file[300] = "unchanged";
        ASSERT_EQ(1, client.RequestToFile(Url(path).c_str(), "GET", nullptr, file)) << client.GetErrorText();
        EXPECT_EQ(std::string(GetProcessTempDir()), std::filesystem::path(file).parent_path().string());
        struct stat st;
        ASSERT_EQ(0, stat(file, &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_EQ(big, qvtest::ReadFile(file));
        EXPECT_STREQ("", client.GetResponse());
        EXPECT_EQ(0, RemoveFile(file));
    }
    // Taken after the files of the successful requests were removed; the same list at the end
    // shows that failed downloads leave no file behind.
    const std::vector<std::string> before = TempDirEntries();
    for (const char* path : {"/gone", "/broken"}) {
        SCOPED_TRACE(path);
        char file[300] = "unchanged";
        EXPECT_EQ(0, client.RequestToFile(Url(path).c_str(), "GET", nullptr, file));
        EXPECT_STREQ("", file);
        EXPECT_EQ(std::string(path) == "/gone" ? 404 : 503, client.GetStatus());
        EXPECT_NE(nullptr, strstr(client.GetErrorText(), "HTTP status")) << client.GetErrorText();
    }
    char file[300] = "unchanged";
    const std::string closed = "http://127.0.0.1:" + std::to_string(qvtest::FreeLoopbackPort()) + "/x";
    EXPECT_EQ(0, client.RequestToFile(closed.c_str(), "GET", nullptr, file));
    EXPECT_STREQ("", file);
    EXPECT_EQ(before, TempDirEntries());
}

TEST_F(HttpClientTest, ServerThatNeverAnswersIsGivenUp) {
    SilentListener silent;
    ASSERT_NE(0, silent.port);
    qxHttpClient client;
    // The connection itself succeeds in the kernel, so the time runs out while waiting for the
    // reply. Limits this short keep the test to a few seconds.
    client.SetTimeouts(2000, 1500);
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/stall";
    EXPECT_EQ(0, client.Request(url.c_str(), "GET", nullptr));
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, client.GetLastCode()) << client.GetErrorText();
    EXPECT_STRNE("", client.GetErrorText());
}

TEST_F(HttpClientTest, HttpsIsVerified) {
    Rules(R"([{"path": "/secure", "status": 200, "body": "trusted"}])");
    const std::string port = Peer("HTTPS_PORT");
    struct Case {
        const char* what;
        std::string ca;    // "" = the system's CAs only
        std::string host;  // host name in the URL
        int result;
    };
    const Case cases[] = {
        {"test CA", Peer("CA_CERT"), "localhost", 1},
        {"test CA, address", Peer("CA_CERT"), "127.0.0.1", 1},
        {"system CAs only", "", "localhost", 0},
        {"another CA", Peer("OTHER_CA_CERT"), "localhost", 0},
        {"name not in the certificate", Peer("CA_CERT"), "qorval-mismatch.test", 0},
        {"missing CA file", "/nonexistent/ca.pem", "localhost", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxHttpClient client;
        client.SetCaFile(c.ca.c_str());
        // The entry has libcurl's form host:port:address. It leads the foreign name to the same
        // server without DNS, so that case fails on the name check alone; the other hosts are not
        // affected.
        client.AddResolve(("qorval-mismatch.test:" + port + ":127.0.0.1").c_str());
        const std::string url = "https://" + c.host + ":" + port + "/t/" + m_name + "/secure";
        EXPECT_EQ(c.result, client.Request(url.c_str(), "GET", nullptr)) << client.GetErrorText();
        if (c.result) {
            EXPECT_STREQ("trusted", client.GetResponse());
        } else {
            EXPECT_STRNE("", client.GetErrorText());
            EXPECT_STREQ("", client.GetResponse());
        }
    }
    // A failed handshake sends no request.
    EXPECT_EQ(2u, qvtest::HttpRecord(m_name).size());
}

TEST(HttpClientTls, SelfSignedCertificateFails) {
    SelfSignedTlsServer server;
    ASSERT_NE(0, server.Port());
    const std::string url = "https://localhost:" + std::to_string(server.Port()) + "/";
    // The empty entry means a client without a CA file of its own, the other one that trusts the
    // test CA, which did not issue this certificate. Both must refuse.
    for (const char* ca : {"", "test CA"}) {
        SCOPED_TRACE(*ca ? ca : "system CAs");
        qxHttpClient client;
        if (*ca) client.SetCaFile(qvtest::Peer("CA_CERT").c_str());
        EXPECT_EQ(0, client.Request(url.c_str(), "GET", nullptr));
        EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, client.GetLastCode()) << client.GetErrorText();
    }
    EXPECT_EQ(2, server.Handshakes());
    // Trusted explicitly, the same server is accepted: the refusals above were the check.
    qvtest::TempDir dir("qv-selfsigned");
    qxHttpClient client;
    client.SetCaFile(dir.Write("self.pem", server.Pem()).c_str());
    EXPECT_EQ(1, client.Request(url.c_str(), "GET", nullptr)) << client.GetErrorText();
    EXPECT_STREQ("self", client.GetResponse());
}

// The CA file comes from "Qorval.ini" when the object is not given one.
class OutboundCaFileTest : public HttpClientTest {
protected:
    // Points the application data and the program path into a temporary directory, so the settings
    // used during the test are those UseIni writes. The old g_ConfigMgr is kept for TearDown.
    void SetUp() override {
        HttpClientTest::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to look for it
        // and stop too.
        if (IsSkipped()) return;
        ASSERT_FALSE(m_root.path.empty());
        m_appDataEnv.Set("QORVAL_APPDATA", m_root.path.c_str());
        std::filesystem::create_directories(Dir());
        std::filesystem::create_directories(m_root.path + "/bin");
        PathMgr::SetExePathForTest((m_root.path + "/bin/qorval").c_str());
        m_savedConfig = g_ConfigMgr;
    }
    void TearDown() override {
        // The global pointer is put back before m_config is destroyed, so it does not point to a
        // deleted ConfigMgr in between.
        g_ConfigMgr = m_savedConfig;
        m_config.reset();
        PathMgr::SetExePathForTest(nullptr);
        m_appDataEnv.Restore();
    }
    std::string Dir() const { return m_root.path + "/Drevon/Qorval"; }
    void UseIni(const std::string& text) {
        ASSERT_TRUE(qvtest::WriteFileAtomic(Dir() + "/Qorval.ini", text));
        // The ConfigMgr is created after the first file exists. Later calls replace the file but
        // keep the object, so the cases after the first depend on a changed file being noticed
        // through the same ConfigMgr.
        if (!m_config) {
            m_config.reset(new ConfigMgr());
            g_ConfigMgr = m_config.get();
        }
    }

    qvtest::TempDir m_root{"qv-outbound"};
    std::unique_ptr<ConfigMgr> m_config;
    ConfigMgr* m_savedConfig = nullptr;
    qvtest::ScopedEnv m_appDataEnv;
};

TEST_F(OutboundCaFileTest, SettingNamesTheTrustedCa) {
    Rules(R"([{"path": "/secure", "status": 200, "body": "trusted"}])");
    const std::string url = Url("/secure", true);
    struct Case {
        std::string ini;
        int result;
    };
    // The peer's certificate comes from the test CA, so the request succeeds when the key names
    // that file; another CA or no key gives 0.
    const Case cases[] = {
        {"Port=5555\nOutbound_ca_file=" + Peer("CA_CERT") + "\n", 1},
        {"Outbound_ca_file=" + Peer("OTHER_CA_CERT") + "\n", 0},
        {"Port=5555\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        UseIni(c.ini);
        qxString setting;
        qxHttpClient::GetOutboundCaFile(setting);
        qxHttpClient client;
        EXPECT_EQ(c.result, client.Request(url.c_str(), "GET", nullptr)) << client.GetErrorText() << " with \""
                                                                          << setting.GetText() << "\"";
        // An object's own CA file wins over the setting.
        qxHttpClient own;
        own.SetCaFile(Peer("CA_CERT").c_str());
        EXPECT_EQ(1, own.Request(url.c_str(), "GET", nullptr)) << own.GetErrorText();
    }
}

}  // namespace
