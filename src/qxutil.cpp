/*
 * Free functions over POSIX, the C library and OpenSSL that mostly write into a qxString or path
 * buffer of the caller. The temporary-file functions share one directory, guarded by g_tempLock:
 * WriteTempFile calls MakeTempFileName, which makes the directory when this process has none, and
 * RemoveProcessTempDir clears it. The byte formatters build on FormatWithUnits, which replaces the
 * text, while the additions for rate and percent are appended. Zone labels fall back from a
 * loadable zone name to AppendLocalZoneName and so to a bare offset.
 */
#include "src/qxutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <openssl/rand.h>

#include "src/qxlogger.h"
#include "src/qxzone.h"

namespace {

int StoreResult(int rc, int* error)
{
    if (rc != 0 && error)
        *error = errno;
    return rc == 0 ? 0 : -1;
}

// The process's temporary directory; made once, removed by RemoveProcessTempDir.
std::mutex g_tempLock;
char g_tempDir[PATH_MAX];
// Process id that made g_tempDir. After a fork the child inherits the path but has another id, so
// it makes a directory of its own and leaves its parent's in place.
pid_t g_tempOwner = 0;

const char* TempBase()
{
    const char* base = getenv("TMPDIR");
    // A relative or overlong TMPDIR is passed over; the 32 bytes leave room for the 14 characters
    // of "/qorval-XXXXXX" and the end byte.
    if (!base || base[0] != '/' || strlen(base) > PATH_MAX - 32)
        base = "/tmp";
    return base;
}

// The caller must hold g_tempLock. The mutex is not recursive, so code already inside it calls
// this and not CreateProcessTempDir.
int CreateTempDirLocked()
{
    if (g_tempDir[0] && g_tempOwner == getpid())
        return 1;
    char path[PATH_MAX];
    const char* base = TempBase();
    size_t len = strlen(base);
    while (len > 1 && base[len - 1] == '/')
        --len;
    snprintf(path, sizeof path, "%.*s/qorval-XXXXXX", static_cast<int>(len), base);
    if (!mkdtemp(path))  // mkdtemp makes it 0700
        return 0;
    memcpy(g_tempDir, path, sizeof path);
    g_tempOwner = getpid();
    return 1;
}

double TextToDouble(const char* text)
{
    return (text && *text) ? strtod(text, nullptr) : 0.0;
}

}  // namespace

