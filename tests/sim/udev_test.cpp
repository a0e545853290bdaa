// SPDX-License-Identifier: MIT
// libudev and udevadm on simulated devices: the sysfs tree and udev's
// database entries of the nodes, as an application that enumerates with
// libudev and a user with udevadm meet them on a host with udev and
// tqusb's rule. Each case runs under its own tqusb-sim.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <thread>

#include "tqsim_control.h"

namespace {

// Standard output of a command (standard error joined), and its status.
std::string Output(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

bool Has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// A supported device, one of another kind, a disk off USB, a node udev has
// not handled and one it handles late.
const char kScenario[] =
    "device sg0 serial=TQ0000000001\n"
    "device sg1 foreign\n"
    "device sg2 disk block=none\n"
    "device sg3 serial=TQ0000000004 udev_db=0\n"
    "device sg4 serial=TQ0000000005 udev_db_delay=1500\n";

const char kEnumerated[] =
    "sg0 node=/dev/sg0 initialized=1 ours=1 usb=TQ0000000001 vendor=TQCHIP\n"
    "sg1 node=/dev/sg1 initialized=1 ours=0 usb=GN0000000002 vendor=Generic\n"
    "sg2 node=/dev/sg2 initialized=1 ours=0 usb=- vendor=Linux\n"
    "sg3 node=/dev/sg3 initialized=0 ours=0 usb=TQ0000000004 vendor=TQCHIP\n";

TEST(Udev, LibudevOfEitherWordSizeEnumeratesTheNodes) {
    tqsim::Control sim;
    sim.LoadScenario(kScenario);
    for (const char* client : {TQSIM_UDEV_CLIENT64, TQSIM_UDEV_CLIENT32}) {
        int status = -1;
        const std::string out = Output(client, &status);
        EXPECT_EQ(status, 0) << client << ": " << out;
        // sg4's entry is still to come
        EXPECT_EQ(out.substr(0, sizeof(kEnumerated) - 1), kEnumerated) << client;
        EXPECT_TRUE(Has(out, "sg4 node=/dev/sg4 initialized=0 ours=0 usb=TQ0000000005"))
            << client << ": " << out;
    }
}

TEST(Udev, DatabaseEntryComesLateGoesWithTheNodeAndIsSetByControl) {
    tqsim::Control sim;
    sim.LoadScenario(kScenario);
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    while (!Has(out = Output(TQSIM_UDEV_CLIENT64), "sg4 node=/dev/sg4 initialized=1 ours=1") &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(Has(out, "sg4 node=/dev/sg4 initialized=1 ours=1")) << out;
    // A replug is a new node: udev handles it anew, late again.
    sim.Unplug(4, 0);
    out = Output(TQSIM_UDEV_CLIENT64);
    EXPECT_TRUE(Has(out, "sg4 node=/dev/sg4 initialized=0") || !Has(out, "sg4 ")) << out;

    // udev handles sg3 now; and sg0's entry goes (udev stopped before it).
    sim.SetDevice(3, "udev_db=1");
    sim.SetDevice(0, "udev_db=0");
    out = Output(TQSIM_UDEV_CLIENT32);
    EXPECT_TRUE(Has(out, "sg3 node=/dev/sg3 initialized=1 ours=1")) << out;
    EXPECT_TRUE(Has(out, "sg0 node=/dev/sg0 initialized=0 ours=0")) << out;
}

TEST(Udev, UdevadmShowsTheNodeAndWhatTheRuleMatches) {
    tqsim::Control sim;
    sim.LoadScenario(kScenario);
    int status = -1;
    std::string out = Output(std::string(TQSIM_UDEVADM) + " info /dev/sg0", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(Has(out, "P: /devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/host")) << out;
    EXPECT_TRUE(Has(out, "/scsi_generic/sg0\n")) << out;
    EXPECT_TRUE(Has(out, "U: scsi_generic\n")) << out;
    EXPECT_TRUE(Has(out, "N: sg0\n")) << out;
    EXPECT_TRUE(Has(out, "D: c 21:0\n")) << out;
    EXPECT_TRUE(Has(out, "E: TQUSB_DEVICE=1\n")) << out;

    // The parents, with what tqusb's rule matches; no attribute the kernel
    // does not show (wwid: usb-storage reads no identifier).
    out = Output(std::string(TQSIM_UDEVADM) + " info -a -n /dev/sg0", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char* want : {"SUBSYSTEM==\"scsi_generic\"", "SUBSYSTEMS==\"scsi\"",
                             "SUBSYSTEMS==\"usb\"", "DRIVERS==\"usb-storage\"",
                             "ATTRS{bInterfaceClass}==\"08\"", "ATTRS{serial}==\"TQ0000000001\"",
                             "ATTRS{idVendor}==\"1d6b\"", "KERNELS==\"dummy_hcd.0\""}) {
        EXPECT_TRUE(Has(out, want)) << want << " in\n" << out;
    }
    EXPECT_FALSE(Has(out, "ATTRS{wwid}")) << out;

    out = Output(std::string(TQSIM_UDEVADM) + " info -q path -n /dev/sg2", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(Has(out, "/devices/pseudo_0/adapter2/host")) << out;
    out = Output(std::string(TQSIM_UDEVADM) + " info -q property -n /dev/sg1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(Has(out, "TQUSB_DEVICE")) << out;
    out = Output(std::string(TQSIM_UDEVADM) + " info /dev/sg9", &status);
    EXPECT_NE(status, 0) << out;
}

}  // namespace
