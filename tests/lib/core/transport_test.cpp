// SPDX-License-Identifier: MIT
// The vendor command transport: command block bytes, the SG_IO request,
// the length limits and the link latch, seen from both ends.
#include <errno.h>
#include <scsi/sg.h>
#include <string.h>

#include "support.h"

namespace core {
namespace {

using Packet = TqUSB::_TRANSMIT_PACKET;
using tqsim::CommandKind;
using tqsim::Direction;

class TransportTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        ConnectOne();
    }
    TqUSB& device() { return DeviceHandleList[0].Device; }
};

Packet MakePacket(uint8_t op, uint8_t dir, void* buffer, uint32_t length, uint32_t address,
                  Bytes params) {
    Packet p;
    memset(&p, 0, sizeof(p));
    p.OpCode = op;
    p.DataDirection = dir;
    p.pDataBuffer = buffer;
    p.DataTransferLength = length;
    p.Address = address;
    for (size_t i = 0; i < params.size() && i < 6; ++i) {
        p.CmdParam[i] = params[i];
    }
    return p;
}

struct PacketCase {
    const char* what;
    uint8_t op, dir;
    uint32_t length, address;
    Bytes params;
    Bytes cdb;
    bool refused;  // the simulated device answers CHECK CONDITION, ILLEGAL REQUEST
    // or, where the data phase runs against the command (the block asks for
    // data from the device), the transport's phase error: DID_ERROR
    bool phase_error = false;
};

std::vector<PacketCase> PacketCases() {
    return {
        {"tag query", 0xC5, 1, 4, 0, {0xFF, 0x02}, TagCdb(), false},
        {"example block",
         0xC5,
         1,
         16,
         0x12345678,
         {0xFF, 0x05},
         {0xC5, 0x07, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0x10, 0xFF, 0x05, 0, 0, 0, 0},
         true},
        {"highest address",
         0xC3,
         1,
         4,
         0xFFFFFFFF,
         {},
         {0xC3, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0},
         true},
        {"every parameter byte",
         0xC5,
         0,
         8,
         0x01020304,
         {1, 2, 3, 4, 5, 6},
         {0xC5, 0x07, 1, 2, 3, 4, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6},
         true,
         true},
        {"largest read",
         0xC3,
         1,
         0x10000,
         0x00A0B0C0,
         {},
         {0xC3, 0x07, 0x00, 0xA0, 0xB0, 0xC0, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0},
         false},
        {"largest write",
         0xC4,
         0,
         0x10000,
         0x10,
         {},
         {0xC4, 0x07, 0, 0, 0, 0x10, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0},
         false},
        {"no data bytes",
         0xC5,
         0,
         0,
         0,
         {0x02, 0x03, 0x7F},
         {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x03, 0x7F, 0, 0, 0},
         false},
        {"vendor code 7F",
         0xC5,
         1,
         0x1234,
         0,
         {0x02, 0x01, 0x7F},
         {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x02, 0x01, 0x7F, 0, 0, 0},
         false},
        {"odd write",
         0xC4,
         0,
         3,
         0x100,
         {},
         {0xC4, 0x07, 0, 0, 0x01, 0x00, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0},
         false},
    };
}

