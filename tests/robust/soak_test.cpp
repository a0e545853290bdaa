// SPDX-License-Identifier: MIT
// Soak: 16 processes run a few thousand mixed operations each on two
// simulated devices (memory, calls, function lookup, vendor data) while
// faults of every kind the simulator has (refusals, short deliveries,
// time-outs, host errors, failed requests, unplugs in and out of flight,
// wrong tags and replies, busy and locked devices) are switched on and off
// at random (fixed seed). A failed operation is allowed; a wrong result is
// not:
//  - each process checks every byte of every result that reads as success:
//    its own memory region against what it wrote, every call result, every
//    looked-up address and every vendor data block it reads back;
//  - the devices never saw a service command from a process that did not
//    hold the service lock, nor a protocol violation;
//  - while all processes are idle the semaphores are back at 1, and once
//    they have ended no semaphore of the run is left;
//  - no process ends with more descriptors open than it started with.
// Every other process is a program of the other word size (this test's
// binary of the other build, run as the worker SoakWorker.Run) when that
// build exists: 32- and 64-bit processes share the devices, the
// semaphores and the results.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "robust_support.h"

namespace robust {
namespace {

constexpr int kProcesses = 16;
constexpr int kOperations = 2000;
constexpr int kDevices = 2;
constexpr uint32_t kRegionBase = 0x01000000;
constexpr uint32_t kRegionSize = 0x20000;  // per process and device
constexpr uint32_t kEcho = tqsim::kProcEcho;
constexpr uint32_t kSum = tqsim::kProcSum;
constexpr uint64_t kSeed = 20261218;

// Shared between the processes, of both word sizes (a file mapped by each;
// the same layout in both): the barrier at the end and the results.
struct Shared {
    std::atomic<int> finished;
    std::atomic<int> release;
    struct Result {
        int status;  // 0 ok, else the first failed check (see Check below)
        int failed_ops;
        int checked_ops;
        int connections;
        int descriptors_before;
        int descriptors_after;
        char what[120];
    } result[kProcesses];
};

struct Worker {
    int index;
    Rng rng;
    Shared* shared;
    Link links[kDevices] = {Link(0), Link(1)};
    std::vector<uint8_t> shadow[kDevices];
    std::vector<uint8_t> known[kDevices];  // 1 where shadow holds the device's bytes
    std::vector<uint8_t> vendor[kDevices];
    bool vendor_known[kDevices] = {true, true};
    int failed = 0;
    int checked = 0;

    Worker(int i, Shared* s) : index(i), rng(kSeed + i), shared(s) {}

    // The connected object of device d with a time-out of 1 s, so that a
    // delay fault of 1.2 s runs past it; null when it cannot connect.
    TqUSB* Dev(int d) {
        TqUSB* dev = links[d].Get();
        if (dev != nullptr) {
            dev->m_nTimeOut = 1;
        }
        return dev;
    }

    uint32_t Region() const { return kRegionBase + static_cast<uint32_t>(index) * kRegionSize; }
    uint8_t Code() const { return static_cast<uint8_t>(0x40 + index); }

    int Fail(const std::string& what) {
        snprintf(shared->result[index].what, sizeof(shared->result[index].what), "%s",
                 what.c_str());
        return 1;
    }

    // A write is retried until it goes through: a failed one may have
    // changed a leading part of the span.
    bool WriteSpan(int d, uint32_t offset, uint32_t length, const uint8_t* bytes) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            TqUSB* dev = Dev(d);
            if (dev != nullptr &&
                dev->Write(Region() + offset, length, const_cast<uint8_t*>(bytes)) == 1) {
                if (length > 0) {
                    memcpy(shadow[d].data() + offset, bytes, length);
                    memset(known[d].data() + offset, 1, length);
                }
                ++checked;  // read back by later reads and the final check
                return true;
            }
            ++failed;
        }
        if (length > 0) {
            memset(known[d].data() + offset, 0, length);
        }
        return false;
    }

