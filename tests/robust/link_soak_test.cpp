// SPDX-License-Identifier: MIT
// Soak of services over a flaky link: 8 processes, half of them of the
// other word size, run about 2,000 services on two devices while requests
// fail at random points (a transient EIO that the device never saw, an EIO
// whose command the device ran, an unplug in the middle of a command), in
// calls, in the waits for running functions, in vendor data with device
// work, in the service lock itself.
//
// The processes behave as an application: each connects its device
// objects once, and connects again where the library has let go of the
// node (the device went away); in a second run they also connect again
// whenever a request has failed, as the robust application of the other
// soaks does. A transient error must cost the service it hit, and nothing
// more:
//  - every byte of every result that reads as success is checked;
//  - the devices saw no protocol violation (a result fetched while its
//    function still ran, for instance) and no service command from a
//    process that did not hold the lock;
//  - at the end no device lock is left held and every semaphore is free;
//  - most services succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "robust_support.h"

namespace robust {
namespace {

constexpr int kProcesses = 8;
constexpr int kServices = 250;  // per process: about 2,000 in all
constexpr int kDevices = 2;
constexpr uint64_t kSeed = 20270115;

// Shared by the processes of both word sizes (one layout in both).
struct Shared {
    std::atomic<int> finished;
    struct Result {
        int status;  // 0 ok, else a wrong result (see `what`)
        int services;
        int succeeded;
        int reconnections;  // connections the process made after its first ones
        char what[120];
    } result[kProcesses];
};

// What fails, on each device: about one request in 300 in all, in every
// place of a service, and now and then the device goes away (in flight or
// between two requests) and comes back a moment later at its index.
const char* const kFaults[] = {
    "errno=EIO every=600 after=299",
    "errno=EIO executed every=600 after=599",
    "unplug=100 in_flight on=call,vget every=450 after=200",
    "unplug=100 on=vset,procname every=350 after=100",
};

struct Worker {
    int index;
    bool eager;  // connects again whenever the link latch is down
    Rng rng;
    Shared* shared;
    TqUSB* dev[kDevices] = {};
    std::vector<uint8_t> vendor[kDevices];  // this process's data under its code
    bool vendor_known[kDevices] = {false, false};
    int services = 0;
    int succeeded = 0;
    int reconnections = 0;

    Worker(int i, bool e, Shared* s) : index(i), eager(e), rng(kSeed + i), shared(s) {}

    uint8_t Code() const { return static_cast<uint8_t>(0x20 + index); }

    int Fail(int d, const std::string& what) {
        snprintf(shared->result[index].what, sizeof(shared->result[index].what), "sg%d: %s", d,
                 what.c_str());
        return 1;
    }

    // The device object of d. It is connected again only when it holds no
    // node: the library gave the node up because the device went away. As
    // an application would, it waits up to a second for the device to come
    // back.
    TqUSB* Dev(int d) {
        if (dev[d] == nullptr) {
            dev[d] = new TqUSB;
            dev[d]->ConnectToDevice(d);
        }
        if (eager && !dev[d]->m_bOkLastDevCtrl && dev[d]->ConnectToDevice(d)) {
            ++reconnections;
        }
        for (int i = 0; i < 100 && dev[d]->m_hDevice == -1; ++i) {
            if (dev[d]->ConnectToDevice(d)) {
                ++reconnections;
            } else {
                usleep(10000);
            }
        }
        return dev[d];
    }

    // One service; `ok` is its result, `check` what a success must hold.
    template <typename Check>
    int Count(int d, bool ok, Check check) {
        ++services;
        if (!ok) {
            return 0;
        }
        ++succeeded;
        return check() ? 0 : Fail(d, "wrong result");
    }

    int Echo(int d, uint32_t address, uint32_t length) {
        std::vector<uint8_t> arg(length);
        for (auto& b : arg) {
            b = rng.Byte();
        }
        if (address == tqsim::kProcSleep) {
            // runs 100 to 600 microseconds, then echoes
            const uint32_t us = 100 + rng.Below(500);
            memcpy(arg.data(), &us, sizeof(us));
        }
        const std::vector<uint8_t> sent = arg;
        const bool ok = Dev(d)->Call(address, arg.data(), length) == 1;
        return Count(d, ok, [&] { return arg == sent; });
    }

