// SPDX-License-Identifier: MIT
// Every fault the simulated device can show, against every operation: a
// result of 1 always comes with the right bytes; a fault that fails a
// command fails the operation and the trace says why; no descriptor is
// left behind, no call waits longer than its bounded loops allow, and the
// device semaphore is free again afterwards.
#include <cstring>

#include "handover.h"  // tests/support
#include "ops_support.h"

namespace opstest {
namespace {

constexpr uint32_t kBase = 0x00200000;
constexpr uint32_t kLength = 0x20010;  // three transfers, or four with a head
constexpr unsigned char kCode = 0x5C;

enum Op { kRead, kWrite, kLookup, kCall, kGetData, kSetData, kIsAvailable, kConnect, kEnumerate };
constexpr int kOps = 9;
const char* const kOpNames[kOps] = {"Read",        "Write",   "GetProcAddress",
                                    "Call",        "GetData", "SetData",
                                    "IsAvailable", "Connect", "Enumerate"};

struct FaultRow {
    const char* name;
    const char* fault;    // fault line, or null
    const char* setting;  // device setting changed at run time, or null
    int expected[kOps];   // result of each operation, 1 or 0
    // Part of the transport's trace line for the failed command; null: no
    // command fails in the transport.
    const char* line;
};

const char kCheckLine[] =
    "[MsdcTqHost] xTransmitToDevice: command failed: status 0x02 host 0x00 driver 0x08 resid ";
const char kIoctlLine[] = "[MsdcTqHost] xTransmitToDevice: SG_IO ioctl error";
const char kHostErrorLine[] =
    "[MsdcTqHost] xTransmitToDevice: command failed: status 0x00 host 0x07 driver 0x00 resid ";
const char kHostStatusLine[] =
    "[MsdcTqHost] xTransmitToDevice: command failed: status 0x00 host 0x07 driver 0x00 resid 0";
const char kShortLine[] =
    "[MsdcTqHost] xTransmitToDevice: command failed: status 0x00 host 0x00 driver 0x00 resid ";
const char kTimeOutLine[] =
    "[MsdcTqHost] xTransmitToDevice: command failed: status 0x00 host 0x03 driver 0x00 resid ";
const char kRefuseLeft[] =
    "sg0 refuse_lock=" TQTEST_TEXT(TQTEST_LEFT_LOCK_PAUSES) " on=lock count=1";
const char kRefuseAll[] = "sg0 refuse_lock=" TQTEST_TEXT(TQTEST_LOCK_ATTEMPTS) " on=lock count=1";

// clang-format off
const FaultRow kRows[] = {
    // name                fault                                  setting           results: Read Write
    //                                                                              Lookup Call Get Set
    //                                                                              IsAvailable Connect Enumerate
    {"None",               nullptr,                               nullptr,          {1, 1, 1, 1, 1, 1, 1, 1, 1}, nullptr},
    // SG_IO fails: the transfer fails and the latch falls.
    {"Errno",              "sg0 errno=EIO always",                nullptr,          {0, 0, 0, 0, 0, 0, 0, 0, 0}, kIoctlLine},
    // The request completes with a host error: the transfer fails. The
    // enumeration probe takes a tag whose four bytes arrived.
    {"HostStatus",         "sg0 host_status=7 always",            nullptr,          {0, 0, 0, 0, 0, 0, 0, 0, 1}, kHostStatusLine},
    {"CheckCondition",     "sg0 check=0x02/0x04/0x01 always",     nullptr,          {0, 0, 0, 0, 0, 0, 0, 0, 0}, kCheckLine},
    // One refused command at the start of each operation: a failed query
    // reads as "no", the service open goes on and the operation succeeds.
    {"CheckConditionOnce", "sg0 check=0x06/0x29/0x00 count=1",    nullptr,          {0, 0, 1, 1, 1, 1, 0, 0, 0}, "sense 6/29/00"},
    // Only the tag query is touched.
    {"WrongTag",           "sg0 tag=reversed always",             nullptr,          {1, 1, 1, 1, 1, 1, 0, 0, 0}, nullptr},
    {"WrongStatusSize",    "sg0 status_size=15 always",           nullptr,          {1, 1, 0, 0, 0, 0, 1, 1, 1}, nullptr},
    // Eight bytes of each data phase: only the 4-byte tag and the 4-byte
    // head word of a write arrive whole.
    {"ShortDelivery",      "sg0 short=8 always",                  nullptr,          {0, 0, 0, 0, 0, 0, 1, 1, 1}, kShortLine},
    // Replies cut to 2 bytes: a 4-byte address or tag is not taken for one
    // (two bytes of an address would read as another address).
    {"ShortReply",         "sg0 short=2 on=tag,procaddr,callresult,vfetch,memread always",
                                                                  nullptr,          {0, 0, 0, 0, 0, 1, 0, 0, 0}, kShortLine},
    {"Delay",              "sg0 delay=1500 always",               nullptr,          {1, 1, 1, 1, 1, 1, 1, 1, 1}, nullptr},
    // The first command runs past the 1 s time-out (set by the test).
    {"TimeOut",            "sg0 delay=1500000 count=1",           "exact_timeouts", {0, 0, 1, 1, 1, 1, 0, 0, 1}, kTimeOutLine},
    {"BusyDevice",         "sg0 busy=300000 count=1",             nullptr,          {1, 1, 1, 1, 1, 1, 1, 1, 1}, nullptr},
    {"StaleLock",          "sg0 stale_lock count=1",              nullptr,          {1, 1, 1, 1, 1, 1, 1, 1, 1}, nullptr},
    {"Refuse1000Locks",    kRefuseLeft,                           nullptr,          {1, 1, 1, 1, 1, 1, 1, 1, 1}, nullptr},
    {"Refuse1001Locks",    kRefuseAll,                            nullptr,          {1, 1, 0, 0, 0, 0, 1, 1, 1}, nullptr},
    {"UnplugForGood",      "sg0 unplug=forever count=1",          nullptr,          {0, 0, 0, 0, 0, 0, 0, 0, 0}, kIoctlLine},
    {"UnplugAndReplug",    "sg0 unplug=200 count=1",              nullptr,          {0, 0, 0, 0, 0, 0, 0, 0, 0}, kIoctlLine},
    // Unplugged in flight: the command completes with DID_ERROR and no
    // data, as usb-storage reports it; the next one fails with ENODEV.
    {"UnplugInFlight",     "sg0 unplug=forever in_flight count=1", nullptr,          {0, 0, 0, 0, 0, 0, 0, 0, 0}, kHostErrorLine},
    // The open node keeps working; new opens are refused.
    {"AccessDenied",       nullptr,                               "unopenable=1",   {1, 1, 1, 1, 1, 1, 1, 0, 0}, nullptr},
    // Only enumeration tests the driver version.
    {"OldDriver",          nullptr,                               "version=29999",  {1, 1, 1, 1, 1, 1, 1, 1, 0}, nullptr},
};
// clang-format on

struct FaultCase {
    const FaultRow* row;
    Op op;
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) {
    return os << c.row->name << " against " << kOpNames[c.op];
}

std::vector<FaultCase> AllCases() {
    std::vector<FaultCase> out;
    for (const FaultRow& row : kRows) {
        for (int op = 0; op < kOps; ++op) {
            out.push_back({&row, static_cast<Op>(op)});
        }
    }
    return out;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return v;
}

class FaultTable : public DeviceTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTable, ResultDescriptorsAndTime) {
    const FaultRow& row = *GetParam().row;
    const Op op = GetParam().op;
    // Known device contents before the fault is armed.
    const std::vector<uint8_t> memory = Bytes(kLength + 8, 1);
    sim().WriteMemory(0, kBase, memory);
    const std::vector<uint8_t> old_vendor = Bytes(24, 2);
    std::vector<uint8_t> scratch = old_vendor;
    ASSERT_EQ(dev_.VenderCmd_SetData(kCode, scratch.data(), 24), 1);
    if (row.fault != nullptr) {
        sim().AddFault(row.fault);
    }
    if (row.setting != nullptr) {
        sim().SetDevice(0, row.setting);
    }
    ASSERT_EQ(dev_.Cfg_DeviceTimeOutSet(1), 1);
    Trace::Enable();
    const int fds_before = CountFds();
    auto start = std::chrono::steady_clock::now();