TEST_F(TransportTest, CommandBlockAndRequest) {
    static uint8_t buffer[0x10000];
    unsigned char level = 0;
    for (const PacketCase& c : PacketCases()) {
        SCOPED_TRACE(c.what);
        memset(buffer, 0x5A, sizeof(buffer));
        Packet p = MakePacket(c.op, c.dir, buffer, c.length, c.address, c.params);
        Packet copy = p;
        ClearTrace();
        sim().ClearLog();
        probe::Reset();
        EXPECT_EQ(device().xTransmitToDevice(level, &p), c.refused ? 0 : 1);
        EXPECT_EQ(memcmp(&p, &copy, sizeof(p)), 0) << "the packet changed";

        std::vector<tqsim::LogEntry> log = Commands();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(Hex(log[0].cdb), Hex(c.cdb));
        // The device sees no data phase when the length is 0.
        Direction dir = c.dir == 1 ? Direction::kFromDevice : Direction::kToDevice;
        EXPECT_EQ(log[0].dir, c.length == 0 ? Direction::kNone : dir);
        EXPECT_EQ(log[0].length, c.length);
        EXPECT_EQ(log[0].sg, 0);
        EXPECT_EQ(log[0].error, 0);

        ASSERT_EQ(probe::SgCount(), 1u);
        const probe::SgRequest& r = probe::SgAt(0);
        EXPECT_EQ(r.fd, device().m_hDevice);
        EXPECT_EQ(r.interface_id, 'S');
        EXPECT_EQ(r.dxfer_direction, c.dir == 1 ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV);
        EXPECT_EQ(r.cmd_len, 16u);
        EXPECT_EQ(r.mx_sb_len, 32u);
        EXPECT_EQ(r.dxfer_len, c.length);
        EXPECT_EQ(r.dxferp, buffer);
        EXPECT_TRUE(r.has_cmdp);
        EXPECT_TRUE(r.has_sbp);
        EXPECT_EQ(r.iovec_count, 0u);
        EXPECT_EQ(r.flags, 0u);
        EXPECT_EQ(r.pack_id, 0);
        EXPECT_EQ(r.usr_ptr, nullptr);
        EXPECT_EQ(r.timeout, 15000u);
        EXPECT_EQ(Hex(Bytes(r.cdb, r.cdb + 16)), Hex(c.cdb));

        // A refused command fails its transfer with one line saying why;
        // the link stays up.
        std::vector<std::string> lines;
        if (c.phase_error) {
            lines.push_back(std::string(level, '\t') +
                            "[MsdcTqHost] xTransmitToDevice: command failed: status 0x00 host 0x07 "
                            "driver 0x00 resid " +
                            std::to_string(c.length));
        } else if (c.refused) {
            lines.push_back(std::string(level, '\t') +
                            "[MsdcTqHost] xTransmitToDevice: command failed: status 0x02 host 0x00 "
                            "driver 0x08 resid " +
                            std::to_string(c.length) + " sense 5/24/00");
        }
        lines.push_back(std::string(level, '\t') + "xTransmitToDevice: m_bOkLastDevCtrl = 1");
        EXPECT_EQ(TraceMessages(), lines);
        level = level == 0 ? 2 : 0;
    }
    EXPECT_EQ(device().m_bOkLastDevCtrl, 1);
}

TEST_F(TransportTest, TagDataArrivesInTheCallersBuffer) {
    uint8_t tag[8] = {0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    Packet p = MakePacket(0xC5, 1, tag, 4, 0, {0xFF, 0x02});
    ASSERT_EQ(device().xTransmitToDevice(0, &p), 1);
    EXPECT_EQ(Hex(Bytes(tag, tag + 8)), "54 51 4D 42 EE EE EE EE");
    // The same packet goes out again at once.
    ASSERT_EQ(device().xTransmitToDevice(0, &p), 1);
    EXPECT_EQ(Commands(CommandKind::kTag).size(), 2u);
}

TEST_F(TransportTest, LengthLimits) {
    static uint8_t buffer[0x10002];
    struct {
        uint8_t dir;
        uint32_t length;
        const char* line;  // nullptr: sent
    } cases[] = {
        {1, 0x10000, nullptr},
        {1, 0x10001,
         "[MsdcTqHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_READ"},
        {1, 0xFFFFFFFF,
         "[MsdcTqHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_READ"},
        {0, 0x10000, nullptr},
        {0, 0x10001,
         "[MsdcTqHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_WRITE"},
        {0, 0x80000000,
         "[MsdcTqHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_WRITE"},
    };
    for (const auto& c : cases) {
        for (unsigned char level : {0, 2}) {
            SCOPED_TRACE(::testing::Message()
                         << int(c.dir) << " " << c.length << " " << int(level));
            Packet p = MakePacket(c.dir == 1 ? 0xC3 : 0xC4, c.dir, buffer, c.length, 0, {});
            ClearTrace();
            sim().ClearLog();
            probe::Reset();
            unsigned char result = device().xTransmitToDevice(level, &p);
            std::vector<std::string> m = TraceMessages();
            if (c.line == nullptr) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(Commands().size(), 1u);
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(Commands().empty());
                EXPECT_EQ(probe::SgCount(), 0u);
                EXPECT_EQ(m, std::vector<std::string>{std::string(level, '\t') + c.line});
            }
            EXPECT_EQ(device().m_bOkLastDevCtrl, 1);
        }
    }
}

TEST_F(TransportTest, ObjectWithoutNodeSendsNothing) {
    TqUSB own;
    uint8_t tag[4] = {};
    Packet p = MakePacket(0xC5, 1, tag, 4, 0, {0xFF, 0x02});
    probe::Reset();
    EXPECT_EQ(own.xTransmitToDevice(0, &p), 0);
    EXPECT_EQ(own.ConnectIsAvailable(), 0);
    EXPECT_EQ(own.m_bOkLastDevCtrl, 1);
    EXPECT_EQ(probe::SgCount(), 0u);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(TraceMessages(),
              (std::vector<std::string>{"=> ConnectIsAvailable", "<= ConnectIsAvailable = 0"}));
}

