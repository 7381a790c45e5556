// Settings-file lookups over an arbitrary file, against a plain reading of the format.
// Input: one byte for the destination size, the key up to the first line feed (at most 40
// bytes), then the file's bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/qxfile.h"
#include "src/qxini.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

char Fold(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

bool KeyEnd(char c)
{
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '=';
}

// The value of the first line whose key matches, or def.
std::string Reference(const std::string& file, const std::string& key, const std::string& def, size_t size)
{
    std::string result = def.substr(0, size - 1);
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = file.size();
        std::string line = file.substr(pos, std::min<size_t>(end - pos, 511));
        pos = end + 1;
        if (!line.empty() && line[0] == '#')
            line.clear();
        line = line.substr(0, strlen(line.c_str()));  // a zero byte ends the text
        size_t i = 0;
        while (i < line.size() && Blank(line[i]))
            ++i;
        size_t k = i;
        while (k < line.size() && !KeyEnd(line[k]))
            ++k;
        if (k == i)
            continue;
        std::string token = line.substr(i, k - i);
        if (k < line.size())
            ++k;
        while (k < line.size() && Blank(line[k]))
            ++k;
        std::string value = line.substr(k);
        bool same = token.size() == key.size();
        for (size_t j = 0; same && j < key.size(); ++j)
            same = Fold(token[j]) == Fold(key[j]);
        if (same) {
            if (!value.empty())
                result = value.substr(0, size - 1);
            break;
        }
    }
    return result;
}

// The file lives in memory; the reader opens it by its /proc path.
int g_fd = -1;
char g_path[64];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    if (g_fd < 0) {
        g_fd = memfd_create("qvini", MFD_CLOEXEC);
        if (g_fd < 0)
            abort();
        snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_fd);
    }
    size_t destSize = data[0] % 64 + 1;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    size_t restLen = size - 1;
    const void* nl = memchr(rest, '\n', std::min<size_t>(restLen, 41));
    if (!nl)
        return 0;
    std::string key(rest, static_cast<const char*>(nl) - rest);
    key = key.substr(0, strlen(key.c_str()));
    std::string file(static_cast<const char*>(nl) + 1, rest + restLen);

    Check(ftruncate(g_fd, 0) == 0);
    Check(pwrite(g_fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()));

    const std::string def = "default-value";
    std::string expected = Reference(file, key, def, destSize);
    char dest[80];
    memset(dest, 'x', sizeof dest);
    int n = GetIniString(key.c_str(), def.c_str(), dest, static_cast<int>(destSize), g_path);
    Check(dest[destSize - 1] == 0 || static_cast<size_t>(n) < destSize);
    Check(dest[destSize] == 'x');  // nothing beyond the destination
    Check(n == static_cast<int>(strlen(dest)));
    Check(std::string(dest) == expected.substr(0, strlen(expected.c_str())));

    qxFile f;
    Check(f.Open(g_path, O_RDONLY) == 1);
    char again[80];
    int m = GetIniStringFromFile(key.c_str(), def.c_str(), again, static_cast<int>(destSize), f);
    Check(m == n && strcmp(again, dest) == 0);
    Check(f.Tell() == 0);

    GetIniInt(key.c_str(), -1, g_path);
    return 0;
}
