// SPDX-License-Identifier: MIT
// usbmon captures (pcap, pcapng) of Bulk-Only devices into recordings.
#include "usbmon.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "journal_reader.h"

namespace tqsim {
namespace {

// Rebuilds SCSI requests from the USB traffic of a usbmon capture. ImportUsbmon walks the pcap
// records or pcapng blocks, ParseUrb turns each packet into a Urb, and Importer::Packet feeds it
// to the state of its device, where a CBW opens a command, bulk completions add data and a CSW
// closes it. End builds the request and Emit appends it to one list shared by the devices. Packets
// must come in capture order, because each device holds one current command and at most one failed
// command waiting for its sense. Finish runs once after the last packet, since device numbers and
// kinds depend on the whole capture.
constexpr uint32_t kLinkUsbLinux = 189;         // 48-byte usbmon header
constexpr uint32_t kLinkUsbLinuxMmapped = 220;  // 64-byte header
constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr size_t kCbwSize = 31, kCswSize = 13;
constexpr int kEpipe = -32, kEnoent = -2, kEconnreset = -104;
constexpr uint8_t kDidTimeOut = 0x03, kDidError = 0x07;
constexpr uint16_t kDriverSense = 0x08;

// The bytes of the capture, read in the byte order of the file.
class Reader {
  public:
    // Keeps a reference to the bytes, so the string must outlive the Reader.
    Reader(const std::string& b, bool swap) : b_(b), swap_(swap) {}
    // Compares by subtraction because off + n could wrap. With 100 bytes, offset 90 and n 20, 20
    // is more than the 10 left and the answer is false. The accessors below do no check of their
    // own, so a caller has to ask here first.
    bool Has(size_t off, size_t n) const { return off <= b_.size() && n <= b_.size() - off; }
    uint16_t U16(size_t off) const {
        uint16_t v;
        // Copied rather than read through a cast pointer, since a field may lie at an unaligned
        // offset.
        memcpy(&v, b_.data() + off, 2);
        return swap_ ? static_cast<uint16_t>(v >> 8 | v << 8) : v;
    }
    uint32_t U32(size_t off) const {
        uint32_t v;
        memcpy(&v, b_.data() + off, 4);
        return swap_ ? __builtin_bswap32(v) : v;
    }
    uint64_t U64(size_t off) const {
        uint64_t v;
        memcpy(&v, b_.data() + off, 8);
        return swap_ ? __builtin_bswap64(v) : v;
    }
    const uint8_t* At(size_t off) const {
        return reinterpret_cast<const uint8_t*>(b_.data()) + off;
    }
    // A pcapng capture may change byte order from one section to the next, so the order is set
    // again during the walk.
    void SetSwap(bool swap) { swap_ = swap; }

