// SPDX-License-Identifier: MIT
// Which device an object holds, and the checks that keep it with that
// device when it connects again (src/connect/identity.cpp).
#pragma once

#include "tqusb.h"

// What the next ConnectToDevice(int) of an object must find at the node:
// any device (a connection the application asked for), the very plug-in
// it held (a reconnection inside a service, the rescan at its own index),
// or, after a replug, its device by serial in the USB port it held.
enum class Expect : unsigned char { kAny, kSamePlugIn, kSameSerialAndPort };

// The steps of ConnectToDevice(int) for sgN, around the node's open and
// its tag query.
enum class ConnectGate : unsigned char { kGo, kNoRecord, kOtherDevice };
// Before the open: takes a record for the object (false: the table is
// full), notes which USB device sits at sgN now, and checks it against
// what the object expects (kOtherDevice: not its device; nothing is opened).
ConnectGate BeginConnect(const TqUSB* pDevice, int nSgIndex);
// After the tag matched: true when the node is still the device seen
// before the open and the one expected; then it is recorded as the
// object's device.
bool AdmitDevice(const TqUSB* pDevice, int nSgIndex);

// Sets what the object's next connection must find; BeginConnect uses it up.
void ExpectDevice(const TqUSB* pDevice, Expect eExpect);
// True when the object's record knows its USB device (bus, port path and
// device number of its last connection).
bool HasIdentity(const TqUSB* pDevice);
// The node of the rescan: the object's own index while the same plug-in is
// there, else, for a device with a serial, the one present node that shows
// the serial, in the port the device held, and that no other object holds.
// -1 when there is none; `pExpect` says what its connection must check.
// `pnPresent` marks the present sg indexes.
int FindOwnDevice(const TqUSB* pDevice, const int* pnPresent, Expect* pExpect);

// Gives the object's record back; called by its destructor.
void ForgetDevice(const TqUSB* pDevice);
// True when another connected object of this process holds sgN.
bool HeldByOtherObject(const TqUSB* pDevice, int nSgIndex);
