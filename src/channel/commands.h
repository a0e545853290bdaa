// SPDX-License-Identifier: MIT
// The vendor command set of the device: operation codes, the service
// groups and commands, and the reply layouts.
#pragma once

#include <cstdint>

#include "tqusb.h"

#define OPCODE_MEM_READ 0xC3
#define OPCODE_MEM_WRITE 0xC4
#define OPCODE_SERVICE 0xC5

// Largest data phase of one command in each direction.
#define DEFAULT_SIZE_BLUK_READ 0x10000u
#define DEFAULT_SIZE_BLUK_WRITE 0x10000u

// Each command is its pair (CmdParam[0], CmdParam[1]).
struct TqCommand {
    unsigned char group;
    unsigned char command;
};

constexpr TqCommand CMD_GET_TAG = {0xFF, 0x02};
constexpr TqCommand CMD_IS_LOCK = {0xFF, 0x03};
constexpr TqCommand CMD_IS_FINISH = {0xFF, 0x04};
constexpr TqCommand CMD_LOCK = {0xFF, 0x05};
constexpr TqCommand CMD_UNLOCK = {0xFF, 0x06};
constexpr TqCommand CMD_PROC_NAME = {0x01, 0x01};
constexpr TqCommand CMD_PROC_ADDR = {0x01, 0x02};
constexpr TqCommand CMD_CALL = {0x01, 0x03};
constexpr TqCommand CMD_CALL_RESULT = {0x01, 0x04};
constexpr TqCommand CMD_VENDOR_GET_REQUEST = {0x02, 0x01};
constexpr TqCommand CMD_VENDOR_GET_FETCH = {0x02, 0x02};
constexpr TqCommand CMD_VENDOR_SET = {0x02, 0x03};

// The device tag, in the order the device sends it.
constexpr unsigned char kDeviceTag[4] = {'T', 'Q', 'M', 'B'};
constexpr unsigned int kTagLength = 4;

// Reply of the four service control commands. Numbers are little-endian.
struct _SERVICE_STATUS {
    unsigned char bytes[16];
};
constexpr unsigned int kServiceStatusLength = 16;
constexpr unsigned int kServiceStatusSizeOffset = 0;
constexpr unsigned int kServiceStatusResultOffset = 8;

inline uint32_t LoadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Clears the packet and fills in a service-group command.
void PrepareServicePacket(TqUSB::_TRANSMIT_PACKET* pPacket, TqCommand command,
                          unsigned char nDirection, void* pBuffer, unsigned int nLength);

// The 16-byte command block of a packet: byte 0 the operation code, byte 1
// 0x07, bytes 2-5 the address and 6-9 the length (big-endian), 10-15 the
// parameters. Used by the transport and by enumeration's probe.
void BuildCdb(const TqUSB::_TRANSMIT_PACKET& packet, unsigned char cdb[16]);
