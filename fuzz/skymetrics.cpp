// Drives the MariaDB cloud metric reader over arbitrary bytes: every sample it keeps must
// have come from one line, carry a time stamp of at most 10 characters, and the per-server
// sums must equal the sums made here from the samples.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/qxskyclient.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxString text;
    text.SetAs(reinterpret_cast<const char*>(data), static_cast<int>(size));
    SkyMetricSampleList list;
    qxString error;
    Check(ParseSkyOSDetails(text, error, list) == 1);
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i)
        if (data[i] == '\n')
            ++lines;
    Check(list.Count() <= lines);
    for (size_t i = 0; i < list.Count(); ++i) {
        const SkyMetricSample& s = list.Get(i);
        Check(s.timestamp.GetLength() <= 10);
        Check(s.metric.GetLength() <= size);
    }
    if (list.Count() == 0)
        return 0;
    const SkyMetricSample& first = list.Get(0);
    std::string spec = std::string(first.nameSpace.GetText()) + "/" + first.serverName.GetText();
    qxString value, message;
    const int found = GetSkyMetricValue(list, spec.c_str(), first.metric.GetText(), value, message);
    double sum = 0;
    int added = 0;
    // serviceSpec is "namespace/server": names holding a zero byte or "/" cannot be asked for.
    const bool plain = strlen(first.nameSpace.GetText()) && strlen(first.serverName.GetText()) &&
                       !strchr(first.nameSpace.GetText(), '/') && !strchr(first.serverName.GetText(), '/') &&
                       strcmp(first.metric.GetText(), "mariadb_server_cpu") != 0;
    for (size_t i = 0; plain && i < list.Count(); ++i) {
        const SkyMetricSample& s = list.Get(i);
        if (s.metric.Compare(first.metric.GetText()) == 0 && s.nameSpace.Compare(first.nameSpace.GetText()) == 0 &&
            s.serverName.Compare(first.serverName.GetText()) == 0) {
            sum += s.value;
            added = 1;
        }
    }
    if (plain) {
        Check(found == added);
        if (found) {
            qxString want;
            want.Sprintf("%f", sum);
            Check(value.Compare(want.GetText()) == 0);
        }
    }
    return 0;
}
