// SPDX-License-Identifier: MIT
// Device memory through the library: which transfers reach the device for
// each alignment and length, the merge reads of a partial word in Write,
// failures in the middle of a request, and a seeded round trip that checks
// every device byte around the span.
#include <random>

#include "ops_support.h"

namespace opstest {
namespace {

constexpr uint32_t kBase = 0x00100000;  // a multiple of 4
constexpr uint32_t kChunk = 0x10000;

struct LayoutCase {
    uint32_t offset;  // address mod 4
    uint32_t count;
    std::vector<MemTransfer> read;   // transfers of Read, relative to kBase
    std::vector<MemTransfer> write;  // transfers of Write, merge reads included
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) {
    return os << "offset " << c.offset << " count " << c.count;
}

const LayoutCase kLayout[] = {
    {0, 0, {}, {}},
    {1, 0, {{'R', 0, 4}}, {{'R', 0, 4}, {'W', 0, 4}}},
    {0, 1, {{'R', 0, 2}}, {{'R', 0, 4}, {'W', 0, 4}}},
    {0, 2, {{'R', 0, 2}}, {{'R', 0, 4}, {'W', 0, 4}}},
    {0, 3, {{'R', 0, 3}}, {{'W', 0, 3}}},
    {1, 2, {{'R', 0, 4}}, {{'R', 0, 4}, {'W', 0, 4}}},
    {2, 1, {{'R', 0, 4}}, {{'R', 0, 4}, {'W', 0, 4}}},
    {3, 3, {{'R', 0, 4}, {'R', 4, 2}}, {{'R', 0, 4}, {'W', 0, 4}, {'R', 4, 4}, {'W', 4, 4}}},
    {3, 4, {{'R', 0, 4}, {'R', 4, 3}}, {{'R', 0, 4}, {'W', 0, 4}, {'W', 4, 3}}},
    {0, kChunk, {{'R', 0, kChunk}}, {{'W', 0, kChunk}}},
    {0,
     kChunk + 1,
     {{'R', 0, kChunk}, {'R', kChunk, 2}},
     {{'W', 0, kChunk}, {'R', kChunk, 4}, {'W', kChunk, 4}}},
    {0,
     kChunk + 2,
     {{'R', 0, kChunk}, {'R', kChunk, 2}},
     {{'W', 0, kChunk}, {'R', kChunk, 4}, {'W', kChunk, 4}}},
    {0, kChunk + 3, {{'R', 0, kChunk}, {'R', kChunk, 3}}, {{'W', 0, kChunk}, {'W', kChunk, 3}}},
    {0,
     2 * kChunk,
     {{'R', 0, kChunk}, {'R', kChunk, kChunk}},
     {{'W', 0, kChunk}, {'W', kChunk, kChunk}}},
    // A head, then whole chunks.
    {1, kChunk + 3, {{'R', 0, 4}, {'R', 4, kChunk}}, {{'R', 0, 4}, {'W', 0, 4}, {'W', 4, kChunk}}},
    {2,
     2 * kChunk + 2,
     {{'R', 0, 4}, {'R', 4, kChunk}, {'R', 4 + kChunk, kChunk}},
     {{'R', 0, 4}, {'W', 0, 4}, {'W', 4, kChunk}, {'W', 4 + kChunk, kChunk}}},
    // A head, whole chunks and a tail of one byte.
    {1,
     2 * kChunk + 4,
     {{'R', 0, 4}, {'R', 4, kChunk}, {'R', 4 + kChunk, kChunk}, {'R', 4 + 2 * kChunk, 2}},
     {{'R', 0, 4},
      {'W', 0, 4},
      {'W', 4, kChunk},
      {'W', 4 + kChunk, kChunk},
      {'R', 4 + 2 * kChunk, 4},
      {'W', 4 + 2 * kChunk, 4}}},
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 gen(seed);
    for (uint8_t& b : v) {
        b = static_cast<uint8_t>(gen());
    }
    return v;
}

std::vector<MemTransfer> Relative(std::vector<MemTransfer> v) {
    for (MemTransfer& t : v) {
        t.address -= kBase;
    }
    return v;
}

class MemoryLayout : public DeviceTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(MemoryLayout, ReadSendsTheTransfersAndDeliversTheBytes) {
    const LayoutCase& c = GetParam();
    const uint32_t address = kBase + c.offset;
    // Device bytes around the span are known, so misplaced bytes show.
    std::vector<uint8_t> device = Pattern(c.count + 16, 1);
    sim().WriteMemory(0, kBase - 4, device);
    std::vector<uint8_t> buffer(c.count + 8, 0xEE);

