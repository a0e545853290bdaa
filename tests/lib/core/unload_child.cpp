// SPDX-License-Identifier: MIT
// Helper of the unload test: loads the library at run time, connects the
// objects of slots 3 and 7 (handles 4 and 8), and then unloads it with
// dlclose or ends the process with exit. Every close, sem_close and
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
// the semaphore the library opened for it), "armed", the calls ("close N",
// "sem_close P", "sem_unlink X"), and "done" after dlclose.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

namespace {

bool g_armed = false;
bool g_refuse_sg7_sem = false;
// What the library opened while it connected: descriptor of /dev/sgN and
// semaphore of the name that ends in the character of N.
int g_node_fd[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
sem_t* g_sem[8] = {};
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
    int fd = next(path, flags, mode);
    int sg = -1;
    if (d.outer() && FromLibrary(__builtin_return_address(0)) && fd >= 0 &&
        sscanf(path, "/dev/sg%d", &sg) == 1 && sg >= 0 && sg < 8) {
        g_node_fd[sg] = fd;
    }
    return fd;
}

sem_t* sem_open(const char* name, int oflag, ...) {
    static auto next = Next<sem_t* (*)(const char*, int, ...)>("sem_open");
    unsigned mode = 0, value = 0;
    if ((oflag & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, oflag);
        mode = va_arg(ap, unsigned);
        value = va_arg(ap, unsigned);
        va_end(ap);
    }
    Depth d;
    size_t n = strlen(name);
    if (g_refuse_sg7_sem && n > 0 && name[n - 1] == 64 + 7) {
        errno = EACCES;
        return SEM_FAILED;
    }
    sem_t* sem = next(name, oflag, mode, value);
    int sg = n > 0 ? name[n - 1] - 64 : -1;
    if (d.outer() && FromLibrary(__builtin_return_address(0)) && sem != SEM_FAILED && sg >= 0 &&
        sg < 8) {
        g_sem[sg] = sem;
        snprintf(g_sem_name[sg], sizeof(g_sem_name[sg]), "%s", name);
    }
    return sem;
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

int sem_close(sem_t* sem) {
    static auto next = Next<int (*)(sem_t*)>("sem_close");
    Depth d;
    if (g_armed && d.outer() && FromLibrary(__builtin_return_address(0))) {
        char line[64];
        snprintf(line, sizeof(line), "sem_close %p\n", static_cast<void*>(sem));
        Say(line);
    }
    return next(sem);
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
                 static_cast<void*>(g_sem[slot]), g_sem_name[slot]);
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
