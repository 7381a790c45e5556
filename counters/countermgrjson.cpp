// CounterMgr: the JSON arrays of monitors, groups and charts that the web objects send. Each
// builder walks memory under the manager's read lock, then the groups' and counters' locks.
#include "counters/countermgr.h"
#include "src/qxlogger.h"

namespace {

// Turns the manager's groups into JSON text for several callers. The array builders hand
// SetGroupArray a lambda that picks groups and writes their text, while the walk, the lock and the
// commas stay in one place. The details of one counter and the list of monitors reading a text do
// their own lookup.
const char kSource[] = "countermgr";

}  // namespace

// piece runs while m_lock is held for reading, so it must not request that lock again. Leaving its
// string empty drops the group without a stray comma: the texts a, empty and b give [a,b].
void CounterMgr::SetGroupArray(qxString& out, const std::function<void(CounterGroup&, qxString&)>& piece) {
    out.SetAs("[");
    int written = 0;
    qxString one;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(m_groups); !it.IsEnd(); it.Next()) {
        one.Clear();
        piece(*static_cast<CounterGroup*>(it.GetValue()), one);
        if (!one.GetLength()) continue;
        if (written) out.Add(",");
        out.Add(one);
        written = 1;
    }
    m_lock.Unlock();
    out.Add("]");
}

int CounterMgr::GetCountersOfTypeAsJson(qxString& out, int type) {
    SetGroupArray(out, [type](CounterGroup& group, qxString& piece) {
        if (group.IsEnabled() && group.GetType() == type) group.GetCountersJson(piece);
    });
    return 1;
}

// Each entry is the group's name, a newline and the counter's name; disabled groups and types
// other than 0 are passed over.
std::vector<std::string> CounterMgr::MonitorsReading(const char* text) {
    std::vector<std::string> out, names;
    qxString group;
    m_lock.ReadLock();
    for (qxDictionaryIterator it(m_groups); !it.IsEnd(); it.Next()) {
        auto* one = static_cast<CounterGroup*>(it.GetValue());
        if (!one->IsEnabled() || one->GetType() != 0) continue;
        names.clear();
        one->NamesOfCountersReading(text, names);
        one->GetName(group);
        for (const std::string& name : names) out.push_back(std::string(group.GetText()) + "\n" + name);
    }
    m_lock.Unlock();
    return out;
}

int CounterMgr::GetCounterDetailsAsJson(int groupId, int counterId, qxString& out) {
    m_lock.ReadLock();
    CounterGroup* group = FindGroupUnlocked(groupId);
    if (group) group->GetCounterAsJson(counterId, out, 0, 0);
    m_lock.Unlock();
    // After the unlock the pointer is only tested, no longer followed. The answer 1 says that the
    // group was found, not that the counter was.
    if (!group) {
        qxLogError(kSource, __LINE__, -1, nullptr, "GetCounterDetailsAsJson: Group with ID %d not found", groupId);
        return 0;
    }
    return 1;
}

int CounterMgr::GetGroupsAsJson(qxString& out, int filter) {
    qxString name;
    SetGroupArray(out, [filter, &name](CounterGroup& group, qxString& piece) {
        int enabled = group.IsEnabled();
        if (group.GetType() != 0 || (filter != 2 && enabled != filter)) return;
        group.GetName(name);
        name.EscapeJSON();
        piece.Sprintf("{\"GID\":%d,\"GSeq\":%d,\"Group\":\"%s\"", group.GetId(), group.GetSequence(), name.GetText());
        if (filter == 2) piece.AddSprintf(",\"IsEnable\":%d", enabled);
        piece.Add("}");
    });
    return 1;
}

int CounterMgr::GetChartsAsJson(qxString& out, int withCaption, int filter) {
    SetGroupArray(out, [withCaption, filter](CounterGroup& group, qxString& piece) {
        // Both 0 and 1 choose enabled groups here, while in GetGroupsAsJson 0 chooses the disabled
        // ones; 2 lets both through.
        if (filter != 2 && group.IsEnabled() != (filter == 0 ? 1 : filter)) return;
        if (withCaption && group.GetType() != 1 && group.GetType() != 2) return;
        group.GetCountersAsJson(piece, withCaption, filter);
    });
    return 1;
}
