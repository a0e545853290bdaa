// SPDX-License-Identifier: MIT
// The long recoveries of service open: the forced open after about 15 s
// of a semaphore that nobody will post, the rescan after a minute of
// waiting for a busy device, and a process killed in the middle of a
// service. The waits are the library's own; each case runs on its own.
#include <thread>

#include "handover.h"  // tests/support
#include "ops_support.h"

namespace opstest {
namespace {

using SlowService = DeviceTest;

// Leaves the device semaphore of `sg` taken, as a process of another
// implementation would that then stopped (no holder is recorded).
bool TakeSemaphore(int sg) {
    if (tqsim::Control::SemaphoreValue(sg) != 1) {
        return false;
    }
    tqsim::Control::SemaphoreSetValue(sg, 0);
    return true;
}

// Opens a service with the trace on: the open succeeds once it has waited
// out the forced open (about 15 s) and says so once in the trace.
void ExpectForcedOpen(TqUSB& dev) {
    Trace::Enable();
    auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(dev.xServiceOpen(), 1);

    const double waited = SecondsSince(start);
    EXPECT_GE(waited, tqtest::handover::kForcedOpenAtLeastSeconds);
    EXPECT_LT(waited, 25.0);
    EXPECT_EQ(Trace::Count(kForced), 1u);
}

// A semaphore left at 0, the device idle: three idle checks 51 failed
// waits apart find no service running, the third forces the open; its
// close brings the value back to 1.
TEST_F(SlowService, ForcedOpenAfterAboutFifteenSeconds) {
    ASSERT_TRUE(TakeSemaphore(0));
    ASSERT_EQ(SemValue(), 0);
    ExpectForcedOpen(dev_);
    EXPECT_EQ(RunLengthKinds(Log()), "isfinishx4 islockx2 lock");
    EXPECT_EQ(SemValue(), 0) << "a forced open takes nothing";
    EXPECT_EQ(tqsim::Control::SemaphoreHolder(0), getpid()) << "the winner is the holder now";
    EXPECT_EQ(dev_.xServiceClose(), 1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(tqsim::Control::SemaphoreHolder(0), 0);
}

// A close while the device keeps working for more than a minute: one
// "Bk still running 1 min!" line after 601 polls, then the close goes on
// polling and ends normally once the device has finished.
TEST_F(SlowService, CloseReportsAMinuteOfDeviceWorkAndGoesOn) {
    ASSERT_EQ(dev_.xServiceOpen(), 1);
    // 75 s of work: the 601 polls of the minute (100 ms pauses plus the
    // round trips, slower on a loaded machine) end well before it.
    sim().AddFault("sg0 busy=75000000 count=1");
    sim().ClearLog();
    Trace::Enable();
    auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(dev_.xServiceClose(), 1);

    EXPECT_GE(SecondsSince(start), 75.0);
    EXPECT_EQ(Trace::Count("\t[MsdcTqHost] xServiceClose(): Bk still running 1 min!"), 1u);
    std::vector<LogEntry> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().kind, CommandKind::kUnlock);
    EXPECT_EQ(CountKind(log, CommandKind::kIsFinish), log.size() - 1);
    EXPECT_GE(log.size(), tqtest::handover::kClosePolls + 1u);
    EXPECT_EQ(SemValue(), 1);
}

// The semaphore of sg1 held and sg1 busy for more than a minute, a free
// supported device at sg0: at the 601st failed wait the object is
// rescanned and stays with its own device, sg1, and its semaphore; sg0 is
// never touched. The holder posts once the rescan is done, and the open
// goes on with sg1.
class SlowRescan : public DeviceTest {
    std::string Scenario() const override { return "device sg0\ndevice sg1\n"; }
};

TEST_F(SlowRescan, RescanKeepsTheObjectWithItsOwnDevice) {
    ASSERT_EQ(dev_.ConnectToDevice(1), 1);
    ASSERT_EQ(SemValue(0), 1);
    ASSERT_TRUE(TakeSemaphore(1));
    sim().AddFault("sg1 busy=61000000 count=1");
    ASSERT_EQ(dev_.ConnectIsAvailable(), 1);  // starts the work on sg1
    sim().ClearLog();
    Trace::Enable();
    auto start = std::chrono::steady_clock::now();
    // The stopped holder comes back once the rescan has run.
    std::thread holder([] {
        WaitFor([] { return Trace::Count("<= ConnectToDevice = 1") >= 3; }, 120.0);
        tqsim::Control::SemaphoreSetValue(1, 1);
    });

    EXPECT_EQ(dev_.xServiceOpen(), 1);
    holder.join();

    EXPECT_GE(SecondsSince(start), 59.0);
    EXPECT_EQ(dev_.m_nDevIndex, 1);
    EXPECT_STREQ(dev_.m_szEventName, "TQUSB_EVENT_A");
    EXPECT_EQ(Trace::Count(kOneMinute), 1u);
    EXPECT_EQ(Trace::Count(kBroken0), 0u);
    EXPECT_EQ(Trace::Count(kForced), 0u);
    EXPECT_EQ(Trace::Count("=> ConnectToDevice"), 2u) << "the rescan and its one attempt";
    std::vector<LogEntry> log = Log();
    EXPECT_TRUE(OfSg(log, 0).empty()) << "the rescan touched the other device";
    EXPECT_EQ(SemValue(0), 1);
    EXPECT_EQ(SemValue(1), 0);
    EXPECT_EQ(dev_.xServiceClose(), 1);
    EXPECT_EQ(SemValue(1), 1);
}

// A holder that lives but does no device work for 20 s (its service open,
// the device idle and locked): every idle check finds the device finished,
// which is no reason to go in beside a living service. The waiter takes the
// semaphore when the holder closes, and the value ends at 1.
TEST_F(SlowService, NoForcedOpenWhileTheHolderLives) {
    pid_t holder = Spawn([] {
        TqUSB& dev = LastingDevice();
        if (dev.ConnectToDevice(0) != 1 || dev.xServiceOpen() != 1) {
            return 1;
        }
        sleep(20);
        dev.xServiceClose();
        return 0;
    });
    ASSERT_TRUE(WaitFor([&] { return sim().State(0).lock_held; }, 10));
    ASSERT_EQ(tqsim::Control::SemaphoreHolder(0), holder);
    Trace::Enable();
    auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(dev_.xServiceOpen(), 1);

    EXPECT_GE(SecondsSince(start), 18.0);
    EXPECT_EQ(Trace::Count(kForced), 0u);
    EXPECT_EQ(tqsim::Control::SemaphoreForced(0), 0u);
    EXPECT_EQ(Trace::Count(kTerminate), 0u);
    EXPECT_EQ(Reap(holder), 0);
    EXPECT_EQ(tqsim::Control::SemaphoreHolder(0), getpid());
    EXPECT_EQ(dev_.xServiceClose(), 1);
    EXPECT_EQ(SemValue(), 1) << "never above 1";
    tqsim::DeviceState s = sim().State(0);
    EXPECT_EQ(s.counters.overlapping_services, 0u);
    EXPECT_EQ(s.counters.violations, 0u) << s.last_violation;
}

// A holder killed while its service is open and not yet reaped by its
// parent (a zombie) is gone: the open is forced after about 15 s, the
// device lock it left is released, and the close brings the value to 1.
TEST_F(SlowService, ForcedOpenAfterTheRecordedHolderDied) {
    pid_t holder = Spawn([] {
        TqUSB& dev = LastingDevice();
        if (dev.ConnectToDevice(0) != 1 || dev.xServiceOpen() != 1) {
            return 1;
        }
        pause();
        return 2;
    });
    ASSERT_TRUE(WaitFor([&] { return sim().State(0).lock_held; }, 10));
    ASSERT_EQ(tqsim::Control::SemaphoreHolder(0), holder);
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    // The kernel dropped the holder's locks: the open knows at once that the
    // recorded holder is gone, and the device is idle.
    Trace::Enable();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev_.xServiceOpen(), 1);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(Trace::Count(kForced), 1u);
    EXPECT_EQ(tqsim::Control::SemaphoreForced(0), 1u);
    EXPECT_EQ(Trace::Count(kTerminate), 1u);
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(dev_.xServiceClose(), 1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(Reap(holder), 128 + SIGKILL);
}

struct RescanFailure {
    const char* name;
    const char* fault;  // armed once the device is busy and the semaphore held
};

std::ostream& operator<<(std::ostream& os, const RescanFailure& c) {
    return os << c.name;
}

// The rescan fails: the device now answers another tag, or it went away
// at the first idle check (every later check reads as "running"). The
// open gives back nothing: it never took the semaphore, and a post here
// would let two services in at once.
const RescanFailure kRescanFailures[] = {
    {"DeviceAnswersAnotherTag", "sg0 tag=reversed on=tag"},
    {"DeviceGoneWhileWaiting", "sg0 unplug=forever on=isfinish count=1"},
};

class SlowRescanFailure : public DeviceTest, public ::testing::WithParamInterface<RescanFailure> {};

TEST_P(SlowRescanFailure, OpenFailsAndGivesBackNothing) {
    ASSERT_TRUE(TakeSemaphore(0));
    sim().AddFault("sg0 busy=90000000 count=1");
    ASSERT_EQ(dev_.ConnectIsAvailable(), 1);
    sim().AddFault(GetParam().fault);
    sim().ClearLog();
    Trace::Enable();
    auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(dev_.xServiceOpen(), 0);

    EXPECT_GE(SecondsSince(start), 59.0);
    EXPECT_EQ(Trace::Count(kOneMinute), 1u);
    EXPECT_EQ(Trace::Count(kBroken0), 1u);
    EXPECT_EQ(Trace::Count(kForced), 0u);
    std::vector<std::string> lines = Trace::Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], kBroken0);
    EXPECT_EQ(lines.back(), "\t<= xServiceOpen = 0");
    EXPECT_EQ(dev_.m_hDevice, -1);
    EXPECT_EQ(CountKind(Log(), CommandKind::kLock), 0u);
    EXPECT_EQ(SemValue(), 0) << "a semaphore this open never took is not posted";
}

