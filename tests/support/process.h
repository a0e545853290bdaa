// SPDX-License-Identifier: MIT
// Processes and descriptors of a test: a child that runs a function and
// exits with its result, and the count of this process's open descriptors.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace tqtest {

// Runs `body` in a child that exits with its result (100 when body did
// not return, 101 when it threw). The parent's buffers are flushed first
// so that nothing is written twice.
inline pid_t Spawn(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
            code = 101;
        }
        _exit(code);
    }
    return pid;
}

// Open descriptors of this process, -1 when /proc cannot tell.
inline int CountFds() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n - 1;  // the directory stream itself
}

}  // namespace tqtest
