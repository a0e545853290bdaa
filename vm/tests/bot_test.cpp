// SPDX-License-Identifier: MIT
// The device side of Bulk-Only Transport against scripted endpoints: what
// goes out on bulk IN (data, CSW), which pipes stall, and what the command
// handler sees, for the cases of host and device expectations.
#include "bot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

namespace tqvm {
namespace {

using Bytes = std::vector<uint8_t>;

class FakeEndpoints : public Endpoints {
  public:
    std::deque<Bytes> out;  // transfers the host sends, in order
    std::vector<Bytes> in;  // what the device wrote to bulk IN
    int halt_in = 0, halt_out = 0;
    uint64_t resets = 0;
    bool reset_on_wait = true;

    EpResult ReadOut(uint8_t* data, size_t size, size_t* got) override {
        // An exhausted script reads as a bus reset, so a server that asks for more data than the
        // test queued gets an answer instead of hanging.
        if (out.empty()) return EpResult::kReset;
        Bytes b = out.front();
        // One call consumes one whole transfer, even if it is longer than size; the excess is
        // dropped and not kept for the next read.
        out.pop_front();
        *got = std::min(size, b.size());
        std::memcpy(data, b.data(), *got);
        return EpResult::kOk;
    }
    EpResult WriteIn(const uint8_t* data, size_t size) override {
        // Each write becomes its own entry, which lets the tests tell a data phase from the CSW
        // that follows it.
        in.emplace_back(data, data + size);
        return EpResult::kOk;
    }
    void HaltIn() override { ++halt_in; }
    void HaltOut() override { ++halt_out; }
    uint64_t ResetCount() const override { return resets; }
    // Returns at once and counts the reset itself, so resets going from 0 to 1 shows that the
    // server did wait.
    void WaitForReset(uint64_t) override { ++resets; }
};

// Builds a wrapper of kCbwSize bytes, zero-padded behind the command block. The cdb must fit in
// the bytes from offset 15 to the end. The integers are copied in the machine's own byte order,
// which matches the little-endian wire format only on a little-endian host.
Bytes MakeCbw(uint32_t tag, uint32_t length, bool in, const Bytes& cdb, uint8_t lun = 0) {
    Bytes b(kCbwSize, 0);
    const uint32_t sig = kCbwSignature;
    std::memcpy(&b[0], &sig, 4);
    std::memcpy(&b[4], &tag, 4);
    std::memcpy(&b[8], &length, 4);
    b[12] = in ? 0x80 : 0x00;
    b[13] = lun;
    b[14] = static_cast<uint8_t>(cdb.size());
    std::memcpy(&b[15], cdb.data(), cdb.size());
    return b;
}

struct Csw {
    uint32_t sig, tag, residue;
    uint8_t status;
};

Csw ParseCsw(const Bytes& b) {
    Csw c{};
    EXPECT_EQ(b.size(), kCswSize);
    // EXPECT_EQ does not leave the function, so this return keeps the copies below inside the
    // buffer. The caller then sees an all-zero Csw, whose signature does not match either.
    if (b.size() != kCswSize) return c;
    std::memcpy(&c.sig, &b[0], 4);
    std::memcpy(&c.tag, &b[4], 4);
    std::memcpy(&c.residue, &b[8], 4);
    c.status = b[12];
    return c;
}

// Bytes 6 to 9 hold the length, high byte first: 4 bytes towards the host here, 8 bytes towards
// the device in kSetCdb.
const Bytes kTagCdb = {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0};
const Bytes kSetCdb = {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x02, 0x03, 0x10, 0, 0, 0};

struct Scripted {
    int calls = 0;
    ScsiRequest last;
    // A copy of the OUT payload, so that a test can compare it after the handler has returned
    // without following the pointer kept in last.
    Bytes last_out;
    ScsiReply reply;
    Bytes data;  // what the device puts into data_in
};

// The handler keeps the pointer s and reads reply and data anew at each call, so a test may change
// them between two ServeOne calls. Both eps and s must outlive the server.
BotServer MakeServer(FakeEndpoints* eps, Scripted* s) {
    return BotServer(
        eps,
        [s](const ScsiRequest& r) {
            ++s->calls;
            s->last = r;
            if (r.data_out) s->last_out.assign(r.data_out, r.data_out + r.length);
            if (r.data_in && !s->data.empty()) {
                std::memcpy(r.data_in, s->data.data(), std::min<size_t>(r.length, s->data.size()));
            }
            return s->reply;
        },
        VendorIntent);
}

// One CBW with its data: what the device answers.
struct Case {
    const char* name;
    Bytes cdb;
    bool host_in;
    uint32_t host_length;
    Bytes host_data;      // OUT data phase
    uint8_t scsi_status;  // the handler's reply
    // Bytes the handler claims to have moved. When it runs, the expected residue is host_length
    // minus this: out_partly_used has 8 - 5 = 3.
    uint32_t delivered;
    bool handler_called;
    size_t in_data_bytes;  // data written to bulk IN before the CSW
    int halt_in, halt_out;
    uint32_t residue;
    uint8_t csw_status;
};

// In the phase error rows the handler is not called and the residue is the full host_length. The
// stall falls on the pipe the host meant to use; hn_lt_di announces no data, so neither pipe
// stalls.
const Case kCases[] = {
    // Host and device agree.
    {"in_exact", kTagCdb, true, 4, {}, 0, 4, true, 4, 0, 0, 0, kCswPassed},
    {"out_exact", kSetCdb, false, 8, Bytes(8, 0x42), 0, 8, true, 0, 0, 0, 0, kCswPassed},
    // The device moves less than the host allows: residue, and a stall of
    // bulk IN so that the host stops waiting.
    {"in_short", kTagCdb, true, 4, {}, 0, 2, true, 2, 1, 0, 2, kCswPassed},
    {"out_partly_used", kSetCdb, false, 8, Bytes(8, 1), 0, 5, true, 0, 0, 0, 3, kCswPassed},
    {"in_failed", kTagCdb, true, 4, {}, 2, 0, true, 0, 1, 0, 4, kCswFailed},
    {"out_failed", kSetCdb, false, 8, Bytes(8, 1), 2, 0, true, 0, 0, 0, 8, kCswFailed},
    // Conflicts with what the command block says: phase error, no execution.
    {"hn_lt_di", kTagCdb, true, 0, {}, 0, 0, false, 0, 0, 0, 0, kCswPhaseError},
    {"hi_lt_di", kTagCdb, true, 2, {}, 0, 0, false, 0, 1, 0, 2, kCswPhaseError},
    {"ho_ne_di", kTagCdb, false, 4, {}, 0, 0, false, 0, 0, 1, 4, kCswPhaseError},
    {"hi_ne_do", kSetCdb, true, 8, {}, 0, 0, false, 0, 1, 0, 8, kCswPhaseError},
    {"ho_lt_do", kSetCdb, false, 4, {}, 0, 0, false, 0, 0, 1, 4, kCswPhaseError},
    // More room than the command needs goes to the firmware, which judges it.
    {"hi_gt_di", kTagCdb, true, 8, {}, 2, 0, true, 0, 1, 0, 8, kCswFailed},
};

TEST(BotServer, CasesOfHostAndDeviceExpectations) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeEndpoints eps;
        Scripted s;
        s.reply.status = c.scsi_status;
        s.reply.delivered = c.delivered;
        // Longer than any delivered count in the table, so surplus bytes would show. For in_short
        // the handler fills 4 bytes, but only the first 2, "TQ", may reach bulk IN.
        s.data = {'T', 'Q', 'M', 'B', 5, 6, 7, 8};
        eps.out.push_back(MakeCbw(0xA1B2C3D4, c.host_length, c.host_in, c.cdb));
        // Rows such as ho_lt_do queue no data although the host announces some: the server is
        // expected to stall bulk OUT without reading it.
        if (!c.host_data.empty()) eps.out.push_back(c.host_data);
        BotServer bot = MakeServer(&eps, &s);
        EXPECT_TRUE(bot.ServeOne());
        EXPECT_EQ(s.calls, c.handler_called ? 1 : 0);
        // Must be an ASSERT, because in[0] and in.back() are used below. A failure here ends the
        // whole test, including the remaining rows.
        ASSERT_EQ(eps.in.size(), c.in_data_bytes ? 2u : 1u);
        if (c.in_data_bytes) {
            EXPECT_EQ(eps.in[0].size(), c.in_data_bytes);
            EXPECT_EQ(0, std::memcmp(eps.in[0].data(), s.data.data(), c.in_data_bytes));
        }
        const Csw csw = ParseCsw(eps.in.back());
        EXPECT_EQ(csw.sig, kCswSignature);
        EXPECT_EQ(csw.tag, 0xA1B2C3D4u);
        EXPECT_EQ(csw.residue, c.residue);
        EXPECT_EQ(csw.status, c.csw_status);
        EXPECT_EQ(eps.halt_in, c.halt_in);
        EXPECT_EQ(eps.halt_out, c.halt_out);
        if (c.handler_called && !c.host_data.empty()) {
            EXPECT_EQ(s.last_out, c.host_data);
        }
    }
}

