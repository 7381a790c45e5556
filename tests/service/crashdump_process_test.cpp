// The crash-report file of a real server run: none is made while the server runs or after a
// normal stop (only a crash makes one); the empty dumps of earlier runs are tidied at start.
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
    std::set<std::string> afterStart;  // also after the stop
};

TEST(CrashDumpFiles, NormalRunMakesNoDumpAndTidiesEarlierOnes) {
    const DumpCase cases[] = {
        {"first run", {}, {}},
        {"earlier crash kept, empty dump removed, hidden one kept",
         {{Dump(0), "Qorval 8.9.7 crash report\n"}, {Dump(5), ""}, {".old.dmp", ""}},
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
        EXPECT_EQ(c.afterStart, DumpFiles(appData.ConfigDir()));

        qorval.Signal(SIGTERM);
        ASSERT_TRUE(qorval.WaitExit(20s));
        EXPECT_EQ(0, qorval.ExitCode());
        EXPECT_EQ(c.afterStart, DumpFiles(appData.ConfigDir()));
        EXPECT_EQ(std::string::npos, appData.ReadMainLog().find("crashed!")) << appData.ReadMainLog();
    }
}

}  // namespace
