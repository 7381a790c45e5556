// The custom-object lists of the pages and the lookups of the collectors, on definition files
// written by the test: exact texts, JSON escaping, missing properties, the user's own,
// customised and conflicted objects, and which cloud metrics apply to which server.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "collect/udomgr.h"
#include "src/qxdictionary.h"
#include "src/qxgcsclient.h"
#include "src/qxprogramversion.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/tempdir.h"

namespace {

using collecttest::ApplySql;

// A backslash is an ordinary character both in the raw string and in SQL, so the alias of object 2
// ends in one backslash and a quote, which the JSON must escape. Some properties are absent: 12
// has no servers or key columns, 40 has no servers.
const char kShippedObjects[] = R"SQL(
INSERT INTO udo_master VALUES (2, 'Per user', 1, 'm2'), (12, 'Twelve', 1, 'm12'),
  (20, 'CPUUtilization', 2, 'm20'), (21, 'ReadIOPS', 2, 'm21'), (22, 'WriteIOPS', 2, 'm22'),
  (30, 'cpu', 3, 'm30'), (40, 'memory_rss', 4, 'm40');
INSERT INTO content VALUES
  (2, 1, '0'), (2, 2, '300'), (2, 3, 'SELECT user, COUNT(*) AS "n\" FROM t'), (2, 4, 'all'), (2, 5, 'user'),
  (12, 1, '0'), (12, 2, '60'), (12, 3, 'SELECT 12'), (12, 6, '600'),
  (20, 1, '1'), (20, 4, 'all'),
  (21, 1, '0'), (21, 4, 'all'),
  (22, 1, '1'), (22, 4, 'db1, db2'),
  (30, 1, '1'), (30, 4, 'all'), (30, 7, 'cloudsql.googleapis.com/database/cpu/utilization'), (30, 8, 'GAUGE'),
  (30, 9, '10^2.%'), (30, 10, 'DOUBLE'),
  (40, 1, '1'), (40, 7, 'container_memory_rss'), (40, 9, 'bytes');
)SQL";

// Starts no manager in SetUp: each test calls Start, with rows for the user's file when it needs
// them. The user's file does not exist before that call.
class UdoListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        shipped = dir.path + "/shipped.def";
        local = dir.path + "/Udo.def";
        ASSERT_TRUE(ApplySql(shipped, std::string(collecttest::UdoShippedSchemaSql()) + kShippedObjects));
    }
    // The user's file made by a first start, then given rows; the manager started again.
    void Start(const std::string& rows = "") {
        mgr.reset();
        mgr = UdoMgr::CreateForTest(local.c_str(), shipped.c_str());
        if (rows.empty()) return;
        ASSERT_TRUE(ApplySql(local, rows));
        mgr = UdoMgr::CreateForTest(local.c_str(), shipped.c_str());
    }
    std::string List(int type) {
        qxString out;
        mgr->ListUdos(type, out);
        return out.GetText();
    }

    qvtest::TempDir dir{"qv-udolists"};
    collecttest::MainLogScope log{dir.path};
    std::string shipped, local;
    std::unique_ptr<UdoMgr> mgr;
};

TEST_F(UdoListsTest, TypeListsAndOneSqlObjectInTheirExactTexts) {
    Start();
    // Quote and backslash are each escaped on their own: n\" in the definition becomes n\\\" in
    // the JSON. Object 2 has no purging interval and shows -1, object 12 has 600. A missing text
    // property comes out as an empty string. The blank between servers and the next comma is part
    // of the expected text.
    EXPECT_EQ(List(kUdoSql),
              "[{\"id\": 2, \"name\": \"Per user\", \"enabled\": 0, \"collectionInterval\": 300, "
              "\"sql\": \"SELECT user, COUNT(*) AS \\\"n\\\\\\\" FROM t\", \"keyColumns\": \"user\", \"servers\": \"all\" , "
              "\"purgingInterval\": -1},"
              "{\"id\": 12, \"name\": \"Twelve\", \"enabled\": 0, \"collectionInterval\": 60, \"sql\": \"SELECT 12\", "
              "\"keyColumns\": \"\", \"servers\": \"\" , \"purgingInterval\": 600}]");
    // The cloud kinds carry no interval or SQL. The two kinds checked after this one add
    // metrictype from property 7, while metric kind, unit and value type are not listed.
    EXPECT_EQ(List(kUdoAws),
              "[{\"id\": 20, \"name\": \"CPUUtilization\", \"enabled\": 1, \"servers\": \"all\"},"
              "{\"id\": 21, \"name\": \"ReadIOPS\", \"enabled\": 0, \"servers\": \"all\"},"
              "{\"id\": 22, \"name\": \"WriteIOPS\", \"enabled\": 1, \"servers\": \"db1, db2\"}]");
    EXPECT_EQ(List(kUdoGcs), "[{\"id\": 30, \"name\": \"cpu\", \"enabled\": 1, \"servers\": \"all\", "
                             "\"metrictype\":\"cloudsql.googleapis.com/database/cpu/utilization\"}]");
    EXPECT_EQ(List(kUdoSky), "[{\"id\": 40, \"name\": \"memory_rss\", \"enabled\": 1, \"servers\": \"\", "
                             "\"metrictype\":\"container_memory_rss\"}]");

    qxString one;
    mgr->GetSqlUdoJson("twelve", one);
    EXPECT_EQ(std::string(one.GetText()),
              "[{\"id\": 12, \"name\": \"Twelve\", \"enabled\": 0, \"collectionInterval\": 60, \"sql\": \"SELECT 12\", "
              "\"keyColumns\": \"\", \"servers\": \"\" , \"purgingInterval\": 600}]");
    // The variable still holds the answer for Twelve; an unknown name must replace it with an
    // empty array.
    mgr->GetSqlUdoJson("nothing", one);
    EXPECT_EQ(std::string(one.GetText()), "[]");
    // FindSqlUdo ignores case but looks at the SQL kind alone, so the AWS object's name finds
    // nothing.
    ASSERT_TRUE(mgr->FindSqlUdo("PER USER"));
    EXPECT_FALSE(mgr->FindSqlUdo("CPUUtilization"));
}

