// The WAL of a connection kept open between rounds, after the write that follows an automatic
// checkpoint: written over in place when it was at the checkpoint's usual size (about 4 MB),
// cut back to the 5 MiB limit when a long round had grown it past that.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

namespace qvtest {

constexpr uintmax_t kKeptWalLimitBytes = uintmax_t(5) << 20;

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
