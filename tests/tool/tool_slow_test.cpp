// SPDX-License-Identifier: MIT
// The tool when another process holds a device's service, or when a node is
// slow to answer: the library waits its fixed times (about 15 s before it
// forces a service open, 20 s for a node's tag query), so these cases carry
// the label `slow`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "timing.h"  // tests/support
#include "tool_run.h"
#include "tqsim_control.h"

namespace {

using tooltest::RunResult;
using tooltest::RunTool;

class TqusbToolSlow : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(tqsim::Control::Available()) << "run under tqusb-sim"; }
    tqsim::Control sim;
};

// Another process holds the device's service semaphore: the library waits,
// forces its way in after about 15 s, and here finds the device's lock
// refused. The tool reports the service as held by another process.
TEST_F(TqusbToolSlow, SlowServiceHeldByAnotherProcess) {
    // sg0's semaphore is "TQUSB_EVENT_@"; create it taken.
    tqsim::Control::SemaphoreCreate(0, 0);
    sim.AddFault("sg0 refuse_lock=5000 on=lock count=1");
    RunResult r = RunTool({"-v", "proc", "sum"});
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_NE(r.err.find("tqusb: the device's service is held by another process; waiting (Ctrl-C "
                         "to give up)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tqusb: lookup of 'sum' failed after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": the device's service is held by another process; try again when it "
                         "is done; 'lsof /dev/shm/sem.TQUSB_EVENT_@' shows the holder\n"),
              std::string::npos)
        << r.err;
}

// Held, but the device is idle: the library takes over after its wait and
// the command succeeds; with -v the tool said that it waits.
TEST_F(TqusbToolSlow, SlowServiceLeftTakenIsTakenOver) {
    tqsim::Control::SemaphoreCreate(0, 0);
    RunResult r = RunTool({"-v", "vget", "3", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("tqusb: the device's service is held by another process; waiting"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, std::string(2, '\0'));
}

// Two devices without a USB serial change places while the tool waits for
// sg0's service (held, and never given back): after its minute the library
// rescans, finds another plug-in at sg0, and fails. The data lands on
// neither device; the tool says the device stopped answering.
TEST_F(TqusbToolSlow, SlowVsetNeverLandsOnAnotherDeviceAfterASwap) {
    sim.LoadScenario(
        "device sg0 usb_serial=0 usb_path=1-1\n"
        "device sg1 usb_serial=0 usb_path=2-1\n");
    tqsim::Control::SemaphoreCreate(0, 0);
    sim.ClearLog();
    RunResult r;
    std::thread tool([&r] { r = RunTool({"-d", "sg0", "vset", "0x42", "a1b2c3d4"}); });
    // Once the tool has probed and connected sg0, and long before its
    // first idle check (after 5 s of waiting), the devices swap.
    auto tags_of_sg0 = [this] {
        size_t n = 0;
        for (const tqsim::LogEntry& e : sim.Log()) {
            n += e.sg == 0 && e.kind == tqsim::CommandKind::kTag ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(tqtest::WaitFor([&] { return tags_of_sg0() >= 2; }, 20.0));
    usleep(300000);
    sim.Unplug(0, 100, 1);
    sim.Unplug(1, 100, 0);
    tool.join();

    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.err,
              "tqusb: vendor set-data 0x42 failed: /dev/sg0 (handle 1) stopped answering; check "
              "the cable and 'dmesg', then see 'tqusb list'\n");
    for (const tqsim::LogEntry& e : sim.Log()) {
        EXPECT_NE(e.kind, tqsim::CommandKind::kVendorSet) << "sg" << e.sg;
    }
    for (int sg = 0; sg < 2; ++sg) {
        EXPECT_TRUE(sim.VendorData(sg, 0x42).empty()) << "sg" << sg;
    }
}

// A node that answers the tag query only after 25 s: the enumeration waits
// its 20 s for it, and the tool says so while it waits, then names the
// time-out; it does not ask the node again.
TEST_F(TqusbToolSlow, SlowTagQueryIsNamedWhileItWaitsAndAfter) {
    sim.LoadScenario("device sg0\ndevice sg1\nfault sg1 delay=25000000 on=tag count=1\n");
    sim.ClearLog();
    RunResult r = RunTool({"list", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Said once, after about 2 s.
    EXPECT_EQ(r.err.rfind("tqusb: waiting for /dev/sg1 to answer the tag query (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" s so far; the enumeration waits up to 20 s for each node)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.out.find("  /dev/sg1   passed over: the tag query got no answer within the "
                         "library's 20 s (DID_TIME_OUT)\n"),
              std::string::npos)
        << r.out;
    size_t tags = 0;
    for (const tqsim::LogEntry& e : sim.Log()) {
        tags += e.sg == 1 && e.kind == tqsim::CommandKind::kTag ? 1 : 0;
    }
    EXPECT_EQ(tags, 1u);
}

// The udev probe's own deadline: a node whose device is busy with another
// process's command (20 s of work within that command's time-out) keeps
// the probe's request waiting in the driver, where its time-out does not
// run; the probe gives up after its 5 s all the same, and says so. Without
// the deadline it would print TQUSB_DEVICE=1 once the device is free.
TEST_F(TqusbToolSlow, UdevProbeEndsWithinItsDeadline) {
    sim.AddFault("sg0 delay=20000000 on=memread count=1");
    RunResult busy;
    std::thread tool([&busy] { busy = RunTool({"--timeout", "60", "read", "0", "4"}); });
    usleep(1000000);
    tooltest::RunOptions bounded;
    bounded.program = "/usr/bin/timeout";
    RunResult r = RunTool({"-s", "KILL", "15", TQUSB_PROBE_PATH, "/dev/sg0"}, bounded);
    tool.join();
    EXPECT_EQ(busy.status, 0) << busy.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "tqusb-probe: /dev/sg0 did not answer the tag query within the probe's deadline of "
              "5 s; left as it is\n");
}

}  // namespace