TEST_F(UdoListsTest, UserCustomisedAndConflictedObjects) {
    Start();
    // Nothing of the user's yet: the file lists leave their output alone.
    qxString custom("untouched"), resolved("untouched"), unresolved("untouched"), error;
    // Having nothing to list still returns 1, so the result does not tell whether the text was
    // filled.
    EXPECT_EQ(mgr->LoadCustomUdos(custom), 1);
    EXPECT_EQ(mgr->LoadUnresolvedUdos(unresolved), 1);
    EXPECT_EQ(std::string(custom.GetText()), "untouched");
    EXPECT_EQ(std::string(unresolved.GetText()), "untouched");
    EXPECT_EQ(mgr->GetUnResolvedUdoCount(error), 0);

    // app_version is set to the running program's version, so this start compares no digests and
    // the conflicted flags stay as written. That sorts the rows into three lists: ids from 1000 up
    // are the user's own, 2 is customised without conflict, 12 is in conflict.
    Start(
        "INSERT INTO udo_master (id, name, type, md5, conflicted) VALUES "
        "(1000, 'mine \"<b>\"', 1, '', 0), (1001, 'bare', 1, '', 0), (1002, 'my aws', 2, '', 0), "
        "(2, 'Per user', 1, 'm2', 0), (12, 'Twelve', 1, 'old', 1);"
        "INSERT INTO content VALUES (1000, 1, '1'), (1000, 2, '5'), (1000, 3, 'SELECT ''x'' \\'), (1000, 5, 'k'),"
        " (1001, 2, '10'), (1002, 1, '1'), (1002, 4, 'db1'),"
        " (2, 1, '1'), (2, 2, '300'), (2, 3, 'SELECT user, COUNT(*) AS \"n\\\" FROM t'), (2, 4, 'all'), (2, 5, 'user'),"
        " (12, 1, '1'), (12, 2, '30'), (12, 3, 'SELECT 12 mine'), (12, 6, '600');"
        "DELETE FROM app_version; INSERT INTO app_version VALUES ('" +
        std::to_string(qxProgramVersion::kMajor) + "', '" + std::to_string(qxProgramVersion::kMinor) + "', '" +
        std::to_string(qxProgramVersion::kRevision) + "', '" + std::to_string(qxProgramVersion::kBuild) + "');");
    EXPECT_EQ(mgr->LoadCustomUdos(custom), 1);
    EXPECT_EQ(std::string(custom.GetText()),
              "[{\"id\": 1000, \"name\": \"mine \\\"\\u003cb\\u003e\\\"\",\"type\": \"1\", \"enabled\": 1, "
              "\"collectionInterval\": 5, \"sql\": \"SELECT 'x' \\\\\", \"keyColumns\": \"k\", \"servers\": \"\", "
              "\"isCustom\" : 1, \"purgingInterval\": 0},"
              "{\"id\": 1001, \"name\": \"bare\",\"type\": \"1\", \"enabled\": 0, \"collectionInterval\": 10, \"sql\": \"\", "
              "\"keyColumns\": \"\", \"servers\": \"\", \"isCustom\" : 1, \"purgingInterval\": 0},"
              "{\"id\": 1002, \"name\": \"my aws\",\"type\": \"2\", \"enabled\": 1,  \"servers\": \"db1\", \"isCustom\" : 1}]");

    EXPECT_EQ(mgr->LoadResolvedUdos(resolved), 1);
    // The user's values stand beside the shipped ones under orig_ names: enabled is 1 against 0
    // and the rest is equal. Object 12 is left out, as it is still in conflict.
    EXPECT_EQ(std::string(resolved.GetText()),
              "[{\"id\": 2, \"name\": \"Per user\",\"type\": \"1\", \"enabled\": 1, \"collectionInterval\": 300, "
              "\"sql\": \"SELECT user, COUNT(*) AS \\\"n\\\\\\\" FROM t\", \"keyColumns\": \"user\", \"servers\": \"all\", "
              "\"purgingInterval\": 0, \"orig_name\": \"Per user\", \"orig_enabled\" : 0, \"orig_colInterval\": 300, "
              "\"orig_sql\" : \"SELECT user, COUNT(*) AS \\\"n\\\\\\\" FROM t\", \"orig_keyColumns\" : \"user\", "
              "\"orig_servers\" : \"all\", \"orig_purgingInterval\": 0,\"isResolved\" : 1}]");
    EXPECT_EQ(mgr->LoadUnresolvedUdos(unresolved), 1);
    // Interval 30 stands against the shipped 60. This list has no purgingInterval, although both
    // versions of object 12 store 600.
    EXPECT_EQ(std::string(unresolved.GetText()),
              "[{\"id\": 12, \"name\": \"Twelve\",\"type\": \"1\", \"enabled\": 1, \"collectionInterval\": 30, "
              "\"sql\": \"SELECT 12 mine\", \"keyColumns\": \"\", \"servers\": \"\", \"orig_name\": \"Twelve\", "
              "\"orig_enabled\" : 0, \"orig_colInterval\": 60, \"orig_sql\" : \"SELECT 12\", \"orig_keyColumns\" : \"\", "
              "\"orig_servers\" : \"\", \"isUnResolved\" : 1}]");
    EXPECT_EQ(mgr->GetUnResolvedUdoCount(error), 1);
}