    int Sum(int d) {
        uint32_t words[6];
        uint32_t total = 0;
        for (auto& w : words) {
            w = static_cast<uint32_t>(rng.Next());
            total += w;
        }
        uint32_t sent[6];
        memcpy(sent, words, sizeof(words));
        const bool ok = Dev(d)->Call(tqsim::kProcSum, words, sizeof(words)) == 1;
        return Count(d, ok, [&] {
            return words[0] == total && memcmp(words + 1, sent + 1, sizeof(words) - 4) == 0;
        });
    }

    int Lookup(int d) {
        const bool sleep = rng.Below(2) != 0;
        const unsigned int address = Dev(d)->GetProcAddress(sleep ? "sleep" : "sum");
        return Count(d, address != 0,
                     [&] { return address == (sleep ? tqsim::kProcSleep : tqsim::kProcSum); });
    }

    int VendorSet(int d) {
        std::vector<uint8_t> data(1 + rng.Below(300));
        for (auto& b : data) {
            b = rng.Byte();
        }
        const unsigned int n = static_cast<unsigned int>(data.size());
        if (Dev(d)->VenderCmd_SetData(Code(), data.data(), n) != 1) {
            // It may have reached the device all the same.
            vendor_known[d] = false;
            ++services;
            return 0;
        }
        vendor[d] = data;
        vendor_known[d] = true;
        return Count(d, true, [] { return true; });
    }

    int VendorGet(int d) {
        const unsigned int n = vendor_known[d] ? static_cast<unsigned int>(vendor[d].size()) : 16;
        std::vector<uint8_t> back(n, 0xEE);
        const bool ok = Dev(d)->VenderCmd_GetData(Code(), back.data(), n) == 1;
        return Count(d, ok, [&] { return !vendor_known[d] || back == vendor[d]; });
    }

