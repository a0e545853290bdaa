// SPDX-License-Identifier: MIT
// Support of the device operation tests: a connected device object
// on a simulated device, the command log reduced to what a test compares,
// the debug trace without its time stamps, and child processes that share
// the simulated device.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_log.h"  // tests/support
#include "control/tqsim_control.h"
#include "process.h"  // tests/support
#include "timing.h"   // tests/support
#include "tqusb.h"
#include "trace_file.h"  // tests/support
#include "whole_file.h"  // tests/support

namespace opstest {

using tqsim::CommandKind;
using tqsim::LogEntry;

using tqtest::CdbBe32;
using tqtest::CountFds;
using tqtest::CountKind;
using tqtest::Kinds;
using tqtest::MemTransfer;
using tqtest::MemTransfers;
using tqtest::MillisecondsSince;
using tqtest::OfKind;
using tqtest::OfSg;
using tqtest::OwnLog;
using tqtest::Reap;
using tqtest::RunLengthKinds;
using tqtest::SecondsSince;
using tqtest::WaitFor;

// The trace lines of the service paths that give up, force or fail.
inline constexpr char kForced[] =
    "\t[MsdcTqHost] xServiceOpen: Maybe some AP is broken, Force Event is Signal.";
inline constexpr char kTerminate[] =
    "\t[MsdcTqHost] xServiceOpen: Maybe some AP is broken, Terminate last service.";
inline constexpr char kLockFailed[] =
    "\t[MsdcTqHost] xServiceOpen: Terminate last service is failed!";
inline constexpr char kOneMinute[] = "\t[MsdcTqHost] xServiceOpen(): Bk still running 1 min!";
inline constexpr char kBroken0[] = "\t[MsdcTqHost] xServiceOpen(): Connect is broken! - 0";
inline constexpr char kBroken1[] = "\t[MsdcTqHost] xServiceOpen: Connect is broken! - 1";
inline constexpr char kBroken2[] = "\t[MsdcTqHost] xServiceOpen: Connect is broken! - 2";
inline constexpr char kNoSemaphore[] = "\t[MsdcTqHost] xServiceOpen: No semaphore!";
inline constexpr char kNotAvailable[] = "\t[MsdcTqHost] xServiceClose(): Device is not available!";

// The debug trace of this run. Enable() switches it on through the
// configuration file (under the simulator "/tmp/DrvLog" is the run's own
// directory) and starts from an empty file.
class Trace {
  public:
    static void Enable() {
        tqtest::WriteFile(tqtest::ConfPath(), "DebugLevel 2\n");
        InitializeDbg();
        tqtest::WriteFile(tqtest::TracePath(), "");
    }

    // Every record line with the "<ticks>.000 : " stamp removed; dump lines
    // carry no stamp and stay as they are.
    static std::vector<std::string> Lines() { return tqtest::TraceMessages(); }

    static size_t Count(const std::string& line) {
        size_t n = 0;
        for (const std::string& l : Lines()) {
            n += l == line ? 1 : 0;
        }
        return n;
    }

    // Position of the first line equal to `line` at or after `from`, or npos.
    static size_t Find(const std::vector<std::string>& lines, const std::string& line,
                       size_t from = 0) {
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i] == line) {
                return i;
            }
        }
        return std::string::npos;
    }
};

// A child process that shares the simulated devices. The body runs in the
// child and returns its exit code; the child ends with _exit so that no
// destructor of the parent's objects runs twice (a device object's
// destructor gives back the semaphore and the node that the parent's object
// shares with the child).
using tqtest::Spawn;

// A device object for a child process that is never destroyed: it keeps
// its semaphore, node and locks until the child's _exit, as a process that
// ends without unloading the library does.
inline TqUSB& LastingDevice() {
    return *new TqUSB;
}

// A child body: a lasting device object on sg0 runs the device's sleep
// function for `micros`, a service that holds the device lock that long.
// 0 after the call, 1 when the connection failed, 2 when the call did.
inline int SleepingService(uint32_t micros) {
    TqUSB& dev = LastingDevice();
    if (dev.ConnectToDevice(0) != 1) {
        return 1;
    }
    uint8_t arg[4];
    std::memcpy(arg, &micros, 4);
    return dev.Call(tqsim::kProcSleep, arg, sizeof(arg)) == 1 ? 0 : 2;
}

// The services on the device at sg0 never overlapped, the device saw no
// violation of its protocol, and it granted its lock `locks` times.
inline void ExpectSerialisedServices(tqsim::Control& sim, uint64_t locks) {
    tqsim::DeviceState state = sim.State(0);
    // The device counts every service command from a process that does not
    // hold its lock.
    EXPECT_EQ(state.counters.overlapping_services, 0u);
    EXPECT_EQ(state.counters.violations, 0u) << state.last_violation;
    EXPECT_EQ(state.counters.locks_granted, locks);
}

// A device object connected to sg0 of a fresh simulated device; the
// command log starts empty.
class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tqsim::Control::Available()) << "these tests run under tqusb-sim";
        sim_ = std::make_unique<tqsim::Control>();
        sim_->LoadScenario(Scenario());
        ASSERT_EQ(dev_.ConnectToDevice(0), 1);
        ASSERT_NE(dev_.m_hEvent, nullptr);
        sim_->ClearLog();
    }

    virtual std::string Scenario() const { return "device sg0\n"; }

    tqsim::Control& sim() { return *sim_; }
    std::vector<LogEntry> Log() { return OwnLog(*sim_); }
    static int SemValue(int sg = 0) { return tqsim::Control::SemaphoreValue(sg); }

    std::unique_ptr<tqsim::Control> sim_;
    TqUSB dev_;
};

}  // namespace opstest
