// SPDX-License-Identifier: MIT
// What the rest of the library asks of the connection beside the
// TqUSB::ConnectToDevice methods (src/connect/connect.cpp).
#pragma once

#include "tqusb.h"

// Gives back everything a connection set up: the object's record of its
// device, its semaphore (whatever it held or waited for; the name stays, so
// that the other processes keep sharing that semaphore) and its node. The
// object's destructor ends with it.
void Disconnect(TqUSB* pDevice);

// What a service asks when a request of its own failed: connects the
// object again to its own sg index, only while the node there
// is the very plug-in of the device it held (another plug-in, even of the
// same device, was power-cycled and is not the conversation it had). 1 on
// success: the link latch is set again, the semaphore kept. 0: the object
// holds no node (the device went away, or it is not known which device the
// object held).
unsigned char ReconnectOwnNode(TqUSB* pDevice);
