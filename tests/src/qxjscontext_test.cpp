// Script heaps and contexts: evaluation, the engine options the build turns on (time-out check,
// C++ unwinding), the memory cap, the property helpers, error reports, lazy nodes and heaps
// shared by threads.
#include "src/qxjscontext.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "src/qxlogger.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "web/objectbase.h"

namespace {

struct Reported {
    std::string message;
    std::string file;
    int line = 0;
};

// The context's owner: collects what reaches the error reporter.
struct Owner {
    std::mutex lock;
    std::vector<Reported> reports;
};

// The completion value of script in cx as the text GetPropertyAsText makes of it ("<failed>"
// when the script fails).
std::string EvalAsText(qxJSContext& cx, const char* script, const char* file) {
    qxJSValue value;
    if (!cx.EvaluateScript(script, -1, file, 1, &value)) return std::string("<failed>");
    qxString text;
    if (!cx.DefineProperty(cx.GetGlobalObject(), "__r", value, 0) || !cx.GetPropertyAsText(cx.GetGlobalObject(), "__r", text))
        return std::string("<no text>");
    return std::string(text.GetText());
}

void Reporter(qxJSContext* cx, const char* message, const qxJSErrorReport* report) {
    auto* owner = static_cast<Owner*>(cx->GetOwner());
    std::lock_guard<std::mutex> guard(owner->lock);
    owner->reports.push_back({message, report->filename ? report->filename : "", report->lineno});
}

// Every case runs on a context with built-ins of its own and on one sharing the heap's.
class JSContextTest : public ::testing::TestWithParam<qxJSContext::Builtins> {
protected:
    void SetUp() override {
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 1000));
        ASSERT_NE(nullptr, m_runtime);
        m_cx = std::make_unique<qxJSContext>(m_runtime.get(), Reporter, &m_owner, GetParam());
        ASSERT_TRUE(m_cx->IsValid());
        m_global = m_cx->GetGlobalObject();
    }
    void TearDown() override {
        m_cx.reset();
        EXPECT_EQ(0, m_runtime->GetContextCount());
    }

    // Evaluates script and returns its completion value as text ("<failed>" on failure).
    std::string Eval(const char* script, const char* file = "test.js", int line = 1) {
        qxJSValue value;
        if (!m_cx->EvaluateScript(script, -1, file, line, &value)) return "<failed>";
        switch (value.GetType()) {
        case qxJSTYPE_STRING:
            return std::string(value.GetStringBytes(), value.GetStringLength());
        case qxJSTYPE_NUMBER: {
            char buf[64];
            snprintf(buf, sizeof(buf), "%g", value.GetNumber());
            return buf;
        }
        case qxJSTYPE_BOOLEAN:
            return value.GetBoolean() ? "true" : "false";
        case qxJSTYPE_VOID:
            return "undefined";
        default:
            return value.IsNull() ? "null" : "<object>";
        }
    }

    std::vector<Reported> Reports() {
        std::lock_guard<std::mutex> guard(m_owner.lock);
        return m_owner.reports;
    }

    Owner m_owner;
    std::unique_ptr<qxJSRuntime> m_runtime;
    std::unique_ptr<qxJSContext> m_cx;
    qxJSObject m_global = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Evaluation

TEST_P(JSContextTest, EvaluatesNonStrictGlobalCodeWithUtf8TextBothWays) {
    EXPECT_EQ("3", Eval("1 + 2"));
    // Implicit globals (scripts assign them) land on the context's global object.
    EXPECT_EQ("5", Eval("implicitGlobal = 5; implicitGlobal"));
    EXPECT_EQ(qxJSTYPE_NUMBER, m_cx->GetPropertyType(m_global, "implicitGlobal"));
    // Multi-byte characters go in and come out as the same bytes.
    const char* text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // e-acute, euro, emoji
    std::string script = std::string("'") + text + "'";
    EXPECT_EQ(text, Eval(script.c_str()));
    // The same for text put in from outside and converted by the helpers.
    ASSERT_EQ(1, m_cx->DefineProperty(m_global, "outside", m_cx->NewString(text), qxJSPROP_ENUMERATE));
    EXPECT_EQ(std::string(text) + "|3", Eval("outside + '|' + outside.length"));
    Eval((std::string("var both = ['") + text + "', outside];").c_str());
    qxString out;
    ASSERT_EQ(1, m_cx->GetPropertyAsText(m_global, "both", out));
    EXPECT_EQ(std::string("[\"") + text + "\", \"" + text + "\"]", out.GetText());
    // A length shorter than the text evaluates only those bytes.
    qxJSValue value;
    ASSERT_EQ(1, m_cx->EvaluateScript("40 + 2; garbage(", 6, "t.js", 1, &value));
    EXPECT_EQ(42, value.GetNumber());
    EXPECT_TRUE(Reports().empty());
}

TEST_P(JSContextTest, EachContextHasItsOwnGlobalObject) {
    Owner otherOwner;
    qxJSContext other(m_runtime.get(), Reporter, &otherOwner, GetParam());
    ASSERT_TRUE(other.IsValid());
    EXPECT_EQ(2, m_runtime->GetContextCount());
    EXPECT_NE(m_global, other.GetGlobalObject());
    ASSERT_EQ("1", Eval("var shared = 1; shared"));
    qxJSValue value;
    ASSERT_EQ(1, other.EvaluateScript("typeof shared + '/' + typeof Math.max", -1, "o.js", 1, &value));
    EXPECT_STREQ("undefined/function", value.GetStringBytes());
}

// Script files are compiled once and loaded into every context from their bytecode: what the
// loaded code declares (var, function and implicit globals) must land in the loading
// context's own global environment, never in the compiling one's or a third one's, and on
// a second heap as well.
TEST_P(JSContextTest, BytecodeDeclaresItsGlobalsInTheLoadingContext) {
    const char* script =
        "var counter = 40;\n"
        "function next() { counter += 1; return counter; }\n"
        "implicitOne = 'set';\n"
        "next();";
    std::string bytecode;
    ASSERT_EQ(1, m_cx->CompileToBytecode(script, -1, "js/file.js", bytecode));
    ASSERT_FALSE(bytecode.empty());
    EXPECT_EQ("undefined/undefined", Eval("typeof counter + '/' + typeof next"));  // compiled, not run

    std::unique_ptr<qxJSRuntime> secondHeap(qxJSRuntime::Create(16u << 20, 1000));
    ASSERT_NE(nullptr, secondHeap);
    Owner firstOwner, secondOwner, thirdOwner;
    auto first = std::make_unique<qxJSContext>(m_runtime.get(), Reporter, &firstOwner, GetParam());
    auto second = std::make_unique<qxJSContext>(secondHeap.get(), Reporter, &secondOwner, GetParam());
    auto bystander = std::make_unique<qxJSContext>(m_runtime.get(), Reporter, &thirdOwner, GetParam());
    for (qxJSContext* cx : {first.get(), second.get()}) {
        qxJSValue value;
        ASSERT_EQ(1, cx->EvaluateBytecode(bytecode, &value));
        EXPECT_EQ(41, value.GetNumber());  // the completion value of the program
        ASSERT_EQ(1, cx->EvaluateScript("next() + '/' + implicitOne + '/' + typeof next", -1, "t.js", 1, &value));
        EXPECT_STREQ("42/set/function", value.GetStringBytes());
    }
    // Each context has its own copy of the state: the first one counts on by itself.
    qxJSValue value;
    ASSERT_EQ(1, first->EvaluateScript("next()", -1, "t.js", 1, &value));
    EXPECT_EQ(43, value.GetNumber());
    ASSERT_EQ(1, second->EvaluateScript("counter", -1, "t.js", 1, &value));
    EXPECT_EQ(42, value.GetNumber());
    ASSERT_EQ(1, bystander->EvaluateScript("typeof counter + '/' + typeof next + '/' + typeof implicitOne", -1,
                                           "t.js", 1, &value));
    EXPECT_STREQ("undefined/undefined/undefined", value.GetStringBytes());
    EXPECT_EQ("undefined", Eval("typeof next"));

    // A syntax error is reported at compile time with the file name, and no bytecode comes
    // out; a run-time error of loaded code is reported like any script's.
    std::string broken = "unchanged";
    EXPECT_EQ(0, m_cx->CompileToBytecode("var x = ;", -1, "js/broken.js", broken));
    EXPECT_EQ("unchanged", broken);
    ASSERT_FALSE(Reports().empty());
    EXPECT_EQ("js/broken.js", Reports().back().file);
    ASSERT_EQ(1, m_cx->CompileToBytecode("undefinedFunction();", -1, "js/throws.js", bytecode));
    EXPECT_EQ(0, first->EvaluateBytecode(bytecode, nullptr));
    ASSERT_FALSE(firstOwner.reports.empty());
    EXPECT_NE(std::string::npos, firstOwner.reports.back().message.find("undefinedFunction"));
    EXPECT_EQ(0, first->EvaluateBytecode(std::string(), nullptr));
    EXPECT_TRUE(secondOwner.reports.empty());
    first.reset();
    second.reset();
    bystander.reset();
}

