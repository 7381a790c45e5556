// The crash-report file of a real server run: pre-created at start in the configuration
// directory, gone again after a normal stop; the dumps of earlier runs are tidied.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/service/qorval_run.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char kStarted[] = "Msg:Qorval Started!\n";

std::string Dump(int number) {
    char name[64];
    snprintf(name, sizeof name, "Qorval 8.9.7 Dump_%03d.dmp", number);
    return name;
}

std::set<std::string> DumpFiles(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.find(".dmp") != std::string::npos || name.find(" Dump_") != std::string::npos) names.insert(name);
    }
    return names;
}

struct DumpCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> before;  // name, content
    std::string whileRunning;                                 // the pre-created file
    std::set<std::string> afterStop;
};

TEST(CrashDumpFiles, NormalRunLeavesNoDumpAndTidiesEarlierOnes) {
    const DumpCase cases[] = {
        {"first run", {}, Dump(0), {}},
        {"earlier crash kept, empty dump removed, hidden one kept",
         {{Dump(0), "Qorval 8.9.7 crash report\n"}, {Dump(5), ""}, {".old.dmp", ""}},
         Dump(1),
         {Dump(0), ".old.dmp"}},
    };
    for (const DumpCase& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::AppDataDir appData;
        appData.ListenOnFreePort();
        for (const auto& file : c.before) std::ofstream(appData.ConfigDir() + "/" + file.first) << file.second;

        qvtest::QorvalProcess qorval(appData, {});
        ASSERT_TRUE(qorval.Started());
        ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), kStarted, 30s)) << appData.ReadMainLog();
        const std::string dump = appData.ConfigDir() + "/" + c.whileRunning;
        EXPECT_TRUE(fs::is_regular_file(dump)) << dump;
        EXPECT_EQ(0u, fs::file_size(dump));
        EXPECT_EQ(0600u, qvtest::Mode(dump));
        std::set<std::string> running = c.afterStop;
        running.insert(c.whileRunning);
        EXPECT_EQ(running, DumpFiles(appData.ConfigDir()));

        qorval.Signal(SIGTERM);
        ASSERT_TRUE(qorval.WaitExit(20s));
        EXPECT_EQ(0, qorval.ExitCode());
        EXPECT_EQ(c.afterStop, DumpFiles(appData.ConfigDir()));
        EXPECT_EQ(std::string::npos, appData.ReadMainLog().find("crashed!")) << appData.ReadMainLog();
    }
}

}  // namespace