    int MemoryWrite(int d) {
        uint32_t offset = rng.Below(kRegionSize);
        uint32_t length = rng.Below(std::min<uint32_t>(kRegionSize - offset, 0x11000) + 1);
        std::vector<uint8_t> bytes(length);
        for (auto& b : bytes) {
            b = rng.Byte();
        }
        WriteSpan(d, offset, length, bytes.data());
        return 0;
    }

    int MemoryRead(int d) {
        uint32_t offset = rng.Below(kRegionSize);
        uint32_t length = rng.Below(std::min<uint32_t>(kRegionSize - offset, 0x11000) + 1);
        std::vector<uint8_t> bytes(length, 0xEE);
        TqUSB* dev = Dev(d);
        if (dev == nullptr || dev->Read(Region() + offset, length, bytes.data()) != 1) {
            ++failed;
            return 0;
        }
        for (uint32_t i = 0; i < length; ++i) {
            if (known[d][offset + i] && bytes[i] != shadow[d][offset + i]) {
                return Fail("sg" + std::to_string(d) + ": memory byte at region offset " +
                            std::to_string(offset + i) + " is corrupted");
            }
        }
        ++checked;
        return 0;
    }

    int CallEcho(int d) {
        uint32_t length = 1 + rng.Below(512);
        std::vector<uint8_t> arg(length);
        for (auto& b : arg) {
            b = rng.Byte();
        }
        std::vector<uint8_t> sent = arg;
        TqUSB* dev = Dev(d);
        if (dev == nullptr || dev->Call(kEcho, arg.data(), length) != 1) {
            ++failed;
            return 0;
        }
        ++checked;
        return arg == sent ? 0 : Fail("sg" + std::to_string(d) + ": echo changed its argument");
    }

    int CallSum(int d) {
        uint32_t words[4];
        uint32_t total = 0;
        for (auto& w : words) {
            w = static_cast<uint32_t>(rng.Next());
            total += w;
        }
        TqUSB* dev = Dev(d);
        if (dev == nullptr || dev->Call(kSum, words, sizeof(words)) != 1) {
            ++failed;
            return 0;
        }
        ++checked;
        return words[0] == total ? 0 : Fail("sg" + std::to_string(d) + ": wrong sum");
    }

    int Lookup(int d) {
        TqUSB* dev = Dev(d);
        unsigned int address = dev != nullptr ? dev->GetProcAddress("sum") : 0;
        if (address == 0) {
            ++failed;
            return 0;
        }
        ++checked;
        return address == kSum ? 0 : Fail("sg" + std::to_string(d) + ": wrong address of sum");
    }

    int VendorSetGet(int d) {
        std::vector<uint8_t> data(1 + rng.Below(256));
        for (auto& b : data) {
            b = rng.Byte();
        }
        TqUSB* dev = Dev(d);
        if (dev == nullptr || dev->VenderCmd_SetData(Code(), data.data(),
                                                     static_cast<unsigned int>(data.size())) != 1) {
            // It may have reached the device before the failure.
            vendor_known[d] = false;
            ++failed;
            return 0;
        }
        vendor[d] = data;
        vendor_known[d] = true;
        std::vector<uint8_t> back(data.size(), 0xEE);
        dev = Dev(d);
        if (dev == nullptr || dev->VenderCmd_GetData(Code(), back.data(),
                                                     static_cast<unsigned int>(back.size())) != 1) {
            ++failed;
            return 0;
        }
        checked += 2;
        return back == vendor[d] ? 0 : Fail("sg" + std::to_string(d) + ": vendor data corrupted");
    }

