// SPDX-License-Identifier: MIT
// Definitions that take the place of C library functions in the test
// executables (see probe.h).
#include "probe.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>

#include "tqusb.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header ships with clang, not with gcc).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#define PROBE_HEAP_HOOKS 1
#else
#define PROBE_HEAP_HOOKS 0
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);
#endif

namespace probe {
namespace {

enum class Zone : uint8_t { kNone, kScandir, kStdio, kPlatform };

thread_local int t_depth = 0;
thread_local Zone t_zone = Zone::kNone;

// Marks one interposed call; only the outermost one records and sets the zone.
class Scope {
  public:
    explicit Scope(Zone zone) : outer_(t_depth++ == 0) {
        if (outer_) {
            t_zone = zone;
        }
    }
    ~Scope() {
        if (--t_depth == 0) {
            t_zone = Zone::kNone;
        }
    }
    bool outer() const { return outer_; }

  private:
    bool outer_;
};

constexpr size_t kMaxEvents = 1024;
constexpr size_t kMaxSg = 1024;
Event g_events[kMaxEvents];
size_t g_event_count = 0;
SgRequest g_sg[kMaxSg];
size_t g_sg_count = 0;

// Load address of the library, found through one of its functions.
const void* LibraryBase() {
    static const void* base = [] {
        Dl_info info;
        return dladdr(reinterpret_cast<void*>(&TqUSB_EnumAvailableDevice), &info) != 0
                   ? info.dli_fbase
                   : nullptr;
    }();
    return base;
}

bool FromLibrary(const void* caller) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fbase == LibraryBase();
}

Event* NewEvent(Call call, const void* caller) {
    if (g_event_count >= kMaxEvents) {
        return nullptr;
    }
    Event* e = &g_events[g_event_count++];
    memset(e, 0, sizeof(*e));
    e->call = call;
    e->fd = -1;
    e->from_library = FromLibrary(caller);
    return e;
}

void CopyName(char* out, const char* in) {
    if (in != nullptr) {
        strncpy(out, in, sizeof(Event::name) - 1);
    }
}

// ---- heap ----
std::atomic_flag g_heap_lock = ATOMIC_FLAG_INIT;
HeapCounts g_heap;
bool g_heap_on = false;
constexpr size_t kLiveSlots = 8192;
const void* g_live[kLiveSlots];

struct HeapLock {
    HeapLock() {
        while (g_heap_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~HeapLock() { g_heap_lock.clear(std::memory_order_release); }
};

size_t Slot(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) >> 4) * 2654435761u % kLiveSlots;
}

void NoteAlloc(const void* p) {
    if (p == nullptr) {
        return;
    }
    HeapLock lock;
    if (!g_heap_on) {
        return;
    }
    switch (t_zone) {
        case Zone::kNone:
            ++g_heap.own;
            break;
        case Zone::kScandir:
            ++g_heap.scandir;
            break;
        case Zone::kStdio:
            ++g_heap.stdio;
            break;
        case Zone::kPlatform:
            ++g_heap.platform;
            break;
    }
    ++g_heap.live;
    for (size_t i = Slot(p), n = 0; n < kLiveSlots; ++n, i = (i + 1) % kLiveSlots) {
        if (g_live[i] == nullptr) {
            g_live[i] = p;
            return;
        }
    }
}

void NoteFree(const void* p) {
    if (p == nullptr) {
        return;
    }
    HeapLock lock;
    if (!g_heap_on) {
        return;
    }
    for (size_t i = Slot(p), n = 0; n < kLiveSlots; ++n, i = (i + 1) % kLiveSlots) {
        if (g_live[i] == p) {
            g_live[i] = nullptr;
            --g_heap.live;
            // Re-seat the entries of the same probe run behind the hole.
            for (size_t j = (i + 1) % kLiveSlots; g_live[j] != nullptr; j = (j + 1) % kLiveSlots) {
                const void* q = g_live[j];
                g_live[j] = nullptr;
                for (size_t k = Slot(q);; k = (k + 1) % kLiveSlots) {
                    if (g_live[k] == nullptr) {
                        g_live[k] = q;
                        break;
                    }
                }
            }
            return;
        }
        if (g_live[i] == nullptr) {
            return;
        }
    }
}

#if PROBE_HEAP_HOOKS
void MallocHook(const volatile void* p, size_t) {
    NoteAlloc(const_cast<const void*>(p));
}
void FreeHook(const volatile void* p) {
    NoteFree(const_cast<const void*>(p));
}
#endif

// ---- the next definitions ----
template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The definitions below take the C library's names of this build: a 32-bit
// build with a 64-bit off_t and time_t calls open64, scandir64,
// __ioctl_time64, __fstat64_time64 and __fcntl_time64. The next definition
// is looked up by the same name, so that it takes the same layouts.
#if defined(__i386__) && defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
constexpr char kOpenName[] = "open64";
constexpr char kScandirName[] = "scandir64";
#else
constexpr char kOpenName[] = "open";
constexpr char kScandirName[] = "scandir";
#endif
#if defined(__i386__) && defined(_TIME_BITS) && _TIME_BITS == 64
constexpr char kIoctlName[] = "__ioctl_time64";
constexpr char kFstatName[] = "__fstat64_time64";
constexpr char kFcntlName[] = "__fcntl_time64";
#else
constexpr char kIoctlName[] = "ioctl";
constexpr char kFstatName[] = "fstat";
constexpr char kFcntlName[] = "fcntl";
#endif

struct NextFns {
    int (*open)(const char*, int, ...);
    int (*close)(int);
    int (*ioctl)(int, unsigned long, ...);
    int (*scandir)(const char*, struct dirent***, int (*)(const struct dirent*),
                   int (*)(const struct dirent**, const struct dirent**));
    sem_t* (*sem_open)(const char*, int, ...);
    int (*sem_close)(sem_t*);
    int (*sem_unlink)(const char*);
    int (*fstat)(int, struct stat*);
    int (*fcntl)(int, int, ...);
    FILE* (*fdopen)(int, const char*);
    int (*fclose)(FILE*);
    int (*vfprintf)(FILE*, const char*, va_list);
    int (*fputc)(int, FILE*);
    int (*fputs)(const char*, FILE*);
    size_t (*fwrite)(const void*, size_t, size_t, FILE*);
    char* (*fgets)(char*, int, FILE*);
};
NextFns g_next;
std::atomic<bool> g_resolved{false};

void Resolve() {
    if (g_resolved.load(std::memory_order_acquire)) {
        return;
    }
    g_next.open = Next<decltype(g_next.open)>(kOpenName);
    g_next.close = Next<decltype(g_next.close)>("close");
    g_next.ioctl = Next<decltype(g_next.ioctl)>(kIoctlName);
    g_next.scandir = Next<decltype(g_next.scandir)>(kScandirName);
    g_next.sem_open = Next<decltype(g_next.sem_open)>("sem_open");
    g_next.sem_close = Next<decltype(g_next.sem_close)>("sem_close");
    g_next.sem_unlink = Next<decltype(g_next.sem_unlink)>("sem_unlink");
    g_next.fstat = Next<decltype(g_next.fstat)>(kFstatName);
    g_next.fcntl = Next<decltype(g_next.fcntl)>(kFcntlName);
    g_next.fdopen = Next<decltype(g_next.fdopen)>("fdopen");
    g_next.fclose = Next<decltype(g_next.fclose)>("fclose");
    g_next.vfprintf = Next<decltype(g_next.vfprintf)>("vfprintf");
    g_next.fputc = Next<decltype(g_next.fputc)>("fputc");
    g_next.fputs = Next<decltype(g_next.fputs)>("fputs");
    g_next.fwrite = Next<decltype(g_next.fwrite)>("fwrite");
    g_next.fgets = Next<decltype(g_next.fgets)>("fgets");
    g_resolved.store(true, std::memory_order_release);
}

__attribute__((constructor)) void Init() {
    Resolve();
#if PROBE_HEAP_HOOKS
    __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
#endif
}

}  // namespace

