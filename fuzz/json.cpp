// Drives the JSON document over arbitrary bytes: parse, every typed getter on a few member
// names and item indexes, the compact text, and a re-parse of that text. Checks: reads never
// change the document, the compact text always parses again and is stable from the
// second generation on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/qxjson.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

std::string Text(const qxJson& doc)
{
    qxString out;
    doc.GetText(out);
    return std::string(out.GetText(), out.GetLength());
}

void ReadEverything(const qxJson& doc, const char* name)
{
    int32_t i;
    int64_t l;
    double d;
    qxString s;
    doc.GetInt(name, i);
    doc.GetInt64(name, l);
    doc.GetDouble(name, d);
    doc.GetString(name, s);
    doc.GetTypeName(name, s);
    doc.GetObjectText(name, s);
    doc.GetArrayText(name, s);
    doc.HasMember(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxJson doc;
    int ok = doc.Parse(reinterpret_cast<const char*>(data), static_cast<int>(size));
    qxString error;
    doc.GetError(error);
    Check(ok == (error.GetLength() == 0));

    const std::string before = Text(doc);
    const int sizeBefore = doc.GetSize();
    static const char* const kNames[] = {"", "a", "b", "name", "0"};
    for (const char* name : kNames)
        ReadEverything(doc, name);
    // A name taken from the input's first bytes as well.
    std::string own(reinterpret_cast<const char*>(data), size < 8 ? size : 8);
    ReadEverything(doc, own.c_str());
    qxString s;
    for (int index : {-1, 0, 1, 2, 1000000000}) {
        doc.GetItemString(index, s);
        doc.GetItemObjectText(index, s);
    }
    qxString names, styled;
    doc.GetMemberNames(names);
    doc.GetStyledText(styled);
    doc.IsEmpty();
    Check(Text(doc) == before);
    Check(doc.GetSize() == sizeBefore);

    if (!ok)
        return 0;
    qxJson again;
    Check(again.Parse(before.data(), static_cast<int>(before.size())) == 1);
    // Invalid UTF-8 in the input is written as U+FFFD (two member names may then become one),
    // so the text is stable from the second generation on.
    const std::string second = Text(again);
    qxJson third;
    Check(third.Parse(second.data(), static_cast<int>(second.size())) == 1);
    Check(Text(third) == second);

    // Setting a member works exactly on null and object roots.
    int set = again.SetInt("fuzz", 1);
    Check(set == again.HasMember("fuzz"));
    return 0;
}