    ASSERT_EQ(dev_.Read(address, c.count, buffer.data() + 4), 1);

    EXPECT_EQ(Relative(MemTransfers(Log())), c.read);
    std::vector<uint8_t> expected(buffer.size(), 0xEE);
    std::copy(device.begin() + 4 + c.offset, device.begin() + 4 + c.offset + c.count,
              expected.begin() + 4);
    EXPECT_TRUE(buffer == expected) << "bytes delivered into the caller's buffer differ";
    EXPECT_EQ(Kinds(Log()).find("lock"), std::string::npos) << "memory takes no device lock";
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
}

TEST_P(MemoryLayout, WriteSendsTheTransfersAndChangesOnlyTheSpan) {
    const LayoutCase& c = GetParam();
    const uint32_t address = kBase + c.offset;
    std::vector<uint8_t> before = Pattern(c.count + 16, 2);
    sim().WriteMemory(0, kBase - 4, before);
    std::vector<uint8_t> data = Pattern(c.count, 3);

    ASSERT_EQ(dev_.Write(address, c.count, data.data()), 1);

    EXPECT_EQ(Relative(MemTransfers(Log())), c.write);
    std::vector<uint8_t> expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + 4 + c.offset);
    EXPECT_TRUE(sim().ReadMemory(0, kBase - 4, c.count + 16) == expected)
        << "device memory differs from the old bytes with the span replaced";
    EXPECT_EQ(SemValue(), 1) << "memory access leaves the semaphore alone";
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
}

INSTANTIATE_TEST_SUITE_P(Table, MemoryLayout, ::testing::ValuesIn(kLayout));

// The C functions reach the same code with the handle of an enumerated
// device; a handle outside 1..26 sends nothing.
TEST_F(DeviceTest, MemoryThroughTheCInterface) {
    ASSERT_EQ(TqUSB_GetFirstAvailableDevice(), 1);
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    sim().ClearLog();
    std::vector<uint8_t> data = Pattern(9, 4);
    ASSERT_EQ(TqUSB_MemoryWrite(1, kBase + 3, 9, data.data()), 1);
    std::vector<uint8_t> back(9);
    ASSERT_EQ(TqUSB_MemoryRead(1, kBase + 3, 9, back.data()), 1);
    EXPECT_TRUE(back == data);
    const size_t sent = Log().size();
    EXPECT_EQ(TqUSB_MemoryRead(0, kBase, 4, back.data()), 0);
    EXPECT_EQ(TqUSB_MemoryWrite(27, kBase, 4, back.data()), 0);
    EXPECT_EQ(Log().size(), sent);
}

TEST(MemoryUnconnected, NoNodeNoTransfer) {
    ASSERT_TRUE(tqsim::Control::Available());
    tqsim::Control sim;
    sim.LoadScenario("device sg0\n");
    Trace::Enable();
    TqUSB dev;
    uint8_t buffer[8] = {};
    EXPECT_EQ(dev.Read(kBase, 8, buffer), 0);
    EXPECT_EQ(dev.Write(kBase + 1, 2, buffer), 0);
    EXPECT_TRUE(OwnLog(sim).empty());
    EXPECT_EQ(Trace::Lines(),
              (std::vector<std::string>{"=> Read", "<= Read = 0", "=> Write", "<= Write = 0"}));
}

// A merge read of Write is a whole Read with its own entry and exit lines,
// at the same level as the Write around it.
TEST_F(DeviceTest, WriteMergeReadsShowAsNestedReadGroups) {
    Trace::Enable();
    uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(dev_.Write(kBase + 3, 3, data), 1);
    const std::string ok = "xTransmitToDevice: m_bOkLastDevCtrl = 1";
    EXPECT_EQ(Trace::Lines(),
              (std::vector<std::string>{"=> Write", "=> Read", ok, "<= Read = 1", ok, "=> Read", ok,
                                        "<= Read = 1", ok, "<= Write = 1"}));
}

struct MidFailure {
    const char* name;
    bool write;
    uint32_t offset, count;
    const char* fault;                   // armed after the data is in place
    std::vector<MemTransfer> transfers;  // relative to kBase, the failed one last
    uint32_t done;                       // bytes of the span moved before the failure
};

std::ostream& operator<<(std::ostream& os, const MidFailure& c) {
    return os << c.name;
}

const MidFailure kMidFailures[] = {
    {"SecondChunkOfRead",
     false,
     0,
     3 * kChunk,
     "sg0 errno=EIO on=memread after=1 count=1",
     {{'R', 0, kChunk}, {'R', kChunk, kChunk}},
     kChunk},
    {"TailOfRead",
     false,
     2,
     kChunk + 3,
     "sg0 errno=EIO on=memread after=2 count=1",
     {{'R', 0, 4}, {'R', 4, kChunk}, {'R', 4 + kChunk, 2}},
     2 + kChunk},
    {"SecondChunkOfWrite",
     true,
     0,
     3 * kChunk,
     "sg0 errno=EIO on=memwrite after=1 count=1",
     {{'W', 0, kChunk}, {'W', kChunk, kChunk}},
     kChunk},
    {"HeadMergeReadOfWrite", true, 1, 100, "sg0 errno=EIO on=memread count=1", {{'R', 0, 4}}, 0},
    {"TailMergeReadOfWrite",
     true,
     0,
     kChunk + 1,
     "sg0 errno=EIO on=memread count=1",
     {{'W', 0, kChunk}, {'R', kChunk, 4}},
     kChunk},
    {"HeadWriteOfWrite",
     true,
     3,
     10,
     "sg0 errno=EIO on=memwrite count=1",
     {{'R', 0, 4}, {'W', 0, 4}},
     0},
};

class MemoryMidFailure : public DeviceTest, public ::testing::WithParamInterface<MidFailure> {};

TEST_P(MemoryMidFailure, StopsAtTheFailedTransfer) {
    const MidFailure& c = GetParam();
    const bool write = c.write;
    const uint32_t address = kBase + c.offset;
    std::vector<uint8_t> device = Pattern(c.count + 8, 5);
    sim().WriteMemory(0, kBase, device);
    std::vector<uint8_t> data = Pattern(c.count, 6);
    std::vector<uint8_t> buffer(c.count, 0xEE);
    sim().AddFault(c.fault);
    Trace::Enable();

    int result = write ? dev_.Write(address, c.count, data.data())
                       : dev_.Read(address, c.count, buffer.data());

    EXPECT_EQ(result, 0);
    std::vector<LogEntry> log = Log();
    EXPECT_EQ(Relative(MemTransfers(log)), c.transfers);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().error, 0) << "the last command is the failed one";
    std::vector<std::string> lines = Trace::Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), write ? "<= Write = 0" : "<= Read = 0");
    EXPECT_EQ(dev_.m_bOkLastDevCtrl, 0);
    if (write) {
        // Device memory: the bytes before the failed transfer are written,
        // the rest of the span is as it was.
        std::vector<uint8_t> expected = device;
        std::copy(data.begin(), data.begin() + c.done, expected.begin() + c.offset);
        EXPECT_TRUE(sim().ReadMemory(0, kBase, c.count + 8) == expected);
    } else {
        std::vector<uint8_t> expected(c.count, 0xEE);
        std::copy(device.begin() + c.offset, device.begin() + c.offset + c.done, expected.begin());
        EXPECT_TRUE(buffer == expected) << "the buffer holds the earlier transfers only";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MemoryMidFailure, ::testing::ValuesIn(kMidFailures),
                         [](const ::testing::TestParamInfo<MidFailure>& info) {
                             return std::string(info.param.name);
                         });