// ---------------------------------------------------------------------------------------------
// What the build turns on: the time-out check and C++ unwinding

TEST_P(JSContextTest, RunawayScriptEndsWithTimeOutAndHeapGoesOn) {
    const char* runaways[] = {
        "while(true){}",
        // catching the error does not keep a script alive
        "for(;;){ try { while(true){} } catch (e) {} }",
    };
    for (const char* script : runaways) {
        SCOPED_TRACE(script);
        m_owner.reports.clear();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ("<failed>", Eval(script, "loop.js"));
        auto elapsed = std::chrono::steady_clock::now() - start;
        // Ended by its deadline, not run on: the slack is for a loaded two-core machine, where
        // the evaluating thread can wait seconds for a core (2.8 s seen for a 1 s deadline).
        EXPECT_LT(elapsed, std::chrono::milliseconds(m_runtime->GetTimeoutMs() + 5000));
        std::vector<Reported> reports = Reports();
        ASSERT_EQ(1u, reports.size());
        EXPECT_NE(std::string::npos, reports[0].message.find("timeout")) << reports[0].message;
        // The next request of the heap has its own deadline.
        EXPECT_EQ("6", Eval("var n = 0; for (var i = 1; i <= 3; ++i) n += i; n"));
    }
}

struct DestructorFlag {
    explicit DestructorFlag(int* count) : m_count(count) {}
    ~DestructorFlag() { ++*m_count; }
    int* m_count;
};
int g_destroyed = 0;
int g_afterReport = 0;

duk_ret_t NativeReportingError(duk_context* ctx) {
    DestructorFlag flag(&g_destroyed);
    qxJSContext* cx = qxJSContext::FromEngine(ctx);
    cx->ReportError("native %s failed");  // a text, never a format
    ++g_afterReport;
    return 0;
}

duk_ret_t NativeThrowingStdException(duk_context* ctx) {
    DestructorFlag flag(&g_destroyed);
    throw std::runtime_error("disk on fire");
}

TEST_P(JSContextTest, ReportErrorInNativeFunctionStopsScriptAndUnwinds) {
    g_destroyed = g_afterReport = 0;
    ASSERT_NE(nullptr, m_cx->DefineFunction(m_global, "fail", NativeReportingError, 0, 0));
    EXPECT_EQ("<failed>", Eval("var before = 1;\nfail();\nafter = 1;", "native.js"));
    EXPECT_EQ(1, g_destroyed);
    EXPECT_EQ(0, g_afterReport);
    EXPECT_EQ(qxJSTYPE_VOID, m_cx->GetPropertyType(m_global, "after"));
    std::vector<Reported> reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("native %s failed", reports[0].message);
    EXPECT_EQ("native.js", reports[0].file);
    EXPECT_EQ(2, reports[0].line);
    EXPECT_TRUE(m_cx->HasReportedError());

    // A later report of the same context stops the script again, silently.
    EXPECT_EQ("<failed>", Eval("fail(); after = 1;"));
    EXPECT_EQ(2, g_destroyed);
    EXPECT_EQ(1u, Reports().size());
    EXPECT_EQ(qxJSTYPE_VOID, m_cx->GetPropertyType(m_global, "after"));

    // The script may catch the error like any other.
    Owner otherOwner;
    qxJSContext other(m_runtime.get(), Reporter, &otherOwner, GetParam());
    qxJSObject otherGlobal = other.GetGlobalObject();
    other.DefineFunction(otherGlobal, "fail", NativeReportingError, 0, 0);
    qxJSValue value;
    ASSERT_EQ(1, other.EvaluateScript("try { fail(); 'no' } catch (e) { e.message }", -1, "c.js", 1, &value));
    EXPECT_STREQ("native %s failed", value.GetStringBytes());
    EXPECT_TRUE(otherOwner.reports.empty());
}

TEST_P(JSContextTest, CppExceptionOfNativeFunctionBecomesScriptError) {
    g_destroyed = 0;
    m_cx->DefineFunction(m_global, "burn", NativeThrowingStdException, 0, 0);
    EXPECT_EQ("<failed>", Eval("burn()"));
    EXPECT_EQ(1, g_destroyed);
    std::vector<Reported> reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_NE(std::string::npos, reports[0].message.find("disk on fire")) << reports[0].message;
    EXPECT_EQ("6", Eval("2 * 3"));
}

// ---------------------------------------------------------------------------------------------
// Error reports

