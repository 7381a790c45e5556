// ConnectionMgr: the server form's tests of cloud credentials: Amazon CloudWatch, Google Cloud
// Monitoring and the MariaDB cloud service, each asked what the system collector will ask.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "src/qxgcsclient.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxrdsclient.h"
#include "src/qxskyclient.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "connectionmgr";
// The providers' published names of the metrics the tests read.
const char kRdsTestMetric[] = "CPUUtilization";
const int kRdsTestPeriod = 300;
const char kGcsTestMetricType[] = "cloudsql.googleapis.com/database/cpu/usage_time";
const int kGcsTestPeriod = 300;
const char kSkyTestMetric[] = "mariadb_server_memory_rss";

// The comparison is exact and case-sensitive, so "db1" and "DB1" count as different accounts.
bool Same(const qxString& a, const qxString& b) { return strcmp(a.GetText(), b.GetText()) == 0; }

}  // namespace

// Fills secret from the form field param, or from the stored connection when the form sent back
// only the mask. Returns 1 when secret is ready for use. Returns 0 when the failure answer is
// already in m_status and m_body, so the caller must return without adding to it. The caller has
// to fill the fields that sameAccount compares before calling, because the check runs in here.
int ConnectionMgr::TakeCloudSecret(const char* param, const char* what,
                                   const std::function<bool(const ConnectionDetails&)>& sameAccount,
                                   const std::function<const qxString&(const ConnectionDetails&)>& secretOf,
                                   qxString& secret) {
    secret.SetAs(*m_request->GetParam(param));
    // Anything but the mask counts as typed by the user and is used as it stands, even an empty
    // field; the provider's answer then decides.
    if (strcmp(secret.GetText(), kMaskedSecret) != 0) return 1;
    const char* oldName = m_request->GetParam("name_old")->GetText();
    ConnectionDetails stored;
    // The order matters: the lookup needs a name and a config manager, and it fills stored, which
    // MaySee and sameAccount then read. The lookup goes by name_old, so a connection being renamed
    // in the same form is still found.
    if (*oldName && g_ConfigMgr && g_ConfigMgr->GetConnectionDetails(oldName, stored) && MaySee(stored) &&
        sameAccount(stored)) {
        secret.SetAs(secretOf(stored));
        return 1;
    }
    // Drops the mask, so that it cannot go on to a provider as if it were a key.
    secret.Clear();
    m_status.SetAs("FAILURE");
    m_body.Clear();
    m_body.AddSprintf("Please enter the %s again: a stored secret is kept only for the endpoint it was stored for.",
                      what);
    qxLogError(kSource, __LINE__, -1, FormLogName(), "%s", m_body.GetText());
    return 0;
}

// Needs the edit right, then a server set up for RDS host figures, then a secret, and only then
// calls CloudWatch. The outcome is in m_status and m_body, not in the return value, which is 1 on
// every path.
int ConnectionMgr::TestCloudwatchApiCredentials() {
    if (!RequireEditRight()) return 1;
    SetContentType(kTextPlain);
    AwsCredentials aws;
    aws.aws_dbidentifier.SetAs(*m_request->GetParam("aws_dbidentifier"));
    aws.aws_region.SetAs(*m_request->GetParam("aws_region"));
    aws.aws_access_key.SetAs(*m_request->GetParam("aws_access_key"));
    // Only a server whose host figures come from CloudWatch is asked; the page says why not.
    if (atoi(m_request->GetParam("ssh_system")->GetText()) == 0 ||
        strcasecmp(m_request->GetParam("server_os")->GetText(), "rds") != 0) {
        m_status.SetAs("FAILURE");
        return 1;
    }
    // All three fields must match: with the key unchanged but the region moved from "us-east-1" to
    // "eu-west-1", the secret has to be typed again.
    const auto sameAccount = [&](const ConnectionDetails& s) {
        return Same(s.aws.aws_access_key, aws.aws_access_key) && Same(s.aws.aws_region, aws.aws_region) &&
               Same(s.aws.aws_dbidentifier, aws.aws_dbidentifier);
    };
    // The lambda spells out its reference return type; without it, it would return a temporary
    // qxString and the reference handed on would dangle.
    if (!TakeCloudSecret("aws_secret_key", "AWS secret key", sameAccount,
                         [](const ConnectionDetails& s) -> const qxString& { return s.aws.aws_secret_key; },
                         aws.aws_secret_key))
        return 1;
    qxString value, sampleTime, message, unit;
    if (CallCloudwatchRdsApi(aws, kRdsTestMetric, kRdsTestPeriod, value, sampleTime, message, unit)) {
        m_body.Add("RDS/Aurora credentials valid");
    } else {
        m_status.SetAs("FAILURE");
        m_body.Add(message);
    }
    return 1;
}