TEST(BotServer, SenseOfAFailedCommandGoesToTheNextRequestSense) {
    FakeEndpoints eps;
    Scripted s;
    s.reply.status = 2;
    // Fixed-format sense data: key 0x05 (illegal request) in byte 2 and additional code 0x24
    // (invalid field in the command block) in byte 12.
    s.reply.sense_len = 18;
    s.reply.sense[0] = 0x70;
    s.reply.sense[2] = 0x05;
    s.reply.sense[12] = 0x24;
    eps.out.push_back(MakeCbw(1, 4, true, kTagCdb));
    eps.out.push_back(MakeCbw(2, 18, true, {0x03, 0, 0, 0, 18, 0}));
    eps.out.push_back(MakeCbw(3, 18, true, {0x03, 0, 0, 0, 18, 0}));
    BotServer bot = MakeServer(&eps, &s);
    ASSERT_TRUE(bot.ServeOne());
    ASSERT_TRUE(bot.ServeOne());
    EXPECT_EQ(s.calls, 1) << "the transport answers the REQUEST SENSE itself";
    ASSERT_EQ(eps.in.size(), 3u);  // CSW, sense, CSW
    EXPECT_EQ(eps.in[1].size(), 18u);
    EXPECT_EQ(eps.in[1][2], 0x05);
    EXPECT_EQ(eps.in[1][12], 0x24);
    EXPECT_EQ(ParseCsw(eps.in[2]).status, kCswPassed);
    // The sense is used up: the next REQUEST SENSE goes to the device.
    s.reply = ScsiReply();
    // With s.data empty the handler copies nothing; only the call count matters for this third
    // command.
    s.reply.delivered = 18;
    ASSERT_TRUE(bot.ServeOne());
    EXPECT_EQ(s.calls, 2);
}

