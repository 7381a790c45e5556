/*
 * Shared steps for reading a server's log file: opening it locally or over SFTP, feeding a window
 * of it to a callback in chunks, wording the messages for a failed open or an empty result, and
 * finding the zone of its times. ReadLogFileWindow needs a reader that is already open, such as
 * one from OpenLogFileReader. For the zone, ReadServerZoneOffset collects offsets at the two
 * moments of SeasonMoments and hands them to IsHostZone. These steps answer 0 on failure, and not
 * every 0 comes with an error text.
 */
#include "querylog/logfilechunks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "registry/connectiondetails.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"

// Reads from start to end of the window that the source chooses for the file size. Only a failed
// seek sets error; a cancel, a refused progress update or a false from chunk returns 0 and leaves
// error as it was.
int ReadLogFileWindow(QueryAnalyzerSource& source, qxFileReader& reader, const AnalyzerFilter& filter,
                      const std::function<bool(const char*, size_t)>& chunk, int64_t* total, int64_t* done,
                      qxString& error) {
    int64_t start = 0, end = 0;
    source.GetReadWindow(filter, reader.GetSize(), &start, &end);
    *total = end - start;
    *done = 0;
    if (reader.Seek(start, SEEK_SET) < 0) {
        error.SetAs("Cannot reach the seek position");
        return 0;
    }
    // Progress starts at 0 of total before the first read, so an empty window still reports once
    // and then returns 1.
    if (source.IsCancelled() || !source.SetProgress("READING FILE...", *total, 0)) return 0;
    std::vector<char> buffer(kLogChunkBytes + 1, 0);
    while (*done < *total) {
        const int64_t left = *total - *done;
        // The size is capped by what is left of the window, so bytes appended to the file during
        // the read are not taken.
        const int n = reader.Read(buffer.data(), static_cast<int>(left < static_cast<int64_t>(kLogChunkBytes) ? left : static_cast<int64_t>(kLogChunkBytes)));
        // A read that ends early, as when the file has shrunk, is no failure: the result is 1 with
        // done below total.
        if (n < 1) break;
        // The cancel check stands between the read and the callback, so a chunk read after a
        // cancel is dropped. Only chunks the callback accepted count in done.
        if (source.IsCancelled() || !chunk(buffer.data(), static_cast<size_t>(n))) return 0;
        *done += n;
        if (!source.SetProgress("READING FILE...", *total, *done)) return 0;
    }
    return 1;
}

// Gives an open reader in reader, or 0. A failed SSH connect returns 0 with error empty, as it was
// cleared on entry; the other failures set a text.
int OpenLogFileReader(QueryAnalyzerSource& source, const LogFileDetails& file, const ConnectionDetails& server,
                      const char* what, std::unique_ptr<qxFileReader>& reader, qxString& error) {
    error.Clear();
    if (!file.path.GetLength()) {
        error.Sprintf("Empty %s filename!", what);
        return 0;
    }
    // Access kind 1 is SFTP, and every other value reads a local file.
    if (file.accessKind == 1) {
        source.SetSshDetails(server);
        if (!source.ConnectSsh()) return 0;
        reader.reset(new FileReaderSFTP(nullptr, server.name.GetText()));
        // The SFTP handle comes from the source, so ConnectSsh has to succeed before this.
        reader->SetSftp(source.GetSftp());
    } else {
        reader.reset(new FileReaderDirect(nullptr, server.name.GetText()));
    }
    if (reader->Open(file.path) != 1) {
        DescribeOpenFailure(source, *reader, what, file.path, error);
        return 0;
    }
    return 1;
}

void DescribeOpenFailure(const QueryAnalyzerSource& source, const qxFileReader& reader, const char* what,
                         const qxString& path, qxString& out) {
    qxString shownPath;
    shownPath.SetAs(path);
    // The message is HTML (it holds line break tags), so the path is escaped in a copy and the
    // caller's path stays unchanged.
    shownPath.EscapeHTML(0);
    out.Sprintf("Error in opening %s '%s'.<br>", what, shownPath.GetText());
    qxString account, reason;
    source.DescribeSshAccount(account);
    DescribeOpenReason(reader, account.GetText(), source.GetSshUser(), 1, reason);
    out.Append(reason);
}