// A request that the driver completed but whose command did not end
// cleanly fails its transfer, with one line naming status, host, driver,
// resid and the sense when it came. The link stays up: the next request
// of the object succeeds.
TEST_F(TransportTest, CompletedRequestsWithErrorsFail) {
    const char* const kPrefix = "[MsdcTqHost] xTransmitToDevice: command failed: ";
    struct {
        const char* fault;
        const char* line;
        bool tag_arrives;
    } cases[] = {
        {"sg0 check=0x05/0x24/0x00 on=tag count=1",
         "status 0x02 host 0x00 driver 0x08 resid 4 sense 5/24/00", false},
        {"sg0 host_status=7 on=tag count=1", "status 0x00 host 0x07 driver 0x00 resid 0", true},
        {"sg0 sense=70000b0000000000 on=tag count=1",
         "status 0x02 host 0x00 driver 0x08 resid 4 sense b/00/00", false},
        {"sg0 sense=720b4400 on=tag count=1",
         "status 0x02 host 0x00 driver 0x08 resid 4 sense b/44/00", false},
        {"sg0 short=0 on=tag count=1", "status 0x00 host 0x00 driver 0x00 resid 4", false},
        {"sg0 short=3 on=tag count=1", "status 0x00 host 0x00 driver 0x00 resid 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim().AddFault(c.fault);
        uint8_t tag[4] = {};
        Packet p = MakePacket(0xC5, 1, tag, 4, 0, {0xFF, 0x02});
        sim().ClearLog();
        ClearTrace();
        EXPECT_EQ(device().xTransmitToDevice(0, &p), 0);
        EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                       std::string(kPrefix) + c.line,
                                       "xTransmitToDevice: m_bOkLastDevCtrl = 1",
                                   }));
        EXPECT_EQ(memcmp(tag, "TQMB", 4) == 0, c.tag_arrives);
        EXPECT_EQ(Commands().size(), 1u);
        EXPECT_EQ(device().m_bOkLastDevCtrl, 1);
        memset(tag, 0, sizeof(tag));
        EXPECT_EQ(device().xTransmitToDevice(0, &p), 1) << "one failed command broke the link";
        EXPECT_EQ(memcmp(tag, "TQMB", 4), 0);
        sim().ClearFaults();
    }
}

// A command that runs past the time-out: the driver completes the request
// with DID_TIME_OUT and no data. The transfer fails; the link stays up.
TEST_F(TransportTest, TimedOutRequestFails) {
    ASSERT_EQ(device().Cfg_DeviceTimeOutSet(1), 1);
    sim().SetDevice(0, "exact_timeouts");
    sim().AddFault("sg0 delay=1500000 on=memread count=1");
    uint8_t data[8];
    memset(data, 0xEE, sizeof(data));
    ClearTrace();
    EXPECT_EQ(device().Read(0x4000, 8, data), 0);
    EXPECT_EQ(Hex(Bytes(data, data + 8)), "00 00 00 00 00 00 00 00");
    EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                   "=> Read",
                                   "[MsdcTqHost] xTransmitToDevice: command failed: status 0x00 "
                                   "host 0x03 driver 0x00 resid 8",
                                   "xTransmitToDevice: m_bOkLastDevCtrl = 1",
                                   "<= Read = 0",
                               }));
    EXPECT_EQ(device().m_bOkLastDevCtrl, 1);
    EXPECT_EQ(device().Read(0x4000, 8, data), 1);
}

