// EventDBMgr: the events store of a monitored server (events.data). UpdateEventTable turns
// one evaluation's alert records into opened, counted, held, stabilised and closed events in
// one transaction. Its retention, the per-counter deletion and the queries and updates of the
// alerts page are in alerts/eventdbmgrretention.cpp and alerts/eventdbmgrqueries.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alerts/notifycontent.h"
#include "src/qxfile.h"

class ConnectionDetails;
struct CounterAlertInfo;
class qxEvent;
class qxSQLite;
class qxSnmpSession;
class qxString;
struct sqlite3_stmt;

// One queued statement of an events update: its SQL text and its bound values in order.
struct EventStatement {
    struct Param {
        int isText = 0;
        int64_t number = 0;
        std::string text;
    };
    std::string sql;
    std::vector<Param> params;
    int rows = 0;  // rows gathered so far by a multi-row statement
};

// An events.data connection that a thread writing the file every round keeps open from call to
// call (a notifier's evaluation worker), with the statements of its updates prepared once.
// Reopened when the file at the server's path is another one (replaced or rebuilt); closed with
// the object, without a checkpoint (the commits' own checkpoints keep the WAL short, and a
// connection whose file was replaced never removes the new file's WAL).
class EventsConnection {
public:
    // Prepared statements kept at most; the least recently used one goes first. Both modes of a
    // server's round write through one connection, each with its own multi-row texts (their row
    // counts differ), so there is room for two sets.
    static constexpr size_t kMaxStatements = 48;
    // And at most this many bytes of them (SQLite's own count of each statement's memory) beside
    // the one just prepared: a multi-row text takes tens of KiB (an upsert of 100 rows about
    // 220 KiB), and as the row counts vary from round to round a cache bounded only by its
    // count filled with them over hours, for every server.
    static constexpr size_t kMaxStatementBytes = 256 * 1024;

    EventsConnection();
    ~EventsConnection();
    EventsConnection(const EventsConnection&) = delete;
    EventsConnection& operator=(const EventsConnection&) = delete;

    // The open connection on the server's events.data, opened now when needed, with the busy
    // handler given the stop event; null when the file cannot be opened (logged).
    qxSQLite* Get(const ConnectionDetails& server, qxEvent* stop);
    // The open connection's statement of sql, prepared now when it is not kept yet; null when
    // it cannot be prepared (SQLite's message stays on the connection). The caller resets it
    // (Release) before the next call may drop it.
    sqlite3_stmt* Statement(const std::string& sql);
    // Resets a statement of Statement and clears its bindings (no lock or bound text is kept).
    static void Release(sqlite3_stmt* stmt);
    void Close();
    // Opens and statement preparations done so far by this object (the benchmark and tests
    // see a kept connection and its kept statements).
    int GetOpenCount() const { return m_opens; }
    int GetPrepareCount() const { return m_prepares; }

    // The open events last counted on this connection, and what the file was then: its data
    // version (other connections' commits) and this connection's own changes so far. A count
    // whose file is as it was then is taken as it stands.
    struct OpenCount {
        bool known = false;
        int64_t version = 0;
        int64_t changes = 0;
        int critical = 0;
        int warning = 0;
        int rows = 0;
        int scans = 0;  // counts made by reading the events (tests)
    };
    OpenCount& Counted() { return m_counted; }
    // The last answer of HasNotifiableEvents on this connection, kept the same way.
    struct Notifiable {
        bool known = false;
        int64_t version = 0;
        int64_t changes = 0;
        bool any = false;
        int reads = 0;  // answers made by reading the events (tests)
    };
    Notifiable& NotifiableMemo() { return m_notifiable; }

private:
    struct Kept {
        std::string sql;
        sqlite3_stmt* stmt = nullptr;
        unsigned long long used = 0;
        size_t bytes = 0;
    };
    void FinalizeStatements();

    qxSQLite* m_db = nullptr;
    qxFileIdentity m_file;
    int m_opens = 0;
    int m_prepares = 0;
    unsigned long long m_uses = 0;
    std::vector<Kept> m_statements;
    size_t m_keptBytes = 0;
    OpenCount m_counted;
    Notifiable m_notifiable;
};

