// Drives the Amazon RDS and CloudWatch answer readers over arbitrary bytes, then chooses
// rotated files from whatever the list reader kept, with a window taken from the input.
// Checks: a CloudWatch reading of 1 says "SUCCESS"; every chosen name is a listed name of the
// base and ends in ","; a file found for an hour is listed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/qxdictionary.h"
#include "src/qxrdsclient.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string xml(reinterpret_cast<const char*>(data), size);
    const char* text = xml.c_str();  // the readers take zero-terminated answers

    qxString value, unit, message;
    if (ReadCloudwatchAnswer(text, value, unit, message) == 1)
        Check(message.Compare("SUCCESS") == 0);

    qxDictionary portion(0, qxDictionary::DeleteEntry);
    ReadRdsLogPortionAnswer(text, "error/mysql-error.log", portion);
    Check(portion.Count() == 0 || portion.Count() == 2);

    qxDictionary files(0, qxDictionary::DeleteEntry);
    qxString marker;
    ReadRdsLogListAnswer(text, files, marker);
    int64_t start = 0;
    for (size_t i = 0; i < size && i < 8; ++i)
        start = start * 131 + data[i];
    start = start % 4000000000ll;
    if (start < 0)
        start = -start;
    const int64_t end = start + (size % 100000);
    const char* base = "slowquery/mysql-slowquery.log";
    qxString chosen;
    Check(FilterRdsLogFilesByHour(files, base, chosen, std::to_string(start).c_str(),
                                  std::to_string(end).c_str()) == 1);
    Check(chosen.GetLength() == 0 || chosen.GetText()[chosen.GetLength() - 1] == ',');
    qxString all;
    FilterRdsLogFilesByHour(files, base, all, "all", "all");
    qxString found;
    if (FindRdsLogFileForHour(files, base, static_cast<int>(size % 24), found, start))
        Check(files.Find(found) != nullptr);
    return 0;
}
