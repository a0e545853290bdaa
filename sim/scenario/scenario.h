// SPDX-License-Identifier: MIT
// Scenarios of the device simulator: which devices sit at which sg index,
// what they are, and the faults they show; plus the fault engine that
// decides, command by command, which faults fire.
//
// Pure component: parses text it is given and keeps counters; no I/O, no
// clock, no global state. Shared by the LD_PRELOAD simulator and the USB
// gadget device program. The format is described in docs/simulator.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/firmware.h"

namespace tqsim {

constexpr uint32_t kDefaultVersionNum = 30536;  // sg driver 3.5.36
constexpr int kMaxSgIndex = 99999;

struct DeviceConfig {
    int sg = 0;
    bool supported = true;  // false: a device of another kind ("foreign", "disk")
    // false: "disk", a SCSI disk on no USB interface (its host sits below
    // /sys/devices/pseudo_0, as scsi_debug's), which refuses the vendor
    // opcodes as an unknown operation code
    bool usb = true;
    Identity identity;
    uint32_t version_num = kDefaultVersionNum;  // answer to SG_GET_VERSION_NUM
    bool unopenable = false;                    // open() fails with EACCES
    // The node as the kernel and udev leave it: its mode, owner and group
    // (-1: the user that runs the simulator) and its access list, entries
    // "u:UID:rw" or "g:GID:rw" separated by commas, as uaccess gives one.
    uint32_t node_mode = 0660;
    int64_t node_uid = -1;
    int64_t node_gid = -1;
    std::string node_acl;
    std::string block;         // block device name in sysfs; "" = assigned (sda, sdb, ...)
    bool has_block = true;     // false: "block=none", an sg node without a disk
    uint32_t lock_holder = 0;  // nonzero: the lock is held from the start by this client id
    bool vendor_work_set = false;
    uint32_t vendor_get_us = 0, vendor_set_us = 0;
    // true: the node's whole reserve buffer comes back to the caller, as the
    // sg driver copies it (bytes not delivered hold the previous command's
    // data on that descriptor); false: they keep what the caller had.
    bool reserve_buffer = true;
    // false: "usb_serial=0", the USB device has no serial string (sysfs
    // shows no serial attribute), as many cheap devices
    bool usb_serial = true;