    int result = -1;
    bool data_ok = true;
    switch (op) {
        case kRead: {
            std::vector<uint8_t> buffer(kLength, 0xEE);
            result = dev_.Read(kBase, kLength, buffer.data());
            data_ok = std::equal(buffer.begin(), buffer.end(), memory.begin());
            break;
        }
        case kWrite: {
            std::vector<uint8_t> data = Bytes(kLength, 3);
            result = dev_.Write(kBase + 1, kLength, data.data());
            std::vector<uint8_t> now = sim().ReadMemory(0, kBase, kLength + 8);
            data_ok =
                now.size() == memory.size() && now[0] == memory[0] &&
                std::equal(data.begin(), data.end(), now.begin() + 1) &&
                std::equal(memory.begin() + 1 + kLength, memory.end(), now.begin() + 1 + kLength);
            break;
        }
        case kLookup: {
            unsigned int address = dev_.GetProcAddress("sum");
            result = address != 0 ? 1 : 0;
            data_ok = address == tqsim::kProcSum;
            break;
        }
        case kCall: {
            uint32_t words[4] = {5, 6, 7, 8};
            result = dev_.Call(tqsim::kProcSum, words, sizeof(words));
            data_ok = words[0] == 26 && words[3] == 8;
            break;
        }
        case kGetData: {
            std::vector<uint8_t> buffer(24, 0xEE);
            result = dev_.VenderCmd_GetData(kCode, buffer.data(), 24);
            data_ok = buffer == old_vendor;
            break;
        }
        case kSetData: {
            std::vector<uint8_t> data = Bytes(24, 4);
            result = dev_.VenderCmd_SetData(kCode, data.data(), 24);
            data_ok = sim().VendorData(0, kCode) == data;
            break;
        }
        case kIsAvailable:
            result = dev_.ConnectIsAvailable();
            break;
        case kConnect:
            result = dev_.ConnectToDevice(0);
            break;
        case kEnumerate:
            result = TqUSB_GetFirstAvailableDevice();
            break;
    }