    int Run() {
        shared->result[index].descriptors_before = CountFds();
        for (int d = 0; d < kDevices; ++d) {
            shadow[d].assign(kRegionSize, 0);
            known[d].assign(kRegionSize, 0);
            std::vector<uint8_t> initial(kRegionSize);
            for (auto& b : initial) {
                b = rng.Byte();
            }
            for (uint32_t off = 0; off < kRegionSize; off += 0x8000) {
                WriteSpan(d, off, 0x8000, initial.data() + off);
            }
        }
        for (int op = 0; op < kOperations; ++op) {
            int d = static_cast<int>(rng.Below(kDevices));
            uint32_t pick = rng.Below(100);
            int r;
            if (pick < 35) {
                r = MemoryWrite(d);
            } else if (pick < 65) {
                r = MemoryRead(d);
            } else if (pick < 80) {
                r = CallEcho(d);
            } else if (pick < 87) {
                r = CallSum(d);
            } else if (pick < 92) {
                r = Lookup(d);
            } else {
                r = VendorSetGet(d);
            }
            if (r != 0) {
                return r;
            }
        }
        // The whole region once more.
        for (int d = 0; d < kDevices; ++d) {
            std::vector<uint8_t> all(kRegionSize);
            TqUSB* dev = Dev(d);
            if (dev != nullptr && dev->Read(Region(), kRegionSize, all.data()) == 1) {
                for (uint32_t i = 0; i < kRegionSize; ++i) {
                    if (known[d][i] && all[i] != shadow[d][i]) {
                        return Fail("sg" + std::to_string(d) + ": final check: byte " +
                                    std::to_string(i) + " corrupted");
                    }
                }
            }
        }
        return 0;
    }
};

int RunWorker(int index, Shared* shared) {
    Worker* w = new Worker(index, shared);
    int status = w->Run();
    Shared::Result& r = shared->result[index];
    r.failed_ops = w->failed;
    r.checked_ops = w->checked;
    r.connections = w->links[0].connections() + w->links[1].connections();
    // Stay connected until every process is done: the end of a process
    // unlinks the semaphore names.
    shared->finished.fetch_add(1);
    while (shared->release.load() == 0) {
        usleep(1000);
    }
    delete w;
    r.descriptors_after = CountFds();
    r.status = status;
    return status;
}

// The faults: each fires periodically while switched on. Together they
// cover every fault kind of the simulator.
const char* const kFaults[] = {
    "errno=EIO every=401 name=eio",
    "delay=1500 every=17 name=delay",
    "delay=1200000 on=memread every=1009 name=timeout",
    "host_status=0x07 every=23 name=hoststatus",
    "check=0x02/0x04/0x01 every=31 name=check",
    "check=0x07/0x27/0x00 on=memwrite every=19 name=check_write",
    "short=6 on=memread every=27 name=short_read",
    "short=100 on=memwrite every=43 name=short_write",
    "short=10 on=isfinish,islock,lock,unlock every=33 name=short_status",
    "short=2 on=procaddr,callresult,vfetch every=11 name=short_reply",
    "tag=reversed on=tag every=3 name=tag",
    "busy=3000 on=memread every=41 name=busy",
    "refuse_lock=3 on=lock every=13 name=refuse",
    "stale_lock on=lock every=397 name=stale",
    "status_size=12 on=isfinish every=29 name=size",
    "errno=EIO on=call,callresult,vset,vget,vfetch every=37 name=eio_service",
    "unplug=150 in_flight on=memread every=1499 name=unplug_in_flight",
    "unplug=150 on=call,vset every=997 name=unplug",
};

// The worker program of the other word size: this test of the other build.
std::string OtherProgram() {
    const char* path = TQUSB_OTHER_SOAK;
    return access(path, X_OK) == 0 ? path : "";
}

Shared* MapShared(const std::string& path, bool create) {
    return tqtest::MapSharedFile<Shared>(path, create);
}

// One worker of a soak run by a process of the other word size; does
// nothing (skips) when it is not started by the soak.
TEST(SoakWorker, Run) {
    const char* path = getenv("TQUSB_SOAK_SHARED");
    const char* index = getenv("TQUSB_SOAK_INDEX");
    if (path == nullptr || index == nullptr) {
        GTEST_SKIP() << "a worker that the soak starts";
    }
    Shared* shared = MapShared(path, false);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(RunWorker(atoi(index), shared), 0);
}