void SleepMilliseconds(uint32_t milliseconds)
{
    struct timespec left;
    left.tv_sec = milliseconds / 1000;
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep stores the time still to wait in left, so after a signal the loop sleeps only the
    // remainder, not the full time again.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int MakeDir(const char* path, int* error, int mode)
{
    return StoreResult(mkdir(path, static_cast<mode_t>(mode)), error);
}

int RemoveDir(const char* path, int* error)
{
    return StoreResult(rmdir(path), error);
}

int RemoveFile(const char* path, int* error)
{
    return StoreResult(unlink(path), error);
}

int FileExists(const char* path)
{
    // stat(), never open(): closing any descriptor of a file drops every POSIX lock this
    // process holds on it, and SQLite keeps its own files locked that way.
    struct stat st;
    return path && stat(path, &st) == 0 && !S_ISDIR(st.st_mode) ? 1 : 0;
}

int CreateProcessTempDir()
{
    std::lock_guard<std::mutex> guard(g_tempLock);
    return CreateTempDirLocked();
}

void RemoveProcessTempDir()
{
    std::lock_guard<std::mutex> guard(g_tempLock);
    if (!g_tempDir[0])
        return;
    // A forked child leaves its parent's directory alone.
    if (g_tempOwner == getpid()) {
        if (DIR* dir = opendir(g_tempDir)) {
            while (struct dirent* entry = readdir(dir)) {
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                    continue;
                // Flag 0 removes files but no subdirectories, and the rmdir below needs an empty
                // directory: keep only plain files in it.
                unlinkat(dirfd(dir), entry->d_name, 0);
            }
            closedir(dir);
        }
        rmdir(g_tempDir);
    }
    g_tempDir[0] = 0;
    g_tempOwner = 0;
}

const char* GetProcessTempDir()
{
    std::lock_guard<std::mutex> guard(g_tempLock);
    return g_tempDir;
}

int MakeTempFileName(char* path)
{
    if (!path)
        return 0;
    path[0] = 0;
    char name[PATH_MAX];
    {
        std::lock_guard<std::mutex> guard(g_tempLock);
        if (!CreateTempDirLocked())
            return 0;
        int n = snprintf(name, sizeof name, "%s/QRVXXXXXX", g_tempDir);
        // The caller's buffer may be just 260 bytes, end byte included: a path of 259 characters
        // passes, one of 260 does not. The strcpy below relies on this check.
        if (n <= 0 || n >= 260)
            return 0;
    }
    int fd = mkostemp(name, O_CLOEXEC);  // mode 0600
    if (fd < 0)
        return 0;
    close(fd);
    strcpy(path, name);
    return 1;
}

int WriteTempFile(const qxString& text, char* path)
{
    if (!path)
        return 0;
    if (!MakeTempFileName(path))
        return 0;
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0;
    const char* p = text.GetText();
    size_t left = text.GetLength();
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // write may take fewer bytes than asked, so the loop goes on from p. A result of 0 counts
        // as failure, since retrying it could loop without end.
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok) {
        unlink(path);
        path[0] = 0;
        return 0;
    }
    return 1;
}

std::string CutAtWord(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    static const char kEllipsis[] = "\xE2\x80\xA6";  // "…"
    const size_t ellipsis = sizeof kEllipsis - 1;
    auto lead = [&](size_t at) {  // back to the first byte of the UTF-8 sequence at
        while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        return at;
    };
    if (max <= ellipsis) return text.substr(0, lead(max));
    const size_t room = max - ellipsis;
    // The search includes position room itself: a blank there means the word before it just fits.
    // "hello world" with max 8 has room 5, finds the blank at 5 and gives "hello…", 8 bytes. A
    // blank at 0 would leave only the mark, so it does not count.
    const size_t blank = text.find_last_of(" \t", room);
    size_t cut = blank != std::string::npos && blank > 0 ? blank : lead(room);
    while (cut > 0 && (text[cut - 1] == ' ' || text[cut - 1] == '\t')) --cut;
    return text.substr(0, cut) + kEllipsis;
}

void FormatDuration(double seconds, qxString& out)
{
    if (seconds == 0) {
        out.Add("0");
        return;
    }
    // 3725.5 gives 1 hour with 125.5 left, then 2 minutes with 5.5 left: "01:02:05.500".
    double hours = std::floor(seconds / 3600);
    double rest = seconds - hours * 3600;
    double minutes = std::floor(rest / 60);
    rest -= minutes * 60;

    char secondsText[64];
    if (rest == 0) {
        snprintf(secondsText, sizeof secondsText, "00.000");
    } else if (hours == 0 && minutes == 0 && rest < 0.0005) {
        // Below half a millisecond three decimals would read 0: the microseconds, and below one
        // of them two significant digits (down to picoseconds), without trailing zeros.
        const int decimals = std::min(12, std::max(6, 1 - static_cast<int>(std::floor(std::log10(rest)))));
        // For 0.000000015 the floor of log10 is -8, so 9 decimals are printed. 0.0004 gets the
        // minimum of 6 and then loses its last two zeros.
        int n = snprintf(secondsText, sizeof secondsText, "0%.*f", decimals, rest);
        while (n > 0 && secondsText[n - 1] == '0') secondsText[--n] = 0;
    } else {
        snprintf(secondsText, sizeof secondsText, "%s%0.3lf", rest < 10 ? "0" : "", rest);
    }

    // Hours and minutes are written only when not 0 (most durations are seconds): formatted
    // only then.
    if (hours == 0 && minutes == 0) {
        // A value too small for 12 decimals has been trimmed to "00." by now and is written as
        // plain "0".
        if (strspn(secondsText, "0.") == strlen(secondsText))
            out.Add("0");
        else
            out.Add(secondsText);
        return;
    }
    char hoursText[32];
    char minutesText[32];
    snprintf(minutesText, sizeof minutesText, "%02.0f", minutes);
    if (hours != 0) {
        snprintf(hoursText, sizeof hoursText, "%02.0f", hours);
        out.AddSprintf("%s:%s:%s", hoursText, minutesText, secondsText);
    } else {
        out.AddSprintf("%s:%s", minutesText, secondsText);
    }
}

