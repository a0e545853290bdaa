// SPDX-License-Identifier: MIT
// The tool when another process holds a device's service: the library
// waits its fixed time (about 15 s) before it forces the service open, so
// these cases carry the label `slow`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <string>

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

}  // namespace
