// SPDX-License-Identifier: MIT
// A representative pass over the whole interface, small enough to run
// under valgrind memcheck on both architectures (ctest label "valgrind"):
// enumeration, connection, memory at every alignment, function lookup and
// calls, vendor data, the trace switched on, a left-behind lock, a failed
// link and an unplugged device.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "robust_support.h"
#include "trace_file.h"  // tests/support
#include "whole_file.h"  // tests/support

namespace robust {
namespace {

// Runs one short pass over both ways into the library: the C functions, which take handles, and
// TqUSB objects, which take an sg index. Each test loads its own scenario into a tqsim::Control,
// drives the library against it, and then compares results with the simulator's own view of
// memory, vendor data and counters. The C tests must enumerate before they connect, as enumeration
// hands out the handles; handle 1 is sg0 in these scenarios.
constexpr uint32_t kEcho = tqsim::kProcEcho;
constexpr uint32_t kSum = tqsim::kProcSum;

// Global because Collect is a plain function and its context pointer is null here; a test has to
// clear it before it enumerates.
std::vector<int> g_handles;
void Collect(void*, int handle) {
    g_handles.push_back(handle);
}

// The i >> 8 term keeps the pattern from repeating every 256 bytes: byte 0 is seed ^ 0 but byte
// 256 is seed ^ 1, so data displaced by 256 bytes is noticed.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed ^ (i * 31 + (i >> 8)));
    }
    return v;
}

TEST(Smoke, EnumerateConnectAndMemoryAtEveryAlignment) {
    tqsim::Control sim;
    sim.LoadScenario("device sg0\ndevice sg2 foreign\ndevice sg3\n");
    g_handles.clear();
    // The result is 1 although two devices are found: it is a success flag and no count. The
    // foreign device gets no handle, so handle 2 stands for sg3.
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, Collect), 1);
    ASSERT_EQ(g_handles, (std::vector<int>{1, 2}));
    EXPECT_EQ(TqUSB_GetFirstAvailableDevice(), 1);
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    EXPECT_EQ(TqUSB_ConnectIsAvailable(1), 1);

    const uint32_t lengths[] = {0, 1, 2, 3, 5, 8, 0x10000, 0x10001, 0x10002, 0x10003};
    for (uint32_t offset = 0; offset < 4; ++offset) {
        for (uint32_t length : lengths) {
            uint32_t address = 0x00400000 + offset;
            // Neighbouring rounds get different seeds (offset 2 with length 0x10003 gives 5), so
            // bytes left by the previous round do not pass as this round's.
            std::vector<uint8_t> data = Bytes(length, static_cast<uint8_t>(offset + length));
            // One byte more than is read, as a guard; for length 0 the guard is the whole buffer.
            std::vector<uint8_t> back(length + 1, 0xEE);
            ASSERT_EQ(TqUSB_MemoryWrite(1, address, length, data.data()), 1);
            ASSERT_EQ(TqUSB_MemoryRead(1, address, length, back.data()), 1);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()))
                << "offset " << offset << " length " << length;
            EXPECT_EQ(back[length], 0xEE) << "wrote past the buffer";
            // Looks past the library: a write and a read that misplace bytes in the same way would
            // still agree with each other.
            EXPECT_EQ(sim.ReadMemory(0, address, length), data);
        }
    }
    EXPECT_EQ(TqUSB_MemoryRead(0, 0, 4, nullptr), 0);
    EXPECT_EQ(TqUSB_MemoryRead(27, 0, 4, nullptr), 0);
}

