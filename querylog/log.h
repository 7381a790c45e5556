// Log: the web object of the own log viewer (route row "Log"). It shows the end of the main log
// file and empties it. The log spans every monitored server, so both actions need the
// all-permissions right (mask 32); anyone else gets status "FAILURE" and the log is untouched.
#pragma once

#include "web/objectbase.h"

class qxHttpRequest;

class Log : public ObjectBase {
public:
    Log(qxHttpRequest* request, int passThrough);

    // Runs "ShowLog", "DownloadLog" or "ClearLog" (any letter case); any other action answers the
    // empty reply.
    void Dispatch(const qxString& action);
    // The envelope, unless the action sent a file itself.
    int SendResponse() override;

    // The body becomes "Last 8KB\n" and the log's last 8192 bytes from the first line start in
    // them (the whole log when it is shorter). With the parameter "size" (KB: 8, 256, 1024 or
    // 4096; anything else is refused) "Last <size>KB\n" and the last size KB the same way.
    // Every byte of the window is shown, zero bytes included. 1, or 0 when the log cannot be
    // read.
    int ShowLog();
    // Sends the log as the file "Qorval.log" (its last 64 MiB from a line start when longer),
    // every byte as it is in the file.
    int DownloadLog();
    // Empties the main log, then writes one line naming the user who emptied it. 1, or 0 with
    // status "FAILURE" when the log could not be emptied.
    int ClearLog();

private:
    int m_replySent = 0;
};
