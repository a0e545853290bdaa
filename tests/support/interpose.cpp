// SPDX-License-Identifier: MIT
// The C library functions that the test and benchmark executables define in
// place of the C library's (see interpose.h).
#include "interpose.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header ships with clang, not with gcc).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#define INTERPOSE_HEAP_HOOKS 1
#else
#define INTERPOSE_HEAP_HOOKS 0
extern "C" {
// The heap functions call these glibc entry points directly instead of using Next: dlsym may
// itself allocate, and a malloc that had to look up its successor could then call itself.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}
#endif

namespace interpose {
namespace {

// ---- the next definitions ----

// The definitions below take the C library's names of this build: a 32-bit
// build with a 64-bit off_t and time_t calls open64, scandir64, mmap64,
// __ioctl_time64, __fstat64_time64 and __fcntl_time64. The next definition
// is looked up by the same name, so that it takes the same layouts.
#if defined(__i386__) && defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
constexpr bool kOff64Names = true;
#else
constexpr bool kOff64Names = false;
#endif
#if defined(__i386__) && defined(_TIME_BITS) && _TIME_BITS == 64
constexpr bool kTime64Names = true;
#else
constexpr bool kTime64Names = false;
#endif

// The next definitions, looked up on first use or by the constructor
// below, whichever comes first.
Next g_open{kOff64Names ? "open64" : "open", {nullptr}};
Next g_openat{kOff64Names ? "openat64" : "openat", {nullptr}};
// These objects are constant-initialized, so a call made from another object's constructor already
// finds its name and an empty pointer to fill.
Next g_close{"close", {nullptr}};
Next g_ioctl{kTime64Names ? "__ioctl_time64" : "ioctl", {nullptr}};
Next g_scandir{kOff64Names ? "scandir64" : "scandir", {nullptr}};
Next g_sem_open{"sem_open", {nullptr}};
Next g_sem_close{"sem_close", {nullptr}};
Next g_sem_unlink{"sem_unlink", {nullptr}};
Next g_mmap{kOff64Names ? "mmap64" : "mmap", {nullptr}};
Next g_munmap{"munmap", {nullptr}};
Next g_unlink{"unlink", {nullptr}};
Next g_fstat{kTime64Names ? "__fstat64_time64" : "fstat", {nullptr}};
Next g_fcntl{kTime64Names ? "__fcntl_time64" : "fcntl", {nullptr}};
Next g_fdopen{"fdopen", {nullptr}};
Next g_fclose{"fclose", {nullptr}};
Next g_vfprintf{"vfprintf", {nullptr}};
Next g_fputc{"fputc", {nullptr}};
Next g_fputs{"fputs", {nullptr}};
Next g_fwrite{"fwrite", {nullptr}};
Next g_fgets{"fgets", {nullptr}};

Next* const kAllNext[] = {&g_open,     &g_openat,    &g_close,      &g_ioctl,  &g_scandir,
                          &g_sem_open, &g_sem_close, &g_sem_unlink, &g_mmap,   &g_munmap,
                          &g_unlink,   &g_fstat,     &g_fcntl,      &g_fdopen, &g_fclose,
                          &g_vfprintf, &g_fputc,     &g_fputs,      &g_fwrite, &g_fgets};

// ---- one interposed call ----

thread_local int t_depth = 0;
// The heap functions do not touch the zone, so an observer told of a block can ask CurrentZone()
// which kind of call the allocation happened in.
thread_local Zone t_zone = Zone::kNone;

// One result field serves int, size_t and pointer results. An int -1 is sign-extended here and
// comes back as -1 from FromWord, and MAP_FAILED survives the same way.
template <typename T>
intptr_t ToWord(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<intptr_t>(value);
    } else {
        return static_cast<intptr_t>(value);
    }
}

// Also converts an answer that before() put into call.result, so the observer must store the value
// in the form ToWord would give it.
template <typename R>
R FromWord(intptr_t word) {
    if constexpr (std::is_pointer_v<R>) {
        return reinterpret_cast<R>(word);
    } else {
        return static_cast<R>(word);
    }
}

// Counts this thread's depth of interposed calls (only the outermost one
// sets the zone) and hands the call to the observer around the forwarding.
class Entry {
  public:
    // call_() zeroes the record, which is what keeps the fields a function does not take at 0. The
    // caller address is passed in because __builtin_return_address(0) has to be evaluated in the
    // interposed function itself to name the code that called it.
    Entry(Fn fn, Zone zone, const void* caller) : call_() {
        call_.fn = fn;
        call_.caller = caller;
        call_.outer = t_depth++ == 0;
        if (call_.outer) {
            t_zone = zone;
        }
    }
    // A nested call takes the depth from 1 to 2 and back to 1, so the outer call's zone lasts
    // until the outer Entry goes.
    ~Entry() {
        if (--t_depth == 0) {
            t_zone = Zone::kNone;
        }
    }
    // A copy would run the destructor a second time for one increment and upset the depth count.
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    Call& call() { return call_; }

    // Forwards the call through `next` unless the observer answers it.
    template <typename R, typename F>
    R Run(F next) {
        // When before() answers, neither the next definition nor after() runs, and the errno it
        // set reaches the caller.
        if (kObserver.before == nullptr || !kObserver.before(call_)) {
            call_.result = ToWord(next());
            if (kObserver.after != nullptr) {
                // Whatever after() calls may change errno, so the value left by the forwarded call
                // is put back for the caller.
                int saved = errno;
                kObserver.after(call_);
                errno = saved;
            }
        }
        return FromWord<R>(call_.result);
    }

  private:
    Call call_;
};

// Tells the observer of a block taken, and hands the block on.
void* Allocated(void* block) {
    // Failed requests are reported too, as null. An observer that allocates in this callback comes
    // straight back here, so it must not do so without a guard of its own.
    if (kObserver.allocated != nullptr) {
        kObserver.allocated(block);
    }
    return block;
}

// Null can arrive here, from free(nullptr) or realloc(nullptr, n), so the observer has to accept
// it.
void Freed(const void* block) {
    if (kObserver.freed != nullptr) {
        kObserver.freed(block);
    }
}

#if INTERPOSE_HEAP_HOOKS
void MallocHook(const volatile void* p, size_t) {
    Allocated(const_cast<void*>(p));
}
void FreeHook(const volatile void* p) {
    Freed(const_cast<const void*>(p));
}
#endif

// Resolving the names at load time keeps the work of dlsym, which may allocate, out of the calls
// being watched. The void* type does not matter here, as the pointer is stored untyped.
__attribute__((constructor)) void Init() {
    for (Next* next : kAllNext) {
        next->Get<void*>();
    }
#if INTERPOSE_HEAP_HOOKS
    // Blocks taken before this point are not reported as taken, though their release may be.
    __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
#endif
}

}  // namespace

Zone CurrentZone() {
    return t_zone;
}

}  // namespace interpose

