// SPDX-License-Identifier: MIT
// A child process that holds an sg node with O_EXCL, as a program that
// wants a device to itself does: the node of a simulated run or of a real
// kernel.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "process.h"

namespace tqtest {

// A child process that opens /dev/sgN with O_EXCL and holds it until this
// object goes. held() says whether the open succeeded.
class ExclusiveHolder {
  public:
    explicit ExclusiveHolder(int sg) {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
        const std::string node = "/dev/sg" + std::to_string(sg);
        pid_ = Spawn([&] {
            close(ready[0]);
            close(release[1]);
            const int fd = open(node.c_str(), O_RDWR | O_EXCL | O_NONBLOCK);
            char c = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) return 2;
            // Until the parent closes its end, or dies.
            while (read(release[0], &c, 1) > 0) {
            }
            return fd >= 0 ? 0 : 1;
        });
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char c = 0;
        held_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~ExclusiveHolder() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) ReapWithin(pid_, 10);
    }
    ExclusiveHolder(const ExclusiveHolder&) = delete;
    ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace tqtest
