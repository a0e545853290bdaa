// SPDX-License-Identifier: MIT
// What a definition that stands in for a C library function in a test or
// benchmark executable needs: the next definition of the function (the
// simulator's preload layer or the C library), looked up once, and whether
// a call came from libtqusb's code. Nothing here allocates.
#pragma once

#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

namespace interpose {

// The next definition of one function, looked up by dlsym(RTLD_NEXT) on
// first use and kept.
struct Next {
    const char* name;
    std::atomic<void*> fn;

    template <typename F>
    F Get() {
        void* f = fn.load(std::memory_order_acquire);
        if (f == nullptr) {
            f = dlsym(RTLD_NEXT, name);
            fn.store(f, std::memory_order_release);
        }
        return reinterpret_cast<F>(f);
    }
};

namespace library_code {

// The address range of libtqusb's code, once it is loaded.
inline std::atomic<uintptr_t> g_begin{0};
inline std::atomic<uintptr_t> g_end{0};
inline std::atomic<bool> g_known{false};

inline int Find(struct dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libtqusb.so") == nullptr) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            g_begin.store(info->dlpi_addr + ph.p_vaddr, std::memory_order_relaxed);
            g_end.store(info->dlpi_addr + ph.p_vaddr + ph.p_memsz, std::memory_order_relaxed);
            g_known.store(true, std::memory_order_release);
        }
    }
    return 1;
}

}  // namespace library_code

// True for an address in libtqusb's code (found by the name of its file
// among the loaded objects; false while it is not loaded).
inline bool FromLibrary(const void* address) {
    if (!library_code::g_known.load(std::memory_order_acquire)) {
        dl_iterate_phdr(library_code::Find, nullptr);
        if (!library_code::g_known.load(std::memory_order_acquire)) {
            return false;
        }
    }
    auto a = reinterpret_cast<uintptr_t>(address);
    return a >= library_code::g_begin.load(std::memory_order_relaxed) &&
           a < library_code::g_end.load(std::memory_order_relaxed);
}

}  // namespace interpose
