// SPDX-License-Identifier: MIT
// Device memory at any address, length and alignment.
//
// Every transfer starts at a multiple of 4 and carries at most 0x10000
// bytes. A partial first word and a final one or two bytes go through a
// 4-byte scratch word; everything else moves straight between the caller's
// buffer and the device. Memory access opens no service.
#include <string.h>

#include "channel/commands.h"
#include "internal.h"

namespace {

constexpr unsigned int kChunk = 0x10000;

unsigned int Min(unsigned int a, unsigned int b) {
    return a < b ? a : b;
}

bool Transfer(TqUSB* pDevice, TqUSB::_TRANSMIT_PACKET* pPacket, unsigned int nAddress,
              void* pBuffer, unsigned int nLength) {
    pPacket->Address = nAddress;
    pPacket->pDataBuffer = pBuffer;
    pPacket->DataTransferLength = nLength;
    return pDevice->xTransmitToDevice(kLevelPublic, pPacket) != 0;
}

bool ReadBody(TqUSB* pDevice, unsigned int nAddress, unsigned int nLength, unsigned char* pBuffer) {
    TqUSB::_TRANSMIT_PACKET packet;
    memset(&packet, 0, sizeof(packet));
    packet.OpCode = OPCODE_MEM_READ;
    packet.DataDirection = 1;
    unsigned char scratch[4];

    unsigned int nOffset = nAddress % 4;
    if (nOffset != 0) {
        if (!Transfer(pDevice, &packet, nAddress - nOffset, scratch, 4)) {
            return false;
        }
        unsigned int n = Min(4 - nOffset, nLength);
        // A count of 0 may come with a null buffer; memcpy must not see it.
        if (n != 0) {
            memcpy(pBuffer, scratch + nOffset, n);
        }
        pBuffer += n;
        nAddress += n;
        nLength -= n;
    }
    while (nLength >= 3) {
        unsigned int n = Min(nLength, kChunk);
        if (!Transfer(pDevice, &packet, nAddress, pBuffer, n)) {
            return false;
        }
        pBuffer += n;
        nAddress += n;
        nLength -= n;
    }
    if (nLength > 0) {
        // One or two bytes: the shortest read the device takes is 2 bytes.
        if (!Transfer(pDevice, &packet, nAddress, scratch, 2)) {
            return false;
        }
        memcpy(pBuffer, scratch, nLength);
    }
    return true;
}

bool WriteBody(TqUSB* pDevice, unsigned int nAddress, unsigned int nLength,
               const unsigned char* pBuffer) {
    TqUSB::_TRANSMIT_PACKET packet;
    memset(&packet, 0, sizeof(packet));
    packet.OpCode = OPCODE_MEM_WRITE;
    unsigned char scratch[4];

    unsigned int nOffset = nAddress % 4;
    if (nOffset != 0) {
        // Merge the bytes into the word around them, then write it whole.
        unsigned int nWord = nAddress - nOffset;
        if (!pDevice->Read(nWord, 4, scratch)) {
            return false;
        }
        unsigned int n = Min(4 - nOffset, nLength);
        if (n != 0) {
            memcpy(scratch + nOffset, pBuffer, n);
        }
        if (!Transfer(pDevice, &packet, nWord, scratch, 4)) {
            return false;
        }
        pBuffer += n;
        nAddress += n;
        nLength -= n;
    }
    while (nLength >= 3) {
        unsigned int n = Min(nLength, kChunk);
        // The transport only reads the data buffer of a transfer to the device.
        if (!Transfer(pDevice, &packet, nAddress, const_cast<unsigned char*>(pBuffer), n)) {
            return false;
        }
        pBuffer += n;
        nAddress += n;
        nLength -= n;
    }
    if (nLength > 0) {
        if (!pDevice->Read(nAddress, 4, scratch)) {
            return false;
        }
        memcpy(scratch, pBuffer, nLength);
        if (!Transfer(pDevice, &packet, nAddress, scratch, 4)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int TqUSB::Read(unsigned int nAddress, unsigned int nLength, void* pBuffer) {
    TQ_LOG(kLevelPublic, "=> Read");
    int nResult = 0;
    if (m_hDevice != -1 &&
        ReadBody(this, nAddress, nLength, static_cast<unsigned char*>(pBuffer))) {
        nResult = 1;
    }
    TQ_LOG(kLevelPublic, "<= Read = %d", nResult);
    return nResult;
}

int TqUSB::Write(unsigned int nAddress, unsigned int nLength, void* pBuffer) {
    TQ_LOG(kLevelPublic, "=> Write");
    int nResult = 0;
    if (m_hDevice != -1 &&
        WriteBody(this, nAddress, nLength, static_cast<const unsigned char*>(pBuffer))) {
        nResult = 1;
    }
    TQ_LOG(kLevelPublic, "<= Write = %d", nResult);
    return nResult;
}

extern "C" {

int TqUSB_MemoryRead(int nHandle, unsigned int nAddress, unsigned int nLength, void* pBuffer) {
    TqUSB* pDevice = DeviceForHandle(nHandle);
    return pDevice != nullptr ? pDevice->Read(nAddress, nLength, pBuffer) : 0;
}

int TqUSB_MemoryWrite(int nHandle, unsigned int nAddress, unsigned int nLength, void* pBuffer) {
    TqUSB* pDevice = DeviceForHandle(nHandle);
    return pDevice != nullptr ? pDevice->Write(nAddress, nLength, pBuffer) : 0;
}

}  // extern "C"
