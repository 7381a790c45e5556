// qxLogger: one log file, opened, appended and closed for every line under the logger's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/qxstring.h"
#include "src/qxthread.h"

class qxLogger {
public:
    explicit qxLogger(const char* tag);
    ~qxLogger();

    void SetPath(const char* path);
    void SetPath(const qxString& path);
    const char* GetPath() const { return m_path.GetText(); }

    // Error line: "[tag] [time] [T: tid] [Server: s] source(line) ErrCode:code ErrMsg:message\n".
    void Log(const char* source, int line, int code, const char* message, const char* server);
    // Message line: "[tag] [time] Msg:text\n".
    void Msg(const char* text);
    // Error line with code -1, only when filter and server are given and equal ignoring case.
    void LogIfServer(const qxString* filter, const char* source, int line, const char* message,
                     const char* server);
    // Appends the bytes exactly as given, then a line feed.
    void AppendRaw(const char* bytes, size_t count);
    int ReadTail(qxString& out);
    int Truncate();
    // Formats one line and appends it; control characters but tab become blanks (a final
    // line feed stays). Returns the bytes written, 0 when the file could not be opened.
    int Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Test hook: the clock used for the time of every line (null: the real clock).
    static void SetClockForTest(time_t (*clock)());

    // Repeated errors of the collection threads. A thread that folds (its collection rounds log
    // the same failure every round) writes an error line once; the same line again (same
    // server, source, line, code and message) within RepeatWindowSeconds of the last one
    // written is only counted, and the first one after the window is written with
    // " [repeated N times since <time>]" appended to its message (N the lines not written, the
    // time the local time of the first of them). Other threads write every line.
    enum { RepeatWindowSeconds = 3600, MaxRepeatKeys = 1024 };
    //
    // A count not yet written is never dropped: it is written (the line with its suffix) when
    // the folding forgets its line, which is at a good round (ForgetRepeats), when the thread
    // that folded it stops folding (the end of its outermost FoldScope, for the main log: the
    // thread's lines are forgotten, so a thread started anew writes its first line at once),
    // when the table is full and lines are dropped from it, when the log is truncated (written
    // into the emptied file) and when the logger ends (WriteRepeats).
    // Folding on (1) or off (0) for the calling thread; it starts off.
    static void FoldRepeatsOnThisThread(int on);
    static int FoldsRepeatsOnThisThread();
    // Sets folding for the calling thread while the object lives, then what it was before. Lines
    // are told apart by the scope's name too (a static text, e.g. the collector's kind), so
    // ForgetRepeats of one collector leaves another's lines for the same server alone.
    class FoldScope {
    public:
        explicit FoldScope(const char* scope = "");
        ~FoldScope();
        FoldScope(const FoldScope&) = delete;
        FoldScope& operator=(const FoldScope&) = delete;

    private:
        int m_before;
        const char* m_beforeScope;
    };
    // Where the folding stands: lines folded later are newer than the mark (see ForgetRepeats).
    uint64_t RepeatMark();
    // The calling thread's round for server went well: its folded lines (of the thread's scope)
    // that did not come again after mark are forgotten, so the next one is written at once. One
    // with lines counted and not yet written is written now with its " [repeated N times since
    // <time>]". Lines that came again during the round stay folded.
    void ForgetRepeats(const char* server, uint64_t mark);
    // Writes every folded line with lines counted and not yet written, with its suffix, and
    // forgets every folded line. The destructor calls it.
    void WriteRepeats();
    // The same for the lines the calling thread folded last.
    void WriteRepeatsOfThisThread();

private:
    struct Repeat {
        time_t written = 0;          // the last time the line was written
        time_t firstSuppressed = 0;  // the first line counted since
        long count = 0;              // lines counted, not written
        uint64_t seen = 0;           // the mark when the line last came
        uint64_t thread = 0;         // the thread that met it last (a serial number, never reused)
    };
    // 1 when the line is to be written; message gets the repeat suffix when one is due. Lines
    // that had counts and were dropped from a full table go to pending.
    int PassRepeat(const char* source, int line, int code, const char* server, std::string& message,
                   std::vector<std::string>& pending);
    // Appends " [repeated N times since <time>]" for the lines r counted.
    static void AppendRepeatSuffix(const Repeat& r, std::string& message);
    // With the repeat lock held: when the entry has lines counted, its key with the suffix goes
    // to pending.
    static void TakePending(const std::string& key, const Repeat& r, std::vector<std::string>& pending);
    // Writes the keys TakePending gave as error lines (without the repeat lock).
    void WritePending(const std::vector<std::string>& pending);
    // Forgets the folded lines of thread (0: all), writing those with counts.
    void WriteRepeatsOf(uint64_t thread);
    // Writes the error line as it stands (no folding).
    void WriteErrorLine(const char* source, int line, int code, const char* message, const char* server);

    qxMutex m_lock;
    qxString m_path;
    qxString m_tag;
    std::mutex m_repeatLock;
    std::unordered_map<std::string, Repeat> m_repeats;
    uint64_t m_repeatSequence = 0;
};

// The process-wide log slots; empty before start-up creates them and after the stop routine.
extern qxLogger* g_MainLog;
extern qxLogger* g_ResponseLog;
extern qxLogger* g_RequestLog;
extern qxLogger* g_SQLiteProfileLog;

// Formats a message and writes it as an error line to the main log (skipped while it is not set).
void qxLogError(const char* source, int line, int code, const char* server, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Writes a message line to the main log (skipped while it is not set).
void qxLogMsg(const char* text);
