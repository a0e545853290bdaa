// SPDX-License-Identifier: MIT
// Processes and descriptors of a test: a child that runs a function and
// exits with its result, waiting for a child's end, and the count of this
// process's open descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace tqtest {

// Runs `body` in a child that exits with its result (100 when body did
// not return, 101 when it threw). The parent's buffers are flushed first
// so that nothing is written twice, and the child's before it exits so
// that nothing it printed is lost.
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
        fflush(nullptr);
        _exit(code);
    }
    return pid;
}

// Exit code of a child, or 128 + signal; -1 when it is not a child.
inline int Reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for `pid` at most `seconds`; kills it with SIGKILL on expiry.
// Returns the exit code, or -1 when it had to be killed or died from a
// signal.
inline int ReapWithin(pid_t pid, double seconds) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0) {
            return -1;
        }
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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

// A T shared between processes of both word sizes through the file at
// `path` (made and sized when `create`), or null.
template <typename T>
T* MapSharedFile(const std::string& path, bool create) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
    if (fd < 0) {
        return nullptr;
    }
    if (create && ftruncate(fd, sizeof(T)) != 0) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}

}  // namespace tqtest
