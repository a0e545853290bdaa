// SPDX-License-Identifier: MIT
// The benchmark binary's observer of the interposer's definitions of malloc,
// ioctl, scandir and the rest (tests/support/interpose.h): it counts the
// heap blocks taken and the ioctl requests (see counters.h).
#include "counters.h"

#include <scsi/sg.h>

#include "interpose.h"

namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_allocations_scandir{0};
std::atomic<uint64_t> g_sg_io{0};
std::atomic<uint64_t> g_ioctl_other{0};
std::atomic<uint64_t> g_from_library{0};
std::atomic<int> g_null_fd{-1};

// Every ioctl is counted, also those made while another interposed call
// is under way.
bool Before(interpose::Call& c) {
    if (c.fn != interpose::Fn::kIoctl) {
        return false;
    }
    if (interpose::FromLibrary(c.caller)) {
        g_from_library.fetch_add(1, std::memory_order_relaxed);
    }
    if (c.request != SG_IO) {
        g_ioctl_other.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    g_sg_io.fetch_add(1, std::memory_order_relaxed);
    if (c.fd == g_null_fd.load(std::memory_order_relaxed)) {
        c.result = 0;
        return true;
    }
    return false;
}

// Each request counts, also one that failed.
void Allocated(const void*) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (interpose::CurrentZone() == interpose::Zone::kScandir) {
        g_allocations_scandir.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

const interpose::Observer interpose::kObserver = {Before, nullptr, Allocated, nullptr};

namespace bench {

Counts Snapshot() {
    Counts c;
    c.allocations = g_allocations.load();
    c.allocations_scandir = g_allocations_scandir.load();
    c.ioctl_sg_io = g_sg_io.load();
    c.ioctl_other = g_ioctl_other.load();
    c.ioctl_from_library = g_from_library.load();
    return c;
}

Counts operator-(const Counts& a, const Counts& b) {
    Counts c;
    c.allocations = a.allocations - b.allocations;
    c.allocations_scandir = a.allocations_scandir - b.allocations_scandir;
    c.ioctl_sg_io = a.ioctl_sg_io - b.ioctl_sg_io;
    c.ioctl_other = a.ioctl_other - b.ioctl_other;
    c.ioctl_from_library = a.ioctl_from_library - b.ioctl_from_library;
    return c;
}

void SetNullDevice(int fd) {
    g_null_fd = fd;
}

}  // namespace bench
