// SPDX-License-Identifier: MIT
// The raw loop of the benchmarks: one vendor command through SG_IO, built
// from the device protocol alone (16-byte block, byte 1 = 0x07, address and
// length big-endian), to measure the library and the rig against.
#pragma once

#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace bench {

// Sends one command; true when the driver carried it out. `io` receives
// the completed header when the caller wants its result fields.
inline bool RawSgIo(int fd, uint8_t opcode, uint32_t address, uint32_t length, uint8_t p0,
                    uint8_t p1, bool from_device, void* data, unsigned int timeout_ms,
                    sg_io_hdr_t* io = nullptr) {
    uint8_t cdb[16] = {opcode,
                       0x07,
                       static_cast<uint8_t>(address >> 24),
                       static_cast<uint8_t>(address >> 16),
                       static_cast<uint8_t>(address >> 8),
                       static_cast<uint8_t>(address),
                       static_cast<uint8_t>(length >> 24),
                       static_cast<uint8_t>(length >> 16),
                       static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length),
                       p0,
                       p1,
                       0,
                       0,
                       0,
                       0};
    uint8_t sense[32];
    sg_io_hdr_t local{};
    sg_io_hdr_t& h = io != nullptr ? *io : local;
    h = sg_io_hdr_t{};
    h.interface_id = 'S';
    h.dxfer_direction = from_device ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    h.cmd_len = sizeof(cdb);
    h.mx_sb_len = sizeof(sense);
    h.dxfer_len = length;
    h.dxferp = data;
    h.cmdp = cdb;
    h.sbp = sense;
    h.timeout = timeout_ms;
    return ioctl(fd, SG_IO, &h) == 0;
}

}  // namespace bench
