// The script editor's web object over HTTP: the counter manager's script file is read in any
// letter case, a checked edit is stored and run by the next evaluation, a broken one is refused
// with the engine's message and changes nothing, other files and other users are refused.
#include "counters/countersedit.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"
#include "src/qxresourcemgr.h"
#include "src/qxsqlite.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/web/user_test_util.h"

namespace {

using namespace usertest;

// Runs the editor against a resource pack on disk: the fixture plants the script in the pack,
// reloads the shared cache from it, and lends the web object a script runtime. Each test posts a
// form built by Page and then compares up to three views of the outcome: the reply, the row stored
// in the pack, and a global read after the manager ran its script files in a new context. SetUp
// has to finish the row before the cache and both before the first request. m_init keeps the
// planted text, so that a refused save can be shown to have left the row alone.
std::string Page(const std::string& action, Fields fields = {}) {
    return ActionForm("CountersEdit", action, std::move(fields));
}

class ScriptEditorPage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(t.admin.empty());
        const std::string config = t.env.ConfigDir();
        // The fixed tail is cut off by its length alone, so ConfigDir must end in exactly this
        // text for m_pack to name the pack.
        const std::string root = config.substr(0, config.size() - std::string("/appdata/Drevon/Qorval").size());
        m_pack = root + "/res/Qorval.res";
        m_init = qvtest::ReadFile(std::string(QV_SOURCE_DIR) + "/ui/js/init.js");
        ASSERT_FALSE(m_init.empty());
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(m_pack.c_str(), &db));
        sqlite3_stmt* stmt = nullptr;
        // No column names are given, so the table must have exactly four columns, with name and
        // content first.
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "INSERT INTO resources VALUES ('js/init.js', ?, 1700000000, 0)", -1,
                                                &stmt, nullptr));
        sqlite3_bind_blob(stmt, 1, m_init.data(), static_cast<int>(m_init.size()), SQLITE_TRANSIENT);
        // An EXPECT and not an ASSERT: the statement and the handle are still released when the
        // insert fails.
        EXPECT_EQ(SQLITE_DONE, sqlite3_step(stmt));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        // The pack's cache is made again, as at a start with this file in the pack.
        qxSQLiteDB pack;
        ASSERT_EQ(1, OpenSQLiteDB(m_pack.c_str(), pack, g_MainLog, 1, nullptr, nullptr, 0));
        qxResourceMgr::FreeSharedCache();
        ASSERT_EQ(1, qxResourceMgr::LoadSharedCache(pack, g_MainLog));
        ASSERT_TRUE(t.env.UseDashboards({}));
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 1000));
        ObjectBase::SetScriptRuntimeForTest(m_runtime.get());
    }
    // The web object only borrows the runtime. It is taken back here because m_runtime is
    // destroyed after TearDown.
    void TearDown() override { ObjectBase::SetScriptRuntimeForTest(nullptr); }

    // Reads the pack file and not the shared cache; the cast is needed because SetUp binds the
    // script as a blob.
    std::string Stored() {
        return collecttest::Value(m_pack, "SELECT CAST(res_content AS TEXT) FROM resources WHERE res_name = 'js/init.js'");
    }
    // The value of a global after the manager's script files ran in a fresh context.
    std::string GlobalAfterScripts(const char* name) {
        // A context of its own for each call, so no global of an earlier run can answer for this
        // one.
        qxJSContext cx(m_runtime.get(), nullptr, nullptr);
        if (!CounterMgr::GetInstance()->EvaluateScriptFiles(&cx, nullptr, nullptr)) return "<failed>";
        qxString out;
        if (!cx.GetPropertyAsText(cx.GetGlobalObject(), name, out)) return "<unreadable>";
        return out.GetText();
    }

    AdminEnv t;
    std::unique_ptr<qxJSRuntime> m_runtime;
    std::string m_pack;
    std::string m_init;
};

TEST_F(ScriptEditorPage, ReadsTheScriptFileAndNothingElse) {
    std::string reply = t.Admin(Page("EditFile", {{"filename", "JS/INIT.JS"}}));
    EXPECT_EQ("SUCCESS", Status(reply));
    EXPECT_NE(std::string::npos, Response(reply).find("_ALL_COUNTERS")) << reply.substr(0, 300);
    for (const char* name : {"mindex.html", "js/other.js", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ("\"0\"", Response(t.Admin(Page("EditFile", {{"filename", name}}))));
        EXPECT_EQ("\"0\"", Response(t.Admin(Page("SaveFile", {{"openedfile", name}, {"editorcontent", "var x = 1;"}}))));
    }
    // The refused save carried "var x = 1;", which has no "index" in it, so finding the word shows
    // that the page was not overwritten.
    EXPECT_NE(std::string::npos, collecttest::Value(m_pack, "SELECT CAST(res_content AS TEXT) FROM resources WHERE "
                                                            "res_name = 'mindex.html'").find("index"));
}

TEST_F(ScriptEditorPage, ACheckedEditReachesTheNextEvaluation) {
    // Empty before the edit, so the "yes" further down can only come from the saved script.
    EXPECT_EQ("", GlobalAfterScripts("QV_EDITED"));
    // (the form's values reach the object trimmed)
    std::string edited = m_init + "\nvar QV_EDITED = 'yes';";
    std::string reply = t.Admin(Page("SaveFile", {{"openedfile", "JS/Init.js"}, {"editorcontent", edited}}));
    EXPECT_EQ("\"1\"", Response(reply)) << reply;
    EXPECT_EQ(edited, Stored());
    EXPECT_EQ("yes", GlobalAfterScripts("QV_EDITED"));
}

TEST_F(ScriptEditorPage, BrokenScriptsAndOtherUsersAreRefused) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"syntax error", m_init + "\nvar x = ;\n"},
        {"never ends", m_init + "\nwhile (true) {}\n"},
    };
    // The endless loop is valid syntax, so only running it under a limit can refuse it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = t.Admin(Page("SaveFile", {{"openedfile", "js/init.js"}, {"editorcontent", c.text}}));
        EXPECT_EQ("FAILURE", Status(reply));
        EXPECT_EQ(0u, Response(reply).find("\"0\"")) << reply;
        EXPECT_NE(std::string::npos, reply.find("\"Error\": \"")) << reply;
        EXPECT_EQ(m_init, Stored());
    }

    FixtureUser user{"member", QuickHash("member pw")};
    // The four bits make 15, and saving is refused even so.
    user.permissions = 1 | 2 | 4 | 8;
    const std::string member = t.SignIn(user, "member pw", "127.0.0.44");
    ASSERT_FALSE(member.empty());
    std::string reply = t.As(member, Page("SaveFile", {{"openedfile", "js/init.js"}, {"editorcontent", "var y;"}}));
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_EQ("{\"Code\":\"-1\",\"Error\":\"Permission denied!\"}", Response(reply));
    EXPECT_EQ(m_init, Stored());
    // The same session may still read the script, so the refusal above concerns saving and not the
    // sign-in.
    EXPECT_EQ("SUCCESS", Status(t.As(member, Page("EditFile", {{"filename", "js/init.js"}}))));
}

}  // namespace
