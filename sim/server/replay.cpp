// SPDX-License-Identifier: MIT
// Replaying a recording: the recorded devices, matching each request with
// the recorded one, and the report of the first difference.
#include "replay.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "firmware/firmware.h"

namespace tqsim {
namespace {

constexpr size_t kMatchedKept = 3;
constexpr uint16_t kDriverSense = 0x08;  // the layer adds it where the caller takes sense

void SleepUs(uint64_t us) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The polls whose number varies from run to run: the service lock's
// queries and retries, the is-finish polls, TEST UNIT READY.
bool IsPoll(const uint8_t* cdb, size_t len) {
    if (len == 0) return false;
    const CommandKind k = Classify(cdb, len);
    return k == CommandKind::kIsLock || k == CommandKind::kIsFinish || k == CommandKind::kLock ||
           (k == CommandKind::kStorage && cdb[0] == 0x00);
}

bool IsPoll(const RecordedRequest& r) {
    return IsPoll(r.cdb.data(), r.cdb.size());
}

std::string Trimmed(const std::vector<uint8_t>& inquiry, size_t from, size_t n) {
    if (inquiry.size() < from) return "";
    std::string s(reinterpret_cast<const char*>(inquiry.data()) + from,
                  std::min(n, inquiry.size() - from));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::string Describe(const std::vector<uint8_t>& cdb, int dir, uint32_t len) {
    std::string s = HexBytes(cdb, 16);
    s += " " + DirectionName(dir) + " " + std::to_string(len);
    if (!cdb.empty()) s += std::string(" (") + KindName(Classify(cdb.data(), cdb.size())) + ")";
    return s;
}

std::string Outcome(const RecordedRequest& r) {
    if (r.error) return "error " + ErrnoName(r.error);
    char t[96];
    snprintf(t, sizeof t, "status %02x host %02x resid %d", r.status, r.host_status, r.resid);
    std::string s = t;
    if (!r.data_in.empty()) s += ", in " + HexBytes(r.data_in, 8);
    return s;
}

}  // namespace

std::vector<uint8_t> DivergenceSense() {
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = kSenseIllegalRequest;
    s[7] = 10;
    s[12] = kAscCommandSequenceError;
    return s;
}

Replayer::Replayer(Recording recording, const ReplayOptions& options, FILE* report)
    : rec_(std::move(recording)), options_(options), report_(report) {
    for (const RecordedDevice& d : rec_.devices) nodes_[d.sg];
    for (size_t i = 0; i < rec_.requests.size(); ++i) {
        if (ReachesDevice(rec_.requests[i])) nodes_[rec_.requests[i].sg].requests.push_back(i);
    }
    for (size_t i = 0; i < rec_.opens.size(); ++i) nodes_[rec_.opens[i].sg].opens.push_back(i);
}

Scenario Replayer::Devices() const {
    Scenario s;
    for (const RecordedDevice& d : rec_.devices) {
        DeviceConfig c;
        c.sg = d.sg;
        c.supported = d.kind == RecordedKind::kSupported || d.kind == RecordedKind::kUnknown;
        c.usb = d.usb_path.has_value() || d.kind != RecordedKind::kDisk;
        c.identity = !c.usb ? DiskIdentity() : c.supported ? Identity() : ForeignIdentity();
        if (d.inquiry) {
            c.identity.vendor = Trimmed(*d.inquiry, 8, 8);
            c.identity.product = Trimmed(*d.inquiry, 16, 16);
            c.identity.revision = Trimmed(*d.inquiry, 32, 4);
        }
        c.identity.serial = d.serial.value_or("");
        c.serial_set = true;
        c.usb_serial = d.serial.has_value();
        if (d.vendor_id) c.usb_vendor = *d.vendor_id;
        if (d.product_id) c.usb_product_id = *d.product_id;
        c.manufacturer = d.manufacturer.value_or("");
        c.usb_product = d.product.value_or("");
        if (d.usb_path) c.usb_path = *d.usb_path;
        if (d.timeout_s) c.timeout_s = *d.timeout_s;
        if (d.version) c.version_num = *d.version;
        c.has_block = d.block.has_value();
        if (d.block) c.block = *d.block;
        s.devices.push_back(c);
    }
    return s;
}

void Replayer::PlugIn(int sg, int* host, int* devnum, std::string* inquiry) {
    const RecordedDevice* d = rec_.Device(sg);
    if (d == nullptr) return;
    if (d->host) *host = *d->host;
    if (d->devnum) *devnum = *d->devnum;
    if (d->inquiry) inquiry->assign(d->inquiry->begin(), d->inquiry->end());
}

int Replayer::Open(int sg, uint32_t) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = nodes_.find(sg);
    if (it == nodes_.end()) return 0;
    Node& n = it->second;
    // The Nth open fails as the Nth open of the recording failed; the
    // exclusive opens that succeed or wait follow the driver's rules.
    const size_t k = n.opened++;
    return k < n.opens.size() ? rec_.opens[n.opens[k]].error : 0;
}

long Replayer::Match(const Node& n, const tqsim_request& req, const uint8_t* shm) const {
    auto same = [&](size_t k) {
        const RecordedRequest& r = rec_.requests[n.requests[k]];
        if (r.cdb.size() != req.cmd_len || memcmp(r.cdb.data(), req.cdb, req.cmd_len) != 0 ||
            r.direction != req.dxfer_direction || r.length != req.dxfer_len) {
            return false;
        }
        const bool out = r.direction == kDirOut || r.direction == kDirBoth;
        return !out || r.data_out.size() > req.dxfer_len || r.data_out.empty() ||
               memcmp(r.data_out.data(), shm, r.data_out.size()) == 0;
    };
    const size_t count = n.requests.size();
    if (n.pos < count && same(n.pos)) return static_cast<long>(n.pos);
    if (!options_.tolerant) return -1;
    // The run of polls around the place: polls after it may be left out,
    // up to the first request that is not a poll; polls before it may come
    // again.
    for (size_t k = n.pos; k < count; ++k) {
        if (same(k)) return static_cast<long>(k);
        if (!IsPoll(rec_.requests[n.requests[k]])) break;
    }
    if (!IsPoll(req.cdb, req.cmd_len)) return -1;
    size_t first = n.pos;
    while (first > 0 && IsPoll(rec_.requests[n.requests[first - 1]])) --first;
    for (size_t k = n.pos; k > first; --k) {
        if (same(k - 1)) return static_cast<long>(k - 1);
    }
    return -1;
}

void Replayer::Report(int sg, Node& n, const tqsim_request& req, const uint8_t* shm) {
    std::string text = "tqusb-sim: " + options_.name + ": ";
    std::vector<uint8_t> cdb(req.cdb, req.cdb + std::min<uint32_t>(req.cmd_len, TQSIM_MAX_CDB));
    if (n.pos < n.requests.size()) {
        const RecordedRequest& r = rec_.requests[n.requests[n.pos]];
        text += "sg" + std::to_string(sg) + " left the recording at request " +
                std::to_string(r.number) + " (line " + std::to_string(r.line) + ")\n";
        text += "  expected  " + Describe(r.cdb, r.direction, r.length) + "\n";
        text += "  came      " + Describe(cdb, req.dxfer_direction, req.dxfer_len) + "\n";
        const bool out = r.direction == kDirOut || r.direction == kDirBoth;
        if (r.cdb.size() == req.cmd_len && memcmp(r.cdb.data(), req.cdb, req.cmd_len) == 0 &&
            r.direction == req.dxfer_direction && r.length == req.dxfer_len && out) {
            size_t i = 0;
            while (i < r.data_out.size() && r.data_out[i] == shm[i]) ++i;
            char t[128];
            snprintf(t, sizeof t,
                     "  the data out differs from byte %zu: expected %02x, came %02x\n", i,
                     i < r.data_out.size() ? r.data_out[i] : 0, shm[i]);
            text += t;
        }
    } else {
        text += "sg" + std::to_string(sg) + " left the recording after its last request (" +
                std::to_string(n.requests.size()) + " on sg" + std::to_string(sg) + ")\n";
        text += "  came      " + Describe(cdb, req.dxfer_direction, req.dxfer_len) + "\n";
    }
    if (n.matched.empty()) {
        text += "  no request matched before\n";
    } else {
        text += "  the last requests that matched:\n";
        for (size_t i : n.matched) {
            const RecordedRequest& m = rec_.requests[i];
            text += "    " + std::to_string(m.number) + " (line " + std::to_string(m.line) + ") " +
                    Describe(m.cdb, m.direction, m.length) + ": " + Outcome(m) + "\n";
        }
    }
    text += "  sg" + std::to_string(sg) +
            " answers CHECK CONDITION (ILLEGAL REQUEST, command sequence error) from now on\n";
    fputs(text.c_str(), report_);
    fflush(report_);
}

void Replayer::Serve(int sg, const tqsim_request& req, uint8_t* shm, tqsim_response* resp) {
    uint64_t sleep_us = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        Node& n = nodes_[sg];
        const long k = n.diverged ? -1 : Match(n, req, shm);
        if (k < 0) {
            if (!n.diverged) Report(sg, n, req, shm);
            n.diverged = diverged_ = true;
            const std::vector<uint8_t> sense = DivergenceSense();
            resp->status = kStatusCheckCondition;
            resp->sense_len = static_cast<uint8_t>(sense.size());
            memcpy(resp->sense, sense.data(), sense.size());
            return;
        }
        const RecordedRequest& r = rec_.requests[n.requests[static_cast<size_t>(k)]];
        if (static_cast<size_t>(k) >= n.pos) n.pos = static_cast<size_t>(k) + 1;
        n.matched.push_back(n.requests[static_cast<size_t>(k)]);
        if (n.matched.size() > kMatchedKept) n.matched.pop_front();
        if (r.elapsed_us && r.duration_ms) {
            resp->value |= TQSIM_IO_DEVICE_TIME;
            resp->service_us = static_cast<uint32_t>(std::min<uint64_t>(*r.elapsed_us, ~0u));
            resp->duration_ms = *r.duration_ms;
        }
        if (options_.timed && r.elapsed_us) sleep_us = *r.elapsed_us;
        if (r.error) {
            resp->error = r.error;
        } else {
            resp->status = r.status;
            resp->host_status = static_cast<uint8_t>(r.host_status);
            resp->driver_status = static_cast<uint8_t>(r.driver_status & ~kDriverSense);
            resp->sense_len =
                static_cast<uint8_t>(std::min<size_t>(r.sense.size(), TQSIM_MAX_SENSE));
            if (resp->sense_len) memcpy(resp->sense, r.sense.data(), resp->sense_len);
            const uint32_t moved = std::min(Moved(r), req.dxfer_len);
            resp->delivered = moved;
            const bool in = r.direction != kDirOut && r.direction != kDirNone;
            if (in && !r.data_in.empty()) {
                memcpy(shm, r.data_in.data(), std::min<size_t>(r.data_in.size(), moved));
            }
        }
    }
    if (sleep_us) SleepUs(sleep_us);
}

bool Replayer::Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    bool ok = !diverged_;
    for (auto& kv : nodes_) {
        Node& n = kv.second;
        if (n.diverged) continue;
        size_t left = n.pos;
        while (left < n.requests.size() && options_.tolerant &&
               IsPoll(rec_.requests[n.requests[left]])) {
            ++left;
        }
        if (left >= n.requests.size()) continue;
        ok = false;
        const RecordedRequest& r = rec_.requests[n.requests[left]];
        std::string text = "tqusb-sim: " + options_.name + ": sg" + std::to_string(kv.first) +
                           ": the run ended before request " + std::to_string(r.number) +
                           " (line " + std::to_string(r.line) + "); " +
                           std::to_string(n.requests.size() - n.pos) + " of the " +
                           std::to_string(n.requests.size()) + " requests of sg" +
                           std::to_string(kv.first) + " did not come\n";
        text += "  expected  " + Describe(r.cdb, r.direction, r.length) + "\n";
        fputs(text.c_str(), report_);
    }
    fflush(report_);
    return ok;
}

}  // namespace tqsim
