// LoginLockout: the back-off of failed logins per client address; it is also the lock of a
// user, kept per (user, address): from the fifth failure in a row an address is locked for
// 30 s times (failures - 4) after its last failure. Every refused password counts (also for
// names nobody has); a request without a password counts nowhere. A user's failures lock that
// user only at the addresses they came from, so guesses from one place never lock the owner
// out of another.
//
// Within an address the failures are kept per user name (names compared without regard to
// case), and the address's lock comes from their sum: a successful login of one account clears
// only that account's failures at the address, never another's, so logging in with one's own
// account between guesses at someone else's password never resets the count. At most
// kMaxNamesPerAddress names are kept apart per address; failures of further names share one
// count that no login clears.
//
// The address is the connection's peer address. Behind a reverse proxy every client shares the
// proxy's address and so one count.
//
// Above those, one ceiling per user across all addresses: once a user name has had
// kUserCeiling failures within kUserWindowSeconds, logins of that name from addresses it has
// never signed in from are let through one at a time, the next only after a wait that grows by
// kUserStepSeconds with each one let through (at most kUserMaxWaitSeconds); the ones in between
// are refused with the seconds left, unchecked and uncounted. Logins from the addresses the user
// has signed in from go on at once, so guesses spread over many addresses never keep the owner
// out. The wait ends once the failures in the window fall below the ceiling. Which addresses a
// user signed in from is not kept here but in the user's record (User::IsKnownAddress), stored
// with the user and never pushed out by failures of other names; the caller says.
//
// Process-wide, bounded (the entry with the oldest failure is dropped when the table is full),
// in memory only; guarded by one mutex.
#pragma once

#include <cstdint>

class LoginLockout {
public:
    static constexpr int kMaxEntries = 4096;
    static constexpr int kMaxNamesPerAddress = 64;
    // Failures before the first lock; seconds per further failure.
    static constexpr int kFreeFailures = 4;
    static constexpr int kSecondsPerStep = 30;
    // The ceiling per user across addresses.
    static constexpr int kUserCeiling = 50;
    static constexpr int kUserWindowSeconds = 600;
    static constexpr int kUserStepSeconds = 1;
    static constexpr int kUserMaxWaitSeconds = 60;
    static constexpr int kMaxUsers = 4096;

    // The lock of an address at now: 0 when it may try, else the seconds left (at least 1).
    // An empty address is never locked.
    static int RemainingLock(const char* address, int64_t now);
    // One more failure at the address, of the user name (null or empty: a name of its own); it
    // also counts against the user's ceiling.
    static void RecordFailure(const char* address, const char* userName, int64_t now);
    // A successful login or password check of the user name: its failures at the address go;
    // those of other names stay.
    static void Clear(const char* address, const char* userName);
    // The user's ceiling for a login at now, from an address the user has signed in from
    // (fromKnownAddress) or not: 0 when it may be checked (over the ceiling from an unknown
    // address this takes the user's turn, so the next such login waits longer), else the seconds
    // to wait (at least 1). A login let through counts as a failure until EndTurn, which the
    // caller calls once it has recorded the outcome (RecordFailure or Clear), so that logins
    // checked at once cannot all pass the ceiling together.
    static int UserTurn(const char* userName, bool fromKnownAddress, int64_t now);
    static void EndTurn(const char* userName);
    // The user's failures within the window at now (tests).
    static int GetUserFailures(const char* userName, int64_t now);
    // The failures counted for the address (all names).
    static int GetFailures(const char* address);
    // Forgets every address (tests, restart).
    static void Reset();

    // The shared rule: the seconds left of a lock after failures at lastFailure, or 0.
    static int RemainingSeconds(int failures, int64_t lastFailure, int64_t now);
};
