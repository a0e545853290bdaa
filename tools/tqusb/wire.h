// SPDX-License-Identifier: MIT
// What goes over the wire: names for the vendor command blocks, SCSI
// status, host and driver status and sense data in words, and a record of
// every SG_IO request this process makes (the library's and the tool's
// own), kept by an ioctl hook inside the tool. `-vv` prints each request
// and its outcome; the failure messages use the record to tell a refused
// service lock from a device that answered "no".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tqusb_sg_result.h"

struct sg_io_hdr;

namespace tqcli {

// Device-side names of the vendor command blocks: "CMD_LOCK",
// "memory read", "CMD_VENDOR_SET 0x10", or "opcode 0x12" for anything else.
std::string CommandName(const uint8_t* cdb, size_t length);

// "c5 07 00 ..." with one blank between bytes.
std::string HexBytes(const uint8_t* data, size_t length);

// "GOOD", "CHECK CONDITION", ... ("0x.." when unknown).
std::string ScsiStatusName(unsigned status);
// "DID_OK", "DID_TIME_OUT", ...
std::string HostStatusName(unsigned status);
// "DRIVER_OK", "DRIVER_SENSE", ... (the low nibble; a suggestion in the
// high nibble is added as "+SUGGEST_...")
std::string DriverStatusName(unsigned status);

// Sense data in words: format, key, additional sense code and qualifier,
// e.g. "fixed, ILLEGAL REQUEST, asc 0x20 ascq 0x00 (invalid command
// operation code)". "" for no sense bytes.
std::string DecodeSense(const uint8_t* sense, size_t length);

// ---- the tool's own requests ----

enum class DataPhase { kNone, kFromDevice, kToDevice };

// What the driver tells of a request it carried out, each part apart:
// the tool's own requests and the record of every request keep it alike.
struct SgReply {
    unsigned status = 0;
    unsigned masked_status = 0;
    unsigned host_status = 0;
    unsigned driver_status = 0;
    int resid = 0;
    unsigned duration_ms = 0;
    uint8_t sense[32] = {};
    size_t sense_length = 0;
};

// Takes the reply of a request that the driver carried out from its
// header, the sense bytes from where the header's `sbp` points.
void TakeReply(const sg_io_hdr& io, SgReply* reply);

// How one request of the tool ended.
struct SgOutcome : SgReply {
    int error = 0;  // errno of a failed ioctl; 0 when the driver carried the request out
    tqhost::SgCategory category = tqhost::kSgOsError;
};

// One SG_IO request on `fd`, the only place where the tool fills a request
// header: a command block and at most one data phase, straight to or from
// `data` (`length` bytes), ended by the driver after `timeout_ms`.
SgOutcome SendSg(int fd, const uint8_t* cdb, size_t cdb_length, DataPhase phase, void* data,
                 uint32_t length, unsigned timeout_ms);

// ---- every request of the process ----

// One SG_IO request as the hook saw it.
struct WireRequest : SgReply {
    int sg_index = -1;  // -1: not a SCSI generic node
    uint8_t cdb[16] = {};
    size_t cdb_length = 0;
    int direction = 0;  // SG_DXFER_*
    uint32_t dxfer_length = 0;
    const uint8_t* data = nullptr;  // the caller's buffer, valid only during the report
    int result = 0;                 // of the ioctl
    int error = 0;                  // errno when result < 0
    tqhost::SgCategory Category() const {
        return tqhost::SgCategoryOf(result >= 0, status, masked_status, host_status, driver_status);
    }
};

// Counts since the last WireReset().
struct WireCounts {
    unsigned requests = 0;
    unsigned failed = 0;        // ioctl returned < 0
    unsigned lock_asked = 0;    // CMD_LOCK requests that went through
    unsigned lock_granted = 0;  // ... answered yes in a well-formed reply
    unsigned lock_refused = 0;  // ... answered no in a well-formed reply
    unsigned proc_name = 0;     // CMD_PROC_NAME requests that went through
    unsigned tag_queries = 0;   // CMD_GET_TAG requests (a reconnection sends one)
    unsigned timed_out = 0;     // requests the driver ended with DID_TIME_OUT
    // Replies of the service status commands (lock, unlock, is-lock,
    // is-finish) that completed cleanly with another Size than 16: the
    // library cannot read them. The last one's command and Size.
    unsigned malformed = 0;
    uint8_t malformed_cdb[16] = {};
    uint32_t malformed_size = 0;
    // The first request that did not complete cleanly (failed, another
    // status than GOOD, a host or driver error, a short delivery); its
    // `data` is not kept.
    bool has_failure = false;
    WireRequest failure;
};

// The hook calls these around every SG_IO request: WireStart before it
// goes to the driver (from the thread that sends it), WireNote after.
void WireStart(int sg_index, const uint8_t* cdb, size_t cdb_length);
void WireNote(const WireRequest& request);
// 1: print every request on standard error ("-vv").
void WireSetVerbose(int on);
void WireReset();
const WireCounts& WireSeen();

// True when `request` completed cleanly: GOOD, no host or driver error,
// every byte moved.
bool WireClean(const WireRequest& request);
// What the driver said of a request that did not complete cleanly, in
// words: "CHECK CONDITION: ILLEGAL REQUEST, asc 0x20 ascq 0x00 (invalid
// command operation code)", "no answer in time (DID_TIME_OUT)", "a short
// delivery (2 of 4 bytes)", ...; "" for a clean one.
std::string OutcomeText(const WireRequest& request);
// The sense key, additional sense code and qualifier of fixed or
// descriptor sense data; false for anything else.
bool ParseSense(const uint8_t* sense, size_t length, unsigned* key, unsigned* asc, unsigned* ascq);
// "ILLEGAL REQUEST, asc 0x20 ascq 0x00 (invalid command operation code)".
std::string SenseSummary(const uint8_t* sense, size_t length);

// The tag queries (C5 07 ... FF 02) that went to SCSI generic nodes since
// the last WireForgetTagQueries(), the last one per node, with the four
// bytes that came back: what the library's enumeration saw of each node.
void WireForgetTagQueries();
bool WireTagQuery(int sg_index, WireRequest* request, uint8_t tag[4]);

// The request in flight now, if any: its number (one more for every
// request), its node and how long it has been waiting, in milliseconds.
// Safe from any thread.
bool WireInFlight(unsigned* number, int* sg_index, unsigned* waited_ms);

// The two lines -vv prints for one request, without "tqusb: " and newlines.
std::string WireCommandLine(const WireRequest& request);
std::string WireOutcomeLine(const WireRequest& request);

}  // namespace tqcli