// Write then read back at seeded random places and lengths, including the
// top of the address space; every device byte around the span is checked.
TEST_F(DeviceTest, RoundTripAtRandomAddressesAndLengths) {
    std::mt19937 gen(20261218);
    constexpr uint32_t kMaxLength = 300 * 1024;
    constexpr uint32_t kMargin = 16;
    for (int i = 0; i < 60; ++i) {
        uint32_t length = gen() % (kMaxLength + 1);
        if (i % 5 == 0) {
            length = gen() % 12;  // short requests: heads and tails alone
        }
        uint64_t room = (uint64_t{1} << 32) - length;
        uint32_t address;
        switch (i % 3) {
            case 0:  // ends at most a few bytes below 0xFFFFFFFF, or exactly at it
                address = static_cast<uint32_t>(room - gen() % 8);
                break;
            case 1:  // near 0
                address = gen() % 64;
                break;
            default:
                address = static_cast<uint32_t>(gen() % room);
        }
        SCOPED_TRACE("address " + std::to_string(address) + " length " + std::to_string(length));

        // The window checked: the span with up to kMargin bytes on each side,
        // within the 32-bit address space.
        uint32_t lo = address >= kMargin ? address - kMargin : 0;
        uint64_t hi = std::min<uint64_t>(uint64_t{address} + length + kMargin, uint64_t{1} << 32);
        std::vector<uint8_t> background = Pattern(static_cast<size_t>(hi - lo), gen());
        sim().WriteMemory(0, lo, background);
        std::vector<uint8_t> data = Pattern(length, gen());

        ASSERT_EQ(dev_.Write(address, length, data.data()), 1);
        std::vector<uint8_t> back(length + 1, 0x5A);
        ASSERT_EQ(dev_.Read(address, length, back.data()), 1);
        EXPECT_EQ(back[length], 0x5A) << "Read wrote past the buffer";
        back.resize(length);
        ASSERT_TRUE(back == data) << "read back differs";

        std::vector<uint8_t> expected = background;
        std::copy(data.begin(), data.end(), expected.begin() + (address - lo));
        ASSERT_TRUE(sim().ReadMemory(0, lo, static_cast<uint32_t>(hi - lo)) == expected)
            << "device bytes outside the span changed";
    }
    EXPECT_EQ(sim().State(0).counters.violations, 0u) << sim().State(0).last_violation;
}