    const double took = SecondsSince(start);
    const int expected = row.expected[op];
    EXPECT_EQ(result, expected);
    if (result == 1) {
        EXPECT_TRUE(data_ok) << "the operation succeeded but moved the wrong bytes";
    }
    // The transport names the failed command; the enumeration probe is a
    // request of its own and writes no such line.
    size_t failed_lines = 0;
    bool named = false;
    for (const std::string& line : Trace::Lines()) {
        failed_lines += line.find("xTransmitToDevice: command failed") != std::string::npos;
        named = named || (row.line != nullptr && line.find(row.line) != std::string::npos);
    }
    if (row.line == nullptr) {
        EXPECT_EQ(failed_lines, 0u);
    } else if (op != kEnumerate && result == 0) {
        EXPECT_TRUE(named) << "no trace line with: " << row.line;
    }
    // A failed connection closes the node it held, and so does a service
    // whose link broke when its device cannot be reached again; nothing
    // else changes the number of open descriptors.
    const bool service = op == kLookup || op == kCall || op == kGetData || op == kSetData;
    const bool link_lost =
        std::string(row.name) == "Errno" || std::string(row.name).rfind("Unplug", 0) == 0;
    EXPECT_EQ(dev_.m_hDevice == -1, (op == kConnect && result == 0) || (service && link_lost));
    const int closed = dev_.m_hDevice == -1 ? 1 : 0;
    EXPECT_EQ(CountFds(), fds_before - closed) << "descriptor leaked or lost";
    // The slowest bounded paths (1001 lock attempts, 1000 pauses for a left
    // lock, waiting out 300 ms of device work) end within a few seconds.
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(SemValue(), 1) << "the semaphore is free after every path";
}

INSTANTIATE_TEST_SUITE_P(Table, FaultTable, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.row->name) + "_" +
                                    kOpNames[info.param.op];
                         });

}  // namespace
}  // namespace opstest
