// Drives the counter definition reader over a user's definition file made from an SQL text
// (see deffile.h), next to the shipped file: schema steps, conflict marking, the resolved load
// and the JSON the counter pages get.
// Checks: the manager starts or refuses the file without a fault; the groups, charts and
// counter lists are valid JSON, every loaded counter's details valid JSON members.
#include <cstdint>
#include <string>

#include "counters/countermgr.h"
#include "fuzz/deffile.h"

namespace {

using deffile::Check;

void CheckJson(const qxString& text)
{
    Check(text.GetLength() == 0 || deffile::IsJson(text.GetText()));
}

// A counter's details are the members of one object, written into the page's object.
void CheckJsonMembers(const qxString& text)
{
    const std::string object = std::string("{") + text.GetText() + "}";
    Check(deffile::IsJson(object.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    static const std::string shipped = deffile::ShippedFile("Counters.def");
    static const std::string user = deffile::Directory() + "/Counters.def";
    if (!deffile::MakeFile(user, std::string(reinterpret_cast<const char*>(data), size)))
        return 0;

    CounterMgr::DestroyInstance();
    CounterMgr* mgr = CounterMgr::CreateInstance();
    if (mgr->Initialize(shipped.c_str(), user.c_str()) == 1) {
        qxString out;
        mgr->GetGroupsAsJson(out, 0);
        CheckJson(out);
        out.Clear();
        mgr->GetChartsAsJson(out, 1, 0);
        CheckJson(out);
        for (int type = 0; type < 3; ++type) {
            out.Clear();
            mgr->GetCountersOfTypeAsJson(out, type);
            CheckJson(out);
        }
        // Every loaded counter, by the ids the manager describes ("gid:cid,cid;...").
        qxString held;
        mgr->DescribeForTest(held);
        const std::string text = held.GetText();
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find(';', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string group = text.substr(at, end - at);
            const size_t colon = group.find(':');
            if (colon != std::string::npos) {
                const int groupId = atoi(group.c_str());
                size_t c = colon + 1;
                while (c < group.size()) {
                    size_t comma = group.find(',', c);
                    if (comma == std::string::npos)
                        comma = group.size();
                    out.Clear();
                    mgr->GetCounterDetailsAsJson(groupId, atoi(group.c_str() + c), out);
                    CheckJsonMembers(out);
                    c = comma + 1;
                }
            }
            at = end + 1;
        }
    }
    CounterMgr::DestroyInstance();
    return 0;
}
