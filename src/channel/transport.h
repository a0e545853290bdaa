// SPDX-License-Identifier: MIT
// The transport's request for the connection's own tag query.
#pragma once

#include "tqusb.h"

// One request through SG_IO with its whole outcome judged: true when the
// driver carried it out, the command ended with GOOD status and no host or
// driver error, and every byte of the data phase moved. A failed ioctl
// clears the link latch; the latch is not otherwise looked at, so the
// connection's own tag query works with the latch down.
bool TransmitRequest(TqUSB* pDevice, unsigned char nLevel, TqUSB::_TRANSMIT_PACKET* pPacket);
