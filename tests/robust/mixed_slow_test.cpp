// SPDX-License-Identifier: MIT
// Two minutes each: 32-bit and 64-bit processes on two devices, killed at
// random with faults on the devices; and 64 processes contending for one
// device. The semaphore never exceeds 1, services never overlap, no result
// that reads as success is wrong, and no open is forced beside a living
// holder.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "timing.h"  // tests/support
#include "tqsim_control.h"
#include "worker_support.h"

namespace {

using tqtest::Clock;
using tqtest::SecondsSince;

// Both tests follow one pattern on this fixture: start endless workers, poll them for 120 s while
// sampling the semaphores, then kill them and judge exit statuses, output bytes and the
// simulator's counters. A worker checks its own results, so a wrong one shows up here only as an
// early exit.
class MixedSlow : public worker::BothWordSizesTest {
  protected:
    // Changes the word size every two indices: 0 and 1 run own_, 2 and 3 other_. Plain i % 2 would
    // match the device choice in Spawn() and give each of two devices a single word size.
    const std::string& Program(int i) { return (i / 2) % 2 ? other_ : own_; }
    worker::Process Spawn(int i, int devices) {
        // ROUNDS 0 means the worker never finishes by itself. Its index also selects its vendor
        // code and memory window, so live workers need distinct indices; the codes repeat after
        // 64.
        return worker::Start(Program(i),
                             {"run", std::to_string(i % devices), std::to_string(i), "0"});
    }
    // Highest value of the semaphores seen, sampled between other work.
    void Sample(int devices) {
        // Sampling can miss a brief excess, so a high reading proves a fault but a low one is no
        // proof of its absence.
        for (int d = 0; d < devices; ++d) {
            highest_ = std::max(highest_, tqsim::Control::SemaphoreValue(d));
        }
    }

