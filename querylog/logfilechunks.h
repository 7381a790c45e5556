// Reading a query log file for the file readers: the byte window of the file (`_readlimit` bytes
// from the end, or all) in chunks of 196608 bytes, with "READING FILE..." progress and the
// cancel test around each chunk, and the split of the chunks into lines in place.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "sniff/queryanalyzersource.h"
#include "src/qxfilereader.h"

enum { kLogChunkBytes = 196608, kLogCarryCap = 1048576 };

// Feeds chunk(bytes, count) the window's bytes in order. 1 when the window was read to its end
// (or the file ended early), 0 when chunk answered false, the task was cancelled, progress was
// refused or the seek failed (error then "Cannot reach the seek position"). done gets the bytes
// read and total the window's size.
int ReadLogFileWindow(QueryAnalyzerSource& source, qxFileReader& reader, const AnalyzerFilter& filter,
                      const std::function<bool(const char*, size_t)>& chunk, int64_t* total, int64_t* done,
                      qxString& error);

// Splits texts into lines at "\n" without copying whole lines; the part line at the end of a
// text is carried in front of the next (its first kLogCarryCap bytes only).
class LogLineSplitter {
public:
    // line(ptr, length) for every complete line; false from it stops and is answered.
    template <typename Line>
    bool Feed(const char* text, size_t length, Line line) {
        const char* p = text;
        const char* stop = text + length;
        while (p < stop) {
            const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(stop - p)));
            if (!nl) {
                Carry(p, static_cast<size_t>(stop - p));
                return true;
            }
            bool ok;
            if (!m_carry.empty()) {
                Carry(p, static_cast<size_t>(nl - p));
                ok = line(m_carry.data(), m_carry.size());
                m_carry.clear();
            } else {
                ok = line(p, static_cast<size_t>(nl - p));
            }
            if (!ok) return false;
            p = nl + 1;
        }
        return true;
    }
    // The carried part line (moved out), empty when none.
    std::string TakeCarry() {
        std::string out;
        out.swap(m_carry);
        return out;
    }

private:
    void Carry(const char* p, size_t n) {
        const size_t room = m_carry.size() < size_t(kLogCarryCap) ? size_t(kLogCarryCap) - m_carry.size() : 0;
        m_carry.append(p, n < room ? n : room);
    }
    std::string m_carry;
};

class ConnectionDetails;

// The line a server writes to its general and slow log files as it starts:
// "<path>, Version: <version> (<comment>). started with:" (trailing blanks aside).
bool IsServerStartBanner(const char* line, const char* stop);

// Opens the log file of a file reader: over SFTP (access kind 1; SSH connected by the source,
// whose error text then says why it failed) or from the local disk, regular files only and
// without following a final symbolic link. what names the log in the texts ("Slow query log").
// 1, or 0 with the text in error (empty when the source's own error text holds it).
int OpenLogFileReader(QueryAnalyzerSource& source, const LogFileDetails& file, const ConnectionDetails& server,
                      const char* what, std::unique_ptr<qxFileReader>& reader, qxString& error);

// The text of a log file that could not be opened: "Error in opening <what> '<path>'.", then
// why (the system's or the SFTP server's words and where the file was looked for: over SFTP as
// which SSH login, or on the Qorval host) and how to fix it, as lines joined by "<br>". The path
// and the reason are HTML-escaped; no secret of the login is named.
void DescribeOpenFailure(const QueryAnalyzerSource& source, const qxFileReader& reader, const char* what,
                         const qxString& path, qxString& out);
// The two lines of that text after its first: "Reason: ..." and "To fix: ...", joined by "<br>".
// sshAccount ("user@host:port") and sshUser name the login when the reader reads over SFTP;
// escape HTML-escapes the texts taken from the reader and the login.
void DescribeOpenReason(const qxFileReader& reader, const char* sshAccount, const char* sshUser, int escape,
                        qxString& out);

// The offset from UTC, in seconds, of the monitored server's system zone: the zone in which the
// server writes the short stamps of its slow, general and audit logs ("# Time: 261213 20:40:00",
// "20261213 20:40:00"). Asked of the server on a connection of its own; 0 (logged under
// logSource) when the server has no MySQL host or cannot be asked.
// hostZone (when given) is set to 1 when the server's zone is this host's (IsHostZone): its
// short stamps are then read with this host's zone rules entry by entry, and the offset, which
// holds for now only, is not applied.
int ReadServerZoneOffset(const ConnectionDetails& server, const char* logSource, int64_t* offset,
                         int* hostZone = nullptr);

// Whether a server's system zone (@@system_time_zone, the abbreviation it started with) and its
// offset now are this host's: the same offset now, the name one of this host's abbreviations of
// the year (standard or daylight time) or its TZ text, and the server's offsets at the two
// moments of SeasonMoments(now) this host's at the same moments (seasonOffsets, null when the
// server did not tell them: then never the same). Abbreviation and offset alone do not tell
// apart zones that share them in one season only (America/Chicago and America/Regina are both
// "CST", UTC-6, in winter). Zones alike at both moments whose daylight-saving changes fall on
// other days still count as the same.
int IsHostZone(const char* systemTimeZone, int64_t serverOffset, int64_t now, const int64_t* seasonOffsets);
// The two moments the offsets are compared at: 1 January and 1 July, 12:00 UTC, of now's year
// in UTC (one of them in each season on either hemisphere).
void SeasonMoments(int64_t now, int64_t moments[2]);

// Tests: ReadServerZoneOffset answers this zone name and offset without asking a server (null:
// ask the server again); the offsets at SeasonMoments are seasonOffsets, or this host's when null.
void SetServerZoneAnswerForTest(const char* systemTimeZone, int64_t offset, const int64_t* seasonOffsets = nullptr);

// The text for a run that read its log without storing a row: null when a time frame was set
// (the reader's own text stays), else the text for the whole log or for a `_readlimit` window.
const char* NoRowsStoredText(const AnalyzerFilter& filter);
