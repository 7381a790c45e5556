// ProxySniffer: rounds of START and FETCH against the query proxy.
#include "sniff/proxysniffer.h"

#include "src/qxlogger.h"
#include "src/qxsqlite.h"

namespace {

const char kSource[] = "proxysniffer";

}  // namespace

ProxySniffer::~ProxySniffer() { StopCapture(); }

// Ending the object also ends the capture: the proxy gets its STOP here while m_mysql, a member,
// still exists.
void ProxySniffer::StopCapture() {
    if (!m_connected || !m_mysql.GetHandle()) return;
    // A result left over from a round is released first, so that STOP does not run into an unread
    // answer on the same connection.
    if (m_mysql.GetResult()) m_mysql.FreeResult();
    if (m_mysql.Execute("STOP")) {
        MYSQL_RES* result = m_mysql.StoreResult();
        if (result) m_mysql.FreeResult();
    }
}

int ProxySniffer::Sniff() {
    SniffedQuery q;
    ClearSniffedQuery(q);
    if (Stopped()) return 0;
    if (!ExecuteAndStoreResult("START", 1, 0)) return 0;
    if (Stopped()) return 0;
    if (!ExecuteAndStoreResult("FETCH", 1, 1)) return 0;
    if (!OpenRoundDb()) {
        // From a successful FETCH on, the result is held in m_mysql, so both early returns release
        // it before they leave.
        m_mysql.FreeResult();
        qxLogError(kSource, __LINE__, -1, GetServerName(), "Unable to open SQLite DB");
        return 0;
    }
    if (!BeginRound()) {
        m_mysql.FreeResult();
        return 0;
    }
    int result = 1;
    while (m_mysql.FetchRow()) {
        if (Stopped()) {
            result = 0;
            break;
        }
        if (AcceptProcessListRow()) {
            FillFromRow(q);
            if (!StoreRow(q)) {
                result = 0;
                break;
            }
        }
        // One q serves the whole round. FillFromRow skips absent and NULL columns, so without this
        // reset a row could inherit the previous row's text or user.
        ClearSniffedQuery(q);
    }
    m_mysql.FreeResult();
    // EndRound also runs after a stop or a failed row; its own failure turns the round's result
    // into 0.
    if (!EndRound()) result = 0;
    return result;
}

void ProxySniffer::FillFromRow(SniffedQuery& q) {
    struct Column {
        const char* name;
        int value;  // index into values, or -1 for the statement text
    };
    static const Column kColumns[] = {{"User", SniffedQuery::kUser},
                                      {"Host", SniffedQuery::kHost},
                                      {"Query", -1},
                                      {"Query_time", SniffedQuery::kQueryTime},
                                      {"Query_occurence_time", SniffedQuery::kUptime}};
    for (const Column& column : kColumns) {
        const int index = m_mysql.GetColumnIndex(column.name);
        if (index < 0) continue;
        const char* value = m_mysql.GetValue(index);
        if (!value) continue;
        if (column.value == -1) q.query.SetAs(value);
        else q.values[column.value].SetAs(value);
    }
    q.values[SniffedQuery::kThreadId].SetAs("0");
    // The client's port is cut from its address.
    if (q.values[SniffedQuery::kHost].GetLength()) {
        qxString host;
        // StripPort writes into the host field, so it reads from a copy rather than from the
        // string it is changing.
        host.SetAs(q.values[SniffedQuery::kHost]);
        StripPort(host.GetText(), q.values[SniffedQuery::kHost]);
    }
}

int ProxySniffer::StoreRow(SniffedQuery& q) {
    int inserted = 0;
    // The order matters: the id is looked up after the master insert and put into q before the
    // snapshot insert, which also learns through inserted what the master insert reported.
    if (!InsertToMaster(q, &inserted)) return 0;
    qxString id;
    if (GetId(id, q, nullptr) != 1) return 0;
    q.values[SniffedQuery::kId].SetAs(id);
    return InsertIntoSnapshot(q, inserted);
}