using interpose::Entry;
using interpose::Fn;
using interpose::Zone;

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    // Without O_CREAT the third argument may be absent, and reading it would be undefined, so 0 is
    // recorded and forwarded.
    unsigned mode = (flags & O_CREAT) != 0 ? va_arg(ap, unsigned) : 0;
    va_end(ap);
    Entry e(Fn::kOpen, Zone::kPlatform, __builtin_return_address(0));
    e.call().name = path;
    e.call().flags = flags;
    e.call().mode = mode;
    using F = int (*)(const char*, int, ...);
    // The parameters are forwarded, not the fields of the Call: an observer that edits call.name
    // or call.flags does not change what is opened. The same holds for the other functions here.
    return e.Run<int>([&] { return interpose::g_open.Get<F>()(path, flags, mode); });
}

// Seen as an open of the name below the directory (the trace's walk).
int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    unsigned mode = (flags & O_CREAT) != 0 ? va_arg(ap, unsigned) : 0;
    va_end(ap);
    Entry e(Fn::kOpen, Zone::kPlatform, __builtin_return_address(0));
    e.call().name = path;
    e.call().fd = dirfd;
    e.call().flags = flags;
    e.call().mode = mode;
    using F = int (*)(int, const char*, int, ...);
    return e.Run<int>([&] { return interpose::g_openat.Get<F>()(dirfd, path, flags, mode); });
}

// By the time after() runs, the number may already belong to a file opened by another thread, so
// bookkeeping tied to the descriptor belongs in before().
int close(int fd) {
    Entry e(Fn::kClose, Zone::kPlatform, __builtin_return_address(0));
    e.call().fd = fd;
    return e.Run<int>([&] { return interpose::g_close.Get<int (*)(int)>()(fd); });
}

