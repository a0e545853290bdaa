// SPDX-License-Identifier: MIT
// Real processes sharing one simulated device: services of many processes
// at once are serialised by the device semaphore and the device lock, and
// memory access runs beside another process's service.
#include <cstring>

#include "ops_support.h"

namespace opstest {
namespace {

using SharedDevice = DeviceTest;

constexpr int kProcesses = 10;
constexpr int kRounds = 12;

// One worker: its own device object, its own vendor code and argument
// patterns; every result is checked against what this worker sent. The
// exit code names the first check that failed.
int Worker(int index, int start_fd) {
    char go = 0;
    if (read(start_fd, &go, 1) != 1) {
        return 10;
    }
    TqUSB& dev = LastingDevice();
    if (dev.ConnectToDevice(0) != 1 || dev.m_hEvent == nullptr) {
        return 11;
    }
    const unsigned char code = static_cast<unsigned char>(0x40 + index);
    for (int round = 0; round < kRounds; ++round) {
        const uint8_t tag = static_cast<uint8_t>(index * 16 + round);
        if (dev.GetProcAddress(round % 2 ? "sum" : "sleep") !=
            (round % 2 ? tqsim::kProcSum : tqsim::kProcSleep)) {
            return 12;
        }
        // A short sleep keeps the service open long enough for others to
        // run into it.
        uint8_t arg[64];
        for (int i = 0; i < 64; ++i) {
            arg[i] = static_cast<uint8_t>(tag + i);
        }
        const uint32_t micros = 1500;
        std::memcpy(arg, &micros, 4);
        uint8_t sent[64];
        std::memcpy(sent, arg, sizeof(arg));
        if (dev.Call(tqsim::kProcSleep, arg, sizeof(arg)) != 1 ||
            std::memcmp(arg, sent, sizeof(arg)) != 0) {
            return 13;
        }
        uint32_t words[3] = {static_cast<uint32_t>(index), static_cast<uint32_t>(round), 1000};
        if (dev.Call(tqsim::kProcSum, words, sizeof(words)) != 1 ||
            words[0] != static_cast<uint32_t>(index + round + 1000)) {
            return 14;
        }
        uint8_t data[40];
        for (int i = 0; i < 40; ++i) {
            data[i] = static_cast<uint8_t>(tag ^ i);
        }
        if (dev.VenderCmd_SetData(code, data, sizeof(data)) != 1) {
            return 15;
        }
        uint8_t back[40] = {};
        if (dev.VenderCmd_GetData(code, back, sizeof(back)) != 1 ||
            std::memcmp(back, data, sizeof(data)) != 0) {
            return 16;
        }
    }
    return 0;
}

TEST_F(SharedDevice, ManyProcessesRunServicesAtOnce) {
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> workers;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = Spawn([i, &start] {
            close(start[1]);
            return Worker(i, start[0]);
        });
        ASSERT_GT(pid, 0);
        workers.push_back(pid);
    }
    close(start[0]);
    const std::string go(kProcesses, 'g');
    ASSERT_EQ(write(start[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
    close(start[1]);
    for (size_t i = 0; i < workers.size(); ++i) {
        EXPECT_EQ(Reap(workers[i]), 0) << "worker " << i;
    }

    ExpectSerialisedServices(sim(), uint64_t{kProcesses} * kRounds * 5);
    EXPECT_FALSE(sim().State(0).lock_held);
    EXPECT_EQ(SemValue(), 1);
}

// Memory access takes no semaphore and no device lock: while another
// process holds a service (a device function that runs for a while), this
// process reads and writes device memory.
TEST_F(SharedDevice, MemoryAccessDuringAnotherProcessService) {
    pid_t holder = Spawn([] { return SleepingService(1500000); });
    ASSERT_TRUE(WaitFor([&] { return sim().State(0).lock_holder == uint32_t(holder); }, 10));
    ASSERT_EQ(SemValue(), 0);

    std::vector<uint8_t> data(200 * 1024 + 3);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev_.Write(0x30000001, static_cast<unsigned>(data.size()), data.data()), 1);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(dev_.Read(0x30000001, static_cast<unsigned>(back.size()), back.data()), 1);
    EXPECT_LT(SecondsSince(start), 1.2) << "memory access did not wait for the service";
    EXPECT_TRUE(back == data);

    EXPECT_EQ(sim().State(0).lock_holder, uint32_t(holder)) << "the service was still open";
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(Reap(holder), 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
}

}  // namespace
}  // namespace opstest