// The alert list's request: page and rows per page, and the texts sort order ("ASC"/"DESC"),
// sort column, server name, server id, start and end time (Unix seconds in decimal, or "all"),
// alert type ("Open", "Closed", "Stable") and sub alert type ("Critical", "Warning").
struct EventFilter {
    int page = 0;
    int rows = 0;
    std::string sortOrder;
    std::string sortColumn;
    std::string serverName;
    std::string serverId;
    std::string startTime;
    std::string endTime;
    std::string alertType;
    std::string subAlertType;
};

class EventDBMgr {
public:
    // Rows of one multi-row INSERT statement at most.
    static constexpr int kRowsPerStatement = 500;
    // How long a recovery that did not reach a channel is sent again, at every round, counted
    // from the round that found the value back; then it is given up (logged, and the row ends).
    static constexpr int64_t kRecoveryRetrySeconds = 24 * 3600;

    // The events column of the recoveries each channel still owes, recovery_owed (per-channel
    // JSON object as alert_cnt: a member 1 while the channel owes the row's Stable notice, 0 once
    // delivered or no longer due; NULL in rows from before it: nothing recorded, the row's
    // recovery is sent once as before). A file from before it is read as it is (the column
    // reads NULL) and gets it from the first write transaction of the events store or of a
    // sender's write-back (AddRecoveryColumn, inside that transaction).
    // HasRecoveryColumn: whether the file has it (on kept's statement when given); false also
    // when the question fails.
    static bool HasRecoveryColumn(qxSQLite& db, EventsConnection* kept = nullptr);
    // Adds the column when the file lacks it; to be called inside a write transaction. false
    // (logged) when it could not be added.
    static bool AddRecoveryColumn(qxSQLite& db, EventsConnection* kept = nullptr);
    // The channels (1 mail, 2 trap, 4 Slack, 5 PagerDuty) that owe the recovery of an alert that
    // turns Stable: those that carried it (their alert_cnt member at least 1) and are on for
    // the server now, each only when it sends recoveries (notify-when-stable on, or PagerDuty,
    // whose resolve ends its incident; of an alert closed by hand, PagerDuty alone). The text is
    // the recovery_owed value to store.
    static std::string OwedRecoveries(const char* alertCount, int notifyStable, bool closedByUser,
                                      const ConnectionDetails& server);
    // The channels of an owed text that still owe and are on for the server now, as a bit mask
    // (bit 1 << channel); 0 when nothing is owed on a channel that could deliver it. Of an alert
    // closed by hand only PagerDuty's resolve is still sent.
    static int OwedChannelsOn(const char* owed, bool closedByUser, const ConnectionDetails& server);
    // "Mail, Slack": the names of a mask's channels, for the log and the alerts page.
    static std::string OwedChannelNames(int mask);
    // The alerts page's line of a row whose recovery a channel still owes: "Recovery not yet
    // delivered on <channels>; sent again at every round" while the row waits (Stable), "Recovery
    // not delivered on <channels>" once it ended without it; empty for any other row.
    static std::string UndeliveredRecoveryText(int64_t downCount, const char* owed);
    // Whether a Stable row (its recovery found at recoveredAt) waits for its deliveries at a
    // quiet round at now: true while a channel that is on still owes its recovery and the retry
    // time has not run out. When it ran out with a recovery still owed, the give-up is logged
    // (the counter named by r) and false is answered: the row ends, keeping what it owed.
    static bool HoldForRecovery(const char* owed, bool closedByUser, int64_t recoveredAt, int64_t now,
                                const ConnectionDetails& server, const CounterAlertInfo& r);

