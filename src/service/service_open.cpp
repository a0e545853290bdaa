// SPDX-License-Identifier: MIT
// Opening and closing a service: the device's named semaphore across the
// processes of the host, and the device's own service lock.
//
// The open recovers from an application that stopped in the middle of a
// service: when the semaphore stays taken while the device reports no
// service running, it goes on without it; a device lock left behind is
// released; and after a minute of waiting the object is rescanned.
//
// Waiters are served in the order they came; a holder of the library that
// died is known by the kernel's lock, never by a pid; and the semaphore's
// value never goes above 1 (src/os/host_event.h, docs/concurrency.md). The
// numbers of waiting are the hand-over policy (src/handover.h).
#include <unistd.h>

#include "connect/connect.h"
#include "handover.h"
#include "internal.h"
#include "os/host_event.h"

namespace {

// Gives back a semaphore this service holds; never a null one.
void PostEvent(sem_t* pEvent) {
    if (pEvent != nullptr) {
        HostEventRelease(pEvent);
    }
}

// An object without a semaphore (its connection could neither open nor
// create it) tries once more under its name before a service. Without a
// name (never connected), without a node, or without success, no service
// can be opened.
bool EnsureEvent(TqUSB* pDevice) {
    if (pDevice->m_hEvent == nullptr && pDevice->m_szEventName[0] != '\0') {
        HostEventTrust eTrust;
        pDevice->m_hEvent = HostEventOpen(pDevice->m_szEventName, pDevice->m_hDevice, &eTrust);
    }
    return pDevice->m_hEvent != nullptr;
}

enum class Phase1 { kTaken, kForced, kFailed };

// Phase 1: the semaphore, with idle checks and the rescan after a minute.
// Each wait of at most 100 ms waits for this object's turn in the queue of
// the semaphore's waiters, then for the semaphore itself (docs/concurrency.md).
// An idle check counts as a strike only when the device reports no service
// running and no process of the library holds the semaphore; the third
// strike in a row claims it. A holder of the library that died in its
// service is known at once (the kernel dropped its lock): then one idle
// check that finds the device idle is enough, and it is made at every wait
// until then. A failed rescan gives back nothing: this call took nothing.
Phase1 AcquireEvent(TqUSB* pDevice) {
    int nBudget = HandOver::kWaitsBeforeRescan;
    int nIdle = HandOver::kWaitsBetweenIdleChecks;
    int nStrikes = 0;
    for (;;) {
        if (!EnsureEvent(pDevice)) {
            TQ_LOG(kLevelService, "[MsdcTqHost] xServiceOpen: No semaphore!");
            return Phase1::kFailed;
        }
        HostEventStep eStep = HostEventWait(pDevice->m_hEvent, pDevice->m_hDevice);
        if (eStep == kEventTaken) {
            return Phase1::kTaken;
        }
        if (nBudget > 0) {
            --nBudget;
        } else {
            TQ_LOG(kLevelService, "[MsdcTqHost] xServiceOpen(): Bk still running 1 min!");
            if (!pDevice->ConnectToDevice()) {
                TQ_LOG(kLevelService, "[MsdcTqHost] xServiceOpen(): Connect is broken! - 0");
                if (pDevice->m_hEvent != nullptr) {
                    HostEventCancel(pDevice->m_hEvent);
                }
                return Phase1::kFailed;
            }
            nBudget = HandOver::kWaitsBeforeRescan;
        }
        if (nIdle > 0 && eStep != kEventHolderDead) {
            --nIdle;
            continue;
        }
        bool bFinished = pDevice->xxServiceIsFinish() != 0;
        HostEventHolder eHolder = HostEventHolderGone(pDevice->m_hEvent);
        nIdle = HandOver::kWaitsBetweenIdleChecks;
        if (!bFinished || eHolder == kHolderAlive) {
            nStrikes = 0;
            continue;
        }
        if (eHolder == kHolderUnknown && ++nStrikes < HandOver::kForcingStrikes) {
            continue;
        }
        nStrikes = 0;
        if (HostEventClaim(pDevice->m_hEvent)) {
            TQ_LOG(kLevelService,
                   "[MsdcTqHost] xServiceOpen: Maybe some AP is broken, Force Event is Signal.");
            return Phase1::kForced;
        }
    }
}

// After a failed request the object is connected again to its own device
// (see ReconnectOwnNode) before anything else is sent: every answer on a
// broken link would be thrown away, and a command whose answer is lost may
// still have acted. A reconnection that keeps failing ends the attempts
// (HandOver::kReconnections).

// A CMD_LOCK whose request failed may have been granted: the lock can only
// be this service's, since this process holds the service, so it is given
// back once the link works again. Otherwise the next open would find it
// left behind.
void SettleLockRequest(TqUSB* pDevice) {
    for (int n = 0; n < HandOver::kReconnections && ReconnectOwnNode(pDevice); ++n) {
        const bool bHeld = pDevice->xxServiceIsLock() != 0;
        if (pDevice->m_bOkLastDevCtrl && bHeld) {
            pDevice->xxServiceUnLock();
        }
        if (pDevice->m_bOkLastDevCtrl) {
            break;
        }
    }
}

// Phases 2 and 3: a lock left behind, then the device lock. On failure
// the caller gives back the semaphore that phase 1 took. A failed request
// ends the open at once; the object is connected again to its own device
// for the next operation.
unsigned char AcquireDeviceLock(TqUSB* pDevice) {
    // A link that broke before this service (a failed memory request, an
    // idle check of phase 1) is restored before the first command.
    if (!pDevice->m_bOkLastDevCtrl && !ReconnectOwnNode(pDevice)) {
        TQ_LOG(kLevelService, "[MsdcTqHost] xServiceOpen: Connect is broken! - 1");
        return 0;
    }
    bool bHeld = false;
    for (int nPauses = 0;; ++nPauses) {
        const bool bFinished = pDevice->xxServiceIsFinish() != 0;
        bHeld = pDevice->m_bOkLastDevCtrl && bFinished && pDevice->xxServiceIsLock() != 0;
        if (!pDevice->m_bOkLastDevCtrl) {
            TQ_LOG(kLevelService, "[MsdcTqHost] xServiceOpen: Connect is broken! - 1");
            ReconnectOwnNode(pDevice);
            return 0;
        }
        if (!bHeld || nPauses == HandOver::kLeftLockPauses) {
            break;
        }
        usleep(HandOver::kShortPauseUs);
    }
    bHeld = pDevice->xxServiceIsLock() != 0;
    if (pDevice->m_bOkLastDevCtrl && bHeld) {
        TQ_LOG(kLevelService,
               "[MsdcTqHost] xServiceOpen: Maybe some AP is broken, Terminate last service.");
        pDevice->xxServiceUnLock();
    }
    if (!pDevice->m_bOkLastDevCtrl) {
        TQ_LOG(kLevelService, "[MsdcTqHost] xServiceOpen: Connect is broken! - 1");
        ReconnectOwnNode(pDevice);
        return 0;
    }

    for (int nAttempt = 1;; ++nAttempt) {
        if (pDevice->xxServiceLock()) {
            return 1;
        }
        if (!pDevice->m_bOkLastDevCtrl) {
            TQ_LOG(kLevelService, "[MsdcTqHost] xServiceOpen: Connect is broken! - 2");
            SettleLockRequest(pDevice);
            return 0;
        }
        if (nAttempt == HandOver::kLockAttempts) {
            TQ_LOG(kLevelService, "[MsdcTqHost] xServiceOpen: Terminate last service is failed!");
            return 0;
        }
        usleep(HandOver::kShortPauseUs);
    }
}

}  // namespace

