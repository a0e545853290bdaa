// SPDX-License-Identifier: MIT
// Writing a whole buffer to a descriptor that may take it in parts: a
// socket under load, a pipe, a file on a full disk. Header only, beside the
// host's contract: the command-line tool, the simulator and its control
// channel share the loop, and none of them reaches into another's folder
// for it.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace tqio {

// Hands [data, data + length) to `put` (one write(2) or send(2) of a
// descriptor, called as put(p, n)) until all of it went, again after EINTR.
// False with errno set when `put` fails; a call that takes nothing counts as
// a failure with EIO.
template <typename Put>
bool PutAll(Put put, const void* data, size_t length) {
    auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = put(p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// To a socket; a peer that has gone away is a failure (EPIPE), no SIGPIPE.
inline bool SendAll(int fd, const void* data, size_t length) {
    return PutAll([fd](const uint8_t* p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL); }, data,
                  length);
}

// To a file or a pipe.
inline bool WriteAll(int fd, const void* data, size_t length) {
    return PutAll([fd](const uint8_t* p, size_t n) { return write(fd, p, n); }, data, length);
}

}  // namespace tqio
