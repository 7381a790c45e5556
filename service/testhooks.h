// Environment hooks for tests. This header's one function is compiled twice (service/testhooks.cpp):
// the test programs and the test server qorval-test get the form that reads the environment,
// the server as shipped (qorval) and the tools the form that answers nothing, so they hold
// neither the variables' names nor any code that reads them.
#pragma once

enum class TestHook {
    kStallStop,       // QORVAL_TEST_STALL_STOP=1: the stop routine hangs (the exit watchdog ends it)
    kStartupDelayMs,  // QORVAL_TEST_STARTUP_DELAY_MS=<ms>: the server list loads that much later
    kCloudObjects,    // QORVAL_TEST_CLOUD_OBJECTS=<file>: the cloud objects of a JSON file
};

// The hook's text from the environment; nullptr when it is not set or empty, and always in a
// program built without the test hooks.
const char* GetTestHook(TestHook hook);
