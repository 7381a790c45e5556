// CounterMgr: the instance's life.
#include "counters/countermgr.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxlogger.h"
#include "tests/common/testenv.h"
#include "tests/counters/counters_fixture.h"

namespace fs = std::filesystem;

namespace {

// Created on the start-up path; a first use after the stop routine destroyed it is a fault
// in debug builds.
TEST(CounterMgrInstance, FirstUseAfterStartUpIsAFault) {
    CounterMgr* created = CounterMgr::CreateInstance();
    EXPECT_EQ(created, CounterMgr::CreateInstance());
    EXPECT_EQ(created, CounterMgr::GetInstance());
    EXPECT_EQ(1, created->Initialize());
    CounterMgr::DestroyInstance();
    EXPECT_DEBUG_DEATH(CounterMgr::GetInstance(), "CounterMgr used before start-up created it");
    CounterMgr::DestroyInstance();
}

}  // namespace
