/*
 * Finds the value of one key by reading the file forward from the start on every lookup; nothing
 * is cached between calls. The lookups put the default into the caller's buffer first, and the
 * scan overwrites it only on a match with a non-empty value, so a missing file or key needs no
 * handling of its own. The scan pulls one line at a time, cuts the key off in place and compares
 * it.
 */
#include "src/qxini.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

const int kLineBuffer = 512;

// Bytes above 127 pass unchanged, so only ASCII letters ever match across case.
inline unsigned char FoldAscii(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

inline const char* SkipBlanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

inline bool IsKeyEnd(char c)
{
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '=';
}

// Truncates rather than fails: with size 4, "hello" becomes "hel". A null text gives an empty
// string.
void CopyBounded(char* dest, int size, const char* text)
{
    if (!dest || size <= 0)
        return;
    size_t n = text ? strlen(text) : 0;
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    if (n)
        memcpy(dest, text, n);
    dest[n] = 0;
}

// Scans the file from its current position; copies the first matching value into dest.
void ScanForKey(qxFile& file, const char* key, char* dest, int size)
{
    char line[kLineBuffer];
    while (ReadIniLine(file, line, sizeof line)) {
        char* cursor = const_cast<char*>(SkipBlanks(line));
        if (*cursor == 0)
            continue;
        // The token and the value both point into line, so the value must be copied out before the
        // next read.
        char* token = GetIniToken(cursor);
        if (!token)
            continue;
        const char* value = SkipBlanks(cursor);
        if (IniKeyEquals(token, key)) {
            if (*value)
                CopyBounded(dest, size, value);
            // Stops even when the value was empty, so a later duplicate of the key is not
            // consulted.
            return;
        }
    }
}

}  // namespace

int IniKeyEquals(const char* a, const char* b)
{
    if (!a || !b)
        return 0;
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    // Testing only x for the end is enough: if y ends first its zero differs from *x and the loop
    // stops.
    while (*x && FoldAscii(*x) == FoldAscii(*y)) {
        ++x;
        ++y;
    }
    return FoldAscii(*x) == FoldAscii(*y);
}

char* GetIniToken(char*& cursor)
{
    if (!cursor)
        return nullptr;
    char* start = cursor;
    char* p = start;
    while (!IsKeyEnd(*p))
        ++p;
    if (p == start)
        return nullptr;
    // For "port=80" the "=" becomes the terminator and cursor moves to "80". At the end of the
    // text cursor stays on the zero, so the value reads as empty.
    if (*p) {
        *p = 0;
        cursor = p + 1;
    } else {
        cursor = p;
    }
    return start;
}

int ReadIniLine(qxFile& file, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    buffer[0] = 0;
    const int64_t start = file.Tell();
    char chunk[kLineBuffer];
    int kept = 0;
    bool anyByte = false;
    bool comment = false;
    int64_t consumed = 0;  // bytes of the file that belong to this line, its end included
    for (;;) {
        int n = file.Read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        anyByte = true;
        int i = 0;
        // Only the line's first byte decides; a "#" that begins a later chunk of a long line is
        // ordinary text.
        if (consumed == 0 && chunk[0] == '#')
            comment = true;
        for (; i < n; ++i) {
            char c = chunk[i];
            if (c == '\r' || c == '\n')
                break;
            if (!comment && kept < size - 1)
                buffer[kept++] = c;
        }
        if (i < n) {
            // A line "a=1" starting at offset 100 ends at i = 3, so the next read begins at 104.
            // With CR LF the LF then reads as an empty line, which the scan skips.
            consumed += i + 1;
            // Give back what was read beyond the line end.
            if (start >= 0)
                file.Seek(start + consumed, SEEK_SET);
            else
                file.Seek(-static_cast<int64_t>(n - i - 1), SEEK_CUR);
            buffer[kept] = 0;
            return 1;
        }
        consumed += n;
    }
    buffer[kept] = 0;
    return anyByte ? 1 : 0;
}

int GetIniStringFromFile(const char* key, const char* defaultText, char* dest, int size, qxFile& file)
{
    CopyBounded(dest, size, defaultText);
    if (!dest || size <= 0)
        return 0;
    if (key && file.IsOpen()) {
        // Makes the search cover the whole file wherever the caller left the position.
        file.Seek(0, SEEK_SET);
        ScanForKey(file, key, dest, size);
        file.Seek(0, SEEK_SET);
    }
    return static_cast<int>(strlen(dest));
}

int GetIniString(const char* key, const char* defaultText, char* dest, int size, const char* path)
{
    CopyBounded(dest, size, defaultText);
    if (!dest || size <= 0)
        return 0;
    qxFile file;
    if (file.Open(path, O_RDONLY) != 1)
        return 0;
    if (key)
        ScanForKey(file, key, dest, size);
    file.Close();
    return static_cast<int>(strlen(dest));
}

int GetIniInt(const char* key, int defaultValue, const char* path)
{
    char def[16];
    snprintf(def, sizeof def, "%d", defaultValue);
    char text[9];
    GetIniString(key, def, text, sizeof text, path);
    return static_cast<int>(strtol(text, nullptr, 10));
}
