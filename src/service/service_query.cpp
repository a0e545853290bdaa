// SPDX-License-Identifier: MIT
// The four service control queries: one command each, answering the low
// byte of the device's Result word.
#include "channel/commands.h"
#include "internal.h"

namespace {

// Each wrapper hands its command and log texts to RunQuery, which sends one packet through
// xTransmitToDevice and reads the answer from a status block on its own stack. A failed transfer
// and an answer with the wrong size word both give 0, the same value as a plain "no" from the
// device. That is why the open and close loops look at m_bOkLastDevCtrl besides the answer.
struct QueryText {
    const char* pszEntry;
    const char* pszExit;
    const char* pszSizeMismatch;
};

unsigned char RunQuery(TqUSB* pDevice, TqCommand command, const QueryText& text) {
    // Zeroed first, so a transfer that reports success without filling the block fails the size
    // test below.
    _SERVICE_STATUS status = {};
    TqUSB::_TRANSMIT_PACKET packet;
    PrepareServicePacket(&packet, command, 1, status.bytes, kServiceStatusLength);
    TQ_LOG(kLevelQuery, "%s", text.pszEntry);

    if (pDevice->xTransmitToDevice(kLevelQuery, &packet)) {
        if (LoadLe32(status.bytes + kServiceStatusSizeOffset) == kServiceStatusLength) {
            uint32_t nResult = LoadLe32(status.bytes + kServiceStatusResultOffset);
            TQ_LOG(kLevelQuery, text.pszExit, static_cast<int>(nResult));
            // Only the low byte survives: a Result of 0x100 is logged as 256 but returned as 0.
            return static_cast<unsigned char>(nResult);
        }
        TQ_LOG(kLevelQuery, "%s", text.pszSizeMismatch);
    }
    TQ_LOG(kLevelQuery, text.pszExit, 0);
    return 0;
}

}  // namespace

unsigned char TqUSB::xxServiceLock() {
    return RunQuery(this, CMD_LOCK,
                    {"=> xxServiceLock", "<= xxServiceLock = %d",
                     "[MsdcTqHost] xServiceLock(): Size not match!"});
}

unsigned char TqUSB::xxServiceUnLock() {
    return RunQuery(this, CMD_UNLOCK,
                    {"=> xxServiceUnLock", "<= xxServiceUnLock = %d",
                     "[MsdcTqHost] xServiceUnLock(): Size not match!"});
}

unsigned char TqUSB::xxServiceIsLock() {
    return RunQuery(this, CMD_IS_LOCK,
                    {"=> xxServiceIsLock", "<= xxServiceIsLock = %d",
                     "[MsdcTqHost] xServiceIsLock(): Size not match!"});
}

unsigned char TqUSB::xxServiceIsFinish() {
    return RunQuery(this, CMD_IS_FINISH,
                    {"=> xxServiceIsFinish", "<= xxServiceIsFinish = %d",
                     "[MsdcTqHost] xServiceIsFinish(): Size not match!"});
}
