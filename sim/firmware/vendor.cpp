// SPDX-License-Identifier: MIT
// The vendor command set of the device: one table that names each command,
// says how its block is recognised, what its block and data phase must
// look like, and which handler serves it. Classification, names, the
// strict checks and dispatch all read the table.
#include <cstring>
#include <string>

#include "firmware.h"
#include "firmware_state.h"

namespace tqsim {

using detail::Be32;
using detail::Hex;
using detail::Le32;
using detail::PutLe32;

namespace {

// Decodes, checks and runs vendor commands against the state in Firmware::State. The free
// functions only look up a block, kind or name, while Vendor holds a block against its table row
// and then calls the row's handler through a member pointer. Several handlers form pairs that
// share pending fields: procname before procaddr, call before callresult, vget before vfetch. The
// second half is refused without the first, and the results of call and vget also stay closed
// until the command's now_us reaches the end time that StartWork returned.
constexpr int kAny = -1;  // group and sub-command: the opcode alone decides

// What a vendor command's block and data phase must look like.
struct Rule {
    Direction dir;
    // Both limits are inclusive, and equal limits demand one exact length, as the 4 and 4 of tag
    // do.
    uint32_t min_length;
    uint32_t max_length;
    bool has_address;  // false: the address field must be 0
    // Counted from block byte 10: 2 covers group and sub-command, so bytes 12 to 15 must be 0; 3
    // also frees byte 12, the code of vget, vfetch and vset.
    int params_used;   // CmdParam bytes that carry something; the rest must be 0
};

using Handler = Response (Firmware::State::*)(const Command&, const Firmware::State::Fields&);

struct VendorCommand {
    CommandKind kind;
    uint8_t op;
    // An int rather than a byte, so that kAny (-1) can't equal any block byte; 0xFF is a real
    // group in the table.
    int group;  // CDB byte 10
    int sub;    // CDB byte 11
    const char* name;
    bool service;  // only makes sense inside a service (holding the lock)
    Rule rule;
    Handler handler;
};

constexpr Direction kIn = Direction::kFromDevice;
constexpr Direction kOut = Direction::kToDevice;
constexpr uint32_t kMax = kMaxVendorTransfer;
constexpr uint32_t kStatus = kServiceStatusSize;
using S = Firmware::State;

using K = CommandKind;

// clang-format off
constexpr VendorCommand kVendorCommands[] = {
    // kind                 op    group sub   name          service rule: dir, length min, max, address, params   handler
    {K::kTag,               0xC5, 0xFF, 0x02, "tag",        false,  {kIn,        4,       4, false, 2}, &S::Tag},
    {K::kIsLock,            0xC5, 0xFF, 0x03, "islock",     false,  {kIn,  kStatus, kStatus, false, 2}, &S::IsLock},
    {K::kIsFinish,          0xC5, 0xFF, 0x04, "isfinish",   false,  {kIn,  kStatus, kStatus, false, 2}, &S::IsFinish},
    {K::kLock,              0xC5, 0xFF, 0x05, "lock",       false,  {kIn,  kStatus, kStatus, false, 2}, &S::Lock},
    {K::kUnlock,            0xC5, 0xFF, 0x06, "unlock",     false,  {kIn,  kStatus, kStatus, false, 2}, &S::Unlock},
    {K::kProcName,          0xC5, 0x01, 0x01, "procname",   true,   {kOut,       1,    kMax, false, 2}, &S::ProcName},
    {K::kProcAddr,          0xC5, 0x01, 0x02, "procaddr",   true,   {kIn,        4,       4, false, 2}, &S::ProcAddr},
    {K::kCall,              0xC5, 0x01, 0x03, "call",       true,   {kOut,       0,    kMax,  true, 2}, &S::CallProc},
    {K::kCallResult,        0xC5, 0x01, 0x04, "callresult", true,   {kIn,        0,    kMax,  true, 2}, &S::CallResult},
    {K::kVendorGetRequest,  0xC5, 0x02, 0x01, "vget",       true,   {kIn,        0,    kMax, false, 3}, &S::VendorGetRequest},
    {K::kVendorGetFetch,    0xC5, 0x02, 0x02, "vfetch",     true,   {kIn,        0,    kMax, false, 3}, &S::VendorGetFetch},
    {K::kVendorSet,         0xC5, 0x02, 0x03, "vset",       true,   {kOut,       0,    kMax, false, 3}, &S::VendorSet},
    {K::kMemRead,           0xC3, kAny, kAny, "memread",    false,  {kIn,        2,    kMax,  true, 0}, &S::Memory},
    {K::kMemWrite,          0xC4, kAny, kAny, "memwrite",   false,  {kOut,       3,    kMax,  true, 0}, &S::Memory},
};
// clang-format on

// Kinds that are not vendor commands, for their names.
struct OtherKind {
    CommandKind kind;
    const char* name;
};
// These kinds have no rule and no handler, so Find(kind) returns null for them and the name
// functions search here second.
constexpr OtherKind kOtherKinds[] = {
    {CommandKind::kStorage, "storage"},
    {CommandKind::kUnknown, "unknown"},
};

// Service commands (C5) carry their group and sub-command from byte 10 on.
constexpr size_t kServiceBlockMin = 12;

// Finds the row for a block, or null. An opcode with kAny matches even a one-byte block; a C5
// block matches only if group and sub-command do too.
const VendorCommand* Find(const uint8_t* cdb, size_t cdb_len) {
    if (cdb == nullptr || cdb_len == 0) return nullptr;
    for (const VendorCommand& c : kVendorCommands) {
        if (c.op != cdb[0]) continue;
        if (c.group == kAny) return &c;
        // The length test has to stand before the reads of bytes 10 and 11, which a shorter block
        // doesn't have.
        if (cdb_len >= kServiceBlockMin && cdb[10] == c.group && cdb[11] == c.sub) return &c;
    }
    return nullptr;
}

const VendorCommand* Find(CommandKind kind) {
    for (const VendorCommand& c : kVendorCommands) {
        if (c.kind == kind) return &c;
    }
    return nullptr;
}

// Looks at the opcode alone, so a C5 block with an unknown sub-command still counts as a vendor
// command, although Find returns null for it.
bool IsVendorOpcode(uint8_t op) {
    for (const VendorCommand& c : kVendorCommands) {
        if (c.op == op) return true;
    }
    return false;
}

std::string Dec(uint64_t value) {
    return std::to_string(value);
}

// Null for an address that no procedure has, which CallProc turns into a violation.
const Procedure* FindProcedure(uint32_t address) {
    size_t count = 0;
    const Procedure* table = Procedures(&count);
    for (size_t i = 0; i < count; ++i) {
        if (table[i].address == address) return &table[i];
    }
    return nullptr;
}

// Delivered counts the bytes of the data phase in either direction: procname, call, vset and
// memwrite report what they took from the host.
Response Good(uint32_t delivered) {
    Response r;
    r.status = kStatusGood;
    r.delivered = delivered;
    return r;
}

}  // namespace

// Vendor rows are tried before the storage table. C5 with group 0xFF and sub-command 0x05 gives
// kLock; the same block cut to 11 bytes matches no row and gives kUnknown.
CommandKind Classify(const uint8_t* cdb, size_t cdb_len) {
    if (cdb == nullptr || cdb_len == 0) return CommandKind::kUnknown;
    if (const VendorCommand* c = Find(cdb, cdb_len)) return c->kind;
    return Firmware::State::IsStorage(cdb[0]) ? CommandKind::kStorage : CommandKind::kUnknown;
}

// Never returns null: a value in neither table is also named "unknown".
const char* KindName(CommandKind kind) {
    if (const VendorCommand* c = Find(kind)) return c->name;
    for (const OtherKind& o : kOtherKinds) {
        if (o.kind == kind) return o.name;
    }
    return "unknown";
}

// The inverse of KindName, with an exact, case-sensitive match. Pass a null kind just to test a
// name; on failure *kind is left as it was.
bool ParseKind(const std::string& name, CommandKind* kind) {
    for (const VendorCommand& c : kVendorCommands) {
        if (name == c.name) {
            if (kind != nullptr) *kind = c.kind;
            return true;
        }
    }
    for (const OtherKind& o : kOtherKinds) {
        if (name == o.name) {
            if (kind != nullptr) *kind = o.kind;
            return true;
        }
    }
    return false;
}

// False for lock and unlock themselves, which have to work outside a service, and for storage and
// unknown kinds.
bool IsServiceCommand(CommandKind kind) {
    const VendorCommand* c = Find(kind);
    return c != nullptr && c->service;
}

// Tells direction and length from the block alone, before any data moves. On false neither output
// is written. The length is the raw value of bytes 6 to 9, not yet held against the rule's limits.
bool VendorDataPhase(const uint8_t* cdb, size_t cdb_len, Direction* dir, uint32_t* length) {
    if (cdb_len != 16 || cdb[1] != 0x07) return false;
    const VendorCommand* c = Find(cdb, cdb_len);
    if (c == nullptr) return false;
    *dir = c->rule.dir;
    *length = Be32(cdb + 6);
    return true;
}

bool Firmware::State::IsVendor(uint8_t op) {
    return IsVendorOpcode(op);
}

// The checks every vendor command passes before its handler runs: a
// 16-byte block, byte 1, a known command, the unused parameter bytes, the
// address field, the data phase's direction and length.
Response Firmware::State::Vendor(const Command& cmd) {
    const uint8_t* cdb = cmd.cdb;
    const uint8_t op = cdb[0];
    // Name used in descriptions before the block is known to be complete.
    const char* early = op == 0xC3 ? "memread" : op == 0xC4 ? "memwrite" : "service";
    if (cmd.cdb_len != 16) {
        return Violation(kAscInvalidFieldInCdb, std::string(early) + ": command block of " +
                                                    Dec(cmd.cdb_len) + " bytes, expected 16");
    }
    const VendorCommand* c = Find(cdb, cmd.cdb_len);
    const std::string name = c == nullptr ? std::string(early) : std::string(c->name);
    if (cdb[1] != 0x07) {
        return Violation(kAscInvalidFieldInCdb,
                         name + ": byte 1 is " + Hex(cdb[1]) + ", expected 0x07");
    }
    if (c == nullptr) {
        return Violation(kAscInvalidOpcode, "service: unknown command group " + Hex(cdb[10]) +
                                                " sub-command " + Hex(cdb[11]));
    }
    if (c->service && cmd.client != 0 && !(lock_held && lock_holder == cmd.client)) {
        ++counters.overlapping_services;
    }
    const Rule& rule = c->rule;
    const Fields f{c->kind, Be32(cdb + 2), Be32(cdb + 6), name};
    for (int i = 10 + rule.params_used; i < 16; ++i) {
        if (cdb[i] != 0) {
            return Violation(kAscInvalidFieldInCdb, name + ": parameter byte " + Dec(i) + " is " +
                                                        Hex(cdb[i]) + ", expected 0");
        }
    }
    if (!rule.has_address && f.address != 0) {
        return Violation(kAscInvalidFieldInCdb,
                         name + ": address " + Hex(f.address) + " where 0 is expected");
    }
    // A transfer of 0 bytes may come without a direction.
    if (cmd.dir != rule.dir && !(cmd.length == 0 && cmd.dir == Direction::kNone)) {
        return Violation(kAscInvalidFieldInCdb, name + ": data phase " + DirectionText(cmd.dir) +
                                                    ", expected " + DirectionText(rule.dir));
    }
    if (f.length < rule.min_length || f.length > rule.max_length) {
        std::string expected = rule.min_length == rule.max_length
                                   ? Dec(rule.min_length)
                                   : Dec(rule.min_length) + " to " + Hex(rule.max_length);
        return Violation(kAscInvalidFieldInCdb, name + ": length " + Dec(f.length) +
                                                    " in the block, expected " + expected);
    }
    if (cmd.length != f.length) {
        return Violation(kAscInvalidFieldInCdb, name + ": data phase of " + Dec(cmd.length) +
                                                    " bytes, the block says " + Dec(f.length));
    }
    return (this->*(c->handler))(cmd, f);
}

// ---- handlers, one per command of the table ----

Response Firmware::State::Tag(const Command& cmd, const Fields&) {
    // The row fixes the length at 4, so the host's buffer holds the whole tag.
    std::memcpy(cmd.data_in, tag, 4);
    return Good(4);
}

// Builds the common reply of the four status commands: three little-endian words with the size,
// the sequence number and the answer, the rest 0. The sequence number rises before it is stored,
// so two replies in a row differ even if the answer is the same.
Response Firmware::State::StatusReply(const Command& cmd, uint8_t answer) {
    uint8_t reply[kServiceStatusSize] = {};
    PutLe32(reply, status_size);
    PutLe32(reply + 4, ++status_sequence);
    PutLe32(reply + 8, answer);
    std::memcpy(cmd.data_in, reply, sizeof(reply));
    return Good(sizeof(reply));
}

Response Firmware::State::IsLock(const Command& cmd, const Fields&) {
    return StatusReply(cmd, lock_held ? 1 : 0);
}

Response Firmware::State::IsFinish(const Command& cmd, const Fields&) {
    // The end time itself counts as finished, in line with callresult and vfetch, which refuse
    // only while now_us is below their end.
    return StatusReply(cmd, cmd.now_us >= BusyUntil() ? 1 : 0);
}

Response Firmware::State::Lock(const Command& cmd, const Fields&) {
    // A forced refusal is used up by any lock request, also by one that would have failed because
    // the lock is held. With refusals at 2, the next two requests answer 0 and the third can
    // succeed.
    const bool refused = refusals > 0;
    if (refused) --refusals;
    uint8_t answer = 0;
    // The lock doesn't nest: a client that already holds it is refused like any other.
    if (!refused && !lock_held) {
        lock_held = true;
        lock_holder = cmd.client;
        ++counters.locks_granted;
        answer = 1;
    } else {
        ++counters.locks_refused;
    }
    return StatusReply(cmd, answer);
}

Response Firmware::State::Unlock(const Command& cmd, const Fields&) {
    // Taken before the lock is cleared, so the answer says whether there was a lock to release. A
    // second unlock in a row answers 0 and isn't counted.
    const uint8_t answer = lock_held ? 1 : 0;
    if (lock_held) ++counters.unlocks;
    lock_held = false;
    lock_holder = 0;
    return StatusReply(cmd, answer);
}

Response Firmware::State::ProcName(const Command& cmd, const Fields& f) {
    const uint8_t* name_bytes = cmd.data_out;
    // The row's minimum of 1 keeps f.length - 1 from wrapping below zero.
    const void* zero = std::memchr(name_bytes, 0, f.length);
    // The first zero byte must be the last byte sent. "sum" therefore needs length 4; length 3 has
    // no zero byte, and length 5 with two zeros ends too early.
    if (zero != name_bytes + f.length - 1) {
        return Violation(kAscInvalidFieldInCdb,
                         zero == nullptr
                             ? "procname: name of " + Dec(f.length) + " bytes has no zero byte"
                             : "procname: zero byte inside the name, before its last byte");
    }
    size_t count = 0;
    const Procedure* table = Procedures(&count);
    // An unknown name is no violation: the address stays 0 and the following procaddr reports that
    // 0 to the host.
    name_address = 0;
    for (size_t i = 0; i < count; ++i) {
        // Lengths are compared first, so that memcmp stays inside the table's name and a mere
        // prefix such as "su" doesn't match.
        if (std::strlen(table[i].name) == f.length - 1 &&
            std::memcmp(table[i].name, name_bytes, f.length - 1) == 0) {
            name_address = table[i].address;
        }
    }
    name_pending = true;
    return Good(f.length);
}

Response Firmware::State::ProcAddr(const Command& cmd, const Fields&) {
    if (!name_pending) {
        return Violation(kAscCommandSequenceError, "procaddr: no procname before it");
    }
    // Each procname answers one procaddr; a second one needs a new procname.
    name_pending = false;
    PutLe32(cmd.data_in, name_address);
    return Good(4);
}

// Computes the result at once but holds it back: callresult hands it out only from call_end on. A
// new call replaces a result not yet fetched.
Response Firmware::State::CallProc(const Command& cmd, const Fields& f) {
    const Procedure* proc = FindProcedure(f.address);
    if (proc == nullptr) {
        return Violation(kAscInvalidFieldInCdb, "call: no function at address " + Hex(f.address));
    }
    const uint32_t length = f.length;
    // A copy, because the functions change it in place and callresult needs it after this
    // command's buffer is gone.
    call_result.assign(cmd.data_out, cmd.data_out + length);
    uint64_t duration = 0;
    call_failed = false;
    if (proc->address == kProcSum) {
        uint32_t sum = 0;
        // A last word of fewer than 4 bytes is padded with zeros: the 6 bytes 1 0 0 0 2 0 give 1 +
        // 2 = 3. The sum wraps at 32 bits.
        for (uint32_t i = 0; i < length; i += 4) {
            uint8_t word[4] = {};
            std::memcpy(word, call_result.data() + i, length - i < 4 ? length - i : 4);
            sum += Le32(word);
        }
        uint8_t word[4];
        PutLe32(word, sum);
        // With fewer than 4 argument bytes only the low bytes of the sum fit; the result keeps the
        // argument's length.
        if (length > 0) std::memcpy(call_result.data(), word, length < 4 ? length : 4);
    } else if (proc->address == kProcSleep) {
        duration = length >= 4 ? Le32(call_result.data()) : 0;
    } else if (proc->address == kProcFail) {
        // The call itself still succeeds; the failure shows in callresult.
        call_failed = true;
    }
    call_pending = true;
    call_address = f.address;
    call_length = length;
    call_end = StartWork(cmd.now_us, duration);
    return Good(length);
}

Response Firmware::State::CallResult(const Command& cmd, const Fields& f) {
    if (!call_pending) {
        return Violation(kAscCommandSequenceError, "callresult: no call before it");
    }
    // The block must repeat the call's address and length. A mismatch or an early request leaves
    // the call pending, so the host can ask again.
    if (f.address != call_address || f.length != call_length) {
        return Violation(kAscCommandSequenceError,
                         "callresult: address " + Hex(f.address) + " length " + Dec(f.length) +
                             " differ from the call (address " + Hex(call_address) + " length " +
                             Dec(call_length) + ")");
    }
    if (cmd.now_us < call_end) {
        return Violation(kAscCommandSequenceError, "callresult: function at " + Hex(f.address) +
                                                       " runs until " + Dec(call_end) +
                                                       " us, now " + Dec(cmd.now_us) + " us");
    }
    // Cleared before the failure test, so a failed call is reported once and then gone.
    call_pending = false;
    if (call_failed) return Check(kSenseAbortedCommand, kAscInternalTargetFailure, 0);
    if (f.length > 0) std::memcpy(cmd.data_in, call_result.data(), f.length);
    return Good(f.length);
}

Response Firmware::State::VendorGetRequest(const Command& cmd, const Fields& f) {
    get_pending = true;
    get_code = cmd.cdb[12];
    get_length = f.length;
    get_end = StartWork(cmd.now_us, get_us);
    // The request's data phase carries only filler; the stored bytes come with vfetch.
    if (f.length > 0) std::memset(cmd.data_in, kVendorRequestFiller, f.length);
    return Good(f.length);
}

Response Firmware::State::VendorGetFetch(const Command& cmd, const Fields& f) {
    const uint8_t code = cmd.cdb[12];
    if (!get_pending) {
        return Violation(kAscCommandSequenceError, "vfetch: no vget before it");
    }
    // As with callresult, a mismatch or an early fetch doesn't use up the request.
    if (code != get_code || f.length != get_length) {
        return Violation(kAscCommandSequenceError,
                         "vfetch: code " + Hex(code) + " length " + Dec(f.length) +
                             " differ from the vget (code " + Hex(get_code) + " length " +
                             Dec(get_length) + ")");
    }
    if (cmd.now_us < get_end) {
        return Violation(kAscCommandSequenceError, "vfetch: work for code " + Hex(code) +
                                                       " runs until " + Dec(get_end) + " us, now " +
                                                       Dec(cmd.now_us) + " us");
    }
    get_pending = false;
    const std::vector<uint8_t>& data = vendor[code];
    // A stored value longer than the request is cut, a shorter one is filled up with zeros. A code
    // that was never set yields only zeros: 3 stored bytes fetched with length 8 give those 3 and
    // five zeros.
    const size_t n = data.size() < f.length ? data.size() : f.length;
    if (n > 0) std::memcpy(cmd.data_in, data.data(), n);
    if (f.length > n) std::memset(cmd.data_in + n, 0, f.length - n);
    return Good(f.length);
}

Response Firmware::State::VendorSet(const Command& cmd, const Fields& f) {
    vendor[cmd.cdb[12]].assign(cmd.data_out, cmd.data_out + f.length);
    // The end time is dropped because no fetch follows a vset.
    StartWork(cmd.now_us, set_us);
    return Good(f.length);
}

Response Firmware::State::Memory(const Command& cmd, const Fields& f) {
    if (f.address % 4 != 0) {
        return Violation(kAscInvalidFieldInCdb,
                         f.name + ": address " + Hex(f.address) + " is not a multiple of 4");
    }
    // Added in 64 bits, since a 32-bit sum would wrap and pass. Address 0xfffffffc with length 4
    // ends exactly at 2^32 and is allowed; length 5 is refused.
    if (uint64_t{f.address} + f.length > (uint64_t{1} << 32)) {
        return Violation(kAscInvalidFieldInCdb, f.name + ": " + Dec(f.length) + " bytes at " +
                                                    Hex(f.address) + " run past 0xffffffff");
    }
    if (f.kind == CommandKind::kMemRead) {
        memory.Read(f.address, f.length, cmd.data_in);
    } else {
        memory.Write(f.address, f.length, cmd.data_out);
    }
    return Good(f.length);
}

}  // namespace tqsim
