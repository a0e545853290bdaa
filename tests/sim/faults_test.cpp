// SPDX-License-Identifier: MIT
// Faults as a client sees them, with their triggers, switched at run time
// through the control API.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "sg_helpers.h"
#include "tqsim_control.h"

using namespace sgtest;

namespace {

// Injects faults into the simulated sg0 and checks what a client of the sg driver then observes.
// The fixture opens the node and holds a control handle; a test adds a fault as a text rule, sends
// commands on the descriptor, and compares the ioctl result, header and data with the device state
// and command log that the control reports. Rules stay active until their count runs out or they
// are cleared, and their triggers count commands, so an extra or reordered command in a test body
// shifts which one fails.
class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        fd_ = OpenSg(0);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        // The descriptor is -1 when the open in SetUp failed, since TearDown runs even then, or
        // when a test closed it and could not open the node again.
        if (fd_ >= 0) close(fd_);
    }
    // Outcome of n memory reads: '.' good, 'E' failed ioctl, 'C' check condition.
    std::string Reads(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            // A failed ioctl is tested first because the header status means nothing then. The
            // host status is not looked at, so a command that completes with only a host error
            // counts as '.'.
            Result r = In(fd_, Vendor(0xC3, 0, 4), 4);
            s += r.rc != 0 ? 'E' : r.hdr.status != 0 ? 'C' : '.';
        }
        return s;
    }
    tqsim::Control sim_;
    int fd_ = -1;
};

TEST_F(Faults, TriggersCountMatchingCommandsOnly) {
    struct Case {
        const char* trigger;
        const char* expect;
    };
    // The patterns show reads alone, but the tag query sent before them is counted too when the
    // rule has no "on=" or names tag. With "after=2 count=1" the tag and the first read use up the
    // two, so the second read fails. With "on=tag,memread after=7" the tag and six reads pass, and
    // reads 7 and 8 fail. "after=1 every=2 count=2" on memread skips one read, then hits reads 2
    // and 4 and is spent.
    const Case cases[] = {
        {"", "EEEEEEEE"},
        {"always", "EEEEEEEE"},
        {"on=memread after=2", "..EEEEEE"},
        {"on=memread after=2 count=1", "..E....."},
        {"on=memread count=3", "EEE....."},
        {"on=memread every=3", "E..E..E."},
        {"on=memread after=1 every=2 count=2", ".E.E...."},
        {"after=2 count=1", ".E......"},
        {"on=memwrite", "........"},
        {"on=memread after=7", ".......E"},
        {"on=tag,memread after=7", "......EE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        // Rules without a count never run out, so the one from the previous case would still fail
        // commands here.
        sim_.ClearFaults();
        sim_.AddFault(std::string("sg0 errno=EIO ") + c.trigger);
        // A tag query first: it counts only where the trigger takes every
        // kind or names it.
        Result tag = In(fd_, TagQuery(), 4);
        // Both conditions are needed: "after=2 count=1" has no "on=" but its pattern starts with
        // '.', so the tag passes, while "on=memread count=3" starts with 'E' but does not match a
        // tag query.
        EXPECT_EQ(tag.rc != 0,
                  c.expect[0] == 'E' && std::string(c.trigger).find("on=") == std::string::npos);
        EXPECT_EQ(Reads(8), c.expect);
    }
}

// Two faults that answer without an error of the transport: another SCSI
// status than GOOD (BUSY), with no sense and nothing run; and a byte of the
// data that arrives inverted while everything says success.
TEST_F(Faults, StatusAndFlipLeaveNoErrorBehind) {
    const std::vector<uint8_t> bytes = {0x10, 0x20, 0x30, 0x40};
    sim_.WriteMemory(0, 0x100, bytes);
    struct Case {
        const char* fault;
        uint8_t status;
        std::vector<uint8_t> data;  // what the read delivers
    };
    // The flip offset is counted from zero: flip=2 turns the third byte, 0x30, into its complement
    // 0xCF. An empty data list means that nothing is delivered, so the residual must be the full
    // 4.
    const Case cases[] = {
        {"status=0x08 on=memread count=1", 0x08, {}},
        {"status=0x28 on=memread count=1", 0x28, {}},
        {"flip=2 on=memread count=1", 0x00, {0x10, 0x20, 0xCF, 0x40}},
        {"flip=9 on=memread count=1", 0x00, {0x10, 0x20, 0x30, 0x40}},  // past the data: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        sim_.ClearFaults();
        sim_.AddFault(std::string("sg0 ") + c.fault);
        Result r = In(fd_, Vendor(0xC3, 0x100, 4), 4);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.hdr.status, c.status);
        EXPECT_EQ(r.hdr.host_status, 0);
        EXPECT_EQ(r.hdr.sb_len_wr, 0);
        EXPECT_EQ(4 - r.hdr.resid, static_cast<int>(c.data.size()));
        if (!c.data.empty()) {
            EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 4), c.data);
        }
        // Once: the next read is clean.
        Result next = In(fd_, Vendor(0xC3, 0x100, 4), 4);
        EXPECT_EQ(next.hdr.status, 0);
        // Getting the original bytes back also shows that the flip changed the answer on its way
        // and not the device's memory.
        EXPECT_EQ(std::vector<uint8_t>(next.data.begin(), next.data.begin() + 4), bytes);
    }
}