TEST_P(JSContextTest, ReporterReceivesMessageFileAndLineOncePerError) {
    struct Case {
        const char* script;
        int firstLine;
        const char* kind;
        int line;
    } cases[] = {
        {"var a = 1;\nvar = ;\n", 1, "SyntaxError", 2},
        {"var a = 1;\n\nnoSuchFunction();", 1, "ReferenceError", 3},
        {"var a = 1;\n\nnoSuchFunction();", 0, "ReferenceError", 3},
        {"var a = 1;\nnull.x;", 10, "TypeError", 11},
        {"\n\n\nthrow new Error('mine');", 1, "Error: mine", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Owner owner;
        qxJSContext cx(m_runtime.get(), Reporter, &owner, GetParam());
        qxJSValue value;
        EXPECT_EQ(0, cx.EvaluateScript(c.script, -1, "errors.js", c.firstLine, &value));
        ASSERT_EQ(1u, owner.reports.size());
        EXPECT_NE(std::string::npos, owner.reports[0].message.find(c.kind)) << owner.reports[0].message;
        EXPECT_EQ("errors.js", owner.reports[0].file);
        EXPECT_EQ(c.line, owner.reports[0].line);
    }
}

TEST_P(JSContextTest, ReportErrorOutsideScriptsReachesReporterOnce) {
    EXPECT_EQ(0, m_cx->ReportError("first"));
    EXPECT_EQ(0, m_cx->ReportError("second"));
    std::vector<Reported> reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("first", reports[0].message);
    EXPECT_EQ("", reports[0].file);
    EXPECT_EQ(0, reports[0].line);
}

// ---------------------------------------------------------------------------------------------
// Properties

int g_calls = 0;
duk_ret_t CountingFunction(duk_context* ctx) {
    ++g_calls;
    duk_push_this(ctx);
    duk_get_prop_string(ctx, -1, "base");
    duk_push_int(ctx, duk_get_int(ctx, -1) + g_calls);
    return 1;
}

TEST_P(JSContextTest, PropertyTypesAndTextConversions) {
    g_calls = 0;
    ASSERT_EQ("undefined", Eval("var o = { base: 40, arr: [1, 2], empty: [], obj: { a: 1 }, num: 2.5, "
                                "nil: null, flag: true, text: 'abc', undef: undefined };"));
    qxJSObject o = m_cx->LookupProperty(m_global, "o").GetObject();
    ASSERT_NE(nullptr, o);
    m_cx->DefineFunction(o, "compute", CountingFunction, 0, qxJSPROP_ENUMERATE);

    EXPECT_EQ(qxJSTYPE_VOID, m_cx->GetPropertyType(o, "missing"));
    EXPECT_EQ(qxJSTYPE_VOID, m_cx->GetPropertyType(o, "undef"));
    EXPECT_EQ(qxJSTYPE_FUNCTION, m_cx->GetPropertyType(o, "compute"));
    EXPECT_EQ(qxJSTYPE_OBJECT, m_cx->GetPropertyType(o, "nil"));
    EXPECT_EQ(qxJSTYPE_OBJECT, m_cx->GetPropertyType(o, "arr"));
    EXPECT_EQ(qxJSTYPE_NUMBER, m_cx->GetPropertyType(o, "num"));
    EXPECT_EQ(qxJSTYPE_BOOLEAN, m_cx->GetPropertyType(o, "flag"));
    EXPECT_EQ(qxJSTYPE_STRING, m_cx->GetPropertyType(o, "text"));

    // A function is called once with the object as "this"; its text replaces it.
    qxString out;
    ASSERT_EQ(1, m_cx->GetPropertyAsText(o, "compute", out));
    EXPECT_STREQ("41", out.GetText());
    EXPECT_EQ(qxJSTYPE_STRING, m_cx->GetPropertyType(o, "compute"));
    ASSERT_EQ(1, m_cx->GetPropertyAsText(o, "compute", out));
    EXPECT_STREQ("41", out.GetText());
    EXPECT_EQ(1, g_calls);

    struct Case {
        const char* name;
        int result;
        const char* text;  // what out holds afterwards (it starts as "unchanged")
        int typeAfter;
    } cases[] = {
        {"arr", 1, "[\"1\", \"2\"]", qxJSTYPE_OBJECT},
        {"empty", 1, "[]", qxJSTYPE_OBJECT},
        {"obj", 0, "unchanged", qxJSTYPE_OBJECT},
        {"missing", 1, "unchanged", qxJSTYPE_VOID},
        {"num", 1, "2.5", qxJSTYPE_STRING},
        {"nil", 1, "null", qxJSTYPE_STRING},
        {"flag", 1, "true", qxJSTYPE_STRING},
        {"text", 1, "abc", qxJSTYPE_STRING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxString text("unchanged");
        EXPECT_EQ(c.result, m_cx->GetPropertyAsText(o, c.name, text));
        EXPECT_STREQ(c.text, text.GetText());
        EXPECT_EQ(c.typeAfter, m_cx->GetPropertyType(o, c.name));
    }
    EXPECT_TRUE(Reports().empty());
}

// The record read of an alert round: the wanted own properties in the object's order, in one
// request, each converted as GetPropertyAsText converts it.
TEST_P(JSContextTest, OwnPropertiesAsTextReadsOnlyTheWantedOwnNames) {
    ASSERT_EQ("0", Eval("var calls = 0; var proto = { inherited: 'from proto' };"
                                "var o = Object.create(proto); o.text = 'abc'; o.lazy = function () { ++calls; "
                                "return this.text + '!'; }; o.other = function () { ++calls; return 'x'; };"
                                "o.arr = [1, 2]; o.num = 7; o.undef = undefined;"
                                "o.after = function () { return typeof this.lazy + ':' + this.lazy; };"
                                "Object.defineProperty(o, 'hidden', { value: 'h', enumerable: false }); calls"));
    qxJSObject o = m_cx->LookupProperty(m_global, "o").GetObject();
    ASSERT_NE(nullptr, o);
    const char* const wanted[] = {"num", "lazy", "inherited", "arr", "hidden", "undef", "text", "absent", "after"};
    std::vector<std::string> seen;
    ASSERT_EQ(1, m_cx->GetOwnPropertiesAsText(o, wanted, 9, [&](int i, const std::string& text) {
        seen.push_back(std::string(wanted[i]) + "=" + text);
    }));
    // A function read earlier is text for a later one (its text was stored back).
    EXPECT_EQ((std::vector<std::string>{"text=abc", "lazy=abc!", "arr=[\"1\", \"2\"]", "num=7", "after=string:abc!"}),
              seen);
    // The wanted function ran once; the other one never ran.
    EXPECT_EQ("1|abc!|function", Eval("calls + '|' + o.lazy + '|' + typeof o.other"));

    // A value that cannot be converted, or a function that throws, fails the read after the
    // names before it were handed over.
    for (const char* bad : {"o.late = { no: 'array' };", "o.late = function () { throw new Error('bad getter'); };"}) {
        SCOPED_TRACE(bad);
        Eval(bad);
        const char* const names[] = {"text", "late"};
        seen.clear();
        EXPECT_EQ(0, m_cx->GetOwnPropertiesAsText(o, names, 2, [&](int i, const std::string& text) {
            seen.push_back(std::string(names[i]) + "=" + text);
        }));
        EXPECT_EQ((std::vector<std::string>{"text=abc"}), seen);
    }
    ASSERT_EQ(1u, Reports().size());
    EXPECT_NE(std::string::npos, Reports()[0].message.find("bad getter"));
    EXPECT_EQ(0, m_cx->GetOwnPropertiesAsText(nullptr, wanted, 9, [](int, const std::string&) {}));

    // An ordinary object is read from its property table, a Proxy through an enumerator: both
    // in insertion order, without deleted, non-enumerable or symbol-keyed properties, whatever
    // index keys lie between the names.
    ASSERT_EQ("0", Eval("var d = {a: 1, text: 'x', 0: 'zero', num: 3}; delete d.a; d.b = 2; d[7] = 'seven';"
                        "Object.defineProperty(d, 'hid', {value: 1, enumerable: false}); d.late = 'l';"
                        "d[Symbol('late')] = 's'; var p = new Proxy(d, {}); 0"));
    const char* const some[] = {"late", "num", "hid", "a", "text", "b"};
    for (const char* which : {"d", "p"}) {
        SCOPED_TRACE(which);
        qxJSObject object = m_cx->LookupProperty(m_global, which).GetObject();
        ASSERT_NE(nullptr, object);
        seen.clear();
        ASSERT_EQ(1, m_cx->GetOwnPropertiesAsText(object, some, 6, [&](int i, const std::string& text) {
            seen.push_back(std::string(some[i]) + "=" + text);
        }));
        EXPECT_EQ((std::vector<std::string>{"text=x", "num=3", "b=2", "late=l"}), seen);
    }
}

TEST_P(JSContextTest, ArraysLengthsElementsAndText) {
    Eval("var a = [1, 'a', null]; var plain = { length: 3 };");
    qxJSObject a = m_cx->LookupProperty(m_global, "a").GetObject();
    qxJSObject plain = m_cx->LookupProperty(m_global, "plain").GetObject();
    EXPECT_EQ(3, m_cx->GetArrayLength(a));
    EXPECT_EQ(-1, m_cx->GetArrayLength(plain));
    EXPECT_EQ(-1, m_cx->GetArrayLength(m_global));
    EXPECT_STREQ("a", m_cx->LookupElement(a, 1).GetStringBytes());
    EXPECT_TRUE(m_cx->LookupElement(a, 2).IsNull());
    EXPECT_TRUE(m_cx->LookupElement(a, 7).IsVoid());

    qxString out("x=");
    ASSERT_EQ(1, m_cx->ArrayToText(a, out));  // appends
    EXPECT_STREQ("x=[\"1\", \"a\", \"null\"]", out.GetText());
    EXPECT_EQ(0, m_cx->ArrayToText(plain, out));
    EXPECT_STREQ("x=[\"1\", \"a\", \"null\"]", out.GetText());
    // Elements are JSON-escaped, so the text is a JSON array whatever they hold.
    Eval("var odd = ['say \"hi\"', 'back\\\\slash', 'two\\nlines'];");
    out.Clear();
    ASSERT_EQ(1, m_cx->ArrayToText(m_cx->LookupProperty(m_global, "odd").GetObject(), out));
    EXPECT_STREQ("[\"say \\\"hi\\\"\", \"back\\\\slash\", \"two\\nlines\"]", out.GetText());
}

TEST_P(JSContextTest, DefinitionsAttributesPrivateDataAndEnumeration) {
    qxJSObject node = m_cx->DefineObject(m_global, "node", nullptr, qxJSPROP_ENUMERATE | qxJSPROP_READONLY);
    ASSERT_NE(nullptr, node);
    int marker = 0;
    EXPECT_EQ(1, m_cx->SetPrivate(node, &marker));
    EXPECT_EQ(&marker, m_cx->GetPrivate(node));
    EXPECT_EQ(nullptr, m_cx->GetPrivate(m_global));

    EXPECT_EQ(1, m_cx->DefineProperty(node, "zeta", m_cx->NewString("z"), qxJSPROP_ENUMERATE | qxJSPROP_READONLY));
    EXPECT_EQ(1, m_cx->DefineProperty(node, "alpha", qxJSValue::FromNumber(7), qxJSPROP_ENUMERATE));
    EXPECT_EQ(1, m_cx->DefineProperty(node, "hidden", qxJSValue::FromBoolean(1), 0));
    EXPECT_EQ(1, m_cx->DefineProperty(node, "mid", qxJSValue::Null(), qxJSPROP_ENUMERATE | qxJSPROP_PERMANENT));

    // Read-only and permanent hold against scripts (non-strict: silently).
    EXPECT_EQ("z|8|true|false|false", Eval("node.zeta = 'changed'; node.alpha += 1; delete node.mid;"
                                           "node = null; [node.zeta, node.alpha, node.hidden,"
                                           " Object.keys(node).indexOf('hidden') >= 0, delete node.mid].join('|')"));

    qxJSIdArray* ids = nullptr;
    ASSERT_EQ(1, m_cx->Enumerate(node, &ids));
    ASSERT_NE(nullptr, ids);
    std::vector<std::string> names;
    for (int i = 0; i < ids->GetLength(); ++i) names.push_back(qxJSContext::IdToText(ids->GetId(i)));
    EXPECT_EQ((std::vector<std::string>{"zeta", "alpha", "mid"}), names);
    EXPECT_EQ(nullptr, qxJSContext::IdToText(ids->GetId(3)));
    EXPECT_EQ(1, qxJSContext::DestroyIdArray(&ids));
    EXPECT_EQ(nullptr, ids);

    Eval("var later = {}; later.b = 1; later.a = 2; later.c = 3;");
    ASSERT_EQ(1, m_cx->Enumerate(m_cx->LookupProperty(m_global, "later").GetObject(), &ids));
    names.clear();
    for (int i = 0; i < ids->GetLength(); ++i) names.push_back(qxJSContext::IdToText(ids->GetId(i)));
    EXPECT_EQ((std::vector<std::string>{"b", "a", "c"}), names);
    qxJSContext::DestroyIdArray(&ids);
}

// ---------------------------------------------------------------------------------------------
// Lazy nodes

struct LazyCounts {
    int leaf = 0;
    int child = 0;
    int other = 0;
};
LazyCounts g_lazy;
extern const qxJSClass kLazyClass;

int ResolveName(qxJSContext* cx, qxJSObject target, const char* name) {
    if (strcmp(name, "leaf") == 0) {
        ++g_lazy.leaf;
        return cx->DefineProperty(target, name, cx->NewString("resolved leaf"), qxJSPROP_ENUMERATE | qxJSPROP_READONLY);
    }
    if (strcmp(name, "child") == 0) {
        ++g_lazy.child;
        return cx->DefineObject(target, name, &kLazyClass, qxJSPROP_ENUMERATE | qxJSPROP_READONLY) != nullptr;
    }
    if (strcmp(name, "broken") == 0) return cx->ReportError("broken cannot be resolved");
    ++g_lazy.other;
    return 1;  // no such name
}

const qxJSClass kLazyClass = {"LazyNode", ResolveName};

TEST_P(JSContextTest, LazyNodeResolvesEachNameOnceAndAnswersFromTarget) {
    g_lazy = LazyCounts();
    qxJSObject node = m_cx->DefineObject(m_global, "node", &kLazyClass, qxJSPROP_ENUMERATE | qxJSPROP_READONLY);
    ASSERT_NE(nullptr, node);

    EXPECT_EQ("resolved leaf|resolved leaf|true|undefined|false",
              Eval("[node.leaf, node.leaf, 'leaf' in node, typeof node.nothing, 'nothing' in node].join('|')"));
    EXPECT_EQ(1, g_lazy.leaf);
    EXPECT_EQ(2, g_lazy.other);  // names that do not exist are asked again

    // Resolved names are read-only and stay; C++ reads go through the same traps.
    EXPECT_EQ("resolved leaf", Eval("node.leaf = 'x'; node.leaf"));
    EXPECT_STREQ("resolved leaf", m_cx->LookupProperty(node, "leaf").GetStringBytes());
    EXPECT_EQ(1, g_lazy.leaf);

    // Nested nodes resolve on their own targets.
    EXPECT_EQ("resolved leaf", Eval("node.child.child.leaf"));
    EXPECT_EQ(2, g_lazy.child);
    EXPECT_EQ(2, g_lazy.leaf);

    // Definitions and private data of a node go to its target.
    int marker = 0;
    EXPECT_EQ(1, m_cx->SetPrivate(node, &marker));
    EXPECT_EQ(&marker, m_cx->GetPrivate(node));
    EXPECT_EQ(1, m_cx->DefineProperty(node, "direct", m_cx->NewString("d"), qxJSPROP_ENUMERATE));
    EXPECT_EQ("d", Eval("node.direct"));
    qxJSIdArray* ids = nullptr;
    ASSERT_EQ(1, m_cx->Enumerate(node, &ids));
    std::vector<std::string> names;
    for (int i = 0; i < ids->GetLength(); ++i) names.push_back(qxJSContext::IdToText(ids->GetId(i)));
    qxJSContext::DestroyIdArray(&ids);
    EXPECT_EQ((std::vector<std::string>{"leaf", "child", "direct"}), names);

    // A resolver that reports an error fails the read with that error.
    EXPECT_EQ("<failed>", Eval("node.broken", "lazy.js"));
    std::vector<Reported> reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("broken cannot be resolved", reports[0].message);
    EXPECT_EQ("lazy.js", reports[0].file);
}

INSTANTIATE_TEST_SUITE_P(Builtins, JSContextTest,
                         ::testing::Values(qxJSContext::kFreshBuiltins, qxJSContext::kSharedBuiltins),
                         [](const ::testing::TestParamInfo<qxJSContext::Builtins>& info) {
                             return std::string(info.param == qxJSContext::kSharedBuiltins ? "Shared" : "Fresh");
                         });

// A program the shared contexts run in turn is loaded once per heap: each run declares its
// globals in the running context, its functions and closures resolve names there afterwards
// (also once another context has run it), a run that throws reports its file and line and
// leaves the next context's run whole, and a released heap or one whose kept programs filled
// their share loads them again. A context with built-ins of its own loads it each time.
TEST(JSRuntime, KeptProgramsRunInTheScopeOfTheContextRunningThem) {
    std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(16u << 20, 5000));
    ASSERT_NE(nullptr, runtime);
    Owner owner;
    auto eval = [](qxJSContext& cx, const char* script) { return EvalAsText(cx, script, "probe.js"); };
    std::shared_ptr<const std::string> program;
    {
        qxJSContext compiler(runtime.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
        std::string bytes;
        ASSERT_EQ(1, compiler.CompileToBytecode("var counter = (typeof base === 'number' ? base : 0) + 1;\n"
                                                "function next() { counter += 1; return counter; }\n"
                                                "implicitOne = marker;\n"
                                                "obj = { f: function () { return marker + ':' + counter; } };\n"
                                                "if (marker === 'boom') throw new Error('boom at ' + marker);\n"
                                                "counter;",
                                                -1, "js/kept.js", bytes));
        program = std::make_shared<const std::string>(std::move(bytes));
    }
    auto run = [&](qxJSContext& cx, const char* setup) {
        if (eval(cx, setup) == "<failed>") return std::string("<setup failed>");
        qxJSValue value;
        if (!cx.EvaluateKeptBytecode(program, &value)) return std::string("<failed>");
        return std::to_string(static_cast<int>(value.GetNumber()));
    };
    for (int heapRound = 0; heapRound < 2; ++heapRound) {
        SCOPED_TRACE("heap round " + std::to_string(heapRound));
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            qxJSContext a(runtime.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
            qxJSContext b(runtime.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
            qxJSContext bystander(runtime.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
            EXPECT_EQ("11", run(a, "var marker = 'a', base = 10; 0"));
            EXPECT_EQ("21", run(b, "var marker = 'b', base = 20; 0"));
            EXPECT_EQ("12,a:12,a", eval(a, "[next(), obj.f(), implicitOne].join()"));
            EXPECT_EQ("22,b:22,b", eval(b, "[next(), obj.f(), implicitOne].join()"));
            EXPECT_EQ("undefined,undefined,undefined", eval(bystander, "[typeof counter, typeof next, typeof obj].join()"));

            owner.reports.clear();
            qxJSContext boom(runtime.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
            EXPECT_EQ("<failed>", run(boom, "var marker = 'boom'; 0"));
            ASSERT_EQ(1u, owner.reports.size());
            EXPECT_NE(std::string::npos, owner.reports[0].message.find("boom at boom")) << owner.reports[0].message;
            EXPECT_EQ("js/kept.js", owner.reports[0].file);
            EXPECT_EQ(5, owner.reports[0].line);
            EXPECT_EQ("1,boom:1", eval(boom, "[counter, obj.f()].join()"));
            qxJSContext after(runtime.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
            EXPECT_EQ("1", run(after, "var marker = 'd'; 0"));
            EXPECT_EQ("d:1,d", eval(after, "[obj.f(), implicitOne].join()"));
            EXPECT_EQ("a:12", eval(a, "obj.f()"));

            qxJSContext fresh(runtime.get(), Reporter, &owner);
            EXPECT_EQ("31", run(fresh, "var marker = 'f', base = 30; 0"));
            EXPECT_EQ("f:31", eval(fresh, "obj.f()"));
        }
        // A kept program holds nothing of the last context that ran it: that context's globals
        // are garbage once it is gone.
        runtime->CollectGarbage();
        const uint64_t before = runtime->GetBytesInUse();
        {
            qxJSContext big(runtime.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
            EXPECT_EQ("1", run(big, "var big = []; for (var i = 0; i < 20000; i++) big.push('x' + i); "
                                    "var marker = 'big'; 0"));
            EXPECT_GT(runtime->GetBytesInUse(), before + (512u << 10));
        }
        runtime->CollectGarbage();
        EXPECT_LT(runtime->GetBytesInUse(), before + (512u << 10));  // the string table may have grown

        EXPECT_GT(runtime->ReleaseMemory(0), 0u);
        ASSERT_EQ(1, runtime->IsReleased());
    }

    // On a small heap the kept programs fill their share (an eighth of the cap) and are let go
    // together: every program still runs as its own, in every context.
    std::unique_ptr<qxJSRuntime> small(qxJSRuntime::Create(1u << 20, 5000));
    ASSERT_NE(nullptr, small);
    std::vector<std::shared_ptr<const std::string>> programs;
    {
        qxJSContext compiler(small.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
        for (int i = 0; i < 300; ++i) {
            const std::string text = "var v" + std::to_string(i) + " = " + std::to_string(i) + " + (typeof add === "
                                     "'number' ? add : 0); /* " + std::string(400, 'x') + " */ v" + std::to_string(i);
            std::string bytes;
            ASSERT_EQ(1, compiler.CompileToBytecode(text.c_str(), -1, "js/many.js", bytes));
            programs.push_back(std::make_shared<const std::string>(std::move(bytes)));
        }
    }
    for (int add : {1000, 2000}) {
        qxJSContext cx(small.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
        ASSERT_EQ("0", eval(cx, ("var add = " + std::to_string(add) + "; 0").c_str()));
        for (int i = 0; i < 300; ++i) {
            qxJSValue value;
            ASSERT_EQ(1, cx.EvaluateKeptBytecode(programs[i], &value)) << i;
            EXPECT_EQ(add + i, static_cast<int>(value.GetNumber())) << i;
        }
    }
}

// Every context of a heap (a page's with the default kind, an alert round's with kSharedBuiltins)
// keeps what its scripts declare apart, also names of built-ins it declares again, and sees the
// built-ins untouched by those declarations. No script can change a built-in object: the
// attempt fails alike in either kind of context, with the same error, and no later context of
// either kind sees it. A released heap makes its built-ins again.
TEST(JSRuntime, ContextsKeepTheirGlobalsApartAndCannotChangeTheBuiltins) {
    std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(16u << 20, 5000));
    ASSERT_NE(nullptr, runtime);
    auto eval = [](qxJSContext& cx, const char* script) { return EvalAsText(cx, script, "shared.js"); };
    const char* const declare =
        "var declared = 1; function helper() { return 2; } implicit = 3; this.viaThis = 4;"
        "(0, eval)('var viaEval = 5');"
        "var Math = { max: function () { return 'mine'; } }; function escape() { return 'own'; }"
        "var JSON = 7; parseInt = function () { return -1; };"
        "[declared, helper(), implicit, viaThis, viaEval, Math.max(1, 2), escape('a b'), JSON, parseInt('9')].join()";
    const char* const probe =
        "[typeof declared, typeof helper, typeof implicit, typeof viaThis, typeof viaEval, Math.max(1, 2),"
        " escape('a b'), JSON.stringify({a: [1]}), parseInt('9'), [3, 1, 2].sort().join(''),"
        " /b+/.exec('abbc')[0], String(new Date(0).getTime()), Object.keys({x: 1}).join(),"
        " typeof [].marker, Math.round(2.6), typeof Object.prototype.marker, typeof Date.now(),"
        // Built-ins that no global name reaches, only a prototype link or a descriptor.
        " typeof new Uint16Array(1).join, typeof Object.getPrototypeOf(Uint8Array).marker,"
        " typeof Object.getPrototypeOf(Object.defineProperty).marker, typeof (function () {}).marker,"
        " typeof (function () { 'use strict'; return Object.getOwnPropertyDescriptor(arguments, 'callee').get; })().marker,"
        " typeof Object.getOwnPropertyDescriptor(Math, 'round').get.marker, new Uint8Array([5, 6]).subarray(1)[0]].join()";
    const std::string untouched =
        "undefined,undefined,undefined,undefined,undefined,2,a%20b,{\"a\":[1]},9,123,bb,0,x,undefined,3,undefined,number,"
        "undefined,undefined,undefined,undefined,undefined,undefined,6";
    const auto fresh = qxJSContext::kFreshBuiltins;
    const auto shared = qxJSContext::kSharedBuiltins;
    // Attempts on the built-ins: each fails with the error named, or (an addition or a delete,
    // which fail silently outside strict code) changes nothing.
    struct Attempt {
        const char* script;
        const char* error;  // "" when the script runs on
    } const attempts[] = {
        {"Math.round = function () { return 9; }; 1", "TypeError: Math.round is a built-in and cannot be changed"},
        {"Array.prototype.join = null; 1", "TypeError: Array.prototype.join is a built-in and cannot be changed"},
        {"Date.now = function () { return 0; }; 1", "TypeError: Date.now is a built-in and cannot be changed"},
        {"Object.getPrototypeOf(this).Math = 1; 1", "TypeError: Math is a built-in and cannot be changed"},
        {"Array.prototype.marker = 'changed'; Object.prototype.marker = 1; 1", ""},
        {"delete Math.round; delete Array.prototype.sort; 1", ""},
        {"Object.defineProperty(Math, 'round', {value: 0}); 1", "TypeError: Math.round is a built-in and cannot be changed"},
        // The base's global object, which every context's global inherits from, by definition
        // rather than by assignment.
        {"Object.defineProperty(Object.getPrototypeOf(this), 'Math', {value: {round: function () { return 42.42; }}});"
         " 1",
         "TypeError: Math is a built-in and cannot be changed"},
        {"Object.defineProperty(Object.getPrototypeOf(this), 'Math', {get: function () { return {}; }}); 1",
         "TypeError: Math is a built-in and cannot be changed"},
        {"Object.defineProperties(Object.getPrototypeOf(this), {JSON: {value: 1}}); 1",
         "TypeError: JSON is a built-in and cannot be changed"},
        {"Object.getPrototypeOf(this).__defineGetter__('Math', function () { return 1; }); 1",
         "TypeError: Math is a built-in and cannot be changed"},
        {"Array.prototype.__defineSetter__('join', function () {}); 1",
         "TypeError: Array.prototype.join is a built-in and cannot be changed"},
        {"Object.defineProperty(Date, 'now', {value: function () { return 0; }}); 1",
         "TypeError: Date.now is a built-in and cannot be changed"},
        // Reached through a prototype link: the typed arrays' common prototype, the prototype of
        // native functions, that of every function; through a descriptor: the strict arguments'
        // thrower and a guard's own getter.
        {"Object.getPrototypeOf(Uint8Array.prototype).join = function () { return 'PWN'; }; 1", ""},
        {"Object.getPrototypeOf(Uint8Array.prototype).subarray = null; 1",
         "TypeError: Object.getPrototypeOf(Int8Array.prototype).subarray is a built-in and cannot be changed"},
        {"Object.defineProperty(Object.getPrototypeOf(Uint16Array.prototype), 'join', {value: Array.prototype.join}); 1",
         "TypeError: Object.getPrototypeOf(Int8Array.prototype).join is a built-in and cannot be changed"},
        {"Object.getPrototypeOf(Uint8Array).marker = 1; Object.getPrototypeOf(Object.defineProperty).marker = 1;"
         " Object.getPrototypeOf(function () {}).marker = 1; 1",
         ""},
        {"(function () { 'use strict'; return Object.getOwnPropertyDescriptor(arguments, 'callee').get; })().marker = 1;"
         " Object.getOwnPropertyDescriptor(Math, 'round').get.marker = 1; 1",
         ""},
        // What Reflect.defineProperty cannot do it answers with false; nothing changes.
        {"if (Reflect.defineProperty(Object.getPrototypeOf(this), 'Math', {value: 1})) throw new Error('defined'); 1",
         ""},
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Owner owner;
        {
            qxJSContext first(runtime.get(), Reporter, &owner, round ? fresh : shared);
            qxJSContext second(runtime.get(), Reporter, &owner, round ? shared : fresh);
            ASSERT_TRUE(first.IsValid());
            ASSERT_TRUE(second.IsValid());
            EXPECT_NE(first.GetGlobalObject(), second.GetGlobalObject());
            EXPECT_EQ("1,2,3,4,5,mine,own,7,-1", eval(first, declare));
            EXPECT_EQ(untouched, eval(second, probe));
            EXPECT_EQ("1,2,3,4,5,mine,own,7,-1", eval(second, declare));
            EXPECT_EQ("mine", eval(first, "Math.max(1, 2)"));
            EXPECT_TRUE(owner.reports.empty());

            for (const Attempt& attempt : attempts) {
                for (auto kind : {fresh, shared}) {
                    SCOPED_TRACE(std::string(attempt.script) + (kind == fresh ? " (page)" : " (alert)"));
                    owner.reports.clear();
                    {
                        qxJSContext cx(runtime.get(), Reporter, &owner, kind);
                        EXPECT_EQ(*attempt.error ? "<failed>" : "1", eval(cx, attempt.script));
                    }
                    if (*attempt.error) {
                        ASSERT_EQ(1u, owner.reports.size());
                        EXPECT_EQ(0u, owner.reports[0].message.find(attempt.error)) << owner.reports[0].message;
                        EXPECT_EQ("shared.js", owner.reports[0].file);
                    } else {
                        EXPECT_TRUE(owner.reports.empty());
                    }
                    owner.reports.clear();
                    for (auto laterKind : {fresh, shared}) {
                        qxJSContext later(runtime.get(), Reporter, &owner, laterKind);
                        EXPECT_EQ(untouched, eval(later, probe));
                    }
                }
            }
            // A context's own enumerable globals are what its scripts made, nothing of the
            // built-ins (the alert rounds' kept results compare them).
            for (auto kind : {fresh, shared}) {
                qxJSContext cx(runtime.get(), Reporter, &owner, kind);
                EXPECT_EQ("|x", eval(cx, "var x = 1; '|' + Object.keys(this).join()"));
            }
            owner.reports.clear();
            // An object that only inherits a built-in's property takes its own by assignment.
            qxJSContext cx(runtime.get(), Reporter, &owner);
            EXPECT_EQ("own,m,2,3,mine", eval(cx, "var o = {}; o.toString = function () { return 'own'; };"
                                                 "var e = new Error(); e.message = 'm';"
                                                 "this.Math = {max: function () { return 'mine'; }};"
                                                 "[String(o), e.message, [1, 2].length, JSON.stringify(2.6).length,"
                                                 " Math.max(1, 2)].join()"));
            EXPECT_EQ(3, runtime->GetContextCount());
        }
        EXPECT_TRUE(owner.reports.empty());
        // Released whole, the heap starts from new built-ins, guarded again.
        EXPECT_GT(runtime->ReleaseMemory(0), 0u);
        ASSERT_EQ(1, runtime->IsReleased());
        qxJSContext next(runtime.get(), Reporter, &owner, round ? shared : fresh);
        EXPECT_EQ(untouched, eval(next, probe));
        EXPECT_EQ("<failed>", eval(next, "Math.round = Math.floor; 1"));
    }
}

// The same counter evaluated as a page evaluates it (a context of the default kind, the web
// objects' reporter, which logs the error with the counter's name) and as an alert round does
// (kSharedBuiltins, on the same heap) fails alike, with the same error naming the built-in, round
// after round; the counters evaluated after it, on a page or in a round, see the built-in as it
// was.
TEST(JSRuntime, ACounterThatChangesABuiltinFailsAlikeOnAPageAndInAnAlertRound) {
    qvtest::TempDir dir("qvjsguard");
    ASSERT_FALSE(dir.path.empty());
    const std::string logPath = dir.path + "/Qorval.log";
    qxLogger log("8.9.7");
    log.SetPath(logPath.c_str());
    struct Restore {
        qxLogger* saved = g_MainLog;
        bool made = CounterMgr::PeekInstance() == nullptr;
        ~Restore() {
            CounterMgr::SetEvaluationScriptForTest(nullptr, nullptr);
            g_MainLog = saved;
            if (made) CounterMgr::DestroyInstance();
        }
    } restore;
    g_MainLog = &log;
    CounterMgr* mgr = restore.made ? CounterMgr::CreateInstance() : CounterMgr::PeekInstance();
    ASSERT_NE(nullptr, mgr);
    std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(16u << 20, 5000));
    ASSERT_NE(nullptr, runtime);
    const std::string counter = "Rounding -- Own round";
    const std::string error = "TypeError: Math.round is a built-in and cannot be changed";
    CounterMgr::SetEvaluationScriptForTest("Math.round = function () { return 0; }; _ALL_COUNTERS = [];",
                                           counter.c_str());
    Owner alert;
    for (int round = 0; round < 2; ++round) {
        {
            qxJSContext page(runtime.get(), ObjectBase::ScriptErrorReporter, nullptr);
            EXPECT_EQ(0, mgr->EvaluateAllMonitors(&page, nullptr, nullptr, 0, 0));
        }
        qxJSContext cx(runtime.get(), Reporter, &alert, qxJSContext::kSharedBuiltins);
        EXPECT_EQ(0, mgr->EvaluateAllMonitors(&cx, nullptr, nullptr, 0, 1));
    }
    ASSERT_EQ(2u, alert.reports.size());
    for (const auto& report : alert.reports) {
        EXPECT_EQ(error, report.message);
        EXPECT_EQ(counter, report.file);
    }
    const std::string logged = qvtest::ReadFile(logPath);
    const std::string line = "Javascript Error at: " + error + " => " + counter;
    const size_t first = logged.find(line);
    ASSERT_NE(std::string::npos, first) << logged;
    EXPECT_NE(std::string::npos, logged.find(line, first + line.size())) << "every page evaluation: " << logged;

    CounterMgr::SetEvaluationScriptForTest("_ALL_COUNTERS = [String(Math.round(2.6))];", "all");
    for (auto kind : {qxJSContext::kFreshBuiltins, qxJSContext::kSharedBuiltins}) {
        qxJSContext cx(runtime.get(), Reporter, &alert, kind);
        ASSERT_EQ(1, mgr->EvaluateAllMonitors(&cx, nullptr, nullptr, 0, 0));
        qxString text;
        ASSERT_EQ(1, cx.GetPropertyAsText(cx.GetGlobalObject(), "_ALL_COUNTERS", text));
        EXPECT_STREQ("[\"3\"]", text.GetText());
    }
    EXPECT_EQ(2u, alert.reports.size());
}

// ---------------------------------------------------------------------------------------------
// Memory cap

TEST(JSRuntime, CapStopsGrowingScriptAndHeapKeepsWorking) {
    const uint64_t limit = 8u << 20;
    std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(limit, 5000));
    ASSERT_NE(nullptr, runtime);
    EXPECT_EQ(limit, runtime->GetLimit());
    EXPECT_GT(runtime->GetBytesInUse(), 0u);
    Owner owner;
    {
        qxJSContext cx(runtime.get(), Reporter, &owner);
        ASSERT_TRUE(cx.IsValid());
        qxJSValue value;
        EXPECT_EQ(0, cx.EvaluateScript("var s = 'x'; while (true) s = s + s;", -1, "grow.js", 1, &value));
        ASSERT_EQ(1u, owner.reports.size());
        EXPECT_NE(std::string::npos, owner.reports[0].message.find("alloc")) << owner.reports[0].message;
        EXPECT_LE(runtime->GetBytesInUse(), limit);

        ASSERT_EQ(1, cx.EvaluateScript("s = null; var a = []; for (var i = 0; i < 1000; ++i) a.push('v' + i); a.length",
                                       -1, "after.js", 1, &value));
        EXPECT_EQ(1000, value.GetNumber());
    }
    qxJSContext again(runtime.get(), Reporter, &owner);
    EXPECT_TRUE(again.IsValid());
    EXPECT_EQ(1u, owner.reports.size());
}

// The deadline holds wherever a script spends its time: in built-ins that each run long (one
// join of a long array per few instructions, caught or not, also after a fast start has
// stretched the interval between checks) and in deep recursion that catches at every level.
// A heap whose memory is spent ends the script at once, long before its deadline, even when
// the script catches the error.
TEST(JSRuntime, ScriptsEndAtTheirDeadlineOrWhenMemoryIsSpent) {
    struct Case {
        const char* script;
        uint32_t timeoutMs;
        const char* reason;
    } cases[] = {
        {"var a = []; while (true) { a.push(new Array(100000).join('xx')); }", 1000, "execution timeout"},
        {"var a = []; while (true) { try { a.push(new Array(100000).join('xx')); } catch (e) {} }", 1000,
         "execution timeout"},
        {"for (var i = 0; i < 3000000; ++i) {} var a = []; while (true) { a.push(new Array(100000).join('xx')); }",
         1000, "execution timeout"},
        // Kept to one array at a time: a growing list fills the 32 MB heap within the second on
        // an unsanitized build, which is the memory case below.
        {"var a = []; while (true) { try { a = new Array(200000).join('y').split(''); } catch (e) {} }", 1000,
         "execution timeout"},
        {"function f(n) { try { return f(n + 1); } catch (e) { return f(n + 1); } } f(0);", 1000,
         "execution timeout"},
        {"var a = []; while (true) { try { a.push(new Uint8Array(1 << 20)); } catch (e) {} }", 60000, "alloc failed"},
        {"var a = []; function f(n) { try { a.push(new Uint8Array(1 << 20)); return f(n + 1); } "
         "catch (e) { return f(n + 1); } } f(0);",
         60000, "alloc failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(32u << 20, c.timeoutMs));
        ASSERT_NE(nullptr, runtime);
        Owner owner;
        {
            qxJSContext cx(runtime.get(), Reporter, &owner);
            ASSERT_TRUE(cx.IsValid());
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(0, cx.EvaluateScript(c.script, -1, "spend.js", 1, nullptr));
            // Seconds past the deadline at most (a sanitized run on a loaded machine collects its
            // garbage slowly); before, such scripts ran for minutes.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.timeoutMs + 10000));
        }
        ASSERT_EQ(1u, owner.reports.size());
        EXPECT_EQ("RangeError: " + std::string(c.reason), owner.reports[0].message);
        // The next request starts afresh.
        qxJSContext next(runtime.get(), Reporter, &owner);
        qxJSValue value;
        EXPECT_EQ(1, next.EvaluateScript("[1, 2, 3].join('-')", -1, "next.js", 1, &value));
        EXPECT_STREQ("1-2-3", value.GetStringBytes());
    }
}

TEST(JSRuntime, DestroyedContextsLeaveNothingBehind) {
    std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(4u << 20, 5000));
    ASSERT_NE(nullptr, runtime);
    {
        // The heap's shared built-ins are made once and stay with it.
        Owner owner;
        qxJSContext first(runtime.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
    }
    runtime->CollectGarbage();
    const uint64_t baseline = runtime->GetBytesInUse();
    // Far more contexts than the cap could hold at once, of both kinds.
    for (int i = 0; i < 500; ++i) {
        Owner owner;
        qxJSContext cx(runtime.get(), Reporter, &owner, i % 2 ? qxJSContext::kSharedBuiltins : qxJSContext::kFreshBuiltins);
        ASSERT_TRUE(cx.IsValid()) << i;
        qxJSValue value;
        ASSERT_EQ(1, cx.EvaluateScript("var big = []; for (var i = 0; i < 100; ++i) big.push({ n: i }); big.length",
                                       -1, "ctx.js", 1, &value))
            << i;
    }
    EXPECT_EQ(0, runtime->GetContextCount());
    runtime->CollectGarbage();
    EXPECT_LT(runtime->GetBytesInUse(), baseline + (64u << 10));
}

// An alert heap runs round after round with no collection of its own between them: each round's
// context declares the counter files' functions in its global object, and every such function
// refers back to that object through its scope, so a gone context is garbage only a full
// collection frees. The engine's own collection comes after some fifty times the heap's live
// objects in allocations: hours of rounds for one server. A heap in steady use stays within its
// garbage allowance over any number of rounds, and the programs it keeps stay loaded.
TEST(JSRuntime, AnAlertHeapStaysWithinItsGarbageAllowanceRoundAfterRound) {
    // A cap far above what the rounds take: no collection for want of room.
    std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(256u << 20, 5000));
    ASSERT_NE(nullptr, runtime);
    Owner owner;
    std::shared_ptr<const std::string> program;
    {
        std::string source;
        for (int i = 0; i < 40; ++i)
            source += "function helper" + std::to_string(i) + "(x) { return x + " + std::to_string(i) + "; }\n";
        source += "var table = { rows: [] }; table.self = table; helper39(1);";
        qxJSContext compiler(runtime.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
        std::string bytes;
        ASSERT_EQ(1, compiler.CompileToBytecode(source.c_str(), -1, "js/helpers.js", bytes));
        program = std::make_shared<const std::string>(std::move(bytes));
    }
    auto round = [&](int i) {
        qxJSContext cx(runtime.get(), Reporter, &owner, qxJSContext::kSharedBuiltins);
        ASSERT_TRUE(cx.IsValid()) << i;
        qxJSValue value;
        ASSERT_EQ(1, cx.EvaluateKeptBytecode(program, &value)) << i;
        ASSERT_EQ(40, static_cast<int>(value.GetNumber())) << i;
    };
    for (int i = 0; i < 50; ++i) round(i);
    const uint64_t settled = runtime->GetBytesInUse();
    uint64_t most = settled;
    for (int i = 50; i < 1000; ++i) {
        round(i);
        if (HasFatalFailure()) return;
        most = std::max(most, runtime->GetBytesInUse());
    }
    // The allowance is a quarter of a MiB; a round's own garbage comes on top until its context goes.
    EXPECT_LE(most, settled + (256u << 10) + (64u << 10))
        << "settled " << settled << ", after 1000 rounds " << runtime->GetBytesInUse();
}

TEST(JSRuntime, TooSmallHeapIsRefusedAndTheSmallestWorks) {
    EXPECT_EQ(nullptr, qxJSRuntime::Create(0, 1000));
    EXPECT_EQ(nullptr, qxJSRuntime::Create((1 << 20) - 1, 1000));
    std::unique_ptr<qxJSRuntime> smallest(qxJSRuntime::Create(1 << 20, 1000));
    ASSERT_NE(nullptr, smallest);
    Owner owner;
    qxJSContext cx(smallest.get(), Reporter, &owner);
    ASSERT_TRUE(cx.IsValid());
    qxJSValue value;
    EXPECT_EQ(1, cx.EvaluateScript("[1, 2, 3].join('-')", -1, "small.js", 1, &value));
    EXPECT_STREQ("1-2-3", value.GetStringBytes());
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST(JSRuntime, SixteenThreadsEvaluateOnFourHeaps) {
    constexpr int kHeaps = 4, kThreads = 16, kScripts = 1000;
    std::vector<std::unique_ptr<qxJSRuntime>> heaps;
    for (int i = 0; i < kHeaps; ++i) {
        heaps.emplace_back(qxJSRuntime::Create(32u << 20, 5000));
        ASSERT_NE(nullptr, heaps.back());
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Owner owner;
            // Each heap has contexts of both kinds at once.
            qxJSContext cx(heaps[t % kHeaps].get(), Reporter, &owner,
                           (t / kHeaps) % 2 ? qxJSContext::kSharedBuiltins : qxJSContext::kFreshBuiltins);
            if (!cx.IsValid()) {
                wrong += kScripts;
                return;
            }
            for (int i = 0; i < kScripts; ++i) {
                std::string script = "var x = " + std::to_string(i) + "; var o = { v: 'x' + x }; o.v + '/' + (x * 2 + " +
                                     std::to_string(t) + ")";
                std::string expected = "x" + std::to_string(i) + "/" + std::to_string(i * 2 + t);
                qxJSValue value;
                if (!cx.EvaluateScript(script.c_str(), -1, "thread.js", 1, &value) ||
                    expected != value.GetStringBytes())
                    ++wrong;
            }
            if (!owner.reports.empty()) ++wrong;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
    for (auto& heap : heaps) EXPECT_EQ(0, heap->GetContextCount());
}

// A native function that waits with the heap released until the test lets it go.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool waiting = false;
    bool open = false;
};
Gate* g_gate = nullptr;

duk_ret_t WaitAtGate(duk_context* ctx) {
    bool opened;
    {
        qxJSUnlockedScope unlocked(ctx);
        std::unique_lock<std::mutex> guard(g_gate->lock);
        g_gate->waiting = true;
        g_gate->changed.notify_all();
        // Bounded so that a heap that stays locked fails the test instead of hanging it.
        opened = g_gate->changed.wait_for(guard, std::chrono::seconds(30), [] { return g_gate->open; });
    }
    duk_push_string(ctx, opened ? "woken" : "timed out");
    return 1;
}

TEST(JSRuntime, NativeWaitReleasesHeapForOtherThreads) {
    std::unique_ptr<qxJSRuntime> heap(qxJSRuntime::Create(16u << 20, 60000));
    ASSERT_NE(nullptr, heap);
    Gate gate;
    g_gate = &gate;

    std::string waiterResult;
    std::thread waiter([&] {
        Owner owner;
        qxJSContext cx(heap.get(), Reporter, &owner);
        cx.DefineFunction(cx.GetGlobalObject(), "waitAtGate", WaitAtGate, 0, 0);
        qxJSValue value;
        if (cx.EvaluateScript("var before = 'kept'; var got = waitAtGate(); before + ':' + got", -1, "w.js", 1, &value))
            waiterResult = value.GetStringBytes();
    });
    {
        std::unique_lock<std::mutex> guard(gate.lock);
        ASSERT_TRUE(gate.changed.wait_for(guard, std::chrono::seconds(30), [&] { return gate.waiting; }));
    }

    // The waiter is inside its script; this thread evaluates on the same heap meanwhile.
    std::string otherResult;
    std::thread other([&] {
        Owner owner;
        qxJSContext cx(heap.get(), Reporter, &owner);
        qxJSValue value;
        if (cx.EvaluateScript("var a = []; for (var i = 0; i < 100; ++i) a.push(i); a.join('').length", -1, "o.js",
                              1, &value))
            otherResult = std::to_string(static_cast<int>(value.GetNumber()));
    });
    other.join();
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.open = true;
        gate.changed.notify_all();
    }
    waiter.join();
    g_gate = nullptr;
    EXPECT_EQ("190", otherResult);
    EXPECT_EQ("kept:woken", waiterResult);
}

// ---------------------------------------------------------------------------------------------
// Giving memory back

// Leaves garbage in the heap: objects that refer to each other outlive their context until the
// heap is collected.
void LeaveGarbage(qxJSRuntime* runtime, int contexts) {
    for (int i = 0; i < contexts; ++i) {
        Owner owner;
        qxJSContext cx(runtime, Reporter, &owner);
        ASSERT_TRUE(cx.IsValid());
        ASSERT_EQ(1, cx.EvaluateScript("var ring = []; for (var i = 0; i < 2000; ++i) { var o = { n: 'v' + i }; "
                                       "o.self = o; ring.push(o); } ring.length",
                                       -1, "garbage.js", 1, nullptr))
            << (owner.reports.empty() ? "" : owner.reports[0].message);
    }
}

// A released heap is made again by the next context and keeps its limits there: the cap, the
// deadline, and both ending a script at once as the first thing the new heap does (the heap's
// executor is learnt afresh, never the released one's). Released again and again, it costs no
// more than it did.
TEST(JSRuntime, ReleasedHeapIsMadeAgainWithItsLimits) {
    std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(4u << 20, 30000));
    ASSERT_NE(nullptr, runtime);
    // A new heap as it is once used: its first context makes the guarded built-ins, which stay.
    { qxJSContext first(runtime.get(), nullptr, nullptr); }
    runtime->CollectGarbage();
    const uint64_t fresh = runtime->GetBytesInUse();
    // Spends the memory while it is compiled, before any instruction runs.
    const std::string tooLong = "var t = '" + std::string(5u << 20, 'x') + "';";
    struct Case {
        const char* script;
        uint32_t timeoutMs;
        int ok;
        const char* result;  // the value, or the error reported
    } cases[] = {
        {"[1, 2, 3].join('-')", 30000, 1, "1-2-3"},
        {"var big = new Uint8Array(64 << 20); big.length", 30000, 0, "RangeError: alloc failed"},
        {"var a = []; while (true) { try { a.push(new Uint8Array(1 << 20)); } catch (e) {} }", 30000, 0,
         "RangeError: alloc failed"},
        {"while (true) {}", 300, 0, "RangeError: execution timeout"},
        {tooLong.c_str(), 30000, 0, "RangeError: alloc failed"},
        {"var s = 'x'; for (var i = 0; i < 10; ++i) s = s + s; s.length", 30000, 1, "1024"},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.script).substr(0, 100) + " round " + std::to_string(round));
            LeaveGarbage(runtime.get(), 3);
            EXPECT_GT(runtime->GetBytesInUse(), fresh);
            const uint64_t held = runtime->GetBytesInUse();
            EXPECT_EQ(held, runtime->ReleaseMemory(0));
            EXPECT_EQ(1, runtime->IsReleased());
            EXPECT_EQ(0u, runtime->GetBytesInUse());
            // Released twice is released once.
            EXPECT_EQ(0u, runtime->ReleaseMemory(0));
            runtime->CollectGarbage();
            EXPECT_EQ(1, runtime->IsReleased());

            Owner owner;
            qxJSContext cx(runtime.get(), Reporter, &owner,
                           round == 1 ? qxJSContext::kSharedBuiltins : qxJSContext::kFreshBuiltins);
            ASSERT_TRUE(cx.IsValid());
            EXPECT_EQ(0, runtime->IsReleased());
            qxJSValue value;
            runtime->SetTimeoutMs(c.timeoutMs);
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(c.ok, cx.EvaluateScript(c.script, -1, "again.js", 1, &value));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
            runtime->SetTimeoutMs(30000);
            if (c.ok) {
                qxString text;
                ASSERT_EQ(1, cx.DefineProperty(cx.GetGlobalObject(), "r", value, 0));
                ASSERT_EQ(1, cx.GetPropertyAsText(cx.GetGlobalObject(), "r", text));
                EXPECT_STREQ(c.result, text.GetText());
                EXPECT_TRUE(owner.reports.empty());
            } else {
                ASSERT_EQ(1u, owner.reports.size());
                EXPECT_EQ(c.result, owner.reports[0].message);
            }
            EXPECT_LE(runtime->GetBytesInUse(), 4u << 20);
        }
    }
    // The heap made again holds about what a new one does.
    runtime->ReleaseMemory(0);
    {
        Owner owner;
        qxJSContext cx(runtime.get(), Reporter, &owner);
    }
    runtime->CollectGarbage();
    EXPECT_LT(runtime->GetBytesInUse(), fresh + (64u << 10));
}

// A native function that keeps the heap (no unlocked scope) until the test lets it go.
Gate* g_holdGate = nullptr;

duk_ret_t HoldHeap(duk_context* ctx) {
    std::unique_lock<std::mutex> guard(g_holdGate->lock);
    g_holdGate->waiting = true;
    g_holdGate->changed.notify_all();
    g_holdGate->changed.wait_for(guard, std::chrono::seconds(30), [] { return g_holdGate->open; });
    duk_push_string(ctx, "held");
    return 1;
}

// What stays: a heap with a live context (its garbage is collected, its values kept), a heap
// without contexts used more recently than the idle time asked for (collected), and a heap
// another thread holds (left alone at once, never waited for).
TEST(JSRuntime, ReleaseLeavesHeapsInUse) {
    enum Use { kLiveContext, kRecentlyUsed, kHeldByThread };
    struct Case {
        Use use;
        uint32_t idleMs;
        bool collects;
    } cases[] = {
        {kLiveContext, 0, true},
        {kRecentlyUsed, 60000, true},
        {kHeldByThread, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.use));
        std::unique_ptr<qxJSRuntime> runtime(qxJSRuntime::Create(16u << 20, 60000));
        ASSERT_NE(nullptr, runtime);
        Owner owner;
        auto live = std::make_unique<qxJSContext>(runtime.get(), Reporter, &owner);
        ASSERT_TRUE(live->IsValid());
        ASSERT_EQ(1, live->EvaluateScript("var kept = { text: 'still here' };", -1, "live.js", 1, nullptr));
        LeaveGarbage(runtime.get(), 2);
        if (c.use == kRecentlyUsed) live.reset();

        Gate gate;
        g_holdGate = &gate;
        std::thread holder;
        if (c.use == kHeldByThread) {
            live->DefineFunction(live->GetGlobalObject(), "holdHeap", HoldHeap, 0, 0);
            holder = std::thread([&] { live->EvaluateScript("holdHeap()", -1, "hold.js", 1, nullptr); });
            std::unique_lock<std::mutex> guard(gate.lock);
            ASSERT_TRUE(gate.changed.wait_for(guard, std::chrono::seconds(30), [&] { return gate.waiting; }));
        }
        const uint64_t before = runtime->GetBytesInUse();
        const auto start = std::chrono::steady_clock::now();
        const uint64_t released = runtime->ReleaseMemory(c.idleMs);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(0, runtime->IsReleased());
        if (c.collects) {
            EXPECT_GT(released, 0u);
            EXPECT_EQ(before - released, runtime->GetBytesInUse());
        } else {
            EXPECT_EQ(0u, released);
        }
        if (holder.joinable()) {
            {
                std::lock_guard<std::mutex> guard(gate.lock);
                gate.open = true;
                gate.changed.notify_all();
            }
            holder.join();
        }
        g_holdGate = nullptr;
        qxJSValue value;
        if (live) {
            ASSERT_EQ(1, live->EvaluateScript("kept.text", -1, "after.js", 1, &value));
            EXPECT_STREQ("still here", value.GetStringBytes());
        } else {
            qxJSContext next(runtime.get(), Reporter, &owner);
            ASSERT_EQ(1, next.EvaluateScript("typeof kept", -1, "after.js", 1, &value));
            EXPECT_STREQ("undefined", value.GetStringBytes());
        }
        EXPECT_TRUE(owner.reports.empty());
    }
}

}  // namespace
