// SPDX-License-Identifier: MIT
// Remote procedure calls: function lookup by name and calls with an
// argument buffer that the device refills with its results. Both run as a
// service and write no trace lines of their own.
#include <string.h>
#include <unistd.h>

#include "channel/commands.h"
#include "handover.h"
#include "internal.h"

namespace {

// The length of a name with its terminating zero, kept above the
// transport's limit when it does not fit 32 bits.
unsigned int NameTransferLength(const char* pszName) {
    size_t n = strlen(pszName) + 1;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(n);
}

unsigned int LookUp(TqUSB* pDevice, const char* pszName) {
    TqUSB::_TRANSMIT_PACKET packet;
    PrepareServicePacket(&packet, CMD_PROC_NAME, 0, const_cast<char*>(pszName),
                         NameTransferLength(pszName));
    if (!pDevice->xTransmitToDevice(kLevelPublic, &packet)) {
        return 0;
    }
    unsigned char word[4] = {0, 0, 0, 0};
    PrepareServicePacket(&packet, CMD_PROC_ADDR, 1, word, sizeof(word));
    if (!pDevice->xTransmitToDevice(kLevelPublic, &packet)) {
        return 0;
    }
    return LoadLe32(word);
}

int CallBody(TqUSB* pDevice, unsigned int nAddress, void* pBuffer, unsigned int nLength) {
    TqUSB::_TRANSMIT_PACKET packet;
    PrepareServicePacket(&packet, CMD_CALL, 0, pBuffer, nLength);
    packet.Address = nAddress;
    if (!pDevice->xTransmitToDevice(kLevelPublic, &packet)) {
        return 0;
    }
    // The result is fetched only once the device said "finished" in a clean
    // exchange. After a failed request the function may still run: the
    // close waits for it, the result is never fetched.
    while (!pDevice->xxServiceIsFinish()) {
        if (!pDevice->m_bOkLastDevCtrl) {
            return 0;
        }
        usleep(HandOver::kWorkPollPauseUs);
    }
    PrepareServicePacket(&packet, CMD_CALL_RESULT, 1, pBuffer, nLength);
    packet.Address = nAddress;
    return pDevice->xTransmitToDevice(kLevelPublic, &packet) ? 1 : 0;
}

}  // namespace

unsigned int TqUSB::GetProcAddress(const char* pszName) {
    if (!xServiceOpen()) {
        return 0;
    }
    unsigned int nAddress = LookUp(this, pszName);
    xServiceClose();
    return nAddress;
}

int TqUSB::Call(unsigned int nAddress, void* pBuffer, unsigned int nLength) {
    if (!xServiceOpen()) {
        return 0;
    }
    int nResult = CallBody(this, nAddress, pBuffer, nLength);
    xServiceClose();
    return nResult;
}

extern "C" {

unsigned int TqUSB_GetProcAddress(int nHandle, const char* pszName) {
    TqUSB* pDevice = DeviceForHandle(nHandle);
    return pDevice != nullptr ? pDevice->GetProcAddress(pszName) : 0;
}

int TqUSB_Call(int nHandle, unsigned int nAddress, void* pBuffer, unsigned int nLength) {
    TqUSB* pDevice = DeviceForHandle(nHandle);
    return pDevice != nullptr ? pDevice->Call(nAddress, pBuffer, nLength) : 0;
}

}  // extern "C"
