// The server form's cloud credential tests against the cloud stand-in: Amazon CloudWatch,
// Google's token and monitoring services and the MariaDB cloud identity and observability
// services; secrets the form leaves masked, and the edit right.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "src/qxgcsclient.h"
#include "web/usermgr.h"
#include "tests/common/testenv.h"
#include "tests/registry/connectionmgr_test_util.h"
#include "tests/src/cloud_test_util.h"

namespace {

using namespace cmtest;
using usertest::Body;

// Marks a secret the user left untouched in the form. The masked test below puts it in place of a
// secret together with name_old; any other text, such as "not-the-secret" in the CloudWatch test,
// goes out as a newly typed secret.
const char kMask[] = "xxxxxxxxx";
// Used in the form, in the stored server and in the scripted metrics. The three must agree, or the
// lookup finds no sample for this data source.
const char kSkySource[] = "dbpgf-qv1/dbpgf-qv1-mdb-ms-0";

// Folds both parts of an envelope into one string, so that a single comparison pins them. The
// response stays JSON text: a string keeps its quotes, and an empty message reads as FAILURE "".
std::string Reply(const std::string& envelope) { return Status(envelope) + " " + Response(envelope); }

// The Content-Type header of a whole HTTP reply.
std::string ContentType(const std::string& reply) {
    // The header is searched by its exact spelling, upper and lower case included.
    const std::string head = "Content-Type: ";
    const size_t at = reply.find(head);
    // With no such header the result is empty, so the callers' test for a prefix at position 0
    // fails instead of passing by chance.
    if (at == std::string::npos) return "";
    // The length is the position of the line end minus the start of the value, so nothing of the
    // next header is taken along.
    return reply.substr(at + head.size(), reply.find("\r\n", at) - at - head.size());
}

class ConnectionMgrCloudCredentials : public ::testing::Test {
protected:
    // The name must exist first, because the base address and through it the configuration are
    // built from it. The Google and MariaDB addresses can carry it in this base; the AWS setting
    // takes the bare origin, which is why the instance identifier has to carry it there.
    void SetUp() override {
        name = qvtest::UniqueName("cmcred");
        const std::string base = cloudtest::BaseUrl(name);
        env.reset(new UserEnv("[GENERAL]\r\nPassword=" + QuickHash("admin pw") + "\r\nAws_monitoring_host=" +
                              cloudtest::Origin() + "\r\nOutbound_ca_file=" + qvtest::Peer("CA_CERT") +
                              "\r\nGcp_token_url=" + base + "/token\r\nGcp_monitoring_url=" + base +
                              "\r\nSky_identity_url=" + base + "\r\nSky_api_url=" + base + "\r\n"));
        ASSERT_TRUE(env->Ok()) << env->Error();
        admin = UserEnv::SessionOf(env->Login("admin", "admin pw"));
        ASSERT_FALSE(admin.empty());
        // A token cached by an earlier test would spare the token request and upset the counts of
        // "gcp-token" records.
        ClearGCSTokenCache();
    }
    // A token obtained here must not answer for a later test.
    void TearDown() override { ClearGCSTokenCache(); }