TEST(Smoke, ServicesThroughTheCInterface) {
    tqsim::Control sim;
    sim.LoadScenario("device sg0\n");
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    EXPECT_EQ(TqUSB_GetProcAddress(1, "echo"), kEcho);
    EXPECT_EQ(TqUSB_GetProcAddress(1, "sum"), kSum);
    EXPECT_EQ(TqUSB_GetProcAddress(1, "nothing"), 0u);

    std::vector<uint8_t> arg = Bytes(300, 9);
    std::vector<uint8_t> sent = arg;
    EXPECT_EQ(TqUSB_Call(1, kEcho, arg.data(), static_cast<unsigned>(arg.size())), 1);
    EXPECT_EQ(arg, sent);
    // The sum replaces the first word: 1 + 2 + 39 = 42.
    uint32_t words[3] = {1, 2, 39};
    EXPECT_EQ(TqUSB_Call(1, kSum, words, sizeof(words)), 1);
    EXPECT_EQ(words[0], 42u);

    std::vector<uint8_t> data = Bytes(100, 3);
    EXPECT_EQ(TqUSB_VenderCmd_SetData(1, 0x77, data.data(), 100), 1);
    std::vector<uint8_t> back(100);
    EXPECT_EQ(TqUSB_VenderCmd_GetData(1, 0x77, back.data(), 100), 1);
    EXPECT_EQ(back, data);
    EXPECT_EQ(sim.VendorData(0, 0x77), data);

    EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutSet(1, 3), 1);
    EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutGet(1), 3);
    TqUSB_Cfg_DeviceTimeOutSet(1, 15);
    EXPECT_EQ(sim.State(0).counters.violations, 0u) << sim.State(0).last_violation;
    EXPECT_EQ(tqsim::Control::SemaphoreValue(0), 1);
}

TEST(Smoke, TraceSwitchedOnWritesTheOperations) {
    tqsim::Control sim;
    sim.LoadScenario("device sg0\n");
    tqtest::WriteFile(tqtest::ConfPath(), "DebugLevel 2\n");
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    uint8_t buffer[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(TqUSB_MemoryWrite(1, 0x1001, sizeof(buffer), buffer), 1);
    EXPECT_EQ(TqUSB_VenderCmd_SetData(1, 0x05, buffer, sizeof(buffer)), 1);
    // The level is picked up by an enumeration, so the file has to be written before the call,
    // both to switch the trace on and to switch it off.
    tqtest::WriteFile(tqtest::ConfPath(), "DebugLevel 0\n");
    TqUSB_EnumAvailableDevice(nullptr, nullptr);
    EXPECT_EQ(WriteDbgLog, 0);

    const std::string log = tqtest::ReadFile(tqtest::TracePath());
    EXPECT_NE(log.find("=> Write"), std::string::npos);
    EXPECT_NE(log.find("<= Write = 1"), std::string::npos);
    EXPECT_NE(log.find("<= VenderCmd_SetData = 1"), std::string::npos);
    EXPECT_NE(log.find("0x01 0x02 0x03"), std::string::npos);
}

TEST(Smoke, ALeftBehindLockAndAFailedLink) {
    tqsim::Control sim;
    sim.LoadScenario("device sg0 lock_holder=2147483632\n");
    TqUSB dev;
    ASSERT_EQ(dev.ConnectToDevice(0), 1);
    uint8_t arg[16] = {4};
    EXPECT_EQ(dev.Call(kEcho, arg, sizeof(arg)), 1);  // clears the lock first
    EXPECT_EQ(arg[0], 4);

    // The fault fires once, so the second failed read below is due to the object's latch and not
    // to the fault.
    sim.AddFault("sg0 errno=EIO on=memread count=1");
    uint8_t word[4];
    EXPECT_EQ(dev.Read(0x2000, 4, word), 0);
    EXPECT_EQ(dev.m_bOkLastDevCtrl, 0);
    EXPECT_EQ(dev.Read(0x2000, 4, word), 0);  // the latch stays clear
    TqUSB fresh;
    ASSERT_EQ(fresh.ConnectToDevice(0), 1);
    EXPECT_EQ(fresh.Read(0x2000, 4, word), 1);
    EXPECT_EQ(fresh.GetProcAddress("echo"), kEcho);
}

TEST(Smoke, UnpluggedAndBack) {
    tqsim::Control sim;
    sim.LoadScenario("device sg0\n");
    TqUSB dev;
    ASSERT_EQ(dev.ConnectToDevice(0), 1);
    sim.Unplug(0, 200);
    uint8_t arg[8] = {};
    EXPECT_EQ(dev.Call(kEcho, arg, sizeof(arg)), 0);
    EXPECT_EQ(dev.Read(0, 8, arg), 0);
    auto start = Clock::now();
    TqUSB fresh;
    // Connecting fails while the device is away; the 10 s limit turns a device that stays away
    // into a failed call below instead of a hang.
    while (!fresh.ConnectToDevice(0) && SecondsSince(start) < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(fresh.Call(kEcho, arg, sizeof(arg)), 1);
}

}  // namespace
}  // namespace robust