    // Applies one evaluation result to the server's events.data (opened here, closed before
    // returning) in one transaction. connected is the server's connected state to use when the
    // connection record (group 1, counter 1) is not among the records; stop, when given, is the
    // notifier's stop event, tested during the pass and by the busy handler. true when the
    // changes (if any) were written; false when there were no records, a stop was noticed, the
    // file could not be opened, a lookup failed or writing failed (then nothing is written).
    static bool UpdateEventTable(const ConnectionDetails& server, const CounterAlertInfo* records, int count,
                                 int connected = 1, qxEvent* stop = nullptr);
    // The same on a kept connection (opened by the first call, reused by the next ones).
    static bool UpdateEventTable(const ConnectionDetails& server, const CounterAlertInfo* records, int count,
                                 int connected, qxEvent* stop, EventsConnection& kept);
    // One evaluation's records for UpdateEventTables: connected as above, now the time the
    // evaluation's events are stamped with.
    struct EventRecords {
        const CounterAlertInfo* records = nullptr;
        int count = 0;
        int connected = 1;
        int64_t now = 0;
    };
    // Several evaluations of one round (the two modes) on the kept connection: each part is
    // applied as UpdateEventTable applies it, in order, and all of them in one transaction (one
    // commit, one sync). ok[p] tells whether part p was written. When a counter is in two parts,
    // the parts are applied one after the other in transactions of their own (the later
    // lookup then sees the earlier write). true when every part was written.
    static bool UpdateEventTables(const ConnectionDetails& server, const EventRecords* parts, int partCount,
                                  qxEvent* stop, EventsConnection& kept, bool* ok);
    // The server's open events not closed by a user, as the server list counts them: type 3
    // (Critical) into critical, type 2 (Warning) into warning, read on the kept connection with
    // its kept statement. false when there is none or the count failed (logged with SQLite's
    // message); the counts are then 0.
    static bool CountOpenEvents(const ConnectionDetails& server, EventsConnection& kept, qxEvent* stop, int& critical,
                                int& warning);
    // Runs the queued statements in order in one transaction, with the statements kept on that
    // connection (db is kept's connection); true when the queue is empty or every statement and
    // the commit succeeded (otherwise rolled back).
    static bool ExecuteUpdateEventQueries(EventsConnection& kept, qxSQLite& db, const ConnectionDetails& server,
                                          const std::vector<EventStatement>& queue);
    // true when the server's events hold an open or stable event (down_count 0 or more) not
    // closed by a user after it opened, the only ones a channel's selection takes; also true
    // when the read fails. Read on the kept connection, newest rows first; a file unchanged
    // since the last answer gives it again without a read.
    static bool HasNotifiableEvents(const ConnectionDetails& server, EventsConnection& kept, qxEvent* stop);
    // Events updates (ExecuteUpdateEventQueries) committed in this process so far.
    static int64_t UpdateCommitsForTest();
    // Prepares and steps one statement without parameters (BEGIN/END/ROLLBACK). A failed step
    // is logged with SQLite's message (a ROLLBACK without an open transaction is not).
    static bool HandleTransaction(qxSQLite& db, const char* sql, const ConnectionDetails* server,
                                  qxEvent* stop = nullptr);
    // The same with the statement kept on the connection (db is kept's connection).
    static bool HandleTransaction(EventsConnection& kept, qxSQLite& db, const char* sql,
                                  const ConnectionDetails* server);
    // Prepares and steps one statement, leaving it open in *stmt on success for the caller to
    // read and finalise; a failed step finalises it.
    static bool vExecuteSQLiteQuery(qxSQLite& db, const char* sql, sqlite3_stmt** stmt);
    // The busy handler of the events connections: user is the notifier's stop event (or null).
    // Gives up (0) when that event or the calling thread's stop event is set, else sleeps 10 ms
    // and retries while attempts is below 18000.
    static int BusyHandler(void* user, int attempts);

    // Events retention of one server (its collection thread, after each collection round):
    // nothing when purging_limit is below 1; otherwise one more call is counted in *cycles, and
    // the retention is due only when capture_interval times *collections is above 86400 and at
    // least purging_limit, and capture_interval times *cycles is at least 3600. Then *cycles
    // becomes 1, Stable and closed rows last seen before now - purging_limit are deleted and the
    // older first_seen and user-close times are moved up to that cut-off, in one transaction;
    // its success sets *collections to 0. true when nothing was due or the pass succeeded.
    static bool CleanEventDatabase(const ConnectionDetails& server, int* collections, int* cycles);
    // Deletes every event of one counter in the events file of every listed server. A server
    // whose file fails is logged and rolled back, the next ones are still done; false when any
    // failed.
    static bool CleanEventDatabase(int groupId, int counterId);

