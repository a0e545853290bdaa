// SPDX-License-Identifier: MIT
// Every fault the simulated device can show, against every operation: the
// result follows the library's rules (only a failed SG_IO request fails a
// transfer; a service needs good _SERVICE_STATUS answers), no descriptor
// is left behind, no call waits longer than its bounded loops allow, and
// the device semaphore is free again afterwards.
#include <cstring>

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
    bool data_intact;     // a result of 1 also moves the right bytes
};

// Read Write Lookup Call Get Set IsAvailable Connect Enumerate
const FaultRow kRows[] = {
    {"None", nullptr, nullptr, {1, 1, 1, 1, 1, 1, 1, 1, 1}, true},
    // SG_IO fails: the latch clears at the first request.
    {"Errno", "sg0 errno=EIO always", nullptr, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    // The request completes with a host error: not looked at.
    {"HostStatus", "sg0 host_status=7 always", nullptr, {1, 1, 1, 1, 1, 1, 1, 1, 1}, true},
    // CHECK CONDITION, nothing moves: transfers count as done, but every
    // service reply reads as zeros (size 0), so no lock is ever granted.
    {"CheckCondition",
     "sg0 check=0x02/0x04/0x01 always",
     nullptr,
     {1, 1, 0, 0, 0, 0, 0, 0, 0},
     false},
    // Only the tag query is touched.
    {"WrongTag", "sg0 tag=reversed always", nullptr, {1, 1, 1, 1, 1, 1, 0, 0, 0}, true},
    {"WrongStatusSize", "sg0 status_size=15 always", nullptr, {1, 1, 0, 0, 0, 0, 1, 1, 1}, true},
    // Eight bytes of each data phase: Size reads 16, Result stays 0.
    {"ShortDelivery", "sg0 short=8 always", nullptr, {1, 1, 0, 0, 0, 0, 1, 1, 1}, false},
    {"Delay", "sg0 delay=1500 always", nullptr, {1, 1, 1, 1, 1, 1, 1, 1, 1}, true},
    {"BusyDevice", "sg0 busy=300000 count=1", nullptr, {1, 1, 1, 1, 1, 1, 1, 1, 1}, true},
    {"StaleLock", "sg0 stale_lock count=1", nullptr, {1, 1, 1, 1, 1, 1, 1, 1, 1}, true},
    {"Refuse1000Locks",
     "sg0 refuse_lock=1000 on=lock count=1",
     nullptr,
     {1, 1, 1, 1, 1, 1, 1, 1, 1},
     true},
    {"Refuse1001Locks",
     "sg0 refuse_lock=1001 on=lock count=1",
     nullptr,
     {1, 1, 0, 0, 0, 0, 1, 1, 1},
     true},
    {"UnplugForGood", "sg0 unplug=forever count=1", nullptr, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    // Back after 200 ms, but the object's latch stays clear.
    {"UnplugAndReplug", "sg0 unplug=200 count=1", nullptr, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    // The open node keeps working; new opens are refused.
    {"AccessDenied", nullptr, "unopenable=1", {1, 1, 1, 1, 1, 1, 1, 0, 0}, true},
    // Only enumeration tests the driver version.
    {"OldDriver", nullptr, "version=29999", {1, 1, 1, 1, 1, 1, 1, 1, 0}, true},
};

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
    const int fds_before = CountFds();
    auto start = std::chrono::steady_clock::now();

    int result = -1;
    bool data_ok = true;
    switch (op) {
        case kRead: {
            std::vector<uint8_t> buffer(kLength);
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
            std::vector<uint8_t> buffer(24, 0);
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

    const double took = Seconds(start);
    const int expected = row.expected[op];
    EXPECT_EQ(result, expected);
    if (result == 1 && row.data_intact) {
        EXPECT_TRUE(data_ok) << "the operation succeeded but moved the wrong bytes";
    }
    // A failed connection closes the node it held; nothing else changes
    // the number of open descriptors.
    const int closed = op == kConnect && result == 0 ? 1 : 0;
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
