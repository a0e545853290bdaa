// SPDX-License-Identifier: MIT
// Definitions of C library functions for the executables that watch what
// libtqusb calls: the library tests and the benchmarks.
//
// An executable built with this object and linked with -rdynamic (CMake's
// ENABLE_EXPORTS) defines open, openat (seen as an open of its name below
// the directory), close, ioctl, scandir, mmap, munmap, unlink,
// the semaphore calls, the stdio calls of the trace and (outside the
// sanitizer build) the heap functions. The dynamic linker binds libtqusb's
// calls to these definitions first. Each one hands the call to the
// executable's observer (kObserver below) and forwards it to the next
// definition: the simulator's preload layer or the C library, looked up
// once by dlsym(RTLD_NEXT). The heap functions forward to the C library's
// own entry points (__libc_malloc ...); under AddressSanitizer the heap is
// watched through the sanitizer's allocation hooks instead.
//
// Nothing here allocates, and nothing takes a lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boundary.h"  // FromLibrary, Next

namespace interpose {

// The C library function a call entered through.
enum class Fn : uint8_t {
    kOpen,
    kClose,
    kIoctl,
    kScandir,
    kSemOpen,
    kSemClose,
    kSemUnlink,
    kMmap,
    kMunmap,
    kUnlink,
    kFstat,
    kFcntl,
    kStdio,  // fdopen, fclose, fprintf, vfprintf, fputc, fputs, fwrite, fgets
};

// What the outermost interposed call of a thread is doing.
enum class Zone : uint8_t { kNone, kScandir, kStdio, kPlatform };

// One interposed call. The fields that its function does not take stay 0.
struct Call {
    Fn fn;
    const void* caller;     // the return address: where in the calling code
    bool outer;             // no other interposed call of this thread is under way
    const char* name;       // open, unlink: the path; scandir: the directory;
                            // sem_open, sem_unlink: the semaphore's name
    int fd;                 // close, ioctl, mmap, fstat, fcntl
    int flags;              // open, sem_open: oflag; mmap: flags
    unsigned mode;          // open, sem_open with O_CREAT
    unsigned value;         // sem_open with O_CREAT
    unsigned long request;  // ioctl: the request; fcntl: the command
    void* arg;              // ioctl, fcntl: the argument
    void* address;          // sem_close: the semaphore; mmap, munmap: the address
    size_t length;          // mmap, munmap
    intptr_t result;        // what the call returns (a pointer as its address)
    void* note;             // the observer's own, kept from before() to after()

    void* Pointer() const { return reinterpret_cast<void*>(result); }
};

// The observer of an executable; every member may be null.
struct Observer {
    // Sees a call before it goes on. Returning true answers the call with
    // call.result (the observer sets errno) instead of forwarding it.
    bool (*before)(Call& call);
    // Sees a forwarded call once it returned (call.result is its answer).
    void (*after)(const Call& call);
    // A heap block was taken (nullptr: the request failed) or given back.
    void (*allocated)(const void* block);
    void (*freed)(const void* block);
};

// Defined by each executable that links the interposer, constant-initialized,
// so that it holds from the first call on, before any constructor ran.
extern const Observer kObserver;

// The zone of this thread's outermost interposed call (kNone outside one).
Zone CurrentZone();

}  // namespace interpose
