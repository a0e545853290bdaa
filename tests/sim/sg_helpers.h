// SPDX-License-Identifier: MIT
// Raw SG_IO requests for the simulator's own tests: what a client of the
// sg driver sends, without the library.
#pragma once

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "raw_sg.h"  // tests/support

namespace sgtest {

struct Result {
    int rc = 0;
    int err = 0;
    sg_io_hdr_t hdr{};
    std::vector<uint8_t> data;
    uint8_t sense[64] = {};
};

// A vendor command block: op, 0x07, address and length big-endian, params.
inline std::vector<uint8_t> Vendor(uint8_t op, uint32_t address, uint32_t length, uint8_t p0 = 0,
                                   uint8_t p1 = 0, uint8_t p2 = 0) {
    std::vector<uint8_t> cdb(tqtest::kVendorCdbSize);
    tqtest::VendorCdb(cdb.data(), op, address, length, p0, p1, p2);
    return cdb;
}
inline std::vector<uint8_t> TagQuery() {
    return Vendor(0xC5, 0, 4, 0xFF, 0x02);
}
inline std::vector<uint8_t> Service(uint8_t cmd) {
    return Vendor(0xC5, 0, 16, 0xFF, cmd);
}
constexpr uint8_t kIsLock = 0x03, kIsFinish = 0x04, kLock = 0x05, kUnlock = 0x06;

// Sends `cdb` with a data phase of `length` bytes (`out` for SG_DXFER_TO_DEV,
// else a buffer filled with `fill` that the device writes into).
inline Result Send(int fd, const std::vector<uint8_t>& cdb, int dir, uint32_t length,
                   const std::vector<uint8_t>& out = {}, unsigned timeout_ms = 20000,
                   uint8_t mx_sb_len = 32, uint8_t fill = 0) {
    Result r;
    r.data.assign(length, fill);
    if (dir == SG_DXFER_TO_DEV) {
        for (size_t i = 0; i < out.size() && i < length; ++i) r.data[i] = out[i];
    }
    memset(r.sense, 0xEE, sizeof(r.sense));
    r.rc = tqtest::SubmitSgIo(fd, cdb.data(), cdb.size(), dir, r.data.data(), length, timeout_ms,
                              r.sense, mx_sb_len, &r.hdr);
    r.err = r.rc < 0 ? errno : 0;
    r.hdr.cmdp = nullptr;  // the block lived only for the call
    return r;
}

inline Result In(int fd, const std::vector<uint8_t>& cdb, uint32_t length) {
    return Send(fd, cdb, SG_DXFER_FROM_DEV, length);
}

// Answer byte of a _SERVICE_STATUS reply (byte 8), -1 if the reply is not
// a good 16-byte one with Size 16.
inline int Answer(const Result& r) {
    if (r.rc != 0 || r.hdr.status != 0 || r.data.size() != 16 || r.data[0] != 16) return -1;
    return r.data[8];
}

inline std::string Tag(const Result& r) {
    return std::string(r.data.begin(), r.data.end());
}

inline int OpenSg(int sg, int flags = O_RDWR) {
    return open(("/dev/sg" + std::to_string(sg)).c_str(), flags);
}

}  // namespace sgtest
