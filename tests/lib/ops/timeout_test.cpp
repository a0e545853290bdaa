// SPDX-License-Identifier: MIT
// A configured time-out of 0: the request carries 0, so the driver uses
// the device's own time-out, the SCSI device's `timeout` attribute in
// sysfs (30 s for usb-storage), not an endless wait. Shown with a device
// whose attribute is 1 s.
#include <chrono>

#include "ops_support.h"

namespace opstest {
namespace {

class TimeoutZero : public DeviceTest {
  protected:
    std::string Scenario() const override { return "device sg0 timeout=1\n"; }
};

long ReadMs(TqUSB& dev, int* result) {
    uint8_t buffer[16];
    auto t0 = tqtest::Clock::now();
    *result = dev.Read(0x1000, sizeof buffer, buffer);
    return tqtest::MillisecondsSince(t0);
}

TEST_F(TimeoutZero, IsTheDevicesTimeoutAttribute) {
    ASSERT_EQ(dev_.Cfg_DeviceTimeOutSet(0), 1);
    EXPECT_EQ(dev_.Cfg_DeviceTimeOutGet(), 0);
    // A read that takes 1.5 s outlives the device's 1 s and fails.
    sim().SetDevice(0, "exact_timeouts");
    sim().AddFault("sg0 delay=1500000 on=memread count=1");
    int result = -1;
    long ms = ReadMs(dev_, &result);
    EXPECT_EQ(result, 0);
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 1500);
    auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().host_status, 0x03) << "the driver's time-out";
    // The same read within the device's time-out succeeds.
    sim().AddFault("sg0 delay=300000 on=memread count=1");
    ASSERT_EQ(dev_.ConnectToDevice(0), 1);
    ms = ReadMs(dev_, &result);
    EXPECT_EQ(result, 1);
    EXPECT_GE(ms, 300);
}

}  // namespace
}  // namespace opstest
