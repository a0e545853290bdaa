// SPDX-License-Identifier: MIT
// The hand-over policy of a service: how long a process waits for the
// device's semaphore and lock, how often it looks, and when it gives up or
// takes over. docs/concurrency.md states these numbers and the other
// documents point there; tests take their bounds from
// tests/support/handover.h, which spells them out again on purpose.
#pragma once

#include <unistd.h>

struct HandOver {
    // ---- the semaphore (xServiceOpen, phase 1; src/os/host_event_queue.cpp)
    // One wait for this object's turn and the token.
    static constexpr long long kWaitStepNs = 100LL * 1000 * 1000;
    // Failed waits before the rescan: with the waits themselves, a minute.
    static constexpr int kWaitsBeforeRescan = 600;
    // Failed waits between two idle checks: an idle check at every 51st.
    static constexpr int kWaitsBetweenIdleChecks = 50;
    // Idle checks in a row, with no holder of the library seen, that claim
    // the semaphore (3 x 51 waits: about 15.3 s).
    static constexpr int kForcingStrikes = 3;
    // A place in the queue whose byte nobody locks for this long belongs to
    // a waiter that died; the others pass it by.
    static constexpr long long kDeadPlaceGraceNs = 200LL * 1000 * 1000;
    // How often a waiter looks again at a lock that another description
    // holds.
    static constexpr long long kLockPollNs = 5LL * 1000 * 1000;
    // How long a turn waits for a glibc peer asleep on the token.
    static constexpr long long kGiveWayNs = 2LL * 1000 * 1000;

    // ---- the device lock (xServiceOpen, phases 2 and 3)
    // Pauses while a finished service of another process keeps its lock.
    static constexpr int kLeftLockPauses = 1000;
    // CMD_LOCK attempts before the open fails.
    static constexpr int kLockAttempts = 1001;
    static constexpr useconds_t kShortPauseUs = 10;

    // ---- inside a service
    // Pause between the polls of a call or a vendor get request that waits
    // for the device to finish.
    static constexpr useconds_t kWorkPollPauseUs = 10;

    // ---- the end of a service (xServiceClose)
    // Polls of the device's work, 100 ms apart, between two "still
    // running" lines: 601 polls, a minute.
    static constexpr int kClosePolls = 600;
    static constexpr useconds_t kClosePauseUs = 100000;

    // ---- a broken link inside a service
    // Reconnections to the service's own device before it gives up.
    static constexpr int kReconnections = 3;
};
