// ConfigList: the server list itself: lookups, copies, stores, removal, sorting, the runtime
// teardown and the per-entry setters. The caller holds ConfigMgr's server-list lock.
#include <algorithm>
#include <new>

#include "alerts/eventmgr.h"
#include "collect/cachemgr.h"
#include "registry/configlist.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxdictionary.h"
#include "src/qxthread.h"

namespace {

// Folds the ASCII letters only, independent of the locale; bytes of UTF-8 sequences pass
// unchanged.
inline unsigned char FoldLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

// The one comparison behind name lookups, the uniqueness rule and the sort order, so these cannot
// disagree. Null counts as the empty name. "DB1" equals "db1", and "db" comes before "db1" because
// its ending zero is smaller than any character.
int CompareServerNames(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a ? a : "");
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b ? b : "");
    for (;;) {
        unsigned char cx = FoldLower(*x);
        unsigned char cy = FoldLower(*y);
        if (cx != cy) return cx < cy ? -1 : 1;
        // Both characters are equal here, so a zero means that both names ended together.
        if (!cx) return 0;
        ++x;
        ++y;
    }
}

// ---------------------------------------------------------------------------------------------
// Copies

void ConfigList::CopyDetails(ConnectionDetails& dest, const ConnectionDetails& src, int partial) {
    if (&dest == &src) return;
    // A partial copy leaves the destination's identity alone: its name, directory, MySQL
    // connection, replication flags, log settings, master and three managers. Everything after
    // this block is copied in both modes.
    if (!partial) {
        dest.name.SetAs(src.name);
        dest.directoryPath.SetAs(src.directoryPath);
        dest.directoryId.SetAs(src.directoryId);
        src.mysql.CopyTo(dest.mysql);
        dest.is_repl = src.is_repl;
        dest.repl_stated = src.repl_stated;
        dest.slowQueryLog.slowquery_logpath.SetAs(src.slowQueryLog.slowquery_logpath);
        dest.slowQueryLog.slowquery_destination.SetAs(src.slowQueryLog.slowquery_destination);
        dest.slowQueryLog.slowquery_logstatus = src.slowQueryLog.slowquery_logstatus;
        dest.slowQueryLog.slowquery_longquerytime.SetAs(src.slowQueryLog.slowquery_longquerytime);
        dest.slowQueryLog.slowquery_logqueriesnotusingindexes = src.slowQueryLog.slowquery_logqueriesnotusingindexes;
        dest.generalQueryLog.generalquery_logpath.SetAs(src.generalQueryLog.generalquery_logpath);
        dest.generalQueryLog.generalquery_logdestination.SetAs(src.generalQueryLog.generalquery_logdestination);
        dest.generalQueryLog.generalquery_logstatus = src.generalQueryLog.generalquery_logstatus;
        dest.errorlog_status = src.errorlog_status;
        dest.errfileread_directorsftp = src.errfileread_directorsftp;
        dest.mysqlerr_logpath.SetAs(src.mysqlerr_logpath);
        dest.auditlog_status = src.auditlog_status;
        dest.auditfileread_directorsftp = src.auditfileread_directorsftp;
        dest.audit_logpath.SetAs(src.audit_logpath);
        dest.master_server.SetAs(src.master_server);
        // Only the pointers are copied, so source and copy refer to the same managers.
        // DestroyRecordRuntimeObjects deletes them, and a copy must not use them after that.
        dest.eventMgr = src.eventMgr;
        dest.cacheMgr = src.cacheMgr;
        dest.rtSessions = src.rtSessions;
    }

    dest.is_capture = src.is_capture;
    dest.capture_interval = src.capture_interval;
    dest.same_as_tunnel = src.same_as_tunnel;
    dest.host_system.SetAs(src.host_system);
    dest.username_system.SetAs(src.username_system);
    dest.authtype_system = src.authtype_system;
    dest.password_system.SetAs(src.password_system);
    dest.port_system = src.port_system;
    dest.publickey_system.SetAs(src.publickey_system);
    dest.privatekey_system.SetAs(src.privatekey_system);
    dest.passphrase_system.SetAs(src.passphrase_system);
    dest.system_connect_timeout = src.system_connect_timeout;
    dest.server_os.SetAs(src.server_os);
    dest.is_sendmail = src.is_sendmail;
    dest.to_email.SetAs(src.to_email);
    dest.is_sendnoeventmail = src.is_sendnoeventmail;
    dest.min_sendmail_interval = src.min_sendmail_interval;
    dest.warmup_time = src.warmup_time;
    dest.purging_limit = src.purging_limit;
    dest.query_capture_interval = src.query_capture_interval;
    dest.is_sshneeded = src.is_sshneeded;
    dest.earliestSampleTime = src.earliestSampleTime;
    dest.base_time = src.base_time;
    dest.collectionState = src.collectionState;

    const SnifferSettings& s = src.sniffer;
    SnifferSettings& d = dest.sniffer;
    d.sniffer_status = s.sniffer_status;
    d.sniffer_is_processlist = s.sniffer_is_processlist;
    d.sniffer_interval = s.sniffer_interval;
    d.sniffer_purgelimit = s.sniffer_purgelimit;
    d.sniffer_user.SetAs(s.sniffer_user);
    d.sniffer_host.SetAs(s.sniffer_host);
    d.sniffer_timetaken = s.sniffer_timetaken;
    d.sniffer_query.SetAs(s.sniffer_query);
    d.sniffer_proxy_port = s.sniffer_proxy_port;
    d.sniffer_proxy_host.SetAs(s.sniffer_proxy_host);
    d.sniffer_ismonitor_longquery = s.sniffer_ismonitor_longquery;
    d.sniffer_longquery_action = s.sniffer_longquery_action;
    d.sniffer_longquery_time = s.sniffer_longquery_time;
    d.sniffer_longquery_mailids.SetAs(s.sniffer_longquery_mailids);
    d.sniffer_longquery_mail = s.sniffer_longquery_mail;
    d.sniffer_longquery_trap = s.sniffer_longquery_trap;
    d.sniffer_longquery_write_to_syslog = s.sniffer_longquery_write_to_syslog;
    d.sniffer_longquery_issend_slack = s.sniffer_longquery_issend_slack;
    d.sniffer_longquery_slack_rulename.SetAs(s.sniffer_longquery_slack_rulename);
    d.sniffer_longquery_issend_pagerduty = s.sniffer_longquery_issend_pagerduty;
    d.sniffer_longquery_pager_duty_rulename.SetAs(s.sniffer_longquery_pager_duty_rulename);
    d.sniffer_ignoreuser.SetAs(s.sniffer_ignoreuser);
    d.sniffer_ignorehost.SetAs(s.sniffer_ignorehost);
    d.sniffer_ismonitor_lockedquery = s.sniffer_ismonitor_lockedquery;
    d.sniffer_truncate_perfschema = s.sniffer_truncate_perfschema;
    d.sniffer_notification_show_literals = s.sniffer_notification_show_literals;
    d.ignore_queries.SetAs(s.ignore_queries);

    dest.fileread_directorsftp = src.fileread_directorsftp;
    dest.ismysql_516 = src.ismysql_516;
    dest.deadlockmonitor_status = src.deadlockmonitor_status;
    dest.group_configuration.SetAs(src.group_configuration);
    dest.is_sendtrap = src.is_sendtrap;
    dest.write_to_syslog = src.write_to_syslog;
    dest.issend_slack = src.issend_slack;
    dest.slack_rulename.SetAs(src.slack_rulename);
    dest.issend_pagerduty = src.issend_pagerduty;
    dest.pager_duty_rulename.SetAs(src.pager_duty_rulename);
    dest.notify_down_count = src.notify_down_count;
    dest.notify_back_up = src.notify_back_up;
    dest.notify_till_stable = src.notify_till_stable;
    dest.reminder_interval = src.reminder_interval;
    dest.notify_server_restart = src.notify_server_restart;
    dest.send_brief_email = src.send_brief_email;
    dest.tags.SetAs(src.tags);
    dest.notify_server_configuration_change = src.notify_server_configuration_change;
    dest.innodbSupport.SetAs(src.innodbSupport);
    dest.platformFlag = src.platformFlag;
    dest.basedir.SetAs(src.basedir);
    dest.versionSupported = src.versionSupported;
    dest.unsupportedMessage.SetAs(src.unsupportedMessage);
    dest.resolvedAddress.SetAs(src.resolvedAddress);
    dest.is_rds = src.is_rds;
    // Normalized while copying: 2 stays 2 and any other value, 0 included, becomes 1.
    dest.realtimemode = src.realtimemode == 2 ? 2 : 1;
    // The explain account goes with the monitoring account: a found replica gets both.
    dest.username_explain.SetAs(src.username_explain);
    dest.password_explain.SetAs(src.password_explain);

    // Locks, latest values, gates, stop events and counters are shared by pointer as well, in
    // partial copies too. A change made through one record's pointer is seen through the other.
    dest.entryLock = src.entryLock;
    dest.collectionLock = src.collectionLock;
    dest.latestMysqlValues = src.latestMysqlValues;
    dest.latestSystemValues = src.latestSystemValues;
    for (int i = 0; i < kCacheGateCount; ++i) dest.cacheGates[i] = src.cacheGates[i];
    for (int i = 0; i < kServerStopEventCount; ++i) dest.stopEvents[i] = src.stopEvents[i];
    dest.cacheReady = src.cacheReady;
    dest.inUseCount = src.inUseCount;
    dest.connectedState = src.connectedState;

    // Only the cloud fields belonging to the source's kind are copied; those of other kinds keep
    // what the destination held. That is why SetEntry resets a new slot first and GetEntry copies
    // the remaining texts itself.
    switch (src.is_rds) {
    case 1:
    case 2:
        dest.aws.aws_dbidentifier.SetAs(src.aws.aws_dbidentifier);
        dest.aws.aws_region.SetAs(src.aws.aws_region);
        dest.aws.aws_access_key.SetAs(src.aws.aws_access_key);
        dest.aws.aws_secret_key.SetAs(src.aws.aws_secret_key);
        break;
    case 3:
        dest.gcs_instance_name.SetAs(src.gcs_instance_name);
        dest.gcs_private_key_file_content.SetAs(src.gcs_private_key_file_content);
        break;
    case 4:
        dest.sky_server_datasource_id.SetAs(src.sky_server_datasource_id);
        dest.sky_api_key.SetAs(src.sky_api_key);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Lookups

void ConfigList::SetCount(int n) {
    // Clamped to 0 through kMaxEntries before use, because every loop over the entries trusts
    // m_count. The slots below the new count are then made sure to exist.
    m_count = n < 0 ? 0 : (n > kMaxEntries ? kMaxEntries : n);
    EnsureSlots(m_count - 1);
}

// Makes records a block at a time, as far as the given index needs, and skips blocks already made.
// m_storage owns the records while m_entries holds their order, so growing the list moves no
// record and pointers to entries stay good.
void ConfigList::EnsureSlots(int upTo) {
    // A block's slots are still in their first order: entries move only below m_count, and
    // every slot below m_count lies in a made block.
    for (int block = 0; block <= upTo / kBlock && block < kMaxEntries / kBlock; ++block) {
        if (m_storage[block]) continue;
        m_storage[block].reset(new ConnectionDetails[kBlock]);
        // Entry block * kBlock + i starts out pointing at record i of its block; sorting and
        // removal later rearrange these pointers.
        for (int i = 0; i < kBlock; ++i) m_entries[block * kBlock + i] = &m_storage[block][i];
    }
}

// Tries the remembered index first and falls back to a scan. A hint is only a guess, since sorting
// and removal move entries without touching the map, so it is checked against the count and the
// name. If a server moved from 5 to 2, the check at 5 fails, the scan finds 2 and the hint is
// replaced.
int ConfigList::FindIndexByName(const char* name) const {
    // Names are unique in the list (SetEntry refuses a second one), so the entry whose name
    // matches at the hinted index is the one. Every metric a counter reads asks for its server
    // by name: without the hint each read scanned the list, half of it on average.
    std::string key(name ? name : "");
    // Folded just as CompareServerNames folds, so that different spellings of one name share a
    // single hint.
    for (char& c : key) c = static_cast<char>(FoldLower(static_cast<unsigned char>(c)));
    {
        // This const lookup also changes the map, so the map has a lock of its own. It is not held
        // during the scan, only while a hint is read or written.
        std::lock_guard<std::mutex> guard(m_nameHintsLock);
        auto hint = m_nameHints.find(key);
        if (hint != m_nameHints.end() && hint->second < m_count &&
            CompareServerNames(Slot(hint->second)->name.GetText(), name) == 0)
            return hint->second;
    }
    for (int i = 0; i < m_count; ++i) {
        if (CompareServerNames(Slot(i)->name.GetText(), name) != 0) continue;
        std::lock_guard<std::mutex> guard(m_nameHintsLock);
        // Hints of names no longer listed go when there are many more than entries.
        if (m_nameHints.size() > static_cast<size_t>(2 * m_count + 64)) m_nameHints.clear();
        m_nameHints[key] = i;
        return i;
    }
    // A name that is not found leaves no hint, so each such lookup scans the whole list.
    return -1;
}

// Hands out the listed record itself, not a copy. Use it only while the list lock is held, because
// a later store or removal changes or empties the record behind the pointer.
const ConnectionDetails* ConfigList::PeekEntry(int index) const {
    if (index < 0 || index >= m_count) return nullptr;
    return Slot(index);
}

// Fills out with the texts and numbers of the entry, but its runtime pointers are shared with the
// list. An index outside the list gives 0 and leaves out untouched.
int ConfigList::GetEntry(int index, ConnectionDetails& out) const {
    if (index < 0 || index >= m_count) return 0;
    const ConnectionDetails& entry = *Slot(index);
    CopyDetails(out, entry, 0);
    // A copy out of the list carries the Google and MariaDB cloud texts whatever the kind.
    out.gcs_instance_name.SetAs(entry.gcs_instance_name);
    out.gcs_private_key_file_content.SetAs(entry.gcs_private_key_file_content);
    out.sky_server_datasource_id.SetAs(entry.sky_server_datasource_id);
    out.sky_api_key.SetAs(entry.sky_api_key);
    return 1;
}

// A name not in the list gives index -1, which GetEntry turns into 0, so no check is needed here.
int ConfigList::GetEntryByName(const ConnectionDetails& record, ConnectionDetails& out) const {
    return GetEntry(FindIndexByName(record), out);
}

int ConfigList::GetEntryByName(const char* name, ConnectionDetails& out) const {
    return GetEntry(FindIndexByName(name), out);
}

// The first match wins, ignoring ASCII case. A null id compares as empty and so matches an entry
// that has no directory id.
int ConfigList::GetEntryByDirectoryId(const char* id, ConnectionDetails& out) const {
    for (int i = 0; i < m_count; ++i) {
        if (CompareServerNames(Slot(i)->directoryId.GetText(), id) == 0) return GetEntry(i, out);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Stores

void ConfigList::ResetSlot(int index) {
    EnsureSlots(index);
    ConnectionDetails* slot = m_entries[index];
    // The record is destroyed and built anew in the same memory, so the pointer in m_entries and
    // the block that owns it both stay valid.
    slot->~ConnectionDetails();
    new (slot) ConnectionDetails();
}

// Stores a record at an index, refusing an index out of range or a name that another entry already
// has. An index at or above m_count fills a slot but does not list it: raising the count is left
// to the caller, as in AddEntry.
int ConfigList::SetEntry(int index, const ConnectionDetails& record) {
    if (index < 0 || index >= kMaxEntries) return 0;
    int found = FindIndexByName(record);
    // Finding the name at the same index is the ordinary update of that server and is allowed.
    if (found >= 0 && found != index) return 0;
    if (index >= m_count) {
        // A slot taken into use: nothing of an earlier occupant may stay (cloud texts of other
        // kinds are not overwritten by a copy).
        EnsureSlots(index);
        // Must come before the reset, which would otherwise wipe the record that is about to be
        // copied.
        if (Slot(index) == &record) return 1;
        ResetSlot(index);
        CopyDetails(*Slot(index), record, 0);
        return 1;
    }

    ConnectionDetails* slot = Slot(index);
    // A record that is the listed entry itself is already stored.
    if (slot == &record) return 1;
    // The listed server keeps its directory and its runtime part.
    ConnectionDetails kept;
    // The old entry is saved first because the full copy on the next line overwrites its directory
    // and its runtime pointers.
    CopyDetails(kept, *slot, 0);
    CopyDetails(*slot, record, 0);
    slot->directoryPath.SetAs(kept.directoryPath);
    slot->directoryId.SetAs(kept.directoryId);
    // An entry that had no runtime part yet takes whatever runtime pointers came with the record.
    if (kept.HasRuntimePart()) slot->ShareRuntimePart(kept);
    return 1;
}

// Storing at m_count takes the new-slot path of SetEntry. The count rises only after success, so a
// duplicate name leaves the list as it was.
int ConfigList::AddEntry(const ConnectionDetails& record) {
    if (m_count >= kMaxEntries) return 0;
    if (!SetEntry(m_count, record)) return 0;
    ++m_count;
    return 1;
}

// The new record may bring a different name, which renames the entry, unless another entry already
// uses that name.
int ConfigList::ReplaceEntryByName(const ConnectionDetails& selector, const ConnectionDetails& newRecord) {
    int index = FindIndexByName(selector);
    if (index < 0) return 0;
    return SetEntry(index, newRecord);
}

int ConfigList::RemoveEntry(const char* name) {
    int index = FindIndexByName(name);
    if (index < 0) return 0;
    // Has to come before the slot is reset, while the record still holds the pointers to these
    // objects. Copies taken earlier share them and must no longer be in use.
    DestroyRuntimeObjectsAt(index);
    // The later entries move one slot down; the freed record goes to the end, emptied.
    ConnectionDetails* removed = m_entries[index];
    // Only pointers move. Removing index 1 from A, B, C, D gives A, C, D, B; the count then drops
    // to 3 and slot 3, holding B, is emptied for reuse.
    for (int i = index; i < m_count - 1; ++i) m_entries[i] = m_entries[i + 1];
    m_entries[m_count - 1] = removed;
    --m_count;
    // m_count is already lowered here and so is the index of the freed record.
    ResetSlot(m_count);
    return 1;
}

void ConfigList::SortByName() {
    // Sorts the pointers and leaves the records where they are. Indexes obtained before the sort
    // no longer hold, while the name hints correct themselves at the next lookup.
    std::sort(m_entries, m_entries + m_count, [](const ConnectionDetails* a, const ConnectionDetails* b) {
        return CompareServerNames(a->name.GetText(), b->name.GetText()) < 0;
    });
}

// ---------------------------------------------------------------------------------------------
// The runtime teardown

void ConfigList::DestroyRecordRuntimeObjects(ConnectionDetails& record) {
    // The write lock keeps other users of the entry lock out while the objects go. The lock is
    // held in a local variable and freed last, since it must still exist to be released.
    qxRWLock* lock = record.entryLock;
    if (lock) lock->WriteLock();
    delete record.eventMgr;
    record.eventMgr = nullptr;
    delete record.cacheMgr;
    record.cacheMgr = nullptr;
    // Iterates by reference so that the null is written into the record's own array and not into a
    // loop copy.
    for (qxEvent*& gate : record.cacheGates) {
        delete gate;
        gate = nullptr;
    }
    for (qxEvent*& stop : record.stopEvents) {
        delete stop;
        stop = nullptr;
    }
    delete record.inUseCount;
    record.inUseCount = nullptr;
    delete record.rtSessions;
    record.rtSessions = nullptr;
    delete record.cacheReady;
    record.cacheReady = nullptr;
    delete record.connectedState;
    record.connectedState = nullptr;
    record.FreeLatestMetrics();
    record.FreeCollectionLock();
    // Released before FreeEntryLock, as a lock must not be freed while it is held.
    if (lock) lock->Unlock();
    record.FreeEntryLock();
}

// An index outside the list is ignored.
void ConfigList::DestroyRuntimeObjectsAt(int index) {
    if (index < 0 || index >= m_count) return;
    DestroyRecordRuntimeObjects(*Slot(index));
}

// Tears down every listed server's runtime objects but keeps the entries and their settings in the
// list.
int ConfigList::DestroyRuntimeObjects() {
    for (int i = 0; i < m_count; ++i) DestroyRecordRuntimeObjects(*Slot(i));
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Setters

int ConfigList::SetMinimumCollectionTime(const ConnectionDetails& record, int time, int force) {
    // This setter and those after it share one pattern: find the entry, copy it, change the copy
    // and store it through SetEntry, which keeps the listed directory and runtime part.
    int index = FindIndexByName(record);
    if (index < 0) return 0;
    ConnectionDetails copy;
    GetEntry(index, copy);
    // Without force the time can only move back, and 0 means not set yet. With 500 stored, 600 is
    // ignored, still returning 1, and 400 is taken; with force 600 is taken too.
    if (copy.earliestSampleTime != 0 && !force && time >= copy.earliestSampleTime) return 1;
    copy.earliestSampleTime = time;
    return SetEntry(index, copy);
}

int ConfigList::SetCollectionState(const ConnectionDetails& record, int state) {
    int index = FindIndexByName(record);
    // A server no longer in the list counts as success here, unlike in most of the setters.
    if (index < 0) return 1;
    ConnectionDetails copy;
    GetEntry(index, copy);
    copy.collectionState = state;
    return SetEntry(index, copy);
}

// Null is stored as the empty text.
int ConfigList::SetInnoDBSupport(const ConnectionDetails& record, const char* text) {
    int index = FindIndexByName(record);
    if (index < 0) return 0;
    ConnectionDetails copy;
    GetEntry(index, copy);
    copy.innodbSupport.SetAs(text ? text : "");
    return SetEntry(index, copy);
}

int ConfigList::SetPlatform(const ConnectionDetails& record, int flag, const char* basedir) {
    int index = FindIndexByName(record);
    if (index < 0) return 1;
    ConnectionDetails copy;
    GetEntry(index, copy);
    // The flag is set once: a value other than 0 is kept against later calls, whereas basedir is
    // replaced each time.
    if (!copy.platformFlag) copy.platformFlag = flag;
    copy.basedir.SetAs(basedir ? basedir : "");
    return SetEntry(index, copy);
}

int ConfigList::SetUnsupportedServer(const ConnectionDetails& record, int value, const char* message) {
    int index = FindIndexByName(record);
    if (index < 0) return 0;
    ConnectionDetails copy;
    GetEntry(index, copy);
    // Only the first report takes effect. Once versionSupported is no longer 1, later calls change
    // nothing and the first message stays.
    if (copy.versionSupported != 1) return 1;
    copy.versionSupported = value;
    copy.unsupportedMessage.SetAs(message ? message : "");
    // Capture is switched off together with the mark.
    copy.is_capture = 0;
    return SetEntry(index, copy);
}

// Stores the address in the entry beside the configured host, which is not changed; null empties
// it.
int ConfigList::SetResolvedHost(const ConnectionDetails& record, const char* address) {
    int index = FindIndexByName(record);
    if (index < 0) return 0;
    ConnectionDetails copy;
    GetEntry(index, copy);
    copy.resolvedAddress.SetAs(address ? address : "");
    return SetEntry(index, copy);
}

int ConfigList::SetResolvedTunnelHost(const ConnectionDetails& record, const char* address) {
    int index = FindIndexByName(record);
    if (index < 0) return 0;
    ConnectionDetails copy;
    GetEntry(index, copy);
    // The tunnel's address belongs to the SSH settings inside the MySQL part, apart from
    // resolvedAddress.
    copy.mysql.GetSshSettings()->SetResolvedHost(address ? address : "");
    return SetEntry(index, copy);
}

int ConfigList::SetMariaDBReplication(const ConnectionDetails& record, int flag) {
    // The lookup alone decides the result: 1 for a listed server, 0 otherwise.
    int index = FindIndexByName(record);
    if (index < 0) return 0;
    // Copies never carry the flag, so nothing is kept; the replication page asks the server.
    (void)flag;
    return 1;
}

// The items point at the table's own keys and values and copy nothing, so the table must stay
// alive and unchanged until they have been published.
void ConfigList::CollectFlaggedValues(const qxDictionary& table, LatestValueList& items) {
    items.clear();
    for (qxDictionaryIterator it(table); !it.IsEnd(); it.Next()) {
        const LastValue* item = static_cast<const LastValue*>(it.GetValue());
        const qxString* key = it.GetKey();
        // Only values whose flag is exactly 1 are taken; entries without a value or a key are
        // passed over.
        if (item && key && item->flag == 1) items.push_back({key->GetText(), item});
    }
}

// Gathers the flagged items and hands them to the other overload at once, so the borrowed pointers
// do not outlive this call.
int ConfigList::PublishLatestValues(const ConnectionDetails& record, const qxDictionary& table, int system) {
    LatestValueList items;
    CollectFlaggedValues(table, items);
    return PublishLatestValues(record, items, system);
}

int ConfigList::PublishLatestValues(const ConnectionDetails& record, const LatestValueList& items, int system) {
    int index = FindIndexByName(record);
    if (index < 0) return 0;
    // Works on the listed entry directly, without the copy and store of the setters, because only
    // the contents of its map change.
    ConnectionDetails* entry = Slot(index);
    LatestValueMap* map = system ? entry->latestSystemValues : entry->latestMysqlValues;
    // An entry without its runtime part has no map to write to and answers 0, like an unknown
    // server.
    if (!map) return 0;
    // The map's pair of the name takes the item's texts (in place when present: the maps are
    // read and written only under the list lock, so nobody holds the old pair). A first
    // publication adds every name: their nodes in one block.
    if (map->Count() == 0) map->Reserve(items.size());
    // Names missing from items keep the pair published last. An item's shared key is preferred
    // over its plain name, and an item with neither, or without a value, is skipped.
    for (const LatestValueItem& item : items) {
        if (!item.value) continue;
        if (item.shared)
            map->Set(*item.shared, item.value->value, item.value->diff);
        else if (item.name)
            map->Set(item.name, item.value->value, item.value->diff);
    }
    return 1;
}
