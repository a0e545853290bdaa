// SPDX-License-Identifier: MIT
#include "service_signals.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace tqcli {
namespace {

const int kDeferred[2] = {SIGINT, SIGTERM};
struct sigaction g_previous[2];
volatile sig_atomic_t g_pending = 0;

void Restore() {
    for (int i = 0; i < 2; ++i) sigaction(kDeferred[i], &g_previous[i], nullptr);
}

extern "C" void Defer(int sig) {
    if (g_pending != 0) {
        // Asked twice: end now, as without a service.
        Restore();
        raise(sig);
        return;
    }
    g_pending = sig;
    static const char kNote[] =
        "\ntqusb: ending the device service first (press Ctrl-C again to stop at once)\n";
    ssize_t n = write(2, kNote, sizeof(kNote) - 1);
    (void)n;
}

}  // namespace

ServiceSignals::ServiceSignals() {
    g_pending = 0;
    for (int i = 0; i < 2; ++i) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = Defer;
        // A request to the device in flight goes on; the library's waits
        // are short and wake up on their own.
        sa.sa_flags = SA_RESTART;
        sigaction(kDeferred[i], &sa, &g_previous[i]);
    }
}

ServiceSignals::~ServiceSignals() {
    Restore();
    if (g_pending != 0) {
        // Whatever was there before runs now: the default action (exit
        // status 128 + signal) or the handler that removes a partial file.
        raise(g_pending);
    }
}

}  // namespace tqcli
