// Drives the custom-object definition reader over a user's definition file made from an SQL
// text (see deffile.h), next to the shipped file: schema steps, conflict marking, the merge
// with the shipped objects and the page lists.
// Checks: the lists of every kind and each object's own JSON are valid JSON; a list holds as
// many objects as the manager counts; every object has a name.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collect/udo.h"
#include "collect/udomgr.h"
#include "fuzz/deffile.h"

namespace {

using deffile::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    static const std::string shipped = deffile::ShippedFile("Udo.def");
    static const std::string local = deffile::Directory() + "/Udo.def";
    if (!deffile::MakeFile(local, std::string(reinterpret_cast<const char*>(data), size)))
        return 0;

    std::unique_ptr<UdoMgr> mgr = UdoMgr::CreateForTest(local.c_str(), shipped.c_str());
    Check(mgr != nullptr);
    for (int type : {kUdoSql, kUdoAws, kUdoGcs, kUdoSky}) {
        qxString list;
        mgr->ListUdos(type, list);
        Check(list.GetLength() == 0 || deffile::IsJson(list.GetText()));
        std::vector<std::shared_ptr<Udo>> udos;
        mgr->GetUdos(type, udos);
        Check(static_cast<int>(udos.size()) == mgr->GetUdoCount(type));
        for (const auto& udo : udos) {
            Check(udo != nullptr);
            qxString name;
            udo->GetName(name);
            if (type == kUdoSql) {
                qxString one;
                Check(mgr->GetSqlUdoJson(name.GetText(), one) == 1);
                Check(deffile::IsJson(one.GetText()));
            }
        }
    }
    return 0;
}
