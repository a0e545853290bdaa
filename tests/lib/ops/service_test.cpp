// SPDX-License-Identifier: MIT
// Service open and close against the simulated device: the exact commands
// of each path, the messages, the results, and the device semaphore's value
// after each path.
#include <fcntl.h>
#include <semaphore.h>

#include <cstring>
#include <regex>
#include <thread>

#include "handover.h"  // tests/support
#include "ops_support.h"

namespace opstest {
namespace {

using ServiceTest = DeviceTest;

// ---- the main paths, command by command ----

struct OpenPath {
    const char* name;
    const char* setup;     // fault armed before the open ("" = none)
    unsigned char result;  // of xServiceOpen
    const char* commands;  // run-length kinds of the open
    int value_after_open;  // semaphore value after the open
    bool terminate_line;   // "Terminate last service." logged
};

std::ostream& operator<<(std::ostream& os, const OpenPath& p) {
    return os << p.name;
}

const OpenPath kOpenPaths[] = {
    {"Idle", "", 1, "isfinish islockx2 lock", 0, false},
    // The device reports work running (lock free): phase 2 ends at once.
    {"Busy", "sg0 busy=400000 on=isfinish count=1", 1, "isfinish islock lock", 0, false},
    // A finished service whose lock is held for good: 1000 pauses, then
    // the lock is taken over.
    {"LockedForGood", "sg0 stale_lock on=isfinish count=1", 1, nullptr, 0, true},
    {"Refused1000", "sg0 refuse_lock=" TQTEST_TEXT(TQTEST_LEFT_LOCK_PAUSES) " on=lock count=1", 1,
     "isfinish islockx2 lockx" TQTEST_TEXT(TQTEST_LOCK_ATTEMPTS), 0, false},
    {"Refused1001", "sg0 refuse_lock=" TQTEST_TEXT(TQTEST_LOCK_ATTEMPTS) " on=lock count=1", 0,
     "isfinish islockx2 lockx" TQTEST_TEXT(TQTEST_LOCK_ATTEMPTS), 1, false},
};

std::string LockedForGoodCommands() {
    std::string s;
    for (int i = 0; i < tqtest::handover::kLeftLockPauses + 1; ++i) {
        s += "isfinish islock ";
    }
    return s + "islock unlock lock";
}

class ServiceOpenPath : public DeviceTest, public ::testing::WithParamInterface<OpenPath> {};

TEST_P(ServiceOpenPath, CommandsResultAndSemaphore) {
    const OpenPath& p = GetParam();
    if (*p.setup != '\0') {
        sim().AddFault(p.setup);
    }
    Trace::Enable();
    ASSERT_EQ(SemValue(), 1);

    EXPECT_EQ(dev_.xServiceOpen(), p.result);

    std::vector<LogEntry> log = Log();
    if (p.commands != nullptr) {
        EXPECT_EQ(RunLengthKinds(log), p.commands);
    } else {
        EXPECT_EQ(Kinds(log), LockedForGoodCommands());
    }
    EXPECT_EQ(SemValue(), p.value_after_open);
    EXPECT_EQ(Trace::Count(kTerminate), p.terminate_line ? 1u : 0u);
    EXPECT_EQ(Trace::Count(kLockFailed), p.result ? 0u : 1u);
    std::vector<std::string> lines = Trace::Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "\t=> xServiceOpen");
    EXPECT_EQ(lines.back(), std::string("\t<= xServiceOpen = ") + (p.result ? "1" : "0"));

