// SPDX-License-Identifier: MIT
// Helper of the unload test: loads the library at run time, connects the
// objects of slots 3 and 7 (handles 4 and 8), and then unloads it with
// dlclose or ends the process with exit. Every close, munmap, unlink and
// sem_unlink that the library's code makes from then on is written to
// standard output, one line each, by the observer below of the interposer's
// definitions (tests/support/interpose.h), which take the place of the C
// library's.
//
//   tqusb_core_unload_child LIBRARY dlclose|exit|nosem
//
// nosem: like dlclose, but the semaphore of sg7 cannot be opened or
// created, so slot 7 holds a descriptor and no semaphore.
//
// Output: "slot S fd=N sem=M name=X" for each connected slot (the
// descriptors of the node and of the semaphore's file), "armed", the calls ("close N",
// "munmap P", "unlink X", "sem_unlink X"), and "done" after dlclose.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

#include "interpose.h"

namespace {

using interpose::Fn;

bool g_armed = false;
bool g_refuse_sg7_sem = false;
// What the library opened while it connected: descriptor of /dev/sgN and
// semaphore of the name that ends in the character of N.
int g_node_fd[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
int g_sem_fd[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
char g_sem_name[8][32] = {};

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

// The library opened a node or a semaphore's file.
void NoteOpen(const char* path, int fd) {
    int sg = -1;
    int sem = SemaphoreIndex(path);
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

// One line for a close, munmap, unlink or sem_unlink.
void Report(const interpose::Call& c) {
    char line[128];
    switch (c.fn) {
        case Fn::kClose:
            snprintf(line, sizeof(line), "close %d\n", c.fd);
            break;
        case Fn::kMunmap:
            snprintf(line, sizeof(line), "munmap %p\n", c.address);
            break;
        case Fn::kUnlink:
        case Fn::kSemUnlink:
            snprintf(line, sizeof(line), "%s %s\n", c.fn == Fn::kUnlink ? "unlink" : "sem_unlink",
                     c.name);
            break;
        default:
            return;
    }
    Say(line);
}

bool Before(interpose::Call& c) {
    if (c.fn == Fn::kOpen && g_refuse_sg7_sem && SemaphoreIndex(c.name) == 7) {
        errno = EMFILE;  // neither there nor to be made: no semaphore at all
        c.result = -1;
        return true;
    }
    if (g_armed && c.outer && interpose::FromLibrary(c.caller)) {
        Report(c);
    }
    return false;
}

void After(const interpose::Call& c) {
    if (!c.outer || !interpose::FromLibrary(c.caller)) {
        return;
    }
    if (c.fn == Fn::kOpen && c.result >= 0) {
        NoteOpen(c.name, static_cast<int>(c.result));
    }
}

}  // namespace

const interpose::Observer interpose::kObserver = {Before, After, nullptr, nullptr};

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
    if (enumerate(nullptr, nullptr) != 1 || connect(4) != 1 || connect(8) != 1) {
        fprintf(stderr, "could not connect handles 4 and 8\n");
        return 5;
    }
    for (int slot : {3, 7}) {
        char line[128];
        snprintf(line, sizeof(line), "slot %d fd=%d sem=%d name=%s\n", slot, g_node_fd[slot],
                 g_sem_fd[slot], g_sem_name[slot]);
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
