// Generic functions: the shipped set and the pack's copy of its script, user functions at
// start, key order and ids, conflict marking after a program upgrade, refused edits, a reload
// that cannot read the file, and their JSON.
#include <memory>
#include <string>

#include <json/json.h>
#include <gtest/gtest.h>

#include "src/qxjscontext.h"
#include "tests/counters/counters_fixture.h"

namespace counterstest {
namespace {

// Runs the manager's generic script functions through their whole path: function rows enter the
// user SQLite file by SQL or through EditGenericFunctions, the manager merges them with the
// shipped rows into one helper script, and the tests compare that text or execute it in a fresh
// script context. Rows seeded by SQL are written between two starts, after the running instance is
// destroyed, so the second start loads them. Script errors are appended, one per line, to the
// string that the context carries as its owner, which lets a failed evaluation print its cause.
void CollectError(qxJSContext* cx, const char* message, const qxJSErrorReport*) {
    auto* errors = static_cast<std::string*>(cx->GetOwner());
    if (errors) *errors += std::string(message ? message : "") + "\n";
}

std::string PackHelperScript() { return ReadText(std::string(QV_BINARY_DIR) + "/res/generated-ui/js/helperfunctions.js"); }

std::string Script(CounterMgr* mgr) {
    auto script = mgr->GetHelperFunctionsScript();
    return script ? *script : "<none>";
}

// Builds expected text with the manager's own formatter, so the tests on order and adjacency need
// not repeat the layout. The text begins with a newline before "function".
std::string FunctionText(const char* name, const char* param, const char* body) {
    std::string text;
    CounterMgr::AppendHelperFunction(text, name, param, body);
    return text;
}

class FunctionsTest : public CountersTest {
protected:
    // A user file at the current program version, then a start with these statements run on it.
    CounterMgr* StartWith(const std::string& sql) {
        // The first start leaves a user file with its tables, which the statements need. The rows
        // count only from the second start, so callers must use the pointer returned here.
        Start();
        CounterMgr::DestroyInstance();
        Exec(m_user, sql);
        return Start();
    }
    // Runs the helper script, js/init.js and then the script in a fresh context: the text of
    // what the script left in _result.
    std::string Evaluate(CounterMgr* mgr, const std::string& script) {
        // Declared before the context so that it is destroyed after it. The error string likewise
        // outlives the context, which holds its address.
        std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(64u << 20, 5000));
        std::string errors;
        qxJSContext cx(runtime.get(), CollectError, &errors);
        qxString helpers, init;
        // Both files come through GetScriptFile, so the text executed is the one the manager
        // serves, including user functions and edits made since the start.
        EXPECT_EQ(1, mgr->GetScriptFile(CounterMgr::kHelperScript, helpers));
        EXPECT_EQ(1, mgr->GetScriptFile("js/init.js", init));
        EXPECT_EQ(1, cx.EvaluateScript(helpers.GetText(), -1, CounterMgr::kHelperScript, 0, nullptr)) << errors;
        EXPECT_EQ(1, cx.EvaluateScript(init.GetText(), -1, "js/init.js", 0, nullptr)) << errors;
        qxJSValue result;
        EXPECT_EQ(1, cx.EvaluateScript(script.c_str(), -1, "test", 1, nullptr)) << errors << script;
        // The script must leave its answer in a global _result. String() turns it into text inside
        // the engine, so the number 2.5 compares as "2.5". Failed expectations do not stop the
        // helper, and later messages then show all errors gathered so far.
        EXPECT_EQ(1, cx.EvaluateScript("String(_result)", -1, "result", 1, &result)) << errors;
        return result.GetStringBytes();
    }
    std::string UserRows() {
        std::string out;
        for (const auto& row : Query(m_user, "SELECT fun_id, fun_name, conflicted FROM genericfunctions ORDER BY 1"))
            out += row[0] + ":" + row[1] + ":" + row[2] + ";";
        return out;
    }
};

// The evaluated list also fixes the edge cases of the shipped helpers: '1' of ' 4 ' gives 25
// despite the strings and blanks, and 5 over 2 gives 2.5, while an empty part, a zero whole or a
// non-numeric delta gives "(n/a)".
TEST_F(FunctionsTest, ShippedFunctionsAndThePackCopy) {
    CounterMgr* mgr = Start();
    EXPECT_EQ(0, mgr->IsGenericFunctionsReady()) << "the browser keeps the pack's file";
    EXPECT_EQ(0, mgr->IsGenericFunctionsModified());
    std::string script = Script(mgr);
    // Keys "<name>_<id>" in order without regard to case: QvLargestLag_6, QvPct_1, QvRate_2, ...
    EXPECT_EQ(0u, script.find("\nfunction QvLargestLag(lines)\n{\n")) << script;
    EXPECT_NE(std::string::npos, script.find("\n}\n\nfunction QvPct(part, whole)\n{\n")) << script;
    EXPECT_NE(std::string::npos, script.find("\n}\n\nfunction QvRate(delta, seconds)\n{\n")) << script;
    EXPECT_EQ(PackHelperScript(), script) << "the builder writes the very text the manager builds";
    qxString file;
    ASSERT_EQ(1, mgr->GetScriptFile(CounterMgr::kHelperScript, file));
    EXPECT_EQ(script, file.GetText());
    // The shipped counters that compute percentages and rates call them.
    EXPECT_EQ("25|(n/a)|(n/a)|2.5|(n/a)",
              Evaluate(mgr, "_result = [QvPct('1', ' 4 '), QvPct('', '4'), QvPct('1', '0'), QvRate(5, 2), QvRate('x', 2)]"
                            ".join('|')"));
}

TEST_F(FunctionsTest, UserFunctionsAtStartAreServedAndCalledByCounters) {
    // Each row covers one rule: 1001 is a plain user function, 2 reuses a shipped id under another
    // name, 7 has a NULL parameter list that must become "()", and 1009 has no body.
    CounterMgr* mgr = StartWith("INSERT INTO genericfunctions (fun_id, fun_name, fun_param, fun_value) VALUES "
                                "(1001, 'pct2', 'a,b', 'return a/b*100;'), (2, 'b', '', 'return \"b\";'),"
                                "(7, 'a', NULL, 'return \"a\";'), (1009, 'skipped', 'x', NULL)");
    EXPECT_EQ(1, mgr->IsGenericFunctionsReady());
    std::string script = Script(mgr);
    EXPECT_NE(std::string::npos, script.find("\nfunction pct2(a,b)\n{\nreturn a/b*100;\n}\n")) << script;
    EXPECT_EQ(std::string::npos, script.find("skipped")) << "a function without body is left out";
    EXPECT_NE(std::string::npos, script.find("QvPct")) << "the shipped ones stay";
    EXPECT_EQ(std::string::npos, script.find("function QvRate(")) << "the user's row of id 2 takes its place";
    size_t a = script.find("function a()"), b = script.find("function b()");
    ASSERT_NE(std::string::npos, a);
    ASSERT_NE(std::string::npos, b);
    // The name decides before the id: sorted by id, b with 2 would come before a with 7.
    EXPECT_LT(a, b) << "keys a_7 before b_2";
    // The slice starts one character early to take in the newline before "function a()". Its
    // length is that of both texts together, so equality also proves that nothing stands between
    // them.
    EXPECT_EQ(FunctionText("a", "", "return \"a\";") + FunctionText("b", "", "return \"b\";"),
              script.substr(a - 1, FunctionText("a", "", "return \"a\";").size() +
                                       FunctionText("b", "", "return \"b\";").size()));
    // The start dropped the functions' temporary table before the counters' resolution.
    EXPECT_EQ(std::string::npos, Log().find("Unable to create temporary table")) << Log();

    // A counter expression calling the user's function evaluates.
    qxDictionary table(0, qxDictionary::DeleteEntry);
    table.Insert("Value", new qxString("QvValue(function () { return pct2(1, 4); })"));
    table.Insert("Enabled", new qxString("1"));
    ASSERT_EQ(1, mgr->SaveCounterToGroup(table, "Mine", "quarter", 0, 0));
    qxString statements;
    mgr->AppendAllCounterStatements(statements, nullptr);
    // The empty Qorval maps are defined first so that counter statements referring to them find
    // objects. The loop then picks the saved counter by name; its value is 1 / 4 * 100 = 25.
    EXPECT_EQ("25", Evaluate(mgr, std::string("var Qorval = {MySQL: {Custom: {}, GlobalStatus: {}, GlobalVariables: {}}};") +
                                      statements.GetText() +
                                      "var _result; for (var i = 0; i < _ALL_COUNTERS.length; i++)"
                                      " if (_ALL_COUNTERS[i].Name == 'quarter') _result = _ALL_COUNTERS[i].Value;"));
}

TEST_F(FunctionsTest, NewIdsAndEdits) {
    CounterMgr* mgr = Start();
    // Asking for the next id does not reserve it: the edit below still receives 1001. An edit with
    // id 0 creates a function and returns its new id.
    EXPECT_EQ(1001, mgr->GetNextGenericFunctionId());
    EXPECT_EQ(1001, mgr->EditGenericFunctions(0, "first", "x", "return x;"));
    // Blanks around parameter names are accepted here, unlike a blank inside one, which the
    // refusal test covers.
    EXPECT_EQ(1002, mgr->EditGenericFunctions(0, "second", " a , b ", "return a + b;"));
    EXPECT_EQ(1, mgr->IsGenericFunctionsReady());
    EXPECT_EQ("1001:first:0;1002:second:0;", UserRows());
    EXPECT_EQ("3", Evaluate(mgr, "_result = second(1, 2)"));
    // An edit of the same id with a new name replaces the old text.
    EXPECT_EQ(1001, mgr->EditGenericFunctions(1001, "renamed", "x", "return x * 2;"));
    EXPECT_EQ(std::string::npos, Script(mgr).find("function first("));
    EXPECT_EQ("8", Evaluate(mgr, "_result = renamed(4)"));
    // Kept over a restart.
    mgr = Start();
    EXPECT_EQ(1, mgr->IsGenericFunctionsReady());
    EXPECT_EQ("8", Evaluate(mgr, "_result = renamed(4)"));
    // The ids go on after the highest stored one, 1002, even after a restart.
    EXPECT_EQ(1003, mgr->GetNextGenericFunctionId());
}

TEST_F(FunctionsTest, RefusedEditsChangeNothing) {
    CounterMgr* mgr = Start();
    ASSERT_EQ(1001, mgr->EditGenericFunctions(0, "pct2", "a,b", "return a/b*100;"));
    // An edit changes both the file and the script in memory, so both are captured and compared
    // again after each refusal.
    const std::string rows = UserRows(), script = Script(mgr);
    // Name and parameters become part of the script source, so a name must be a single identifier
    // and not a reserved word, and parameters a clean comma list. Names must also be unique across
    // shipped and user functions.
    struct Case {
        int id;
        const char* name;
        const char* param;
    } cases[] = {
        {0, "x(){};alert(1);function y", "a"},
        {0, "1abc", "a"},
        {0, "", "a"},
        {0, "function", "a"},
        {0, "ok", "a,b)"},
        {0, "ok", "a,,b"},
        {0, "ok", "a b"},
        {0, "QvPct", "a"},    // a shipped function's name
        {0, "pct2", "a"},     // another user function's name
        {1001, "QvRate", ""}, // renaming onto a shipped name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.param);
        EXPECT_EQ(0, mgr->EditGenericFunctions(c.id, c.name, c.param, "return 1;"));
        EXPECT_EQ(rows, UserRows());
        EXPECT_EQ(script, Script(mgr));
    }
}

TEST_F(FunctionsTest, ConflictsAfterAnUpgrade) {
    // User rows for the shipped ids 1 (the shipped text itself) and 2 (changed), written under
    // program 8.9.6.9.
    std::string shippedBody = Value(ShippedDef(), "SELECT fun_value FROM genericfunctions WHERE fun_id = 1");
    // With an empty body, row 1 would no longer stand for an unchanged copy of the shipped
    // function.
    ASSERT_FALSE(shippedBody.empty());
    Start();
    CounterMgr::DestroyInstance();
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(m_user.c_str(), &db));
    sqlite3_stmt* stmt = nullptr;
    // The body is bound rather than pasted into the SQL, since script text may contain quotes.
    sqlite3_prepare_v2(db, "INSERT INTO genericfunctions (fun_id, fun_name, fun_param, fun_value) VALUES (1, 'QvPct', "
                           "'part, whole', ?)", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, shippedBody.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(stmt));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    Exec(m_user, "INSERT INTO genericfunctions (fun_id, fun_name, fun_param, fun_value) VALUES "
                 "(2, 'QvRate', 'delta, seconds', 'return \"user\";');"
                 "DELETE FROM app_version; INSERT INTO app_version VALUES ('8', '9', '6', '9')");
    CounterMgr* mgr = Start();
    // Both rows are marked, even the one identical to the shipped text: sharing a shipped id is
    // enough. Marked rows stay in the file but are not served, so QvRate(5, 2) gives 2.5 and not
    // "user".
    EXPECT_EQ("1:QvPct:1;2:QvRate:1;", UserRows());
    EXPECT_EQ(1, mgr->IsGenericFunctionsReady());
    EXPECT_EQ(PackHelperScript(), Script(mgr)) << "the shipped texts are served";
    EXPECT_EQ("2.5", Evaluate(mgr, "_result = QvRate(5, 2)"));
    // A later start of the same version leaves the marks alone.
    mgr = Start();
    EXPECT_EQ("1:QvPct:1;2:QvRate:1;", UserRows());
    // Editing clears the mark and the user's text comes back.
    EXPECT_EQ(2, mgr->EditGenericFunctions(2, "QvRate", "delta, seconds", "return \"user\";"));
    // The edit clears only its own row's mark; row 1 stays in conflict.
    EXPECT_EQ("1:QvPct:1;2:QvRate:0;", UserRows());
    EXPECT_EQ("user", Evaluate(mgr, "_result = QvRate(5, 2)"));
    mgr = Start();
    EXPECT_EQ("user", Evaluate(mgr, "_result = QvRate(5, 2)"));
}

