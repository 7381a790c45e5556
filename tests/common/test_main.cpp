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
    // Exit status 77 when every selected case was skipped (a missing peer outside CI, a
    // locale the machine lacks): ctest then reports the test as skipped, never as passed.
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (result == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0) result = 77;
    if (!appData.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(appData, ec);
    }
    return result;
}
