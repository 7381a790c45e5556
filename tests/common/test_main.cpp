// Entry of every test executable: tests run in UTC with the C locale, and code that falls
// back to the default configuration directory writes into a private one, never /var/lib.
#include "tests/common/buildpaths.h"
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C", 1);
    tzset();
    setlocale(LC_ALL, "C");
    if (!getenv("QV_TESTENV_DIR")) setenv("QV_TESTENV_DIR", QV_TESTENV_DEFAULT, 1);
    std::string appData;
    if (!getenv("QORVAL_APPDATA")) {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-test-appdata-XXXXXX";
        if (mkdtemp(tmpl.data())) {
            appData = tmpl;
            setenv("QORVAL_APPDATA", appData.c_str(), 1);
        }
    }
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (!appData.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(appData, ec);
    }
    return result;
}
