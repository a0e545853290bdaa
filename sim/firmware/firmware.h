// SPDX-License-Identifier: MIT
// Firmware model of a TQ-family device: the vendor SCSI command set plus
// enough of a USB mass-storage disk for standard tools and kernel drivers.
//
// Pure component: no I/O, no global state, no clock of its own. Each call
// of Execute() carries one SCSI command and the time at which it arrives;
// everything the device remembers lives in the Firmware object. The same
// model serves the LD_PRELOAD simulator and the USB gadget device program,
// so it shares no header with the host library: the two are written from
// the device protocol independently and cannot share a mistake.
//
// Not thread-safe: the owner serves one command at a time per device, as a
// real device does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tqsim {

// Direction of the data phase as the host asked for it.
enum class Direction : uint8_t { kNone, kToDevice, kFromDevice };
// Its word in the simulator's command log: "none", "out", "in".
const char* DirectionWord(Direction dir);
// Its words in a message: "none", "to the device", "from the device".
const char* DirectionText(Direction dir);

// What a command block asks for, by its opcode and group bytes alone.
// Used for fault triggers ("lock", "memread", ...) and for the command log.
enum class CommandKind : uint8_t {
    kTag,               // C5 .. FF 02
    kIsLock,            // C5 .. FF 03
    kIsFinish,          // C5 .. FF 04
    kLock,              // C5 .. FF 05
    kUnlock,            // C5 .. FF 06
    kProcName,          // C5 .. 01 01
    kProcAddr,          // C5 .. 01 02
    kCall,              // C5 .. 01 03
    kCallResult,        // C5 .. 01 04
    kVendorGetRequest,  // C5 .. 02 01 code
    kVendorGetFetch,    // C5 .. 02 02 code
    kVendorSet,         // C5 .. 02 03 code
    kMemRead,           // C3
    kMemWrite,          // C4
    kStorage,           // a standard SCSI command (INQUIRY, READ(10), ...)
    kUnknown,           // a C5 command of no known group, or anything else
};

CommandKind Classify(const uint8_t* cdb, size_t cdb_len);
// Short lowercase names: "tag", "islock", "isfinish", "lock", "unlock",
// "procname", "procaddr", "call", "callresult", "vget", "vfetch", "vset",
// "memread", "memwrite", "storage", "unknown".
const char* KindName(CommandKind kind);
bool ParseKind(const std::string& name, CommandKind* kind);
// True for the commands that only make sense inside a service (holding the
// device lock): procname .. vset.
bool IsServiceCommand(CommandKind kind);
// The data phase a vendor command block asks for: the command's direction
// and the length field (bytes 6..9). False for anything but a 16-byte block
// with byte 1 0x07 of a vendor command the device knows. A transport uses it
// to see a conflict with the host's data phase before the command runs.
bool VendorDataPhase(const uint8_t* cdb, size_t cdb_len, Direction* dir, uint32_t* length);

struct Command {
    const uint8_t* cdb = nullptr;
    size_t cdb_len = 0;
    Direction dir = Direction::kNone;
    uint32_t length = 0;                // data phase bytes (the host's dxfer_len)
    const uint8_t* data_out = nullptr;  // kToDevice: `length` bytes from the host
    uint8_t* data_in = nullptr;         // kFromDevice: room for `length` bytes
    uint64_t now_us = 0;                // monotonic arrival time
    uint32_t client = 0;                // sender (host process id); 0 = unknown
};

// Sense data of one answer: the model's own is fixed-format, 18 bytes; a
// fault may answer with up to the kernel's SCSI_SENSE_BUFFERSIZE.
constexpr size_t kMaxSense = 96;
constexpr uint8_t kFixedSenseLength = 18;

struct Response {
    uint8_t status = 0;             // SCSI status: 0x00 GOOD, 0x02 CHECK CONDITION
    uint8_t sense[kMaxSense] = {};  // fixed-format sense (0x70) when status is 0x02
    uint8_t sense_len = 0;
    uint32_t delivered = 0;  // bytes placed in data_in, or taken from data_out
};

