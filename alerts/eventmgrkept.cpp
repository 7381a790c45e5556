// Kept results of a notifier's evaluations (see alerts/eventmgrkept.h).
#include "alerts/eventmgrkept.h"

#include <algorithm>
#include <cstring>

namespace {

// Decides which counters of a round can be skipped because what they read last time still reads
// the same, and records what the others read and gave. Probe replays the stored reads and picks
// candidates, ScriptFile and ScriptFilesDone may withdraw them, and Keep answers for one counter
// at a time. Begin/End and BeginElement/IdentifyElement/EndElement frame the runs, while
// OnLazyRead files each read by m_target and m_current. After the walk GlobalsUnchanged compares
// the globals, and Commit stores the results or Drop discards them. Doubt acts on two levels:
// Fresh::varying costs one counter its result, m_unplanned costs the whole round.
bool IsNamed(const qxJSClass* cls, const char* name) { return cls && cls->name && strcmp(cls->name, name) == 0; }

// The arrays of the script files that the walk fills: their contents are read as the records.
bool IsResultArray(const std::string& name) {
    return name == "_ALL_COUNTERS" || name == "_DASHBOARD_MYSQL_COUNTERS" || name == "_DASHBOARD_SYSTEM_COUNTERS" ||
           name == "_REALTIME_COUNTERS";
}

// Keeps the first read of a node and key and ignores later ones, so a list holds a pair once, in
// the order first read. Probe relies on that order to reach a parent node before its children.
void AddRead(std::vector<KeptResults::Read>& reads, KeptResults::Read&& read) {
    for (const KeptResults::Read& r : reads)
        if (r.node == read.node && r.key == read.key) return;
    reads.push_back(std::move(read));
}

}  // namespace