    if (p.result) {
        EXPECT_EQ(sim().State(0).lock_holder, static_cast<uint32_t>(getpid()));
        sim().ClearLog();
        // Close: polls until the device reports the work finished, unlocks
        // (answer 1: the lock was held) and posts.
        EXPECT_EQ(dev_.xServiceClose(), 1);
        std::string close = RunLengthKinds(Log());
        if (std::string(p.name) == "Busy") {
            EXPECT_EQ(close.rfind("isfinishx", 0), 0u) << close;
            EXPECT_EQ(close.substr(close.size() - 7), " unlock") << close;
        } else {
            EXPECT_EQ(close, "isfinish unlock");
        }
        EXPECT_FALSE(sim().State(0).lock_held);
    }
    EXPECT_EQ(SemValue(), 1) << "every path ends with the semaphore free";
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceOpenPath, ::testing::ValuesIn(kOpenPaths),
                         [](const ::testing::TestParamInfo<OpenPath>& info) {
                             return std::string(info.param.name);
                         });

// A lock left behind that its holder releases while the open waits: no
// takeover. The release comes from the device side (a power cycle of the
// lock state) once the open has polled a few times; each IS_LOCK is slowed
// down so that the 1000 pauses leave time for it.
TEST_F(ServiceTest, StaleLockReleasedAfterAFewPolls) {
    sim().AddFault("sg0 stale_lock on=isfinish count=1");
    sim().AddFault("sg0 delay=3000 on=islock");
    Trace::Enable();
    std::thread releaser([] {
        tqsim::Control control;
        WaitFor([&] { return CountKind(OwnLog(control), CommandKind::kIsLock) >= 5; }, 20);
        control.Reset(0);
    });
    unsigned char opened = dev_.xServiceOpen();
    releaser.join();

    EXPECT_EQ(opened, 1);
    std::vector<LogEntry> log = Log();
    const size_t polls = CountKind(log, CommandKind::kIsLock);
    EXPECT_GE(polls, 6u);
    EXPECT_LT(polls, 1000u);
    // Pairs of isfinish/islock, the last islock answered "free", one more
    // islock, and the lock: no unlock in between.
    std::string kinds = Kinds(log);
    EXPECT_EQ(kinds.substr(kinds.size() - std::strlen("isfinish islock islock lock")),
              "isfinish islock islock lock");
    EXPECT_EQ(CountKind(log, CommandKind::kUnlock), 0u);
    EXPECT_EQ(Trace::Count(kTerminate), 0u);
    EXPECT_EQ(dev_.xServiceClose(), 1);
    EXPECT_EQ(SemValue(), 1);
}

// ---- a link that breaks ----

struct BreakCase {
    const char* name;
    const char* faults[2];
    const char* message;   // the failure message of the open
    const char* commands;  // the open's conversation, run-length
    bool reconnected;      // the object holds its node again afterwards
    bool stale_lock;       // a gone holder's lock stays for the next open to take over
};

std::ostream& operator<<(std::ostream& os, const BreakCase& c) {
    return os << c.name;
}

// A failed request ends the open at once ("- 1" in phase 2, "- 2" in
// phase 3): nothing whose answer would be thrown away is sent. The object
// is connected again to its own node (the tag query); a lock that the
// failed CMD_LOCK may have won is given back. "executed": the device ran
// the command, its answer was lost.
const BreakCase kBreaks[] = {
    {"Phase2FirstQuery",
     {"sg0 errno=EIO on=isfinish count=1", nullptr},
     kBroken1,
     "isfinish tag",
     true,
     false},
    {"Phase2WhileWaitingForLeftLock",
     {"sg0 stale_lock on=isfinish count=1", "sg0 errno=EIO on=islock after=2 count=1"},
     kBroken1,
     "isfinish islock isfinish islock isfinish islock tag",
     true,
     true},
    {"Phase2EndingQuery",
     {"sg0 errno=EIO executed on=islock after=1 count=1", nullptr},
     kBroken1,
     "isfinish islockx2 tag",
     true,
     false},
    {"Phase3LockNeverArrived",
     {"sg0 errno=EIO on=lock count=1", nullptr},
     kBroken2,
     "isfinish islockx2 lock tag islock",
     true,
     false},
    {"Phase3LockGrantedAnswerLost",
     {"sg0 errno=EIO executed on=lock count=1", nullptr},
     kBroken2,
     "isfinish islockx2 lock tag islock unlock",
     true,
     false},
    {"Phase3AfterRefusals",
     {"sg0 refuse_lock=5 on=lock count=1", "sg0 errno=ENODEV on=lock after=3 count=1"},
     kBroken2,
     "isfinish islockx2 lockx4 tag islock",
     true,
     false},
    {"Phase3DeviceGone",
     {"sg0 unplug=forever on=lock count=1", nullptr},
     kBroken2,
     "isfinish islockx2 lock",
     false,
     false},
};

class ServiceLinkBreak : public DeviceTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(ServiceLinkBreak, OpenStopsAtOnceAndLeavesNoLock) {
    const BreakCase& c = GetParam();
    for (const char* f : c.faults) {
        if (f != nullptr) {
            sim().AddFault(f);
        }
    }
    Trace::Enable();
    EXPECT_EQ(dev_.xServiceOpen(), 0);
    EXPECT_EQ(RunLengthKinds(Log()), c.commands);
    EXPECT_EQ(Trace::Count(c.message), 1u);
    EXPECT_EQ(Trace::Count(c.message == kBroken1 ? kBroken2 : kBroken1), 0u);
    EXPECT_EQ(Trace::Count(kTerminate), 0u);
    EXPECT_EQ(SemValue(), 1) << "the failed open posts the semaphore it took";
    EXPECT_EQ(dev_.m_hDevice != -1, c.reconnected);
    EXPECT_EQ(dev_.m_bOkLastDevCtrl, c.reconnected ? 1 : 0);
    if (!c.reconnected) {
        return;
    }
    EXPECT_EQ(sim().State(0).lock_held, c.stale_lock) << "a lock of this object's stays";
    // The object goes on at once: no lock of its own left to wait out.
    Trace::Enable();
    EXPECT_EQ(dev_.xServiceOpen(), 1);
    EXPECT_EQ(Trace::Count(kTerminate), c.stale_lock ? 1u : 0u);
    EXPECT_EQ(dev_.xServiceClose(), 1);
    EXPECT_FALSE(sim().State(0).lock_held);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceLinkBreak, ::testing::ValuesIn(kBreaks),
                         [](const ::testing::TestParamInfo<BreakCase>& info) {
                             return std::string(info.param.name);
                         });

// A link that broke outside a service (a failed memory read) is restored
// before the open sends anything; without its device the open sends
// nothing at all.
TEST_F(ServiceTest, OpenAfterABrokenLinkConnectsItsOwnDeviceFirst) {
    sim().AddFault("sg0 errno=EIO on=memread count=1");
    uint8_t word[4];
    ASSERT_EQ(dev_.Read(0, sizeof(word), word), 0);
    ASSERT_EQ(dev_.m_bOkLastDevCtrl, 0);
    sim().ClearLog();
    EXPECT_EQ(dev_.xServiceOpen(), 1);
    EXPECT_EQ(RunLengthKinds(Log()), "tag isfinish islockx2 lock");
    EXPECT_EQ(dev_.xServiceClose(), 1);

    ASSERT_EQ(dev_.Read(0, sizeof(word), word), 1);
    sim().AddFault("sg0 errno=EIO on=memread count=1");
    ASSERT_EQ(dev_.Read(0, sizeof(word), word), 0);
    sim().Unplug(0, 0);  // back at once, as another plug-in
    WaitFor([&] { return sim().State(0).present; }, 5);
    sim().ClearLog();
    Trace::Enable();
    EXPECT_EQ(dev_.xServiceOpen(), 0);
    EXPECT_TRUE(Log().empty()) << RunLengthKinds(Log());
    EXPECT_EQ(Trace::Count(kBroken1), 1u);
    EXPECT_EQ(dev_.m_hDevice, -1);
    EXPECT_EQ(SemValue(), 1);
}

// ---- the close on every path ----

struct ClosePath {
    const char* name;
    const char* faults[2];  // armed once the service is open
    bool release_lock;      // the device forgets the lock before the close
    unsigned char result;   // of xServiceClose
    const char* commands;   // of the close, run-length, as a regular expression
    bool not_available;     // "Device is not available!" logged
    bool reconnected;       // the object holds its node afterwards
};

std::ostream& operator<<(std::ostream& os, const ClosePath& c) {
    return os << c.name;
}

// After a failed request the close connects the object again to its own
// node (the tag query), waits until the device reports its work finished,
// and only then gives the lock back; without the device it sends nothing.
const ClosePath kClosePaths[] = {
    {"UnlockAnswersYes", {}, false, 1, "isfinish unlock", false, true},
    {"UnlockAnswersNo", {}, true, 0, "isfinish unlock", false, true},
    {"UnlockSizeWrong", {"sg0 status_size=12 on=unlock"}, false, 0, "isfinish unlock", false, true},
    {"PollFails",
     {"sg0 errno=EIO on=isfinish count=1"},
     false,
     0,
     "isfinish tag isfinish unlock",
     true,
     true},
    // Two polls find the work running (100 ms apart), the third fails; the
    // work goes on for a while after the reconnection.
    {"PollFailsAfterWaiting",
     {"sg0 busy=500000 count=1", "sg0 errno=EIO on=isfinish after=2 count=1"},
     false,
     0,
     "isfinishx3 tag isfinishx[0-9]+ unlock",
     true,
     true},
    {"UnlockFails",
     {"sg0 errno=EIO on=unlock count=1"},
     false,
     0,
     "isfinish unlock tag isfinish unlock",
     true,
     true},
    {"UnlockAnswerLost",
     {"sg0 errno=EIO executed on=unlock count=1"},
     false,
     0,
     "isfinish unlock tag isfinish unlock",
     true,
     true},
    {"DeviceGone", {"sg0 unplug=forever on=isfinish count=1"}, false, 0, "isfinish", true, false},
};

class ServiceClosePath : public DeviceTest, public ::testing::WithParamInterface<ClosePath> {};

TEST_P(ServiceClosePath, ResultAndPost) {
    const ClosePath& c = GetParam();
    ASSERT_EQ(dev_.xServiceOpen(), 1);
    ASSERT_EQ(SemValue(), 0);
    for (const char* f : c.faults) {
        if (f != nullptr) {
            sim().AddFault(f);
        }
    }
    if (c.release_lock) {
        sim().Reset(0);
    }
    sim().ClearLog();
    Trace::Enable();

    EXPECT_EQ(dev_.xServiceClose(), c.result);

    const std::string commands = RunLengthKinds(Log());
    EXPECT_TRUE(std::regex_match(commands, std::regex(c.commands))) << commands;
    EXPECT_EQ(Trace::Count(kNotAvailable), c.not_available ? 1u : 0u);
    EXPECT_EQ(dev_.m_hDevice != -1, c.reconnected);
    if (c.reconnected) {
        EXPECT_FALSE(sim().State(0).lock_held);
        EXPECT_EQ(dev_.m_bOkLastDevCtrl, 1);
    }
    std::vector<std::string> lines = Trace::Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("\t<= xServiceClose = ") + (c.result ? "1" : "0"));
    EXPECT_EQ(SemValue(), 1) << "the close posts on every path";
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceClosePath, ::testing::ValuesIn(kClosePaths),
                         [](const ::testing::TestParamInfo<ClosePath>& info) {
                             return std::string(info.param.name);
                         });

