// SPDX-License-Identifier: MIT
// Kill: a process that runs mixed operations is killed with SIGKILL at a
// random moment (fixed seeds), 50 times in all; right after each kill
// another process's service on that device must complete, correctly and
// within the bound of the library's recovery:
//  - the semaphore was free after the kill (the victim died outside a
//    service, or between posting and its next wait): the service opens at
//    once, or after clearing a device lock left behind (at most 1000
//    pauses of the lock wait), well below 2 s;
//  - the victim died holding the semaphore: the kernel dropped its locks, so
//    the open knows the recorded holder is gone and claims the semaphore as
//    soon as the device reports no service running, plus the passing of the
//    dead waiter's place in the queue (0.2 s) and the clearing of a lock
//    left behind: below 2 s. Only a victim killed between taking the token
//    and recording itself leaves no record; then the open forces its way
//    as for a holder of another implementation, after three idle checks one
//    every 51 failed waits of 100 ms (15.3 s). The library counts waits,
//    not seconds, and a loaded host stretches every one of the 153 by its
//    scheduling (20.4 s measured at a load of 12), so the bound is twice
//    that: well before the minute after which a waiter rescans, which is
//    what a lost recovery would show.
// A second service right after must be quick, and the semaphore must be
// back at 1.
//
// The 50 kills run in parallel: each of the 10 cases (TEST_P, own
// simulator, run side by side by ctest) has 5 devices with one victim and
// one survivor each.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "handover.h"  // tests/support
#include "robust_support.h"

namespace robust {
namespace {

constexpr int kDevices = 5;
constexpr uint32_t kEcho = tqsim::kProcEcho;

// The victim: connects, reports ready, then runs operations until killed.
int Victim(int sg, uint64_t seed, int ready_fd) {
    Link link(sg);
    TqUSB* dev = link.Get();
    if (dev == nullptr) {
        return 2;
    }
    char c = 1;
    if (write(ready_fd, &c, 1) != 1) {
        return 3;
    }
    Rng rng(seed);
    std::vector<uint8_t> buffer(0x12000);
    for (;;) {
        dev = link.Get();
        if (dev == nullptr) {
            return 4;
        }
        uint32_t address = 0x00200000 + rng.Below(0x10000);
        uint32_t length = rng.Below(static_cast<uint32_t>(buffer.size()));
        uint8_t arg[64] = {};
        switch (rng.Below(6)) {
            case 0:
                dev->Write(address, length, buffer.data());
                break;
            case 1:
                dev->Read(address, length, buffer.data());
                break;
            case 2:
                dev->Call(kEcho, arg, sizeof(arg));
                break;
            case 3:
                dev->GetProcAddress("echo");
                break;
            case 4:
                dev->VenderCmd_SetData(0x11, arg, sizeof(arg));
                break;
            case 5:
                dev->VenderCmd_GetData(0x11, arg, sizeof(arg));
                break;
        }
    }
}

struct Survivor {
    int sg = 0;
    int semaphore_after_kill = -2;
    bool lock_held_after_kill = false;
    int first_result = 0;
    bool first_echo_ok = false;
    double first_seconds = 0;
    int second_result = 0;
    double second_seconds = 0;
    int semaphore_at_end = -2;
};

// One service right after the kill, then another.
void Survive(Survivor* s) {
    TqUSB dev;
    if (!dev.ConnectToDevice(s->sg)) {
        return;
    }
    uint8_t arg[64];
    for (int i = 0; i < 64; ++i) {
        arg[i] = static_cast<uint8_t>(i * 7 + s->sg);
    }
    uint8_t sent[64];
    memcpy(sent, arg, sizeof(arg));
    auto start = Clock::now();
    s->first_result = dev.Call(kEcho, arg, sizeof(arg));
    s->first_seconds = SecondsSince(start);
    s->first_echo_ok = memcmp(arg, sent, sizeof(arg)) == 0;
    start = Clock::now();
    s->second_result = dev.Call(kEcho, arg, sizeof(arg));
    s->second_seconds = SecondsSince(start);
    // Before the object's destructor unlinks the name.
    if (dev.m_hEvent != nullptr) {
        s->semaphore_at_end = tqsim::Control::SemaphoreValueByName(dev.m_szEventName);
    }
}

class Kill : public testing::TestWithParam<int> {};

TEST_P(Kill, ServicesRecoverAfterAProcessIsKilledAtARandomPoint) {
    const int round = GetParam();
    tqsim::Control sim;
    std::string scenario;
    for (int d = 0; d < kDevices; ++d) {
        scenario += "device sg" + std::to_string(d) + "\n";
    }
    sim.LoadScenario(scenario);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> victims;
    for (int d = 0; d < kDevices; ++d) {
        uint64_t seed = 1000 + static_cast<uint64_t>(round) * kDevices + d;
        pid_t pid = Spawn([d, seed, &ready] {
            close(ready[0]);
            return Victim(d, seed, ready[1]);
        });
        ASSERT_GT(pid, 0);
        victims.push_back(pid);
    }
    close(ready[1]);
    for (int d = 0; d < kDevices; ++d) {
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1) << "a victim could not connect";
    }
    close(ready[0]);

