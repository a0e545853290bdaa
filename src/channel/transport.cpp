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
// The driver byte of driver_status; the bits above it are suggestions.
constexpr unsigned int kDriverMask = 0x0F;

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

// A completed request whose command did not end cleanly: a SCSI status
// other than GOOD, a host or driver error, or a data phase that did not
// move every byte. The sense key, ASC and ASCQ of fixed (0x70, 0x71) and
// descriptor (0x72, 0x73) format sense are named when sense arrived.
bool CommandFailed(const sg_io_hdr_t& io, const unsigned char* pSense, unsigned char nLevel) {
    const bool bFailed = io.status != 0 || io.masked_status != 0 || io.host_status != 0 ||
                         (io.driver_status & kDriverMask) != 0 ||
                         (io.dxfer_len != 0 && io.resid != 0);
    if (bFailed) {
        unsigned int nKey = 0, nAsc = 0, nAscq = 0;
        bool bSense = false;
        const unsigned int nSense = io.sb_len_wr < kSenseLength ? io.sb_len_wr : kSenseLength;
        const unsigned int nFormat = nSense > 0 ? (pSense[0] & 0x7Fu) : 0;
        if ((nFormat == 0x70 || nFormat == 0x71) && nSense >= 3) {
            nKey = pSense[2] & 0x0Fu;
            nAsc = nSense > 12 ? pSense[12] : 0;
            nAscq = nSense > 13 ? pSense[13] : 0;
            bSense = true;
        } else if ((nFormat == 0x72 || nFormat == 0x73) && nSense >= 2) {
            nKey = pSense[1] & 0x0Fu;
            nAsc = nSense > 2 ? pSense[2] : 0;
            nAscq = nSense > 3 ? pSense[3] : 0;
            bSense = true;
        }
        if (bSense) {
            TQ_LOG(nLevel,
                   "[MsdcTqHost] xTransmitToDevice: command failed: status 0x%02x host 0x%02x "
                   "driver 0x%02x resid %d sense %x/%02x/%02x",
                   io.status, io.host_status, io.driver_status, io.resid, nKey, nAsc, nAscq);
        } else {
            TQ_LOG(nLevel,
                   "[MsdcTqHost] xTransmitToDevice: command failed: status 0x%02x host 0x%02x "
                   "driver 0x%02x resid %d",
                   io.status, io.host_status, io.driver_status, io.resid);
        }
    }
    return bFailed;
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

bool TransmitRequest(TqUSB* pDevice, unsigned char nLevel, TqUSB::_TRANSMIT_PACKET* pPacket) {
    if (pDevice->m_hDevice == -1) {
        return false;
    }
    if (pPacket->DataDirection == 1 && pPacket->DataTransferLength > DEFAULT_SIZE_BLUK_READ) {
        TQ_LOG(nLevel,
               "[MsdcTqHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_READ");
        return false;
    }
    if (pPacket->DataDirection == 0 && pPacket->DataTransferLength > DEFAULT_SIZE_BLUK_WRITE) {
        TQ_LOG(nLevel,
               "[MsdcTqHost] xTransmitToDevice: DataTransferLength exceed DEFAULT_SIZE_BLUK_WRITE");
        return false;
    }

    unsigned char cdb[kCdbLength];
    unsigned char sense[kSenseLength];
    memset(sense, 0, sizeof(sense));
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
    io.timeout = static_cast<unsigned int>(pDevice->m_nTimeOut) * 1000u;

    bool bDone = false;
    if (ioctl(pDevice->m_hDevice, SG_IO, &io) < 0) {
        // The link is gone (an unplugged device answers ENODEV) or the
        // driver refused the request: the latch falls until the next
        // successful connection.
        TQ_LOG(nLevel, "[MsdcTqHost] xTransmitToDevice: SG_IO ioctl error");
        pDevice->m_bOkLastDevCtrl = 0;
    } else {
        if (io.dxfer_direction == SG_DXFER_FROM_DEV) {
            ClearUndelivered(io);
        }
        // One refused or cut-short command fails its transfer but leaves
        // the link as it was: the next command may well succeed.
        bDone = !CommandFailed(io, sense, nLevel);
    }
    TQ_LOG(nLevel, "xTransmitToDevice: m_bOkLastDevCtrl = %d", pDevice->m_bOkLastDevCtrl);
    return bDone;
}

unsigned char TqUSB::xTransmitToDevice(unsigned char nLevel, _TRANSMIT_PACKET* pPacket) {
    const bool bDone = TransmitRequest(this, nLevel, pPacket);
    return bDone && m_bOkLastDevCtrl ? 1 : 0;
}