// The sg driver hands back its whole bounce buffer, so after a short
// delivery the rest of the caller's buffer would hold an earlier reply of
// the same descriptor (the simulator's reserve_buffer setting plays that).
// Bytes the device did not deliver must read as 0, as the callers expect.
TEST_F(TransportTest, UndeliveredBytesReadAsZero) {
    sim().SetDevice(0, "reserve_buffer=1");
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    // A full reply saying "finished" leaves its bytes in the bounce buffer.
    ASSERT_EQ(device().xxServiceIsFinish(), 1);
    // The next reply stops before its Result word: no answer, so "no".
    sim().AddFault("sg0 short=8 on=isfinish count=1");
    EXPECT_EQ(device().xxServiceIsFinish(), 0);

    std::vector<uint8_t> pattern = {1, 2, 3, 4, 5, 6, 7, 8};
    sim().WriteMemory(0, 0x4000, pattern);
    sim().WriteMemory(0, 0x5000, {9, 9, 9, 9, 9, 9, 9, 9});
    uint8_t data[8] = {};
    ASSERT_EQ(device().Read(0x5000, 8, data), 1);
    sim().AddFault("sg0 short=4 on=memread count=1");
    memset(data, 0xEE, sizeof(data));
    // The short read fails, and still leaves nothing stale behind.
    EXPECT_EQ(device().Read(0x4000, 8, data), 0);
    EXPECT_EQ(Bytes(data, data + 8), Bytes({1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST_F(TransportTest, LinkLatch) {
    sim().AddFault("sg0 errno=EIO on=islock count=1");
    uint8_t status[16] = {};
    Packet isLock = MakePacket(0xC5, 1, status, 16, 0, {0xFF, 0x03});
    EXPECT_EQ(device().xTransmitToDevice(2, &isLock), 0);
    EXPECT_EQ(device().m_bOkLastDevCtrl, 0);
    EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                   "\t\t[MsdcTqHost] xTransmitToDevice: SG_IO ioctl error",
                                   "\t\txTransmitToDevice: m_bOkLastDevCtrl = 0",
                               }));
    std::vector<tqsim::LogEntry> log = Commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error, EIO);

    // Later requests are still sent and fill the buffer, but report 0.
    ClearTrace();
    sim().ClearLog();
    uint8_t tag[4] = {};
    Packet tagQuery = MakePacket(0xC5, 1, tag, 4, 0, {0xFF, 0x02});
    EXPECT_EQ(device().xTransmitToDevice(0, &tagQuery), 0);
    EXPECT_EQ(memcmp(tag, "TQMB", 4), 0);
    EXPECT_EQ(device().xTransmitToDevice(2, &isLock), 0);
    EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                   "xTransmitToDevice: m_bOkLastDevCtrl = 0",
                                   "\t\txTransmitToDevice: m_bOkLastDevCtrl = 0",
                               }));
    log = Commands();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].error, 0);
    EXPECT_EQ(log[1].error, 0);

    // The liveness test answers 0 while the latch is down, although the
    // device answers; a successful connection starts a new link.
    sim().ClearLog();
    EXPECT_EQ(TqUSB_ConnectIsAvailable(1), 0);
    EXPECT_EQ(device().m_bOkLastDevCtrl, 0);
    EXPECT_EQ(TqUSB_ConnectToDevice(1), 1);
    EXPECT_EQ(device().m_bOkLastDevCtrl, 1);
    EXPECT_EQ(TqUSB_ConnectIsAvailable(1), 1);
    EXPECT_EQ(device().xTransmitToDevice(2, &isLock), 1);
    EXPECT_EQ(Commands(CommandKind::kTag).size(), 3u);
    // The latch belongs to the object: another object on the same node works.
    EXPECT_EQ(TqUSB_ConnectToDevice(2), 1);
    EXPECT_EQ(TqUSB_ConnectIsAvailable(2), 1);
}

// Only a connection whose node opened and whose tag matched sets the latch.
TEST_F(TransportTest, FailedConnectionsLeaveTheLatchDown) {
    sim().AddFault("sg0 errno=EIO on=islock count=1");
    uint8_t status[16] = {};
    Packet isLock = MakePacket(0xC5, 1, status, 16, 0, {0xFF, 0x03});
    ASSERT_EQ(device().xTransmitToDevice(2, &isLock), 0);
    ASSERT_EQ(device().m_bOkLastDevCtrl, 0);
    const char* const faults[] = {"sg0 tag=reversed on=tag count=1",
                                  "sg0 check=0x02/0x3a/0x00 on=tag count=1",
                                  "sg0 short=2 on=tag count=1", "sg0 errno=EIO on=tag count=1"};
    for (const char* f : faults) {
        SCOPED_TRACE(f);
        sim().AddFault(f);
        EXPECT_EQ(device().ConnectToDevice(0), 0);
        EXPECT_EQ(device().m_bOkLastDevCtrl, 0);
        EXPECT_EQ(device().m_hDevice, -1);
    }
    EXPECT_EQ(device().ConnectToDevice(7), 0);  // no node
    EXPECT_EQ(device().m_bOkLastDevCtrl, 0);
    EXPECT_EQ(device().ConnectToDevice(0), 1);
    EXPECT_EQ(device().m_bOkLastDevCtrl, 1);
}

}  // namespace
}  // namespace core
