// qxJson: the one JSON document type of the system, a thin layer over JsonCpp.
//
// A document parses a text into a value tree, answers typed questions about the root's members
// (root object) or items (root array), sets simple members and writes the tree back as compact
// or indented text. Object members are kept sorted by name in byte order, so member lists and
// written text list them in that order, whatever the order of the input.
//
// Reading never changes a document: a missing member or an index past the end simply answers 0,
// and a root of the wrong kind (member access on an array or a scalar, item access on an
// object) answers 0 as well. Only Parse, the setters and Clear change a document. Type checks
// are exact: integers are never read as reals, reals never as integers, numbers never as
// strings. No exception leaves this class.
//
// Threads: a document is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "src/qxstring.h"

class qxJson {
public:
    qxJson();  // empty document: null root, empty error text
    ~qxJson();
    qxJson(const qxJson&) = delete;
    qxJson& operator=(const qxJson&) = delete;

    // Parses the text (comments allowed and kept; len -1 for a zero-terminated text) into the
    // root. 1 on success; 0 on failure, with the reader's formatted messages (each error with
    // its line and column) kept as the error text. After a failure the root holds whatever the
    // reader built before the error.
    int Parse(const char* text, int len = -1);
    int Parse(const qxString& text) { return Parse(text.GetText(), static_cast<int>(text.GetLength())); }
    // out = the last parse error text (empty after a successful parse).
    void GetError(qxString& out) const;

    // out = the root as compact JSON (no blanks between tokens) followed by one line feed.
    void GetText(qxString& out) const;
    // out = the root as indented JSON.
    void GetStyledText(qxString& out) const;

    // Typed member getters: 1 with the value when the root is an object whose member has the
    // asked type; 0 otherwise, with out left as it was. GetInt / GetInt64 take signed and
    // unsigned integers that fit the output; GetDouble takes reals only.
    int GetInt(const char* name, int32_t& out) const;
    int GetInt64(const char* name, int64_t& out) const;
    int GetDouble(const char* name, double& out) const;
    int GetString(const char* name, qxString& out) const;
    // out = the member's type name: "null" (also for a missing member), "int", "uint",
    // "realval", "string", "bool", "array", "object".
    void GetTypeName(const char* name, qxString& out) const;
    // 1 with the member written as compact JSON (with the trailing line feed) when it is an
    // object / an array; 0 otherwise.
    int GetObjectText(const char* name, qxString& out) const;
    int GetArrayText(const char* name, qxString& out) const;

    // Item getters on a root array: 1 when item index exists and is an object (written as
    // compact JSON with the line feed) / a string; 0 otherwise.
    int GetItemObjectText(int index, qxString& out) const;
    int GetItemString(int index, qxString& out) const;

    // The root member gets the value, created when missing; a null root becomes an object.
    // 1 on success; 0 (document unchanged) when the root is an array or a scalar.
    int SetString(const char* name, const char* text);
    int SetInt(const char* name, int32_t value);

    // Removes every member or item of the root; a null or scalar root stays as it is.
    void Clear();
    // 1 when the root is null or an object or array without entries.
    int IsEmpty() const;
    // 1 when the root is an object that has the member.
    int HasMember(const char* name) const;
    // Appends the root's member names in member order, separated by " , "; returns 0.
    int GetMemberNames(qxString& out) const;
    // Number of members (object) or items (array) of the root; 0 for null and scalars.
    int GetSize() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
