// CustomizeCounter: checks of an edited counter or generic function before it is saved. The
// definition is evaluated in a fresh context on the main runtime (under its deadline) after the
// script files; an error is reported at the part (property or function piece) whose lines hold
// the line the engine named, or for a parse error of a counter at the property whose text leaves
// a bracket, string or comment open.
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include "counters/counter.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/customizecounter.h"
#include "counters/resolvemgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxjscontext.h"
#include "src/qxlogger.h"

namespace {

const char kSource[] = "customizecounter.cpp";

const char* ArrayOfType(int groupType) {
    if (groupType == 1) return "_DASHBOARD_MYSQL_COUNTERS";
    if (groupType == 2) return "_DASHBOARD_SYSTEM_COUNTERS";
    return "_ALL_COUNTERS";
}

// The error list of one part.
void BuildErrorList(const char* part, const qxString& description, int position, qxString& out) {
    qxString name(part), error(description.GetText());
    name.EscapeJSON();
    error.EscapeJSON();
    out.Clear();
    out.Add("[{\"Property\":\"");
    out.Add(name);
    out.Add("\",\"Error\":\"");
    out.Add(error);
    out.Add("\",\"Position\":\"");
    out.AddInt(position);
    out.Add("\"}]");
}

bool IsIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Whether a "/" after this starts a regular expression rather than a division: after an
// operator or an opening bracket, at the start, or after a keyword that takes an expression.
bool RegexMayFollow(char previous, const std::string& word) {
    if (!previous) return true;
    if (IsIdentifierChar(previous))
        return word == "return" || word == "typeof" || word == "case" || word == "in" || word == "delete" ||
               word == "void" || word == "throw" || word == "new" || word == "instanceof";
    return previous != ')' && previous != ']' && previous != '}';
}

// The line (from 0) of the first construct that script text leaves open: the start of an
// unterminated string, comment or regular expression, a bracket met by a closer of another kind
// or still open at the end (the innermost), or a closer with nothing to close. -1 when the
// text's brackets, strings and comments are balanced.
int FindUnbalancedLine(const char* text) {
    struct Open {
        char bracket;
        int line;
    };
    std::vector<Open> open;
    std::string word;  // the identifier last read, for RegexMayFollow
    char previous = 0;  // the last character outside white space and comments
    int line = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        const char c = *p;
        if (c == '\n') {
            ++line;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') continue;
        if (c == '/' && p[1] == '/') {
            while (p[1] && p[1] != '\n') ++p;
            continue;
        }
        if (c == '/' && p[1] == '*') {
            const int start = line;
            for (p += 2; *p && !(*p == '*' && p[1] == '/'); ++p)
                if (*p == '\n') ++line;
            if (!*p) return start;
            ++p;
            continue;
        }
        if (c == '"' || c == '\'' || (c == '/' && RegexMayFollow(previous, word))) {
            const int start = line;
            bool inClass = false;
            for (++p; *p; ++p) {
                if (*p == '\\' && p[1]) {
                    if (p[1] == '\n') ++line;  // a continued string
                    ++p;
                    continue;
                }
                if (*p == '\n') return start;
                if (c == '/' && *p == '[') inClass = true;
                if (c == '/' && *p == ']') inClass = false;
                if (*p == c && !inClass) break;
            }
            if (!*p) return start;
            previous = c;
            word.clear();
            continue;
        }
        if (c == '(' || c == '[' || c == '{') open.push_back({c, line});
        if (c == ')' || c == ']' || c == '}') {
            const char opener = c == ')' ? '(' : c == ']' ? '[' : '{';
            if (open.empty()) return line;
            if (open.back().bracket != opener) return open.back().line;
            open.pop_back();
        }
        if (IsIdentifierChar(c)) {
            if (!IsIdentifierChar(previous)) word.clear();
            word += c;
        } else {
            word.clear();
        }
        previous = c;
    }
    return open.empty() ? -1 : open.back().line;
}

}  // namespace

// Replaces the engine's message in errorText by the error list of one part: the message, the
// line within the part (when line is above 0) and the text near the error.
void CustomizeCounter::ReportAtPart(qxString& errorText, const char* part, int line, const char* nearText,
                                    int position) {
    qxString near, description(errorText.GetText());
    GetErrorContext(nearText, near);
    if (line > 0) {
        description.Add("<br>Line number: ");
        description.AddInt(line);
        description.Add(", near '");
    } else {
        description.Add("<br>near '");
    }
    description.Add(near);
    description.Add("'");
    BuildErrorList(part, description, position, errorText);
}

