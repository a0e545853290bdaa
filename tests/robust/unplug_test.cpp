// SPDX-License-Identifier: MIT
// Unplug and replug during operations: every operation on the vanished
// device fails cleanly (result 0, within a bound, no crash), the failed
// object stays failed until it is connected again (a failed request clears
// its link latch; a successful connection sets it), and a new connection
// or a rescan reaches the device again with its memory intact.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "robust_support.h"

namespace robust {
namespace {

// Takes the simulated device away from connected TqUSB objects in several ways: from a second
// thread at an arbitrary moment, by a fault tied to a chosen request, while the object is idle,
// and for good. Operations on the missing device must return failure within kOpBound. Where the
// device returns, a test first waits until the simulator reports it present, then connects and
// compares memory with the pattern written before the unplug. Waiting first matters, since a
// connection tried too early would fail for lack of a device.
constexpr uint32_t kEcho = tqsim::kProcEcho;
// The pattern fills 0x10005 bytes from here, up to 0x00310005. Other writes in these tests must
// stay clear of that span, or the intact check compares against the wrong bytes.
constexpr uint32_t kData = 0x00300000;
constexpr double kOpBound = 2.0;  // seconds; a failing operation returns well before

// Wraps to a byte and repeats every 256 bytes: seed 7 gives 7, 20, 33 and so on.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return v;
}

// The simulator refuses the state of an index where no device is or will be.
bool Present(tqsim::Control& sim, int sg) {
    try {
        return sim.State(sg).present;
    } catch (const std::exception&) {
        // A refused index counts as absent, so callers get a plain answer instead of an exception
        // that ends the test.
        return false;
    }
}

// Polls every 5 ms and returns false when the time runs out. With seconds at 0 it returns false
// without looking at the device.
bool WaitPresent(tqsim::Control& sim, int sg, bool present, double seconds) {
    auto start = Clock::now();
    while (SecondsSince(start) < seconds) {
        if (Present(sim, sg) == present) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// One of every kind of operation; true when it succeeded.
bool Operation(TqUSB& dev, int kind) {
    // Sized for the read, the largest user; the write sends the first 1000 bytes, which are zero.
    std::vector<uint8_t> buffer(0x10000 + 5);
    uint8_t arg[32] = {};
    // The remainder lets a caller pass a running counter: kinds 0 to 6 come round again from 7 on.
    switch (kind % 7) {
        case 0:
            return dev.Read(kData, 0x10000 + 5, buffer.data()) == 1;
        case 1:
            // Starts at 0x00320001, beyond the end of the pattern at 0x00310005, so a write cut
            // short by the unplug cannot spoil the data that is compared later.
            return dev.Write(kData + 0x20001, 1000, buffer.data()) == 1;
        case 2:
            return dev.Call(kEcho, arg, sizeof(arg)) == 1;
        case 3:
            return dev.GetProcAddress("echo") == kEcho;
        case 4:
            return dev.VenderCmd_SetData(0x33, arg, sizeof(arg)) == 1;
        case 5:
            return dev.VenderCmd_GetData(0x33, arg, sizeof(arg)) == 1;
        default:
            return dev.ConnectIsAvailable() == 1;
    }
}

// Same memory contents through a fresh connection.
void ExpectDataIntact(int sg, const std::vector<uint8_t>& want) {
    TqUSB fresh;
    ASSERT_EQ(fresh.ConnectToDevice(sg), 1);
    std::vector<uint8_t> back(want.size());
    ASSERT_EQ(fresh.Read(kData, static_cast<unsigned>(back.size()), back.data()), 1);
    EXPECT_EQ(back, want);
    uint8_t arg[16] = {1, 2, 3};
    EXPECT_EQ(fresh.Call(kEcho, arg, sizeof(arg)), 1);
    EXPECT_EQ(arg[2], 3);
    int value = -1;
    value = tqsim::Control::SemaphoreValueByName(fresh.m_szEventName);
    EXPECT_EQ(value, 1);
}

TEST(Unplug, OperationsFailCleanlyWhileTheDeviceIsAwayAndANewConnectionRecovers) {
    tqsim::Control sim;
    sim.LoadScenario("device sg0\n");
    std::vector<uint8_t> data = Pattern(0x10000 + 5, 7);
    TqUSB dev;
    ASSERT_EQ(dev.ConnectToDevice(0), 1);
    ASSERT_EQ(dev.Write(kData, static_cast<unsigned>(data.size()), data.data()), 1);

    // The delay lets some operations succeed first. No ASSERT may stand between here and the join:
    // it would return from the test with the thread still joinable, and the thread's destructor
    // would then end the process.
    std::thread unplug([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        tqsim::Control own;  // a connection of its own for this thread
        own.Unplug(0, 600);
    });
    int ok_before = 0;
    int failed = 0;
    int ok_after_failure = 0;
    double slowest = 0;
    auto start = Clock::now();
    // Bounded by time and not by a count, because failing operations may return far faster than
    // successful ones; i only selects the kind.
    for (int i = 0; SecondsSince(start) < 1.2; ++i) {
        auto t = Clock::now();
        bool ok = Operation(dev, i);
        slowest = std::max(slowest, SecondsSince(t));
        // Successes are split at the first failure: ok, ok, fail, fail leaves ok_before at 2 and
        // ok_after_failure at 0. One more success after that would make the latter 1 and fail the
        // test.
        if (ok) {
            (failed == 0 ? ok_before : ok_after_failure) += 1;
        } else {
            ++failed;
        }
    }
    unplug.join();
    EXPECT_GT(ok_before, 0);
    EXPECT_GT(failed, 0) << "no operation saw the device go away";
    EXPECT_EQ(ok_after_failure, 0) << "an object whose link broke must fail until it connects";
    EXPECT_LT(slowest, kOpBound);
    EXPECT_EQ(dev.m_bOkLastDevCtrl, 0);

    // With the device present again, the failure of the old object below can only come from its
    // cleared latch.
    ASSERT_TRUE(WaitPresent(sim, 0, true, 5));
    // The old object still fails, at once, until it connects again.
    auto t = Clock::now();
    EXPECT_FALSE(Operation(dev, 2));
    EXPECT_LT(SecondsSince(t), kOpBound);
    ExpectDataIntact(0, data);
    ASSERT_EQ(dev.ConnectToDevice(0), 1);
    EXPECT_EQ(dev.m_bOkLastDevCtrl, 1);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(dev.Read(kData, static_cast<unsigned>(back.size()), back.data()), 1);
    EXPECT_EQ(back, data);
    // Kind 4 sets the vendor data before kind 5 fetches it.
    for (int kind = 0; kind < 7; ++kind) {
        EXPECT_TRUE(Operation(dev, kind)) << "kind " << kind;
    }
    EXPECT_EQ(sim.State(0).counters.overlapping_services, 0u);
}

// One unplug at a chosen request: fault is the line given to the simulator, whose on= part names
// the request, and op returns true when the operation succeeded, which the test expects not to
// happen.
struct MidCase {
    const char* name;
    const char* fault;
    std::function<bool(TqUSB&)> op;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const MidCase& c, std::ostream* out) {
    *out << c.name;
}

class UnplugMidway : public testing::TestWithParam<MidCase> {};

TEST_P(UnplugMidway, FailsPromptlyThenTheDeviceComesBack) {
    const MidCase& c = GetParam();
    tqsim::Control sim;
    sim.LoadScenario("device sg0\n");
    std::vector<uint8_t> data = Pattern(0x10000 + 5, 11);
    {
        TqUSB setup;
        ASSERT_EQ(setup.ConnectToDevice(0), 1);
        ASSERT_EQ(setup.Write(kData, static_cast<unsigned>(data.size()), data.data()), 1);
    }
    TqUSB dev;
    ASSERT_EQ(dev.ConnectToDevice(0), 1);
    sim.AddFault(c.fault);
    auto t = Clock::now();
    EXPECT_FALSE(c.op(dev));
    EXPECT_LT(SecondsSince(t), kOpBound);
    // The service bracket posted the semaphore again on its way out.
    int value = -1;
    value = tqsim::Control::SemaphoreValueByName(dev.m_szEventName);
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(WaitPresent(sim, 0, true, 5));
    ExpectDataIntact(0, data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnplugMidway,
    testing::Values(MidCase{"InA16MiBRead", "sg0 unplug=300 on=memread after=100 count=1",
                            [](TqUSB& d) {
                                std::vector<uint8_t> b(16u << 20);
                                return d.Read(0x01000000, 16u << 20, b.data()) == 1;
                            }},
                    MidCase{"InA16MiBWrite", "sg0 unplug=300 on=memwrite after=100 count=1",
                            [](TqUSB& d) {
                                // Covers 0x01000000 up to 0x02000000, far above the pattern at
                                // kData, so however much of it arrives, the intact check is
                                // unaffected.
                                std::vector<uint8_t> b(16u << 20, 0x42);
                                return d.Write(0x01000000, 16u << 20, b.data()) == 1;
                            }},
                    MidCase{"WhileACallRuns", "sg0 unplug=300 on=isfinish after=1 count=1",
                            [](TqUSB& d) {
                                uint8_t arg[8] = {};
                                return d.Call(kEcho, arg, sizeof(arg)) == 1;
                            }},
                    MidCase{"BeforeTheCallResult", "sg0 unplug=300 on=callresult count=1",
                            [](TqUSB& d) {
                                uint8_t arg[8] = {};
                                return d.Call(kEcho, arg, sizeof(arg)) == 1;
                            }},
                    MidCase{"InAVendorFetch", "sg0 unplug=300 on=vfetch count=1",
                            [](TqUSB& d) {
                                uint8_t arg[8] = {};
                                return d.VenderCmd_GetData(0x10, arg, sizeof(arg)) == 1;
                            }},
                    MidCase{"AtTheServiceLock", "sg0 unplug=300 on=lock count=1",
                            [](TqUSB& d) { return d.GetProcAddress("echo") != 0; }}),
    [](const testing::TestParamInfo<MidCase>& info) { return std::string(info.param.name); });

TEST(Unplug, AnIdleObjectRescansToTheDeviceAtItsNewIndex) {
    tqsim::Control sim;
    sim.LoadScenario("device sg0\ndevice sg1 foreign\n");
    TqUSB idle;
    ASSERT_EQ(idle.ConnectToDevice(0), 1);
    // Also through the C interface: handle 1 is sg0 now.
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);

    // The third argument is the index at which the device returns, so the old index stays empty
    // and reconnecting to sg0 would not find it.
    sim.Unplug(0, 300, 3);
    ASSERT_TRUE(WaitPresent(sim, 3, true, 5));
    EXPECT_FALSE(Present(sim, 0));

    // Without an index the object searches for the device itself; it has to pass over the foreign
    // sg1 to reach sg3.
    EXPECT_EQ(idle.ConnectToDevice(), 1);  // the rescan
    EXPECT_EQ(idle.m_nDevIndex, 3);
    // The semaphore name has to follow the index: with the old name the object would not share a
    // lock with other users of sg3.
    EXPECT_STREQ(idle.m_szEventName, "TQUSB_EVENT_C");
    uint8_t arg[8] = {5};
    EXPECT_EQ(idle.Call(kEcho, arg, sizeof(arg)), 1);

    // An enumeration hands out the handle again, now for sg3, and the
    // handle's object, which never saw a failed request, connects.
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    // Entry 0 belongs to handle 1, as handles count from 1.
    EXPECT_EQ(DeviceHandleList[0].nSgIndex, 3);
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    EXPECT_EQ(TqUSB_Call(1, kEcho, arg, sizeof(arg)), 1);
    EXPECT_EQ(arg[0], 5);
}

TEST(Unplug, ADeviceThatNeverComesBack) {
    tqsim::Control sim;
    sim.LoadScenario("device sg0\n");
    TqUSB dev;
    ASSERT_EQ(dev.ConnectToDevice(0), 1);
    sim.Unplug(0, -1);
    // The first failed request clears the latch, so the later kinds also show that an object with
    // a broken link fails quickly.
    for (int kind = 0; kind < 7; ++kind) {
        auto t = Clock::now();
        EXPECT_FALSE(Operation(dev, kind)) << "kind " << kind;
        EXPECT_LT(SecondsSince(t), kOpBound) << "kind " << kind;
    }
    // One bound covers the rescan, both C calls and the connection by index together, not each on
    // its own.
    auto t = Clock::now();
    EXPECT_EQ(dev.ConnectToDevice(), 0);  // the rescan finds nothing
    // A failed rescan must not leave the node of the vanished device open in the object.
    EXPECT_EQ(dev.m_hDevice, -1);
    EXPECT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 0);
    EXPECT_EQ(TqUSB_GetFirstAvailableDevice(), 0);
    TqUSB other;
    EXPECT_EQ(other.ConnectToDevice(0), 0);
    EXPECT_LT(SecondsSince(t), kOpBound);
}

}  // namespace
}  // namespace robust