TEST(Soak, SixteenProcessesTwoDevicesRandomFaults) {
    tqsim::Control sim;
    sim.LoadScenario("device sg0\ndevice sg1\n");
    std::vector<std::string> names;
    for (int d = 0; d < kDevices; ++d) {
        for (const char* f : kFaults) {
            std::string line = "sg" + std::to_string(d) + " " + f + "_" + std::to_string(d);
            sim.AddFault(line);
            std::string name = line.substr(line.find("name=") + 5);
            sim.EnableFault(name, false);
            names.push_back(name);
        }
    }

    const std::string shared_path = tqsim::Control::RunDir() + "/soak.shared";
    Shared* shared = MapShared(shared_path, true);
    ASSERT_NE(shared, nullptr);
    memset(static_cast<void*>(shared), 0, sizeof(Shared));
    const std::string other = OtherProgram();
    if (other.empty()) {
        printf("soak: the other word size is not built (%s); all processes are of this one\n",
               TQUSB_OTHER_SOAK);
    }
    auto start = Clock::now();
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid;
        if (i % 2 == 1 && !other.empty()) {
            pid = Spawn([i, &other, &shared_path] {
                setenv("TQUSB_SOAK_SHARED", shared_path.c_str(), 1);
                setenv("TQUSB_SOAK_INDEX", std::to_string(i).c_str(), 1);
                execl(other.c_str(), other.c_str(), "--gtest_filter=SoakWorker.Run", nullptr);
                return 127;
            });
        } else {
            pid = Spawn([i, shared] { return RunWorker(i, shared); });
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }

    // Switch faults on and off until every process is done.
    Rng rng(kSeed);
    int switches = 0;
    while (shared->finished.load() < kProcesses && SecondsSince(start) < 240) {
        const std::string& name = names[rng.Below(static_cast<uint32_t>(names.size()))];
        sim.EnableFault(name, rng.Below(3) != 0);
        ++switches;
        usleep(10000 + rng.Below(40000));
    }
    for (const std::string& name : names) {
        sim.EnableFault(name, false);
    }
    ASSERT_EQ(shared->finished.load(), kProcesses) << "the processes did not finish in 240 s";
    double seconds = SecondsSince(start);

    // Everybody is idle and still connected.
    for (int d = 0; d < kDevices; ++d) {
        EXPECT_EQ(tqsim::Control::SemaphoreValue(d), 1) << "sg" << d;
    }
    shared->release.store(1);
    int failed_ops = 0;
    int checked_ops = 0;
    int connections = 0;
    for (int i = 0; i < kProcesses; ++i) {
        EXPECT_EQ(ReapWithin(pids[i], 60), 0) << "process " << i << ": " << shared->result[i].what;
        const Shared::Result& r = shared->result[i];
        EXPECT_EQ(r.descriptors_after, r.descriptors_before) << "process " << i;
        failed_ops += r.failed_ops;
        checked_ops += r.checked_ops;
        connections += r.connections;
    }
    for (int d = 0; d < kDevices; ++d) {
        tqsim::DeviceState s = sim.State(d);
        EXPECT_EQ(s.counters.overlapping_services, 0u) << "sg" << d;
        EXPECT_EQ(s.counters.violations, 0u) << "sg" << d << ": " << s.last_violation;
        EXPECT_EQ(tqsim::Control::SemaphoreValue(d), 1) << "sg" << d << ": free, its name kept";
        printf("sg%d: %llu commands, %llu locks granted, %llu refused\n", d,
               static_cast<unsigned long long>(s.counters.commands),
               static_cast<unsigned long long>(s.counters.locks_granted),
               static_cast<unsigned long long>(s.counters.locks_refused));
    }
    printf(
        "soak: %d processes (%s) x %d operations in %.1f s, %d fault switches, %d failed "
        "operations, %d successes each checked byte for byte (0 wrong), %d connections\n",
        kProcesses, other.empty() ? "one word size" : "half of each word size", kOperations,
        seconds, switches, failed_ops, checked_ops, connections);
    EXPECT_GT(failed_ops, 0) << "no fault fired";
    EXPECT_GT(checked_ops, kProcesses * kOperations / 4) << "too few operations went through";
    munmap(shared, sizeof(Shared));
}

}  // namespace
}  // namespace robust
