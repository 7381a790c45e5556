/*
 * Keeps one JSON tree and answers typed questions about it through JsonCpp. The member functions
 * find their value with FindMember and the item functions with FindItem; both give null for a root
 * of the wrong kind, so a getter tests for null and then for the type. Parse replaces the tree and
 * the error text together, while the setters and Clear touch the tree alone. JsonCpp reports
 * trouble by exceptions, which are caught where the tree is parsed, written or set and turned into
 * a 0 or a fixed text.
 */
#include "src/qxjson.h"

#include <cstring>
#include <exception>
#include <string>

#include <json/json.h>

struct qxJson::Impl {
    Json::Reader reader;  // parse state of the last Parse
    Json::Value root;     // null until something is parsed or set
    std::string error;    // the last parse error text
};

namespace {

// The root's member, or null when the root is not an object or has no such member. Reads
// through const access only, so the document never changes.
const Json::Value* FindMember(const Json::Value& root, const char* name)
{
    // JsonCpp's find rejects arrays and scalars, so the kind is tested before the call.
    if (!name || !root.isObject())
        return nullptr;
    // The name ends at its first zero byte, so a member whose name holds one cannot be reached
    // from here.
    return root.find(name, name + strlen(name));
}

// Item index of a root array, or null.
const Json::Value* FindItem(const Json::Value& root, int index)
{
    // The sign test has to come before the cast: -1 would turn into 4294967295 as an array index.
    if (index < 0 || !root.isArray() || !root.isValidIndex(static_cast<Json::ArrayIndex>(index)))
        return nullptr;
    return &root[static_cast<Json::ArrayIndex>(index)];
}

// Writes value as compact JSON with the trailing line feed. 1 on success, 0 (out untouched)
// when the writer failed.
int WriteCompact(const Json::Value& value, qxString& out)
{
    try {
        Json::FastWriter writer;
        std::string text = writer.write(value);
        // out is set only after the writer has returned, which is what leaves it untouched when
        // the writer throws.
        out.SetAs(text.data(), static_cast<int>(text.size()));
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

const char* TypeName(const Json::Value& value)
{
    switch (value.type()) {
    case Json::nullValue:
        return "null";
    case Json::intValue:
        return "int";
    case Json::uintValue:
        return "uint";
    case Json::realValue:
        return "realval";
    case Json::stringValue:
        return "string";
    case Json::booleanValue:
        return "bool";
    case Json::arrayValue:
        return "array";
    case Json::objectValue:
        return "object";
    }
    return "wring type";
}

bool IsInteger(const Json::Value& value)
{
    // JsonCpp's own isInt also says yes to a real such as 3.0; testing the stored type first keeps
    // such a value out of GetInt and GetInt64.
    return value.type() == Json::intValue || value.type() == Json::uintValue;
}

}  // namespace

qxJson::qxJson() : m_impl(new Impl) {}

qxJson::~qxJson() = default;

int qxJson::Parse(const char* text, int len)
{
    if (!text)
        text = "";
    size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    Impl& d = *m_impl;
    d.error.clear();
    try {
        // Emptied first, so that no member of the previous document outlives a failed parse.
        d.root = Json::Value();
        if (d.reader.parse(text, text + n, d.root, true))
            return 1;
        d.error = d.reader.getFormattedErrorMessages();
    } catch (const std::exception& e) {
        // The reader throws on nesting beyond its depth limit and when memory runs out.
        d.error = "* Line 1, Column 1\n  ";
        // The position is a fixed one, not the place where the reader stopped; it keeps the text
        // in the shape of the reader's own messages.
        d.error += e.what();
        d.error += "\n";
    }
    // A return of 0 thus comes with a non-empty error text.
    if (d.error.empty())
        d.error = "* Line 1, Column 1\n  Syntax error\n";
    return 0;
}

void qxJson::GetError(qxString& out) const
{
    out.SetAs(m_impl->error.data(), static_cast<int>(m_impl->error.size()));
}

void qxJson::GetText(qxString& out) const
{
    if (!WriteCompact(m_impl->root, out))
        out.SetAs("null\n");
}

void qxJson::GetStyledText(qxString& out) const
{
    try {
        Json::StyledWriter writer;
        std::string text = writer.write(m_impl->root);
        out.SetAs(text.data(), static_cast<int>(text.size()));
    } catch (const std::exception&) {
        out.SetAs("null\n");
    }
}

int qxJson::GetInt(const char* name, int32_t& out) const
{
    const Json::Value* v = FindMember(m_impl->root, name);
    // The range test follows the type test: 3000000000 is an integer but does not fit 32 bits, so
    // it answers 0 here and is delivered by GetInt64.
    if (!v || !IsInteger(*v) || !v->isInt())
        return 0;
    out = v->asInt();
    return 1;
}

int qxJson::GetInt64(const char* name, int64_t& out) const
{
    const Json::Value* v = FindMember(m_impl->root, name);
    if (!v || !IsInteger(*v) || !v->isInt64())
        return 0;
    out = v->asInt64();
    return 1;
}

int qxJson::GetDouble(const char* name, double& out) const
{
    const Json::Value* v = FindMember(m_impl->root, name);
    // A member written as 5 is stored as an integer and answers 0; 5.0 is stored as a real and is
    // delivered.
    if (!v || v->type() != Json::realValue)
        return 0;
    out = v->asDouble();
    return 1;
}

int qxJson::GetString(const char* name, qxString& out) const
{
    const Json::Value* v = FindMember(m_impl->root, name);
    const char* begin = nullptr;
    const char* end = nullptr;
    // begin and end point into the tree; the length comes from their distance, so a zero byte
    // inside the string does not shorten it.
    if (!v || v->type() != Json::stringValue || !v->getString(&begin, &end))
        return 0;
    out.SetAs(begin ? begin : "", static_cast<int>(end - begin));
    return 1;
}

void qxJson::GetTypeName(const char* name, qxString& out) const
{
    const Json::Value* v = FindMember(m_impl->root, name);
    // A missing member and one holding null look the same here; HasMember tells them apart.
    out.SetAs(v ? TypeName(*v) : "null");
}

int qxJson::GetObjectText(const char* name, qxString& out) const
{
    const Json::Value* v = FindMember(m_impl->root, name);
    if (!v || v->type() != Json::objectValue)
        return 0;
    return WriteCompact(*v, out);
}

int qxJson::GetArrayText(const char* name, qxString& out) const
{
    const Json::Value* v = FindMember(m_impl->root, name);
    if (!v || v->type() != Json::arrayValue)
        return 0;
    return WriteCompact(*v, out);
}

int qxJson::GetItemObjectText(int index, qxString& out) const
{
    const Json::Value* v = FindItem(m_impl->root, index);
    if (!v || v->type() != Json::objectValue)
        return 0;
    return WriteCompact(*v, out);
}

int qxJson::GetItemString(int index, qxString& out) const
{
    const Json::Value* v = FindItem(m_impl->root, index);
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!v || v->type() != Json::stringValue || !v->getString(&begin, &end))
        return 0;
    out.SetAs(begin ? begin : "", static_cast<int>(end - begin));
    return 1;
}

int qxJson::SetString(const char* name, const char* text)
{
    Json::Value& root = m_impl->root;
    // Naming a member of an array or scalar is an error in JsonCpp, so those roots are turned away
    // before the index operator runs.
    if (!name || !(root.isNull() || root.isObject()))
        return 0;
    try {
        root[name] = Json::Value(text ? text : "");
    } catch (const std::exception&) {
        return 0;
    }
    return 1;
}

int qxJson::SetInt(const char* name, int32_t value)
{
    Json::Value& root = m_impl->root;
    if (!name || !(root.isNull() || root.isObject()))
        return 0;
    try {
        root[name] = Json::Value(value);
    } catch (const std::exception&) {
        return 0;
    }
    return 1;
}

void qxJson::Clear()
{
    Json::Value& root = m_impl->root;
    // The root keeps its kind: a cleared array is still an array, so SetString on it goes on
    // answering 0. JsonCpp refuses clear on scalars, hence the test.
    if (root.isObject() || root.isArray())
        root.clear();
}

int qxJson::IsEmpty() const
{
    const Json::Value& root = m_impl->root;
    if (root.isNull())
        return 1;
    if (root.isObject() || root.isArray())
        return root.size() == 0 ? 1 : 0;
    return 0;
}

int qxJson::HasMember(const char* name) const
{
    return FindMember(m_impl->root, name) ? 1 : 0;
}

int qxJson::GetMemberNames(qxString& out) const
{
    const Json::Value& root = m_impl->root;
    if (!root.isObject())
        return 0;
    bool first = true;
    for (auto it = root.begin(); it != root.end(); ++it) {
        // out is appended to, not reset. Members a and b add "a , b".
        if (!first)
            out.Add(" , ", 3);
        first = false;
        const char* end = nullptr;
        const char* begin = it.memberName(&end);
        out.Add(begin ? begin : "", static_cast<int>(end - begin));
    }
    return 0;
}

int qxJson::GetSize() const
{
    const Json::Value& root = m_impl->root;
    if (root.isObject() || root.isArray())
        return static_cast<int>(root.size());
    return 0;
}