  private:
    const std::string& b_;
    bool swap_;
};

// CBW and CSW fields are little-endian on the wire whatever the byte order of the capture, so they
// are read here and not through Reader.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One usbmon event.
struct Urb {
    uint64_t id;
    char type;     // 'S' submitted, 'C' completed, 'E' error
    uint8_t xfer;  // 0 iso, 1 interrupt, 2 control, 3 bulk
    uint8_t ep;    // with 0x80 for IN
    int dev, bus;
    bool has_setup;
    uint8_t setup[8];
    int64_t ts_us;
    int32_t status;
    uint32_t length;  // asked (S) or done (C)
    std::vector<uint8_t> data;
    bool cut;  // fewer bytes captured than the URB carried
};

// The Bulk-Only command in progress on a device, from its CBW until End or the sense branch of
// Packet clears `active`. `moved` counts what the URBs report, while `data` holds the captured
// bytes. `status_phase` says that the data phase is over and a CSW is expected.
struct Command {
    bool active = false;
    uint32_t tag = 0, host_len = 0;
    bool in = false;
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> data;
    uint32_t moved = 0;
    bool status_phase = false;
    bool unlinked = false;  // the host took a URB of it back (a time-out)
    bool sense = false;     // usb-storage's REQUEST SENSE after a failed command
    bool cut = false;
    int64_t start_us = 0;
    size_t packet = 0;
};

struct Device {
    int bus = 0, dev = 0;
    Command cmd;
    // A completion does not repeat what was asked, so the submission is kept to supply the setup
    // packet, the OUT data and the requested length.
    std::map<uint64_t, Urb> submitted;  // by URB id, until completed
    // A failed command waits for the REQUEST SENSE that usb-storage sends.
    bool sense_due = false;
    // The failed command, complete except for its sense; meaningful while sense_due is set.
    RecordedRequest waiting;
    std::vector<RecordedRequest> done;
    // From the enumeration, when the capture saw it.
    std::optional<uint16_t> vid, pid;
    uint8_t string_index[3] = {};  // manufacturer, product, serial
    std::map<int, std::string> strings;
    std::optional<std::vector<uint8_t>> inquiry;
    // Stays 0 until Emit sees a first request; Finish leaves out devices still at 0, such as one
    // that was only enumerated.
    size_t order = 0;  // of its first command
};

// Decodes a USB string descriptor: total length, type 3, then UTF-16LE units. The bytes 08 03 41
// 00 42 00 43 00 give "ABC". A unit outside printable ASCII becomes '?', another descriptor type
// gives an empty string, and the smaller of the stated and captured lengths bounds the loop.
std::string Utf16Ascii(const std::vector<uint8_t>& d) {
    std::string s;
    if (d.size() < 2 || d[1] != 3) return s;
    const size_t n = std::min<size_t>(d[0], d.size());
    for (size_t i = 2; i + 1 < n; i += 2) {
        const unsigned c = d[i] | d[i + 1] << 8;
        s.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return s;
}

class Importer {
  public:
    Importer(const std::string& source, const ImportOptions& options)
        : source_(source), options_(options) {}
    bool Packet(const Urb& u, size_t packet, std::string* error);
    void Finish(Recording* out, std::vector<std::string>* notes);

  private:
    // Creates the state at first sight of an address. References into a std::map stay valid when
    // other devices are added.
    Device& DeviceOf(int bus, int dev) {
        Device& d = devices_[{bus, dev}];
        d.bus = bus;
        d.dev = dev;
        return d;
    }
    void End(Device& d, int csw_status, uint32_t residue, int64_t end_us, uint8_t host);
    void Emit(Device& d, const RecordedRequest& r);
    // An empty list selects every device.
    bool Wanted(int bus, int dev) const {
        if (options_.usb.empty()) return true;
        return std::find(options_.usb.begin(), options_.usb.end(), std::make_pair(bus, dev)) !=
               options_.usb.end();
    }

    const std::string& source_;
    const ImportOptions& options_;
    std::map<std::pair<int, int>, Device> devices_;
    size_t next_order_ = 1;
    // Keyed by bus and device address, because sg numbers are assigned only in Finish. The order
    // is that of emission, so a failed command takes its place when its sense arrives or is given
    // up.
    std::vector<std::pair<std::pair<int, int>, RecordedRequest>> requests_;
};

void Importer::Emit(Device& d, const RecordedRequest& r) {
    if (d.order == 0) d.order = next_order_++;
    const uint8_t op = r.cdb.empty() ? 0xff : r.cdb[0];
    // Keeps the first successful standard INQUIRY (EVPD bit clear) of at least 36 bytes, the
    // standard length, as the identity of the device. Vital product data pages and shorter answers
    // do not count.
    if (op == 0x12 && r.cdb.size() >= 2 && (r.cdb[1] & 1) == 0 && r.error == 0 && r.status == 0 &&
        r.data_in.size() >= 36 && !d.inquiry) {
        d.inquiry = r.data_in;
    }
    requests_.push_back({{d.bus, d.dev}, r});
}

// The command of `d` ends: with its CSW (status 0 passed, 1 failed, 2
// phase error), or taken back by the host (csw_status -1, `host`).
void Importer::End(Device& d, int csw_status, uint32_t residue, int64_t end_us, uint8_t host) {
    Command& c = d.cmd;
    RecordedRequest r;
    r.sg = -1;
    r.cdb = c.cdb;
    // The direction bit of a CBW means nothing when the length is 0, so the length is tested
    // first.
    r.direction = c.host_len == 0 ? kDirNone : c.in ? kDirIn : kDirOut;
    r.length = c.host_len;
    const uint32_t moved = std::min(c.moved, c.host_len);
    uint32_t resid = c.host_len - moved;
    // usb-storage takes the larger of what did not move and the residue
    // the device reports
    if (csw_status >= 0) resid = std::max(resid, std::min(residue, c.host_len));
    r.resid = static_cast<int32_t>(resid);
    if (c.in) {
        r.data_in.assign(c.data.begin(),
                         c.data.begin() + std::min<size_t>(c.data.size(), Moved(r)));
    } else {
        r.data_out.assign(c.data.begin(),
                          c.data.begin() + std::min<size_t>(c.data.size(), c.host_len));
    }
    // (a broken capture's times may lie anywhere: kept within 2^40 us)
    const uint64_t us =
        end_us > c.start_us
            ? std::min<uint64_t>(static_cast<uint64_t>(end_us) - static_cast<uint64_t>(c.start_us),
                                 1ull << 40)
            : 0;
    r.elapsed_us = us;
    // The cap on the time also makes this cast fit: 2^40 us is about 1.1e9 ms, below 2^32. 2500 us
    // is recorded as 2 ms.
    r.duration_ms = static_cast<uint32_t>(us / 1000);
    // Without a usable CSW the outcome is a host error, not a SCSI status. Data read so far is
    // dropped and resid set to the full length to match; OUT data stays, as it records what the
    // host sent.
    if (csw_status == 2 || csw_status < 0) {
        r.host_status = csw_status == 2 ? kDidError : host;
        r.status = 0;
        r.data_in.clear();
        if (r.direction == kDirIn) r.resid = static_cast<int32_t>(c.host_len);
    } else if (csw_status == 1) {
        r.status = 0x02;
    }
    c.active = false;
    // CHECK CONDITION: the request is held back, because its sense comes with the next command.
    // Packet or Finish emits it later.
    if (csw_status == 1) {
        d.sense_due = true;
        d.waiting = r;
        return;
    }
    Emit(d, r);
}

// Advances the device's state by one event. Returns false with `error` set only when data of a
// command is missing from the capture; events that do not fit the expected sequence are skipped.
bool Importer::Packet(const Urb& u, size_t packet, std::string* error) {
    if (!Wanted(u.bus, u.dev)) return true;
    Device& d = DeviceOf(u.bus, u.dev);
    // The enumeration: descriptors that tell ids and strings.
    if (u.xfer == 2) {
        if (u.type == 'S' && u.has_setup) {
            d.submitted[u.id] = u;
            // A Bulk-Only Mass Storage Reset ends the command it interrupts.
            if (u.setup[0] == 0x21 && u.setup[1] == 0xFF && d.cmd.active) {
                End(d, -1, 0, u.ts_us, d.cmd.unlinked ? kDidTimeOut : kDidError);
            }
        } else if (u.type == 'C') {
            auto it = d.submitted.find(u.id);
            if (it != d.submitted.end() && it->second.has_setup && u.status == 0) {
                const uint8_t* s = it->second.setup;
                // GET_DESCRIPTOR for the device descriptor. The 17 bytes reach just past the three
                // string indexes at 14 to 16; a shorter first read of 8 bytes, common in
                // enumeration, is passed over.
                if (s[0] == 0x80 && s[1] == 0x06 && s[3] == 0x01 && u.data.size() >= 17) {
                    d.vid = static_cast<uint16_t>(u.data[8] | u.data[9] << 8);
                    d.pid = static_cast<uint16_t>(u.data[10] | u.data[11] << 8);
                    d.string_index[0] = u.data[14];
                    d.string_index[1] = u.data[15];
                    d.string_index[2] = u.data[16];
                } else if (s[0] == 0x80 && s[1] == 0x06 && s[3] == 0x03 && s[2] != 0) {
                    // Stored by string index, so it does not matter whether the strings or the
                    // device descriptor come first.
                    d.strings[s[2]] = Utf16Ascii(u.data);
                }
            }
            if (it != d.submitted.end()) d.submitted.erase(it);
        }
        return true;
    }
    if (u.xfer != 3) return true;
    const bool in = (u.ep & 0x80) != 0;
    if (u.type == 'S') {
        // A CBW as the host sends it: a block of 1 to 16 bytes, a length a
        // recording can hold.
        if (!in && u.data.size() == kCbwSize && u.length == kCbwSize &&
            Le32(u.data.data()) == kCbwSignature && (u.data[14] & 0x1f) >= 1 &&
            (u.data[14] & 0x1f) <= 16 && Le32(u.data.data() + 8) <= ParseLimits().max_length) {
            // A new CBW while a command is open means that the old one got no CSW. It has to be
            // closed before d.cmd is overwritten, or the request would be lost.
            if (d.cmd.active) End(d, -1, 0, u.ts_us, d.cmd.unlinked ? kDidTimeOut : kDidError);
            Command c;
            c.active = true;
            c.tag = Le32(u.data.data() + 4);
            c.host_len = Le32(u.data.data() + 8);
            c.in = (u.data[12] & 0x80) != 0;
            const size_t cb = u.data[14] & 0x1f;
            c.cdb.assign(u.data.begin() + 15, u.data.begin() + 15 + static_cast<long>(cb));
            c.start_us = u.ts_us;
            c.packet = packet;
            // Without a data phase the next thing expected is the CSW.
            c.status_phase = c.host_len == 0;
            // The REQUEST SENSE after a failed command is usb-storage's own:
            // its answer is the sense of that command.
            if (d.sense_due && !c.cdb.empty() && c.cdb[0] == 0x03) {
                c.sense = true;
            } else if (d.sense_due) {
                // Another command came instead of REQUEST SENSE, so the failed one is emitted
                // without sense, ahead of the new command.
                d.sense_due = false;
                Emit(d, d.waiting);
            }
            d.cmd = c;
        } else {
            d.submitted[u.id] = u;
        }
        return true;
    }
    if (u.type != 'C' && u.type != 'E') return true;
    Urb sub;
    auto it = d.submitted.find(u.id);
    if (it != d.submitted.end()) {
        sub = it->second;
        d.submitted.erase(it);
    } else {
        // No submission is known: either the capture began after it, or this completes a CBW,
        // which is not put into `submitted`. Copying the completion makes both lengths equal, so
        // it does not look like a short transfer, and the size test below recognises the CBW by 31
        // on both sides.
        sub = u;
        sub.data.clear();
        sub.cut = false;
    }
    Command& c = d.cmd;
    if (!c.active) return true;
    if (u.status == kEnoent || u.status == kEconnreset) {
        // Cancelling a URB does not end the command yet. The reset or the next CBW does, and this
        // flag then makes the host status a time-out instead of a general error.
        c.unlinked = true;
        return true;
    }
    if (!in && u.length == kCbwSize && sub.length == kCbwSize) return true;  // the CBW itself
    // The tag must match, so a CSW left over from an earlier command is ignored. While data is
    // still expected, the read must also have asked for exactly 13 bytes, which keeps a short data
    // transfer from passing for a status.
    const bool csw = in && u.data.size() == kCswSize && u.length == kCswSize &&
                     Le32(u.data.data()) == kCswSignature && Le32(u.data.data() + 4) == c.tag &&
                     (c.status_phase || sub.length == kCswSize);
    if (csw && u.status == 0) {
        const uint32_t residue = Le32(u.data.data() + 8);
        const int status = u.data[12];
        // The REQUEST SENSE is folded into the failed command and does not appear as a request of
        // its own.
        if (c.sense && d.sense_due) {
            // the sense of the waiting command
            RecordedRequest r = d.waiting;
            std::vector<uint8_t> sense = status == 0 ? c.data : std::vector<uint8_t>();
            // Byte 7 of fixed-format sense is the additional length: a value of 10 keeps 8 + 10 =
            // 18 bytes and drops any padding after them.
            if (sense.size() >= 8) sense.resize(std::min<size_t>(sense.size(), 8u + sense[7]));
            r.sense = sense;
            if (!sense.empty()) r.driver_status = kDriverSense;
            d.sense_due = false;
            c.active = false;
            Emit(d, r);
            return true;
        }
        End(d, status, residue, u.ts_us, 0);
        return true;
    }
    if (c.status_phase) return true;  // a stalled CSW read that usb-storage repeats
    if (in != c.in) return true;
    if (in) {
        if (u.cut) c.cut = true;
        c.data.insert(c.data.end(), u.data.begin(), u.data.end());
    } else {
        if (sub.cut) c.cut = true;
        // OUT bytes are in the submission, while the completion tells how many were taken; only
        // that many are kept.
        const size_t take = std::min<size_t>(sub.data.size(), u.length);
        c.data.insert(c.data.end(), sub.data.begin(), sub.data.begin() + static_cast<long>(take));
    }
    c.moved += u.length;
    // Partial data would make a recording that replays wrongly, so the import fails here instead
    // of going on.
    if (c.cut) {
        *error = source_ + ": packet " + std::to_string(packet) + ": the capture holds only part " +
                 "of the data of the command of packet " + std::to_string(c.packet) +
                 " (captured with a snap length too small? tcpdump -s 0 takes it all)";
        return false;
    }
    // A stall, a short transfer or the full length ends the data phase. For 4096 bytes in two URBs
    // of 2048, the first leaves the phase open and the second, at 4096, closes it. A single URB of
    // 4096 that brings 36 closes it at once.
    if (u.status == kEpipe || u.length < sub.length || c.moved >= c.host_len) c.status_phase = true;
    return true;
}

void Importer::Finish(Recording* out, std::vector<std::string>* notes) {
    for (auto& kv : devices_) {
        Device& d = kv.second;
        if (d.cmd.active) {
            notes->push_back("bus " + std::to_string(d.bus) + " device " + std::to_string(d.dev) +
                             ": the capture ends inside a command; it is left out");
        }
        // The capture ended before the sense came. This must precede the collection of devices
        // below, since Emit may add a request and set `order`.
        if (d.sense_due) Emit(d, d.waiting);
    }
    std::vector<Device*> order;
    for (auto& kv : devices_) {
        if (kv.second.order != 0) order.push_back(&kv.second);
    }
    std::sort(order.begin(), order.end(), [](const Device* a, const Device* b) {
        return std::make_pair(a->bus, a->dev) < std::make_pair(b->bus, b->dev);
    });
    std::map<std::pair<int, int>, int> sg_of;
    for (size_t i = 0; i < order.size(); ++i) {
        const Device& d = *order[i];
        RecordedDevice rd;
        // The caller's sg numbers are matched by position in bus and device order; devices beyond
        // the end of that list get their position as number.
        rd.sg = i < options_.sg.size() ? options_.sg[i] : static_cast<int>(i);
        sg_of[{d.bus, d.dev}] = rd.sg;
        // USB device addresses run from 1 to 127; anything else is left unset.
        if (d.dev >= 1 && d.dev <= 127) rd.devnum = d.dev;
        rd.vendor_id = d.vid;
        rd.product_id = d.pid;
        // Same order as string_index. Index 0 means that the device has no such string.
        std::optional<std::string>* fields[] = {&rd.manufacturer, &rd.product, &rd.serial};
        for (int k = 0; k < 3; ++k) {
            auto s = d.strings.find(d.string_index[k]);
            if (d.string_index[k] != 0 && s != d.strings.end()) *fields[k] = s->second;
        }
        rd.inquiry = d.inquiry;
        out->devices.push_back(rd);
    }
    std::map<int, RecordedKind> kind;
    for (auto& pr : requests_) {
        RecordedRequest& r = pr.second;
        r.sg = sg_of[pr.first];
        r.number = static_cast<int>(out->requests.size()) + 1;
        if (IsTagQuery(r.cdb) && r.error == 0) {
            const bool ours = r.status == 0 && r.host_status == 0 && r.data_in.size() == 4 &&
                              memcmp(r.data_in.data(), "TQMB", 4) == 0;
            if (ours) kind[r.sg] = RecordedKind::kSupported;
            // One matching answer settles the kind: a later failed tag query does not turn a
            // supported device into a foreign one, while a good answer does replace an earlier
            // foreign verdict.
            if (!ours && kind[r.sg] != RecordedKind::kSupported)
                kind[r.sg] = RecordedKind::kForeign;
        }
        // The event takes its index before the request is pushed, so the size at this point is the
        // request's position.
        out->events.push_back({RecordedEvent::kRequest, out->requests.size(), 0});
        out->requests.push_back(r);
    }
    for (RecordedDevice& d : out->devices) {
        d.kind = kind.count(d.sg) ? kind[d.sg] : RecordedKind::kUnknown;
    }
    std::sort(out->devices.begin(), out->devices.end(),
              [](const RecordedDevice& a, const RecordedDevice& b) { return a.sg < b.sg; });
}

// One usbmon event from a captured packet of link type `link`.
bool ParseUrb(const Reader& r, size_t off, size_t len, uint32_t link, Urb* u) {
    const size_t header = link == kLinkUsbLinuxMmapped ? 64 : 48;
    if (len < header || !r.Has(off, len)) return false;
    u->id = r.U64(off);
    u->type = static_cast<char>(*r.At(off + 8));
    u->xfer = *r.At(off + 9);
    u->ep = *r.At(off + 10);
    u->dev = *r.At(off + 11);
    u->bus = r.U16(off + 12);
    u->has_setup = *r.At(off + 14) == 0;
    memcpy(u->setup, r.At(off + 40), 8);
    // in unsigned arithmetic: a broken capture may hold any seconds
    u->ts_us = static_cast<int64_t>(r.U64(off + 16) * 1000000u +
                                    static_cast<uint64_t>(static_cast<int32_t>(r.U32(off + 24))));
    u->status = static_cast<int32_t>(r.U32(off + 28));
    u->length = r.U32(off + 32);
    const uint32_t len_cap = r.U32(off + 36);
    size_t data = off + header;
    if (link == kLinkUsbLinuxMmapped && u->xfer == 0) {
        // In the 64-byte form, isochronous descriptors of 16 bytes each lie between header and
        // data. A count that cannot fit moves the data start to the end of the packet, which
        // leaves no data.
        const uint32_t ndesc = r.U32(off + 60);
        data = ndesc <= len / 16 ? data + 16u * ndesc : off + len;
    }
    const size_t have = data <= off + len ? off + len - data : 0;
    // The captured length in the header is not relied on beyond the packet's own end.
    const size_t n = std::min<size_t>(len_cap, have);
    u->data.assign(r.At(data), r.At(data) + n);
    // what the URB carried: the length asked at submission of an OUT, the
    // length done at completion of an IN
    const bool carries = (u->type == 'S' && !(u->ep & 0x80)) || (u->type == 'C' && (u->ep & 0x80));
    // flag_data is 0 where the data was captured
    u->cut = carries && u->xfer != 0 && u->length > 0 && (n < u->length || *r.At(off + 15) != 0);
    return true;
}

}  // namespace

// Clears `out` first and then fills it. Problems that still leave usable packets go to `notes`,
// such as a cut last packet; the others set `error` and return false.
bool ImportUsbmon(const std::string& bytes, const std::string& source, const ImportOptions& options,
                  Recording* out, std::vector<std::string>* notes, std::string* error) {
    *out = Recording();
    Importer imp(source, options);
    Reader r(bytes, false);
    if (!r.Has(0, 4)) {
        *error = source + ": not a pcap or pcapng capture (too short)";
        return false;
    }
    const uint32_t magic = r.U32(0);
    size_t packet = 0;
    auto link_ok = [&](uint32_t link) {
        if (link == kLinkUsbLinux || link == kLinkUsbLinuxMmapped) return true;
        *error = source + ": link type " + std::to_string(link) +
                 " is not usbmon's (189 or 220): capture on a usbmonN interface";
        return false;
    };
    // The microsecond and nanosecond magics, each in both byte orders. The resolution does not
    // matter here, because times come from the usbmon header and not from the pcap record.
    if (magic == 0xa1b2c3d4 || magic == 0xd4c3b2a1 || magic == 0xa1b23c4d || magic == 0x4d3cb2a1) {
        r.SetSwap(magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1);
        if (!r.Has(0, 24)) {
            *error = source + ": the pcap header is cut short";
            return false;
        }
        const uint32_t link = r.U32(20) & 0x0FFFFFFF;
        if (!link_ok(link)) return false;
        size_t off = 24;
        while (off < bytes.size()) {
            ++packet;
            if (!r.Has(off, 16)) {
                notes->push_back(source + ": packet " + std::to_string(packet) +
                                 ": cut short at the end of the capture");
                break;
            }
            const uint32_t incl = r.U32(off + 8);
            if (!r.Has(off + 16, incl)) {
                notes->push_back(source + ": packet " + std::to_string(packet) +
                                 ": cut short at the end of the capture");
                break;
            }
            Urb u;
            if (ParseUrb(r, off + 16, incl, link, &u) && !imp.Packet(u, packet, error))
                return false;
            off += 16 + incl;
        }
    } else if (magic == 0x0A0D0D0A) {
        std::vector<uint32_t> links;
        size_t off = 0;
        while (off < bytes.size()) {
            if (!r.Has(off, 12)) {
                notes->push_back(source + ": a block cut short at the end of the capture");
                break;
            }
            uint32_t type = r.U32(off);
            if (type == 0x0A0D0D0A) {
                // a section: its byte-order magic tells the order of what follows
                if (!r.Has(off, 12)) break;
                uint32_t bom;
                memcpy(&bom, r.At(off + 8), 4);
                r.SetSwap(bom == 0x4D3C2B1A);
                if (bom != 0x1A2B3C4D && bom != 0x4D3C2B1A) {
                    *error = source + ": a pcapng section with a bad byte-order magic";
                    return false;
                }
                // Interface numbers start again at 0 in each pcapng section.
                links.clear();
            }
            const uint32_t total = r.U32(off + 4);
            // A block has at least 12 bytes: type, length and the length repeated at its end. A
            // plausible length that runs past the capture is a truncated tail and keeps what was
            // read; an impossible one is an error, as the next block cannot be found.
            if (total < 12 || total % 4 != 0 || !r.Has(off, total)) {
                if (r.Has(off, 12) && total >= 12 && total % 4 == 0) {
                    notes->push_back(source + ": a block cut short at the end of the capture");
                    break;
                }
                *error = source + ": a pcapng block of bad length at byte " + std::to_string(off);
                return false;
            }
            const size_t body = off + 8, body_len = total - 12;
            if (type == 1 && body_len >= 8) {
                const uint32_t link = r.U16(body);
                if (!link_ok(link)) return false;
                // Packet blocks name their interface by its position in this list.
                links.push_back(link);
            } else if (type == 6 || type == 3 || type == 2) {
                ++packet;
                size_t data = 0, caplen = 0;
                uint32_t iface = 0;
                if (type == 6 && body_len >= 20) {
                    iface = r.U32(body);
                    caplen = r.U32(body + 12);
                    data = body + 20;
                } else if (type == 2 && body_len >= 20) {
                    iface = r.U16(body);
                    caplen = r.U32(body + 12);
                    data = body + 20;
                } else if (type == 3 && body_len >= 4) {
                    // A simple packet block states only the original packet length, so the
                    // captured length is bounded by the block. It belongs to interface 0.
                    caplen = std::min<size_t>(r.U32(body), body_len - 4);
                    data = body + 4;
                }
                // `data` is still 0 when the body was too short for its block type.
                if (data == 0 || iface >= links.size() || data + caplen > body + body_len) {
                    *error = source + ": packet " + std::to_string(packet) +
                             ": a packet block that does not fit its interfaces or its length";
                    return false;
                }
                Urb u;
                if (ParseUrb(r, data, caplen, links[iface], &u) && !imp.Packet(u, packet, error)) {
                    return false;
                }
            }
            off += total;
        }
    } else {
        *error = source + ": not a pcap or pcapng capture";
        return false;
    }
    imp.Finish(out, notes);
    if (out->devices.empty()) {
        *error = source + ": no Bulk-Only mass-storage command in the capture" +
                 (options.usb.empty() ? "" : " of the devices asked for");
        return false;
    }
    return true;
}

}  // namespace tqsim
