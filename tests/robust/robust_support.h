// SPDX-License-Identifier: MIT
// Support of the robustness tests: child processes with a deadline, the
// count of open descriptors, and a device link that replaces its device
// object once the object's link latch is clear.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

#include "process.h"  // tests/support
#include "timing.h"   // tests/support
#include "tqsim_control.h"
#include "tqusb.h"

namespace robust {

using tqtest::Clock;
using tqtest::CountFds;
using tqtest::ReapWithin;
using tqtest::SecondsSince;

// Runs `body` in a child process and returns its pid. The child ends with
// _exit(body()), so that no destructor of the parent's objects runs in it:
// a device object's destructor unlinks the device's semaphore name, which
// must not happen while other processes still use it.
using tqtest::Spawn;

// A device object for one sg index that connects again when a failed
// request has cleared its link latch (a successful connection sets it), and
// is replaced by a fresh object only when that does not work. A replaced
// object's node is closed and its semaphore closed without unlinking the
// name, which other processes still use.
class Link {
  public:
    explicit Link(int sg) : sg_(sg) {}
    ~Link() { Drop(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // A connected object with its latch set, or null after `attempts`
    // failed connections.
    TqUSB* Get(int attempts = 50) {
        if (dev_ != nullptr && dev_->m_bOkLastDevCtrl && dev_->m_hDevice != -1) {
            return dev_;
        }
        if (dev_ != nullptr && dev_->ConnectToDevice(sg_) && dev_->m_bOkLastDevCtrl) {
            ++connections_;
            return dev_;
        }
        for (int i = 0; i < attempts; ++i) {
            Discard();
            dev_ = new TqUSB;
            if (dev_->ConnectToDevice(sg_) && dev_->m_bOkLastDevCtrl) {
                ++connections_;
                return dev_;
            }
        }
        Discard();
        return nullptr;
    }

    // Ends the link for good: the destructor closes the node and closes
    // and unlinks the semaphore, as at the end of a process.
    void Drop() {
        delete dev_;
        dev_ = nullptr;
    }

    int connections() const { return connections_; }

  private:
    void Discard() {
        if (dev_ == nullptr) {
            return;
        }
        if (dev_->m_hDevice != -1) {
            close(dev_->m_hDevice);
            dev_->m_hDevice = -1;
        }
        delete dev_;
        dev_ = nullptr;
    }

    int sg_;
    TqUSB* dev_ = nullptr;
    int connections_ = 0;
};

// A small deterministic generator (the tests fix their seeds).
class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
    uint8_t Byte() { return static_cast<uint8_t>(Next() >> 24); }

  private:
    uint64_t s_;
};

}  // namespace robust
