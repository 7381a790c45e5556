// EventMgr: the notifier of one monitored server, owned by the server's list entry.
//
// After every MySQL collection round the collection thread calls Start, which queues one
// notifier round unless the previous round still runs: the server's cache is cleared, the two
// evaluations of every monitor (mode 0 the counters without an Uptime, mode 1 those with one) run
// at once on heaps of the alert pool and hand the kept alert records to the events store, then
// the event counts are refreshed, event processing is signalled and the mail, SNMP, Slack and
// PagerDuty senders run. The rounds of every server share two fixed sets of threads made as
// rounds need them and kept for the process's life: the evaluation threads (the start and the
// two evaluations) and the sender threads (counts and senders, so a slow channel never holds up
// another server's evaluation); each set has as many threads as there are CPUs, at most twice the
// alert pool's heaps (JSRuntime_count) and at least 2. A round makes no thread.
//
// An evaluation runs only the counters whose inputs changed since their last evaluation and
// reuses the kept records of the others (alerts/eventmgrkept.h).
//
// The round's jobs share the notifier's state (server copy, stop and round-done events, status
// text, the kept store and events connections) with the object: the destructor signals stop,
// waits a bounded time for the round, and the state is freed by whichever lets go of it last.
// Within a round the evaluations and senders run on a round-side EventMgr over the same state,
// so they never use an object being deleted.
//
// The informational notices (restart, configuration change, long queries, low disk) go out on
// the same channels as the alerts; they are not events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/qxstring.h"

class CacheDbMgr;
class ConnectionDetails;
class qxDictionary;
class qxEvent;
class qxJSContext;
struct qxJSErrorReport;
struct CounterAlertInfo;

// One changed server setting of a collection: the value before and the value now. The
// collector's change table maps the setting's short name (max_connections) to these.
struct ConfigChange {
    ConfigChange(const char* before, const char* now) : previous(before ? before : ""), current(now ? now : "") {}
    qxString previous;
    qxString current;
};

class EventMgr {
public:
    explicit EventMgr(const ConnectionDetails& server);
    virtual ~EventMgr();
    EventMgr(const EventMgr&) = delete;
    EventMgr& operator=(const EventMgr&) = delete;

    // The server copy: refreshed from the server list at every Start (never while a round runs),
    // read by the round, its workers and the senders. Its notifier back-pointer is this object
    // (during a round the round-side notifier).
    const ConnectionDetails& GetServerDetails() const;
    const char* GetServerName() const;
    // The server's current name (kept up to date by edits), for calls from other threads.
    void GetCurrentName(qxString& out) const;
    // 1 when the stop event is set (a zero-time wait).
    int IsStopSignalled() const;
    // Waits up to timeoutMs while a round runs; 1 when none runs (any more).
    int WaitForRound(uint32_t timeoutMs) const;
    // Times the rounds opened the server's cache.data so far (kept from round to round).
    int CacheOpensForTest() const;
    // The stop event (manual reset), for waits that must end with the round.
    qxEvent* GetStopEvent() const;
    // The outcome line of the latest delivery attempt ("Mail sent successfully\r\n", ...).
    void SetStatusText(const char* text);
    void GetStatusText(qxString& out) const;
    // Appends the HTML piece to the HTML body and the text piece to the text body.
    static void AppendToBodies(qxString& htmlBody, qxString& textBody, const char* htmlPiece, const char* textPiece);

    // The notifier round after a MySQL collection. 0 when the server is no longer listed or the
    // round thread could not be created, else 1 (also when a round still runs and nothing
    // started). systemWarmUp 1 (the collection thread's first round after the server was added,
    // edited or started): the host's figures may not have been read yet, so the next round that
    // runs leaves the System counters out and records nothing for them.
    int Start(int systemWarmUp = 0);
    // 1 when (now - serverStartTime) >= the server_warmup_time preference (64-bit arithmetic).
    static int IsWarmUpOver(int64_t serverStartTime);
    // 1 when a delta round's samples lie less than half the server's collection interval apart
    // (read from the kept records' Uptime, the seconds between the two samples); such a round
    // is a warm-up and records nothing.
    static int IsWarmUpInterval(const ConnectionDetails& server, const CounterAlertInfo* slots, int count);
    // One evaluation of every monitor in mode 0 or 1 into the events store; true on success.
    // Every failure signals the mode's ready event (SignalModeReady).
    bool EvaluateMonitorsAdvisorsJS(int mode);
    // Mode 0 signals the server entry's first per-mode ready event, mode 1 the second; other
    // modes nothing. 1.
    int SignalModeReady(int mode);
    // A slot as a new one is: every text empty, its type and flags 0.
    static void ClearAlertSlot(CounterAlertInfo& slot);
    // The error reporter of an evaluation's context: [{"Error":"<message>, Counter:<script name>"}]
    // (both JSON-escaped) becomes the monitor snapshot of the failing evaluation's mode in the
    // server's cache; the last error of an evaluation is stored when the evaluation ends.
    static void ReportScriptError(qxJSContext* cx, const char* message, const qxJSErrorReport* report);