    // An empty session stands for the admin. A failed login passed in here would therefore run
    // with full rights, so a test with another user has to assert first that its session is not
    // empty.
    std::string Run(const std::string& action, const Fields& form, const std::string& session = "") {
        return Reply(Call(*env, session.empty() ? admin : session, Servers(action, form)));
    }
    // CloudWatch finds the test name in the instance identifier.
    Fields Aws(const std::string& os = "rds", const std::string& ssh = "1") const {
        // The defaults turn OS monitoring through CloudWatch on, which takes both server_os "rds"
        // and ssh_system "1". Changing either one turns it off.
        return {{"server_os", os},
                {"ssh_system", ssh},
                {"aws_dbidentifier", name},
                {"aws_region", "us-east-1"},
                {"aws_access_key", qvtest::Peer("CLOUD_AWS_ACCESS_KEY")},
                {"aws_secret_key", qvtest::Peer("CLOUD_AWS_SECRET")}};
    }
    // The order of the fields matters: the tests take the key file as Gcs()[3].second, so a field
    // inserted before it would hand them the wrong value. The key file names this test's own token
    // address.
    Fields Gcs(const std::string& os = "gcs", const std::string& ssh = "1") const {
        return {{"server_os", os},
                {"ssh_system", ssh},
                {"gcs_instance_name", "qv-instance"},
                {"gcs_private_key_file_content", cloudtest::GcsKeyFile(cloudtest::BaseUrl(name) + "/token")}};
    }
    // As with the other two forms, the defaults ask for OS monitoring from the service; another OS
    // or ssh_system "0" leaves just the token check.
    Fields Sky(const std::string& os = "sky", const std::string& ssh = "1") const {
        return {{"server_os", os}, {"ssh_system", ssh}, {"sky_server_datasource_id", kSkySource}, {"sky_api_key", "sky-key-1"}};
    }
    // Puts a new rule list in place for this test's name. The tests also rely on SetRules to drop
    // the records made so far: they call it with "[]" and then expect counts that start from zero.
    void Rules(const std::vector<Json::Value>& list) {
        Json::Value rules(Json::arrayValue);
        for (const Json::Value& r : list) rules.append(r);
        cloudtest::SetRules(name, rules);
    }

