// SPDX-License-Identifier: MIT
// Counters at the library's boundary, kept by the observer of the functions
// that this benchmark binary defines in place of the C library's (the
// interposer of tests/support): the dynamic linker resolves libtqusb's calls
// of malloc, ioctl and scandir to the executable first, so each call is
// counted here and then passed on to the next definition (the simulator's
// preload layer for ioctl, the C library for the rest).
#pragma once

#include <atomic>
#include <cstdint>

namespace bench {

struct Counts {
    uint64_t allocations = 0;          // malloc, calloc, realloc, memalign family
    uint64_t allocations_scandir = 0;  // of those, made inside scandir
    uint64_t ioctl_sg_io = 0;          // ioctl(SG_IO)
    uint64_t ioctl_other = 0;          // every other ioctl request
    uint64_t ioctl_from_library = 0;   // ioctl calls whose caller lies in libtqusb
};

// A snapshot of the counters of this process (all threads).
Counts Snapshot();
Counts operator-(const Counts& a, const Counts& b);

// While set, ioctl(SG_IO) on this descriptor completes at once without
// reaching any device: the data phase is left as it is and every result
// field reads 0. Used to measure the library's own cost per call.
void SetNullDevice(int fd);

}  // namespace bench