unsigned char TqUSB::xServiceOpen() {
    TQ_LOG(kLevelService, "=> xServiceOpen");
    unsigned char nResult = 0;
    if (AcquireEvent(this) != Phase1::kFailed) {
        nResult = AcquireDeviceLock(this);
        if (!nResult) {
            PostEvent(m_hEvent);
        }
    }
    TQ_LOG(kLevelService, "<= xServiceOpen = %d", nResult);
    return nResult;
}

unsigned char TqUSB::xServiceClose() {
    TQ_LOG(kLevelService, "=> xServiceClose");
    unsigned char nResult = 0;
    int nBudget = HandOver::kClosePolls;
    bool bBroken = false;
    int nReconnections = 0;
    for (;;) {
        if (!m_bOkLastDevCtrl) {
            // A request of this service failed: what it asked for may have
            // run, or still run. The lock is given back only once the
            // device, reached again, reports the work finished; without the
            // device nothing is sent, and its own lock keeps guarding it.
            TQ_LOG(kLevelService, "[MsdcTqHost] xServiceClose(): Device is not available!");
            bBroken = true;
            if (nReconnections == HandOver::kReconnections || !ReconnectOwnNode(this)) {
                break;
            }
            ++nReconnections;
        }
        const unsigned char bFinished = xxServiceIsFinish();
        if (!m_bOkLastDevCtrl) {
            continue;
        }
        if (bFinished) {
            const unsigned char nUnlock = xxServiceUnLock();
            if (!m_bOkLastDevCtrl) {
                continue;  // its answer was lost: ask again once reconnected
            }
            nResult = bBroken ? 0 : nUnlock;
            break;
        }
        usleep(HandOver::kClosePauseUs);
        if (nBudget == 0) {
            TQ_LOG(kLevelService, "[MsdcTqHost] xServiceClose(): Bk still running 1 min!");
            nBudget = HandOver::kClosePolls;
        } else {
            --nBudget;
        }
    }
    PostEvent(m_hEvent);
    TQ_LOG(kLevelService, "<= xServiceClose = %d", nResult);
    return nResult;
}