    // ---- informational notices (alerts/eventmgrnotices.cpp, alerts/diskspacenotifier.cpp) ----
    // Notices leave the events store alone. They run on the thread of their caller (collection
    // threads, the disk watch); every transfer has a time-out and ends on the caller's stop.
    //
    // The restart notice of the server: which 0 the MySQL server, 1 the Linux system; startTime
    // the new start time (Unix seconds as text). Mail, trap, Slack and PagerDuty, each when both
    // the server's and the global switch are on. 1.
    int ProcessServerRestartNotification(const qxString& startTime, int which);
    // The configuration-change notice (changes: short name -> ConfigChange, in key order); the
    // caller tests the switches. Mail and trap of this notifier's server; Slack and PagerDuty
    // of the named server and rule. The syslog form delivers nothing (no syslog delivery).
    // found: when the change was found (Unix seconds; 0: now), the time every channel states and
    // PagerDuty's key holds. Each answers 1 when its channel delivered the notice.
    int SendConfigChangeMail(const qxDictionary& changes, const char* serverName, int64_t found = 0);
    int SendConfigChangeTrap(const qxDictionary& changes, int64_t found = 0);
    int SendConfigChangeSysLog(const qxDictionary& changes);
    static int SendConfigChangeSlackMessage(const qxDictionary& changes, const char* serverName, const char* ruleName,
                                            int64_t found = 0);
    static int SendConfigChangePagerDutyEvent(const qxDictionary& changes, const char* serverName,
                                              const char* ruleName, int64_t found = 0);
    // The configuration-change notices of server at a collection: first every notice a channel
    // still owes from an earlier collection, then the change set found now (changes may be null
    // or empty: only the owed ones), on each channel on for the server (its switch and the
    // global one) while configuration-change notices are on. A channel that does not deliver a
    // set keeps it owed and it is sent again at the next collection, with the time it was found,
    // until it is delivered, its channel is switched off, or kNoticeRetrySeconds after it was
    // found (then "... no longer sent" is logged). Kept by this notifier (its server's, kept
    // across edits) in memory.
    void SendConfigChangeNotices(const ConnectionDetails& server, const qxDictionary* changes, int64_t found);
    // How long an undelivered configuration-change notice is sent again.
    static constexpr int64_t kNoticeRetrySeconds = 24 * 3600;
    // The configuration-change notices still owed, one per set and channel.
    size_t OwedConfigChangeCount() const;
    // The long-query builders: each adds one statement to the notice being built.
    static int BuildLongQueryMailBody(const struct LongQueryNotice& query, qxString& htmlBody, qxString& textBody);
    static int BuildLongQuerySlackFields(const struct LongQueryNotice& query, qxString& fields);
    static int AddLongQueryTrapVariables(const struct LongQueryNotice& query, class qxSnmpSession& session,
                                         const char* alertType);
    static int BuildLongQueryPagerDutyDetails(const struct LongQueryNotice& query,
                                              std::map<std::string, struct PagerDutyContent, struct NoCaseKeyLess>& content,
                                              const char* alertType);
    // The shared notice senders. Bodies and texts are raw; each is escaped where it lands.
    // Mail: 1 only when every mail sent went out (details "Long Running Query" goes to the
    // server's long-query list, anything else to its All and Other lists).
    int SendInfoMail(const char* details, const std::string& htmlBody, const std::string& textBody,
                     const char* alertType, const char* note = nullptr);
    // Slack (the rule's All and Other rows): 1 when at least one message went out. fields 1: the
    // body is a list of Slack fields (JSON), else the attachment's text. alertType fills the
    // title's [$ALERT_TYPE].
    static int SendInfoSlackMessage(const ConnectionDetails& server, const char* details, const std::string& body,
                                    const char* ruleName, const char* note, int fields,
                                    const char* alertType = "Info");
    // The session's current trap with the note and low-disk lines added; the trap manager's
    // result, or 0 when SNMP is off or the trap is empty.
    static int SendInfoTrap(const ConnectionDetails& server, class qxSnmpSession& session, const char* note);
    // PagerDuty (the rule's All and Other rows): each record's type fills the description's
    // [$ALERT_TYPE] ("Info" when empty). 1 when every rule row took every event (and, for a
    // record with an incident key, its resolve); 0 otherwise or without rule rows.
    static int SendInfoPagerDutyEvent(const ConnectionDetails& server,
                                       std::map<std::string, struct PagerDutyContent, struct NoCaseKeyLess>& content,
                                       const char* ruleName);
    // The low-disk notice (alerts/diskspacenotifier.cpp) to every recipient and rule: 0 at once
    // while all notification is off, and after the mail when stopEvent is set. 1 when at least
    // one channel delivered it.
    static int ProcessDiskSpaceNotifications(int configDirLow, int dataDirLow, class qxEvent* stopEvent);

