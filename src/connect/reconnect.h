// SPDX-License-Identifier: MIT
// What a service asks of the connection when a request of its own failed
// (src/connect/connect.cpp).
#pragma once

#include "tqusb.h"

// Connects the object again to its own sg index, only while the node there
// is the very plug-in of the device it held (another plug-in, even of the
// same device, was power-cycled and is not the conversation it had). 1 on
// success: the link latch is set again, the semaphore kept. 0: the object
// holds no node (the device went away, or it is not known which device the
// object held).
unsigned char ReconnectOwnNode(TqUSB* pDevice);