    std::string own_ = worker::Own(), other_ = worker::Other();
    int highest_ = -1;
};

// A 32-bit glibc program keeps the semaphore for 25 s. The library cannot
// see such a holder, so after three idle checks of an idle device (15.3 s)
// one of its waiters forces its way in, as it must for a program that
// died. When the program posts at last, the count goes no higher than a
// moment above 1: the library's next take leaves it at 0 and its release
// at 1. Its own processes never overlap one another, before or after.
TEST_F(MixedSlow, ALongHoldingGlibcPeerNeverLeavesTheValueAboveOne) {
    sim.LoadScenario("device sg0\n");
    worker::Process peer = worker::Start(worker::I386(), {"glibc-hold", "0", "25000"});
    while (peer.seen.find('h') == std::string::npos) {
        worker::Drain(&peer);
        usleep(2000);
    }
    std::vector<worker::Process> library;
    for (int i = 0; i < 8; ++i) {
        library.push_back(worker::Start(Program(i), {"run", "0", std::to_string(i), "0"}));
    }
    int highest_after_post = 0, above_one_twice = 0, previous = 0;
    const auto start = Clock::now();
    while (SecondsSince(start) < 36.0) {
        worker::Drain(&peer);
        const int value = tqsim::Control::SemaphoreValue(0);
        above_one_twice += previous > 1 && value > 1;
        previous = value;
        if (peer.seen.find('p') != std::string::npos) {
            highest_after_post = std::max(highest_after_post, value);
        }
        usleep(1000);
    }
    for (worker::Process& p : library) {
        kill(p.pid, SIGTERM);
        worker::Finish(&p);
    }
    worker::Finish(&peer);
    EXPECT_EQ(peer.status, 0);
    EXPECT_NE(peer.seen.find('p'), std::string::npos);
    for (const worker::Process& p : library) {
        EXPECT_EQ(p.status, 128 + SIGTERM) << "a result that read as success was wrong";
        EXPECT_GT(worker::CountOf(p.seen, 'o'), 0u);
    }
    EXPECT_EQ(tqsim::Control::SemaphoreForced(0), 1u) << "one forced open, for the peer";
    EXPECT_EQ(above_one_twice, 0);
    EXPECT_LE(highest_after_post, 2);
    tqsim::DeviceState s = sim.State(0);
    EXPECT_EQ(s.counters.overlapping_services, 0u);
    EXPECT_EQ(s.counters.violations, 0u) << s.last_violation;
    EXPECT_LE(tqsim::Control::SemaphoreValue(0), 1);
}

TEST_F(MixedSlow, KillSoakTwentyProcessesTwoDevices) {
    constexpr int kDevices = 2;
    constexpr int kProcesses = 20;
    // The faults mix short and long trouble: 2 lock refusals can be waited out, while 1100 exceed
    // the 1000 pauses of the lock wait. Likewise a 0.3 s delay fits the workers' 2 s time-out and
    // a 3 s delay does not.
    sim.LoadScenario(
        "device sg0\n"
        "device sg1\n"
        "fault sg0 refuse_lock=2 on=lock every=41\n"
        "fault sg1 refuse_lock=1100 on=lock every=4000\n"
        "fault sg0 short=9 on=vfetch every=23\n"
        "fault sg1 short=100 on=memread every=31\n"
        "fault sg1 delay=300000 on=call every=113\n"
        "fault sg1 delay=3000000 on=vget every=2003\n"
        "fault sg0 unplug=150 on=memwrite every=2000\n");
    std::vector<worker::Process> procs;
    for (int i = 0; i < kProcesses; ++i) {
        procs.push_back(Spawn(i, kDevices));
    }
    // The fixed seed repeats the order of victims and gaps, though not the point each victim has
    // reached.
    std::mt19937 rng(20261218);
    std::vector<worker::Process> ended;
    int kills = 0;
    const auto start = Clock::now();
    auto next_kill = Clock::now() + std::chrono::milliseconds(300);
    while (SecondsSince(start) < 120) {
        Sample(kDevices);
        for (worker::Process& p : procs) {
            worker::Drain(&p);
        }
        if (Clock::now() >= next_kill) {
            const int victim = static_cast<int>(rng() % kProcesses);
            kill(procs[victim].pid, SIGKILL);
            // The victim is finished before it is copied, so that the copy has its final status
            // and output, and before its index is reused by the replacement.
            worker::Finish(&procs[victim]);
            ended.push_back(procs[victim]);
            procs[victim] = Spawn(victim, kDevices);
            ++kills;
            next_kill = Clock::now() + std::chrono::milliseconds(150 + rng() % 300);
        }
        usleep(2000);
    }
    for (worker::Process& p : procs) {
        kill(p.pid, SIGKILL);
        worker::Finish(&p);
        ended.push_back(p);
    }
    size_t ok = 0, failed = 0;
    for (const worker::Process& p : ended) {
        // SIGKILL gives 137; a worker that catches a wrong result exits with 3.
        EXPECT_EQ(p.status, 128 + SIGKILL) << p.program << " ended on its own: a wrong result";
        ok += worker::CountOf(p.seen, 'o');
        failed += worker::CountOf(p.seen, 'f');
    }
    // Services on both devices recover from whatever the last kills left
    // (a burst of lock refusals that had begun may still fail the first).
    sim.ClearFaults();
    // Index 40 is unused by the soak's workers, 0 to 19. Two rounds of 7 operations give 14 bytes,
    // and substr(7) is the second round, which must succeed completely.
    for (int d = 0; d < kDevices; ++d) {
        worker::Process last = worker::Start(Program(d), {"run", std::to_string(d), "40", "2"});
        worker::Finish(&last);
        EXPECT_EQ(last.status, 0) << "sg" << d;
        ASSERT_EQ(last.seen.size(), 14u) << "sg" << d;
        EXPECT_EQ(last.seen.substr(7), "ooooooo") << "sg" << d;
        Sample(kDevices);
        EXPECT_EQ(tqsim::Control::SemaphoreValue(d), 1) << "sg" << d;
    }
    for (int d = 0; d < kDevices; ++d) {
        tqsim::DeviceState s = sim.State(d);
        EXPECT_EQ(s.counters.overlapping_services, 0u) << "sg" << d;
        // Without granted locks, the zero overlaps above would prove nothing.
        EXPECT_GT(s.counters.locks_granted, 0u) << "sg" << d << " ran no service";
        printf("sg%d: %llu locks granted, %u forced opens\n", d,
               static_cast<unsigned long long>(s.counters.locks_granted),
               tqsim::Control::SemaphoreForced(d));
    }
    EXPECT_LE(highest_, 1) << "a semaphore value above 1";
    EXPECT_GT(ok, 0u) << "the processes got work done";
    printf("kill soak: %d kills in 120 s, %zu checked successes, %zu failed operations\n", kills,
           ok, failed);
}

TEST_F(MixedSlow, SixtyFourProcessesContendForTwoMinutes) {
    constexpr int kProcesses = 64;
    sim.LoadScenario("device sg0\n");
    std::vector<worker::Process> procs;
    for (int i = 0; i < kProcesses; ++i) {
        procs.push_back(Spawn(i, 1));
    }
    const auto start = Clock::now();
    while (SecondsSince(start) < 120) {
        Sample(1);
        for (worker::Process& p : procs) {
            worker::Drain(&p);
        }
        usleep(5000);
    }
    // Read before the first kill, so that nothing the kills leave behind enters these figures.
    const unsigned forced = tqsim::Control::SemaphoreForced(0);
    tqsim::DeviceState s = sim.State(0);
    size_t ok = 0, failed = 0, starved = 0;
    for (worker::Process& p : procs) {
        kill(p.pid, SIGKILL);
        worker::Finish(&p);
        EXPECT_EQ(p.status, 128 + SIGKILL) << p.program << " ended on its own: a wrong result";
        ok += worker::CountOf(p.seen, 'o');
        failed += worker::CountOf(p.seen, 'f');
        // Adds 1 for a worker without any success; the number is only printed, as fairness is not
        // asserted.
        starved += worker::CountOf(p.seen, 'o') == 0;
    }
    EXPECT_EQ(forced, 0u) << "forced opens beside living holders";
    EXPECT_EQ(s.counters.overlapping_services, 0u);
    EXPECT_EQ(s.counters.violations, 0u) << s.last_violation;
    // With no faults loaded, contention alone must not make an operation fail.
    EXPECT_EQ(failed, 0u);
    EXPECT_LE(highest_, 1);
    printf(
        "contention: %d processes, %llu services in 120 s, %zu checked successes, %zu "
        "processes without a success\n",
        kProcesses, static_cast<unsigned long long>(s.counters.locks_granted), ok, starved);
}

}  // namespace
