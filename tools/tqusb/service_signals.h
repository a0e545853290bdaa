// SPDX-License-Identifier: MIT
// Ctrl-C and SIGTERM while a device service runs: the service ends first
// (it gives back the device's lock and semaphore), then the signal ends the
// tool as it would have at once. A second signal ends it at once.
#pragma once

namespace tqcli {

class ServiceSignals {
  public:
    ServiceSignals();
    ~ServiceSignals();  // delivers a signal that came meanwhile
    ServiceSignals(const ServiceSignals&) = delete;
    ServiceSignals& operator=(const ServiceSignals&) = delete;
};

}  // namespace tqcli