    // Serves as the AWS instance identifier as well as the key for rules and records, so a form
    // with another identifier is no longer tied to this test.
    std::string name;
    std::unique_ptr<UserEnv> env;
    std::string admin;
};

TEST_F(ConnectionMgrCloudCredentials, CloudWatch) {
    QV_REQUIRE_CLOUD();
    Rules({cloudtest::CloudWatchRule("CPUUtilization", "12.5", "Percent")});
    EXPECT_EQ("SUCCESS \"RDS/Aurora credentials valid\"", Run("TestCloudwatchApiCredentials", Aws())) << env->Log();
    const std::vector<Json::Value> sent = cloudtest::Records(name, "cloudwatch");
    // Fatal on a mismatch, because the lines below index the first record.
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(sent[0]["auth"]["ok"].asBool()) << sent[0]["auth"];
    EXPECT_EQ("CPUUtilization", sent[0]["params"]["MetricName"].asString());
    // CloudWatch counts the period in seconds, so the request asks for one average over five
    // minutes.
    EXPECT_EQ("300", sent[0]["params"]["Period"].asString());
    EXPECT_EQ("Average", sent[0]["params"]["Statistics.member.1"].asString());

    // A wrong secret: the stand-in refuses the signature and the client's text is the answer.
    Fields wrong = Aws();
    Set(wrong, "aws_secret_key", "not-the-secret");
    const std::string refused = Run("TestCloudwatchApiCredentials", wrong);
    EXPECT_EQ(0u, refused.find("FAILURE \"Code: SignatureDoesNotMatch, Error: ")) << refused;

    // Without OS monitoring from CloudWatch nothing is asked and the text is empty.
    cloudtest::SetRules(name, "[]");
    // One case per way to be off: the switch at 0, another OS with the switch on, and no OS at
    // all.
    for (const Fields& off : {Aws("rds", "0"), Aws("linux", "1"), Aws("", "1")})
        EXPECT_EQ("FAILURE \"\"", Run("TestCloudwatchApiCredentials", off));
    EXPECT_TRUE(cloudtest::Records(name).empty());
}

TEST_F(ConnectionMgrCloudCredentials, GoogleCloudSql) {
    QV_REQUIRE_CLOUD();
    // A key file without its token endpoint.
    Json::Value key;
    // Parsing the complete key file and taking out one member keeps everything else valid, so the
    // failure can come from the missing address alone.
    ASSERT_TRUE(cloudtest::ParseJsonText(Gcs()[3].second, key));
    key.removeMember("token_uri");
    Fields noUri = Gcs();
    Set(noUri, "gcs_private_key_file_content", cloudtest::JsonText(key));
    // The blank before the closing quote belongs to the expected message.
    EXPECT_EQ("FAILURE \"'token_uri' not found \"", Run("TestGCSApiCredentials", noUri));

    Rules({cloudtest::GcsSeriesRule("cloudsql.googleapis.com/database/cpu/usage_time", 0.25)});
    EXPECT_EQ("SUCCESS \"GCS credentials valid\"", Run("TestGCSApiCredentials", Gcs())) << env->Log();
    // The cache was emptied in SetUp, so the check had to fetch one token before it could read the
    // series.
    EXPECT_EQ(1u, cloudtest::Records(name, "gcp-token").size());
    const std::vector<Json::Value> series = cloudtest::Records(name, "gcp-monitoring");
    ASSERT_EQ(1u, series.size());
    EXPECT_EQ(0, series[0]["rule"].asInt()) << series[0];
    // The database id is project and instance joined by a colon. The form carries just
    // "qv-instance"; the project "qv-proj" has to come out of the key file.
    EXPECT_EQ("metric.type=\"cloudsql.googleapis.com/database/cpu/usage_time\" AND "
              "resource.label.database_id=\"qv-proj:qv-instance\"",
              series[0]["params"]["filter"].asString());

    // Without OS monitoring from Google a token is still obtained, and nothing else asked.
    ClearGCSTokenCache();
    // The emptied cache and the fresh record list belong together: with the token of the run above
    // still cached, no token request would be made and the count below would be 0, not 1.
    cloudtest::SetRules(name, "[]");
    EXPECT_EQ("SUCCESS \"GCS credentials valid\"", Run("TestGCSApiCredentials", Gcs("gcs", "0")));
    EXPECT_EQ(1u, cloudtest::Records(name, "gcp-token").size());
    EXPECT_TRUE(cloudtest::Records(name, "gcp-monitoring").empty());

    // A refused token: the token request's text, whether OS monitoring is on or off.
    for (const Fields& form : {Gcs(), Gcs("linux", "0")}) {
        // Without this the token from the previous step would be used again and the refusal would
        // not be met.
        ClearGCSTokenCache();
        Rules({cloudtest::GcsTokenRefusedRule()});
        const std::string refused = Run("TestGCSApiCredentials", form);
        EXPECT_EQ(0u, refused.find("FAILURE \"")) << refused;
        EXPECT_NE(std::string::npos, refused.find("Invalid JWT Signature.")) << refused;
        // Holds for the form with monitoring on as well: a failed token ends the check before any
        // series is read.
        EXPECT_TRUE(cloudtest::Records(name, "gcp-monitoring").empty());
    }

    // Google's error answer to the time series read.
    ClearGCSTokenCache();
    Json::Value denied;
    // Matches just the monitoring paths, so the token is still granted and the 403 hits the second
    // request. The expected answer is the message inside the error object, without the status
    // code.
    denied["regex"] = "^/v3/";
    denied["status"] = 403;
    denied["body"]["error"]["message"] = "Permission 'monitoring.timeSeries.list' denied";
    Rules({denied});
    EXPECT_EQ("FAILURE \"Permission 'monitoring.timeSeries.list' denied\"", Run("TestGCSApiCredentials", Gcs()));
}

TEST_F(ConnectionMgrCloudCredentials, MariaDbCloud) {
    QV_REQUIRE_CLOUD();
    // A refused key: the token request's text, as JSON.
    Rules({cloudtest::SkyTokenRefusedRule()});
    // Posted by hand and not through Run, because this test also looks at the headers, which Run
    // drops.
    const std::string raw = Body(env->Post(Servers("TestSKYApiCredentials", Sky()), "Cookie: " + admin + "\r\n"));
    EXPECT_EQ("FAILURE \"Authentication failure\"", Reply(raw));
    const std::string whole = env->Post(Servers("TestSKYApiCredentials", Sky()), "Cookie: " + admin + "\r\n");
    // A prefix test, so a charset may follow the type. The type depends on the outcome: a failure
    // comes as JSON, a success further down as plain text.
    EXPECT_EQ(0u, ContentType(whole).find("application/json")) << whole;
    // "sky" are the metric reads and "sky-identity" the token requests; a refused key must not get
    // as far as the metrics.
    EXPECT_TRUE(cloudtest::Records(name, "sky").empty());

    // The data source's sample among another one's.
    Rules({cloudtest::SkyMetricsRule({{"other/other-mdb-ms-0", "mariadb_server_memory_rss", "99"},
                                      {kSkySource, "mariadb_server_memory_rss", "1.5e+08"}})});
    const std::string ok = env->Post(Servers("TestSKYApiCredentials", Sky()), "Cookie: " + admin + "\r\n");
    EXPECT_EQ("SUCCESS \"SkySQL credentials valid\"", Reply(Body(ok))) << env->Log();
    EXPECT_EQ(0u, ContentType(ok).find("text/plain")) << ok;
    const std::vector<Json::Value> asked = cloudtest::Records(name, "sky");
    ASSERT_EQ(1u, asked.size());
    EXPECT_TRUE(asked[0]["auth"]["ok"].asBool());

    // Source and metric must match in the same sample. Here the memory metric belongs to the other
    // source and the right source offers just a CPU figure, so neither sample counts.
    Rules({cloudtest::SkyMetricsRule({{"other/other-mdb-ms-0", "mariadb_server_memory_rss", "99"},
                                      {kSkySource, "mariadb_server_cpu", "3"}})});
    EXPECT_EQ("FAILURE \"No data available\"", Run("TestSKYApiCredentials", Sky()));

    // Without OS monitoring from the service the token alone decides.
    for (const Fields& off : {Sky("sky", "0"), Sky("linux", "1")}) {
        cloudtest::SetRules(name, "[]");
        EXPECT_EQ("SUCCESS \"SkySQL credentials valid\"", Run("TestSKYApiCredentials", off));
        EXPECT_EQ(1u, cloudtest::Records(name, "sky-identity").size());
        EXPECT_TRUE(cloudtest::Records(name, "sky").empty());
        // The same form again with a refused key: monitoring being off must not turn a bad key
        // into a success.
        Rules({cloudtest::SkyTokenRefusedRule()});
        EXPECT_EQ("FAILURE \"Authentication failure\"", Run("TestSKYApiCredentials", off));
    }
}

// Masked secrets come from the stored server only while the account fields are the stored ones
// and the user may edit that server; without the edit right every test is refused.
TEST_F(ConnectionMgrCloudCredentials, MaskedSecretsAndRights) {
    QV_REQUIRE_CLOUD();
    // One stored server per provider, of its cloud kind.
    for (int kind : {1, 3, 4}) {
        ConnectionDetails record;
        record.name.SetAs(("cloud-saved-" + std::to_string(kind)).c_str());
        // The editor further down may see "web" servers, so this tag is what hides the stored
        // servers from that user.
        record.tags.SetAs("secret");
        record.is_rds = kind;
        // These values must equal those the form builders send, since a stored secret is used only
        // while the account fields agree.
        record.aws.aws_dbidentifier.SetAs(name.c_str());
        record.aws.aws_region.SetAs("us-east-1");
        record.aws.aws_access_key.SetAs(qvtest::Peer("CLOUD_AWS_ACCESS_KEY").c_str());
        record.aws.aws_secret_key.SetAs(qvtest::Peer("CLOUD_AWS_SECRET").c_str());
        record.gcs_instance_name.SetAs("qv-instance");
        record.gcs_private_key_file_content.SetAs(Gcs()[3].second.c_str());
        record.sky_server_datasource_id.SetAs(kSkySource);
        record.sky_api_key.SetAs("sky-key-1");
        ASSERT_EQ(1, g_ConfigMgr->Add(record));
    }

    // Works on a copy of the form. It masks one secret and names the stored server through
    // name_old: kind 1 gives "cloud-saved-1".
    auto masked = [](Fields form, const std::string& field, int kind) {
        Set(form, field, kMask);
        Set(form, "name_old", "cloud-saved-" + std::to_string(kind));
        return form;
    };
    Rules({cloudtest::CloudWatchRule("CPUUtilization", "1", "Percent"),
           cloudtest::GcsSeriesRule("cloudsql.googleapis.com/database/cpu/usage_time", 1),
           cloudtest::SkyMetricsRule({{kSkySource, "mariadb_server_memory_rss", "5"}})});
    const Fields awsKept = masked(Aws(), "aws_secret_key", 1);
    const Fields gcsKept = masked(Gcs(), "gcs_private_key_file_content", 3);
    const Fields skyKept = masked(Sky(), "sky_api_key", 4);
    // The mask itself could not produce a valid signature, so a success shows that the stored
    // secret was put in its place.
    EXPECT_EQ("SUCCESS \"RDS/Aurora credentials valid\"", Run("TestCloudwatchApiCredentials", awsKept)) << env->Log();
    EXPECT_EQ("SUCCESS \"GCS credentials valid\"", Run("TestGCSApiCredentials", gcsKept));
    EXPECT_EQ("SUCCESS \"SkySQL credentials valid\"", Run("TestSKYApiCredentials", skyKept));

    // Each row changes one field of a form that has just succeeded. Most point the secret at
    // another account, region, instance or data source; the row with an empty name_old leaves no
    // stored server to take it from.
    const struct {
        const char* action;
        Fields form;
        const char* field;
        const char* value;
        const char* what;
    } moved[] = {
        {"TestCloudwatchApiCredentials", awsKept, "aws_access_key", "AKIAOTHER", "AWS secret key"},
        {"TestCloudwatchApiCredentials", awsKept, "aws_region", "eu-west-1", "AWS secret key"},
        {"TestCloudwatchApiCredentials", awsKept, "aws_dbidentifier", "other-db", "AWS secret key"},
        {"TestCloudwatchApiCredentials", awsKept, "name_old", "", "AWS secret key"},
        {"TestGCSApiCredentials", gcsKept, "gcs_instance_name", "other-instance", "Google service account key"},
        {"TestSKYApiCredentials", skyKept, "sky_server_datasource_id", "other/other-mdb-ms-0", "MariaDB cloud API key"},
    };
    for (const auto& c : moved) {
        SCOPED_TRACE(std::string(c.action) + " " + c.field);
        // Clears the records of the row before, so that the emptiness checked below speaks for
        // this row.
        cloudtest::SetRules(name, "[]");
        Fields form = c.form;
        Set(form, c.field, c.value);
        EXPECT_EQ(std::string("FAILURE \"Please enter the ") + c.what +
                      " again: a stored secret is kept only for the endpoint it was stored for.\"",
                  Run(c.action, form));
        EXPECT_TRUE(cloudtest::Records(name).empty());
    }

    // An editor who may not see the stored server, and a user without the edit right.
    FixtureUser editor{"editor", QuickHash("pw")};
    editor.permissions = 1;
    editor.allowedTags = "web";
    editor.userId = 85;
    env->AddUser(editor);
    FixtureUser viewer{"viewer", QuickHash("pw")};
    viewer.permissions = 2;
    viewer.userId = 86;
    env->AddUser(viewer);
    // The admin's login came before these users were added. The store is dropped and a UserMgr is
    // built for a moment, so that both are known when they log in.
    UserMgr::FreeUserStore();
    { UserMgr load(nullptr, 0); }
    const std::string editorSession = UserEnv::SessionOf(env->Login("editor", "pw", "127.0.0.47"));
    const std::string viewerSession = UserEnv::SessionOf(env->Login("viewer", "pw", "127.0.0.48"));
    // Needed because Run takes an empty session for the admin's.
    ASSERT_FALSE(editorSession.empty());
    ASSERT_FALSE(viewerSession.empty());
    cloudtest::SetRules(name, "[]");
    // The form that succeeded for the admin. The editor gets the same request to enter the secret
    // as a form without a stored server, so the reply does not tell that the server exists.
    EXPECT_EQ(0u, Run("TestCloudwatchApiCredentials", awsKept, editorSession).find("FAILURE \"Please enter the AWS"));
    // Complete forms with unmasked secrets, so the refusals can rest on the missing right alone.
    const std::pair<const char*, Fields> all[] = {{"TestCloudwatchApiCredentials", Aws()},
                                                   {"TestGCSApiCredentials", Gcs()},
                                                   {"TestSKYApiCredentials", Sky()}};
    for (const auto& t : all) {
        const std::string reply = Run(t.first, t.second, viewerSession);
        EXPECT_EQ(0u, reply.find("FAILURE \"You don't have sufficient permission to edit server.")) << t.first << reply;
    }
    // The records were last cleared before the editor's call, so this covers the editor and the
    // viewer together.
    EXPECT_TRUE(cloudtest::Records(name).empty());
}

}  // namespace