    // The USB side, as sysfs shows it above the SCSI device.
    bool serial_set = false;           // false: the serial follows the sg index (sg0: ...0001)
    uint16_t usb_vendor = 0x1d6b;      // idVendor
    uint16_t usb_product_id = 0x0104;  // idProduct
    std::string manufacturer;          // "" = the INQUIRY vendor
    std::string usb_product;           // "" = the INQUIRY product
    std::string usb_path;              // "B-P[.P...]"; "" = bus sg+1, port 1
    // The SCSI device's `timeout` attribute in seconds: what a request with
    // a time-out of 0 gets.
    uint32_t timeout_s = 30;
    // When a time-out fires: as the kernel's does (late, by what the block
    // layer's timer and the abort take: see Sim::TimeoutUs), or with
    // exact_timeouts when due. timeout_grace_ms > 0 adds up to that many
    // milliseconds more, at random. A command that ends meanwhile completes
    // normally.
    bool exact_timeouts = false;
    uint32_t timeout_grace_ms = 0;
    // udev's database entry of the node (/run/udev/data/c21:N), which says
    // that udev has handled it: there with the node (as on a host where
    // udev has settled), udev_db_delay_ms after each plug-in (udev still
    // busy), or never (udev_db false: no udev).
    bool udev_db = true;
    uint32_t udev_db_delay_ms = 0;
};

// One entry of a node's access list (DeviceConfig::node_acl).
struct NodeAclEntry {
    bool user;  // false: a group
    uint32_t id;
    unsigned perm;  // 4 read, 2 write
};
bool ParseNodeAcl(const std::string& text, std::vector<NodeAclEntry>* out);

// The device's USB path, given or the default one.
std::string UsbPath(const DeviceConfig& config);
// The serial number the device shows: the configured one, or one made
// from the sg index (sg0: TQ0000000001, sg4: TQ0000000005).
std::string EffectiveSerial(const DeviceConfig& config);

// The identity of a foreign device: a plain USB disk with another tag.
Identity ForeignIdentity();
// The identity of a disk that is not on USB: scsi_debug's INQUIRY strings,
// no vendor opcodes.
Identity DiskIdentity();

enum class FaultType : uint8_t {
    kErrno,       // SG_IO fails with `err`; the device sees nothing (with
                  // `executed`: it runs the command, and its answer is lost)
    kHostStatus,  // the command runs; the client sees host_status `value`
    kCheck,       // CHECK CONDITION with `sense`; the device sees nothing
    kTag,         // the tag query answers `tag` (or the right tag reversed)
    kStatusSize,  // _SERVICE_STATUS replies carry Size `value`
    kShort,       // at most `value` bytes of the data phase are delivered
    kDelay,       // the command takes `value` microseconds longer
    kBusy,        // device work stays running for `value` microseconds from now
    kStaleLock,   // the lock is now held by client `value`, a holder that is gone
    kRefuseLock,  // the next `value` CMD_LOCK are refused
    kUnplug,      // the device goes away now, comes back after `value` ms
    kStatus,      // the command is not executed; it ends with SCSI status `value`, no sense
    kFlip,        // byte `value` of the data from the device arrives inverted (a bad cell)
};
const char* FaultTypeName(FaultType type);

// When a fault fires. Matching commands (of the listed kinds, or any) are
// numbered 1, 2, 3...; the fault fires on match n when n > after, (n -
// after - 1) is a multiple of every, and it has fired fewer than count
// times (count 0: no limit).
struct Trigger {
    uint32_t kinds = 0;  // bit (1 << CommandKind); 0 = every kind
    uint64_t after = 0;
    uint64_t count = 0;
    uint64_t every = 1;
    bool Matches(CommandKind kind) const {
        return kinds == 0 || (kinds & (1u << static_cast<unsigned>(kind))) != 0;
    }
};

struct FaultSpec {
    int sg = 0;
    FaultType type = FaultType::kErrno;
    std::string name;  // for EnableFault; may be empty
    bool enabled = true;
    Trigger trigger;
    int err = 0;                 // kErrno
    bool executed = false;       // kErrno: the device runs the command before SG_IO fails
    std::vector<uint8_t> sense;  // kCheck
    uint8_t tag[4] = {};         // kTag
    bool tag_reversed = false;   // kTag: the right tag, bytes reversed
    uint64_t value = 0;          // see FaultType
    int return_as = -1;          // kUnplug: sg index it comes back as; -1 = same
    bool in_flight = false;      // kUnplug: the command completes with DID_ERROR, not ENODEV
};

// A line "at SECONDS ...": something that happens to the devices at that
// time after the scenario was loaded, so that devices can come and go
// while a program runs.
struct TimedEvent {
    enum Kind { kPlug, kUnplug, kSet } kind = kPlug;
    uint64_t at_us = 0;
    int sg = 0;
    DeviceConfig device;   // kPlug: the device that plugs in (device line settings)
    int64_t back_ms = -1;  // kUnplug: comes back after that many ms; -1 never
    int return_as = -1;    // kUnplug: ... at this sg index; -1 the same
    std::string settings;  // kSet: device settings, as SetDevice takes them
};

struct Scenario {
    std::vector<DeviceConfig> devices;
    std::vector<FaultSpec> faults;
    std::vector<TimedEvent> timeline;  // in the order of the lines
    // "host udev=0": no udev runs on the simulated host (its control
    // socket /run/udev/control is not there); udev runs by default.
    bool udev_running = true;
};

// Parses a whole scenario. On error returns false and sets `error` to
// "<source>:<line>: <problem>".
bool ParseScenario(const std::string& text, const std::string& source, Scenario* out,
                   std::string* error);
// Parses the part of a fault line after the word "fault".
bool ParseFault(const std::string& line, FaultSpec* out, std::string* error);
// Applies the key=value settings of a device line (without "device sgN")
// to `config`; on error `error` names the problem only.
bool ParseDeviceSettings(const std::string& settings, DeviceConfig* config, std::string* error);
// "EIO" or "5" to an errno value.
bool ParseErrno(const std::string& text, int* err);

// What the faults that fire on one command ask for, all of them together.
struct FaultAction {
    bool fail = false;  // SG_IO fails with err
    int err = 0;
    bool fail_executed = false;  // ... after the device ran the command
    bool check = false;          // answer CHECK CONDITION with sense, do not execute
    std::vector<uint8_t> sense;
    bool set_host_status = false;
    uint8_t host_status = 0;
    bool patch_tag = false;
    bool tag_reversed = false;
    uint8_t tag[4] = {};
    bool patch_size = false;
    uint32_t size = 0;
    bool limit = false;  // short delivery
    uint32_t limit_bytes = 0;
    uint64_t delay_us = 0;
    bool busy = false;
    uint64_t busy_us = 0;
    bool stale_lock = false;
    uint32_t holder = 0;
    bool refuse = false;
    uint32_t refuse_count = 0;
    bool unplug = false;
    int64_t unplug_ms = 0;
    int return_as = -1;
    bool in_flight = false;
    bool set_status = false;  // not executed; SCSI status `status`, no sense
    uint8_t status = 0;
    bool flip = false;  // data_in[flip_offset] inverted
    uint32_t flip_offset = 0;
    uint32_t fired = 0;  // bit (1 << FaultType) of every fault that fired
    bool Any() const { return fired != 0; }
};

// Fault engine of one device. Not thread-safe: the owner serves one
// command at a time, and switches faults between commands.
class FaultEngine {
  public:
    void Add(const FaultSpec& spec);
    void Clear();
    // Switches every fault named `name`; false when none has that name.
    bool Enable(const std::string& name, bool on);
    size_t size() const { return faults_.size(); }
    // Counts `kind` against every enabled fault and collects what fires.
    FaultAction OnCommand(CommandKind kind);

  private:
    struct Entry {
        FaultSpec spec;
        uint64_t matched = 0;
        uint64_t fired = 0;
    };
    std::vector<Entry> faults_;
};

// Effects that belong before the firmware runs the command: busy device
// work, a stale lock, refused locks (the fault kinds' table says which).
void ApplyBeforeExecute(const FaultAction& action, Firmware* firmware, uint64_t now_us);
// Effects on the answer after the firmware ran it: tag and Size patches
// and a short delivery (`data_in` holds what the device sent).
void ApplyAfterExecute(const FaultAction& action, CommandKind kind, Direction dir, uint8_t* data_in,
                       Response* response);
// The firmware's part of a command under faults: a CHECK CONDITION fault
// answers in the firmware's place; otherwise the effects before it, the
// firmware itself, and the patches of its answer. The simulator and the USB
// gadget both serve commands with it; what belongs to their transports (a
// failed request, a delay or time-out, host status, an unplug) stays with
// them.
Response ExecuteUnderFaults(const FaultAction& action, CommandKind kind, Firmware* firmware,
                            const Command& cmd);
// Fixed-format sense of `key`/`asc`/`ascq` (18 bytes).
std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq);

}  // namespace tqsim