TEST_F(FunctionsTest, ReloadKeepsTheFunctionWhenTheFileCannotBeRead) {
    CounterMgr* mgr = Start();
    ASSERT_EQ(1001, mgr->EditGenericFunctions(0, "kept", "", "return 1;"));
    // A short wait makes the calls against the locked file fail quickly.
    mgr->SetUserBusyTimeoutForTest(50);
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(m_user.c_str(), &other));
    // The delete stays uncommitted under the exclusive lock. The reload must report a failed read
    // and keep the function, not take it for deleted.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE; DELETE FROM genericfunctions", nullptr, nullptr, nullptr));
    EXPECT_EQ(0, mgr->ReloadFuncFromSqlite(1, 1001));
    EXPECT_NE(std::string::npos, Script(mgr).find("function kept()"));
    EXPECT_EQ(1, Count("ReloadFuncFromSqlite: SQLite query execution failed"));
    // A locked file refuses an edit too, and memory stays.
    EXPECT_EQ(0, mgr->EditGenericFunctions(1001, "kept", "", "return 2;"));
    EXPECT_EQ("1", Evaluate(mgr, "_result = kept()"));
    // The lock has to go before the next delete, which uses another connection to the same file.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The row gone: the function goes.
    Exec(m_user, "DELETE FROM genericfunctions");
    // A readable file without the row is a success, unlike the locked file above, and removes the
    // function from memory.
    EXPECT_EQ(1, mgr->ReloadFuncFromSqlite(1, 1001));
    EXPECT_EQ(std::string::npos, Script(mgr).find("function kept()"));
    // Read from the shipped file, a shipped function comes back.
    mgr->RemoveGenericFunction(1);
    EXPECT_EQ(1, mgr->ReloadFuncFromSqlite(0, 1));
    EXPECT_EQ(PackHelperScript(), Script(mgr));
}