void FormatWithUnits(double value, qxString& out, int base)
{
    if (value == 0) {
        out.SetAs("0.000");
        return;
    }
    static const char kLetters[] = {'T', 'G', 'M', 'K'};
    const double b = base;
    const double units[] = {b * b * b * b, b * b * b, b * b, b};
    for (int i = 0; i < 4; ++i) {
        // Units run from largest to smallest and the first that fits at least once wins. With base
        // 1024, 1536 gives count 1 and remainder 512, half a unit, so it rounds up to "2K"; 1000
        // reaches no unit and prints as "1000.000".
        double count = std::floor(value / units[i]);
        if (count >= 1) {
            double remainder = value - count * units[i];
            if (remainder >= units[i] / 2)
                count += 1;
            out.Sprintf("%.0lf%c", count, kLetters[i]);
            return;
        }
    }
    out.Sprintf("%0.3lf", value);
}

void FormatSeconds(int64_t seconds, qxString& out)
{
    if (seconds == 0)
        out.Add("0 second(s)");
    else if (seconds % 86400 == 0)
        out.AddSprintf("%" PRId64 " day(s)", seconds / 86400);
    else if (seconds % 3600 == 0)
        out.AddSprintf("%" PRId64 " hour(s)", seconds / 3600);
    else if (seconds % 60 == 0)
        out.AddSprintf("%" PRId64 " minute(s)", seconds / 60);
    else
        out.AddSprintf("%" PRId64 " second(s)", seconds);
}

void FormatBytes(const char* bytes, qxString& out)
{
    FormatWithUnits(TextToDouble(bytes), out, 1024);
}

void FormatBytesWithRate(const char* bytes, const char* seconds, qxString& out)
{
    FormatBytes(bytes, out);
    if (!seconds || !*seconds)
        return;
    double b = TextToDouble(bytes);
    double s = TextToDouble(seconds);
    // "2048" bytes in "2" seconds read "2K (1K/sec)"; the test on s also keeps the division from a
    // zero.
    if (b > 0 && s > 0) {
        qxString rate;
        FormatWithUnits(b / s, rate, 1024);
        out.Add(" (");
        out.Add(rate);
        out.Add("/sec)");
    }
}

void FormatBytesWithRateAndPercent(const char* bytes, const char* seconds, const char* total,
                                   qxString& out)
{
    FormatBytesWithRate(bytes, seconds, out);
    out.Add(" ");
    double t = TextToDouble(total);
    // A total that is 0, null or empty skips the division; "512" of "2048" gives "25.000%".
    double percent = t != 0 ? TextToDouble(bytes) / t * 100 : 0;
    if (percent > 0)
        out.AddSprintf("%0.3lf%%", percent);
}