// The close result is the low byte of the unlock answer, whatever an
// operation does with it: through each service operation the semaphore
// comes back to 1 and the device lock is free.
TEST_F(ServiceTest, EveryServiceOperationClosesOnce) {
    uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(dev_.GetProcAddress("echo"), tqsim::kProcEcho);
    EXPECT_EQ(dev_.Call(tqsim::kProcEcho, buffer, sizeof(buffer)), 1);
    EXPECT_EQ(dev_.VenderCmd_SetData(7, buffer, sizeof(buffer)), 1);
    EXPECT_EQ(dev_.VenderCmd_GetData(7, buffer, sizeof(buffer)), 1);
    std::vector<LogEntry> log = Log();
    EXPECT_EQ(CountKind(log, CommandKind::kLock), 4u);
    EXPECT_EQ(CountKind(log, CommandKind::kUnlock), 4u);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_FALSE(sim().State(0).lock_held);
}

// ---- an object without a semaphore ----

// Never connected: no name to open, so the open fails at once without
// waiting or posting, and the operations send nothing.
TEST(ServiceWithoutSemaphore, NeverConnectedObject) {
    ASSERT_TRUE(tqsim::Control::Available());
    tqsim::Control sim;
    sim.LoadScenario("device sg0\n");
    Trace::Enable();
    TqUSB dev;
    uint8_t buffer[4] = {9, 9, 9, 9};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev.xServiceOpen(), 0);
    EXPECT_EQ(dev.GetProcAddress("echo"), 0u);
    EXPECT_EQ(dev.Call(tqsim::kProcEcho, buffer, 4), 0);
    EXPECT_EQ(dev.VenderCmd_GetData(1, buffer, 4), 0);
    EXPECT_EQ(dev.VenderCmd_SetData(1, buffer, 4), 0);
    EXPECT_LT(SecondsSince(start), 1.0) << "no semaphore wait";
    EXPECT_EQ(dev.m_hEvent, nullptr);
    EXPECT_TRUE(OwnLog(sim).empty());
    EXPECT_EQ(Trace::Count(kNoSemaphore), 5u);
    EXPECT_EQ(Trace::Count("\t<= xServiceOpen = 0"), 5u);
    EXPECT_EQ(Trace::Count("\t=> xServiceClose"), 0u);
    EXPECT_EQ(tqsim::Control::SemaphoreValue(0), -1) << "no semaphore was created";
}

