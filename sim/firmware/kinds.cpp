// SPDX-License-Identifier: MIT
// Command kinds and the table of built-in device functions.
#include <cstring>

#include "firmware.h"

namespace tqsim {
namespace {

// Sorts a raw command block into a CommandKind, translates kinds to and from their text names, and
// hands out the table of built-in procedures. Classify reads the opcode and, for C5 blocks, the
// group and sub-command bytes; it checks no other field, so a known kind does not mean a
// well-formed command. Everything works from constant tables and switches, so no call depends on
// an earlier one.
constexpr uint8_t kOpMemRead = 0xC3;
constexpr uint8_t kOpMemWrite = 0xC4;
constexpr uint8_t kOpService = 0xC5;

struct KindEntry {
    CommandKind kind;
    const char* name;
};

// Serves both directions, KindName and ParseKind. A kind left out here would be reported as
// "unknown" and could not be parsed by name.
constexpr KindEntry kKinds[] = {
    {CommandKind::kTag, "tag"},
    {CommandKind::kIsLock, "islock"},
    {CommandKind::kIsFinish, "isfinish"},
    {CommandKind::kLock, "lock"},
    {CommandKind::kUnlock, "unlock"},
    {CommandKind::kProcName, "procname"},
    {CommandKind::kProcAddr, "procaddr"},
    {CommandKind::kCall, "call"},
    {CommandKind::kCallResult, "callresult"},
    {CommandKind::kVendorGetRequest, "vget"},
    {CommandKind::kVendorGetFetch, "vfetch"},
    {CommandKind::kVendorSet, "vset"},
    {CommandKind::kMemRead, "memread"},
    {CommandKind::kMemWrite, "memwrite"},
    {CommandKind::kStorage, "storage"},
    {CommandKind::kUnknown, "unknown"},
};

constexpr Procedure kProcedures[] = {
    {"echo", kProcEcho, "returns the argument buffer unchanged"},
    {"sum", kProcSum, "stores the sum of the 32-bit words in the first word"},
    {"sleep", kProcSleep, "runs for the microseconds in the first word, then echoes"},
    {"fail", kProcFail, "ends at once with a failure"},
};

// Goes by the opcode alone: 0x9E counts as storage whatever its service action, while an opcode
// outside the list, such as 0xA8, ends up as kUnknown in Classify.
bool IsStorageOpcode(uint8_t op) {
    switch (op) {
        case 0x00:  // TEST UNIT READY
        case 0x03:  // REQUEST SENSE
        case 0x12:  // INQUIRY
        case 0x1A:  // MODE SENSE(6)
        case 0x1B:  // START STOP UNIT
        case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
        case 0x23:  // READ FORMAT CAPACITIES
        case 0x25:  // READ CAPACITY(10)
        case 0x28:  // READ(10)
        case 0x2A:  // WRITE(10)
        case 0x35:  // SYNCHRONIZE CACHE(10)
        case 0x5A:  // MODE SENSE(10)
        case 0x9E:  // SERVICE ACTION IN(16): READ CAPACITY(16)
            return true;
        default:
            return false;
    }
}

}  // namespace

CommandKind Classify(const uint8_t* cdb, size_t cdb_len) {
    if (cdb == nullptr || cdb_len == 0) return CommandKind::kUnknown;
    switch (cdb[0]) {
        // The first byte settles the memory commands, so even a one-byte C3 block is kMemRead.
        case kOpMemRead:
            return CommandKind::kMemRead;
        case kOpMemWrite:
            return CommandKind::kMemWrite;
        case kOpService:
            break;
        default:
            return IsStorageOpcode(cdb[0]) ? CommandKind::kStorage : CommandKind::kUnknown;
    }
    // Bytes 10 and 11 are read next, so a C5 block needs at least 12 bytes; a 10-byte one is
    // kUnknown. The full 16 bytes are not demanded here.
    if (cdb_len < 12) return CommandKind::kUnknown;
    const uint8_t group = cdb[10];
    const uint8_t sub = cdb[11];
    // Sub-command numbers repeat between groups: 0x03 is kIsLock under 0xFF, kCall under 0x01 and
    // kVendorSet under 0x02. A number without a case, such as 0x05 under 0x01, leaves its switch
    // and reaches the final return.
    if (group == 0xFF) {
        switch (sub) {
            case 0x02:
                return CommandKind::kTag;
            case 0x03:
                return CommandKind::kIsLock;
            case 0x04:
                return CommandKind::kIsFinish;
            case 0x05:
                return CommandKind::kLock;
            case 0x06:
                return CommandKind::kUnlock;
        }
    } else if (group == 0x01) {
        switch (sub) {
            case 0x01:
                return CommandKind::kProcName;
            case 0x02:
                return CommandKind::kProcAddr;
            case 0x03:
                return CommandKind::kCall;
            case 0x04:
                return CommandKind::kCallResult;
        }
    } else if (group == 0x02) {
        switch (sub) {
            case 0x01:
                return CommandKind::kVendorGetRequest;
            case 0x02:
                return CommandKind::kVendorGetFetch;
            case 0x03:
                return CommandKind::kVendorSet;
        }
    }
    return CommandKind::kUnknown;
}

const char* KindName(CommandKind kind) {
    for (const KindEntry& e : kKinds) {
        if (e.kind == kind) return e.name;
    }
    // Reached for a value outside the table, so callers can build a std::string from the result
    // without a null check.
    return "unknown";
}

bool ParseKind(const std::string& name, CommandKind* kind) {
    for (const KindEntry& e : kKinds) {
        // The match is exact and case-sensitive. "unknown" is itself a valid name and returns
        // true.
        if (name == e.name) {
            // A null `kind` just tests the name; on failure the caller's value stays untouched.
            if (kind != nullptr) *kind = e.kind;
            return true;
        }
    }
    return false;
}

bool IsServiceCommand(CommandKind kind) {
    switch (kind) {
        case CommandKind::kProcName:
        case CommandKind::kProcAddr:
        case CommandKind::kCall:
        case CommandKind::kCallResult:
        case CommandKind::kVendorGetRequest:
        case CommandKind::kVendorGetFetch:
        case CommandKind::kVendorSet:
            return true;
        // Lock, status and memory commands land here, as would a newly added kind until it gets a
        // case above.
        default:
            return false;
    }
}

const Procedure* Procedures(size_t* count) {
    // The table has no end marker, so callers need this count, 4 at present, to walk it.
    if (count != nullptr) *count = sizeof(kProcedures) / sizeof(kProcedures[0]);
    return kProcedures;
}

}  // namespace tqsim
