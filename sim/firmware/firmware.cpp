// SPDX-License-Identifier: MIT
// The vendor command set of the device: tag, service control, procedures,
// vendor data and memory, with the strict checks that catch host faults.
#include "firmware.h"

#include <cstring>
#include <string>
#include <utility>

#include "firmware_state.h"

namespace tqsim {

using detail::Be32;
using detail::Hex;
using detail::Le32;
using detail::PutLe32;

namespace detail {

std::string Hex(uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    char text[19];
    char* p = text + sizeof(text);
    do {
        *--p = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    return std::string(p, text + sizeof(text));
}

}  // namespace detail

namespace {

// What the command table fixes for each vendor command.
struct Rule {
    Direction dir;
    uint32_t min_length;
    uint32_t max_length;
    bool has_address;  // false: the address field must be 0
    int params_used;   // CmdParam bytes that carry something; the rest must be 0
};

Rule RuleFor(CommandKind kind) {
    constexpr Direction in = Direction::kFromDevice;
    constexpr Direction out = Direction::kToDevice;
    constexpr uint32_t max = kMaxVendorTransfer;
    switch (kind) {
        case CommandKind::kTag:
            return {in, 4, 4, false, 2};
        case CommandKind::kIsLock:
        case CommandKind::kIsFinish:
        case CommandKind::kLock:
        case CommandKind::kUnlock:
            return {in, kServiceStatusSize, kServiceStatusSize, false, 2};
        case CommandKind::kProcName:
            return {out, 1, max, false, 2};
        case CommandKind::kProcAddr:
            return {in, 4, 4, false, 2};
        case CommandKind::kCall:
            return {out, 0, max, true, 2};
        case CommandKind::kCallResult:
            return {in, 0, max, true, 2};
        case CommandKind::kVendorGetRequest:
        case CommandKind::kVendorGetFetch:
            return {in, 0, max, false, 3};
        case CommandKind::kVendorSet:
            return {out, 0, max, false, 3};
        case CommandKind::kMemRead:
            return {in, 2, max, true, 0};
        case CommandKind::kMemWrite:
            return {out, 3, max, true, 0};
        default:
            return {Direction::kNone, 0, 0, false, 0};
    }
}

const char* DirName(Direction dir) {
    switch (dir) {
        case Direction::kToDevice:
            return "to the device";
        case Direction::kFromDevice:
            return "from the device";
        default:
            return "none";
    }
}

std::string Dec(uint64_t value) {
    return std::to_string(value);
}

const Procedure* FindProcedure(uint32_t address) {
    size_t count = 0;
    const Procedure* table = Procedures(&count);
    for (size_t i = 0; i < count; ++i) {
        if (table[i].address == address) return &table[i];
    }
    return nullptr;
}

Response Good(uint32_t delivered) {
    Response r;
    r.status = kStatusGood;
    r.delivered = delivered;
    return r;
}

}  // namespace

Response Firmware::State::Check(uint8_t key, uint8_t asc, uint8_t ascq) {
    Response r;
    r.status = kStatusCheckCondition;
    r.sense[0] = 0x70;  // current error, fixed format
    r.sense[2] = key;
    r.sense[7] = 10;  // additional sense length: bytes 8..17
    r.sense[12] = asc;
    r.sense[13] = ascq;
    r.sense_len = sizeof(r.sense);
    r.delivered = 0;
    std::memcpy(last_sense, r.sense, sizeof(last_sense));
    sense_pending = true;
    return r;
}

Response Firmware::State::Violation(uint8_t asc, std::string what) {
    ++counters.violations;
    last_violation = std::move(what);
    return Check(kSenseIllegalRequest, asc, 0);
}

Response Firmware::State::Vendor(const Command& cmd) {
    const uint8_t* cdb = cmd.cdb;
    const uint8_t op = cdb[0];
    // Name used in descriptions before the block is known to be complete.
    const char* early = op == 0xC3 ? "memread" : op == 0xC4 ? "memwrite" : "service";
    if (cmd.cdb_len != 16) {
        return Violation(kAscInvalidFieldInCdb, std::string(early) + ": command block of " +
                                                    Dec(cmd.cdb_len) + " bytes, expected 16");
    }
    const CommandKind kind = Classify(cdb, cmd.cdb_len);
    const std::string name =
        kind == CommandKind::kUnknown ? std::string(early) : std::string(KindName(kind));
    if (cdb[1] != 0x07) {
        return Violation(kAscInvalidFieldInCdb,
                         name + ": byte 1 is " + Hex(cdb[1]) + ", expected 0x07");
    }
    if (kind == CommandKind::kUnknown) {
        return Violation(kAscInvalidOpcode, "service: unknown command group " + Hex(cdb[10]) +
                                                " sub-command " + Hex(cdb[11]));
    }
    if (IsServiceCommand(kind) && cmd.client != 0 && !(lock_held && lock_holder == cmd.client)) {
        ++counters.overlapping_services;
    }

    const Rule rule = RuleFor(kind);
    const uint32_t address = Be32(cdb + 2);
    const uint32_t length = Be32(cdb + 6);
    for (int i = 10 + rule.params_used; i < 16; ++i) {
        if (cdb[i] != 0) {
            return Violation(kAscInvalidFieldInCdb, name + ": parameter byte " + Dec(i) + " is " +
                                                        Hex(cdb[i]) + ", expected 0");
        }
    }
    if (!rule.has_address && address != 0) {
        return Violation(kAscInvalidFieldInCdb,
                         name + ": address " + Hex(address) + " where 0 is expected");
    }
    // A transfer of 0 bytes may come without a direction.
    if (cmd.dir != rule.dir && !(cmd.length == 0 && cmd.dir == Direction::kNone)) {
        return Violation(kAscInvalidFieldInCdb, name + ": data phase " + DirName(cmd.dir) +
                                                    ", expected " + DirName(rule.dir));
    }
    if (length < rule.min_length || length > rule.max_length) {
        std::string expected = rule.min_length == rule.max_length
                                   ? Dec(rule.min_length)
                                   : Dec(rule.min_length) + " to " + Hex(rule.max_length);
        return Violation(kAscInvalidFieldInCdb,
                         name + ": length " + Dec(length) + " in the block, expected " + expected);
    }
    if (cmd.length != length) {
        return Violation(kAscInvalidFieldInCdb, name + ": data phase of " + Dec(cmd.length) +
                                                    " bytes, the block says " + Dec(length));
    }

    switch (kind) {
        case CommandKind::kTag:
            std::memcpy(cmd.data_in, tag, 4);
            return Good(4);

        case CommandKind::kIsLock:
        case CommandKind::kIsFinish:
        case CommandKind::kLock:
        case CommandKind::kUnlock: {
            uint8_t answer = 0;
            if (kind == CommandKind::kIsLock) {
                answer = lock_held ? 1 : 0;
            } else if (kind == CommandKind::kIsFinish) {
                answer = cmd.now_us >= BusyUntil() ? 1 : 0;
            } else if (kind == CommandKind::kLock) {
                const bool refused = refusals > 0;
                if (refused) --refusals;
                if (!refused && !lock_held) {
                    lock_held = true;
                    lock_holder = cmd.client;
                    ++counters.locks_granted;
                    answer = 1;
                } else {
                    ++counters.locks_refused;
                }
            } else {
                answer = lock_held ? 1 : 0;
                if (lock_held) ++counters.unlocks;
                lock_held = false;
                lock_holder = 0;
            }
            uint8_t reply[kServiceStatusSize] = {};
            PutLe32(reply, status_size);
            PutLe32(reply + 4, ++status_sequence);
            PutLe32(reply + 8, answer);
            std::memcpy(cmd.data_in, reply, sizeof(reply));
            return Good(sizeof(reply));
        }

        case CommandKind::kProcName: {
            const uint8_t* name_bytes = cmd.data_out;
            const void* zero = std::memchr(name_bytes, 0, length);
            if (zero != name_bytes + length - 1) {
                return Violation(
                    kAscInvalidFieldInCdb,
                    zero == nullptr ? "procname: name of " + Dec(length) + " bytes has no zero byte"
                                    : "procname: zero byte inside the name, before its last byte");
            }
            size_t count = 0;
            const Procedure* table = Procedures(&count);
            name_address = 0;
            for (size_t i = 0; i < count; ++i) {
                if (std::strlen(table[i].name) == length - 1 &&
                    std::memcmp(table[i].name, name_bytes, length - 1) == 0) {
                    name_address = table[i].address;
                }
            }
            name_pending = true;
            return Good(length);
        }

        case CommandKind::kProcAddr:
            if (!name_pending) {
                return Violation(kAscCommandSequenceError, "procaddr: no procname before it");
            }
            name_pending = false;
            PutLe32(cmd.data_in, name_address);
            return Good(4);

        case CommandKind::kCall: {
            const Procedure* proc = FindProcedure(address);
            if (proc == nullptr) {
                return Violation(kAscInvalidFieldInCdb,
                                 "call: no function at address " + Hex(address));
            }
            call_result.assign(cmd.data_out, cmd.data_out + length);
            uint64_t duration = 0;
            call_failed = false;
            if (proc->address == kProcSum) {
                uint32_t sum = 0;
                for (uint32_t i = 0; i < length; i += 4) {
                    uint8_t word[4] = {};
                    std::memcpy(word, call_result.data() + i, length - i < 4 ? length - i : 4);
                    sum += Le32(word);
                }
                uint8_t word[4];
                PutLe32(word, sum);
                if (length > 0) std::memcpy(call_result.data(), word, length < 4 ? length : 4);
            } else if (proc->address == kProcSleep) {
                duration = length >= 4 ? Le32(call_result.data()) : 0;
            } else if (proc->address == kProcFail) {
                call_failed = true;
            }
            call_pending = true;
            call_address = address;
            call_length = length;
            call_end = StartWork(cmd.now_us, duration);
            return Good(length);
        }

        case CommandKind::kCallResult:
            if (!call_pending) {
                return Violation(kAscCommandSequenceError, "callresult: no call before it");
            }
            if (address != call_address || length != call_length) {
                return Violation(kAscCommandSequenceError,
                                 "callresult: address " + Hex(address) + " length " + Dec(length) +
                                     " differ from the call (address " + Hex(call_address) +
                                     " length " + Dec(call_length) + ")");
            }
            if (cmd.now_us < call_end) {
                return Violation(kAscCommandSequenceError,
                                 "callresult: function at " + Hex(address) + " runs until " +
                                     Dec(call_end) + " us, now " + Dec(cmd.now_us) + " us");
            }
            call_pending = false;
            if (call_failed) return Check(kSenseAbortedCommand, kAscInternalTargetFailure, 0);
            if (length > 0) std::memcpy(cmd.data_in, call_result.data(), length);
            return Good(length);

        case CommandKind::kVendorGetRequest:
            get_pending = true;
            get_code = cdb[12];
            get_length = length;
            get_end = StartWork(cmd.now_us, get_us);
            if (length > 0) std::memset(cmd.data_in, kVendorRequestFiller, length);
            return Good(length);

        case CommandKind::kVendorGetFetch: {
            const uint8_t code = cdb[12];
            if (!get_pending) {
                return Violation(kAscCommandSequenceError, "vfetch: no vget before it");
            }
            if (code != get_code || length != get_length) {
                return Violation(kAscCommandSequenceError,
                                 "vfetch: code " + Hex(code) + " length " + Dec(length) +
                                     " differ from the vget (code " + Hex(get_code) + " length " +
                                     Dec(get_length) + ")");
            }
            if (cmd.now_us < get_end) {
                return Violation(kAscCommandSequenceError,
                                 "vfetch: work for code " + Hex(code) + " runs until " +
                                     Dec(get_end) + " us, now " + Dec(cmd.now_us) + " us");
            }
            get_pending = false;
            const std::vector<uint8_t>& data = vendor[code];
            const size_t n = data.size() < length ? data.size() : length;
            if (n > 0) std::memcpy(cmd.data_in, data.data(), n);
            if (length > n) std::memset(cmd.data_in + n, 0, length - n);
            return Good(length);
        }

        case CommandKind::kVendorSet:
            vendor[cdb[12]].assign(cmd.data_out, cmd.data_out + length);
            StartWork(cmd.now_us, set_us);
            return Good(length);

        case CommandKind::kMemRead:
        case CommandKind::kMemWrite:
            if (address % 4 != 0) {
                return Violation(kAscInvalidFieldInCdb,
                                 name + ": address " + Hex(address) + " is not a multiple of 4");
            }
            if (uint64_t{address} + length > (uint64_t{1} << 32)) {
                return Violation(kAscInvalidFieldInCdb, name + ": " + Dec(length) + " bytes at " +
                                                            Hex(address) + " run past 0xffffffff");
            }
            if (kind == CommandKind::kMemRead) {
                memory.Read(address, length, cmd.data_in);
            } else {
                memory.Write(address, length, cmd.data_out);
            }
            return Good(length);

        default:
            break;
    }
    return Violation(kAscInvalidOpcode, name + ": not served");
}

Firmware::Firmware(const Identity& identity) : s_(new State) {
    s_->identity = identity;
    std::memcpy(s_->tag, identity.tag, 4);
}

Firmware::~Firmware() = default;

Response Firmware::Execute(const Command& cmd) {
    State& s = *s_;
    ++s.counters.commands;
    if (cmd.cdb == nullptr || cmd.cdb_len == 0) {
        return s.Check(kSenseIllegalRequest, kAscInvalidOpcode, 0);
    }
    const bool missing_in = cmd.dir == Direction::kFromDevice && cmd.data_in == nullptr;
    const bool missing_out = cmd.dir == Direction::kToDevice && cmd.data_out == nullptr;
    if (cmd.length > 0 && (missing_in || missing_out)) {
        return s.Violation(kAscInvalidFieldInCdb,
                           std::string(KindName(Classify(cmd.cdb, cmd.cdb_len))) +
                               ": no data buffer for " + Dec(cmd.length) + " bytes");
    }
    const uint8_t op = cmd.cdb[0];
    if (op == 0xC3 || op == 0xC4 || op == 0xC5) return s.Vendor(cmd);
    return s.Storage(cmd);
}

void Firmware::SetTag(const uint8_t tag[4]) {
    std::memcpy(s_->tag, tag, 4);
}
void Firmware::SetStatusSize(uint32_t size) {
    s_->status_size = size;
}
void Firmware::SetBusyUntil(uint64_t until_us) {
    s_->forced_until = until_us;
}

void Firmware::HoldLock(uint32_t holder) {
    s_->lock_held = true;
    s_->lock_holder = holder;
}

void Firmware::RefuseLocks(uint32_t count) {
    s_->refusals = count;
}

void Firmware::SetVendorWork(uint32_t get_us, uint32_t set_us) {
    s_->get_us = get_us;
    s_->set_us = set_us;
}

void Firmware::Reset() {
    State& s = *s_;
    s.lock_held = false;
    s.lock_holder = 0;
    s.work_until = 0;
    s.forced_until = 0;
    s.name_pending = false;
    s.call_pending = false;
    s.call_result.clear();
    s.get_pending = false;
    s.sense_pending = false;
}

bool Firmware::LockHeld() const {
    return s_->lock_held;
}
uint32_t Firmware::LockHolder() const {
    return s_->lock_held ? s_->lock_holder : 0;
}
bool Firmware::Running(uint64_t now_us) const {
    return now_us < s_->BusyUntil();
}
uint64_t Firmware::BusyUntil() const {
    return s_->BusyUntil();
}
const Counters& Firmware::counters() const {
    return s_->counters;
}
std::string Firmware::LastViolation() const {
    return s_->last_violation;
}

// Addresses advance modulo 2^32, as the device's address bus does.
void Firmware::ReadMemory(uint32_t address, uint32_t length, uint8_t* out) const {
    const uint64_t first = (uint64_t{1} << 32) - address;
    const uint32_t n = first < length ? static_cast<uint32_t>(first) : length;
    s_->memory.Read(address, n, out);
    if (n < length) s_->memory.Read(0, length - n, out + n);
}

void Firmware::WriteMemory(uint32_t address, uint32_t length, const uint8_t* in) {
    const uint64_t first = (uint64_t{1} << 32) - address;
    const uint32_t n = first < length ? static_cast<uint32_t>(first) : length;
    s_->memory.Write(address, n, in);
    if (n < length) s_->memory.Write(0, length - n, in + n);
}

std::vector<uint8_t> Firmware::VendorData(uint8_t code) const {
    return s_->vendor[code];
}
const Identity& Firmware::identity() const {
    return s_->identity;
}

}  // namespace tqsim