// __THROW matches the system header's declaration. It also means that an exception leaving the
// observer would end the process here.
int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    Entry e(Fn::kIoctl, Zone::kPlatform, __builtin_return_address(0));
    e.call().fd = fd;
    e.call().request = request;
    e.call().arg = arg;
    using F = int (*)(int, unsigned long, ...);
    return e.Run<int>([&] { return interpose::g_ioctl.Get<F>()(fd, request, arg); });
}

int scandir(const char* dir, struct dirent*** list, int (*filter)(const struct dirent*),
            int (*compar)(const struct dirent**, const struct dirent**)) {
    // The filter and compar callbacks run inside this Entry, so interposed calls they make count
    // as nested and keep the kScandir zone, as do the blocks allocated for the list.
    Entry e(Fn::kScandir, Zone::kScandir, __builtin_return_address(0));
    e.call().name = dir;
    using F = int (*)(const char*, struct dirent***, int (*)(const struct dirent*),
                      int (*)(const struct dirent**, const struct dirent**));
    return e.Run<int>([&] { return interpose::g_scandir.Get<F>()(dir, list, filter, compar); });
}

sem_t* sem_open(const char* name, int oflag, ...) {
    va_list ap;
    va_start(ap, oflag);
    bool create = (oflag & O_CREAT) != 0;
    // Mode and value are read in separate statements because va_arg must take them in the order
    // they were passed.
    unsigned mode = create ? va_arg(ap, unsigned) : 0;
    unsigned value = create ? va_arg(ap, unsigned) : 0;
    va_end(ap);
    Entry e(Fn::kSemOpen, Zone::kPlatform, __builtin_return_address(0));
    e.call().name = name;
    e.call().flags = oflag;
    e.call().mode = mode;
    e.call().value = value;
    using F = sem_t* (*)(const char*, int, ...);
    return e.Run<sem_t*>([&] { return interpose::g_sem_open.Get<F>()(name, oflag, mode, value); });
}

int sem_close(sem_t* sem) {
    Entry e(Fn::kSemClose, Zone::kPlatform, __builtin_return_address(0));
    e.call().address = sem;
    return e.Run<int>([&] { return interpose::g_sem_close.Get<int (*)(sem_t*)>()(sem); });
}

int sem_unlink(const char* name) {
    Entry e(Fn::kSemUnlink, Zone::kPlatform, __builtin_return_address(0));
    e.call().name = name;
    return e.Run<int>([&] { return interpose::g_sem_unlink.Get<int (*)(const char*)>()(name); });
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) __THROW {
    Entry e(Fn::kMmap, Zone::kPlatform, __builtin_return_address(0));
    e.call().address = addr;
    e.call().length = length;
    e.call().flags = flags;
    e.call().fd = fd;
    using F = void* (*)(void*, size_t, int, int, int, off_t);
    // Failure is MAP_FAILED, which is -1 in call.result and not null; an observer that answers
    // with a failure must store that.
    return e.Run<void*>(
        [&] { return interpose::g_mmap.Get<F>()(addr, length, prot, flags, fd, offset); });
}

int munmap(void* addr, size_t length) __THROW {
    Entry e(Fn::kMunmap, Zone::kPlatform, __builtin_return_address(0));
    e.call().address = addr;
    e.call().length = length;
    using F = int (*)(void*, size_t);
    return e.Run<int>([&] { return interpose::g_munmap.Get<F>()(addr, length); });
}

int unlink(const char* path) __THROW {
    Entry e(Fn::kUnlink, Zone::kPlatform, __builtin_return_address(0));
    e.call().name = path;
    return e.Run<int>([&] { return interpose::g_unlink.Get<int (*)(const char*)>()(path); });
}

int fstat(int fd, struct stat* st) __THROW {
    Entry e(Fn::kFstat, Zone::kPlatform, __builtin_return_address(0));
    e.call().fd = fd;
    using F = int (*)(int, struct stat*);
    // The buffer st is not part of the Call, so the observer sees the descriptor and the return
    // value only.
    return e.Run<int>([&] { return interpose::g_fstat.Get<F>()(fd, st); });
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    Entry e(Fn::kFcntl, Zone::kPlatform, __builtin_return_address(0));
    e.call().fd = fd;
    e.call().request = static_cast<unsigned long>(cmd);
    e.call().arg = arg;
    using F = int (*)(int, int, ...);
    return e.Run<int>([&] { return interpose::g_fcntl.Get<F>()(fd, cmd, arg); });
}

