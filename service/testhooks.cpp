// The two forms of the test hooks: with QV_TEST_HOOKS defined the environment is read, without
// it nothing is (the server as shipped).
#include "service/testhooks.h"

#include <cstdlib>

const char* GetTestHook(TestHook hook) {
#ifdef QV_TEST_HOOKS
    const char* name = nullptr;
    switch (hook) {
    case TestHook::kStallStop: name = "QORVAL_TEST_STALL_STOP"; break;
    case TestHook::kStartupDelayMs: name = "QORVAL_TEST_STARTUP_DELAY_MS"; break;
    case TestHook::kCloudObjects: name = "QORVAL_TEST_CLOUD_OBJECTS"; break;
    }
    const char* value = name ? getenv(name) : nullptr;
    return value && *value ? value : nullptr;
#else
    (void)hook;
    return nullptr;
#endif
}