void Reset() {
    g_event_count = 0;
    g_sg_count = 0;
    HeapLock lock;
    g_heap = HeapCounts();
    memset(g_live, 0, sizeof(g_live));
    g_heap_on = true;
}

size_t EventCount() {
    return g_event_count;
}
const Event& EventAt(size_t i) {
    return g_events[i];
}
size_t SgCount() {
    return g_sg_count;
}
const SgRequest& SgAt(size_t i) {
    return g_sg[i];
}
HeapCounts Heap() {
    HeapLock lock;
    return g_heap;
}
bool HeapObserved() {
    return true;
}

}  // namespace probe

using probe::Call;
using probe::g_next;
using probe::Scope;
using probe::Zone;

extern "C" {

int open(const char* path, int flags, ...) {
    probe::Resolve();
    unsigned mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, unsigned);
        va_end(ap);
    }
    Scope scope(Zone::kPlatform);
    int fd = g_next.open(path, flags, mode);
    if (scope.outer()) {
        if (probe::Event* e = probe::NewEvent(Call::kOpen, __builtin_return_address(0))) {
            e->fd = fd;
            e->oflag = flags;
            e->mode = mode;
            probe::CopyName(e->name, path);
        }
    }
    return fd;
}

int close(int fd) {
    probe::Resolve();
    Scope scope(Zone::kPlatform);
    if (scope.outer()) {
        if (probe::Event* e = probe::NewEvent(Call::kClose, __builtin_return_address(0))) {
            e->fd = fd;
        }
    }
    return g_next.close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    probe::Resolve();
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    Scope scope(Zone::kPlatform);
    probe::SgRequest* rec = nullptr;
    if (scope.outer() && request == SG_IO && arg != nullptr && probe::g_sg_count < probe::kMaxSg) {
        const sg_io_hdr_t* io = static_cast<const sg_io_hdr_t*>(arg);
        rec = &probe::g_sg[probe::g_sg_count++];
        memset(rec, 0, sizeof(*rec));
        rec->fd = fd;
        rec->from_library = probe::FromLibrary(__builtin_return_address(0));
        rec->interface_id = io->interface_id;
        rec->dxfer_direction = io->dxfer_direction;
        rec->cmd_len = io->cmd_len;
        rec->mx_sb_len = io->mx_sb_len;
        rec->iovec_count = io->iovec_count;
        rec->dxfer_len = io->dxfer_len;
        rec->dxferp = io->dxferp;
        rec->has_cmdp = io->cmdp != nullptr;
        rec->has_sbp = io->sbp != nullptr;
        rec->timeout = io->timeout;
        rec->flags = io->flags;
        rec->pack_id = io->pack_id;
        rec->usr_ptr = io->usr_ptr;
        if (io->cmdp != nullptr) {
            memcpy(rec->cdb, io->cmdp, io->cmd_len < 16 ? io->cmd_len : 16);
        }
    }
    int result = g_next.ioctl(fd, request, arg);
    if (rec != nullptr) {
        rec->result = result;
    }
    return result;
}

