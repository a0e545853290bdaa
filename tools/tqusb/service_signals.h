// SPDX-License-Identifier: MIT
// Ctrl-C and SIGTERM while a device service runs: the service is given
// kServiceGraceSeconds to end (it gives back the device's lock and
// semaphore), then the signal ends the tool as it would have at once, also
// when the service has not ended by then. A second signal ends it at once.
//
// Meanwhile the two signals are blocked in the thread that talks to the
// device, and a watcher thread takes them. A handler run in the talking
// thread would interrupt an SG_IO request in flight: the sg driver gives
// up waiting for it (the device still carries it out) and, with
// SA_RESTART, the kernel sends the request again, so a device function
// could run twice; without SA_RESTART the library sees a failed request.
// Ending the process cuts the request once, and nothing repeats it.
#pragma once

namespace tqcli {

constexpr int kServiceGraceSeconds = 5;

class ServiceSignals {
  public:
    ServiceSignals();
    ~ServiceSignals();  // delivers a signal that came meanwhile
    ServiceSignals(const ServiceSignals&) = delete;
    ServiceSignals& operator=(const ServiceSignals&) = delete;

  private:
    bool watching_ = false;
};

}  // namespace tqcli