// Works in two stages: the key must parse and yield a token, and then, only for a server with
// "gcs" host figures, one metric is read with that token. Other servers pass on the token alone.
int ConnectionMgr::TestGCSApiCredentials() {
    if (!RequireEditRight()) return 0;
    SetContentType(kTextPlain);
    qxString instance;
    instance.SetAs(*m_request->GetParam("gcs_instance_name"));
    qxString key;
    const auto sameAccount = [&](const ConnectionDetails& s) { return Same(s.gcs_instance_name, instance); };
    if (!TakeCloudSecret("gcs_private_key_file_content", "Google service account key", sameAccount,
                         [](const ConnectionDetails& s) -> const qxString& { return s.gcs_private_key_file_content; },
                         key))
        return 0;
    CloudApiRequest account;
    // The instance name comes from the form, while the project id used further down is read from
    // account after the key has been parsed into it.
    account.entry[kGcsInstanceName].SetAs(instance);
    qxString error;
    if (!ParseGCSServiceAccount(key.GetText(), account, error)) {
        m_status.SetAs("FAILURE");
        m_body.Add(error);
        return 0;
    }
    // A token is asked for in every case, so that a success means Google accepted the key.
    qxString token;
    // An empty token fails even when the call reports success; error may then be empty too, hence
    // the fallback text.
    if (!GenerateGCSAccessToken(account, token, error) || !token.GetLength()) {
        m_status.SetAs("FAILURE");
        m_body.Add(error.GetLength() ? error.GetText() : "The token answer holds no access token");
        return 1;
    }
    // atoi gives 0 for an empty or non-numeric field, so such a form skips the metric test and
    // still reports valid credentials.
    if (atoi(m_request->GetParam("ssh_system")->GetText()) != 0 &&
        strcasecmp(m_request->GetParam("server_os")->GetText(), "gcs") == 0) {
        CloudMetricInfo info;
        info.metricType.SetAs(kGcsTestMetricType);
        info.metricKind.SetAs("Gauge");
        qxString filter;
        // For project "p1" and instance "db1" the filter ends in database_id="p1:db1", which
        // limits the answer to this one instance.
        filter.Sprintf("metric.type=\"%s\" AND resource.label.database_id=\"%s:%s\"", kGcsTestMetricType,
                       account.entry[kGcsProjectId].GetText(), instance.GetText());
        qxString value, sampleTime, message;
        // With answered nonzero, an empty value and an empty message pass, an empty value with a
        // message fails, and a value passes whatever the message says.
        const int answered = GetOSDetails(token.GetText(), account.entry[kGcsProjectId].GetText(), info,
                                          filter.GetText(), kGcsTestPeriod, value, sampleTime, message);
        // An answer without points still shows the key was taken; Google's error message does not.
        if (!answered || (!value.GetLength() && message.GetLength())) {
            m_status.SetAs("FAILURE");
            m_body.Add(message);
            return 1;
        }
    }
    m_body.Add("GCS credentials valid");
    return 1;
}

// Trades the API key for an access token, which GenerateToken leaves in credentials, and for a
// server with "sky" host figures also looks for one metric of this service.
int ConnectionMgr::TestSKYApiCredentials() {
    if (!RequireEditRight()) return 0;
    SkyCredentials credentials;
    credentials.serviceSpec.SetAs(*m_request->GetParam("sky_server_datasource_id"));
    const auto sameAccount = [&](const ConnectionDetails& s) {
        return Same(s.sky_server_datasource_id, credentials.serviceSpec);
    };
    if (!TakeCloudSecret("sky_api_key", "MariaDB cloud API key", sameAccount,
                         [](const ConnectionDetails& s) -> const qxString& { return s.sky_api_key; },
                         credentials.apiKey))
        return 0;
    qxString error;
    if (!GenerateToken(credentials, error)) {
        // This answer keeps the envelope's JSON content type.
        m_status.SetAs("FAILURE");
        m_body.Add(error);
        return 0;
    }
    // Set only once the token is there, so the failures above keep the content type they had,
    // while every answer from here on is plain text.
    SetContentType(kTextPlain);
    if (atoi(m_request->GetParam("ssh_system")->GetText()) != 0 &&
        strcasecmp(m_request->GetParam("server_os")->GetText(), "sky") == 0) {
        qxString answer;
        SkyMetricSampleList samples;
        if (!GetSkyDetails(credentials.accessToken.GetText(), answer, error, samples)) {
            m_status.SetAs("FAILURE");
            m_body.Add(error);
            return 1;
        }
        qxString value, message;
        // The samples are searched for this service and metric, so a valid token still fails the
        // test when the service id has no such sample.
        if (!GetSkyMetricValue(samples, credentials.serviceSpec.GetText(), kSkyTestMetric, value, message)) {
            m_status.SetAs("FAILURE");
            m_body.Add(message);
            return 1;
        }
    }
    m_body.Add("SkySQL credentials valid");
    return 1;
}