// Builds one sentence with the reason and one with a remedy, picked by the reader's open failure.
// With escape set, the three inserted texts are escaped before they join the message. Null account
// or user texts count as empty.
void DescribeOpenReason(const qxFileReader& reader, const char* sshAccount, const char* sshUser, int escape,
                        qxString& out) {
    // The reader's type, not a parameter, decides between the SFTP and the local wording.
    const int overSftp = dynamic_cast<const FileReaderSFTP*>(&reader) != nullptr;
    qxString reason, account, user;
    reason.SetAs(reader.GetOpenReason());
    account.SetAs(sshAccount ? sshAccount : "");
    user.SetAs(sshUser ? sshUser : "");
    if (escape) {
        reason.EscapeHTML(0);
        account.EscapeHTML(0);
        user.EscapeHTML(0);
    }
    if (!reason.GetLength()) reason.SetAs("The file could not be opened");
    if (overSftp)
        out.Sprintf("Reason: %s (read over SFTP as %s).", reason.GetText(), account.GetText());
    else
        out.Sprintf("Reason: %s (read as a file of the Qorval host).", reason.GetText());
    out.Append("<br>To fix: ");
    switch (reader.GetOpenFailure()) {
    case qxFileReader::kOpenDenied:
        if (overSftp)
            out.AddSprintf("give the SSH user %s read access to the file (for example, add it to the group that owns "
                           "the log and make the file group-readable), or enter an SSH login that may read it in the "
                           "server's settings.",
                           user.GetText());
        else
            out.Append("give the account the Qorval service runs as read access to the file, or read the log over "
                       "SFTP (the read mode of this log in the server's settings).");
        break;
    case qxFileReader::kOpenMissing:
        if (overSftp)
            out.Append("check the log file's path in the server's settings (\"Fetch from server\" reads the path "
                       "the server writes to); the file is looked for on the SSH host.");
        else
            out.Append("check the log file's path in the server's settings; a server on another host is read over "
                       "SFTP (the read mode of this log in the server's settings).");
        break;
    case qxFileReader::kOpenNotRegular:
        out.Append("enter the path of the log file itself in the server's settings, not of a directory, device or "
                   "pipe.");
        break;
    case qxFileReader::kOpenLink:
        out.Append("enter the path the symbolic link points to in the server's settings: links are not followed.");
        break;
    default:
        out.Append("check the log file's path and the read mode of this log in the server's settings.");
        break;
    }
}

// Null means that a time frame was set, so an empty result needs no hint about the file. Otherwise
// the text depends on whether the whole file or only a limited size was read.
const char* NoRowsStoredText(const AnalyzerFilter& filter) {
    if (!filter.noTimeLimit && filter.startTime.CompareNoCase("all") != 0) return nullptr;
    if (filter.readLimit.CompareNoCase("all") == 0)
        return "No queries found. <br>* No queries are logged till now. <br>* Make sure you have given a valid slow "
               "query log file. ";
    return "No queries found. <br>* No queries found for specified file size in filter settings.<br>* Make sure you "
           "have given a valid slow query log file. ";
}

namespace {

// The server's answer a test gives instead of asking a server (name null: none given).
struct ZoneAnswer {
    std::mutex lock;
    bool set = false;
    std::string name;
    int64_t offset = 0;
    // Without given seasons, ReadServerZoneOffset fills in this host's own offsets.
    bool haveSeasons = false;
    int64_t seasons[2] = {0, 0};
};
ZoneAnswer& TestZoneAnswer() {
    // One answer for the process, built on the first call; its fields are read and written under
    // its lock.
    static ZoneAnswer answer;
    return answer;
}

}  // namespace

// A null systemTimeZone withdraws the answer, and the server is asked again. Otherwise
// seasonOffsets is null or points to two offsets in the order of SeasonMoments.
void SetServerZoneAnswerForTest(const char* systemTimeZone, int64_t offset, const int64_t* seasonOffsets) {
    ZoneAnswer& answer = TestZoneAnswer();
    std::lock_guard<std::mutex> hold(answer.lock);
    answer.set = systemTimeZone != nullptr;
    answer.name = systemTimeZone ? systemTimeZone : "";
    answer.offset = offset;
    answer.haveSeasons = seasonOffsets != nullptr;
    if (seasonOffsets) {
        answer.seasons[0] = seasonOffsets[0];
        answer.seasons[1] = seasonOffsets[1];
    }
}

