// SPDX-License-Identifier: MIT
// Helper of the unload test: loads the library at run time, connects the
// objects of slots 3 and 7 (handles 4 and 8), and then unloads it with
// dlclose or ends the process with exit. Every close, munmap, unlink and
// sem_unlink that the library's code makes from then on is written to
// standard output, one line each, by the definitions below, which take the
// place of the C library's.
//
//   tqusb_core_unload_child LIBRARY dlclose|exit|nosem
//
// nosem: like dlclose, but the semaphore of sg7 cannot be opened or
// created, so slot 7 holds a descriptor and no semaphore.
//
// Output: "slot S fd=N sem=P name=X" for each connected slot (the node and
// the semaphore the library mapped for it), "armed", the calls ("close N",
// "munmap P", "unlink X", "sem_unlink X"), and "done" after dlclose.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

namespace {

bool g_armed = false;
bool g_refuse_sg7_sem = false;
// What the library opened while it connected: descriptor of /dev/sgN and
// semaphore of the name that ends in the character of N.
int g_node_fd[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
int g_sem_fd[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
void* g_sem[8] = {};
char g_sem_name[8][32] = {};
const void* g_lib_base = nullptr;  // load address of the library
thread_local int t_depth = 0;

// True for a call made by the library's own code (not by the C library,
// the runtime or a preload layer).
bool FromLibrary(const void* caller) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fbase == g_lib_base;
}

void Say(const char* text) {
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(1, text, n);
        if (w <= 0) {
            return;
        }
        text += w;
        n -= static_cast<size_t>(w);
    }
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Depth {
    Depth() { ++t_depth; }
    ~Depth() { --t_depth; }
    bool outer() const { return t_depth == 1; }
};

}  // namespace

extern "C" {

// sg index of a semaphore file "/dev/shm/sem.TQUSB_EVENT_X" (or of the
// private file it is created under, "...X.PID.TID"), else -1.
int SemaphoreIndex(const char* path) {
    const char kFile[] = "/dev/shm/sem.TQUSB_EVENT_";
    if (strncmp(path, kFile, sizeof(kFile) - 1) != 0) {
        return -1;
    }
    int sg = path[sizeof(kFile) - 1] - 64;
    char next = path[sizeof(kFile)];
    return sg >= 0 && sg < 8 && (next == '\0' || next == '.') ? sg : -1;
}

int open(const char* path, int flags, ...) {
    static auto next = Next<int (*)(const char*, int, ...)>("open");
    unsigned mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, unsigned);
        va_end(ap);
    }
    Depth d;
    int sem = SemaphoreIndex(path);
    if (g_refuse_sg7_sem && sem == 7) {
        errno = EACCES;
        return -1;
    }
    int fd = next(path, flags, mode);
    int sg = -1;
    if (d.outer() && FromLibrary(__builtin_return_address(0)) && fd >= 0) {
        if (sscanf(path, "/dev/sg%d", &sg) == 1 && sg >= 0 && sg < 8) {
            g_node_fd[sg] = fd;
        } else if (sem >= 0) {
            g_sem_fd[sem] = fd;
            snprintf(g_sem_name[sem], sizeof(g_sem_name[sem]), "%s", path + 13);
            char* dot = strchr(g_sem_name[sem], '.');
            if (dot != nullptr) {
                *dot = '\0';
            }
        }
    }
    return fd;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    static auto next = Next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    Depth d;
    void* p = next(addr, length, prot, flags, fd, offset);
    if (d.outer() && FromLibrary(__builtin_return_address(0)) && p != MAP_FAILED) {
        for (int sg = 0; sg < 8; ++sg) {
            if (g_sem_fd[sg] == fd) {
                g_sem[sg] = p;
                g_sem_fd[sg] = -1;
            }
        }
    }
    return p;
}

int munmap(void* addr, size_t length) {
    static auto next = Next<int (*)(void*, size_t)>("munmap");
    Depth d;
    if (g_armed && d.outer() && FromLibrary(__builtin_return_address(0))) {
        char line[64];
        snprintf(line, sizeof(line), "munmap %p\n", addr);
        Say(line);
    }
    return next(addr, length);
}

int unlink(const char* path) {
    static auto next = Next<int (*)(const char*)>("unlink");
    Depth d;
    if (g_armed && d.outer() && FromLibrary(__builtin_return_address(0))) {
        char line[128];
        snprintf(line, sizeof(line), "unlink %s\n", path);
        Say(line);
    }
    return next(path);
}

int close(int fd) {
    static auto next = Next<int (*)(int)>("close");
    Depth d;
    if (g_armed && d.outer() && FromLibrary(__builtin_return_address(0))) {
        char line[64];
        snprintf(line, sizeof(line), "close %d\n", fd);
        Say(line);
    }
    return next(fd);
}

int sem_unlink(const char* name) {
    static auto next = Next<int (*)(const char*)>("sem_unlink");
    Depth d;
    if (g_armed && d.outer() && FromLibrary(__builtin_return_address(0))) {
        char line[96];
        snprintf(line, sizeof(line), "sem_unlink %s\n", name);
        Say(line);
    }
    return next(name);
}

}  // extern "C"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY dlclose|exit|nosem\n", argv[0]);
        return 2;
    }
    g_refuse_sg7_sem = strcmp(argv[2], "nosem") == 0;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    auto enumerate = reinterpret_cast<int (*)(void*, void (*)(void*, int))>(
        dlsym(lib, "TqUSB_EnumAvailableDevice"));
    auto connect = reinterpret_cast<unsigned char (*)(int)>(dlsym(lib, "TqUSB_ConnectToDevice"));
    if (enumerate == nullptr || connect == nullptr) {
        fprintf(stderr, "missing symbols\n");
        return 4;
    }
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(enumerate), &info) == 0) {
        return 4;
    }
    g_lib_base = info.dli_fbase;
    if (enumerate(nullptr, nullptr) != 1 || connect(4) != 1 || connect(8) != 1) {
        fprintf(stderr, "could not connect handles 4 and 8\n");
        return 5;
    }
    for (int slot : {3, 7}) {
        char line[128];
        snprintf(line, sizeof(line), "slot %d fd=%d sem=%p name=%s\n", slot, g_node_fd[slot],
                 g_sem[slot], g_sem_name[slot]);
        Say(line);
    }
    Say("armed\n");
    g_armed = true;
    if (strcmp(argv[2], "exit") == 0) {
        exit(0);
    }
    if (dlclose(lib) != 0) {
        fprintf(stderr, "dlclose: %s\n", dlerror());
        return 6;
    }
    g_armed = false;
    Say("done\n");
    return 0;
}
