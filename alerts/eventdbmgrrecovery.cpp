// EventDBMgr: the recoveries each channel still owes. An alert that went out on a channel is
// followed there by its recovery (a Stable notice, PagerDuty's resolve); a recovery that did not
// reach its channel is sent again at every round until it does, or until
// kRecoveryRetrySeconds after the round that found the value back. The Stable row stays Stable
// (down_count 0) while a channel that is on still owes its recovery within that time.
#include <sqlite3.h>

#include <string>

#include "alerts/eventdbmgr.h"
#include "counters/countersarray.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxjson.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"

namespace {

// The channels that carry alerts, in the senders' order.
const int kAlertChannels[] = {1, 2, 4, 5};

// The channel is on for the server now: its switch in the server record, the global switch of
// the channel and notification not switched off (without a configuration, the record alone).
bool ChannelOn(int channel, const ConnectionDetails& server) {
    int own = 0;
    switch (channel) {
    case 1: own = server.is_sendmail; break;
    case 2: own = server.is_sendtrap; break;
    case 4: own = server.issend_slack; break;
    case 5: own = server.issend_pagerduty; break;
    default: return false;
    }
    if (!own) return false;
    ConfigMgr* cfg = g_ConfigMgr;
    if (!cfg) return true;
    if (cfg->GetDisableAllNotification()) return false;
    switch (channel) {
    case 1: return cfg->IsSmtpEnabled() != 0;
    case 2: return cfg->IsSnmpEnabled() != 0;
    case 4: return cfg->IsSendToSlack() != 0;
    default: return cfg->IsSendToPagerDuty() != 0;
    }
}

// A member of a per-channel JSON text, 0 when the text is empty or no JSON (nothing logged:
// the owed text is ours and a damaged one owes nothing).
int Member(const char* json, int channel) {
    if (!json || !*json) return 0;
    qxJson doc;
    if (!doc.Parse(json)) return 0;
    int32_t value = 0;
    return doc.GetInt(EventDBMgr::GetChannelName(channel), value) ? value : 0;
}

}  // namespace

bool EventDBMgr::HasRecoveryColumn(qxSQLite& db, EventsConnection* kept) {
    static const std::string kFind =
        "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'recovery_owed'";
    sqlite3_stmt* stmt = kept ? kept->Statement(kFind) : nullptr;
    if (!kept && sqlite3_prepare_v2(db.GetHandle(), kFind.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    if (!stmt) return false;
    const bool found = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) > 0;
    if (kept)
        EventsConnection::Release(stmt);
    else
        sqlite3_finalize(stmt);
    return found;
}

bool EventDBMgr::AddRecoveryColumn(qxSQLite& db, EventsConnection* kept) {
    if (HasRecoveryColumn(db, kept)) return true;
    qxString error;
    if (db.Exec("ALTER TABLE [events] ADD [recovery_owed] VARCHAR(500)", error)) return true;
    qxLogError(__FILE__, __LINE__, -1, db.GetServerName(), "AddRecoveryColumn: Unable to add recovery_owed -- %s",
               error.GetText());
    return false;
}

std::string EventDBMgr::OwedRecoveries(const char* alertCount, int notifyStable, bool closedByUser,
                                       const ConnectionDetails& server) {
    qxJson owed;
    int members = 0;
    for (int channel : kAlertChannels) {
        if (Member(alertCount, channel) < 1 || !ChannelOn(channel, server)) continue;
        if ((!notifyStable || closedByUser) && channel != 5) continue;
        owed.SetInt(GetChannelName(channel), 1);
        ++members;
    }
    if (!members) return "{}";
    qxString text;
    owed.GetText(text);
    std::string out = text.GetText();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string EventDBMgr::UndeliveredRecoveryText(int64_t downCount, const char* owed) {
    if (downCount > 0 || !owed || !*owed) return std::string();
    int mask = 0;
    for (int channel : kAlertChannels)
        if (Member(owed, channel) >= 1) mask |= 1 << channel;
    if (!mask) return std::string();
    return downCount == 0 ? "Recovery not yet delivered on " + OwedChannelNames(mask) + "; sent again at every round"
                          : "Recovery not delivered on " + OwedChannelNames(mask);
}

int EventDBMgr::OwedChannelsOn(const char* owed, bool closedByUser, const ConnectionDetails& server) {
    int mask = 0;
    if (!owed || !*owed) return 0;
    for (int channel : kAlertChannels)
        if (Member(owed, channel) >= 1 && ChannelOn(channel, server) && (!closedByUser || channel == 5))
            mask |= 1 << channel;
    return mask;
}

std::string EventDBMgr::OwedChannelNames(int mask) {
    static const struct {
        int channel;
        const char* name;
    } kNames[] = {{1, "Mail"}, {2, "SNMP trap"}, {4, "Slack"}, {5, "PagerDuty"}};
    std::string out;
    for (const auto& n : kNames)
        if (mask & (1 << n.channel)) {
            if (!out.empty()) out += ", ";
            out += n.name;
        }
    return out;
}

bool EventDBMgr::HoldForRecovery(const char* owed, bool closedByUser, int64_t recoveredAt, int64_t now,
                                 const ConnectionDetails& server, const CounterAlertInfo& r) {
    const int mask = OwedChannelsOn(owed, closedByUser, server);
    if (!mask) return false;
    if (now - recoveredAt < kRecoveryRetrySeconds) return true;
    qxLogError(__FILE__, __LINE__, -1, server.name.GetText(),
               "The recovery of %s - %s (Stable since %s) was not delivered on %s within %lld hours: no longer sent",
               r.Group.GetText(), r.Name.GetText(), EventTimeText(recoveredAt).c_str(), OwedChannelNames(mask).c_str(),
               static_cast<long long>(kRecoveryRetrySeconds / 3600));
    if (g_ConfigMgr) g_ConfigMgr->NoteNoticeGivenUp();
    return false;
}