TEST_F(Faults, FailingIoctlReportsTheErrnoAndLogsIt) {
    sim_.AddFault("sg0 errno=ETIMEDOUT on=tag count=1");
    Result r = In(fd_, TagQuery(), 4);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, ETIMEDOUT);
    EXPECT_EQ(sim_.State(0).counters.commands, 0u) << "the device never saw it";
    // The log keeps an entry for the failed request even though the device's command counter stays
    // at zero.
    auto log = sim_.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error, ETIMEDOUT);
    EXPECT_EQ(log[0].delivered, 0u);
}

TEST_F(Faults, HostStatusKeepsTheDataThatArrived) {
    sim_.AddFault("sg0 host_status=0x07 on=tag");
    Result r = In(fd_, TagQuery(), 4);
    // The ioctl succeeds although the transport reports an error, so a client that looks at the
    // return value alone would miss it; the host status and the info bits carry the failure.
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.host_status, 0x07);
    EXPECT_EQ(r.hdr.info & SG_INFO_OK_MASK, SG_INFO_CHECK);
    EXPECT_EQ(Tag(r), "TQMB");
    EXPECT_EQ(sim_.Log().back().host_status, 0x07);
}

TEST_F(Faults, CheckConditionWithGivenSense) {
    // The three values are sense key, additional code and qualifier, which fixed-format sense
    // holds in bytes 2, 12 and 13. The residual of 16 shows that no data came with them.
    sim_.AddFault("sg0 check=0x02/0x04/0x01 on=islock count=1");
    Result r = In(fd_, Service(kIsLock), 16);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.status, 0x02);
    EXPECT_EQ(r.hdr.sb_len_wr, 18);
    EXPECT_EQ(r.sense[2], 0x02);
    EXPECT_EQ(r.sense[12], 0x04);
    EXPECT_EQ(r.sense[13], 0x01);
    EXPECT_EQ(r.hdr.resid, 16);
    sim_.AddFault("sg0 sense=72050000000000 on=tag count=1");
    r = In(fd_, TagQuery(), 4);
    EXPECT_EQ(r.hdr.status, 0x02);
    EXPECT_EQ(r.hdr.sb_len_wr, 8);
    EXPECT_EQ(r.sense[0], 0x72);
    EXPECT_EQ(Answer(In(fd_, Service(kIsLock), 16)), 0) << "one shot only";
}

TEST_F(Faults, WrongOrReversedTagAndWrongStatusSize) {
    sim_.AddFault("sg0 tag=reversed count=1");
    EXPECT_EQ(Tag(In(fd_, TagQuery(), 4)), "BMQT");
    sim_.AddFault("sg0 tag=ABCD count=1");
    EXPECT_EQ(Tag(In(fd_, TagQuery(), 4)), "ABCD");
    EXPECT_EQ(Tag(In(fd_, TagQuery(), 4)), "TQMB");
    sim_.AddFault("sg0 status_size=15 on=isfinish");
    // Byte 0 is the low byte of the size field and byte 8 the answer, so the two are checked apart
    // from each other.
    Result r = In(fd_, Service(kIsFinish), 16);
    EXPECT_EQ(r.data[0], 15);
    EXPECT_EQ(r.data[8], 1) << "the answer itself is unchanged";
    EXPECT_EQ(Answer(In(fd_, Service(kIsLock), 16)), 0) << "other commands keep Size 16";
}