    int Run() {
        for (int d = 0; d < kDevices; ++d) {
            Dev(d);
        }
        for (int i = 0; i < kServices; ++i) {
            const int d = static_cast<int>(rng.Below(kDevices));
            const uint32_t pick = rng.Below(100);
            int r;
            if (pick < 25) {
                r = Echo(d, tqsim::kProcEcho, 1 + rng.Below(512));
            } else if (pick < 45) {
                r = Echo(d, tqsim::kProcSleep, 4 + rng.Below(64));
            } else if (pick < 55) {
                r = Sum(d);
            } else if (pick < 65) {
                r = Lookup(d);
            } else if (pick < 80) {
                r = VendorSet(d);
            } else {
                r = VendorGet(d);
            }
            if (r != 0) {
                return r;
            }
        }
        return 0;
    }
};

int RunWorker(int index, bool eager, Shared* shared) {
    Worker* w = new Worker(index, eager, shared);
    const int status = w->Run();
    Shared::Result& r = shared->result[index];
    r.services = w->services;
    r.succeeded = w->succeeded;
    r.reconnections = w->reconnections;
    r.status = status;
    for (TqUSB* dev : w->dev) {
        delete dev;
    }
    delete w;
    shared->finished.fetch_add(1);
    return status;
}

std::string OtherProgram() {
    const char* path = TQUSB_OTHER_LINK_SOAK;
    return access(path, X_OK) == 0 ? path : "";
}

Shared* MapShared(const std::string& path, bool create) {
    return tqtest::MapSharedFile<Shared>(path, create);
}

// One worker of the soak run by a process of the other word size; skips
// when the soak did not start it.
TEST(LinkSoakWorker, Run) {
    const char* path = getenv("TQUSB_LINK_SOAK_SHARED");
    const char* index = getenv("TQUSB_LINK_SOAK_INDEX");
    const char* eager = getenv("TQUSB_LINK_SOAK_EAGER");
    if (path == nullptr || index == nullptr || eager == nullptr) {
        GTEST_SKIP() << "a worker that the soak starts";
    }
    Shared* shared = MapShared(path, false);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(RunWorker(atoi(index), atoi(eager) != 0, shared), 0);
}

// false: the application connects again only when the library gave up
// the node; true: also whenever a request failed.
class LinkSoak : public ::testing::TestWithParam<bool> {};

TEST_P(LinkSoak, ServicesThroughTransientErrorsAndUnplugs) {
    const bool eager = GetParam();
    tqsim::Control sim;
    // A vendor get keeps the device working a while, so that requests also
    // fail while it works (the work after a set would make every close
    // pause its 100 ms).
    sim.LoadScenario(
        "device sg0 vendor_work=1500,0\n"
        "device sg1 vendor_work=1500,0\n");
    for (int d = 0; d < kDevices; ++d) {
        for (const char* f : kFaults) {
            sim.AddFault("sg" + std::to_string(d) + " " + f);
        }
    }
    const std::string shared_path = tqsim::Control::RunDir() + "/link_soak.shared";
    Shared* shared = MapShared(shared_path, true);
    ASSERT_NE(shared, nullptr);
    memset(static_cast<void*>(shared), 0, sizeof(Shared));
    const std::string other = OtherProgram();
    if (other.empty()) {
        printf("link soak: the other word size is not built (%s); all processes are of this one\n",
               TQUSB_OTHER_LINK_SOAK);
    }
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid;
        if (i % 2 == 1 && !other.empty()) {
            pid = Spawn([i, eager, &other, &shared_path] {
                setenv("TQUSB_LINK_SOAK_SHARED", shared_path.c_str(), 1);
                setenv("TQUSB_LINK_SOAK_INDEX", std::to_string(i).c_str(), 1);
                setenv("TQUSB_LINK_SOAK_EAGER", eager ? "1" : "0", 1);
                execl(other.c_str(), other.c_str(), "--gtest_filter=LinkSoakWorker.Run", nullptr);
                return 127;
            });
        } else {
            pid = Spawn([i, eager, shared] { return RunWorker(i, eager, shared); });
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    int services = 0;
    int succeeded = 0;
    int reconnections = 0;
    for (int i = 0; i < kProcesses; ++i) {
        EXPECT_EQ(ReapWithin(pids[i], 240), 0) << "process " << i << ": " << shared->result[i].what;
        const Shared::Result& r = shared->result[i];
        services += r.services;
        succeeded += r.succeeded;
        reconnections += r.reconnections;
    }
    const double seconds = SecondsSince(start);
    for (int d = 0; d < kDevices; ++d) {
        tqsim::DeviceState s = sim.State(d);
        EXPECT_EQ(s.counters.violations, 0u) << "sg" << d << ": " << s.last_violation;
        EXPECT_EQ(s.counters.overlapping_services, 0u) << "sg" << d;
        EXPECT_FALSE(s.lock_held) << "sg" << d << ": a device lock was left behind";
        EXPECT_EQ(tqsim::Control::SemaphoreValue(d), 1) << "sg" << d;
        printf("sg%d: %llu commands, %llu violations, %llu locks granted\n", d,
               static_cast<unsigned long long>(s.counters.commands),
               static_cast<unsigned long long>(s.counters.violations),
               static_cast<unsigned long long>(s.counters.locks_granted));
    }
    printf(
        "link soak (%s): %d processes (%s) in %.1f s: %d of %d services succeeded (%.1f %%), "
        "each checked byte for byte; %d connections made again\n",
        eager ? "connecting after every failure" : "connecting after a device went away",
        kProcesses, other.empty() ? "one word size" : "half of each word size", seconds, succeeded,
        services, services > 0 ? 100.0 * succeeded / services : 0.0, reconnections);
    EXPECT_EQ(services, kProcesses * kServices);
    EXPECT_GE(succeeded, services * 85 / 100) << "a transient error costs more than its service";
    EXPECT_LT(succeeded, services) << "no fault fired";
    munmap(shared, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(Application, LinkSoak, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ConnectsAfterEveryFailure"
                                                           : "ConnectsWhenTheNodeIsGone");
                         });

}  // namespace
}  // namespace robust
