// Drives the MySQL error-log reader over an arbitrary log file, read from where the size
// stored by the last cycle says, and the Cloud Logging page reader over the same bytes.
// Input: one byte choosing the stored size (none, the whole log, or a cut inside it), then
// the log.
// Checks: the error lines gathered are the lines read that hold "[ERROR]" in any case, joined
// by "\n" without leading blanks; the stored last errors are the HTML-escaped tail of at most
// 1024 characters, a suffix of them, without zero bytes; the stored size is the file's; the figures say "Yes".
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "collect/errorlogcollector.h"
#include "registry/connectiondetails.h"
#include "src/qxstring.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

class Store : public ErrorLogStore {
public:
    int StoreErrorLogValue(const qxString& name, const qxString& value) override
    {
        values[name.GetText()] = std::string(value.GetText(), value.GetLength());
        return 1;
    }
    void GetStoredErrorLogValue(const qxString& name, qxString& out) override
    {
        auto it = values.find(name.GetText());
        if (it != values.end())
            out.SetAs(it->second.c_str());
    }
    std::map<std::string, std::string> values;
};

const std::string& LogPath()
{
    static const std::string path = [] {
        const char* base = getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/qv-fuzz-errorlog-XXXXXX";
        Check(mkdtemp(dir.data()) != nullptr);
        return dir + "/mysqld.err";
    }();
    return path;
}

bool HoldsErrorMark(const std::string& line)
{
    static const char kMark[] = "[error]";
    for (size_t i = 0; i + 7 <= line.size(); ++i) {
        size_t k = 0;
        while (k < 7 && (line[i + k] | (line[i + k] >= 'A' && line[i + k] <= 'Z' ? 0x20 : 0)) == kMark[k])
            ++k;
        if (k == 7)
            return true;
    }
    return false;
}

// The error lines of the bytes read, as the reader gathers them.
std::string ExpectedErrors(const std::string& read)
{
    std::string out;
    size_t start = 0;
    while (start < read.size()) {
        size_t end = read.find('\n', start);
        if (end == std::string::npos)
            end = read.size();
        const std::string line = read.substr(start, end - start);
        if (!line.empty() && HoldsErrorMark(line)) {
            if (!out.empty())
                out += '\n';
            out += line;
        }
        start = end + 1;
    }
    const size_t first = out.find_first_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : out.substr(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 20)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    FILE* f = fopen(LogPath().c_str(), "wb");
    Check(f != nullptr);
    Check(fwrite(text.data(), 1, text.size(), f) == text.size());
    Check(fclose(f) == 0);

    ConnectionDetails server;
    server.name.SetAs("db1");
    server.errfileread_directorsftp = 1;
    server.mysqlerr_logpath.SetAs(LogPath().c_str());
    Store store;
    const std::string prefix = ErrorLogCollector::kPrefix;
    // The size the last cycle stored: none, the whole log, one past it (a rotation), or a cut.
    int64_t previous = -1;
    switch (data[0] % 4) {
    case 1: previous = static_cast<int64_t>(text.size()); break;
    case 2: previous = static_cast<int64_t>(text.size()) + 1; break;
    case 3: previous = text.empty() ? 0 : static_cast<int64_t>(data[0] % text.size()); break;
    }
    if (previous >= 0)
        store.values[prefix + "Total_size"] = std::to_string(previous);

    ErrorLogCollector collector(server, store);
    Check(collector.CollectCycle() == 1);
    Check(store.values[prefix + "Is_accessible"] == "Yes");
    Check(store.values[prefix + "Total_size"] == std::to_string(text.size()));
    const int64_t size64 = static_cast<int64_t>(text.size());
    const int64_t was = previous < 0 ? 0 : previous;
    std::string read;
    if (size64 != was)
        read = was < size64 ? text.substr(static_cast<size_t>(was)) : text;
    Check(store.values[prefix + "Size_changed"] == (size64 == was ? "No" : "Yes"));
    Check(collector.GetLastErrors() == ExpectedErrors(read));

    std::string tail;
    ErrorLogCollector::TailErrorText(collector.GetLastErrors(), tail, ErrorLogCollector::kMaxLastErrorChars);
    const std::string& all = collector.GetLastErrors();
    Check(tail.size() <= ErrorLogCollector::kMaxLastErrorChars);
    Check(tail.size() <= all.size() && all.compare(all.size() - tail.size(), tail.size(), tail) == 0);
    // Stored without zero bytes, which would end the stored text.
    std::string shown;
    for (char c : tail)
        if (c)
            shown += c;
    qxString escaped;
    escaped.SetAs(shown.data(), static_cast<int>(shown.size()));
    escaped.EscapeHTML(0);
    Check(store.values[prefix + "Last_error"] == std::string(escaped.GetText(), escaped.GetLength()));
    if (size64 != was)
        Check(collector.GetBytesReadForTest() == static_cast<int64_t>(read.size()));

    // The same bytes as a Cloud Logging page.
    std::string pageText, last;
    qxString error;
    const int parsed = ErrorLogCollector::ParseGcsLogEntries(text.c_str(), pageText, last, error);
    Check(parsed == 1 || error.GetLength() > 0);
    return 0;
}
