// qxLogger: one log file, opened, appended and closed for every line under the logger's lock.
#pragma once

#include <cstddef>
#include <ctime>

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

private:
    qxMutex m_lock;
    qxString m_path;
    qxString m_tag;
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