// A connected object that lost its semaphore opens it again under its
// name before the service; the value is the shared one.
TEST_F(ServiceTest, LostSemaphoreIsOpenedAgainByName) {
    dev_.m_hEvent = nullptr;  // the library's handle stays behind, unused
    ASSERT_STREQ(dev_.m_szEventName, "TQUSB_EVENT_@");
    EXPECT_EQ(dev_.xServiceOpen(), 1);
    ASSERT_NE(dev_.m_hEvent, nullptr);
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(dev_.xServiceClose(), 1);
    EXPECT_EQ(SemValue(), 1);
}

// A connected object whose semaphore can neither be opened nor created:
// the open fails without a command, without waiting and without posting.
TEST_F(ServiceTest, SemaphoreThatCannotBeOpenedFailsTheOpen) {
    dev_.m_hEvent = nullptr;                           // the library's handle stays behind, unused
    std::strcpy(dev_.m_szEventName, "TQUSB/EVENT/@");  // no semaphore can have this name
    ASSERT_EQ(sem_open(dev_.m_szEventName, O_CREAT, 0666, 1), SEM_FAILED);
    Trace::Enable();
    uint8_t buffer[4] = {};
    EXPECT_EQ(dev_.xServiceOpen(), 0);
    EXPECT_EQ(dev_.Call(tqsim::kProcEcho, buffer, 4), 0);
    EXPECT_EQ(dev_.VenderCmd_SetData(3, buffer, 4), 0);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(dev_.m_hEvent, nullptr);
    EXPECT_EQ(Trace::Count(kNoSemaphore), 3u);
    EXPECT_EQ(SemValue(), 1) << "the device semaphore is neither taken nor posted";
    EXPECT_EQ(Trace::Count("\t=> xServiceClose"), 0u);
}