    // The four alert senders of a notifier round (alerts/eventmgrsenders.cpp): each takes what is
    // due on its channel from the server's events store, delivers it and records what was sent.
    // 1 when the channel succeeded (or had nothing to send), else 0.
    int ProcessMailNotifications();
    int ProcessTrapNotifications();
    int ProcessSlackNotifications();
    int ProcessPagerDutyNotifications();
    // One mail with the SMTP settings (a subject longer than 128 characters is cut and "..."
    // added): non-zero when delivered. The status text says how it went.
    int SendMail(const struct SmtpDetails& smtp, const char* subject, const char* recipients, const char* textBody,
                 const char* htmlBody, const char* serverName);
    // One Slack webhook post of a form body ("payload=..."): true when the hook answered "ok";
    // otherwise message says why (also logged). serverName (may be null) and routine name the
    // log lines.
    static bool SendSlackMessage(const struct NotificationRuleRow& rule, const char* payload, qxString& message,
                                 const char* ruleName, const char* serverName = nullptr,
                                 const char* routine = "SendSlackMessage");
    // One PagerDuty trigger event to the PagerDuty_events_url endpoint: true when it answered
    // {"status":"success"}; otherwise message says why (logged under routine, with the masked
    // payload).
    static bool SendPagerDutyNotification(const struct PagerDutyContent& content, const char* serviceKey,
                                          qxString& message, const char* serverName = nullptr,
                                          const char* routine = "SendPagerDutyNotification",
                                          long timeoutMs = 0);
    // Resolves the open PagerDuty incidents of a server that is being deleted (its events file
    // still there, its rounds stopped): one resolve per incident on the rows of the server's
    // PagerDuty rule its trigger went to (All, and Critical or Warning by the severity that went
    // out). Each request has a short time-out and the whole is bounded (kDeleteResolveBoundMs):
    // an endpoint that does not answer is logged and the delete goes on. The number resolved.
    static int ResolveIncidentsOfDeletedServer(const ConnectionDetails& server);
    static constexpr long kDeleteResolveTimeoutMs = 5000;
    static constexpr long kDeleteResolveBoundMs = 20000;
    // A text fit for the log: every "service_key" value and the path of every http(s) URL masked.
    static std::string MaskSecretsForLog(const std::string& text);

    // The stop routine: signals the stop event of every notifier whose round runs and waits up
    // to waitMs for every round to end. 1 when none is left.
    static int StopAllRounds(uint32_t waitMs);

