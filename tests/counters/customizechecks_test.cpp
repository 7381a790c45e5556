// Checks of edited counters and generic functions: an error is reported at the property (or
// function piece) and the line within it, with the text near it; a runaway script ends at the
// deadline; a clean definition passes, also with no server registered.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "counters/counter.h"
#include "counters/customizecounter.h"
#include "src/qxjscontext.h"
#include "tests/counters/counters_fixture.h"

namespace counterstest {
namespace {

class ChecksTest : public CountersTest {
protected:
    void SetUp() override {
        CountersTest::SetUp();
        // A check evaluates the script files before the definition: on a loaded machine with the
        // sanitizers that alone has taken more than half a second, so only the runaway case
        // below runs under a short deadline.
        UseRuntime(10000);
        Start();
    }
    void UseRuntime(int deadlineMs) {
        ObjectBase::SetScriptRuntimeForTest(nullptr);
        m_runtime.reset(qxJSRuntime::Create(64u << 20, deadlineMs));
        ObjectBase::SetScriptRuntimeForTest(m_runtime.get());
    }
    void TearDown() override {
        ObjectBase::SetScriptRuntimeForTest(nullptr);
        CountersTest::TearDown();
        m_runtime.reset();
    }
    struct Parts {
        qxDictionary entries{0, qxDictionary::DeleteEntry};
        Parts& Set(const char* name, const char* value) {
            auto* part = new SourcePart;
            part->text.SetAs(value);
            entries.Insert(name, part);
            return *this;
        }
    };
    // A monitor that passes the check, with Value replaced.
    int CheckMonitor(CustomizeCounter& object, const char* value) {
        Parts parts;
        parts.Set("AlertCondition", "QvAlertAbove").Set("Critical", "\"90\"").Set("Value", value)
            .Set("Warning", "\"75\"").Set("YAxisUnitFactorCustom", "Text with \"quotes\"").Set("Enabled", "1");
        return object.ValidateCounterDefinition(parts.entries, "Connections", "Connection usage", 0);
    }
    std::unique_ptr<qxJSRuntime> m_runtime;
};

TEST_F(ChecksTest, ACleanCounterPassesWithoutAnyServer) {
    CustomizeCounter object(nullptr, 0);
    EXPECT_EQ(1, CheckMonitor(object, "QvValue(function () {\n  return 1;\n})")) << object.GetErrorText().GetText();
    EXPECT_EQ(1, object.ValidateGenericFunction("ratio", "a, b", "return a / b;"));
}

TEST_F(ChecksTest, ACounterErrorIsReportedAtItsPropertyAndLine) {
    const std::string first = "QvValue(function () {";
    CustomizeCounter object(nullptr, 0);
    // Value is the third property in key order; its second line holds the error.
    ASSERT_EQ(0, CheckMonitor(object, (first + "\n  return 1 +;\n})").c_str()));
    std::string reply = object.GetErrorText().GetText();
    EXPECT_EQ(1, object.ErrorIsList());
    EXPECT_EQ(0u, reply.find("[{\"Property\":\"Value\",\"Error\":\"")) << reply;
    EXPECT_NE(std::string::npos, reply.find("\\u003cbr\\u003eLine number: 2, near '  return 1 +; }'")) << reply;
    EXPECT_NE(std::string::npos, reply.find("\"Position\":\"" + std::to_string(first.size() + 1) + "\"}]")) << reply;
}

// The parser gives up where an unclosed construct stops making sense, often in a later
// property (Warning here) or at the end: the property whose text leaves it open is named, at
// the line where the construct opens.
TEST_F(ChecksTest, AParseErrorNamesThePropertyThatLeavesAConstructOpen) {
    struct Case {
        const char* name;
        const char* value;
        int line;
    } cases[] = {
        {"function never closed", "QvValue(function () {\n  return 1;\n", 1},
        {"call never closed", "QvValue(function () {\n  return 1;\n}", 1},
        {"inner bracket never closed", "QvValue(function () {\n  var a = [1, 2;\n  return a;\n})", 2},
        {"comment never closed", "QvValue(function () { /* the rate\n  return 1; })", 1},
        {"string never closed", "QvValue(function () {\n  return 'abc;\n})", 2},
        {"one closer too many", "QvValue(function () {\n  return 1;\n}))", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CustomizeCounter object(nullptr, 0);
        ASSERT_EQ(0, CheckMonitor(object, c.value));
        const std::string reply = object.GetErrorText().GetText();
        EXPECT_EQ(1, object.ErrorIsList());
        EXPECT_EQ(0u, reply.find("[{\"Property\":\"Value\",\"Error\":\"SyntaxError")) << reply;
        EXPECT_NE(std::string::npos, reply.find("Line number: " + std::to_string(c.line) + ",")) << reply;
    }
    // Brackets, strings and comments that close (a regular expression with a bracket, a
    // division, a quote in a comment) leave the report where the engine put it: in Warning.
    CustomizeCounter object(nullptr, 0);
    Parts parts;
    parts.Set("AlertCondition", "QvAlertAbove").Set("Critical", "\"90\"")
        .Set("Value", "QvValue(function () { var r = /[)}]/; // it's\n  return 4 / 2 / 1; })")
        .Set("Warning", "QvValue(function () {\n  return 1 +;\n})");
    ASSERT_EQ(0, object.ValidateCounterDefinition(parts.entries, "Connections", "Connection usage", 0));
    const std::string reply = object.GetErrorText().GetText();
    EXPECT_EQ(0u, reply.find("[{\"Property\":\"Warning\"")) << reply;
    EXPECT_NE(std::string::npos, reply.find("Line number: 2,")) << reply;
}

TEST_F(ChecksTest, AnErrorOutsideAnyPropertyAnswersTheEnginesMessage) {
    // The push line after the object fails: no property holds that line.
    CustomizeCounter object(nullptr, 0);
    EXPECT_EQ(0, CheckMonitor(object, "(_ALL_COUNTERS = null)"));
    EXPECT_EQ(0, object.ErrorIsList());
    EXPECT_GT(object.GetErrorText().GetLength(), 0u);
    EXPECT_EQ(std::string::npos, std::string(object.GetErrorText().GetText()).find("Property"));
}

TEST_F(ChecksTest, ValuesThatCannotBeReadAndRunawayScriptsFail) {
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"throws when read", "function () { throw new Error('boom'); }"},
        {"never ends", "QvValue(function () { while (true) {} })"},
    };
    UseRuntime(500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CustomizeCounter object(nullptr, 0);
        EXPECT_EQ(0, CheckMonitor(object, c.value));
        EXPECT_GT(object.GetErrorText().GetLength(), 0u);
    }
}

TEST_F(ChecksTest, AFunctionErrorNamesTheStatement) {
    struct Case {
        const char* name;
        const char* params;
        const char* body;
        const char* expected;
    } cases[] = {
        {"first body line", "a, b", "return a +;\nreturn b;",
         "\\u003cbr\\u003eLine number: 1, near 'return a +; ret'\",\"Position\":\"0\"}]"},
        {"parameter list", "a,b)", "var x = 1;\nreturn x + a + b;",
         "\\u003cbr\\u003enear 'var x = 1; retu'\",\"Position\":\"0\"}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CustomizeCounter object(nullptr, 0);
        EXPECT_EQ(0, object.ValidateGenericFunction("ratio", c.params, c.body));
        std::string reply = object.GetErrorText().GetText();
        EXPECT_EQ(0u, reply.find("[{\"Property\":\"statement\",\"Error\":\"")) << reply;
        EXPECT_NE(std::string::npos, reply.find(c.expected)) << reply;
    }
}

TEST_F(ChecksTest, FunctionTextAndItsParts) {
    qxDictionary parts(0, qxDictionary::DeleteEntry);
    qxString text;
    CustomizeCounter::BuildFunctionText("ratio", "a, b", "x;\ny;", text, parts);
    EXPECT_STREQ("function ratio(a, b)\n{\nx;\ny;\n}", text.GetText());
    auto* name = static_cast<SourcePart*>(parts.Find("name"));
    auto* param = static_cast<SourcePart*>(parts.Find("parameter"));
    auto* statement = static_cast<SourcePart*>(parts.Find("statement"));
    ASSERT_TRUE(name && param && statement);
    EXPECT_EQ(9, name->startChar);
    EXPECT_EQ(13, name->endChar);
    EXPECT_EQ(15, param->startChar);
    EXPECT_EQ(18, param->endChar);
    EXPECT_EQ(2, statement->startLine);
    EXPECT_EQ(3, statement->endLine);
}

}  // namespace
}  // namespace counterstest
