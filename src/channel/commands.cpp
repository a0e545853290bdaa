// SPDX-License-Identifier: MIT
// The command block of a vendor command, and the service-group packets.
#include "channel/commands.h"

#include <string.h>

// Turns a packet into the 16-byte block that TransmitRequest passes to SgSubmit. For a service
// command PrepareServicePacket fills the packet first, so its group and command bytes land in
// cdb[10] and cdb[11]. A length of 0x10000 becomes 00 01 00 00 in bytes 6 to 9.
void BuildCdb(const TqUSB::_TRANSMIT_PACKET& packet, unsigned char cdb[16]) {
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
    // CmdParam must stay within six bytes; a longer array would write past cdb[15].
    memcpy(cdb + 10, packet.CmdParam, sizeof(packet.CmdParam));
}

void PrepareServicePacket(TqUSB::_TRANSMIT_PACKET* pPacket, TqCommand command,
                          unsigned char nDirection, void* pBuffer, unsigned int nLength) {
    // Clearing comes first, so Address and the other parameters go out as zero.
    memset(pPacket, 0, sizeof(*pPacket));
    pPacket->OpCode = OPCODE_SERVICE;
    pPacket->DataDirection = nDirection;
    pPacket->pDataBuffer = pBuffer;
    pPacket->DataTransferLength = nLength;
    pPacket->CmdParam[0] = command.group;
    pPacket->CmdParam[1] = command.command;
}
