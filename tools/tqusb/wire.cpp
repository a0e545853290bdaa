// SPDX-License-Identifier: MIT
#include "wire.h"

#include <errno.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace tqcli {

namespace {

// Puts SCSI command blocks and SG_IO outcomes into words and keeps a process-wide tally of them.
// Each finished request enters through WireNote, which updates g_counts first and then, when
// g_verbose is nonzero, prints a command line and an outcome line. Those two lines are assembled
// from the decoders for command, status and sense, which depend only on their arguments and
// constant tables. WireReset starts a new counting period, so it has to run before the requests
// whose counts WireSeen is to show.
int g_verbose = 0;
WireCounts g_counts;

// The tag query last seen per node.
struct TagRecord {
    WireRequest request;
    uint8_t tag[4] = {};
};
std::map<int, TagRecord> g_tags;

// The request in flight, for a watcher in another thread.
struct InFlight {
    bool active = false;
    unsigned number = 0;
    int sg_index = -1;
    std::chrono::steady_clock::time_point since;
};
std::mutex g_flight_mutex;
InFlight g_flight;

// Only the low byte is printed, so 0x1C3 gives "0xc3"; the mask keeps the text at four characters
// plus the terminator, within buf.
std::string Hex8(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", value & 0xFF);
    return buf;
}

// Each byte is widened before its shift, because a plain uint8_t promotes to int and a top byte of
// 0x80 or more would overflow it. Bytes 00 12 34 56 give 0x00123456.
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct ServiceName {
    uint8_t group;
    uint8_t command;
    const char* name;
    bool has_code;  // the vendor command code follows in byte 12
};

// Keyed by bytes 10 and 11 of a C5 block. Command numbers repeat between groups, so only the pair
// identifies an entry.
const ServiceName kServiceNames[] = {
    {0xFF, 0x02, "CMD_GET_TAG", false},         {0xFF, 0x03, "CMD_IS_LOCK", false},
    {0xFF, 0x04, "CMD_IS_FINISH", false},       {0xFF, 0x05, "CMD_LOCK", false},
    {0xFF, 0x06, "CMD_UNLOCK", false},          {0x01, 0x01, "CMD_PROC_NAME", false},
    {0x01, 0x02, "CMD_PROC_ADDR", false},       {0x01, 0x03, "CMD_CALL", false},
    {0x01, 0x04, "CMD_CALL_RESULT", false},     {0x02, 0x01, "CMD_VENDOR_GET_REQUEST", true},
    {0x02, 0x02, "CMD_VENDOR_GET_FETCH", true}, {0x02, 0x03, "CMD_VENDOR_SET", true},
};

// Indexed directly by the four-bit sense key, so it must keep all 16 entries in numeric order.
const char* const kSenseKeys[16] = {
    "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
    "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
    "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
    "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED",
};

struct AscText {
    uint8_t asc;
    uint8_t ascq;
    const char* text;
};

// The codes a USB bridge and this device family report in practice.
const AscText kAscTexts[] = {
    {0x00, 0x00, "no additional sense information"},
    {0x04, 0x00, "logical unit not ready, cause not reportable"},
    {0x04, 0x01, "logical unit is in process of becoming ready"},
    {0x08, 0x00, "logical unit communication failure"},
    {0x1A, 0x00, "parameter list length error"},
    {0x20, 0x00, "invalid command operation code"},
    {0x21, 0x00, "logical block address out of range"},
    {0x24, 0x00, "invalid field in cdb"},
    {0x25, 0x00, "logical unit not supported"},
    {0x26, 0x00, "invalid field in parameter list"},
    {0x27, 0x00, "write protected"},
    {0x28, 0x00, "not ready to ready change, medium may have changed"},
    {0x29, 0x00, "power on, reset, or bus device reset occurred"},
    {0x3A, 0x00, "medium not present"},
    {0x44, 0x00, "internal target failure"},
};

}  // namespace

