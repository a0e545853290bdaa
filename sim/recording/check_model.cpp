// SPDX-License-Identifier: MIT
// The firmware model fed with the requests of a recording.
#include "check_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "firmware/firmware.h"

namespace tqsim {
namespace {

// Replays a recording against the firmware model and reports each request where the model answers
// differently from the device. CheckModel first builds one Model per recorded device, keyed by sg
// number, then takes the requests in order: it moves that device's clock, seeds memory the
// recording never wrote, gets an answer from Run and compares it field by field. Firmware state,
// fault engine, clock and written spans carry over from request to request, so a later answer
// depends on all earlier ones for that device.
constexpr uint8_t kDidTimeOut = 0x03, kDidError = 0x07;
// 30 seconds, for requests whose recorded timeout is missing or zero.
constexpr uint64_t kDefaultTimeoutUs = 30000000;

// A zero length wins over the recorded direction. Any value other than none or out counts as from
// the device.
Direction DirectionOf(int direction, uint32_t length) {
    if (length == 0 || direction == kDirNone) return Direction::kNone;
    if (direction == kDirOut) return Direction::kToDevice;
    return Direction::kFromDevice;
}

uint32_t Be32(const uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // int.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Key, ASC and ASCQ of fixed or descriptor sense; "-" without sense.
std::string SenseCodes(const std::vector<uint8_t>& s) {
    if (s.empty()) return "-";
    char t[32];
    // Drops the top bit, which is the valid flag in fixed sense: 0xf0 and 0x70 are the same
    // format.
    const uint8_t code = s[0] & 0x7f;
    if ((code == 0x72 || code == 0x73) && s.size() >= 4) {
        snprintf(t, sizeof t, "%x/%02x/%02x", s[1] & 0x0f, s[2], s[3]);
    } else if (s.size() >= 14) {
        // Fixed sense has its ASC and ASCQ at bytes 12 and 13, hence the minimum of 14. Shorter
        // sense is described by its size alone.
        snprintf(t, sizeof t, "%x/%02x/%02x", s[2] & 0x0f, s[12], s[13]);
    } else {
        snprintf(t, sizeof t, "%zu bytes", s.size());
    }
    return t;
}

// The memory a recording wrote: what it read elsewhere the model takes as
// the device held it.
class Written {
  public:
    // Keeps the spans disjoint and not touching. With [0,4) and [8,12) stored, Add(4, 4) absorbs
    // both neighbours and leaves the single span [0,12).
    void Add(uint32_t a, uint32_t n) {
        if (n == 0) return;
        // In 64 bits, so a span that ends at or beyond 4 GiB does not wrap to a low address.
        uint64_t lo = a, hi = uint64_t{a} + n;
        auto it = spans_.upper_bound(lo);
        // The span that starts at or before lo may reach into the new one. Those before it cannot,
        // since spans never touch.
        if (it != spans_.begin()) --it;
        while (it != spans_.end() && it->first <= hi) {
            if (it->second >= lo) {
                lo = std::min(lo, it->first);
                hi = std::max(hi, it->second);
                it = spans_.erase(it);
            } else {
                ++it;
            }
        }
        spans_[lo] = hi;
    }
    bool Has(uint64_t byte) const {
        // Only the last span starting at or before the byte can hold it; its end is exclusive.
        auto it = spans_.upper_bound(byte);
        if (it == spans_.begin()) return false;
        --it;
        return byte < it->second;
    }

  private:
    // Start of each span to its exclusive end.
    std::map<uint64_t, uint64_t> spans_;
};

// What persists for one device between requests. fw stays null for an sg number that is not among
// the recorded devices.
struct Model {
    std::unique_ptr<Firmware> fw;
    FaultEngine faults;
    DeviceConfig config;
    Written written;
    uint64_t now_us = 0;
};

struct Answer {
    int error = 0;
    uint8_t status = 0, host = 0;
    std::vector<uint8_t> sense;
    uint32_t resid = 0;
    std::vector<uint8_t> data;
};

// A scenario's identity is taken whole. Otherwise the default for the device kind is overlaid with
// the recorded inquiry strings and serial.
Identity IdentityOf(const RecordedDevice& d, const DeviceConfig* given) {
    Identity id = given != nullptr                   ? given->identity
                  : d.kind == RecordedKind::kDisk    ? DiskIdentity()
                  : d.kind == RecordedKind::kForeign ? ForeignIdentity()
                                                     : Identity();
    // The revision field ends at byte 36, so a shorter inquiry overrides none of the three
    // strings.
    if (given == nullptr && d.inquiry && d.inquiry->size() >= 36) {
        auto field = [&](size_t from, size_t n) {
            std::string s(reinterpret_cast<const char*>(d.inquiry->data()) + from, n);
            while (!s.empty() && s.back() == ' ') s.pop_back();
            return s;
        };
        id.vendor = field(8, 8);
        id.product = field(16, 16);
        id.revision = field(32, 4);
    }
    if (given == nullptr && d.serial) id.serial = *d.serial;
    return id;
}

// The fault engine sees each request first. An unexecuted failure, a timeout, a phase error or an
// injected check condition then returns before the firmware runs, leaving its state unchanged.
Answer Run(Model& m, const RecordedRequest& r) {
    Answer a;
    const Direction dir = DirectionOf(r.direction, r.length);
    const uint32_t length = dir == Direction::kNone ? 0 : r.length;
    const CommandKind kind = Classify(r.cdb.data(), r.cdb.size());
    const FaultAction action = m.faults.OnCommand(kind);
    std::vector<uint8_t> out(length, 0), in(length, 0);
    // Recorded output shorter than the transfer is padded with zeros; longer output is cut.
    std::copy(r.data_out.begin(), r.data_out.begin() + std::min<size_t>(r.data_out.size(), length),
              out.begin());
    if (action.fail && !action.fail_executed) {
        a.error = action.err;
        return a;
    }
    const uint64_t timeout_us =
        r.timeout_ms && *r.timeout_ms ? uint64_t{*r.timeout_ms} * 1000 : kDefaultTimeoutUs;
    // A delay equal to the timeout still completes.
    if (action.delay_us > timeout_us) {
        a.host = kDidTimeOut;
        a.resid = dir == Direction::kToDevice ? 0 : length;
        return a;
    }
    Direction phase = Direction::kNone;
    uint32_t phase_len = 0;
    // A command may move less than the host asked for, but not more, nor the other way. With a
    // 512-byte phase, a host length of 1024 passes and 256 fails.
    if (m.config.identity.vendor_commands &&
        VendorDataPhase(r.cdb.data(), r.cdb.size(), &phase, &phase_len) && phase_len != 0 &&
        (phase != dir || phase_len > length)) {
        // a Bulk-Only phase error, which usb-storage reports as DID_ERROR
        a.host = kDidError;
        a.resid = length;
        return a;
    }
    if (action.check) {
        a.status = kStatusCheckCondition;
        a.sense = action.sense;
        a.resid = length;
        return a;
    }
    Command cmd;
    cmd.cdb = r.cdb.data();
    cmd.cdb_len = r.cdb.size();
    cmd.dir = dir;
    cmd.length = length;
    cmd.data_out = dir == Direction::kToDevice ? out.data() : nullptr;
    cmd.data_in = dir == Direction::kFromDevice ? in.data() : nullptr;
    cmd.now_us = m.now_us;
    cmd.client = 0;  // a device cannot tell the host's processes apart
    const Response resp = ExecuteUnderFaults(action, kind, m.fw.get(), cmd);
    a.status = resp.status;
    a.sense.assign(resp.sense, resp.sense + resp.sense_len);
    if (action.set_host_status) a.host = action.host_status;
    // The cap keeps the subtraction from wrapping. For a length of 96 with 36 delivered, resid is
    // 60.
    const uint32_t delivered = std::min(resp.delivered, length);
    a.resid = length - delivered;
    if (dir == Direction::kFromDevice) a.data.assign(in.begin(), in.begin() + delivered);
    // Set last: here the firmware did execute the command, so its state has moved on although the
    // host sees an error.
    if (action.fail) a.error = action.err;
    return a;
}

// Up to 8 bytes of `data` from `from`, and how many there are.
std::string BytesFrom(const std::vector<uint8_t>& data, size_t from) {
    // Reached when one side's data is a prefix of the other's and the first difference lies at its
    // end.
    if (from >= data.size()) return "none (" + std::to_string(data.size()) + " bytes)";
    std::vector<uint8_t> rest(data.begin() + static_cast<long>(from), data.end());
    return HexBytes(rest, 8) + " (" + std::to_string(data.size()) + " bytes)";
}

std::string Hex2(unsigned v) {
    char t[8];
    snprintf(t, sizeof t, "%02x", v);
    return t;
}

}  // namespace

ModelCheck CheckModel(const Recording& rec, const Scenario* scenario) {
    ModelCheck result;
    std::map<int, Model> models;
    for (const RecordedDevice& d : rec.devices) {
        Model& m = models[d.sg];
        const DeviceConfig* given = nullptr;
        if (scenario != nullptr) {
            for (const DeviceConfig& c : scenario->devices) {
                if (c.sg == d.sg) given = &c;
            }
            for (const FaultSpec& f : scenario->faults) {
                if (f.sg == d.sg) m.faults.Add(f);
            }
        }
        if (given != nullptr) m.config = *given;
        // Must follow the copy of the scenario's config, which would overwrite it. Run reads
        // vendor_commands from this identity.
        m.config.identity = IdentityOf(d, given);
        m.fw.reset(new Firmware(m.config.identity));
        if (m.config.lock_holder != 0) m.fw->HoldLock(m.config.lock_holder);
        if (m.config.vendor_work_set) {
            m.fw->SetVendorWork(m.config.vendor_get_us, m.config.vendor_set_us);
        }
    }
    for (const RecordedRequest& r : rec.requests) {
        const std::string where = "request " + std::to_string(r.number) +
                                  (r.line ? " (line " + std::to_string(r.line) + ")" : "") + " sg" +
                                  std::to_string(r.sg) + " " + HexBytes(r.cdb, 16) + " (" +
                                  KindName(Classify(r.cdb.data(), r.cdb.size())) + ")";
        if (!ReachesDevice(r)) continue;
        Model& m = models[r.sg];
        // The look-up above creates an empty Model for an unknown sg number; its requests are
        // skipped without a note.
        if (!m.fw) continue;
        const CommandKind kind = Classify(r.cdb.data(), r.cdb.size());
        // The model's clock follows the recording: each request takes what
        // it took; an is-finish that the device answered "finished" comes
        // after the model's work too (the time between requests is not
        // recorded).
        if (kind == CommandKind::kIsFinish && r.error == 0 && r.status == 0 &&
            r.data_in.size() >= 12 && r.data_in[8] == 1) {
            // The maximum keeps the clock from going back when the model's work is already over.
            m.now_us = std::max(m.now_us, m.fw->BusyUntil());
        }
        // Memory the recording reads but never wrote holds what it read.
        if (kind == CommandKind::kMemRead && r.error == 0 && r.status == 0 && r.cdb.size() >= 10) {
            const uint32_t address = Be32(&r.cdb[2]);
            for (size_t i = 0; i < r.data_in.size(); ++i) {
                // Tested byte by byte, since one read can span written and unwritten memory.
                // Written bytes are left alone, so the comparison checks what the model itself
                // stored.
                if (!m.written.Has(uint64_t{address} + i)) {
                    m.fw->WriteMemory(static_cast<uint32_t>(address + i), 1, &r.data_in[i]);
                }
            }
        }
        if (kind == CommandKind::kMemWrite && r.cdb.size() >= 10) {
            m.written.Add(Be32(&r.cdb[2]), Be32(&r.cdb[6]));
        }
        if (r.error != 0) {
            result.notes.push_back(where + ": not compared: the request failed with " +
                                   ErrnoName(r.error) + " on the host");
            // The model never sees this request, but the time it took still counts for later ones.
            m.now_us += r.elapsed_us.value_or(0);
            continue;
        }
        const Answer a = Run(m, r);
        // Added after Run, so the model handles the request at its start time.
        m.now_us += r.elapsed_us.value_or(0);
        ++result.compared;
        std::string diff;
        auto add = [&](const std::string& field, const std::string& recorded,
                       const std::string& model) {
            diff += "\n  " + field + ": recorded " + recorded + ", model " + model;
        };
        if (a.error != 0) add("outcome", "an answer", "error " + ErrnoName(a.error));
        if (a.status != r.status) add("status", Hex2(r.status), Hex2(a.status));
        if (a.host != r.host_status) add("host", Hex2(r.host_status), Hex2(a.host));
        // Only key, ASC and ASCQ are compared, so sense that differs in length or other bytes can
        // still match.
        const std::string rs = SenseCodes(r.sense), ms = SenseCodes(a.sense);
        // sense that the program took no room for is not known
        if (rs != ms && !(r.sense.empty() && r.status == kStatusCheckCondition)) {
            add("sense", rs, ms);
        }
        if (static_cast<int64_t>(a.resid) != r.resid) {
            add("resid", std::to_string(r.resid), std::to_string(a.resid));
        }
        const bool in = r.direction != kDirOut && r.direction != kDirNone;
        // Data is not compared when the recording has a host error.
        if (in && a.data != r.data_in && r.host_status == 0) {
            // Stops at the first differing byte or at the end of the shorter side. If 4 recorded
            // bytes match the start of 6 from the model, the difference is reported from byte 4.
            size_t i = 0;
            while (i < a.data.size() && i < r.data_in.size() && a.data[i] == r.data_in[i]) ++i;
            add("data in from byte " + std::to_string(i), BytesFrom(r.data_in, i),
                BytesFrom(a.data, i));
        }
        if (!diff.empty()) result.differences.push_back(where + ":" + diff);
    }
    return result;
}

}  // namespace tqsim
