// SPDX-License-Identifier: MIT
// docs/protocol.md, the text a firmware engineer builds a device from,
// against the firmware model that is its reference: the tables of the
// document are read and each rule they state is tried on the model, and
// where the model's own tables decide a set (which commands exist, which
// have order rules, which storage commands are served, which VPD pages),
// the document must name exactly that set.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "firmware.h"

namespace tqsim {
namespace {

using Bytes = std::vector<uint8_t>;
using Row = std::vector<std::string>;

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string Unquote(std::string s) {
    std::string out;
    for (char c : s) {
        if (c != '`') out += c;
    }
    return Trim(out);
}

// The rows (without header and separator) of the first table after the
// heading line `heading` of the document.
std::vector<Row> Table(const std::string& heading) {
    std::ifstream in(TQSIM_PROTOCOL_DOC);
    EXPECT_TRUE(in.good()) << TQSIM_PROTOCOL_DOC;
    std::vector<Row> rows;
    std::string line;
    bool found = false;
    bool inside = false;
    int skipped = 0;
    while (std::getline(in, line)) {
        if (!found) {
            found = line == heading;
            continue;
        }
        if (line.rfind("|", 0) != 0) {
            if (inside) break;
            if (line.rfind("#", 0) == 0) break;  // the next section: no table
            continue;
        }
        inside = true;
        if (skipped++ < 2) continue;  // header and separator
        Row row;
        std::stringstream cells(line.substr(1));
        std::string cell;
        while (std::getline(cells, cell, '|')) row.push_back(Unquote(cell));
        rows.push_back(row);
    }
    EXPECT_TRUE(found) << "no heading '" << heading << "' in " << TQSIM_PROTOCOL_DOC;
    EXPECT_FALSE(rows.empty()) << "no table after '" << heading << "'";
    return rows;
}

// Numbers as the document writes them: 16, 0x10000.
uint32_t Number(const std::string& text) {
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// The document's names of the vendor commands and the model's.
const std::map<std::string, CommandKind> kDocNames = {
    {"CMD_GET_TAG", CommandKind::kTag},
    {"CMD_IS_LOCK", CommandKind::kIsLock},
    {"CMD_IS_FINISH", CommandKind::kIsFinish},
    {"CMD_LOCK", CommandKind::kLock},
    {"CMD_UNLOCK", CommandKind::kUnlock},
    {"CMD_PROC_NAME", CommandKind::kProcName},
    {"CMD_PROC_ADDR", CommandKind::kProcAddr},
    {"CMD_CALL", CommandKind::kCall},
    {"CMD_CALL_RESULT", CommandKind::kCallResult},
    {"CMD_VENDOR_GET_REQUEST", CommandKind::kVendorGetRequest},
    {"CMD_VENDOR_GET_FETCH", CommandKind::kVendorGetFetch},
    {"CMD_VENDOR_SET", CommandKind::kVendorSet},
    {"memory read", CommandKind::kMemRead},
    {"memory write", CommandKind::kMemWrite},
};

CommandKind KindOf(const std::string& doc_name) {
    auto it = kDocNames.find(doc_name);
    EXPECT_NE(it, kDocNames.end()) << "the document names a command '" << doc_name << "'";
    return it == kDocNames.end() ? CommandKind::kUnknown : it->second;
}

// One row of the table "## Commands".
struct CommandRow {
    std::string name;
    CommandKind kind = CommandKind::kUnknown;
    uint8_t op = 0;
    std::vector<uint8_t> params;  // bytes 10, 11 as the document gives them
    bool has_code = false;        // byte 12 carries a vendor code
    Direction dir = Direction::kNone;
    uint32_t min_length = 0, max_length = 0;
    bool has_address = false;
};

std::vector<CommandRow> Commands() {
    std::vector<CommandRow> out;
    for (const Row& r : Table("## Commands")) {
        EXPECT_GE(r.size(), 5u);
        if (r.size() < 5) continue;
        CommandRow c;
        c.name = r[0];
        c.kind = KindOf(r[0]);
        std::stringstream bytes(r[1]);
        std::string word;
        bytes >> word;
        c.op = static_cast<uint8_t>(std::strtoul(word.c_str(), nullptr, 16));
        while (bytes >> word) {
            if (word == "code") {
                c.has_code = true;
            } else {
                c.params.push_back(static_cast<uint8_t>(std::strtoul(word.c_str(), nullptr, 16)));
            }
        }
        EXPECT_TRUE(r[2] == "from the device" || r[2] == "to the device") << r[2];
        c.dir = r[2] == "to the device" ? Direction::kToDevice : Direction::kFromDevice;
        std::stringstream length(r[3]);
        std::string a, to, b;
        length >> a >> to >> b;
        c.min_length = Number(a);
        c.max_length = to == "to" ? Number(b) : c.min_length;
        c.has_address = r[4] != "0";
        out.push_back(c);
    }
    return out;
}

Bytes Block(const CommandRow& c, uint32_t address, uint32_t length) {
    Bytes cdb(16, 0);
    cdb[0] = c.op;
    cdb[1] = 0x07;
    for (int i = 0; i < 4; ++i) {
        cdb[2 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
        cdb[6 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }
    for (size_t i = 0; i < c.params.size(); ++i) cdb[10 + i] = c.params[i];
    if (c.has_code) cdb[12] = 0x42;
    return cdb;
}

// Runs one command; `out` is the data to the device (its size is the data
// phase), or for a command from the device, `length` bytes come back in
// `in`.
Response Send(Firmware& fw, const Bytes& cdb, Direction dir, uint32_t length, const Bytes& out = {},
              Bytes* in = nullptr, uint64_t now = 0) {
    Bytes buffer(length + 1, 0xEE);
    Command cmd;
    cmd.cdb = cdb.data();
    cmd.cdb_len = cdb.size();
    cmd.dir = dir;
    cmd.length = length;
    cmd.data_out = dir == Direction::kToDevice ? out.data() : nullptr;
    cmd.data_in = dir == Direction::kFromDevice ? buffer.data() : nullptr;
    cmd.now_us = now;
    cmd.client = 1;
    Response r = fw.Execute(cmd);
    if (in) in->assign(buffer.begin(), buffer.begin() + length);
    return r;
}

// The data a valid command of `length` bytes carries to the device.
Bytes DataFor(const CommandRow& c, uint32_t length) {
    Bytes data(length, 'a');
    if (c.kind == CommandKind::kProcName && length > 0) data[length - 1] = 0;
    return data;
}

// A well-formed command of the row with `length` bytes on a device that
// has had what the command answers asked for first (the lookup's name, the
// call, the vendor request), so that only the block itself is judged.
Response RunPrepared(Firmware& fw, const CommandRow& c, uint32_t length,
                     const std::vector<CommandRow>& all) {
    auto row = [&](CommandKind kind) {
        for (const CommandRow& x : all) {
            if (x.kind == kind) return x;
        }
        ADD_FAILURE() << "no row for " << KindName(kind);
        return c;
    };
    const uint32_t address = c.has_address ? (c.op == 0xC5 ? kProcEcho : 0x1000) : 0;
    if (c.kind == CommandKind::kProcAddr) {
        CommandRow name = row(CommandKind::kProcName);
        Send(fw, Block(name, 0, 5), Direction::kToDevice, 5, DataFor(name, 5));
    } else if (c.kind == CommandKind::kCallResult) {
        CommandRow call = row(CommandKind::kCall);
        Send(fw, Block(call, address, length), Direction::kToDevice, length, DataFor(call, length));
    } else if (c.kind == CommandKind::kVendorGetFetch) {
        CommandRow get = row(CommandKind::kVendorGetRequest);
        Send(fw, Block(get, 0, length), Direction::kFromDevice, length);
    }
    return Send(fw, Block(c, address, length), c.dir, length, DataFor(c, length));
}

void ExpectRefused(const Response& r, uint8_t asc, const std::string& what) {
    EXPECT_EQ(r.status, kStatusCheckCondition) << what;
    EXPECT_EQ(r.sense[2], kSenseIllegalRequest) << what;
    EXPECT_EQ(r.sense[12], asc) << what;
    EXPECT_EQ(r.delivered, 0u) << what;
}

// Every vendor command of the model is in the table, and each row's block,
// direction, length range, address and reserved bytes are what the model
// accepts and refuses.
TEST(ProtocolDoc, CommandTableIsWhatTheDeviceAccepts) {
    const std::vector<CommandRow> rows = Commands();
    std::set<CommandKind> listed;
    for (const CommandRow& c : rows) {
        SCOPED_TRACE(c.name);
        listed.insert(c.kind);
        Bytes cdb = Block(c, 0, c.min_length);
        EXPECT_EQ(Classify(cdb.data(), cdb.size()), c.kind) << "the block of the table";
        Direction dir = Direction::kNone;
        uint32_t length = 0;
        ASSERT_TRUE(VendorDataPhase(cdb.data(), cdb.size(), &dir, &length));
        EXPECT_EQ(dir, c.dir) << "direction";

        std::set<uint32_t> good = {c.min_length, c.max_length};
        if (c.op != 0xC5) {
            // Memory commands: any length, not only multiples of 4.
            for (uint32_t n = c.min_length; n <= 9; ++n) good.insert(n);
            good.insert(0x1003);
        }
        for (uint32_t n : good) {
            Firmware fw;
            const Response r = RunPrepared(fw, c, n, rows);
            EXPECT_EQ(r.status, kStatusGood) << "length " << n << ": " << fw.LastViolation();
            EXPECT_EQ(r.delivered, n) << "length " << n;
        }
        for (uint32_t n : {c.max_length + 1, c.min_length - 1}) {
            if (c.min_length == 0 && n == c.min_length - 1) continue;
            Firmware fw;
            ExpectRefused(Send(fw, Block(c, 0, n), c.dir, n, Bytes(n, 'a')), kAscInvalidFieldInCdb,
                          "length " + std::to_string(n));
        }
        {
            Firmware fw;
            const Direction other =
                c.dir == Direction::kToDevice ? Direction::kFromDevice : Direction::kToDevice;
            const uint32_t n = c.max_length;
            ExpectRefused(Send(fw, Block(c, 0, n), other, n, Bytes(n, 'a')), kAscInvalidFieldInCdb,
                          "the other direction");
        }
        if (!c.has_address) {
            Firmware fw;
            const uint32_t n = c.min_length;
            ExpectRefused(Send(fw, Block(c, 4, n), c.dir, n, DataFor(c, n)), kAscInvalidFieldInCdb,
                          "an address where the table says 0");
        }
        // The first parameter byte the command does not use is reserved.
        const size_t reserved = 10 + c.params.size() + (c.has_code ? 1 : 0);
        Firmware fw;
        cdb = Block(c, 0, c.min_length);
        cdb[reserved] = 0x01;
        ExpectRefused(Send(fw, cdb, c.dir, c.min_length, DataFor(c, c.min_length)),
                      kAscInvalidFieldInCdb, "reserved byte " + std::to_string(reserved));
    }
    for (int k = 0; k < static_cast<int>(CommandKind::kStorage); ++k) {
        EXPECT_EQ(listed.count(static_cast<CommandKind>(k)), 1u)
            << "the model has the command " << KindName(static_cast<CommandKind>(k))
            << ", which the table does not list";
    }
}

// A memory write stores exactly its bytes; the ones after it stay.
TEST(ProtocolDoc, MemoryWritesOfAnyLengthStoreExactlyTheirBytes) {
    for (const CommandRow& c : Commands()) {
        if (c.kind != CommandKind::kMemWrite) continue;
        for (uint32_t n : {c.min_length, 5u, 7u, 0x1003u}) {
            Firmware fw;
            Bytes before(n + 4, 0x11);
            fw.WriteMemory(0x2000, static_cast<uint32_t>(before.size()), before.data());
            Bytes data(n, 0x77);
            ASSERT_EQ(Send(fw, Block(c, 0x2000, n), c.dir, n, data).status, kStatusGood);
            Bytes after(n + 4);
            fw.ReadMemory(0x2000, static_cast<uint32_t>(after.size()), after.data());
            EXPECT_EQ(Bytes(after.begin(), after.begin() + n), data) << n;
            EXPECT_EQ(Bytes(after.begin() + n, after.end()), Bytes(4, 0x11)) << n;
        }
    }
}

// The blocks written out in full are the commands they are named for, and
// the device serves them.
TEST(ProtocolDoc, FixedBlocksAreServed) {
    const std::vector<CommandRow> rows = Commands();
    for (const Row& r : Table("Command blocks of the commands whose fields are fixed:")) {
        SCOPED_TRACE(r[0]);
        Bytes cdb;
        std::stringstream hex(r[1]);
        std::string word;
        while (hex >> word)
            cdb.push_back(static_cast<uint8_t>(std::strtoul(word.c_str(), nullptr, 16)));
        ASSERT_EQ(cdb.size(), 16u);
        const CommandKind kind = KindOf(r[0]);
        EXPECT_EQ(Classify(cdb.data(), cdb.size()), kind);
        for (const CommandRow& c : rows) {
            if (c.kind != kind) continue;
            Firmware fw;
            EXPECT_EQ(Block(c, 0, c.min_length), cdb) << "the block the command table gives";
            EXPECT_EQ(RunPrepared(fw, c, c.min_length, rows).status, kStatusGood);
        }
    }
}

// The commands that answer ASC 0x2C on a device that was asked nothing
// before are exactly those of the order table; each rule of it holds.
TEST(ProtocolDoc, OrderTableIsTheModelsOrderRules) {
    const std::vector<CommandRow> rows = Commands();
    std::set<CommandKind> documented;
    for (const Row& r : Table("### Command order")) documented.insert(KindOf(r[0]));
    std::set<CommandKind> found;
    for (const CommandRow& c : rows) {
        Firmware fw;
        const uint32_t address = c.has_address ? (c.op == 0xC5 ? kProcEcho : 0x1000) : 0;
        const Response r = Send(fw, Block(c, address, c.min_length), c.dir, c.min_length,
                                DataFor(c, c.min_length));
        if (r.status == kStatusCheckCondition && r.sense[12] == kAscCommandSequenceError) {
            found.insert(c.kind);
        }
    }
    EXPECT_EQ(documented, found);

    auto row = [&](CommandKind kind) {
        for (const CommandRow& x : rows) {
            if (x.kind == kind) return x;
        }
        return CommandRow();
    };
    const CommandRow name = row(CommandKind::kProcName), addr = row(CommandKind::kProcAddr);
    const CommandRow call = row(CommandKind::kCall), result = row(CommandKind::kCallResult);
    const CommandRow get = row(CommandKind::kVendorGetRequest);
    const CommandRow fetch = row(CommandKind::kVendorGetFetch);
    {
        SCOPED_TRACE("a second address lookup needs a new name");
        Firmware fw;
        Send(fw, Block(name, 0, 5), Direction::kToDevice, 5, DataFor(name, 5));
        EXPECT_EQ(Send(fw, Block(addr, 0, 4), Direction::kFromDevice, 4).status, kStatusGood);
        ExpectRefused(Send(fw, Block(addr, 0, 4), Direction::kFromDevice, 4),
                      kAscCommandSequenceError, "second procaddr");
    }
    {
        SCOPED_TRACE("the call's result: same address and length, after the function ended");
        Firmware fw;
        Bytes args = {100, 0, 0, 0, 9, 9, 9, 9};  // sleep: 100 us
        ASSERT_EQ(
            Send(fw, Block(call, kProcSleep, 8), Direction::kToDevice, 8, args, nullptr, 0).status,
            kStatusGood);
        ExpectRefused(
            Send(fw, Block(result, kProcSleep, 8), Direction::kFromDevice, 8, {}, nullptr, 50),
            kAscCommandSequenceError, "while the function runs");
        ExpectRefused(
            Send(fw, Block(result, kProcSleep, 4), Direction::kFromDevice, 4, {}, nullptr, 200),
            kAscCommandSequenceError, "another length");
        ExpectRefused(
            Send(fw, Block(result, kProcEcho, 8), Direction::kFromDevice, 8, {}, nullptr, 200),
            kAscCommandSequenceError, "another address");
        Bytes back;
        EXPECT_EQ(Send(fw, Block(result, kProcSleep, 8), Direction::kFromDevice, 8, {}, &back, 200)
                      .status,
                  kStatusGood)
            << "a refused result leaves the call pending";
        EXPECT_EQ(back, args);
        ExpectRefused(
            Send(fw, Block(result, kProcSleep, 8), Direction::kFromDevice, 8, {}, nullptr, 300),
            kAscCommandSequenceError, "a second result");
    }
    {
        SCOPED_TRACE("the fetch: same code and length as the request");
        Firmware fw;
        ASSERT_EQ(Send(fw, Block(get, 0, 8), Direction::kFromDevice, 8).status, kStatusGood);
        Bytes other_code = Block(fetch, 0, 8);
        other_code[12] = 0x43;
        ExpectRefused(Send(fw, other_code, Direction::kFromDevice, 8), kAscCommandSequenceError,
                      "another code");
        ExpectRefused(Send(fw, Block(fetch, 0, 4), Direction::kFromDevice, 4),
                      kAscCommandSequenceError, "another length");
        EXPECT_EQ(Send(fw, Block(fetch, 0, 8), Direction::kFromDevice, 8).status, kStatusGood);
    }
}

// A device function that fails: its result command answers ABORTED
// COMMAND, ASC 0x44, without data, and the device reports it finished.
TEST(ProtocolDoc, FailingFunctionReportsThroughItsResult) {
    const std::vector<CommandRow> rows = Commands();
    CommandRow call, result, finish;
    for (const CommandRow& c : rows) {
        if (c.kind == CommandKind::kCall) call = c;
        if (c.kind == CommandKind::kCallResult) result = c;
        if (c.kind == CommandKind::kIsFinish) finish = c;
    }
    Firmware fw;
    ASSERT_EQ(Send(fw, Block(call, kProcFail, 4), Direction::kToDevice, 4, Bytes(4, 1)).status,
              kStatusGood);
    Bytes status;
    ASSERT_EQ(Send(fw, Block(finish, 0, 16), Direction::kFromDevice, 16, {}, &status).status,
              kStatusGood);
    EXPECT_NE(status[8], 0) << "the failed function has ended";
    const Response r = Send(fw, Block(result, kProcFail, 4), Direction::kFromDevice, 4);
    EXPECT_EQ(r.status, kStatusCheckCondition);
    EXPECT_EQ(r.sense[2], kSenseAbortedCommand);
    EXPECT_EQ(r.sense[12], kAscInternalTargetFailure);
    EXPECT_EQ(r.delivered, 0u);
}

// Every sense the model answers with, in the cases the document names, is a
// row of its sense table.
TEST(ProtocolDoc, SenseTableHasEverySenseTheDeviceAnswers) {
    std::set<std::pair<uint8_t, uint8_t>> documented;
    for (const Row& r : Table("## Status, sense and failures")) {
        documented.insert({static_cast<uint8_t>(Number(r[0])), static_cast<uint8_t>(Number(r[1]))});
    }
    const std::vector<CommandRow> rows = Commands();
    std::set<std::pair<uint8_t, uint8_t>> seen;
    auto note = [&](const Response& r) {
        if (r.status == kStatusCheckCondition) seen.insert({r.sense[2] & 0x0F, r.sense[12]});
    };
    for (const CommandRow& c : rows) {
        Firmware fw;
        note(Send(fw, Block(c, 0, c.max_length + 1), c.dir, c.max_length + 1,
                  Bytes(c.max_length + 1)));
        note(Send(fw, Block(c, kProcEcho, c.min_length), c.dir, c.min_length,
                  DataFor(c, c.min_length)));
    }
    Firmware fw;
    Bytes unknown = {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0x77, 0x77, 0, 0, 0, 0};
    note(Send(fw, unknown, Direction::kNone, 0));
    note(Send(fw, Bytes(16, 0xEF), Direction::kNone, 0));  // no such operation code
    Bytes read10 = {0x28, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0};
    note(Send(fw, read10, Direction::kFromDevice, 512));
    for (const CommandRow& c : rows) {
        if (c.kind == CommandKind::kCall) {
            Send(fw, Block(c, kProcFail, 0), c.dir, 0);
        }
    }
    for (const CommandRow& c : rows) {
        if (c.kind == CommandKind::kCallResult) note(Send(fw, Block(c, kProcFail, 0), c.dir, 0));
    }
    EXPECT_GE(seen.size(), 5u);
    for (const auto& s : seen) {
        EXPECT_EQ(documented.count(s), 1u) << "sense key " << int(s.first) << " ASC "
                                           << int(s.second) << " is not in the sense table";
    }
}

// The storage commands the document lists are exactly those the model
// serves: every other operation code answers invalid operation code.
TEST(ProtocolDoc, StorageTableIsWhatTheDeviceServes) {
    std::set<uint8_t> documented;
    for (const Row& r : Table("### Storage commands")) {
        documented.insert(static_cast<uint8_t>(Number(r[0])));
    }
    std::set<uint8_t> served;
    for (int op = 0; op < 256; ++op) {
        if (op == 0xC3 || op == 0xC4 || op == 0xC5) continue;
        Firmware fw;
        Bytes cdb(16, 0);
        cdb[0] = static_cast<uint8_t>(op);
        const Response r = Send(fw, cdb, Direction::kNone, 0);
        const bool invalid = r.status == kStatusCheckCondition && r.sense[12] == kAscInvalidOpcode;
        if (!invalid) served.insert(static_cast<uint8_t>(op));
    }
    EXPECT_EQ(documented, served);
}

// The VPD pages of the document are the ones page 0x00 of the model lists,
// and each answers.
TEST(ProtocolDoc, VpdPagesAreTheModelsPages) {
    std::vector<uint8_t> documented;
    for (const Row& r : Table("### Vital product data pages")) {
        documented.push_back(static_cast<uint8_t>(Number(r[0])));
    }
    Firmware fw;
    Bytes inquiry = {0x12, 0x01, 0x00, 0x00, 0xFF, 0x00};
    Bytes page0;
    ASSERT_EQ(Send(fw, inquiry, Direction::kFromDevice, 255, {}, &page0).status, kStatusGood);
    const Bytes listed(page0.begin() + 4, page0.begin() + 4 + page0[3]);
    EXPECT_EQ(documented, listed);
    for (uint8_t page : documented) {
        inquiry[2] = page;
        Bytes data;
        EXPECT_EQ(Send(fw, inquiry, Direction::kFromDevice, 255, {}, &data).status, kStatusGood)
            << int(page);
        EXPECT_EQ(data[1], page);
    }
    // The serial page holds the serial number.
    inquiry[2] = 0x80;
    Bytes serial;
    Send(fw, inquiry, Direction::kFromDevice, 255, {}, &serial);
    EXPECT_EQ(std::string(serial.begin() + 4, serial.begin() + 4 + serial[3]),
              fw.identity().serial);
}

// The lock is one flag: while it is held, CMD_LOCK answers 0 whoever asks,
// the client that took it included; CMD_UNLOCK frees it from any client.
TEST(ProtocolDoc, LockIsOneFlagThatCannotTellAskersApart) {
    CommandRow lock, unlock;
    for (const CommandRow& c : Commands()) {
        if (c.kind == CommandKind::kLock) lock = c;
        if (c.kind == CommandKind::kUnlock) unlock = c;
    }
    Firmware fw;
    auto ask = [&](const CommandRow& c, uint32_t client) {
        Bytes cdb = Block(c, 0, 16);
        Bytes reply(16);
        Command cmd;
        cmd.cdb = cdb.data();
        cmd.cdb_len = cdb.size();
        cmd.dir = Direction::kFromDevice;
        cmd.length = 16;
        cmd.data_in = reply.data();
        cmd.client = client;
        EXPECT_EQ(fw.Execute(cmd).status, kStatusGood);
        return reply[8];
    };
    EXPECT_NE(ask(lock, 1), 0);
    EXPECT_EQ(ask(lock, 1), 0) << "the holder asks again";
    EXPECT_EQ(ask(lock, 2), 0) << "another asks";
    EXPECT_EQ(ask(lock, 0), 0) << "an asker the device cannot name";
    EXPECT_NE(ask(unlock, 2), 0) << "any client frees it";
    EXPECT_NE(ask(lock, 2), 0);
}

}  // namespace
}  // namespace tqsim