// The blank goes before every byte but the first, so there is none at either end; zero length
// gives an empty string. buf holds exactly a blank, two digits and the terminator.
std::string HexBytes(const uint8_t* data, size_t length) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", data[i]);
        out += buf;
    }
    return out;
}

std::string CommandName(const uint8_t* cdb, size_t length) {
    // The length is tested first so that a short block is never read past its end; the cases below
    // read up to byte 12.
    if (length < 16 || cdb[1] != 0x07) {
        return length ? "opcode " + Hex8(cdb[0]) : "no command block";
    }
    char buf[64];
    switch (cdb[0]) {
        case 0xC3:
            std::snprintf(buf, sizeof buf, "memory read at 0x%08x", Be32(cdb + 2));
            return buf;
        case 0xC4:
            std::snprintf(buf, sizeof buf, "memory write at 0x%08x", Be32(cdb + 2));
            return buf;
        case 0xC5:
            for (const ServiceName& s : kServiceNames) {
                if (cdb[10] == s.group && cdb[11] == s.command) {
                    std::string name = s.name;
                    if (s.has_code) name += " " + Hex8(cdb[12]);
                    // Both bytes are compared because command 0x03 also occurs in groups 0xFF and
                    // 0x02; only the call in group 0x01 has its address, from bytes 2 to 5, added
                    // to the name.
                    if (cdb[11] == 0x03 && cdb[10] == 0x01) {
                        std::snprintf(buf, sizeof buf, " at 0x%08x", Be32(cdb + 2));
                        name += buf;
                    }
                    return name;
                }
            }
            return "service command " + Hex8(cdb[10]) + " " + Hex8(cdb[11]);
    }
    return "opcode " + Hex8(cdb[0]);
}

std::string ScsiStatusName(unsigned status) {
    // Bit 0 is ignored for the lookup, so 0x03 also reads as CHECK CONDITION; an unknown value is
    // printed with that bit intact.
    switch (status & 0xFE) {
        case 0x00:
            return "GOOD";
        case 0x02:
            return "CHECK CONDITION";
        case 0x04:
            return "CONDITION MET";
        case 0x08:
            return "BUSY";
        case 0x18:
            return "RESERVATION CONFLICT";
        case 0x28:
            return "TASK SET FULL";
        case 0x30:
            return "ACA ACTIVE";
        case 0x40:
            return "TASK ABORTED";
    }
    return Hex8(status);
}

std::string HostStatusName(unsigned status) {
    static const char* const kNames[] = {
        "DID_OK",
        "DID_NO_CONNECT",
        "DID_BUS_BUSY",
        "DID_TIME_OUT",
        "DID_BAD_TARGET",
        "DID_ABORT",
        "DID_PARITY",
        "DID_ERROR",
        "DID_RESET",
        "DID_BAD_INTR",
        "DID_PASSTHROUGH",
        "DID_SOFT_ERROR",
        "DID_IMM_RETRY",
        "DID_REQUEUE",
        "DID_TRANSPORT_DISRUPTED",
        "DID_TRANSPORT_FAILFAST",
    };
    // The status is the index, so the order of the names matters; 0x10 is the first value past the
    // table and prints as a number.
    if (status < sizeof kNames / sizeof kNames[0]) return kNames[status];
    return Hex8(status);
}

std::string DriverStatusName(unsigned status) {
    static const char* const kNames[] = {
        "DRIVER_OK",      "DRIVER_BUSY",    "DRIVER_SOFT", "DRIVER_MEDIA", "DRIVER_ERROR",
        "DRIVER_INVALID", "DRIVER_TIMEOUT", "DRIVER_HARD", "DRIVER_SENSE",
    };
    static const char* const kSuggest[] = {
        "", "+SUGGEST_RETRY", "+SUGGEST_ABORT", "+SUGGEST_REMAP", "+SUGGEST_DIE",
    };
    // The two nibbles are named separately: 0x18 splits into 8 and 1 and becomes
    // "DRIVER_SENSE+SUGGEST_RETRY".
    unsigned low = status & 0x0F;
    unsigned high = (status >> 4) & 0x0F;
    std::string name = low < sizeof kNames / sizeof kNames[0] ? kNames[low] : Hex8(low);
    // 8 is handled apart because kSuggest ends at index 4.
    if (high == 8) {
        name += "+SUGGEST_SENSE";
    } else if (high != 0) {
        // An unknown suggestion is shifted back to its place in the byte, so a high nibble of 5
        // prints as "+0x50".
        name += high < 5 ? kSuggest[high] : "+" + Hex8(high << 4);
    }
    return name;
}