    // 0 when the counter's open alert (down_count > 0) was closed by a user (ignored_timestamp
    // not 0 and at or after first_seen), else 1 (also without an open row). The first form
    // works on an open events database; the second opens the server's file when events is
    // null (an open failure answers 0, logged).
    static int GetCounterAlertState(qxSQLite& events, const char* gid, const char* cid);
    static int GetCounterAlertState(const ConnectionDetails& server, int groupId, int counterId, qxSQLite* events);

    // ---- the alerts page (alerts/eventdbmgrqueries.cpp) ----
    // The event count of the filter's conditions on an open events database; -1 when the query
    // fails (logged with SQLite's message) or the filter is refused.
    static int GetEventCount(const EventFilter& filter, qxSQLite& db);
    // The page of the filter's alert list as {"total":..,"page":..,"records":..,"data":[..]}
    // (the empty list names its array "first_seen"). false when the server is not listed, the
    // file cannot be read or the filter is refused (sort column, order, times or rows; logged,
    // and no SQL runs). A store that cannot be opened or read also gives problem (when given)
    // the text for the page, with SQLite's message.
    static bool GetAllEventDetails(const EventFilter& filter, qxString& out, qxString* problem = nullptr);
    // One alert (server by directory id) as [{"Group":..,...,"GroupID":"..","CounterID":".."}].
    static bool GetEventDetails(const char* serverId, int groupId, int counterId, int64_t firstSeen, qxString& out);
    // Closes (ignoredValue "0": now, and out the close time's text) or reopens (any other value,
    // out left empty) the counter's latest event.
    static bool EnableOrIgnoreAlert(const char* serverId, int groupId, int counterId, const char* ignoredValue,
                                    qxString& out);
    // Closes (value 0) every open alert of the server, or reopens (value not 0) every closed
    // one; only the counter's when both ids are not 0. out names an empty change ("There are no
    // open events to close", "There are no closed events to open").
    static bool OpenOrCloseAlerts(const ConnectionDetails& server, int groupId, int counterId, int value,
                                  qxString& out);
    // The local-time text of an event time seen at now: "%H:%M" the same day, "%b %d, %H:%M " the
    // same year, else "%b  %d, %y %H:%M".
    static bool FormatEventTime(int64_t eventTime, int64_t now, qxString& out);
    // "<time text> (<n> <unit(s)> ago)" of t against now; false (out unchanged) for t 0.
    static bool FormatTimeAgo(int64_t t, qxString& out);
    // The clock of "now" in the two above and the alerts page's updates (null: the real one).
    static void SetClockForTest(int64_t (*clock)());
    static int64_t Now();

