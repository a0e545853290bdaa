// SPDX-License-Identifier: MIT
// One vendor command through SG_IO, and the object's link latch.
//
// The request goes to the driver through the seam of os/sg.h. The
// driver moves the data phase straight to or from the caller's buffer;
// nothing is copied here.
#include "channel/transport.h"

#include <string.h>

#include "channel/commands.h"
#include "internal.h"
#include "os/sg.h"

namespace {

// Callers clear a reply buffer before the command so that bytes the device
// does not deliver read as 0. The sg driver does not keep that promise by
// itself: it copies its whole bounce buffer back, so the bytes after a short
// delivery hold whatever that buffer held before, such as the reply of an
// earlier command on the same descriptor. The driver reports the shortfall
// in resid; those bytes are cleared here.
void ClearUndelivered(const SgResult& r, void* pBuffer, unsigned int nLength) {
    if (r.nResid > 0 && static_cast<unsigned int>(r.nResid) <= nLength && pBuffer != nullptr) {
        memset(static_cast<unsigned char*>(pBuffer) + (nLength - r.nResid), 0,
               static_cast<size_t>(r.nResid));
    }
}

// A completed request whose command did not end cleanly: any category but
// good (a SCSI status other than GOOD, sense, a host or driver error), or a
// data phase that did not move every byte. The sense key, ASC and ASCQ of
// fixed (0x70, 0x71) and descriptor (0x72, 0x73) format sense are named
// when sense arrived.
bool CommandFailed(const SgResult& r, unsigned int nLength, unsigned char nLevel) {
    const unsigned char* pSense = r.sense;
    const bool bFailed =
        SgCategoryOf(r) != tqhost::kSgGood || !tqhost::SgMovedAll(nLength, r.nResid);
    if (bFailed) {
        unsigned int nKey = 0, nAsc = 0, nAscq = 0;
        bool bSense = false;
        const unsigned int nSense = r.nSenseLen;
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
                   r.nStatus, r.nHost, r.nDriver, r.nResid, nKey, nAsc, nAscq);
        } else {
            TQ_LOG(nLevel,
                   "[MsdcTqHost] xTransmitToDevice: command failed: status 0x%02x host 0x%02x "
                   "driver 0x%02x resid %d",
                   r.nStatus, r.nHost, r.nDriver, r.nResid);
        }
    }
    return bFailed;
}

}  // namespace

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

    unsigned char cdb[kSgCdbLength];
    BuildCdb(*pPacket, cdb);
    SgDirection eDirection = kSgDirectionUnset;
    if (pPacket->DataDirection == 1) {
        eDirection = kSgFromDevice;
    } else if (pPacket->DataDirection == 0) {
        eDirection = kSgToDevice;
    }
    // Seconds to milliseconds in unsigned 32-bit arithmetic: large values
    // wrap, as the field is 32 bits wide.
    const unsigned int nTimeoutMs = static_cast<unsigned int>(pDevice->m_nTimeOut) * 1000u;
    SgResult result;
    SgSubmit(pDevice->m_hDevice, cdb, eDirection, pPacket->pDataBuffer, pPacket->DataTransferLength,
             nTimeoutMs, &result);

    bool bDone = false;
    if (SgCategoryOf(result) == tqhost::kSgOsError) {
        // The link is gone (an unplugged device answers ENODEV) or the
        // driver refused the request: the latch falls until the next
        // successful connection.
        TQ_LOG(nLevel, "[MsdcTqHost] xTransmitToDevice: SG_IO ioctl error");
        pDevice->m_bOkLastDevCtrl = 0;
    } else {
        if (eDirection == kSgFromDevice) {
            ClearUndelivered(result, pPacket->pDataBuffer, pPacket->DataTransferLength);
        }
        // One refused or cut-short command fails its transfer but leaves
        // the link as it was: the next command may well succeed.
        bDone = !CommandFailed(result, pPacket->DataTransferLength, nLevel);
    }
    TQ_LOG(nLevel, "xTransmitToDevice: m_bOkLastDevCtrl = %d", pDevice->m_bOkLastDevCtrl);
    return bDone;
}

unsigned char TqUSB::xTransmitToDevice(unsigned char nLevel, _TRANSMIT_PACKET* pPacket) {
    const bool bDone = TransmitRequest(this, nLevel, pPacket);
    return bDone && m_bOkLastDevCtrl ? 1 : 0;
}