// An object that holds the semaphore but lost its node (a failed
// reconnection): every query answers 0 without a transfer, and the open
// ends after 1001 refused lock attempts with the semaphore posted.
TEST_F(ServiceTest, SemaphoreWithoutNodeFailsAfterAllLockAttempts) {
    ASSERT_EQ(dev_.ConnectToDevice(5), 0);  // no sg5: the node is closed
    ASSERT_EQ(dev_.m_hDevice, -1);
    ASSERT_NE(dev_.m_hEvent, nullptr);
    Trace::Enable();
    EXPECT_EQ(dev_.xServiceOpen(), 0);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(Trace::Count("\t\t=> xxServiceLock"), 1001u);
    EXPECT_EQ(Trace::Count(kLockFailed), 1u);
    EXPECT_EQ(Trace::Count(kTerminate), 0u);
    EXPECT_EQ(dev_.m_bOkLastDevCtrl, 1);
    EXPECT_EQ(SemValue(), 1);
}

// The close of an object whose semaphore went away in the middle of the
// service releases the device lock and posts nothing.
TEST_F(ServiceTest, CloseWithoutSemaphorePostsNothing) {
    ASSERT_EQ(dev_.xServiceOpen(), 1);
    ASSERT_EQ(SemValue(), 0);
    sem_t* event = dev_.m_hEvent;
    dev_.m_hEvent = nullptr;
    EXPECT_EQ(dev_.xServiceClose(), 1);
    EXPECT_FALSE(sim().State(0).lock_held);
    EXPECT_EQ(SemValue(), 0);
    dev_.m_hEvent = event;
    tqsim::Control::SemaphoreSetValue(0, 1);
}

// ---- waiting for another holder ----

// A semaphore taken by another process for 6 s: the open waits, its idle
// check (after the 51st failed wait) finds a service running, and it takes
// the semaphore as soon as the holder posts it.
TEST_F(ServiceTest, WaitsForTheHolderAndNeverForcesWhileBusy) {
    sim().AddFault("sg0 busy=8000000 count=1");
    ASSERT_EQ(dev_.ConnectIsAvailable(), 1);  // starts the device work
    ASSERT_EQ(SemValue(), 1);
    tqsim::Control::SemaphoreSetValue(0, 0);
    pid_t holder = Spawn([] {
        sleep(6);
        tqsim::Control::SemaphoreSetValue(0, 1);
        return 0;
    });
    Trace::Enable();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev_.xServiceOpen(), 1);
    const double waited = SecondsSince(start);
    EXPECT_EQ(Reap(holder), 0);
    EXPECT_GE(waited, 5.5);
    EXPECT_LT(waited, 7.5) << "taken soon after the post";
    EXPECT_EQ(Trace::Count(
                  "\t[MsdcTqHost] xServiceOpen: Maybe some AP is broken, Force Event is Signal."),
              0u);
    // One idle check in 6 s of waiting; it found the device busy.
    std::vector<LogEntry> log = Log();
    EXPECT_EQ(RunLengthKinds(log), "tag isfinishx2 islock lock");
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(dev_.xServiceClose(), 1);
    EXPECT_EQ(SemValue(), 1);
}

}  // namespace
}  // namespace opstest
