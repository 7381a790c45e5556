// Parse plus GetText of a settings document of about 10 KB (notification rules, cloud
// credentials and a server list). Goal: 20 MB/s or more on one core.
#include <string>

#include <benchmark/benchmark.h>

#include "src/qxjson.h"

namespace {

// Both loops end each element with a comma and a newline, so an empty object has to follow the
// last one to keep each array valid JSON. Rule 3, for example, gets interval 180 and threshold
// 3.25.
std::string SettingsDocument()
{
    std::string text = "{\n  \"rules\": [\n";
    for (int i = 0; i < 20; ++i) {
        text += "    {\"name\": \"rule " + std::to_string(i) +
                "\", \"level\": \"critical\", \"to_email\": \"ops" + std::to_string(i) +
                "@example.com\", \"channels\": [\"mail\", \"slack\", \"pagerduty\"], \"interval\": " +
                std::to_string(60 * i) + ", \"enabled\": true, \"threshold\": " + std::to_string(i) + ".25},\n";
    }
    text += "    {}\n  ],\n  \"servers\": [\n";
    for (int i = 0; i < 70; ++i) {
        text += "    {\"id\": " + std::to_string(1000 + i) + ", \"host\": \"db" + std::to_string(i) +
                ".internal\", \"port\": 3306, \"tags\": \"prod,eu\", \"ssl\": false},\n";
    }
    text += "    {}\n  ],\n  \"cloud\": {\"region\": \"eu-west-1\", \"key\": \"AKIAEXAMPLEKEY\", "
            "\"note\": \"escaped \\\"quote\\\" and \\u00e9\"}\n}\n";
    return text;
}

void BM_ParseAndGetText(benchmark::State& state)
{
    const std::string text = SettingsDocument();
    qxString out;
    for (auto _ : state) {
        // A new document per iteration puts its construction and destruction inside the timing,
        // while the output string outlives the loop.
        qxJson doc;
        if (!doc.Parse(text.data(), static_cast<int>(text.size()))) {
            state.SkipWithError("parse failed");
            break;
        }
        doc.GetText(out);
        benchmark::DoNotOptimize(out.GetText());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseAndGetText);

}  // namespace