namespace {

// Copies the value's raw bytes, so T must be trivially copyable. Pointers and numbers come out in
// this process's own layout, which makes the blocks usable in memory only, not as a file format.
template <class T>
void Put(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void PutText(std::string& out, const char* text, size_t length) {
    Put(out, static_cast<uint32_t>(length));
    out.append(text, length);
}

// Needs pos <= in.size(), since the unsigned subtraction would otherwise wrap and pass the check.
// When too few bytes are left, neither pos nor value changes.
template <class T>
bool Take(const std::string& in, size_t& pos, T& value) {
    if (in.size() - pos < sizeof value) return false;
    memcpy(&value, in.data() + pos, sizeof value);
    pos += sizeof value;
    return true;
}

bool TakeText(const std::string& in, size_t& pos, std::string& text) {
    uint32_t length = 0;
    if (!Take(in, pos, length) || in.size() - pos < length) return false;
    text.assign(in.data() + pos, length);
    pos += length;
    return true;
}

}  // namespace

// Node and value classes are written as bare pointers, compared later by address. With 8-byte
// pointers and a 4-byte int, a read with a 5-byte key and a 3-byte text takes 8+8+4+8+(4+5)+(4+3)
// = 44 bytes.
void KeptResults::EncodeReads(const std::vector<Read>& reads, std::string& out) {
    out.clear();
    for (const Read& r : reads) {
        Put(out, r.node);
        Put(out, r.valueClass);
        Put(out, r.type);
        Put(out, r.number);
        PutText(out, r.key.data(), r.key.size());
        PutText(out, r.text.data(), r.text.size());
    }
}

// Must take the fields in the order EncodeReads puts them, as nothing in the block marks where one
// begins. r is reused between calls and each successful call overwrites all its fields.
bool KeptResults::NextRead(const std::string& in, size_t& pos, Read& r) {
    return pos < in.size() && Take(in, pos, r.node) && Take(in, pos, r.valueClass) && Take(in, pos, r.type) &&
           Take(in, pos, r.number) && TakeText(in, pos, r.key) && TakeText(in, pos, r.text);
}

namespace {

// The order here is the layout of an encoded record, and copying, encoding and decoding all walk
// this one table. A qxString field left out of it would be lost in all three; fields of other
// types are handled by hand in each function.
qxString CounterAlertInfo::*const kRecordTexts[] = {
    &CounterAlertInfo::GID, &CounterAlertInfo::CID, &CounterAlertInfo::samplingTimeframe,
    &CounterAlertInfo::Group, &CounterAlertInfo::Name, &CounterAlertInfo::threshold, &CounterAlertInfo::Value,
    &CounterAlertInfo::advice, &CounterAlertInfo::MailAlert, &CounterAlertInfo::RetryOverride,
    &CounterAlertInfo::NotifyStableOverride, &CounterAlertInfo::Catalog, &CounterAlertInfo::MailTo,
    &CounterAlertInfo::MailToCritical, &CounterAlertInfo::MailToWarning, &CounterAlertInfo::AlertCondition,
    &CounterAlertInfo::Critical, &CounterAlertInfo::Warning, &CounterAlertInfo::Uptime,
    &CounterAlertInfo::WarmUpRequired, &CounterAlertInfo::NotifyTillStableOverride,
    &CounterAlertInfo::ReminderIntervalOverride};

}  // namespace

void CopyAlertInfo(CounterAlertInfo& to, const CounterAlertInfo& from) {
    for (qxString CounterAlertInfo::*text : kRecordTexts) (to.*text).SetAs(from.*text);
    to.alertType = from.alertType;
    to.SendStatusInfo = from.SendStatusInfo;
    to.alerting = from.alerting;
}

void KeptResults::EncodeRecord(const CounterAlertInfo& record, std::string& out) {
    out.clear();
    for (qxString CounterAlertInfo::*text : kRecordTexts)
        PutText(out, (record.*text).GetText(), (record.*text).GetLength());
    Put(out, record.alertType);
    Put(out, record.SendStatusInfo);
    Put(out, record.alerting);
    // The block stays in memory between rounds, so the spare capacity left by the appends is given
    // back.
    out.shrink_to_fit();
}

void KeptResults::DecodeRecord(const std::string& in, CounterAlertInfo& record) {
    size_t pos = 0;
    std::string text;
    for (qxString CounterAlertInfo::*field : kRecordTexts) {
        // TakeText leaves its output alone when it fails, so without this a short block would
        // repeat the previous field's text; this way the field becomes empty.
        text.clear();
        TakeText(in, pos, text);
        (record.*field).SetAs(text.data(), static_cast<int>(text.size()));
    }
    Take(in, pos, record.alertType);
    Take(in, pos, record.SendStatusInfo);
    Take(in, pos, record.alerting);
}

// Observes the context only when there is somewhere to keep results. The context must outlive the
// recorder, whose destructor unregisters it, and reports is kept as a pointer because its count is
// read again as the round goes on.
RoundRecorder::RoundRecorder(KeptResults* kept, qxJSContext* cx, uint64_t generation, const char* groupFlags,
                             int alertOnly, const int* reports)
    : m_kept(kept), m_cx(cx), m_generation(generation), m_groupFlags(groupFlags ? groupFlags : ""),
      m_alertOnly(alertOnly), m_reports(reports) {
    if (m_cx && m_kept) m_cx->SetLazyReadObserver(this);
}

RoundRecorder::~RoundRecorder() {
    if (m_cx) m_cx->SetLazyReadObserver(nullptr);
}

// Results made under another generation, group flags or alertOnly are cleared at once, and true is
// returned with nothing to reuse. Otherwise each entry's reads are looked up again in stored
// order, and the entry is a candidate only if all of them give the same value.
bool RoundRecorder::Probe() {
    m_keyMatches = m_kept && m_kept->valid && m_kept->generation == m_generation &&
                   m_kept->groupFlags == m_groupFlags && m_kept->alertOnly == m_alertOnly;
    if (!m_kept) return true;
    if (!m_keyMatches) {
        m_kept->Clear();
        return true;
    }
    const int errorCalls = m_cx->GetErrorCallCount();
    const int reports = m_reports ? *m_reports : 0;
    // The nodes reached so far by class; the root is the global "Qorval".
    std::map<const qxJSClass*, qxJSObject> nodes;
    qxJSObject root = m_cx->LookupProperty(m_cx->GetGlobalObject(), "Qorval").GetObject();
    // Shared by all entries: a node and key read by several counters is looked up once, and the
    // later entries compare with that answer.
    std::map<std::pair<const qxJSClass*, std::string>, KeptResults::Read> probed;
    m_target = kProbe;
    KeptResults::Read read;
    for (auto& item : m_kept->entries) {
        const KeptResults::Stored& entry = item.second;
        bool same = true;
        size_t pos = 0;
        while (KeptResults::NextRead(entry.reads, pos, read)) {
            auto key = std::make_pair(read.node, read.key);
            auto found = probed.find(key);
            if (found == probed.end()) {
                qxJSObject node = nullptr;
                if (IsNamed(read.node, "Qorval"))
                    node = root;
                else if (auto n = nodes.find(read.node); n != nodes.end())
                    node = n->second;
                // The stored read names a class whose object no earlier lookup of this probe has
                // reached, so the value cannot be compared and the counter must run.
                if (!node) {
                    same = false;
                    break;
                }
                // The lookup reports its value through OnLazyRead, which sets this flag and
                // m_probeRead. If no report comes there is nothing to compare, and the entry
                // counts as changed.
                m_probeSeen = false;
                qxJSValue value = m_cx->LookupProperty(node, read.key.c_str());
                if (!m_probeSeen) {
                    same = false;
                    break;
                }
                // Remembers the object reached so that later reads on it can be replayed. For
                // example, a stored read of a root key giving a node of class C lets the following
                // reads with node C run on that object.
                if (m_probeRead.valueClass && value.GetObject()) nodes[m_probeRead.valueClass] = value.GetObject();
                found = probed.emplace(key, m_probeRead).first;
            }
            if (!found->second.SameValue(read)) {
                same = false;
                break;
            }
        }
        if (same) m_keep[item.first] = true;
    }
    m_target = kNone;
    // An error anywhere in the probe discards every candidate, including those already found
    // equal, because the context has been altered by it.
    if (m_cx->GetErrorCallCount() != errorCalls || m_cx->HasReportedError() || (m_reports && *m_reports != reports)) {
        m_keep.clear();
        return false;
    }
    return true;
}

// Turns a read into a comparable record and routes it by m_target. A "has" question is stored with
// type -1 and its answer in number, which keeps it apart from a read of the value itself.
void RoundRecorder::OnLazyRead(const qxJSLazyRead& in) {
    KeptResults::Read read;
    read.node = in.nodeClass;
    read.key.assign(in.key ? in.key : "", in.keyLength);
    read.type = in.has ? -1 : in.type;
    read.valueClass = in.valueClass;
    if (in.text) read.text.assign(in.text, in.textLength);
    read.number = in.has ? in.present : in.number;
    // A function (a custom object, its select), an object that is no node (a tag list), a "has"
    // or a custom object's node: what it gives cannot be compared from round to round.
    const bool varying = in.has || in.type == qxJSTYPE_FUNCTION ||
                         (in.type == qxJSTYPE_OBJECT && !in.valueClass) || IsNamed(in.nodeClass, "UserObject") ||
                         !in.nodeClass;
    switch (m_target) {
        case kProbe:
            m_probeRead = std::move(read);
            m_probeSeen = true;
            return;
        case kCounter:
        case kElement:
            // m_current is null while an element's ids are still unknown; its reads then wait in
            // m_pending until IdentifyElement finds their counter.
            if (m_current) {
                if (varying) m_current->varying = true;
                AddRead(m_current->entry.reads, std::move(read));
            } else {
                if (varying) m_pendingVarying = true;
                AddRead(m_pending, std::move(read));
            }
            return;
        case kNone:
            // A read outside every counter (a script file's own code): its value reaches
            // counters that did not record it.
            m_unplanned = true;
            return;
    }
}

// Files are compared by position, name and program pointer, not by the program's contents, so a
// file compiled anew counts as different. The kept list shares ownership of the programs, so an
// address in it cannot be reused by another one. One file that fails the scan rules out keeping
// for the round.
void RoundRecorder::ScriptFile(const char* name, const std::shared_ptr<const std::string>& bytecode,
                               const qxString& text) {
    const size_t index = m_files.size();
    m_files.emplace_back(name ? name : "", bytecode);
    // A file kept with the results was scanned when they were stored.
    if (m_kept && m_kept->valid && index < m_kept->files.size() && m_kept->files[index] == m_files.back()) return;
    // The shipped init script declares the result arrays and sorts them; any other file that
    // names them could hand a counter what other counters left.
    const int which = !name || strcmp(name, "js/init.js") != 0 ? 3 : 1;
    if (!CounterMgr::NamesOnlyStoredReads(text.GetText(), text.GetLength(), which)) m_filesStoredOnly = false;
}

// Needs the complete file list, so it must come after the last ScriptFile and before the first
// Keep. A file added, removed or reordered withdraws all candidates.
void RoundRecorder::ScriptFilesDone() {
    if (!m_kept) return;
    if (!m_filesStoredOnly || m_unplanned || !m_kept || !m_keyMatches || m_kept->files != m_files) m_keep.clear();
    // The baseline for GlobalsUnchanged, taken before any counter runs. Without a usable one a
    // counter's side effects could not be noticed, so nothing is reused.
    m_globalsTaken = SnapshotGlobals(m_globals, false);
    if (!m_globalsTaken) m_keep.clear();
}

// Checks m_unplanned on each call, so a stray read in the middle of the walk stops reuse for the
// counters still to come.
bool RoundRecorder::Keep(const PlannedCounter& counter) {
    if (m_unplanned || m_keep.empty()) return false;
    return m_keep.count({counter.gid, counter.cid}) != 0;
}

// Opens the counter's entry and directs the following reads to it until End. Runs are counted even
// when nothing is kept.
void RoundRecorder::Begin(const PlannedCounter& counter) {
    ++m_runs;
    if (!m_kept) return;
    auto inserted = m_fresh.emplace(std::make_pair(counter.gid, counter.cid), Fresh());
    Fresh& fresh = inserted.first->second;
    // The same counter twice in one walk: its results cannot be told apart.
    if (!inserted.second) fresh.varying = true;
    fresh.entry.counter = counter;
    if (!counter.storedReadsOnly) fresh.varying = true;
    // A counter that reads what the others left needs every one of them run.
    if (counter.readsOthers) m_readsOthers = true;
    fresh.statementRan = true;
    // Pointing into m_fresh is sound because inserting into a std::map does not move its other
    // elements.
    m_current = &fresh;
    m_target = kCounter;
    m_errorCallsAtStart = m_cx->GetErrorCallCount();
    m_reportsAtStart = m_reports ? *m_reports : 0;
}

// Compares with the counts taken by the latest Begin or BeginElement. Both share the same two
// members, so a counter's run and an element's read must not overlap.
void RoundRecorder::NoteErrorsSince(Fresh& fresh) {
    if (m_cx->GetErrorCallCount() != m_errorCallsAtStart || (m_reports && *m_reports != m_reportsAtStart))
        fresh.varying = true;
}

void RoundRecorder::End() {
    if (m_current) NoteErrorsSince(*m_current);
    m_current = nullptr;
    m_target = kNone;
}

// Clearing m_current sends the first reads to m_pending, and what an earlier element left there is
// dropped so that it cannot reach this one.
void RoundRecorder::BeginElement() {
    if (!m_kept) return;
    m_target = kElement;
    m_current = nullptr;
    m_pending.clear();
    m_pendingVarying = false;
    m_lastElementPlanned = false;
    m_errorCallsAtStart = m_cx->GetErrorCallCount();
    m_reportsAtStart = m_reports ? *m_reports : 0;
}

// Ties the element to the counter that made it. With gid 4 and cid 7, the held reads move to entry
// {4, 7} and later ones go there directly; further calls for the same element do nothing.
void RoundRecorder::IdentifyElement(int gid, int cid) {
    if (m_current || m_target != kElement) return;
    auto it = m_fresh.find({gid, cid});
    if (it == m_fresh.end() || !it->second.statementRan || it->second.elementRead) {
        // Not a counter of this walk, or one with two elements.
        m_unplanned = true;
        return;
    }
    m_current = &it->second;
    m_current->elementRead = true;
    if (m_pendingVarying) m_current->varying = true;
    for (KeptResults::Read& read : m_pending) AddRead(m_current->entry.reads, std::move(read));
    m_pending.clear();
    m_lastElementPlanned = true;
    m_lastElement = m_current->entry.counter;
}

// Copies the record, so the caller may reuse its own. An element that was never matched to a
// counter makes the whole round unkeepable, while a failed read affects only its counter.
void RoundRecorder::EndElement(const CounterAlertInfo& record, bool ok) {
    if (!m_kept) return;
    if (m_current) {
        NoteErrorsSince(*m_current);
        if (!ok) m_current->varying = true;
        m_current->entry.element = true;
        if (!m_current->entry.record) m_current->entry.record.reset(new CounterAlertInfo);
        CopyAlertInfo(*m_current->entry.record, record);
    } else {
        m_unplanned = true;
    }
    m_current = nullptr;
    m_target = kNone;
}

bool RoundRecorder::LastElementCounter(PlannedCounter& out) const {
    if (!m_lastElementPlanned) return false;
    out = m_lastElement;
    return true;
}

// Returns pointers into the kept entries, so use them before Commit, Drop or Clear changes those.
// Counters that left no element are skipped, so the list can be shorter than ReusedCount.
std::vector<const KeptResults::Stored*> RoundRecorder::ReusedInOrder() const {
    std::vector<const KeptResults::Stored*> out;
    if (!m_kept) return out;
    for (const auto& item : m_keep) {
        auto it = m_kept->entries.find(item.first);
        if (it != m_kept->entries.end() && it->second.element) out.push_back(&it->second);
    }
    std::sort(out.begin(), out.end(), [](const KeptResults::Stored* a, const KeptResults::Stored* b) {
        // Group sequence decides first, then the counter's: (2, 5) comes before (3, 1).
        if (a->counter.gseq != b->counter.gseq) return a->counter.gseq < b->counter.gseq;
        return a->counter.cseq < b->counter.cseq;
    });
    return out;
}

// Lists the globals in enumeration order. On a global that cannot be compared it goes on filling
// the list but returns false, as it does when an error is raised on the way.
bool RoundRecorder::SnapshotGlobals(std::vector<Global>& out, bool functions) {
    out.clear();
    qxJSIdArray* ids = nullptr;
    qxJSObject global = m_cx->GetGlobalObject();
    if (!m_cx->Enumerate(global, &ids) || !ids) return false;
    bool ok = true;
    const int errorCalls = m_cx->GetErrorCallCount();
    for (int i = 0; i < ids->GetLength(); ++i) {
        Global g;
        g.name = *ids->GetId(i);
        // The statements' own variable: each sets it anew.
        if (g.name == "obj") continue;
        qxJSValue value = m_cx->LookupProperty(global, g.name.c_str());
        g.type = value.GetType();
        // Objects are compared by identity only, so a result array filled by the walk still
        // matches, while one replaced by a new array does not.
        g.object = value.GetObject();
        if (g.type == qxJSTYPE_STRING) g.text.assign(value.GetStringBytes(), value.GetStringLength());
        if (g.type == qxJSTYPE_NUMBER || g.type == qxJSTYPE_BOOLEAN) {
            const double n = value.GetNumber();
            // The raw bytes make the comparison exact: 0 and -0 differ, and a NaN equals another
            // with the same bits, which == on doubles would deny.
            g.text.assign(reinterpret_cast<const char*>(&n), sizeof n);
        }
        // An object other than the result arrays and the tree may hold state a counter changes
        // in place, which no snapshot sees.
        if (g.type == qxJSTYPE_OBJECT && g.object && !IsResultArray(g.name) && g.name != "Qorval") ok = false;
        // A property added to a function is enumerable unless defined through Object (which no
        // kept counter names).
        if (functions && ok && g.type == qxJSTYPE_FUNCTION && g.object) {
            qxJSIdArray* own = nullptr;
            if (!m_cx->Enumerate(g.object, &own) || !own || own->GetLength() != 0) ok = false;
            qxJSContext::DestroyIdArray(&own);
        }
        out.push_back(std::move(g));
    }
    qxJSContext::DestroyIdArray(&ids);
    return ok && m_cx->GetErrorCallCount() == errorCalls;
}

// Compares position by position, so a global added, removed or reordered counts as a change, as
// does a missing baseline. Commit does not check this itself; the caller must ask first.
bool RoundRecorder::GlobalsUnchanged() {
    if (!m_kept) return true;
    if (!m_globalsTaken) return false;
    std::vector<Global> now;
    if (!SnapshotGlobals(now, true) || now.size() != m_globals.size()) return false;
    for (size_t i = 0; i < now.size(); ++i) {
        const Global& a = m_globals[i];
        const Global& b = now[i];
        if (a.name != b.name || a.type != b.type || a.object != b.object || a.text != b.text) return false;
    }
    return true;
}

// Merges the counters that ran into the kept results. Entries of reused counters are not in
// m_fresh and stay as they were.
void RoundRecorder::Commit() {
    if (!m_kept) return;
    if (m_unplanned || !m_filesStoredOnly || m_readsOthers) {
        m_kept->Clear();
        return;
    }
    // Entries made under other conditions must go before the new key is written, or they would
    // pass as results of this round.
    if (!m_keyMatches || m_kept->files != m_files) m_kept->Clear();
    m_kept->valid = true;
    m_kept->generation = m_generation;
    m_kept->groupFlags = m_groupFlags;
    m_kept->alertOnly = m_alertOnly;
    m_kept->files = m_files;
    for (auto& item : m_fresh) {
        Fresh& fresh = item.second;
        if (fresh.varying || !fresh.statementRan || (fresh.entry.element && !fresh.entry.record)) {
            // An older result of this counter may still be stored; it is removed so that the next
            // Probe cannot choose it.
            m_kept->entries.erase(item.first);
            continue;
        }
        KeptResults::Stored& stored = m_kept->entries[item.first];
        stored.counter = fresh.entry.counter;
        KeptResults::EncodeReads(fresh.entry.reads, stored.reads);
        stored.reads.shrink_to_fit();
        // A counter that left no element is stored too, with an empty record, so it can be skipped
        // next time as well.
        stored.element = fresh.entry.element;
        if (stored.element)
            KeptResults::EncodeRecord(*fresh.entry.record, stored.record);
        else
            stored.record.clear();
    }
}

// Leaves the kept results invalid, so the next Probe finds no match and every counter runs.
void RoundRecorder::Drop() {
    if (m_kept) m_kept->Clear();
}
