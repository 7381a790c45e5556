// The collection tests' name of the shared throwaway MariaDB (tests/common/throwaway_mariadb.h).
#pragma once

#include "tests/common/throwaway_mariadb.h"

namespace collecttest {
using qvtest::ThrowawayMariaDB;
}  // namespace collecttest
