// Shared free functions: sleeping, files and directories, temporary files for key material,
// texts cut at a word, the display forms of durations, byte counts and rates, installation ids,
// date conversion and host name resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/qxstring.h"

// Broken-down date for MakeTime.
struct qxDateTime {
    int year;    // years since 1900
    int month;   // 1-12
    int day;     // 1-31
    int hour;    // 0-23
    int minute;  // 0-59
    int second;  // 0-59
};

void SleepMilliseconds(uint32_t milliseconds);

// 0 on success, -1 on failure with errno stored in *error when given. New directories get
// mode (0750 by default, narrowed further by the umask).
int MakeDir(const char* path, int* error = nullptr, int mode = 0750);
int RemoveDir(const char* path, int* error = nullptr);
int RemoveFile(const char* path, int* error = nullptr);
// 1 when path is a file that can be opened for reading, else 0 (directories give 0).
int FileExists(const char* path);

// Temporary files for key material live in one 0700 directory of this process
// ("<TMPDIR or /tmp>/qorval-XXXXXX"), made on first use or by CreateProcessTempDir.
// RemoveProcessTempDir deletes it with whatever is left in it; call it at exit.
int CreateProcessTempDir();
void RemoveProcessTempDir();
// The directory's path, or the empty text when none has been made.
const char* GetProcessTempDir();

// A new empty file "QRV......" (mode 0600) in the process's temporary directory; its path goes
// to path (a buffer of at least 260 bytes). 1 on success, 0 with path emptied otherwise.
int MakeTempFileName(char* path);
// MakeTempFileName, then the text's bytes as they are. 1 on success; on failure 0, no file
// is left behind and path is emptied. The caller removes the file when done.
int WriteTempFile(const qxString& text, char* path);

// A text a person reads, cut to at most max bytes: whole when it fits, else ended with "…" after
// the last whole word that leaves room for it (within a word only when no blank is left before
// the limit, and never inside a UTF-8 sequence).
std::string CutAtWord(const std::string& text, size_t max);

// Appends the duration: "01:02:05.500", "01:05.250", "05.250", "0" for 0 only; below half a
// millisecond with the digits it needs: "00.000068", "00.0004", "00.000000015".
void FormatDuration(double seconds, qxString& out);
// Replaces out with the value in units of base (1024 or 1000): "2K", "3M", "1000.000".
void FormatWithUnits(double value, qxString& out, int base);
// Appends the largest whole unit: "1 day(s)", "2 hour(s)", "90 minute(s)", "61 second(s)".
void FormatSeconds(int64_t seconds, qxString& out);
// FormatWithUnits of the decimal byte count with base 1024.
void FormatBytes(const char* bytes, qxString& out);
// FormatBytes, then " (<rate>/sec)" when seconds is not empty and both numbers are above 0.
void FormatBytesWithRate(const char* bytes, const char* seconds, qxString& out);
// FormatBytesWithRate, a blank, then "<percent>%" of bytes in total when above 0.
void FormatBytesWithRateAndPercent(const char* bytes, const char* seconds, const char* total,
                                   qxString& out);

// Replaces out with a random version-4 identifier "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"
// (lower-case hex, from the OpenSSL random generator).
void GenerateUUID(qxString& out);

// Seconds since 1970: with utc the record is UTC, else local time (the C library decides
// whether daylight-saving time holds at that date).
int64_t MakeTime(const qxDateTime& date, int utc);
// Appends the name of an offset from UTC (seconds east of it) in the form every time shown as
// text carries: "UTC" for none, else "UTC+05:30", "UTC-04:00".
void AppendZoneName(int64_t offsetSeconds, qxString& out);
// Appends the name of this process's zone at that moment (Unix seconds), as AppendZoneName.
void AppendLocalZoneName(int64_t seconds, qxString& out);
// Appends the name of this process's zone for a file's header, where it names the zone of every
// time cell below it: the zone's own name when it has one ("America/New_York", from TZ or
// /etc/localtime; "UTC" for UTC), whose rules hold for every cell on both sides of a
// daylight-saving change; else the offset at that moment, as AppendLocalZoneName.
void AppendLocalZoneLabel(int64_t seconds, qxString& out);

// Replaces host by the dotted text of its first IPv4 address; 1 on success. On failure host
// keeps its text, error receives the reason and the result is 0.
int ResolveHostToIPv4(qxString& host, qxString& error);
