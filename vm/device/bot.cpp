// SPDX-License-Identifier: MIT
#include "bot.h"

#include <algorithm>
#include <cstring>

#include "firmware.h"

namespace tqvm {
namespace {

uint32_t GetLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

constexpr uint8_t kRequestSense = 0x03;

// Fixed-format sense: ILLEGAL REQUEST, LOGICAL UNIT NOT SUPPORTED.
void LunNotSupportedSense(uint8_t sense[18]) {
    std::memset(sense, 0, 18);
    sense[0] = 0x70;
    sense[2] = 0x05;
    sense[7] = 10;
    sense[12] = 0x25;
}

}  // namespace

bool ParseCbw(const uint8_t* data, size_t size, Cbw* cbw) {
    if (size != kCbwSize || GetLe32(data) != kCbwSignature) return false;
    cbw->tag = GetLe32(data + 4);
    cbw->length = GetLe32(data + 8);
    if (cbw->length == 0) {
        cbw->dir = HostDir::kNone;
    } else {
        cbw->dir = (data[12] & 0x80) ? HostDir::kIn : HostDir::kOut;
    }
    cbw->lun = data[13] & 0x0F;
    cbw->cb_len = data[14] & 0x1F;
    std::memcpy(cbw->cb, data + 15, 16);
    return true;
}

void BuildCsw(uint32_t tag, uint32_t residue, uint8_t status, uint8_t out[kCswSize]) {
    PutLe32(out, kCswSignature);
    PutLe32(out + 4, tag);
    PutLe32(out + 8, residue);
    out[12] = status;
}

Intent VendorIntent(const uint8_t* cdb, size_t cdb_len) {
    Intent in;
    tqsim::Direction dir = tqsim::Direction::kNone;
    uint32_t length = 0;
    if (!tqsim::VendorDataPhase(cdb, cdb_len, &dir, &length)) return in;
    in.known = true;
    in.dir = length == 0                            ? HostDir::kNone
             : dir == tqsim::Direction::kFromDevice ? HostDir::kIn
                                                    : HostDir::kOut;
    in.length = length;
    return in;
}

BotServer::BotServer(Endpoints* eps, Handler handler, IntentOf intent)
    : eps_(eps), handler_(std::move(handler)), intent_(std::move(intent)) {}

bool BotServer::SendCsw(const Cbw& cbw, uint32_t residue, uint8_t status, uint64_t resets) {
    if (eps_->ResetCount() != resets) {
        ++stats_.dropped;
        return false;
    }
    uint8_t csw[kCswSize];
    BuildCsw(cbw.tag, residue, status, csw);
    if (eps_->WriteIn(csw, sizeof csw) != EpResult::kOk) {
        ++stats_.dropped;
        return false;
    }
    return true;
}

void BotServer::RefuseData(const Cbw& cbw) {
    if (cbw.dir == HostDir::kIn) eps_->HaltIn();
    if (cbw.dir == HostDir::kOut) eps_->HaltOut();
}

bool BotServer::ServeOne() {
    uint8_t block[512];
    size_t got = 0;
    const uint64_t before = eps_->ResetCount();
    if (eps_->ReadOut(block, sizeof block, &got) != EpResult::kOk) return false;
    Cbw cbw;
    if (!ParseCbw(block, got, &cbw)) {
        // Not a CBW: stall both pipes until the host resets the device.
        ++stats_.invalid_cbws;
        eps_->HaltIn();
        eps_->HaltOut();
        eps_->WaitForReset(before);
        return true;
    }
    ++stats_.cbws;
    const uint64_t resets = eps_->ResetCount();

    if (cbw.lun != 0 || cbw.cb_len < 1 || cbw.cb_len > 16) {
        RefuseData(cbw);
        LunNotSupportedSense(sense_);
        sense_len_ = 18;
        return SendCsw(cbw, cbw.length, kCswFailed, resets);
    }

    // The sense of a failed command belongs to the REQUEST SENSE right after it.
    if (cbw.cb[0] == kRequestSense && sense_len_ > 0 && cbw.dir == HostDir::kIn) {
        return SendSense(cbw, resets);
    }
    sense_len_ = 0;

    // The thirteen cases: where the device means to move data that the host
    // does not expect, or in the other direction, or more than the host
    // allows, it answers phase error and the host resets it.
    const Intent in = intent_(cbw.cb, cbw.cb_len);
    if (in.known && in.dir != HostDir::kNone && (cbw.dir != in.dir || in.length > cbw.length)) {
        ++stats_.phase_errors;
        RefuseData(cbw);
        return SendCsw(cbw, cbw.length, kCswPhaseError, resets);
    }
    return Execute(cbw, resets);
}

bool BotServer::SendSense(const Cbw& cbw, uint64_t resets) {
    const uint32_t n = std::min<uint32_t>(cbw.length, std::min<uint32_t>(cbw.cb[4], sense_len_));
    sense_len_ = 0;
    if (n > 0 && eps_->WriteIn(sense_, n) != EpResult::kOk) {
        ++stats_.dropped;
        return false;
    }
    if (n < cbw.length) eps_->HaltIn();
    return SendCsw(cbw, cbw.length - n, kCswPassed, resets);
}

bool BotServer::ReceiveData(const Cbw& cbw) {
    // Take all the host sends; what the device does not use counts in the
    // residue.
    size_t done = 0;
    while (done < cbw.length) {
        size_t n = 0;
        if (eps_->ReadOut(buffer_.data() + done, cbw.length - done, &n) != EpResult::kOk) {
            ++stats_.dropped;
            return false;
        }
        done += n;
        if (n == 0 || n % 512 != 0) break;  // a short packet ends the transfer
    }
    if (done < cbw.length) std::memset(buffer_.data() + done, 0, cbw.length - done);
    return true;
}

bool BotServer::Execute(const Cbw& cbw, uint64_t resets) {
    if (buffer_.size() < cbw.length) buffer_.resize(cbw.length);
    ScsiRequest req;
    req.cdb = cbw.cb;
    req.cdb_len = cbw.cb_len;
    req.dir = cbw.dir;
    req.length = cbw.length;
    if (cbw.dir == HostDir::kOut) {
        if (!ReceiveData(cbw)) return false;
        req.data_out = buffer_.data();
    } else if (cbw.dir == HostDir::kIn) {
        req.data_in = buffer_.data();
    }

    const ScsiReply reply = handler_(req);
    if (eps_->ResetCount() != resets) {
        ++stats_.dropped;
        return false;
    }
    const uint32_t delivered = std::min(reply.delivered, cbw.length);
    if (cbw.dir == HostDir::kIn) {
        if (delivered > 0 && eps_->WriteIn(buffer_.data(), delivered) != EpResult::kOk) {
            ++stats_.dropped;
            return false;
        }
        // Less than the host asked for: stall, so that the host stops
        // waiting for data even when the last packet was a full one.
        if (delivered < cbw.length) eps_->HaltIn();
    }
    return SendCsw(cbw, cbw.length - delivered, KeepSense(reply), resets);
}

uint8_t BotServer::KeepSense(const ScsiReply& reply) {
    if (reply.status == 0) return kCswPassed;
    std::memcpy(sense_, reply.sense, sizeof sense_);
    sense_len_ = reply.sense_len;
    if (sense_len_ == 0) {
        // A failure without sense: the host still asks for it.
        std::memset(sense_, 0, sizeof sense_);
        sense_[0] = 0x70;
        sense_[2] = 0x0B;  // ABORTED COMMAND
        sense_[7] = 10;
        sense_len_ = 18;
    }
    return kCswFailed;
}

}  // namespace tqvm
