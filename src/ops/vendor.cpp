// SPDX-License-Identifier: MIT
// Vendor data commands: get-data (request, wait, fetch) and set-data, each
// with a one-byte command code, each a service. The data block is dumped
// to the trace before the exit line on every path.
#include <unistd.h>

#include "channel/commands.h"
#include "handover.h"
#include "internal.h"

namespace {

int GetBody(TqUSB* pDevice, unsigned char nCommand, void* pBuffer, unsigned int nLength) {
    TqUSB::_TRANSMIT_PACKET packet;
    PrepareServicePacket(&packet, CMD_VENDOR_GET_REQUEST, 1, pBuffer, nLength);
    packet.CmdParam[2] = nCommand;
    if (!pDevice->xTransmitToDevice(kLevelPublic, &packet)) {
        return 0;
    }
    // Fetched only once the device said "finished" in a clean exchange, as
    // the result of a call.
    while (!pDevice->xxServiceIsFinish()) {
        if (!pDevice->m_bOkLastDevCtrl) {
            return 0;
        }
        usleep(HandOver::kWorkPollPauseUs);
    }
    // The fetch is the request's own packet with the next command byte.
    packet.CmdParam[1] = CMD_VENDOR_GET_FETCH.command;
    return pDevice->xTransmitToDevice(kLevelPublic, &packet) ? 1 : 0;
}

int SetBody(TqUSB* pDevice, unsigned char nCommand, void* pBuffer, unsigned int nLength) {
    TqUSB::_TRANSMIT_PACKET packet;
    PrepareServicePacket(&packet, CMD_VENDOR_SET, 0, pBuffer, nLength);
    packet.CmdParam[2] = nCommand;
    return pDevice->xTransmitToDevice(kLevelPublic, &packet) ? 1 : 0;
}

}  // namespace

int TqUSB::VenderCmd_GetData(unsigned char nCommand, void* pBuffer, unsigned int nLength) {
    TQ_LOG(kLevelPublic, "=> VenderCmd_GetData");
    int nResult = 0;
    if (xServiceOpen()) {
        nResult = GetBody(this, nCommand, pBuffer, nLength);
        xServiceClose();
    }
    DumpData(pBuffer, nLength);
    TQ_LOG(kLevelPublic, "<= VenderCmd_GetData = %d", nResult);
    return nResult;
}

int TqUSB::VenderCmd_SetData(unsigned char nCommand, void* pBuffer, unsigned int nLength) {
    TQ_LOG(kLevelPublic, "=> VenderCmd_SetData");
    int nResult = 0;
    if (xServiceOpen()) {
        nResult = SetBody(this, nCommand, pBuffer, nLength);
        xServiceClose();
    }
    DumpData(pBuffer, nLength);
    TQ_LOG(kLevelPublic, "<= VenderCmd_SetData = %d", nResult);
    return nResult;
}

extern "C" {

int TqUSB_VenderCmd_GetData(int nHandle, unsigned char nCommand, void* pBuffer,
                            unsigned int nLength) {
    TqUSB* pDevice = DeviceForHandle(nHandle);
    return pDevice != nullptr ? pDevice->VenderCmd_GetData(nCommand, pBuffer, nLength) : 0;
}

int TqUSB_VenderCmd_SetData(int nHandle, unsigned char nCommand, void* pBuffer,
                            unsigned int nLength) {
    TqUSB* pDevice = DeviceForHandle(nHandle);
    return pDevice != nullptr ? pDevice->VenderCmd_SetData(nCommand, pBuffer, nLength) : 0;
}

}  // extern "C"