    // Kill each victim after its own random delay of 1 to 40 ms.
    Rng rng(static_cast<uint64_t>(round) + 77);
    std::vector<std::pair<int, int>> schedule;  // (delay in microseconds, device)
    for (int d = 0; d < kDevices; ++d) {
        schedule.push_back({1000 + static_cast<int>(rng.Below(39000)), d});
    }
    std::sort(schedule.begin(), schedule.end());
    auto start = Clock::now();
    for (const auto& [delay, d] : schedule) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(delay));
        kill(victims[d], SIGKILL);
    }
    for (pid_t pid : victims) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "a victim ended before it was killed, status " << status;
    }

    std::vector<Survivor> survivors(kDevices);
    for (int d = 0; d < kDevices; ++d) {
        survivors[d].sg = d;
        survivors[d].semaphore_after_kill = tqsim::Control::SemaphoreValue(d);
        survivors[d].lock_held_after_kill = sim.State(d).lock_held;
    }
    std::vector<std::thread> threads;
    for (int d = 0; d < kDevices; ++d) {
        threads.emplace_back(Survive, &survivors[d]);
    }
    for (auto& t : threads) {
        t.join();
    }

    int inside = 0;
    for (const Survivor& s : survivors) {
        bool held = s.semaphore_after_kill == 0;
        inside += held ? 1 : 0;
        printf(
            "sg%d: semaphore %d, device lock %s after the kill; next service %d in %.3f s, "
            "then %d in %.3f s\n",
            s.sg, s.semaphore_after_kill, s.lock_held_after_kill ? "held" : "free", s.first_result,
            s.first_seconds, s.second_result, s.second_seconds);
        EXPECT_TRUE(s.semaphore_after_kill == 0 || s.semaphore_after_kill == 1) << "sg" << s.sg;
        EXPECT_EQ(s.first_result, 1) << "sg" << s.sg;
        EXPECT_TRUE(s.first_echo_ok) << "sg" << s.sg;
        if (held) {
            EXPECT_TRUE(s.first_seconds < 2.0 ||
                        (s.first_seconds > tqtest::handover::kForcedOpenAtLeastSeconds &&
                         s.first_seconds < 2 * tqtest::handover::kForcedOpenSeconds))
                << "sg" << s.sg << ": " << s.first_seconds << " s";
        } else {
            EXPECT_LT(s.first_seconds, 2.0) << "sg" << s.sg;
        }
        EXPECT_EQ(s.second_result, 1) << "sg" << s.sg;
        EXPECT_LT(s.second_seconds, 1.0) << "sg" << s.sg;
        EXPECT_EQ(s.semaphore_at_end, 1) << "sg" << s.sg;
        EXPECT_EQ(sim.State(s.sg).counters.overlapping_services, 0u) << "sg" << s.sg;
    }
    printf("round %d: %d of %d kills inside a held semaphore\n", round, inside, kDevices);
}

INSTANTIATE_TEST_SUITE_P(FiftyKills, Kill, testing::Range(0, 10));

}  // namespace
}  // namespace robust
