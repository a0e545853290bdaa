// SPDX-License-Identifier: MIT
// Recordings of device traffic: what a device is (as sysfs shows it) and
// every request a program sent to it at the sg layer, with the whole
// outcome. tqusb-sim writes them (--record, --import), replays them
// (--replay) and feeds them to the firmware model (--check-model). The
// text format and its grammar are in docs/recording.md.
//
// Pure component: parses and formats text it is given; no I/O, no clock.
// The fuzz target links this file alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tqsim {

constexpr int kRecordingVersion = 1;
constexpr const char kRecordingMagic[] = "tqusb-recording";

// What a recorded device is, as the recorder found out.
enum class RecordedKind : uint8_t {
    kUnknown,    // nothing told (no tag query in the recording)
    kSupported,  // answered the tag query with "TQMB"
    kForeign,    // on a USB mass-storage interface, another answer
    kDisk,       // not on USB
};
const char* RecordedKindName(RecordedKind kind);

// The identity of a device as the library and the tool read it from sysfs,
// and its INQUIRY data. Absent fields were not known to the recorder.
struct RecordedDevice {
    int sg = -1;
    RecordedKind kind = RecordedKind::kUnknown;
    std::optional<std::string> usb_path;  // "B-P[.P...]"; absent: not on USB
    std::optional<int> devnum;            // USB device number
    std::optional<int> host;              // SCSI host number
    std::optional<uint16_t> vendor_id, product_id;
    std::optional<std::string> serial;  // absent: the USB device has no serial
    std::optional<std::string> manufacturer, product;
    std::optional<std::string> block;             // "sdb"
    std::optional<uint32_t> timeout_s;            // the SCSI device's `timeout` attribute
    std::optional<uint32_t> version;              // SG_GET_VERSION_NUM
    std::optional<std::vector<uint8_t>> inquiry;  // standard INQUIRY data
    int line = 0;
};

// sg_io_hdr's dxfer_direction values.
constexpr int kDirNone = -1;
constexpr int kDirOut = -2;
constexpr int kDirIn = -3;
constexpr int kDirBoth = -4;
constexpr int kDirUnknown = -5;
// "none", "out", "in", "both", "unknown", or the number
std::string DirectionName(int direction);

// Open flags kept in a recording: the access mode and these two.
constexpr int kOpenReadOnly = 0, kOpenWriteOnly = 1, kOpenReadWrite = 2;
constexpr int kOpenExcl = 0x100;
constexpr int kOpenNonBlock = 0x200;

struct RecordedOpen {
    uint32_t id = 0;  // 1, 2, ... in the order of the file
    int sg = -1;
    int flags = kOpenReadWrite;  // kOpen* bits
    int error = 0;               // errno of a failed open
};

struct RecordedRequest {
    int number = 0;  // 1, 2, ... among the requests of the file
    int line = 0;    // of its `request` line
    int sg = -1;
    uint32_t open_id = 0;  // 0: on a descriptor whose open was not seen
    std::vector<uint8_t> cdb;
    int direction = kDirNone;
    uint32_t length = 0;
    std::optional<uint32_t> timeout_ms;
    std::vector<uint8_t> data_out;  // what went to the device
    // The outcome: a failed ioctl (error), or the fields below.
    int error = 0;
    uint8_t status = 0;
    uint16_t host_status = 0;
    uint16_t driver_status = 0;
    int32_t resid = 0;
    std::vector<uint8_t> sense;
    std::optional<uint32_t> duration_ms;  // sg_io_hdr's duration
    std::optional<uint64_t> elapsed_us;   // the ioctl as the program waited for it
    std::vector<uint8_t> data_in;         // what came from the device
};

struct RecordedEvent {
    enum Kind : uint8_t { kOpen, kClose, kRequest } kind = kRequest;
    size_t index = 0;  // into opens, closes or requests
    int line = 0;
};

struct Recording {
    std::vector<RecordedDevice> devices;  // ascending sg
    std::vector<RecordedOpen> opens;
    std::vector<uint32_t> closes;  // open ids
    std::vector<RecordedRequest> requests;
    std::vector<RecordedEvent> events;  // in the order of the file
    const RecordedDevice* Device(int sg) const;
};

struct ParseLimits {
    // Bytes of data (out and in, all requests) a recording may hold.
    uint64_t max_data = 1ull << 36;
    // Bytes of one data phase.
    uint32_t max_length = 64u << 20;
};

// Parses a whole recording. On error returns false and sets `error` to
// "<source>:<line>: <problem>"; never throws on bad input.
bool ParseRecording(const std::string& text, const std::string& source, Recording* out,
                    std::string* error, const ParseLimits& limits = ParseLimits());

// Formats recordings line by line into `out` (which the caller may empty
// between calls): the header, each device, then the events in order.
class RecordingWriter {
  public:
    explicit RecordingWriter(std::string* out) : out_(out) {}
    void Header();
    void Device(const RecordedDevice& device);
    void Open(const RecordedOpen& open);
    void Close(uint32_t id);
    void Request(const RecordedRequest& request);
    // The whole recording.
    void All(const Recording& recording);

  private:
    void Data(const char* word, const std::vector<uint8_t>& data);
    std::string* out_;
};

// ---- what the other parts read from a request ----

// Whether the request reached the device: the sg layer refuses some itself
// (a block over 16 bytes, bad header fields, a data phase over the host's
// limit), and those never reach a simulated device either.
bool ReachesDevice(const RecordedRequest& r);
// Bytes the device moved: length - resid, within 0..length (0 without a
// data phase or after a failed ioctl).
uint32_t Moved(const RecordedRequest& r);
// "EIO", "EBUSY", ..., or the number.
std::string ErrnoName(int err);
bool ParseErrnoName(const std::string& text, int* err);
// "c5 07 00 ..." of the first `max` bytes
std::string HexBytes(const std::vector<uint8_t>& bytes, size_t max = 64);

}  // namespace tqsim