INSTANTIATE_TEST_SUITE_P(Table, SlowRescanFailure, ::testing::ValuesIn(kRescanFailures),
                         [](const ::testing::TestParamInfo<RescanFailure>& info) {
                             return std::string(info.param.name);
                         });

// A process killed during a long device call leaves the semaphore at 0 and
// the device lock held. Another process's service knows at once that the
// holder is gone, waits until the device function has ended (an idle check
// at every wait), takes over the semaphore and the lock, runs, and its
// close brings the value back to 1.
TEST_F(SlowService, ServiceRecoversFromAProcessKilledInTheMiddle) {
    // Killed during the call: it never ends by itself.
    pid_t victim = Spawn([] { return SleepingService(2000000); });
    ASSERT_TRUE(
        WaitFor([&] { return CountKind(OwnLog(sim(), victim), CommandKind::kCall) > 0; }, 10));
    usleep(200000);  // inside the wait for the function
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    ASSERT_EQ(Reap(victim), 128 + SIGKILL);
    ASSERT_EQ(SemValue(), 0);
    ASSERT_EQ(sim().State(0).lock_holder, static_cast<uint32_t>(victim));
    Trace::Enable();
    sim().ClearLog();
    auto start = std::chrono::steady_clock::now();

    uint8_t buffer[16];
    for (int i = 0; i < 16; ++i) {
        buffer[i] = static_cast<uint8_t>(0xC0 + i);
    }
    EXPECT_EQ(dev_.Call(tqsim::kProcEcho, buffer, sizeof(buffer)), 1);

    // The rest of the 2 s function, not the 15 s of three idle checks.
    EXPECT_GE(SecondsSince(start), 1.4);
    EXPECT_LT(SecondsSince(start), 5.0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(buffer[i], 0xC0 + i);
    }
    EXPECT_EQ(Trace::Count(kForced), 1u);
    EXPECT_EQ(Trace::Count(kTerminate), 1u);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_FALSE(sim().State(0).lock_held);
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
}

}  // namespace
}  // namespace opstest
