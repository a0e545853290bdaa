// SPDX-License-Identifier: MIT
// The firmware model: its state, sense, and the dispatch of a command to
// the vendor command set (vendor.cpp) or the mass-storage one (storage.cpp).
#include "firmware.h"

#include <cstring>
#include <string>
#include <utility>

#include "firmware_state.h"

namespace tqsim {

namespace detail {

// Digits are written backwards from the end of the buffer, least significant first, so no reversal
// is needed: 0x1F stores 'f', '1', 'x', '0' and returns "0x1f". The longest result, 16 digits plus
// "0x", takes 18 of the 19 bytes.
std::string Hex(uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    char text[19];
    char* p = text + sizeof(text);
    // The body runs before the test so that 0 still yields one digit, "0x0".
    do {
        *--p = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    return std::string(p, text + sizeof(text));
}

}  // namespace detail

// Besides building the answer, this keeps a copy of the sense and marks it pending, so the failure
// outlives this one response until Reset() or a later command clears it.
Response Firmware::State::Check(uint8_t key, uint8_t asc, uint8_t ascq) {
    Response r;
    r.status = kStatusCheckCondition;
    r.sense[0] = 0x70;  // current error, fixed format
    r.sense[2] = key;
    r.sense[7] = 10;  // additional sense length: bytes 8..17
    r.sense[12] = asc;
    r.sense[13] = ascq;
    r.sense_len = kFixedSenseLength;
    r.delivered = 0;
    std::memcpy(last_sense, r.sense, sizeof(last_sense));
    sense_pending = true;
    return r;
}

// Counts and describes the fault, then answers through Check(). A handler that calls Check()
// directly rejects a command without raising the violation count.
Response Firmware::State::Violation(uint8_t asc, std::string what) {
    ++counters.violations;
    last_violation = std::move(what);
    return Check(kSenseIllegalRequest, asc, 0);
}

Firmware::Firmware(const Identity& identity) : s_(new State) {
    s_->identity = identity;
    // The tag has its own working copy: SetTag() changes only that one, and identity() goes on
    // returning the tag given at construction.
    std::memcpy(s_->tag, identity.tag, 4);
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Firmware::~Firmware() = default;

Response Firmware::Execute(const Command& cmd) {
    State& s = *s_;
    ++s.counters.commands;
    // Must come before anything reads cdb[0]. Such a block counts as a command but not as a
    // violation.
    if (cmd.cdb == nullptr || cmd.cdb_len == 0) {
        return s.Check(kSenseIllegalRequest, kAscInvalidOpcode, 0);
    }
    const bool missing_in = cmd.dir == Direction::kFromDevice && cmd.data_in == nullptr;
    const bool missing_out = cmd.dir == Direction::kToDevice && cmd.data_out == nullptr;
    // Runs ahead of the dispatch, so mass-storage commands with a missing buffer count as
    // violations too. A null buffer is fine when the length is 0.
    if (cmd.length > 0 && (missing_in || missing_out)) {
        return s.Violation(kAscInvalidFieldInCdb,
                           std::string(KindName(Classify(cmd.cdb, cmd.cdb_len))) +
                               ": no data buffer for " + std::to_string(cmd.length) + " bytes");
    }
    // With vendor commands switched off, these opcodes fall through to the storage handler like
    // any other.
    if (State::IsVendor(cmd.cdb[0]) && s.identity.vendor_commands) return s.Vendor(cmd);
    return s.Storage(cmd);
}

void Firmware::SetTag(const uint8_t tag[4]) {
    std::memcpy(s_->tag, tag, 4);
}
void Firmware::SetVendorCommands(bool known) {
    s_->identity.vendor_commands = known;
}
void Firmware::SetStatusSize(uint32_t size) {
    s_->status_size = size;
}
void Firmware::SetBusyUntil(uint64_t until_us) {
    s_->forced_until = until_us;
}

// Overwrites whoever holds the lock now and leaves the grant counter alone.
void Firmware::HoldLock(uint32_t holder) {
    s_->lock_held = true;
    s_->lock_holder = holder;
}

// Replaces the refusals still outstanding instead of adding to them; Reset() does not clear them.
void Firmware::RefuseLocks(uint32_t count) {
    s_->refusals = count;
}

void Firmware::SetVendorWork(uint32_t get_us, uint32_t set_us) {
    s_->get_us = get_us;
    s_->set_us = set_us;
}

// Settings such as the tag, status size and work times survive, as do the counters and the last
// violation.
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
// The end time is exclusive: at exactly BusyUntil() the work is over.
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
    // Computed in 64 bits because address 0 gives 2^32, which a uint32_t cannot hold. For address
    // 0xFFFFFFF0 and length 0x20, first is 0x10: 16 bytes come from the top and the other 16 from
    // address 0.
    const uint64_t first = (uint64_t{1} << 32) - address;
    const uint32_t n = first < length ? static_cast<uint32_t>(first) : length;
    s_->memory.Read(address, n, out);
    if (n < length) s_->memory.Read(0, length - n, out + n);
}

void Firmware::WriteMemory(uint32_t address, uint32_t length, const uint8_t* in) {
    const uint64_t first = (uint64_t{1} << 32) - address;
    const uint32_t n = first < length ? static_cast<uint32_t>(first) : length;
    s_->memory.Write(address, n, in);
    // The part past the top of the address space continues at address 0, taken from where the
    // first part of the input ended.
    if (n < length) s_->memory.Write(0, length - n, in + n);
}

std::vector<uint8_t> Firmware::VendorData(uint8_t code) const {
    return s_->vendor[code];
}
const Identity& Firmware::identity() const {
    return s_->identity;
}

namespace {

struct DirectionNames {
    Direction dir;
    const char* word;  // of the command log
    const char* text;  // of a message
};

// clang-format off
constexpr DirectionNames kDirectionNames[] = {
    {Direction::kNone,       "none", "none"},
    {Direction::kToDevice,   "out",  "to the device"},
    {Direction::kFromDevice, "in",   "from the device"},
};
// clang-format on

const DirectionNames& NamesOf(Direction dir) {
    for (const DirectionNames& n : kDirectionNames) {
        if (n.dir == dir) return n;
    }
    // A value outside the enumeration gets the first row, so kNone must stay first; callers never
    // receive a null pointer.
    return kDirectionNames[0];
}

}  // namespace

const char* DirectionWord(Direction dir) {
    return NamesOf(dir).word;
}

const char* DirectionText(Direction dir) {
    return NamesOf(dir).text;
}

}  // namespace tqsim
