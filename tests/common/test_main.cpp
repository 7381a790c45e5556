// Entry of every test executable: tests run in UTC with the C locale.
#include <clocale>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C", 1);
    tzset();
    setlocale(LC_ALL, "C");
    if (!getenv("QV_TESTENV_DIR")) setenv("QV_TESTENV_DIR", QV_TESTENV_DEFAULT, 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