TEST_F(FunctionsTest, Json) {
    CounterMgr* mgr = Start();
    ASSERT_EQ(1001, mgr->EditGenericFunctions(0, "quoted", "a", "return \"x\\\\y\" + a;"));
    qxString one, all;
    // The call for all functions appends bare elements, so the caller supplies the brackets; the
    // call for one id writes a complete array.
    all.Add("[");
    EXPECT_EQ(1, mgr->GetGenericFunctionAsJson(one, 1001));
    EXPECT_EQ(1, mgr->GetGenericFunctionsAsJson(all));
    all.Add("]");
    Json::Value parsed;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(one.GetText(), parsed)) << one.GetText();
    ASSERT_EQ(1u, parsed.size());
    EXPECT_EQ("1001", parsed[0]["FunId"].asString());
    EXPECT_EQ("quoted", parsed[0]["FunName"].asString());
    EXPECT_EQ("a", parsed[0]["FunParam"].asString());
    EXPECT_EQ("return \"x\\\\y\" + a;", parsed[0]["FunValue"].asString());
    ASSERT_TRUE(reader.parse(all.GetText(), parsed)) << all.GetText();
    // Six shipped functions and the new one.
    ASSERT_EQ(7u, parsed.size());
    // Without regard to case "qu" sorts before "Qv"; a byte-wise order would put the capital Q
    // names first.
    EXPECT_EQ("quoted", parsed[0]["FunName"].asString()) << "keys in order without regard to case";
    EXPECT_EQ("QvLargestLag", parsed[1]["FunName"].asString());
    EXPECT_EQ("QvPct", parsed[2]["FunName"].asString());
    EXPECT_EQ("QvRate", parsed[3]["FunName"].asString());
    qxString none("x");
    // An unknown id still returns 1 and leaves the output string untouched, so the result alone
    // does not tell whether the function exists.
    EXPECT_EQ(1, mgr->GetGenericFunctionAsJson(none, 77));
    EXPECT_STREQ("x", none.GetText());
}

}  // namespace
}  // namespace counterstest