int CustomizeCounter::CountLines(const char* text) {
    int lines = 0;
    for (const char* p = text; p && *p; ++p)
        if (*p == '\n') ++lines;
    return lines;
}

void CustomizeCounter::GetErrorContext(const char* text, qxString& out) {
    std::string near(text ? text : "");
    if (near.size() > 15) near.resize(15);
    for (char& c : near)
        if (c == '\n') c = ' ';
    out.SetAs(near.c_str());
}

void CustomizeCounter::ReportScriptError(qxJSContext* cx, const char* message, const qxJSErrorReport* report) {
    auto* self = static_cast<CustomizeCounter*>(cx ? cx->GetOwner() : nullptr);
    if (!self) return;
    self->m_errorText.SetAs(message ? message : "");
    // The engine counts lines from 1 (0: none); the parts count from 0.
    self->m_errorLine = report && report->lineno > 0 ? report->lineno - 1 : -1;
}

int CustomizeCounter::EvaluateDefinitionScript(const char* text, const char* scriptName, const char* arrayName) {
    return EvaluateInFreshContext(text, scriptName, arrayName, nullptr);
}

int CustomizeCounter::EvaluateInFreshContext(const char* text, const char* scriptName, const char* arrayName,
                                             const char* functionName) {
    qxJSRuntime* runtime = GetScriptRuntime(1);
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!runtime || !mgr) return 0;
    qxJSContext cx(runtime, ReportScriptError, this);
    // A counter check borrows the first registered server's stores; without one, and in a
    // function check, the tree has no server.
    std::unique_ptr<ConnectionDetails> server;
    if (arrayName && g_ConfigMgr && g_ConfigMgr->GetConnectionCount() > 0) {
        server = std::make_unique<ConnectionDetails>();
        if (!g_ConfigMgr->GetConnectionDetailsByIndex(0, *server)) server.reset();
    }
    ResolveParams params;
    params.cx = &cx;
    params.server = server.get();
    ResolveMgr resolver(params);
    if (!cx.IsValid() || !mgr->EvaluateScriptFiles(&cx, nullptr, nullptr)) return 0;
    int ok = cx.EvaluateScript(text, -1, scriptName, 1, nullptr);
    if (ok && functionName) {
        qxString value;
        ok = cx.GetPropertyAsText(cx.GetGlobalObject(), functionName, value);
    } else if (ok) {
        qxJSValue array = cx.LookupProperty(cx.GetGlobalObject(), arrayName);
        ok = !array.IsVoid() && CountersArray(&cx, array).EvaluateElement(0);
    }
    // A definition that tried to change a built-in every counter shares is refused, also when
    // it caught the error (QvValue does), and the log names it.
    int line = 0;
    const std::string& attempt = cx.GetBuiltinChangeAttempt(&line);
    if (!attempt.empty()) {
        if (ok) {
            m_errorText.SetAs(attempt.c_str());
            m_errorLine = line > 0 ? line - 1 : -1;
        }
        qxLogError(kSource, __LINE__, -1, nullptr, "Javascript Error at: %s => %s", attempt.c_str(),
                   scriptName ? scriptName : "");
        return 0;
    }
    return ok ? 1 : 0;
}

int CustomizeCounter::ValidateCounterDefinition(qxDictionary& properties, const char* groupName,
                                                const char* counterName, int groupType) {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!mgr) return 0;
    const char* arrayName = ArrayOfType(groupType);
    qxString text("obj = {"), line;
    int n = 0;
    for (qxDictionaryIterator it(properties); !it.IsEnd(); it.Next()) {
        const char* name = it.GetKey() ? it.GetKey()->GetText() : "";
        auto* part = static_cast<SourcePart*>(it.GetValue());
        if (!*name || !part || !part->text.GetLength()) continue;
        line.Clear();
        if (mgr->IsScriptProperty(name)) {
            line.Add(name);
            line.Add(" : ");
            line.Add(part->text);
            line.Add(",");
        } else if (!CounterMgr::IsCounterDetailKey(name) && strcasecmp(name, "Caption") != 0) {
            qxString value(part->text.GetText());
            value.EscapeJSON();
            line.Add(name);
            line.Add(" : \"");
            line.Add(value);
            line.Add("\",");
        } else {
            continue;
        }
        text.Add("\n");
        text.Add(line);
        part->startLine = n + 1;
        part->lineLength = static_cast<int>(line.GetLength());
        part->endLine = part->startLine + CountLines(line.GetText());
        n = part->endLine;
    }
    text.RemoveFromEnd(1);
    text.Add(" };\n");
    text.Add(arrayName);
    text.Add(".push(obj);");
    qxString scriptName(groupName ? groupName : "");
    scriptName.Add(" -- ");
    scriptName.Add(counterName ? counterName : "");
    m_errorText.Clear();
    m_errorLine = -1;
    m_errorIsList = 0;
    if (EvaluateDefinitionScript(text.GetText(), scriptName.GetText(), arrayName)) return 1;
    // A parse error is found where the parser gives up, which for a construct left open is in
    // a later property (or at the end): the property whose own text leaves one open is named.
    if (strncmp(m_errorText.GetText(), "SyntaxError", 11) == 0) {
        for (qxDictionaryIterator it(properties); !it.IsEnd(); it.Next()) {
            const char* name = it.GetKey() ? it.GetKey()->GetText() : "";
            auto* part = static_cast<SourcePart*>(it.GetValue());
            if (!part || part->startLine <= 0 || !mgr->IsScriptProperty(name)) continue;
            const int at = FindUnbalancedLine(part->text.GetText());
            if (at < 0) continue;
            m_errorLine = part->startLine + at;
            break;
        }
    }
    ReportLineError(properties);
    return 0;
}