int scandir(const char* dir, struct dirent*** list, int (*filter)(const struct dirent*),
            int (*compar)(const struct dirent**, const struct dirent**)) {
    probe::Resolve();
    Scope scope(Zone::kScandir);
    if (scope.outer()) {
        if (probe::Event* e = probe::NewEvent(Call::kScandir, __builtin_return_address(0))) {
            probe::CopyName(e->name, dir);
        }
    }
    return g_next.scandir(dir, list, filter, compar);
}

sem_t* sem_open(const char* name, int oflag, ...) {
    probe::Resolve();
    unsigned mode = 0, value = 0;
    if ((oflag & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, oflag);
        mode = va_arg(ap, unsigned);
        value = va_arg(ap, unsigned);
        va_end(ap);
    }
    Scope scope(Zone::kPlatform);
    sem_t* sem = g_next.sem_open(name, oflag, mode, value);
    if (scope.outer()) {
        if (probe::Event* e = probe::NewEvent(Call::kSemOpen, __builtin_return_address(0))) {
            e->oflag = oflag;
            e->mode = mode;
            e->value = value;
            e->sem = sem;
            probe::CopyName(e->name, name);
        }
    }
    return sem;
}

int sem_close(sem_t* sem) {
    probe::Resolve();
    Scope scope(Zone::kPlatform);
    if (scope.outer()) {
        if (probe::Event* e = probe::NewEvent(Call::kSemClose, __builtin_return_address(0))) {
            e->sem = sem;
        }
    }
    return g_next.sem_close(sem);
}

int sem_unlink(const char* name) {
    probe::Resolve();
    Scope scope(Zone::kPlatform);
    if (scope.outer()) {
        if (probe::Event* e = probe::NewEvent(Call::kSemUnlink, __builtin_return_address(0))) {
            probe::CopyName(e->name, name);
        }
    }
    return g_next.sem_unlink(name);
}

int fstat(int fd, struct stat* st) {
    probe::Resolve();
    Scope scope(Zone::kPlatform);
    return g_next.fstat(fd, st);
}

int fcntl(int fd, int cmd, ...) {
    probe::Resolve();
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    Scope scope(Zone::kPlatform);
    return g_next.fcntl(fd, cmd, arg);
}

FILE* fdopen(int fd, const char* mode) {
    probe::Resolve();
    Scope scope(Zone::kStdio);
    return g_next.fdopen(fd, mode);
}

int fclose(FILE* fp) {
    probe::Resolve();
    Scope scope(Zone::kStdio);
    return g_next.fclose(fp);
}

int vfprintf(FILE* fp, const char* format, va_list ap) {
    probe::Resolve();
    Scope scope(Zone::kStdio);
    return g_next.vfprintf(fp, format, ap);
}

int fprintf(FILE* fp, const char* format, ...) {
    probe::Resolve();
    Scope scope(Zone::kStdio);
    va_list ap;
    va_start(ap, format);
    int n = g_next.vfprintf(fp, format, ap);
    va_end(ap);
    return n;
}

int fputc(int c, FILE* fp) {
    probe::Resolve();
    Scope scope(Zone::kStdio);
    return g_next.fputc(c, fp);
}

int fputs(const char* s, FILE* fp) {
    probe::Resolve();
    Scope scope(Zone::kStdio);
    return g_next.fputs(s, fp);
}

size_t fwrite(const void* p, size_t size, size_t n, FILE* fp) {
    probe::Resolve();
    Scope scope(Zone::kStdio);
    return g_next.fwrite(p, size, n, fp);
}

char* fgets(char* s, int n, FILE* fp) {
    probe::Resolve();
    Scope scope(Zone::kStdio);
    return g_next.fgets(s, n, fp);
}

#if !PROBE_HEAP_HOOKS
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    probe::NoteAlloc(p);
    return p;
}

void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    probe::NoteAlloc(p);
    return p;
}

void* realloc(void* old, size_t n) {
    void* p = __libc_realloc(old, n);
    if (p != nullptr || n == 0) {
        probe::NoteFree(old);
    }
    probe::NoteAlloc(p);
    return p;
}

void free(void* p) {
    probe::NoteFree(p);
    __libc_free(p);
}
#endif

}  // extern "C"