bool ParseSense(const uint8_t* sense, size_t length, unsigned* key, unsigned* asc, unsigned* ascq) {
    unsigned code = length ? sense[0] & 0x7F : 0;
    if ((code == 0x70 || code == 0x71) && length >= 3) {
        *key = sense[2] & 0x0F;
        *asc = length > 12 ? sense[12] : 0;
        *ascq = length > 13 ? sense[13] : 0;
        return true;
    }
    if ((code == 0x72 || code == 0x73) && length >= 4) {
        *key = sense[1] & 0x0F;
        *asc = sense[2];
        *ascq = sense[3];
        return true;
    }
    return false;
}

std::string SenseSummary(const uint8_t* sense, size_t length) {
    unsigned key = 0, asc = 0, ascq = 0;
    if (length == 0) return "no sense data";
    if (!ParseSense(sense, length, &key, &asc, &ascq)) {
        return "sense response code " + Hex8(sense[0]) + ", not a sense format this tool reads";
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s, asc 0x%02x ascq 0x%02x", kSenseKeys[key], asc, ascq);
    std::string out = buf;
    for (const AscText& t : kAscTexts) {
        if (t.asc == asc && t.ascq == ascq) out += std::string(" (") + t.text + ")";
    }
    return out;
}

void TakeReply(const sg_io_hdr& io, SgReply* reply) {
    reply->status = io.status;
    reply->masked_status = io.masked_status;
    reply->host_status = io.host_status;
    reply->driver_status = io.driver_status;
    reply->resid = io.resid;
    reply->duration_ms = io.duration;
    if (io.sbp != nullptr && io.sb_len_wr > 0) {
        reply->sense_length =
            io.sb_len_wr < sizeof reply->sense ? io.sb_len_wr : sizeof reply->sense;
        // The tool's own requests have the driver write into the reply.
        if (io.sbp != reply->sense) std::memcpy(reply->sense, io.sbp, reply->sense_length);
    }
}

SgOutcome SendSg(int fd, const uint8_t* cdb, size_t cdb_length, DataPhase phase, void* data,
                 uint32_t length, unsigned timeout_ms) {
    SgOutcome out;
    sg_io_hdr_t io;
    std::memset(&io, 0, sizeof io);
    io.interface_id = 'S';
    io.dxfer_direction = phase == DataPhase::kFromDevice ? SG_DXFER_FROM_DEV
                         : phase == DataPhase::kToDevice ? SG_DXFER_TO_DEV
                                                         : SG_DXFER_NONE;
    io.cmd_len = static_cast<unsigned char>(cdb_length);
    io.mx_sb_len = sizeof out.sense;
    io.dxfer_len = length;
    io.dxferp = length ? data : nullptr;
    io.cmdp = const_cast<uint8_t*>(cdb);
    io.sbp = out.sense;
    io.timeout = timeout_ms;
    const bool completed = ioctl(fd, SG_IO, &io) >= 0;
    out.error = completed ? 0 : errno;
    if (completed) TakeReply(io, &out);
    out.category = tqhost::SgCategoryOf(completed, out.status, out.masked_status, out.host_status,
                                        out.driver_status);
    return out;
}

std::string DecodeSense(const uint8_t* sense, size_t length) {
    if (length == 0) return "";
    unsigned key = 0, asc = 0, ascq = 0;
    if (!ParseSense(sense, length, &key, &asc, &ascq)) {
        return "response code " + Hex8(sense[0]) + ", not a sense format this tool reads";
    }
    unsigned code = sense[0] & 0x7F;
    const char* format = code == 0x70   ? "fixed, current"
                         : code == 0x71 ? "fixed, deferred"
                         : code == 0x72 ? "descriptor, current"
                                        : "descriptor, deferred";
    return std::string(format) + ", " + SenseSummary(sense, length);
}

std::string OutcomeText(const WireRequest& r) {
    if (r.result < 0)
        return std::string("the request failed in the driver: ") + std::strerror(r.error);
    if (r.status != 0) {
        std::string what = ScsiStatusName(r.status);
        if ((r.status & 0xFE) == 0x02) return what + ": " + SenseSummary(r.sense, r.sense_length);
        return what + " (status " + Hex8(r.status) + ")";
    }
    if (r.host_status == 0x03) return "no answer in time (DID_TIME_OUT)";
    if (r.host_status != 0)
        return "a transport error (host status " + HostStatusName(r.host_status) + ")";
    if ((r.driver_status & 0x0F) != 0) {
        return "a driver error (driver status " + DriverStatusName(r.driver_status) + ")";
    }
    if (r.resid > 0 && static_cast<uint32_t>(r.resid) <= r.dxfer_length) {
        return "a short delivery (" +
               std::to_string(r.dxfer_length - static_cast<uint32_t>(r.resid)) + " of " +
               std::to_string(r.dxfer_length) + " bytes)";
    }
    if (r.resid != 0)
        return "a resid of " + std::to_string(r.resid) + " for " + std::to_string(r.dxfer_length) +
               " bytes";
    return "";
}

std::string WireCommandLine(const WireRequest& r) {
    std::string node = r.sg_index >= 0 ? "sg" + std::to_string(r.sg_index) : "fd";
    std::string dir;
    if (r.dxfer_length == 0 || r.direction == SG_DXFER_NONE) {
        dir = "no data";
    } else if (r.direction == SG_DXFER_TO_DEV) {
        dir = std::to_string(r.dxfer_length) + " bytes to the device";
    } else {
        dir = std::to_string(r.dxfer_length) + " bytes from the device";
    }
    return node + " > " + HexBytes(r.cdb, r.cdb_length) + "  " + CommandName(r.cdb, r.cdb_length) +
           ", " + dir;
}

std::string WireOutcomeLine(const WireRequest& r) {
    std::string node = r.sg_index >= 0 ? "sg" + std::to_string(r.sg_index) : "fd";
    if (r.Category() == tqhost::kSgOsError) {
        return node + " < request failed: " + std::strerror(r.error);
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "status 0x%02x %s, host 0x%02x %s, driver 0x%02x %s, resid %d",
                  r.status, ScsiStatusName(r.status).c_str(), r.host_status,
                  HostStatusName(r.host_status).c_str(), r.driver_status,
                  DriverStatusName(r.driver_status).c_str(), r.resid);
    std::string out = node + " < " + buf;
    if (r.sense_length > 0) {
        out += ", sense " + HexBytes(r.sense, r.sense_length) + " (" +
               DecodeSense(r.sense, r.sense_length) + ")";
    }
    if (r.data && r.dxfer_length > 0 && r.direction != SG_DXFER_NONE) {
        size_t moved = r.dxfer_length;
        if (r.direction != SG_DXFER_TO_DEV && r.resid > 0 &&
            static_cast<uint32_t>(r.resid) <= r.dxfer_length) {
            moved = r.dxfer_length - static_cast<uint32_t>(r.resid);
        }
        size_t shown = moved < 16 ? moved : 16;
        out += ", data " + (shown ? HexBytes(r.data, shown) : std::string("(none)"));
        if (moved > shown) out += " ...";
    }
    return out;
}

bool WireClean(const WireRequest& r) {
    return r.Category() == tqhost::kSgGood && r.resid == 0;
}

void WireStart(int sg_index, const uint8_t*, size_t) {
    std::lock_guard<std::mutex> lock(g_flight_mutex);
    g_flight.active = true;
    ++g_flight.number;
    g_flight.sg_index = sg_index;
    g_flight.since = std::chrono::steady_clock::now();
}

bool WireInFlight(unsigned* number, int* sg_index, unsigned* waited_ms) {
    std::lock_guard<std::mutex> lock(g_flight_mutex);
    if (!g_flight.active) return false;
    *number = g_flight.number;
    *sg_index = g_flight.sg_index;
    *waited_ms = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - g_flight.since)
                                           .count());
    return true;
}

