// SPDX-License-Identifier: MIT
// USB mass-storage Bulk-Only Transport, device side: reads a 31-byte CBW
// from the bulk OUT endpoint, runs the command through a handler, moves the
// data phase and answers with a 13-byte CSW that echoes the tag and carries
// the residue. Direction and length conflicts between the host's CBW and
// what the device means to transfer are settled as the transport's case
// table demands (phase error, stall, residue).
//
// The transport owns no endpoint itself: it talks to an Endpoints object, so
// the same code runs over FunctionFS in the virtual machine and over a fake
// in unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tqvm {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr size_t kCbwSize = 31;
constexpr size_t kCswSize = 13;

constexpr uint8_t kCswPassed = 0;
constexpr uint8_t kCswFailed = 1;
constexpr uint8_t kCswPhaseError = 2;

// Host-side view of the data phase, from the CBW.
enum class HostDir : uint8_t { kNone, kIn, kOut };

struct Cbw {
    uint32_t tag = 0;
    uint32_t length = 0;  // dCBWDataTransferLength
    HostDir dir = HostDir::kNone;
    uint8_t lun = 0;
    uint8_t cb_len = 0;
    uint8_t cb[16] = {};
};

// Parses a block read from bulk OUT. Returns false when it is not a valid
// CBW (wrong size or signature): the device then stalls both endpoints and
// waits for a Bulk-Only Mass Storage Reset.
bool ParseCbw(const uint8_t* data, size_t size, Cbw* cbw);
// Fills a 13-byte CSW.
void BuildCsw(uint32_t tag, uint32_t residue, uint8_t status, uint8_t out[kCswSize]);

// Result of an endpoint operation.
enum class EpResult {
    kOk,
    kReset,  // the host reset the device or the port (or unplugged it): drop the command
};

class Endpoints {
  public:
    virtual ~Endpoints() = default;
    // Reads up to `size` bytes from bulk OUT; one transfer, which ends at a
    // short packet. Blocks until data arrive or the link is reset.
    virtual EpResult ReadOut(uint8_t* data, size_t size, size_t* got) = 0;
    // Writes `size` bytes to bulk IN (size may be 0: nothing is queued).
    virtual EpResult WriteIn(const uint8_t* data, size_t size) = 0;
    virtual void HaltIn() = 0;
    virtual void HaltOut() = 0;
    // Number of resets seen so far (Bulk-Only reset, port reset, unbind).
    virtual uint64_t ResetCount() const = 0;
    // Blocks until the reset count differs from `seen`.
    virtual void WaitForReset(uint64_t seen) = 0;
};

// One SCSI command as the transport hands it to the device.
struct ScsiRequest {
    const uint8_t* cdb = nullptr;
    size_t cdb_len = 0;
    HostDir dir = HostDir::kNone;
    uint32_t length = 0;
    const uint8_t* data_out = nullptr;  // kOut: all `length` bytes from the host
    uint8_t* data_in = nullptr;         // kIn: room for `length` bytes
};

struct ScsiReply {
    uint8_t status = 0;  // SCSI status (0x00 GOOD, 0x02 CHECK CONDITION)
    uint8_t sense[18] = {};
    uint8_t sense_len = 0;
    uint32_t delivered = 0;  // bytes placed in data_in or taken from data_out
};

// What the device means to transfer for a command, when it can tell from the
// command block alone (the vendor commands carry their direction and length).
struct Intent {
    bool known = false;
    HostDir dir = HostDir::kNone;
    uint32_t length = 0;
};

class BotServer {
  public:
    using Handler = std::function<ScsiReply(const ScsiRequest&)>;
    using IntentOf = std::function<Intent(const uint8_t* cdb, size_t cdb_len)>;

    BotServer(Endpoints* eps, Handler handler, IntentOf intent);

    // Serves one CBW. Returns false when the link was reset in the middle;
    // the caller simply calls again.
    bool ServeOne();

    struct Stats {
        uint64_t cbws = 0;
        uint64_t invalid_cbws = 0;
        uint64_t phase_errors = 0;
        uint64_t dropped = 0;  // commands cut off by a reset
    };
    const Stats& stats() const { return stats_; }

  private:
    // Status phase: the CSW, unless a reset came since the CBW was read.
    bool SendCsw(const Cbw& cbw, uint32_t residue, uint8_t status, uint64_t resets);
    // Data phase of a command that the device will not carry out.
    void RefuseData(const Cbw& cbw);
    // Answers a REQUEST SENSE with the sense kept from the command before.
    bool SendSense(const Cbw& cbw, uint64_t resets);
    // Data phase of an OUT command into buffer_, zero-filled past what came.
    bool ReceiveData(const Cbw& cbw);
    // Data phase, the handler and the status phase of an accepted command.
    bool Execute(const Cbw& cbw, uint64_t resets);
    // The CSW status of a reply; a failure's sense is kept for the REQUEST
    // SENSE that follows.
    uint8_t KeepSense(const ScsiReply& reply);

    Endpoints* eps_;
    Handler handler_;
    IntentOf intent_;
    std::vector<uint8_t> buffer_;
    // Sense of the last failed command, for the REQUEST SENSE that follows.
    uint8_t sense_[18] = {};
    uint8_t sense_len_ = 0;
    Stats stats_;
};

// Direction and length that a vendor command block (C3, C4, C5 with byte 1
// 0x07) asks for, as the firmware model's command table has them; unknown
// for everything else.
Intent VendorIntent(const uint8_t* cdb, size_t cdb_len);

}  // namespace tqvm