void GenerateUUID(qxString& out)
{
    unsigned char raw[16];
    // The function has no failure result, so without random bytes the process ends and no
    // identifier is handed out.
    if (RAND_bytes(raw, sizeof raw) != 1) {
        qxLogError("src\\qxutil", __LINE__, -2, nullptr, "GenerateUUID: no random bytes available");
        abort();
    }
    unsigned g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = static_cast<unsigned>(raw[2 * i]) << 8 | raw[2 * i + 1];
    // The top four bits become the version 4, and in the next group the top two bits become the
    // variant 10: 0xF123 would turn into 0x4123 here and into 0xB123 there.
    g[3] = (g[3] & 0x0FFF) | 0x4000;
    g[4] = (g[4] & 0x3FFF) | 0x8000;
    out.Sprintf("%04x%04x-%04x-%04x-%04x-%04x%04x%04x", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
}

int64_t MakeTime(const qxDateTime& date, int utc)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = date.year;
    t.tm_mon = date.month - 1;
    t.tm_mday = date.day;
    t.tm_hour = date.hour;
    t.tm_min = date.minute;
    t.tm_sec = date.second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(utc ? timegm(&t) : mktime(&t));
}

void AppendZoneName(int64_t offsetSeconds, qxString& out)
{
    if (offsetSeconds == 0) {
        out.Add("UTC");
        return;
    }
    // The sign is taken off first, as / and % would carry it into both parts: -14400 gives 240
    // minutes and "UTC-04:00". Seconds beyond a whole minute are dropped.
    const int64_t minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
    out.AddSprintf("UTC%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', static_cast<int>(minutes / 60),
                   static_cast<int>(minutes % 60));
}

void AppendLocalZoneLabel(int64_t seconds, qxString& out)
{
    std::string name;
    const char* tz = getenv("TZ");
    // A TZ that is set decides alone, even when it yields no name; /etc/localtime is read only
    // without it.
    if (tz) {
        if (*tz == ':') ++tz;
        name = tz;
    } else {
        char target[256];
        // readlink adds no end byte, hence the one kept free. When /etc/localtime is not a link
        // the call fails and name stays empty.
        const ssize_t n = readlink("/etc/localtime", target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = '\0';
            const char* at = strstr(target, "zoneinfo/");
            if (at) name = at + 9;
        }
    }
    static const char* const kUtcNames[] = {"UTC", "Etc/UTC", "UCT", "Etc/UCT", "Zulu", "Etc/Zulu",
                                            "Universal", "Etc/Universal", "Etc/GMT", "GMT"};
    for (const char* utc : kUtcNames)
        if (name == utc) {
            out.Add("UTC");
            return;
        }
    qxZoneRules rules;
    // The rules are loaded only to prove that the name stands for a readable zone file. A TZ rule
    // text such as "EST5EDT,M3.2.0,M11.1.0" fails on its commas and is labelled by its offset
    // below.
    if (!name.empty() && rules.Load(name.c_str())) {
        out.Add(name.c_str());
        return;
    }
    AppendLocalZoneName(seconds, out);
}

void AppendLocalZoneName(int64_t seconds, qxString& out)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm local;
    memset(&local, 0, sizeof local);
    AppendZoneName(localtime_r(&t, &local) ? static_cast<int64_t>(local.tm_gmtoff) : 0, out);
}

int ResolveHostToIPv4(qxString& host, qxString& error)
{
    qxString former;
    // The copy serves the lookup and the error text; host itself changes only on success.
    former.SetAs(host);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(former.GetText(), nullptr, &hints, &list);
    if (rc != 0) {
        if (rc == EAI_SYSTEM)
            error.SetAs(strerror(errno));
        else
            error.SetAs(gai_strerror(rc));
        return 0;
    }
    int ok = 0;
    if (list && list->ai_family == AF_INET && list->ai_addr) {
        const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(list->ai_addr);
        char text[INET_ADDRSTRLEN];
        if (in->sin_addr.s_addr != htonl(INADDR_ANY) &&
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
            host.SetAs(text);
            ok = 1;
        }
    }
    freeaddrinfo(list);
    if (!ok)
        error.Sprintf("Unable to convert hostname (%s)", former.GetText());
    return ok;
}