namespace {

bool IsServiceCommand(const WireRequest& r, uint8_t group, uint8_t command) {
    return r.cdb_length == 16 && r.cdb[0] == 0xC5 && r.cdb[1] == 0x07 && r.cdb[10] == group &&
           r.cdb[11] == command;
}

// The replies of the service status commands: the lock's answer, and
// whether the reply has the form the library reads (Size 16).
void CountStatusReply(const WireRequest& r) {
    bool status_command = false;
    for (uint8_t command = 0x03; command <= 0x06; ++command) {
        status_command = status_command || IsServiceCommand(r, 0xFF, command);
    }
    if (!status_command || !WireClean(r) || !r.data || r.dxfer_length < 16) return;
    uint32_t size = static_cast<uint32_t>(r.data[0]) | static_cast<uint32_t>(r.data[1]) << 8 |
                    static_cast<uint32_t>(r.data[2]) << 16 | static_cast<uint32_t>(r.data[3]) << 24;
    if (size != 16) {
        ++g_counts.malformed;
        g_counts.malformed_size = size;
        std::memcpy(g_counts.malformed_cdb, r.cdb, sizeof g_counts.malformed_cdb);
    } else if (IsServiceCommand(r, 0xFF, 0x05)) {
        ++(r.data[8] != 0 ? g_counts.lock_granted : g_counts.lock_refused);
    }
}

}  // namespace

