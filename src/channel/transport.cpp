// SPDX-License-Identifier: MIT
// One vendor command through SG_IO, and the object's link latch.
//
// This file and src/connect are the only places that talk to the sg
// driver. The driver moves the data phase straight to or from the caller's
// buffer; nothing is copied here.
#include <scsi/sg.h>
#include <string.h>
#include <sys/ioctl.h>

#include "channel/commands.h"
#include "frame/internal.h"

namespace {

constexpr unsigned char kCdbLength = 16;
constexpr unsigned char kSenseLength = 32;

void BuildCdb(const TqUSB::_TRANSMIT_PACKET& packet, unsigned char cdb[kCdbLength]) {
    cdb[0] = packet.OpCode;
    cdb[1] = 0x07;
    cdb[2] = static_cast<unsigned char>(packet.Address >> 24);
    cdb[3] = static_cast<unsigned char>(packet.Address >> 16);
    cdb[4] = static_cast<unsigned char>(packet.Address >> 8);
    cdb[5] = static_cast<unsigned char>(packet.Address);
    cdb[6] = static_cast<unsigned char>(packet.DataTransferLength >> 24);
    cdb[7] = static_cast<unsigned char>(packet.DataTransferLength >> 16);
    cdb[8] = static_cast<unsigned char>(packet.DataTransferLength >> 8);
    cdb[9] = static_cast<unsigned char>(packet.DataTransferLength);
    memcpy(cdb + 10, packet.CmdParam, sizeof(packet.CmdParam));
}

// Callers clear a reply buffer before the command so that bytes the device
// does not deliver read as 0. The sg driver does not keep that promise by
// itself: it copies its whole bounce buffer back, so the bytes after a short
// delivery hold whatever that buffer held before, such as the reply of an
// earlier command on the same descriptor. The driver reports the shortfall
// in resid; those bytes are cleared here.
void ClearUndelivered(const sg_io_hdr_t& io) {
    if (io.resid > 0 && static_cast<unsigned int>(io.resid) <= io.dxfer_len &&
        io.dxferp != nullptr) {
        memset(static_cast<unsigned char*>(io.dxferp) + (io.dxfer_len - io.resid), 0,
               static_cast<size_t>(io.resid));
    }
}

}  // namespace

void PrepareServicePacket(TqUSB::_TRANSMIT_PACKET* pPacket, TqCommand command,
                          unsigned char nDirection, void* pBuffer, unsigned int nLength) {
    memset(pPacket, 0, sizeof(*pPacket));
    pPacket->OpCode = OPCODE_SERVICE;
    pPacket->DataDirection = nDirection;
    pPacket->pDataBuffer = pBuffer;
    pPacket->DataTransferLength = nLength;
    pPacket->CmdParam[0] = command.group;
    pPacket->CmdParam[1] = command.command;
}

unsigned char TqUSB::xTransmitToDevice(unsigned char nLevel, _TRANSMIT_PACKET* pPacket) {
    if (m_hDevice == -1) {
        return 0;
    }
    if (pPacket->DataDirection == 1 && pPacket->DataTransferLength > DEFAULT_SIZE_BLUK_READ) {
        TQ_LOG(nLevel,
               "[MsdcTqHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_READ");
        return 0;
    }
    if (pPacket->DataDirection == 0 && pPacket->DataTransferLength > DEFAULT_SIZE_BLUK_WRITE) {
        TQ_LOG(nLevel,
               "[MsdcTqHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_WRITE");
        return 0;
    }

    unsigned char cdb[kCdbLength];
    unsigned char sense[kSenseLength];
    BuildCdb(*pPacket, cdb);

    sg_io_hdr_t io;
    memset(&io, 0, sizeof(io));
    io.interface_id = 'S';
    if (pPacket->DataDirection == 1) {
        io.dxfer_direction = SG_DXFER_FROM_DEV;
    } else if (pPacket->DataDirection == 0) {
        io.dxfer_direction = SG_DXFER_TO_DEV;
    }
    io.cmd_len = kCdbLength;
    io.mx_sb_len = kSenseLength;
    io.dxfer_len = pPacket->DataTransferLength;
    io.dxferp = pPacket->pDataBuffer;
    io.cmdp = cdb;
    io.sbp = sense;
    // Seconds to milliseconds in unsigned 32-bit arithmetic: large values
    // wrap, as the field is 32 bits wide.
    io.timeout = static_cast<unsigned int>(m_nTimeOut) * 1000u;

    if (ioctl(m_hDevice, SG_IO, &io) < 0) {
        TQ_LOG(nLevel, "[MsdcTqHost] xTransmitToDevice: SG_IO ioctl error");
        m_bOkLastDevCtrl = 0;
    } else if (io.dxfer_direction == SG_DXFER_FROM_DEV) {
        ClearUndelivered(io);
    }
    TQ_LOG(nLevel, "xTransmitToDevice: m_bOkLastDevCtrl = %d", m_bOkLastDevCtrl);
    return m_bOkLastDevCtrl;
}