// SCSI sense keys and the additional sense codes the model uses.
constexpr uint8_t kSenseNotReady = 0x02;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kSenseAbortedCommand = 0x0B;
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kAscInvalidOpcode = 0x20;          // unknown operation code or group
constexpr uint8_t kAscLbaOutOfRange = 0x21;          // READ/WRITE past the RAM disk
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;      // a field of the block is wrong
constexpr uint8_t kAscCommandSequenceError = 0x2C;   // out of the protocol's order
constexpr uint8_t kAscInternalTargetFailure = 0x44;  // a device function failed

// Size word of a correct _SERVICE_STATUS reply and its length.
constexpr uint32_t kServiceStatusSize = 16;
// What the data phase of CMD_VENDOR_GET_REQUEST delivers, byte by byte.
constexpr uint8_t kVendorRequestFiller = 0xA5;
// Largest data phase of any vendor command.
constexpr uint32_t kMaxVendorTransfer = 0x10000;

struct Identity {
    std::string vendor = "TQCHIP";          // INQUIRY bytes 8..15, blank padded
    std::string product = "TQ40517 MSDC";   // INQUIRY bytes 16..31
    std::string revision = "1.00";          // INQUIRY bytes 32..35
    std::string serial = "TQ0000000001";    // VPD page 0x80
    uint8_t tag[4] = {'T', 'Q', 'M', 'B'};  // answer to the tag query
    // false: a disk of another kind, which knows no vendor opcode (C3, C4,
    // C5): they answer invalid operation code like any unknown one
    bool vendor_commands = true;
    uint32_t disk_blocks = 2048;  // RAM disk of 2048 x 512 bytes
    uint32_t block_size = 512;
};

// The device's built-in functions, looked up with CMD_PROC_NAME/ADDR.
struct Procedure {
    const char* name;
    uint32_t address;
    const char* what;
};
// "echo"  returns the argument buffer unchanged, at once.
// "sum"   adds up the little-endian 32-bit words of the buffer (a partial
//         last word counts with zero padding) and stores the sum in the
//         first word; the other bytes come back unchanged; at once.
// "sleep" runs for the number of microseconds in the first little-endian
//         word (a buffer of fewer than 4 bytes: 0), then echoes.
// "fail"  ends at once, and CMD_CALL_RESULT answers CHECK CONDITION
//         (ABORTED COMMAND) and delivers no bytes.
// A name that is not in the table answers address 0.
//
// Addresses: echo 0x10000100, sum 0x10000200, sleep 0x10000300,
// fail 0x10000400. A CMD_CALL to any other address is a violation.
constexpr uint32_t kProcEcho = 0x10000100;
constexpr uint32_t kProcSum = 0x10000200;
constexpr uint32_t kProcSleep = 0x10000300;
constexpr uint32_t kProcFail = 0x10000400;
const Procedure* Procedures(size_t* count);

struct Counters {
    uint64_t commands = 0;              // every command executed
    uint64_t violations = 0;            // vendor protocol faults (ILLEGAL REQUEST)
    uint64_t overlapping_services = 0;  // service commands from a client that
                                        // does not hold the lock (client != 0)
    uint64_t locks_granted = 0;
    uint64_t locks_refused = 0;
    uint64_t unlocks = 0;
};

