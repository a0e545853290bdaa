// SPDX-License-Identifier: MIT
// Time in a test: how long since a point of the monotonic clock, and
// waiting for a condition with a limit.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>

namespace tqtest {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline long MillisecondsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Waits until `done` holds, polling every 5 ms for at most `seconds`.
inline bool WaitFor(const std::function<bool()>& done, double seconds) {
    auto start = Clock::now();
    while (!done()) {
        if (SecondsSince(start) > seconds) {
            return false;
        }
        usleep(5000);
    }
    return true;
}

}  // namespace tqtest