TEST_F(Faults, DelayAndBusyDeviceWork) {
    // The delay is in microseconds while the header's duration is in milliseconds: 30000 becomes
    // at least 30.
    sim_.AddFault("sg0 delay=30000 on=tag count=1");
    Result r = In(fd_, TagQuery(), 4);
    EXPECT_GE(r.hdr.duration, 30u);
    EXPECT_EQ(Tag(r), "TQMB");
    sim_.AddFault("sg0 busy=300000 on=tag count=1");
    In(fd_, TagQuery(), 4);
    EXPECT_EQ(Answer(In(fd_, Service(kIsFinish), 16)), 0);
    EXPECT_TRUE(sim_.State(0).running);
    // The device stays busy for 300 ms after the tag query has returned; 350 ms leaves a margin
    // before it must report that it has finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(Answer(In(fd_, Service(kIsFinish), 16)), 1);
}

TEST_F(Faults, StaleLockAndRefusedLocks) {
    // The rule fires on the next command, the lock query itself, which already sees the lock held
    // by a holder other than this process. The unlock below releases it all the same.
    sim_.AddFault("sg0 stale_lock count=1");
    EXPECT_EQ(Answer(In(fd_, Service(kIsLock), 16)), 1);
    tqsim::DeviceState s = sim_.State(0);
    EXPECT_TRUE(s.lock_held);
    EXPECT_EQ(s.lock_holder, 0x7FFFFFF0u);
    EXPECT_EQ(Answer(In(fd_, Service(kLock), 16)), 0) << "held by a holder that is gone";
    In(fd_, Service(kUnlock), 16);
    EXPECT_FALSE(sim_.State(0).lock_held);
    // The count limits how often the rule fires, not how many locks it refuses: one firing refuses
    // two lock requests, and the third is granted to this process.
    sim_.AddFault("sg0 refuse_lock=2 on=lock count=1");
    EXPECT_EQ(Answer(In(fd_, Service(kLock), 16)), 0);
    EXPECT_EQ(Answer(In(fd_, Service(kLock), 16)), 0);
    EXPECT_EQ(Answer(In(fd_, Service(kLock), 16)), 1);
    EXPECT_EQ(sim_.State(0).lock_holder, static_cast<uint32_t>(getpid()));
}

TEST_F(Faults, DeviceUnplugsAfterKCommandsAndComesBackElsewhere) {
    sim_.AddFault("sg0 unplug=100 return_as=sg3 after=2 count=1");
    EXPECT_EQ(Reads(3), "..E");
    struct stat st;
    EXPECT_NE(stat("/sys/class/scsi_generic/sg0", &st), 0);
    int fd3 = -1;
    // The device returns some time after the unplug, so the open is retried for at least 1.5
    // seconds before the test gives up.
    for (int i = 0; i < 300 && fd3 < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fd3 = OpenSg(3);
    }
    ASSERT_GE(fd3, 0);
    EXPECT_EQ(stat("/sys/class/scsi_generic/sg3", &st), 0);
    EXPECT_NE(stat("/sys/class/scsi_generic/sg0", &st), 0);
    EXPECT_EQ(Tag(In(fd3, TagQuery(), 4)), "TQMB");
    // The old descriptor stays tied to the device that left and does not follow it to sg3.
    EXPECT_EQ(In(fd_, TagQuery(), 4).err, ENODEV);
    close(fd3);
}

// An answer lost after the device took the command: the request fails as
// above, but the device ran it. A lock is granted; its reply never arrives.
TEST_F(Faults, FailingIoctlAfterTheDeviceRanTheCommand) {
    sim_.AddFault("sg0 errno=EIO executed on=lock count=1");
    // A zeroed buffer could not be told from an answer of "not granted", so the buffer is filled
    // with 0xEE to show that it was left untouched.
    std::vector<uint8_t> fill(16, 0xEE);
    Result r = Send(fd_, Service(kLock), SG_DXFER_FROM_DEV, 16, {}, 20000, 32, 0xEE);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, EIO);
    EXPECT_EQ(r.data, fill) << "no byte of the answer arrives";
    tqsim::DeviceState s = sim_.State(0);
    EXPECT_EQ(s.counters.commands, 1u) << "the device ran it";
    EXPECT_TRUE(s.lock_held);
    auto log = sim_.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error, EIO);
    EXPECT_EQ(log[0].delivered, 0u);
    // The next lock is refused: the lock is this client's already.
    Result again = In(fd_, Service(kLock), 16);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.data[8], 0);
}

