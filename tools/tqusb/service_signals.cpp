// SPDX-License-Identifier: MIT
#include "service_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace tqcli {
namespace {

// The watch of the one service bracket that is open at a time.
struct Watch {
    sigset_t signals;     // SIGINT and SIGTERM, unless ignored
    sigset_t saved_mask;  // of the talking thread, before the bracket
    int signal_fd = -1;
    int stop[2] = {-1, -1};  // the bracket closes: a byte on stop[1]
    pthread_t thread;
    std::atomic<int> pending{0};  // the first signal, delivered at the end
};
Watch g_watch;

void Say(const char* text) {
    ssize_t n = write(2, text, std::strlen(text));
    (void)n;
}

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Ends the process by `sig` in this thread, as the signal's disposition
// says: the handler that removes a temporary output file first, or the
// default action, which ends every thread with 128 + `sig`.
[[noreturn]] void EndBy(int sig) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // a handler that came back
}

extern "C" void* WatchService(void*) {
    Watch& w = g_watch;
    double deadline = 0;
    for (;;) {
        int timeout = -1;
        if (w.pending.load() != 0) {
            double left = deadline - Now();
            if (left <= 0) {
                char text[128];
                std::snprintf(text, sizeof text,
                              "tqusb: the device service did not end within %d s; stopping "
                              "with it unfinished\n",
                              kServiceGraceSeconds);
                Say(text);
                EndBy(w.pending.load());
            }
            timeout = static_cast<int>(left * 1000) + 1;
        }
        struct pollfd fds[2] = {{w.signal_fd, POLLIN, 0}, {w.stop[0], POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0) continue;  // EINTR; the deadline is checked again
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo si;
            if (read(w.signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                int sig = static_cast<int>(si.ssi_signo);
                if (w.pending.load() != 0) EndBy(sig);  // asked twice: at once
                w.pending.store(sig);
                deadline = Now() + kServiceGraceSeconds;
                char text[160];
                std::snprintf(text, sizeof text,
                              "\ntqusb: ending the device service first (at most %d s; press "
                              "Ctrl-C again to stop at once)\n",
                              kServiceGraceSeconds);
                Say(text);
            }
        }
        if (fds[1].revents != 0) return nullptr;
    }
}

void CloseWatchFiles() {
    Watch& w = g_watch;
    for (int* fd : {&w.signal_fd, &w.stop[0], &w.stop[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

}  // namespace

ServiceSignals::ServiceSignals() {
    Watch& w = g_watch;
    w.pending.store(0);
    // An ignored signal stays out: blocked, it would be kept pending (the
    // kernel drops an ignored signal only while it is not blocked), and
    // the watcher would obey what the tool was told to ignore.
    sigemptyset(&w.signals);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN)
            sigaddset(&w.signals, sig);
    }
    if (sigisemptyset(&w.signals)) return;
    // Blocked before the watcher starts, which inherits the mask: from now
    // on the two signals reach the process only through signal_fd.
    pthread_sigmask(SIG_BLOCK, &w.signals, &w.saved_mask);
    w.signal_fd = signalfd(-1, &w.signals, SFD_CLOEXEC);
    watching_ = w.signal_fd >= 0 && pipe2(w.stop, O_CLOEXEC) == 0 &&
                pthread_create(&w.thread, nullptr, WatchService, nullptr) == 0;
    if (!watching_) {
        // Without a watcher a signal acts at once, as outside a service.
        CloseWatchFiles();
        pthread_sigmask(SIG_SETMASK, &w.saved_mask, nullptr);
    }
}

ServiceSignals::~ServiceSignals() {
    if (!watching_) return;
    Watch& w = g_watch;
    const char stop = 1;
    ssize_t n = write(w.stop[1], &stop, 1);
    (void)n;
    pthread_join(w.thread, nullptr);
    CloseWatchFiles();
    // A signal that came after the watcher stopped acts here, and one that
    // the watcher took acts now: the handler that removes a temporary
    // output file, or the default action (exit status 128 + signal).
    pthread_sigmask(SIG_SETMASK, &w.saved_mask, nullptr);
    int sig = w.pending.load();
    if (sig != 0) raise(sig);
}

}  // namespace tqcli
