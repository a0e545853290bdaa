// SPDX-License-Identifier: MIT
// A configfs USB gadget with one FunctionFS function: one interface of the
// mass-storage class (SCSI transparent command set, Bulk-Only Transport)
// with a bulk IN and a bulk OUT endpoint, bound to a UDC such as dummy_hcd's
// "dummy_udc.0".
//
// Order matters to FunctionFS: descriptors and strings go to ep0 first, the
// endpoint files (ep1 = bulk IN, ep2 = bulk OUT, by descriptor order) are
// opened next, and only then is the UDC name written; written earlier the
// bind fails. ep0 events (enable, disable, setup requests) are served by a
// thread of their own, so that a Bulk-Only reset or a port reset is seen
// while the transport thread is blocked in a transfer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "bot.h"

namespace tqvm {

struct GadgetConfig {
    std::string name;  // gadget directory and FunctionFS instance name
    std::string udc;   // e.g. "dummy_udc.0"
    std::string serial = "TQ0000000001";
    std::string manufacturer = "TQCHIP";
    std::string product = "TQ40517 MSDC";
    uint16_t vendor_id = 0x1d6b;
    uint16_t product_id = 0x0104;
    // bcdDevice: without it the gadget framework reports the kernel's version
    uint16_t device_release = 0x0100;
};

class FfsGadget : public Endpoints {
  public:
    explicit FfsGadget(GadgetConfig config);
    ~FfsGadget() override;

    // Creates the configfs gadget, mounts FunctionFS, writes descriptors and
    // strings, opens the endpoints and starts the ep0 thread.
    bool Create(std::string* error);
    // Attaches the gadget to its UDC (plug) or detaches it (unplug).
    bool Bind(std::string* error);
    bool Unbind(std::string* error);
    bool Bound() const { return bound_; }

    EpResult ReadOut(uint8_t* data, size_t size, size_t* got) override;
    EpResult WriteIn(const uint8_t* data, size_t size) override;
    void HaltIn() override;
    void HaltOut() override;
    uint64_t ResetCount() const override { return resets_.load(); }
    void WaitForReset(uint64_t seen) override;
    // Waits until the reset count differs from `seen` or `timeout_us` passes;
    // true when a reset came.
    bool WaitForResetFor(uint64_t seen, uint64_t timeout_us);

    struct Events {
        uint64_t enable = 0, disable = 0, setup = 0, bot_reset = 0, get_max_lun = 0;
    };
    Events events() const;

  private:
    void Ep0Loop();
    void CountReset();
    void WaitEnabled();

    GadgetConfig config_;
    std::string gadget_dir_;
    std::string mount_dir_;
    int ep0_ = -1;
    int ep_in_ = -1;
    int ep_out_ = -1;
    bool bound_ = false;
    std::thread ep0_thread_;
    std::atomic<uint64_t> resets_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool enabled_ = false;
    Events events_;
};

}  // namespace tqvm
