// SPDX-License-Identifier: MIT
// Starting tqusb_event_worker processes of this build and of the other word
// size, reading what they report, and the base fixture of the cases that
// mix them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"  // tests/support
#include "tqsim_control.h"

namespace worker {

// The worker of this build, and the one of the other word size's build
// tree ("" when that tree has not been built).
inline std::string Own() {
    return TQUSB_OWN_WORKER;
}
inline std::string Other() {
    struct stat st;
    return stat(TQUSB_OTHER_WORKER, &st) == 0 ? TQUSB_OTHER_WORKER : "";
}
// The 32-bit one of the two, for the glibc peer ("" when absent).
inline std::string I386() {
    return sizeof(void*) == 4 ? Own() : Other();
}

struct Process {
    pid_t pid = -1;
    int out = -1;         // read end of its standard output
    std::string program;  // which build
    std::string seen;     // what it wrote so far
    int status = -1;      // exit code, or 128 + signal
};

inline Process Start(const std::string& program, const std::vector<std::string>& args) {
    Process p;
    p.program = program;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return p;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    p.pid = fork();
    if (p.pid == 0) {
        dup2(fds[1], 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    p.out = fds[0];
    return p;
}

// Reads what is there without blocking.
inline void Drain(Process* p) {
    if (p->out < 0) {
        return;
    }
    fcntl(p->out, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(p->out, buf, sizeof(buf))) > 0) {
        p->seen.append(buf, static_cast<size_t>(n));
    }
}

// Reads to the end and reaps it.
inline void Finish(Process* p) {
    if (p->out >= 0) {
        fcntl(p->out, F_SETFL, 0);
        char buf[4096];
        ssize_t n;
        while ((n = read(p->out, buf, sizeof(buf))) > 0) {
            p->seen.append(buf, static_cast<size_t>(n));
        }
        close(p->out);
        p->out = -1;
    }
    const int code = p->pid > 0 ? tqtest::Reap(p->pid) : -1;
    if (code != -1) {
        p->status = code;
    }
}

inline size_t CountOf(const std::string& s, char c) {
    size_t n = 0;
    for (char x : s) {
        n += x == c;
    }
    return n;
}

// A case with workers of both word sizes: it runs under the simulator and
// is skipped when the other word size's tree has not been built.
class BothWordSizesTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tqsim::Control::Available()) << "run under tqusb-sim";
        if (Other().empty()) {
            GTEST_SKIP() << "the other word size is not built (" << TQUSB_OTHER_WORKER
                         << "); build both presets, x86_64 and x86, to run the mixed tests";
        }
    }
    tqsim::Control sim;
};

}  // namespace worker
