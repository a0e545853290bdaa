// SPDX-License-Identifier: MIT
// The record layouts are part of the library's binary interface: an
// application compiled against an older header must still find every field
// where it was. Checked at compile time for the architecture being built.
#include <cstddef>
#include <type_traits>

#include "tqusb.h"

using Packet = TqUSB::_TRANSMIT_PACKET;

static_assert(std::is_standard_layout<Packet>::value, "packet must stay a plain record");
static_assert(offsetof(Packet, OpCode) == 0);
static_assert(offsetof(Packet, DataDirection) == 1);
static_assert(offsetof(_DEVICE_HANDLE_INFO, nHandle) == 0);
static_assert(offsetof(_DEVICE_HANDLE_INFO, nSgIndex) == 4);
static_assert(sizeof(DeviceHandleList) == MAX_DEVICES * sizeof(_DEVICE_HANDLE_INFO));
static_assert(MAX_DEVICES == 26);
static_assert(sizeof(TqUSB::m_szEventName) == 30);
static_assert(sizeof(szDbgSavePath) == 256);
static_assert(std::has_virtual_destructor<TqUSB>::value);

#if defined(__i386__)
static_assert(offsetof(Packet, pDataBuffer) == 4);
static_assert(offsetof(Packet, DataTransferLength) == 8);
static_assert(offsetof(Packet, Address) == 12);
static_assert(offsetof(Packet, CmdParam) == 16);
static_assert(sizeof(Packet) == 24);
// The vtable pointer comes first, then the members in declaration order.
static_assert(offsetof(TqUSB, m_nDevIndex) == 4);
static_assert(offsetof(TqUSB, m_hDevice) == 8);
static_assert(offsetof(TqUSB, m_hEvent) == 12);
static_assert(offsetof(TqUSB, m_nTimeOut) == 16);
static_assert(offsetof(TqUSB, m_bOkLastDevCtrl) == 20);
static_assert(offsetof(TqUSB, m_szEventName) == 21);
static_assert(sizeof(TqUSB) == 52);
static_assert(offsetof(_DEVICE_HANDLE_INFO, Device) == 8);
static_assert(sizeof(_DEVICE_HANDLE_INFO) == 60);
#elif defined(__x86_64__)
static_assert(offsetof(Packet, pDataBuffer) == 8);
static_assert(offsetof(Packet, DataTransferLength) == 16);
static_assert(offsetof(Packet, Address) == 20);
static_assert(offsetof(Packet, CmdParam) == 24);
static_assert(sizeof(Packet) == 32);
static_assert(offsetof(TqUSB, m_nDevIndex) == 8);
static_assert(offsetof(TqUSB, m_hDevice) == 12);
static_assert(offsetof(TqUSB, m_hEvent) == 16);
static_assert(offsetof(TqUSB, m_nTimeOut) == 24);
static_assert(offsetof(TqUSB, m_bOkLastDevCtrl) == 28);
static_assert(offsetof(TqUSB, m_szEventName) == 29);
static_assert(sizeof(TqUSB) == 64);
static_assert(offsetof(_DEVICE_HANDLE_INFO, Device) == 8);
static_assert(sizeof(_DEVICE_HANDLE_INFO) == 72);
#else
#error "layout not recorded for this architecture"
#endif

int main() { return 0; }