void WireNote(const WireRequest& r) {
    {
        std::lock_guard<std::mutex> lock(g_flight_mutex);
        g_flight.active = false;
    }
    ++g_counts.requests;
    const tqhost::SgCategory category = r.Category();
    if (category == tqhost::kSgTransport && r.host_status == 0x03) {
        ++g_counts.timed_out;  // DID_TIME_OUT
    }
    if (!WireClean(r) && !g_counts.has_failure) {
        g_counts.has_failure = true;
        g_counts.failure = r;
        g_counts.failure.data = nullptr;
    }
    if (category == tqhost::kSgOsError) {
        ++g_counts.failed;
    } else {
        if (IsServiceCommand(r, 0xFF, 0x05)) ++g_counts.lock_asked;
        if (IsServiceCommand(r, 0x01, 0x01)) ++g_counts.proc_name;
        CountStatusReply(r);
    }
    if (IsServiceCommand(r, 0xFF, 0x02)) ++g_counts.tag_queries;
    if (r.sg_index >= 0 && IsServiceCommand(r, 0xFF, 0x02)) {
        TagRecord& t = g_tags[r.sg_index];
        t.request = r;
        t.request.data = nullptr;
        std::memset(t.tag, 0, sizeof t.tag);
        if (r.data && r.dxfer_length >= 4) std::memcpy(t.tag, r.data, sizeof t.tag);
    }
    if (g_verbose) {
        std::string text = "tqusb: " + WireCommandLine(r) + "\ntqusb: " + WireOutcomeLine(r) + "\n";
        // Straight to the descriptor: the lines stay in order with the
        // library's and the tool's other messages, whatever is buffered.
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = write(2, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
}

void WireForgetTagQueries() {
    g_tags.clear();
}

bool WireTagQuery(int sg_index, WireRequest* request, uint8_t tag[4]) {
    auto it = g_tags.find(sg_index);
    if (it == g_tags.end()) return false;
    *request = it->second.request;
    std::memcpy(tag, it->second.tag, 4);
    return true;
}

void WireSetVerbose(int on) {
    g_verbose = on;
}

void WireReset() {
    g_counts = WireCounts();
}

// This refers to the live counters, so a caller that wants to compare before and after must copy
// them.
const WireCounts& WireSeen() {
    return g_counts;
}

}  // namespace tqcli
