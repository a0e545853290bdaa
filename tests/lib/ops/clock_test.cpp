// SPDX-License-Identifier: MIT
// Services with clocks past the range of 32-bit seconds: the wall clock
// reads a date after January 2038 and the monotonic clock a time past
// 2^32 s. This executable defines clock_gettime (under every name the
// C library gives it in this build) and the library binds to it; only the
// library's own calls see the shifted clocks. A 32-bit library with a
// 32-bit time_t gets EOVERFLOW from the old entry point, as it would from
// the C library, and its service waits lose their time base.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "boundary.h"
#include "ops_support.h"

namespace {

constexpr long long kWallShift = 1LL << 31;       // past 19 January 2038
constexpr long long kMonotonicShift = 1LL << 32;  // past 2^32 s of uptime

std::atomic<long> g_shifted_reads{0};

long long ShiftOf(clockid_t id) {
    switch (id) {
        case CLOCK_REALTIME:
        case CLOCK_REALTIME_COARSE:
        case CLOCK_TAI:
            return kWallShift;
        case CLOCK_MONOTONIC:
        case CLOCK_MONOTONIC_RAW:
        case CLOCK_MONOTONIC_COARSE:
        case CLOCK_BOOTTIME:
            return kMonotonicShift;
        default:
            return 0;
    }
}

using Clock64 = int (*)(clockid_t, struct timespec*);

#if defined(__i386__) && defined(_TIME_BITS) && _TIME_BITS == 64
#define CLOCK64_NAME "__clock_gettime64"
#else
#define CLOCK64_NAME "clock_gettime"
#endif
static_assert(sizeof(time_t) == 8, "the tests are built with a 64-bit time_t");

interpose::Next g_clock{CLOCK64_NAME, {nullptr}};

int RealClock(clockid_t id, struct timespec* ts) {
    return g_clock.Get<Clock64>()(id, ts);
}

int ShiftedClock(clockid_t id, struct timespec* ts, const void* pc) {
    int r = RealClock(id, ts);
    if (r == 0 && interpose::FromLibrary(pc)) {
        ts->tv_sec += ShiftOf(id);
        g_shifted_reads.fetch_add(1, std::memory_order_relaxed);
    }
    return r;
}

}  // namespace

extern "C" {

int TestClock64(clockid_t id, struct timespec* ts) __asm__(CLOCK64_NAME);
int TestClock64(clockid_t id, struct timespec* ts) {
    return ShiftedClock(id, ts, __builtin_return_address(0));
}

#if defined(__i386__) && defined(_TIME_BITS) && _TIME_BITS == 64
// The entry point of 32-bit seconds, for code built without a 64-bit time_t.
struct Timespec32 {
    int32_t tv_sec;
    int32_t tv_nsec;
};
int TestClock32(clockid_t id, Timespec32* ts) __asm__("clock_gettime");
int TestClock32(clockid_t id, Timespec32* ts) {
    struct timespec t;
    int r = ShiftedClock(id, &t, __builtin_return_address(0));
    if (r != 0) {
        return r;
    }
    if (t.tv_sec > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    ts->tv_sec = static_cast<int32_t>(t.tv_sec);
    ts->tv_nsec = static_cast<int32_t>(t.tv_nsec);
    return 0;
}
#endif

}  // extern "C"

namespace opstest {
namespace {

class Clock2038 : public DeviceTest {
    // Vendor work of a few milliseconds keeps each service open long
    // enough for the others to wait for it.
    std::string Scenario() const override { return "device sg0 vendor_work=3000,3000\n"; }
};

constexpr int kWorkers = 4;
constexpr int kRounds = 8;

// The library reads a clock only while it waits for the semaphore, so the
// workers connect, say so on `ready`, and start their services together
// when the parent closes `gate`, to meet each other's services.
int Worker(int index, int ready, int gate) {
    TqUSB& dev = LastingDevice();
    bool connected = dev.ConnectToDevice(0) == 1;
    // A worker that failed says so too, so the parent never waits for it.
    char c = connected ? 'r' : 'x';
    if (write(ready, &c, 1) != 1) {
        return 15;
    }
    if (!connected) {
        return 11;
    }
    while (read(gate, &c, 1) < 0 && errno == EINTR) {
    }
    const unsigned char code = static_cast<unsigned char>(0x20 + index);
    for (int round = 0; round < kRounds; ++round) {
        uint8_t data[24];
        for (size_t i = 0; i < sizeof(data); ++i) {
            data[i] = static_cast<uint8_t>(index * 64 + round * 3 + i);
        }
        if (dev.VenderCmd_SetData(code, data, sizeof(data)) != 1) {
            return 12;
        }
        uint8_t back[sizeof(data)] = {};
        if (dev.VenderCmd_GetData(code, back, sizeof(back)) != 1 ||
            std::memcmp(back, data, sizeof(data)) != 0) {
            return 13;
        }
    }
    return g_shifted_reads.load() > 0 ? 0 : 14;
}

TEST_F(Clock2038, ContendedServicesRunWithTheClocksPastThirtyTwoBitSeconds) {
    Trace::Enable();
    int ready[2];
    int gate[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> workers;
    for (int i = 0; i < kWorkers; ++i) {
        pid_t pid = Spawn([i, &ready, &gate] {
            close(ready[0]);
            close(gate[1]);
            return Worker(i, ready[1], gate[0]);
        });
        ASSERT_GT(pid, 0);
        workers.push_back(pid);
    }
    close(ready[1]);
    close(gate[0]);
    // Every worker has connected, or failed to.
    char c;
    for (int n = 0; n < kWorkers && read(ready[0], &c, 1) == 1; ++n) {
    }
    close(ready[0]);
    close(gate[1]);
    // 14: the worker's library never read a clock (it never had to wait).
    // Which workers wait is up to the scheduler, but some must have, or
    // the shift proved nothing.
    int waited = 0;
    for (size_t i = 0; i < workers.size(); ++i) {
        int status = Reap(workers[i]);
        EXPECT_TRUE(status == 0 || status == 14) << "worker " << i << " ended with " << status;
        waited += status == 0 ? 1 : 0;
    }
    EXPECT_GT(waited, 0);
    ExpectSerialisedServices(sim(), uint64_t{kWorkers} * kRounds * 2);
    EXPECT_EQ(SemValue(), 1);
    // Nobody gave up waiting or forced the semaphore.
    for (const std::string& line : Trace::Lines()) {
        EXPECT_EQ(line.find("[MsdcTqHost]"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace opstest
