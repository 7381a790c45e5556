// The cloud clients' text readers: ParseSkyOSDetails over 5 MB of Prometheus text (goal: 20 MB/s
// or more on one core, the line pattern compiled once per call) and the RDS list reader over an
// answer of 1,000 log files. Both report bytes per second.
#include <string>

#include <benchmark/benchmark.h>

#include "src/qxdictionary.h"
#include "src/qxrdsclient.h"
#include "src/qxskyclient.h"

namespace {

// About 5 MB of metric lines of a few servers, with the HELP and TYPE comments of each metric.
std::string PrometheusText()
{
    static const char* const kMetrics[] = {"mariadb_server_memory_rss", "mariadb_server_disk_used_bytes",
                                           "mariadb_server_cpu", "mariadb_global_status_threads_connected",
                                           "mariadb_server_network_receive_bytes_total"};
    std::string text;
    text.reserve(5u << 20);
    // The size is checked before each line, so the text ends with a whole line, at or just past
    // 5,242,880 bytes.
    for (int i = 0; text.size() < (5u << 20); ++i) {
        const char* metric = kMetrics[i % 5];
        if (i % 200 == 0)
            text += std::string("# HELP ") + metric + " A figure of the service.\n# TYPE " + metric + " gauge\n";
        text += metric;
        // The moduli, taken with the five metric names, repeat only after 115,500 lines. At well
        // over 100 bytes a line the text ends long before that, so no two lines share both metric
        // and labels.
        text += "{device=\"/dev/nvme" + std::to_string(i % 4) + "n1\",namespace=\"ns" + std::to_string(i % 3) +
                "\",server_name=\"server-" + std::to_string(i % 7) + "\",service_name=\"dbpgf" +
                std::to_string(10000 + i % 11) + "\",instance=\"10.0.0." + std::to_string(i % 250) + ":9100\"} ";
        // Odd lines carry integers too large for a signed 32-bit int (i = 7 gives 3000000007),
        // even ones a short fraction (i = 1002 gives 2.25), so both number forms are parsed.
        text += (i % 2) ? std::to_string(3000000000ll + i) : std::to_string(i % 1000) + ".25";
        // Adding 100 keeps the suffix at three digits, so every timestamp has 13: i = 5 gives
        // 1714557600105.
        text += " 1714557600" + std::to_string(100 + i % 900) + "\n";
    }
    return text;
}

std::string RdsListAnswer(int files)
{
    std::string xml = "<DescribeDBLogFilesResponse xmlns=\"http://rds.amazonaws.com/doc/2014-09-01/\">"
                      "<DescribeDBLogFilesResult><DescribeDBLogFiles>";
    for (int i = 0; i < files; ++i) {
        // Day (10 to 29) and hour (10 to 23) start at 10 to stay two digits without padding; the
        // trailing i keeps each name unique. For i = 25 the name ends in 2024-05-11.21.25 and the
        // size is 1925.
        xml += "<DescribeDBLogFilesDetails><LastWritten>1714557600000</LastWritten><LogFileName>"
               "slowquery/mysql-slowquery.log.2024-05-" +
               std::to_string(10 + i / 24 % 20) + "." + std::to_string(10 + i % 14) + "." + std::to_string(i) +
               "</LogFileName><Size>" + std::to_string(1000 + i * 37) + "</Size></DescribeDBLogFilesDetails>";
    }
    return xml + "</DescribeDBLogFiles><Marker>next-page</Marker></DescribeDBLogFilesResult>"
                 "<ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></DescribeDBLogFilesResponse>";
}

void BM_ParseSkyOSDetails(benchmark::State& state)
{
    // Built once before the loop, so generating the text is not timed.
    const std::string text = PrometheusText();
    qxString answer;
    answer.SetAs(text.data(), static_cast<int>(text.size()));
    for (auto _ : state) {
        // A fresh list each pass keeps samples from piling up; its construction and destruction
        // are part of the measured time.
        SkyMetricSampleList list;
        qxString error;
        if (!ParseSkyOSDetails(answer, error, list) || list.Count() == 0) {
            state.SkipWithError("nothing parsed");
            break;
        }
        benchmark::DoNotOptimize(list.Count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseSkyOSDetails)->Unit(benchmark::kMillisecond);

void BM_ReadRdsLogList(benchmark::State& state)
{
    const std::string xml = RdsListAnswer(1000);
    for (auto _ : state) {
        qxDictionary files(0, qxDictionary::DeleteEntry);
        qxString marker;
        // Demanding exactly the 1,000 generated entries keeps a partial read from passing as a
        // fast one.
        if (ReadRdsLogListAnswer(xml.c_str(), files, marker) != 1 || files.Count() != 1000) {
            state.SkipWithError("list not read");
            break;
        }
        benchmark::DoNotOptimize(files.Count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_ReadRdsLogList)->Unit(benchmark::kMicrosecond);

}  // namespace