class Firmware {
  public:
    explicit Firmware(const Identity& identity = Identity());
    ~Firmware();
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    // Executes one command. Vendor commands (C3, C4, C5) are strict: a
    // 16-byte block, byte 1 = 0x07, the direction and length of the command
    // table, dxfer length equal to the block's length field, reserved
    // fields zero, memory addresses multiples of 4, memory read lengths 2 to
    // 0x10000 and write lengths 3 to 0x10000, and the command order of the
    // protocol (procaddr after procname, callresult after call with the same
    // address and length and after the function has ended, vfetch after
    // vget with the same code and length after the work has ended). A
    // violation answers CHECK CONDITION, ILLEGAL REQUEST, delivers nothing,
    // is counted and its description kept (LastViolation).
    //
    // Details of the model that hosts and tests may see:
    // - Sense codes: ASC 0x24 for a wrong field, 0x20 for an unknown service
    //   group or sub-command, 0x2C for a command out of the protocol's order.
    //   A violation changes nothing else: a rejected fetch, call or procaddr
    //   leaves the pending request, call or name as it was.
    // - A data phase of 0 bytes may come with Direction::kNone. Call, vendor
    //   and procname data phases are at most 0x10000 bytes; procname carries
    //   at least 1 byte, and its only zero byte is the last.
    // - A data buffer that is null while `length` > 0 is a violation.
    // - _SERVICE_STATUS bytes 4..7 hold a reply number (1, 2, ...) that
    //   counts the status replies; bytes 12..15 are 0.
    // - CMD_LOCK from the client that already holds the lock answers 0. Each
    //   CMD_LOCK uses up one pending refusal (RefuseLocks), whether or not the
    //   lock was free. CMD_UNLOCK from any client frees the lock and answers
    //   1 if it was held, 0 if it was free.
    // - procaddr, callresult and vfetch each use up what they answer: a
    //   second one without a new procname, call or vget is a violation.
    // - Device work runs one piece at a time: a call, a vendor get request
    //   or the work after a vendor set starts when the command arrives or
    //   when the work before it ends, whichever is later.
    // - The data phase of CMD_VENDOR_GET_REQUEST is `length` bytes of
    //   kVendorRequestFiller; the fetch delivers the data last set with the
    //   code, cut or padded with zeros to `length`.
    // - Mass-storage commands: TEST UNIT READY, REQUEST SENSE (the last sense,
    //   then NO SENSE), INQUIRY (standard data, VPD pages 0x00, 0x80, 0x83),
    //   MODE SENSE(6)/(10) (page 0x08 caching, 0x3F), START STOP UNIT,
    //   PREVENT ALLOW MEDIUM REMOVAL, SYNCHRONIZE CACHE(10), READ FORMAT
    //   CAPACITIES, READ CAPACITY(10)/(16), READ(10)/WRITE(10). They deliver
    //   min(available, allocation length, host length) bytes; their faults
    //   answer ILLEGAL REQUEST but are not counted as violations, and any
    //   other operation code answers invalid operation code.
    Response Execute(const Command& cmd);

    // ---- device behaviour that scenarios switch (faults of the device) ----
    void SetTag(const uint8_t tag[4]);
    // Whether the vendor opcodes are known (Identity::vendor_commands).
    void SetVendorCommands(bool known);
    // Size word in every _SERVICE_STATUS reply; 16 is the correct value.
    void SetStatusSize(uint32_t size);
    // CMD_IS_FINISH answers "running" until `until_us`.
    void SetBusyUntil(uint64_t until_us);
    // The lock is held by `holder` (for instance a process that is gone).
    void HoldLock(uint32_t holder);
    // The next `count` CMD_LOCK requests are refused even with the lock free.
    void RefuseLocks(uint32_t count);
    // Work time of a vendor get request and of the work after a vendor set.
    void SetVendorWork(uint32_t get_us, uint32_t set_us);
    // Power cycle: lock free, no work, no pending lookup or call; memory,
    // vendor data and the RAM disk are kept (they model flash-backed state).
    void Reset();

    // ---- state, for tests and the simulator's control channel ----
    bool LockHeld() const;
    uint32_t LockHolder() const;  // 0 when free
    bool Running(uint64_t now_us) const;
    // End of all device work known now (calls, vendor work, SetBusyUntil).
    uint64_t BusyUntil() const;
    const Counters& counters() const;
    std::string LastViolation() const;
    void ReadMemory(uint32_t address, uint32_t length, uint8_t* out) const;
    void WriteMemory(uint32_t address, uint32_t length, const uint8_t* in);
    std::vector<uint8_t> VendorData(uint8_t code) const;
    const Identity& identity() const;

    // The model's state and command handlers (firmware_state.h), internal
    // to the model's sources.
    struct State;

  private:
    std::unique_ptr<State> s_;
};

}  // namespace tqsim