// Gives noon UTC on 1 January and 1 July of the UTC year of now, one moment in each half of the
// year so that daylight time shows as a difference. For now = 1700000000 (November 2023) they are
// 1672574400 and 1688212800.
void SeasonMoments(int64_t now, int64_t moments[2]) {
    const time_t at = static_cast<time_t>(now);
    struct tm utc {};
    // A time that cannot be converted falls back to 1970 (tm_year counts from 1900).
    if (!gmtime_r(&at, &utc)) utc.tm_year = 70;
    for (int i = 0; i < 2; ++i) {
        struct tm probe {};
        probe.tm_year = utc.tm_year;
        probe.tm_mon = i == 0 ? 0 : 6;
        probe.tm_mday = 1;
        probe.tm_hour = 12;
        moments[i] = static_cast<int64_t>(timegm(&probe));
    }
}

// Answers 1 only when the offset now, both season offsets and a zone name all agree with this
// host. Offsets are seconds east of UTC. The season offsets must have been taken at the
// SeasonMoments of the same now; an unknown name or missing seasons gives 0.
int IsHostZone(const char* systemTimeZone, int64_t serverOffset, int64_t now, const int64_t* seasonOffsets) {
    if (!systemTimeZone || !*systemTimeZone) return 0;
    const time_t at = static_cast<time_t>(now);
    struct tm local {};
    if (!localtime_r(&at, &local) || local.tm_gmtoff != serverOffset) return 0;
    // The same abbreviation and offset now may still be zones with other rules: the offsets
    // in both seasons must be this host's too.
    if (!seasonOffsets) return 0;
    // For example, in January a server in Arizona and a host in Denver both show MST and -25200,
    // but in July the server stays at -25200 while the host has -21600, so the answer is 0.
    int64_t moments[2];
    SeasonMoments(now, moments);
    for (int i = 0; i < 2; ++i) {
        const time_t t = static_cast<time_t>(moments[i]);
        struct tm parts {};
        if (!localtime_r(&t, &parts) || parts.tm_gmtoff != seasonOffsets[i]) return 0;
    }
    // The server names its zone by the abbreviation it had when it started (standard or
    // daylight time), so both of this host's abbreviations of the year count, and its TZ text.
    if (local.tm_zone && strcmp(local.tm_zone, systemTimeZone) == 0) return 1;
    // A Denver host in July is on MDT while a server started in winter still says MST: the January
    // probe finds that name.
    for (int month : {0, 6}) {
        struct tm probe {};
        probe.tm_year = local.tm_year;
        probe.tm_mon = month;
        probe.tm_mday = 1;
        probe.tm_hour = 12;
        // With -1, mktime itself works out whether daylight time applies on that date.
        probe.tm_isdst = -1;
        const time_t t = mktime(&probe);
        struct tm parts {};
        if (t != static_cast<time_t>(-1) && localtime_r(&t, &parts) && parts.tm_zone &&
            strcmp(parts.tm_zone, systemTimeZone) == 0)
            return 1;
    }
    const char* tz = getenv("TZ");
    // TZ may start with a colon, which is not part of the name.
    if (tz && *tz == ':') ++tz;
    return tz && *tz && strcmp(tz, systemTimeZone) == 0;
}