TEST_F(Faults, UnplugInFlightCompletesWithDidError) {
    sim_.AddFault("sg0 unplug=forever in_flight on=memread after=1 count=1");
    EXPECT_EQ(Reads(1), ".");
    // Sent directly because Reads() ignores the host status, which is where this failure shows.
    Result r = In(fd_, Vendor(0xC3, 0, 4), 4);
    EXPECT_EQ(r.rc, 0) << "the command on which the device goes away completes";
    EXPECT_EQ(r.hdr.host_status, 0x07);
    EXPECT_EQ(r.hdr.resid, 4);
    EXPECT_EQ(In(fd_, Vendor(0xC3, 0, 4), 4).err, ENODEV) << "the next one finds it gone";
    EXPECT_FALSE(sim_.State(0).present);
}

// A device that came back at the index of one gone for good is the one
// every control verb for that index reaches: memory, faults, their
// clearing, the state.
TEST_F(Faults, ControlReachesTheDeviceThatCameBackAtAnIndex) {
    // Loading a scenario replaces the devices, so the old descriptor is of no use; the -1 also
    // lets the loop below run.
    close(fd_);
    fd_ = -1;
    sim_.LoadScenario("device sg0 serial=TQ0000000010\ndevice sg1 serial=TQ0000000011\n");
    sim_.Unplug(0);        // for good
    sim_.Unplug(1, 0, 0);  // back at once, as sg0
    for (int i = 0; i < 300 && fd_ < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fd_ = OpenSg(0);
    }
    ASSERT_GE(fd_, 0);
    const std::vector<uint8_t> bytes = {0xAA, 0xBB, 0xCC, 0xDD};
    sim_.WriteMemory(0, 0x2000, bytes);
    EXPECT_EQ(In(fd_, Vendor(0xC3, 0x2000, 4), 4).data, bytes) << "written through the control";
    const std::vector<uint8_t> other = {0x11, 0x22, 0x33, 0x44};
    Result w = Send(fd_, Vendor(0xC4, 0x2004, 4), SG_DXFER_TO_DEV, 4, other);
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(sim_.ReadMemory(0, 0x2004, 4), other) << "read through the control";
    // Taken before the fault is added, so that the failed read and the good one after it must
    // raise the count by exactly one.
    const uint64_t commands = sim_.State(0).counters.commands;
    EXPECT_TRUE(sim_.State(0).present);
    EXPECT_GE(commands, 2u);
    sim_.AddFault("sg0 errno=EIO on=memread");
    EXPECT_EQ(Reads(1), "E");
    sim_.ClearFaults(0);
    EXPECT_EQ(Reads(1), ".");
    EXPECT_EQ(sim_.State(0).counters.commands, commands + 1) << "the failed read never reached it";
}

TEST_F(Faults, NamedFaultsSwitchAtRunTime) {
    sim_.AddFault("sg0 errno=EIO on=memread name=readfail disabled");
    EXPECT_EQ(Reads(2), "..");
    sim_.EnableFault("readfail", true);
    EXPECT_EQ(Reads(2), "EE");
    sim_.EnableFault("readfail", false);
    EXPECT_EQ(Reads(2), "..");
    EXPECT_THROW(sim_.EnableFault("nosuch", true), std::runtime_error);
    // Enabled again first, so that the good reads below prove the rule was removed and not merely
    // switched off.
    sim_.EnableFault("readfail", true);
    sim_.ClearFaults(0);
    EXPECT_EQ(Reads(2), "..");
}

TEST_F(Faults, ScenarioFaultsAndErrorsThroughTheControlChannel) {
    sim_.LoadScenario("device sg0\nfault sg0 errno=EIO on=memread after=1\n");
    close(fd_);
    // The descriptor from SetUp belongs to the device that the new scenario replaced.
    fd_ = OpenSg(0);
    EXPECT_EQ(Reads(3), ".EE");
    try {
        sim_.LoadScenario("device sg0\nfault sg0 errno=EWHAT\n", "inline.scn");
        FAIL() << "bad scenario accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "inline.scn:2: 'errno' needs an errno name (EIO) or number, not 'EWHAT'");
    }
    EXPECT_THROW(sim_.AddFault("sg9 errno=EIO"), std::runtime_error);
    EXPECT_THROW(sim_.SetDevice(0, "colour=blue"), std::runtime_error);
}

}  // namespace
