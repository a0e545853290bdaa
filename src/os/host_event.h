// SPDX-License-Identifier: MIT
// The device semaphore shared by every process of the host, as one device
// object holds it. The file, its record and its locks are the host's
// contract (common/tqusb_host.h); docs/concurrency.md tells the rules.
//
// A device object's m_hEvent points at a handle of this layer (never at a
// sem_t of the C library). Three files keep it:
// - host_event_file.cpp: opening, creating and trusting the file, and the
//   table of handles;
// - host_event_wait.cpp: the value word in the layout of the 32-bit glibc
//   sem_t, waited on and posted as glibc does;
// - host_event_queue.cpp: the queue that serves waiters in turn, the
//   locks, the holder record and the claim of a semaphore whose holder is
//   gone.
#pragma once

#include <semaphore.h>

// How an existing semaphore file was found.
enum HostEventTrust {
    kEventTrusted,   // used
    kEventReplaced,  // writable by users without access to the device: replaced (as root)
    kEventRefused,   // likewise, but it cannot be replaced: the node lock alone serves
};

// Opens the semaphore of the name for the device behind nNodeFd, or
// creates it: the device node's group, a mode no wider than the node's, and
// the node's access list. A file that someone without access to the device
// could have written or planted is not used (see HostEventTrust). Null
// when no handle can be had.
sem_t* HostEventOpen(const char* pszName, int nNodeFd, HostEventTrust* peTrust);
// Gives back whatever the handle holds or waits for, and frees it.
void HostEventClose(sem_t* pEvent);

// One step of the wait for the service: at most 100 ms.
enum HostEventStep {
    kEventTaken,       // the service is this object's
    kEventWaiting,     // not yet
    kEventHolderDead,  // its turn, but the holder of the semaphore died in its service
};
HostEventStep HostEventWait(sem_t* pEvent, int nNodeFd);

// What an idle check knows of the holder of a semaphore taken elsewhere.
enum HostEventHolder {
    kHolderAlive,    // a process of the library holds it, or this waiter's turn has not come
    kHolderUnknown,  // no process of the library holds it: a program of another implementation may
    kHolderDead,     // the recorded holder died in its service
};
HostEventHolder HostEventHolderGone(sem_t* pEvent);

// Takes the service without the semaphore's token, after an idle check
// found its holder gone. False when that no longer holds.
bool HostEventClaim(sem_t* pEvent);

// Gives the service back (or, without one held, posts the semaphore).
void HostEventRelease(sem_t* pEvent);
// Leaves the wait without the service.
void HostEventCancel(sem_t* pEvent);

// The object opened its node anew (a reconnection inside a service): the
// node lock moves to the new descriptor.
void HostEventNodeReopened(sem_t* pEvent, int nNodeFd);