FILE* fdopen(int fd, const char* mode) __THROW {
    // The stdio functions share one Fn and record no arguments: the observer learns the call site
    // and the result, not which function or stream it was.
    Entry e(Fn::kStdio, Zone::kStdio, __builtin_return_address(0));
    using F = FILE* (*)(int, const char*);
    return e.Run<FILE*>([&] { return interpose::g_fdopen.Get<F>()(fd, mode); });
}

int fclose(FILE* fp) {
    Entry e(Fn::kStdio, Zone::kStdio, __builtin_return_address(0));
    return e.Run<int>([&] { return interpose::g_fclose.Get<int (*)(FILE*)>()(fp); });
}

int vfprintf(FILE* fp, const char* format, va_list ap) {
    Entry e(Fn::kStdio, Zone::kStdio, __builtin_return_address(0));
    using F = int (*)(FILE*, const char*, va_list);
    return e.Run<int>([&] { return interpose::g_vfprintf.Get<F>()(fp, format, ap); });
}

int fprintf(FILE* fp, const char* format, ...) {
    Entry e(Fn::kStdio, Zone::kStdio, __builtin_return_address(0));
    va_list ap;
    va_start(ap, format);
    using F = int (*)(FILE*, const char*, va_list);
    // Variable arguments cannot be passed on as such, so the call goes to the next vfprintf. Using
    // the vfprintf defined above instead would add a nested Entry and a second report to the
    // observer.
    int n = e.Run<int>([&] { return interpose::g_vfprintf.Get<F>()(fp, format, ap); });
    va_end(ap);
    return n;
}

int fputc(int c, FILE* fp) {
    Entry e(Fn::kStdio, Zone::kStdio, __builtin_return_address(0));
    return e.Run<int>([&] { return interpose::g_fputc.Get<int (*)(int, FILE*)>()(c, fp); });
}

int fputs(const char* s, FILE* fp) {
    Entry e(Fn::kStdio, Zone::kStdio, __builtin_return_address(0));
    using F = int (*)(const char*, FILE*);
    return e.Run<int>([&] { return interpose::g_fputs.Get<F>()(s, fp); });
}

size_t fwrite(const void* p, size_t size, size_t n, FILE* fp) {
    Entry e(Fn::kStdio, Zone::kStdio, __builtin_return_address(0));
    using F = size_t (*)(const void*, size_t, size_t, FILE*);
    return e.Run<size_t>([&] { return interpose::g_fwrite.Get<F>()(p, size, n, fp); });
}

char* fgets(char* s, int n, FILE* fp) {
    Entry e(Fn::kStdio, Zone::kStdio, __builtin_return_address(0));
    using F = char* (*)(char*, int, FILE*);
    return e.Run<char*>([&] { return interpose::g_fgets.Get<F>()(s, n, fp); });
}

#if !INTERPOSE_HEAP_HOOKS
void* malloc(size_t n) __THROW {
    return interpose::Allocated(__libc_malloc(n));
}

void* calloc(size_t n, size_t size) __THROW {
    return interpose::Allocated(__libc_calloc(n, size));
}

void* realloc(void* old, size_t n) __THROW {
    void* p = __libc_realloc(old, n);
    // Null with a nonzero n is a failure that leaves the old block alive, so it is not reported as
    // freed. A zero n releases the old block even though null comes back.
    if (p != nullptr || n == 0) {
        interpose::Freed(old);
    }
    // Reported after the release because the block may have been resized in place: with the same
    // address in old and p, the opposite order would leave it marked as freed.
    return interpose::Allocated(p);
}

void* memalign(size_t alignment, size_t size) __THROW {
    return interpose::Allocated(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) __THROW {
    return interpose::Allocated(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) __THROW {
    void* p = interpose::Allocated(__libc_memalign(alignment, size));
    // Failure is told by the return value, and *out is then left untouched.
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

void free(void* p) __THROW {
    // Reported before the release: afterwards another thread could get the same address and report
    // it as taken before this report arrived.
    interpose::Freed(p);
    __libc_free(p);
}
#endif

}  // extern "C"
