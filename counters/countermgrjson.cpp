// CounterMgr: the JSON arrays of monitors, groups and charts that the web objects send. Each
// builder walks memory under the manager's read lock, then the groups' and counters' locks.
#include "counters/countermgr.h"
#include "src/qxlogger.h"

namespace {

const char kSource[] = "countermgr";

}  // namespace

int CounterMgr::GetCountersOfTypeAsJson(qxString& out, int type) {
    out.SetAs("[");
    int written = 0;
    qxString one;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(m_groups); !it.IsEnd(); it.Next()) {
        auto* group = static_cast<CounterGroup*>(it.GetValue());
        if (!group->IsEnabled() || group->GetType() != type) continue;
        one.Clear();
        group->GetCountersJson(one);
        if (!one.GetLength()) continue;
        if (written) out.Add(",");
        out.Add(one);
        written = 1;
    }
    m_lock.Unlock();
    out.Add("]");
    return 1;
}

int CounterMgr::GetCounterDetailsAsJson(int groupId, int counterId, qxString& out) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    if (group) group->GetCounterAsJson(counterId, out, 0, 0);
    m_lock.Unlock();
    if (!group) {
        qxLogError(kSource, __LINE__, -1, nullptr, "GetCounterDetailsAsJson: Group with ID %d not found", groupId);
        return 0;
    }
    return 1;
}

int CounterMgr::GetGroupsAsJson(qxString& out, int filter) {
    out.SetAs("[");
    int written = 0;
    qxString name;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(m_groups); !it.IsEnd(); it.Next()) {
        auto* group = static_cast<CounterGroup*>(it.GetValue());
        int enabled = group->IsEnabled();
        if (group->GetType() != 0 || (filter != 2 && enabled != filter)) continue;
        group->GetName(name);
        name.EscapeJSON();
        if (written) out.Add(",");
        out.AddSprintf("{\"GID\":%d,\"GSeq\":%d,\"Group\":\"%s\"", group->GetId(), group->GetSequence(), name.GetText());
        if (filter == 2) out.AddSprintf(",\"IsEnable\":%d", enabled);
        out.Add("}");
        written = 1;
    }
    m_lock.Unlock();
    out.Add("]");
    return 1;
}

int CounterMgr::GetChartsAsJson(qxString& out, int withCaption, int filter) {
    out.SetAs("[");
    int written = 0;
    qxString one;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(m_groups); !it.IsEnd(); it.Next()) {
        auto* group = static_cast<CounterGroup*>(it.GetValue());
        int enabled = group->IsEnabled();
        if (filter != 2 && enabled != (filter == 0 ? 1 : filter)) continue;
        if (withCaption && group->GetType() != 1 && group->GetType() != 2) continue;
        one.Clear();
        if (!group->GetCountersAsJson(one, withCaption, filter)) continue;
        if (written) out.Add(",");
        out.Add(one);
        written = 1;
    }
    m_lock.Unlock();
    out.Add("]");
    return 1;
}