void CustomizeCounter::BuildFunctionText(const char* name, const char* params, const char* body, qxString& out,
                                         qxDictionary& parts) {
    name = name ? name : "";
    params = params ? params : "";
    body = body ? body : "";
    out.SetAs("function ");
    auto* namePart = new SourcePart;
    namePart->text.SetAs(name);
    namePart->startChar = 9;
    namePart->endChar = 9 + static_cast<int>(strlen(name)) - 1;
    parts.Insert("name", namePart);
    out.Add(name);
    out.Add("(");
    if (*params) {
        auto* paramPart = new SourcePart;
        paramPart->text.SetAs(params);
        paramPart->startChar = static_cast<int>(out.GetLength());
        paramPart->endChar = paramPart->startChar + static_cast<int>(strlen(params)) - 1;
        parts.Insert("parameter", paramPart);
    }
    out.Add(params);
    out.Add(")\n{\n");
    auto* statement = new SourcePart;
    statement->text.SetAs(body);
    statement->startLine = 2;
    statement->endLine = 2 + CountLines(body);
    parts.Insert("statement", statement);
    out.Add(body);
    out.Add("\n}");
}

int CustomizeCounter::ValidateGenericFunction(const char* name, const char* params, const char* body) {
    qxDictionary parts(0, qxDictionary::DeleteEntry);
    qxString text;
    BuildFunctionText(name, params, body, text, parts);
    m_errorText.Clear();
    m_errorLine = -1;
    m_errorIsList = 0;
    if (EvaluateInFreshContext(text.GetText(), "Genericfunction", nullptr, name ? name : "")) return 1;
    if (m_errorLine > 0)
        ReportLineError(parts);
    else
        ReportPositionError(parts);
    return 0;
}

int CustomizeCounter::ReportLineError(qxDictionary& parts) {
    int64_t line = m_errorLine;
    for (qxDictionaryIterator it(parts); line >= 0 && !it.IsEnd(); it.Next()) {
        auto* part = static_cast<SourcePart*>(it.GetValue());
        if (!part || part->startLine > line || line > part->endLine) continue;
        const char* rest = part->text.GetText();
        int position = 0;
        for (int at = part->startLine; at < line; ++at) {
            const char* newline = strchr(rest, '\n');
            if (!newline) break;
            position += static_cast<int>(newline - rest) + 1;
            rest = newline + 1;
        }
        ReportAtPart(m_errorText, it.GetKey()->GetText(), static_cast<int>(line - part->startLine + 1), rest,
                     position);
        m_errorIsList = 1;
        return 1;
    }
    if (!m_errorText.GetLength()) m_errorText.SetAs("Unknown Error");
    return 0;
}

int CustomizeCounter::ReportPositionError(qxDictionary& parts) {
    const int position = 0;  // the engine names no token
    for (qxDictionaryIterator it(parts); !it.IsEnd(); it.Next()) {
        auto* part = static_cast<SourcePart*>(it.GetValue());
        if (!part || !((part->startChar <= position && position <= part->endChar) || part->endChar + 1 == position))
            continue;
        ReportAtPart(m_errorText, it.GetKey()->GetText(), 0, part->text.GetText(), position);
        m_errorIsList = 1;
        return 1;
    }
    if (!m_errorText.GetLength()) m_errorText.SetAs("Unknown Error");
    return 0;
}
