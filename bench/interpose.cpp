// SPDX-License-Identifier: MIT
// Counting definitions of malloc, ioctl and scandir for the benchmark binary
// (see interpose.h). The allocator functions forward to the C library's own
// entry points (__libc_malloc ...), so that counting needs no dlsym and no
// allocation of its own.
#include "interpose.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_allocations_scandir{0};
std::atomic<uint64_t> g_sg_io{0};
std::atomic<uint64_t> g_ioctl_other{0};
std::atomic<uint64_t> g_from_library{0};
// Per thread, so a scandir on one thread does not claim the allocations another thread makes
// meanwhile.
thread_local bool t_in_scandir = false;
// -1 matches no open descriptor, so nothing is short-circuited until SetNullDevice is called.
std::atomic<int> g_null_fd{-1};

// Address range of libtqusb's code, found once.
std::atomic<uintptr_t> g_lib_begin{0};
// Exclusive end. While both bounds are 0 the range is empty and no caller matches.
std::atomic<uintptr_t> g_lib_end{0};
std::atomic<bool> g_lib_known{false};

// Callback of dl_iterate_phdr: returning 0 moves on to the next loaded object, 1 ends the walk.
int FindLibrary(struct dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libtqusb.so") == nullptr) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            // p_vaddr is relative to the load base: base 0x7f0000000000 and p_vaddr 0x5000 give
            // 0x7f0000005000.
            g_lib_begin = info->dlpi_addr + ph.p_vaddr;
            g_lib_end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
        }
    }
    return 1;
}

bool FromLibrary(const void* caller) {
    if (!g_lib_known.load(std::memory_order_acquire)) {
        dl_iterate_phdr(FindLibrary, nullptr);
        // Released after the bounds are stored, so a thread that acquires true also sees them.
        // Threads racing on the first call may each do the walk.
        g_lib_known.store(true, std::memory_order_release);
    }
    auto a = reinterpret_cast<uintptr_t>(caller);
    return a >= g_lib_begin && a < g_lib_end;
}

void CountAllocation() {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (t_in_scandir) {
        g_allocations_scandir.fetch_add(1, std::memory_order_relaxed);
    }
}

using IoctlFn = int (*)(int, unsigned long, ...);
using ScandirFn = int (*)(const char*, struct dirent***, int (*)(const struct dirent*),
                          int (*)(const struct dirent**, const struct dirent**));

}  // namespace

namespace bench {

// The counters are loaded one after another, so calls running on other threads can fall between
// two loads.
Counts Snapshot() {
    Counts c;
    c.allocations = g_allocations.load();
    c.allocations_scandir = g_allocations_scandir.load();
    c.ioctl_sg_io = g_sg_io.load();
    c.ioctl_other = g_ioctl_other.load();
    c.ioctl_from_library = g_from_library.load();
    return c;
}

// Takes the later snapshot as `a`; with the operands swapped the unsigned fields would wrap.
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

extern "C" {

void* malloc(size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    CountAllocation();
    return __libc_calloc(n, size);
}

// Counts one allocation per call, even when the block is resized in place.
void* realloc(void* p, size_t size) {
    CountAllocation();
    return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}

// Reports failure through the return value and leaves *out untouched then.
int posix_memalign(void** out, size_t alignment, size_t size) {
    CountAllocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}

// Not counted, but defined here so that blocks go back to the allocator that the functions above
// took them from.
void free(void* p) {
    __libc_free(p);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    // The return address has to be taken in this frame; inside FromLibrary it would point into
    // this binary.
    if (FromLibrary(__builtin_return_address(0))) {
        g_from_library.fetch_add(1, std::memory_order_relaxed);
    }
    if (request == SG_IO) {
        g_sg_io.fetch_add(1, std::memory_order_relaxed);
        // Already counted above. The header is not written, so its result fields keep the caller's
        // values, which RawSgIo zeroes beforehand.
        if (fd == g_null_fd.load(std::memory_order_relaxed)) {
            return 0;
        }
    } else {
        g_ioctl_other.fetch_add(1, std::memory_order_relaxed);
    }
    // RTLD_NEXT searches after this executable; calling ioctl by name would recurse. Looked up
    // once, on the first call that gets this far.
    static IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}

int scandir(const char* dir, struct dirent*** list, int (*filter)(const struct dirent*),
            int (*compare)(const struct dirent**, const struct dirent**)) {
    static ScandirFn next = reinterpret_cast<ScandirFn>(dlsym(RTLD_NEXT, "scandir"));
    // Set after the lookup above, so allocations made by dlsym are not put down to scandir. Those
    // made by filter and compare are.
    t_in_scandir = true;
    int n = next(dir, list, filter, compare);
    t_in_scandir = false;
    return n;
}

}  // extern "C"