    // ---- notification selection and contents (alerts/eventdbmgrnotify.cpp) ----
    // Channels: 1 "SMTP", 2 "SNMP", 3 "SYSLOG", 4 "SLACK", 5 "PAGERDUTY" (the keys of the
    // per-channel JSON columns alert_cnt, critical_sent and warning_sent).
    static const char* GetChannelName(int channel);
    // The channel's integer member of a per-channel JSON text; 0 when empty, unparsable
    // (logged), missing or not an integer.
    static int GetChannelCount(const char* json, int channel);
    // The channel's member incremented by 1 (an unparsable text starts from {}), as compact JSON.
    static void IncrementChannelCount(std::string& json, int channel);
    // 3 "Critical", 2 "Warning", anything else "None".
    static const char* GetAlertTypeName(int type);
    // The builders: each selects the events of the server due on its channel (retry threshold,
    // notify-when-stable, reminders, notification exceptions), enters every due event into
    // notified and adds it to its output. stop (the notifier's) ends a selection early; kept,
    // when given, is the connection the caller keeps for its round (else the file is opened and
    // closed by the call). true when the selection ran to its end.
    static bool GetMailDetails(const ConnectionDetails& server, MailDictionary& mails, NotifiedEvents& notified,
                               const char* allList, const char* criticalList, const char* warningList,
                               qxEvent* stop = nullptr, EventsConnection* kept = nullptr);
    // One trap per due event on session: ten OCTET STRING variables under
    // 1.3.6.1.4.1.<enterprise>.1.1.N.0, each formatted with the SNMP message format.
    static bool GetTrapDetails(const ConnectionDetails& server, qxSnmpSession& session, NotifiedEvents& notified,
                               qxEvent* stop = nullptr, EventsConnection* kept = nullptr);
    // Slack messages (flags: kSlackAll, kSlackCritical, kSlackWarning) when slack is given,
    // else PagerDuty events.
    static bool GetEventsContent(const ConnectionDetails& server, NotifiedEvents& notified, SlackContentDictionary* slack,
                                 PagerDutyContentDictionary* pagerDuty, int flags, qxEvent* stop = nullptr,
                                 EventsConnection* kept = nullptr);
    // Counts the channel's notification of every notified event in its current row (and its
    // Critical/Warning flag), in one transaction. false when notified is empty or writing failed.
    static bool UpdateNotifyStatusInEventTable(const ConnectionDetails& server, const NotifiedEvents& notified,
                                               int channel, qxEvent* stop = nullptr,
                                               EventsConnection* kept = nullptr);
    // An alert whose PagerDuty incident is still open: its trigger went out (the channel's
    // count at least 1 in the counter's latest row) and no resolve was delivered (the row open,
    // or Stable or ended while it still owes PagerDuty its recovery).
    struct OpenIncident {
        int groupId = 0;
        int counterId = 0;
        int critical = 0;  // a Critical / Warning trigger went out on PagerDuty
        int warning = 0;
        std::string group, name, value, timeframe;
    };
    // The server's open PagerDuty incidents; false (logged) when the file cannot be read.
    static bool GetOpenIncidents(const ConnectionDetails& server, std::vector<OpenIncident>& out);
    // The text of one trap variable: format with "[$name]" and then "[$value]" replaced (any
    // letter case; inserted text is not searched again).
    static void FormatTrapVariable(const char* format, const char* name, const char* value, std::string& out);
    // The texts of an alert trap's variables after the server's (its name, MySQL host and tags).
    struct AlertTrapFields {
        std::string timeframe, type, group, monitor, value, threshold, advice;
        int64_t when = 0;  // Unix seconds; 0 leaves the time variable out
    };
    // Adds the alert trap's variables to the session's current trap, in its order and under its
    // numbers (1 Server, 22 MySQL Host, 23 Tag(s), 2 Sampling timeframe, 3 Type, 4 Group, 5
    // Monitor, 6 Value, 7 Threshold, 8 Advice, 26 Time), each in the SNMP message format. Alert
    // traps and restart notices share it, so a receiver reads both alike.
    static void AddAlertTrapVariables(const ConnectionDetails& server, const AlertTrapFields& fields,
                                      qxSnmpSession& session);

    // Opens the server's events.data (busy time-out 300000 ms) into db; false with
    // "<routine>: Unable to open SQLite DB - <error>" logged.
    static bool OpenEventsFile(const ConnectionDetails& server, qxSQLite& db, const char* routine);
    // Prepares sql, binds the numbers in order and steps it to its end; false with
    // "<routine>: Unable to prepare/execute SQLite statement -- <error>" logged.
    static bool RunBoundStatement(qxSQLite& db, const char* sql, const int64_t* values, int count,
                                  const char* routine, const char* serverName);

private:
    // A read transaction on a kept connection over a pass of reads (see the .cpp).
    struct KeptReadTransaction;
    // The pass and the write of UpdateEventTable on an open connection.
    // now 0: the current time.
    static bool UpdateEventTableOn(EventsConnection& kept, qxSQLite& db, const ConnectionDetails& server,
                                   const CounterAlertInfo* records, int count, int connected, qxEvent* stop,
                                   int64_t now = 0);
    // The lookups of one part (in the caller's read transaction) and its statements appended
    // to out; nothing appended when the part changes nothing. false on a stop or a failed lookup.
    static bool PlanEventUpdate(EventsConnection& kept, qxSQLite& db, const ConnectionDetails& server,
                                const EventRecords& part, qxEvent* stop, std::vector<EventStatement>& out);
};