// Returns 1 with the server's offset in seconds, or 0 with offset and hostZone left at 0. hostZone
// may be null when the caller needs only the offset.
int ReadServerZoneOffset(const ConnectionDetails& server, const char* logSource, int64_t* offset, int* hostZone) {
    *offset = 0;
    if (hostZone) *hostZone = 0;
    std::string zoneName;
    int ok = 0;
    // Taken once and passed on to IsHostZone, so that both work with the same two moments even
    // when the year turns during the query.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    int64_t moments[2];
    SeasonMoments(now, moments);
    int64_t seasons[2] = {0, 0};
    int haveSeasons = 0;
    {
        ZoneAnswer& answer = TestZoneAnswer();
        // The block keeps the lock just for copying the answer, not while a server is asked.
        std::lock_guard<std::mutex> hold(answer.lock);
        if (answer.set) {
            zoneName = answer.name;
            *offset = answer.offset;
            ok = 1;
            haveSeasons = 1;
            for (int i = 0; i < 2; ++i) {
                const time_t t = static_cast<time_t>(moments[i]);
                struct tm parts {};
                seasons[i] = answer.haveSeasons ? answer.seasons[i]
                                                : (localtime_r(&t, &parts) ? static_cast<int64_t>(parts.tm_gmtoff) : 0);
            }
        }
    }
    if (!ok) {
        // Without a host there is nobody to ask, and this returns without a log line.
        if (!server.mysql.GetHost()[0]) return 0;
        qxMysql connection;
        connection.SetLogger(g_MainLog, server.name.GetText());
        if (!connection.Connect(server.mysql, 10, 0, 0, nullptr, 30)) {
            qxLogError(logSource, __LINE__, -1, server.name.GetText(),
                       "Unable to ask the server for its time zone; log times without a zone are read in Qorval's "
                       "zone");
            return 0;
        }
        // The logs are written in the server's system zone, whatever its time_zone setting says.
        if (connection.Execute("SET time_zone = 'SYSTEM'")) connection.FreeResult(connection.StoreResult());
        // The zone's offsets at the two season moments: the local time of each moment, as
        // seconds since 1970-01-01 00:00, less the moment.
        char sql[320];
        // Worked through for a zone at +2 hours in July: the moment 1688212800 is 14:00 there,
        // which counts as 1688220000 seconds, and less the moment that leaves 7200.
        snprintf(sql, sizeof(sql),
                 "SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW()), @@system_time_zone, "
                 "TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', FROM_UNIXTIME(%lld)) - %lld, "
                 "TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', FROM_UNIXTIME(%lld)) - %lld",
                 static_cast<long long>(moments[0]), static_cast<long long>(moments[0]),
                 static_cast<long long>(moments[1]), static_cast<long long>(moments[1]));
        if (connection.Execute(sql) && connection.StoreResult()) {
            if (connection.FetchRow() && connection.GetValue(0)) {
                *offset = strtoll(connection.GetValue(0), nullptr, 10);
                const char* name = connection.GetValue(1);
                zoneName = name ? name : "";
                ok = 1;
                // Either value being NULL leaves haveSeasons at 0. The offset is still good, but
                // IsHostZone then gets null and answers 0.
                if (connection.GetValue(2) && connection.GetValue(3)) {
                    seasons[0] = strtoll(connection.GetValue(2), nullptr, 10);
                    seasons[1] = strtoll(connection.GetValue(3), nullptr, 10);
                    haveSeasons = 1;
                }
            }
            connection.FreeResult();
        }
        if (!ok)
            qxLogError(logSource, __LINE__, -1, server.name.GetText(),
                       "Unable to read the server's time zone offset; log times without a zone are read in Qorval's "
                       "zone");
    }
    if (ok && hostZone) *hostZone = IsHostZone(zoneName.c_str(), *offset, now, haveSeasons ? seasons : nullptr);
    return ok;
}

// True for a line that ends in " started with:", trailing blanks aside, and holds ", Version: "
// somewhere before that. Both parts are matched with their exact letter case.
bool IsServerStartBanner(const char* p, const char* stop) {
    static const char kEnd[] = " started with:";
    const size_t n = sizeof kEnd - 1;
    while (stop > p && (stop[-1] == ' ' || stop[-1] == '\t' || stop[-1] == '\r')) --stop;
    // The length test comes first: on a shorter line, stop - n would lie before p.
    if (static_cast<size_t>(stop - p) < n || memcmp(stop - n, kEnd, n) != 0) return false;
    static const char kVersion[] = ", Version: ";
    // The bound keeps the match wholly in front of the ending, so the two parts cannot overlap.
    for (const char* q = p; q + (sizeof kVersion - 1) <= stop - n; ++q)
        if (memcmp(q, kVersion, sizeof kVersion - 1) == 0) return true;
    return false;
}
