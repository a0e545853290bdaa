// SPDX-License-Identifier: MIT
// One vendor command through SG_IO without the library, built from the
// device protocol alone: a 16-byte block, byte 1 = 0x07, address and length
// big-endian, then the parameter bytes. The simulator's tests and the
// benchmarks' raw loops send their requests with it; it allocates nothing,
// so that a raw loop costs what the driver costs.
#pragma once

#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace tqtest {

constexpr size_t kVendorCdbSize = 16;

inline void VendorCdb(uint8_t cdb[kVendorCdbSize], uint8_t op, uint32_t address, uint32_t length,
                      uint8_t p0 = 0, uint8_t p1 = 0, uint8_t p2 = 0) {
    // clang-format off
    const uint8_t block[kVendorCdbSize] = {
        op, 0x07,
        static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
        static_cast<uint8_t>(address >> 8),  static_cast<uint8_t>(address),
        static_cast<uint8_t>(length >> 24),  static_cast<uint8_t>(length >> 16),
        static_cast<uint8_t>(length >> 8),   static_cast<uint8_t>(length),
        p0, p1, p2, 0, 0, 0};
    // clang-format on
    for (size_t i = 0; i < kVendorCdbSize; ++i) cdb[i] = block[i];
}

// The request header of one command block with a data phase of `length`
// bytes at `data` in direction `dir` (SG_DXFER_*); every other field 0.
inline sg_io_hdr_t SgIoHeader(const uint8_t* cdb, size_t cdb_len, int dir, void* data,
                              uint32_t length, unsigned timeout_ms, uint8_t* sense,
                              uint8_t mx_sb_len) {
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.dxfer_direction = dir;
    hdr.cmd_len = static_cast<unsigned char>(cdb_len);
    hdr.mx_sb_len = mx_sb_len;
    hdr.dxfer_len = length;
    hdr.dxferp = length ? data : nullptr;
    hdr.cmdp = const_cast<uint8_t*>(cdb);
    hdr.sbp = sense;
    hdr.timeout = timeout_ms;
    return hdr;
}

// Sends that request through SG_IO. `hdr` receives the completed header;
// the result is the ioctl's.
inline int SubmitSgIo(int fd, const uint8_t* cdb, size_t cdb_len, int dir, void* data,
                      uint32_t length, unsigned timeout_ms, uint8_t* sense, uint8_t mx_sb_len,
                      sg_io_hdr_t* hdr) {
    *hdr = SgIoHeader(cdb, cdb_len, dir, data, length, timeout_ms, sense, mx_sb_len);
    return ioctl(fd, SG_IO, hdr);
}

// One vendor command with its data phase; true when the driver carried it
// out. `io` receives the completed header when the caller wants its result
// fields.
inline bool VendorSgIo(int fd, uint8_t op, uint32_t address, uint32_t length, uint8_t p0,
                       uint8_t p1, bool from_device, void* data, unsigned timeout_ms,
                       sg_io_hdr_t* io = nullptr) {
    uint8_t cdb[kVendorCdbSize];
    VendorCdb(cdb, op, address, length, p0, p1);
    uint8_t sense[32];
    sg_io_hdr_t local;
    return SubmitSgIo(fd, cdb, sizeof(cdb), from_device ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV, data,
                      length, timeout_ms, sense, sizeof(sense), io != nullptr ? io : &local) == 0;
}

}  // namespace tqtest
