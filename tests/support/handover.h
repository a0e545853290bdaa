// SPDX-License-Identifier: MIT
// The hand-over policy of a service as docs/concurrency.md states it, the
// bounds of the tests that wait for it. Written out here on purpose, not
// taken from the library: a test whose bound comes from here fails when
// the library's numbers change and the documents do not.
#pragma once

// The numbers that scenario lines of the tests' tables need as text too.
#define TQTEST_LEFT_LOCK_PAUSES 1000
#define TQTEST_LOCK_ATTEMPTS 1001
#define TQTEST_TEXT(number) TQTEST_TEXT_(number)
#define TQTEST_TEXT_(number) #number

namespace tqtest {
namespace handover {

// One wait for the device's semaphore.
constexpr int kWaitMs = 100;
// Failed waits between two idle checks: an idle check at every 51st.
constexpr int kWaitsBetweenIdleChecks = 50;
// Idle checks in a row, with no holder of the library seen, that force
// the open.
constexpr int kForcingStrikes = 3;
// A forced open comes after three idle checks of 51 waits each (15.3 s);
// the 50 failed waits between two checks take 15 s at least.
constexpr double kForcedOpenSeconds =
    kForcingStrikes * (kWaitsBetweenIdleChecks + 1) * kWaitMs / 1000.0;
constexpr double kForcedOpenAtLeastSeconds =
    kForcingStrikes * kWaitsBetweenIdleChecks * kWaitMs / 1000.0;
// Pauses while a finished service keeps its lock, then the takeover.
constexpr int kLeftLockPauses = TQTEST_LEFT_LOCK_PAUSES;
// CMD_LOCK attempts before an open fails.
constexpr int kLockAttempts = TQTEST_LOCK_ATTEMPTS;
// Polls of the device's work, 100 ms apart, before a close says that the
// device is still running after a minute.
constexpr int kClosePolls = 601;

}  // namespace handover
}  // namespace tqtest