TEST(BotServer, InvalidCbwStallsBothPipesUntilReset) {
    // Two blocks have the wrong size, and the 31-byte one has the right size but a zero signature,
    // so both checks are exercised.
    for (const Bytes& bad : {Bytes(30, 0), Bytes(31, 0), Bytes(13, 0x55)}) {
        FakeEndpoints eps;
        Scripted s;
        eps.out.push_back(bad);
        BotServer bot = MakeServer(&eps, &s);
        EXPECT_TRUE(bot.ServeOne());
        EXPECT_EQ(eps.halt_in, 1);
        EXPECT_EQ(eps.halt_out, 1);
        EXPECT_EQ(eps.resets, 1u) << "waited for the reset";
        EXPECT_TRUE(eps.in.empty()) << "no CSW for an invalid CBW";
        EXPECT_EQ(bot.stats().invalid_cbws, 1u);
    }
}

TEST(BotServer, ResetDuringTheCommandDropsItsAnswer) {
    FakeEndpoints eps;
    Scripted s;
    s.reply.delivered = 4;
    s.data = {'T', 'Q', 'M', 'B'};
    eps.out.push_back(MakeCbw(7, 4, true, kTagCdb));
    // Built without MakeServer because the handler has to raise the reset count while the command
    // is still running.
    BotServer bot(
        &eps,
        [&](const ScsiRequest& r) {
            std::memcpy(r.data_in, s.data.data(), 4);
            ++eps.resets;  // the host timed out and reset the device meanwhile
            return s.reply;
        },
        VendorIntent);
    // The reset count differs from the one before the handler ran, so both the 4 data bytes and
    // the CSW are withheld.
    EXPECT_FALSE(bot.ServeOne());
    EXPECT_TRUE(eps.in.empty()) << "a late answer would pass for the next command's";
    EXPECT_EQ(bot.stats().dropped, 1u);
}