    // --- Test hooks ---
    // The calls made so far on every instance, one text each, e.g. "Start(db1)".
    static std::vector<std::string> GetCallsForTest();
    static void ClearCallsForTest();
    // Adds one text to the calls above (for the parts of the notifier kept in other files).
    static void RecordCallForTest(const std::string& call);
    // Steps of a round passed to the round hook.
    enum RoundStep { kRoundStarted = 1, kRoundWorkersJoined = 2, kRoundFinished = 3 };
    // Called by the round thread at each step with the server's name (null clears it); a hook
    // may block to stall the round.
    static void SetRoundHookForTest(void (*hook)(const char* server, int step));
    // Called by the round right before each sender it runs ("mail", "snmp", "slack",
    // "pagerduty"); null clears it.
    static void SetSenderObserverForTest(void (*observer)(const char* server, const char* sender));
    // Evaluation check points at which a test may inject a stop of the evaluation.
    enum StopPoint {
        kStopAtStart = 1,       // before the monitors are evaluated
        kStopAfterEvaluate,     // right after the monitors were evaluated
        kStopAfterStartTime,    // right after the server's start time was read
        kStopAfterLength,       // right after the array length was read
        kStopAfterTimeframe,    // right after the mode's timeframe text was chosen
        kStopAtCounterHead,     // at the head of a counter's turn
        kStopInCounter,         // between the steps of a counter's treatment
        kStopAfterLast,         // after the last counter
    };
    // point 0 clears it; mode -1 applies it to both modes.
    static void SetStopPointForTest(int point, int mode = -1);
    // Whether a round reuses the kept result of a counter whose inputs did not change since its
    // last evaluation (on by default; off, every counter runs in every round and nothing is
    // kept). Process-wide.
    static void SetKeepResults(bool keep);
    static bool GetKeepResults();
    // Counters whose statement the rounds ran, and counters whose kept result they reused,
    // process-wide since the start.
    static void GetCounterRunsForTest(uint64_t& run, uint64_t& kept);
    // The bytes this notifier's kept results hold (both modes).
    size_t KeptResultsBytesForTest() const;
    // Called after each evaluation with every counter of its walk: the server, the mode, the
    // ids and whether the kept result was reused (false: the counter ran). Null clears it.
    static void SetCounterRunObserverForTest(void (*observer)(const char* server, int mode, int gid, int cid,
                                                              bool reused));
    // The bound of the destructor's wait for a running round (0: the default, 5000 ms).
    static void SetDestroyWaitForTest(uint32_t ms);
    // Rounds running now (queued or on a thread), and notifier states not yet freed,
    // process-wide.
    static int LiveRoundThreadsForTest();
    static int LiveStatesForTest();
    // Threads the rounds have made so far (both sets) and the most each set makes.
    static int RoundPoolThreadsForTest();
    static int RoundPoolLimitForTest();

    struct State;

private:
    // One round in flight (alerts/eventmgr.cpp).
    struct RoundRun;
    // One mode's evaluation waiting to be written: its kept records (the thread's slots of the
    // mode) and the time they are stamped with. write is false when nothing is to be written.
    struct ModeResult {
        int mode = 0;
        bool write = false;
        CounterAlertInfo* slots = nullptr;
        int kept = 0;
        int64_t now = 0;
        int hostCollected = 0;
        int leaveOutSystem = 0;
    };
    // Stores the error snapshot of an evaluation of mode in the server's cache.data.
    void SaveErrorSnapshot(const qxString& snapshot, int mode);
    // The evaluation of EvaluateMonitorsAdvisorsJS without the write: false on a failure (the
    // mode's ready event signalled).
    bool EvaluateMode(int mode, ModeResult& result);
    // One try of it: useKept false reuses no kept result; again set (and false returned) when
    // the try reused results it must not have (the caller runs it again in full).
    bool EvaluateModeWith(int mode, ModeResult& result, bool useKept, bool& again);
    // Writes the results (at most two) to the events store in one transaction; a mode whose
    // write failed gets its ready event signalled. 1 when every write succeeded.
    int WriteModes(ModeResult* results, int count);
    // The round-side notifier over a running round's state.
    explicit EventMgr(const std::shared_ptr<State>& state);
    // The round's jobs: the start (cache, then both evaluations, then the end queued), the end
    // (counts and senders).
    static void BeginRound(const std::shared_ptr<RoundRun>& run);
    static void FinishRound(const std::shared_ptr<RoundRun>& run);
    // false when no sender of the round can have anything to deliver (notification off, no
    // channel on, or no event a selection could take): the round then ends on its own thread.
    static bool SendersMayDeliver(State& s);
    // Closes the senders' events connection of the calling thread (alerts/eventmgrsenders.cpp).
    static void CloseSenderConnection();
    // The server's cache.data kept in the state, opened now when needed and again when the file
    // at the server's path is another one; null when it cannot be opened.
    static CacheDbMgr* KeptCache(State& s);
    // 1 when no counter of Catalog "System" among the records has an open or stable event in
    // the server's events store (read on the mode's kept connection); 0 otherwise or on failure.
    int SystemEventsSettled(const CounterAlertInfo* slots, int count, int mode);

    std::shared_ptr<State> m_state;
    int m_roundSide = 0;
    // Configuration-change notices a channel still owes (alerts/eventmgrnotices.cpp).
    struct OwedNotices;
    std::shared_ptr<OwedNotices> m_owedNotices;
};
