// The web objects' names for the base library's lock guards.
#pragma once

#include "src/qxlockguard.h"

using ReadGuard = qxReadGuard;
using WriteGuard = qxWriteGuard;