TEST_F(UdoListsTest, CloudLookupsFollowEnabledAndServers) {
    Start();
    struct Case {
        const char* server;
        const char* awsNames;
    };
    // The list "db1, db2" is split at the comma, and neither the blank before db2 nor case counts,
    // so DB2 matches. ReadIOPS is meant for all servers but disabled, so it is missing from the
    // three results.
    for (Case c : {Case{"db1", "CPUUtilization,WriteIOPS"}, Case{"DB2", "CPUUtilization,WriteIOPS"},
                   Case{"db3", "CPUUtilization"}}) {
        qxString names;
        EXPECT_EQ(mgr->GetAwsUdoNamesForServer(c.server, names), 1);
        EXPECT_EQ(std::string(names.GetText()), c.awsNames) << c.server;
    }
    struct Metric {
        int type;
        const char* metric;
        int enabled;
    };
    // The server is db3, so WriteIOPS is off although enabled: its list names db1 and db2. An AWS
    // metric is also found with _unit or _status added, a GCS one with _status but not with _unit.
    // memory_rss has no servers property and still counts for db3.
    for (Metric m : {Metric{kUdoAws, "CPUUtilization", 1}, Metric{kUdoAws, "CPUUtilization_unit", 1},
                     Metric{kUdoAws, "CPUUtilization_status", 1}, Metric{kUdoAws, "ReadIOPS", 0},
                     Metric{kUdoAws, "WriteIOPS", 0}, Metric{kUdoGcs, "cpu_status", 1}, Metric{kUdoGcs, "cpu_unit", 0},
                     Metric{kUdoSky, "memory_rss", 1}, Metric{kUdoSky, "nothing", 0}}) {
        const int got = m.type == kUdoAws ? mgr->IsAwsMetricEnabled(m.metric, "db3")
                        : m.type == kUdoGcs ? mgr->IsGcsMetricEnabled(m.metric, "db3")
                                            : mgr->IsSkyMetricEnabled(m.metric, "db3");
        EXPECT_EQ(got, m.enabled) << m.metric;
    }
    // Changes the shared object in memory; the next lookup must follow without a restart.
    mgr->FindUdo(kUdoAws, "CPUUtilization")->SetEnabled(0);
    EXPECT_EQ(mgr->IsAwsMetricEnabled("CPUUtilization_unit", "db3"), 0);

    qxDictionary metrics(0, qxDictionary::DeleteEntry);
    mgr->GetGcsUdoMetricsForServer("any", metrics);
    auto* cpu = static_cast<CloudMetricInfo*>(metrics.Find("cpu"));
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(std::string(cpu->metricType.GetText()), "cloudsql.googleapis.com/database/cpu/utilization");
    // Metric kind, value type and unit come from properties 8, 10 and 9; the unit is passed on as
    // written.
    EXPECT_EQ(std::string(cpu->metricKind.GetText()) + "|" + cpu->valueType.GetText() + "|" + cpu->unit.GetText(),
              "GAUGE|DOUBLE|10^2.%");
    CloudMetricInfo details;
    EXPECT_EQ(mgr->GetSkyMetricDetails(40, details), 1);
    EXPECT_EQ(std::string(details.unit.GetText()), "bytes");
    // Ids are looked up within one kind: 40 belongs to the kUdoSky kind, so the GCS lookup returns
    // 0.
    EXPECT_EQ(mgr->GetGcsMetricDetails(40, details), 0);
}

}  // namespace