// Addresses advance in 32-bit arithmetic, so a span wraps past 0xFFFFFFFF
// to 0. Where that splits into transfers the device takes (a head word
// below the top, a tail at 0), the span reads and writes whole; a single
// transfer that runs past the top is refused by the device, and then the
// operation fails, with nothing stale in the buffer and nothing stored.
TEST_F(DeviceTest, SpansAcrossTheTopOfTheAddressSpace) {
    const std::vector<uint8_t> top = Pattern(16, 0x31);
    const std::vector<uint8_t> bottom = Pattern(16, 0x77);
    sim().WriteMemory(0, 0xFFFFFFF0, top);
    sim().WriteMemory(0, 0, bottom);

    uint8_t wrapped[4];
    ASSERT_EQ(dev_.Read(0xFFFFFFFE, 4, wrapped), 1);
    EXPECT_EQ(std::vector<uint8_t>(wrapped, wrapped + 4),
              (std::vector<uint8_t>{top[14], top[15], bottom[0], bottom[1]}));

    std::vector<uint8_t> buffer(0x20, 0xEE);
    EXPECT_EQ(dev_.Read(0xFFFFFFF0, 0x20, buffer.data()), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(0x20, 0)) << "a refused read left stale bytes";
    std::vector<uint8_t> data(0x20, 0x5A);
    EXPECT_EQ(dev_.Write(0xFFFFFFF0, 0x20, data.data()), 0);
    EXPECT_EQ(sim().ReadMemory(0, 0xFFFFFFF0, 16), top);
    EXPECT_EQ(sim().ReadMemory(0, 0, 16), bottom);
    // The refusals did not break the link.
    EXPECT_EQ(dev_.m_bOkLastDevCtrl, 1);
    ASSERT_EQ(dev_.Read(0xFFFFFFF0, 16, buffer.data()), 1);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 16), top);
}

}  // namespace
}  // namespace opstest
