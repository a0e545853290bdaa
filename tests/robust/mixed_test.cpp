// SPDX-License-Identifier: MIT
// 32-bit and 64-bit processes on one host share each device's semaphore:
// services never overlap, every process gets its own results, and a
// process that ends normally does not split the processes that start
// later from those still running.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "timing.h"  // tests/support
#include "tqsim_control.h"
#include "worker_support.h"

namespace {

constexpr int kRounds = 12;
constexpr size_t kOpsPerRound = 7;

using Mixed = worker::BothWordSizesTest;

TEST_F(Mixed, ServicesAndMemoryOfBothWordSizesShareOneSemaphore) {
    sim.LoadScenario("device sg0\n");
    std::vector<worker::Process> procs;
    for (int i = 0; i < 8; ++i) {
        const std::string& program = i % 2 ? worker::Other() : worker::Own();
        procs.push_back(
            worker::Start(program, {"run", "0", std::to_string(i), std::to_string(kRounds)}));
        ASSERT_GT(procs.back().pid, 0);
    }
    // Two programs of another implementation: glibc's 32-bit semaphore calls.
    for (int i = 0; i < 2; ++i) {
        procs.push_back(worker::Start(worker::I386(), {"glibc", "0", "10"}));
    }
    for (worker::Process& p : procs) {
        worker::Finish(&p);
    }
    for (size_t i = 0; i < procs.size(); ++i) {
        SCOPED_TRACE(procs[i].program + " #" + std::to_string(i));
        EXPECT_EQ(procs[i].status, 0);
        const size_t want = i < 8 ? kRounds * kOpsPerRound : 10;
        EXPECT_EQ(worker::CountOf(procs[i].seen, 'o'), want) << "checked successes";
        EXPECT_EQ(worker::CountOf(procs[i].seen, 'f'), 0u) << "failed operations";
    }
    tqsim::DeviceState s = sim.State(0);
    EXPECT_EQ(s.counters.overlapping_services, 0u);
    EXPECT_EQ(s.counters.violations, 0u) << s.last_violation;
    EXPECT_EQ(s.counters.locks_granted, 8u * kRounds * 5);
    EXPECT_FALSE(s.lock_held);
    EXPECT_EQ(tqsim::Control::SemaphoreValue(0), 1);
    EXPECT_EQ(tqsim::Control::SemaphoreHolder(0), 0);
}

// A holds a service; B connects and ends normally meanwhile; C starts after
// B has gone. C must wait for A: the same semaphore, by the same file.
TEST_F(Mixed, ANormalExitDoesNotSplitLaterProcesses) {
    sim.LoadScenario("device sg0\n");
    const std::string file = tqsim::Control::SemaphoreFile(0);
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        const std::string& a = variant ? worker::Other() : worker::Own();
        const std::string& b = variant ? worker::Own() : worker::Other();
        worker::Process holder = worker::Start(a, {"hold", "0", "2500"});
        while (holder.seen.find('h') == std::string::npos) {
            worker::Drain(&holder);
            usleep(2000);
        }
        struct stat before, after;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        worker::Process quitter = worker::Start(b, {"connect", "0"});
        worker::Finish(&quitter);
        ASSERT_EQ(quitter.status, 0);
        ASSERT_EQ(stat(file.c_str(), &after), 0) << "the name is still there";
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same semaphore";

        auto start = tqtest::Clock::now();
        worker::Process later = worker::Start(b, {"run", "0", "5", "1"});
        worker::Finish(&later);
        const double waited = tqtest::SecondsSince(start);
        worker::Finish(&holder);
        EXPECT_EQ(holder.status, 0);
        EXPECT_EQ(later.status, 0);
        EXPECT_EQ(later.seen, std::string(kOpsPerRound, 'o'));
        EXPECT_GT(waited, 1.5) << "the later process waited for the holder";
        tqsim::DeviceState s = sim.State(0);
        EXPECT_EQ(s.counters.overlapping_services, 0u);
        EXPECT_EQ(s.counters.violations, 0u) << s.last_violation;
        EXPECT_EQ(tqsim::Control::SemaphoreValue(0), 1);
    }
}

// What the record of sg0 showed while a case ran, sampled every
// millisecond: the highest count, how often it stood above 1 twice in a
// row (a moment above 1 is possible while a late post of a peer meets the
// library's own; staying there is not), and the longest time a token was
// free while a waiter was registered (a waiter asleep while a token is
// free: a lost wake-up).
class RecordSampler {
  public:
    RecordSampler() : thread_([this] { Run(); }) {}
    ~RecordSampler() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int highest = 0;
    int above_one_twice = 0;
    double longest_free_with_waiters_s = 0;

  private:
    void Run() {
        bool above = false;
        bool free_with_waiters = false;
        auto since = tqtest::Clock::now();
        while (!stop_) {
            const int value = tqsim::Control::SemaphoreValue(0);
            const unsigned waiters = tqsim::Control::SemaphoreWaiters(0);
            highest = std::max(highest, value);
            above_one_twice += above && value > 1;
            above = value > 1;
            const bool now = value >= 1 && waiters > 0;
            if (now && !free_with_waiters) since = tqtest::Clock::now();
            if (now) {
                longest_free_with_waiters_s =
                    std::max(longest_free_with_waiters_s, tqtest::SecondsSince(since));
            }
            free_with_waiters = now;
            usleep(1000);
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 32-bit glibc peers blocked in sem_wait, without a time-out, while the
// library's waiters of both word sizes come and go beside them: a waiter
// that leaves sets the waiter bit again when it was not the last, as
// glibc's own does, so no peer sleeps while a token is free, every peer
// gets through all its rounds, and nothing overlaps.
TEST_F(Mixed, GlibcPeersBlockedInSemWaitAreNeverLeftAsleep) {
    sim.LoadScenario("device sg0\n");
    RecordSampler sampler;
    std::vector<worker::Process> library, peers;
    for (int i = 0; i < 6; ++i) {
        const std::string& program = i % 2 ? worker::Other() : worker::Own();
        library.push_back(worker::Start(program, {"run", "0", std::to_string(i), "6"}));
    }
    for (int i = 0; i < 4; ++i) {
        peers.push_back(worker::Start(worker::I386(), {"glibc", "0", "25"}));
    }
    for (worker::Process& p : library) worker::Finish(&p);
    const auto library_done = tqtest::Clock::now();
    for (worker::Process& p : peers) worker::Finish(&p);
    const double peers_after_s = tqtest::SecondsSince(library_done);
    sampler.Stop();
    for (size_t i = 0; i < library.size(); ++i) {
        SCOPED_TRACE("library process " + std::to_string(i));
        EXPECT_EQ(library[i].status, 0);
        EXPECT_EQ(worker::CountOf(library[i].seen, 'o'), 6 * kOpsPerRound);
    }
    for (size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE("glibc peer " + std::to_string(i));
        EXPECT_EQ(peers[i].status, 0);
        EXPECT_EQ(worker::CountOf(peers[i].seen, 'o'), 25u);
    }
    // Alone, 25 rounds of 25 ms each take under a second per peer.
    EXPECT_LT(peers_after_s, 10.0) << "a peer was left asleep";
    EXPECT_LT(sampler.longest_free_with_waiters_s, 0.5) << "a token stayed free beside a sleeper";
    EXPECT_LE(sampler.highest, 1);
    tqsim::DeviceState s = sim.State(0);
    EXPECT_EQ(s.counters.overlapping_services, 0u);
    EXPECT_EQ(s.counters.violations, 0u) << s.last_violation;
    EXPECT_EQ(tqsim::Control::SemaphoreValue(0), 1);
}

}  // namespace
