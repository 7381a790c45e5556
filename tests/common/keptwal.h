// The WAL of a connection kept open between rounds, after the write that follows an automatic
// checkpoint: written over in place when it was at the checkpoint's usual size (256 pages and
// the commit that passed them, about 1.1 MB), cut back to the 1.5 MiB limit when a long round
// had grown it past that.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "src/qxsqlite.h"

namespace qvtest {

constexpr uintmax_t kKeptWalLimitBytes = static_cast<uintmax_t>(qxSQLite::kKeptWalLimitBytes);
// The checkpoint's size in bytes of WAL: past it a commit's checkpoint runs.
constexpr uintmax_t kKeptWalCheckpointBytes = static_cast<uintmax_t>(qxSQLite::kKeptWalCheckpointPages) * 4096;

inline void ExpectKeptWalRestarted(uintmax_t before, uintmax_t after, bool grownPastLimit) {
    if (grownPastLimit) {
        EXPECT_GT(before, kKeptWalLimitBytes);
        EXPECT_EQ(after, kKeptWalLimitBytes);
    } else {
        EXPECT_LT(before, kKeptWalLimitBytes);
        EXPECT_EQ(after, before);
    }
}

}  // namespace qvtest