TEST(BotServer, OnlyLogicalUnitZero) {
    FakeEndpoints eps;
    Scripted s;
    // The last argument addresses logical unit 1. The command is otherwise valid, so the failure,
    // the full residue of 4 and the IN stall come from the unit number alone.
    eps.out.push_back(MakeCbw(9, 4, true, kTagCdb, 1));
    BotServer bot = MakeServer(&eps, &s);
    EXPECT_TRUE(bot.ServeOne());
    EXPECT_EQ(s.calls, 0);
    ASSERT_EQ(eps.in.size(), 1u);
    EXPECT_EQ(ParseCsw(eps.in[0]).status, kCswFailed);
    EXPECT_EQ(ParseCsw(eps.in[0]).residue, 4u);
    EXPECT_EQ(eps.halt_in, 1);
}

TEST(VendorIntent, DirectionAndLengthFromTheCommandBlock) {
    struct Row {
        Bytes cdb;
        bool known;
        HostDir dir;
        uint32_t length;
    };
    // The C3 row has 0, 1, 0, 0 in bytes 6 to 9, which gives 0x10000. For C5 the direction depends
    // on bytes 10 and 11 together: 01 01 is OUT, 01 04 is IN, and 03 01 is unknown. Another value
    // in byte 1 also makes a block unknown.
    const Row rows[] = {
        {kTagCdb, true, HostDir::kIn, 4},
        {kSetCdb, true, HostDir::kOut, 8},
        {{0xC3, 0x07, 0, 0, 0x10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, true, HostDir::kIn, 0x10000},
        {{0xC4, 0x07, 0, 0, 0x10, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}, true, HostDir::kOut, 3},
        {{0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 4, 0x01, 0x01, 0, 0, 0, 0}, true, HostDir::kOut, 4},
        {{0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 4, 0x01, 0x04, 0, 0, 0, 0}, true, HostDir::kIn, 4},
        {{0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 4, 0x03, 0x01, 0, 0, 0, 0}, false, HostDir::kNone, 0},
        {{0xC5, 0x06, 0, 0, 0, 0, 0, 0, 0, 4, 0xFF, 0x02, 0, 0, 0, 0}, false, HostDir::kNone, 0},
        {{0x12, 0, 0, 0, 36, 0}, false, HostDir::kNone, 0},
    };
    for (const Row& r : rows) {
        const Intent in = VendorIntent(r.cdb.data(), r.cdb.size());
        EXPECT_EQ(in.known, r.known) << std::hex << int(r.cdb[0]);
        // For an unknown block only the known flag is checked; dir and length in such rows are
        // fillers.
        if (!r.known) continue;
        EXPECT_EQ(in.dir, r.dir);
        EXPECT_EQ(in.length, r.length);
    }
}

}  // namespace
}  // namespace tqvm
