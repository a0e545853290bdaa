// SPDX-License-Identifier: MIT
/* A simulated node's connection to the simulator: a stream socket to its
 * control address, a shared memory block for the data phases, and the
 * round trips of one request each. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "simfd.h"

// Opens and names the socket of a node and carries its requests. connect_node connects, creates
// the shared memory, passes its descriptor along with the hello and, once the reply accepts it,
// binds the socket to a name that socket_identity can later read back. After that round_trip sends
// one request and waits for its response, so calls on one socket must not overlap. The counter
// here keeps the names of one process apart.
static unsigned name_counter;

DECLARE_REAL(close);

// Sends the whole buffer, with fd attached as SCM_RIGHTS unless it is negative. Returns 0, or -1
// on failure, when part of the message may already be out.
static int send_with_fd(int s, const void* buf, size_t len, int fd) {
    struct iovec iov = {(void*)buf, len};
    char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    memset(control, 0, sizeof(control));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the host process.
        ssize_t n = sendmsg(s, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += (size_t)n;
        iov.iov_base = (char*)buf + done;
        iov.iov_len = len - done;
        // The descriptor went out with the first bytes; leaving it attached after a partial send
        // would pass it a second time.
        msg.msg_control = NULL;
        msg.msg_controllen = 0;
    }
    return 0;
}

/* spin_ns > 0: poll without blocking for that long first. A blocked
 * receiver costs the sender a wakeup, which in a virtual machine is
 * most of a round trip; a command usually answers within microseconds. */
static int recv_all_spin(int s, void* buf, size_t len, uint64_t spin_ns) {
    size_t done = 0;
    // A value of 0 means block; the loop sets it to 0 once the time is up, and the next recv then
    // sleeps.
    uint64_t until = spin_ns ? now_ns() + spin_ns : 0;
    while (done < len) {
        int flags = until ? MSG_DONTWAIT : 0;
        ssize_t n = recv(s, (char*)buf + done, len - done, flags);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && until) {
            if (now_ns() >= until) until = 0;
            /* Let the thread that serves us run if it shares our CPU. */
            sched_yield();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 means the peer closed, a failure even when part of the message has
        // arrived.
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    return 0;
}

static int recv_all(int s, void* buf, size_t len) {
    return recv_all_spin(s, buf, len, 0);
}

int make_shm(uint32_t size, uint8_t** map) {
    int m = memfd_create("tqsim-data", MFD_CLOEXEC);
    if (m < 0) return -1;
    /* The 64-bit offset calls also in the 32-bit module, which keeps the
     * original off_t elsewhere: no interface with a 2 GiB limit is used. */
    if (ftruncate64(m, size) != 0) {
        REAL(close)(m);
        return -1;
    }
    void* p = mmap64(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
    if (p == MAP_FAILED) {
        REAL(close)(m);
        return -1;
    }
    *map = p;
    return m;
}

int connect_node(int sg, uint32_t generation, int flags, struct simfd* e) {
    const int cloexec = (flags & O_CLOEXEC) != 0;
    int s = socket(AF_UNIX, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0);
    if (s < 0) return -1;
    if (connect(s, (struct sockaddr*)&cfg.control, sizeof(cfg.control)) != 0) {
        REAL(close)(s);
        errno = ENXIO;
        return -1;
    }
    uint8_t* shm = NULL;
    int m = make_shm(TQSIM_SHM_DEFAULT, &shm);
    if (m < 0) {
        REAL(close)(s);
        errno = ENOMEM;
        return -1;
    }
    struct tqsim_hello hello;
    memset(&hello, 0, sizeof(hello));
    hello.magic = TQSIM_MAGIC;
    hello.version = TQSIM_WIRE_VERSION;
    hello.kind = TQSIM_HELLO_DEVICE;
    hello.sg = sg;
    hello.generation = generation;
    hello.pid = (uint32_t)self_pid();
    hello.shm_size = TQSIM_SHM_DEFAULT;
    hello.open_flags = (uint32_t)flags;
    struct tqsim_hello_reply reply;
    int err = 0;
    if (send_with_fd(s, &hello, sizeof(hello), m) != 0 || recv_all(s, &reply, sizeof(reply)) != 0) {
        err = ENXIO;
    } else if (reply.error != 0) {
        err = reply.error;
    }
    REAL(close)(m);
    if (err == 0) {
        /* The name tells a process that inherits this descriptor which
         * node and which plug-in of the device it belongs to. */
        struct sockaddr_un me;
        memset(&me, 0, sizeof(me));
        me.sun_family = AF_UNIX;
        int len = snprintf(me.sun_path + 1, sizeof(me.sun_path) - 1, TQSIM_CLIENT_NAME_FMT,
                           cfg.token, sg, reply.generation, (int)self_pid(),
                           __atomic_add_fetch(&name_counter, 1, __ATOMIC_RELAXED));
        if (bind(s, (struct sockaddr*)&me,
                 (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)len)) != 0) {
            err = ENXIO;
        }
    }
    if (err != 0) {
        munmap(shm, TQSIM_SHM_DEFAULT);
        REAL(close)(s);
        errno = err;
        return -1;
    }
    e->sg = sg;
    e->generation = reply.generation;
    e->shm = shm;
    e->shm_size = TQSIM_SHM_DEFAULT;
    e->owner = self_pid();
    e->timeout_ticks = 6000; /* SG_DEFAULT_TIMEOUT in USER_HZ */
    e->reserved_size = 32768;
    e->host = (int)reply.host;
    e->flags = flags & (O_ACCMODE | O_NONBLOCK);
    e->command_q = 0; /* until the first v3 header */
    e->kernel_bits = reply.kernel_bits ? (int)reply.kernel_bits : 64;
    return s;
}

// Returns 1 if fd is a socket named by connect_node under this process's token, else 0. Use the
// outputs only after a 1: they are already written when the token turns out to differ.
int socket_identity(int fd, int* sg, uint32_t* generation) {
    struct sockaddr_un me;
    socklen_t len = sizeof(me);
    memset(&me, 0, sizeof(me));
    if (getsockname(fd, (struct sockaddr*)&me, &len) != 0 || me.sun_family != AF_UNIX ||
        len <= offsetof(struct sockaddr_un, sun_path) + 1 || me.sun_path[0] != '\0') {
        return 0;
    }
    char name[sizeof(me.sun_path)];
    size_t n = len - offsetof(struct sockaddr_un, sun_path) - 1;
    memcpy(name, me.sun_path + 1, n);
    // The kernel doesn't end abstract names with a zero, but sscanf needs one.
    name[n] = '\0';
    char token[64];
    if (sscanf(name, "tqsim:%63[^:]:sg%d:g%u:", token, sg, generation) != 3) return 0;
    return strcmp(token, cfg.token) == 0;
}

uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

int round_trip(struct simfd* e, struct tqsim_request* req, int new_fd,
               struct tqsim_response* resp) {
    req->magic = TQSIM_MAGIC;
    req->pid = (uint32_t)self_pid();
    if (e->marked) {
        /* the byte of TQSIM_OP_MARK comes before the next response */
        char byte;
        if (recv_all(e->fd, &byte, 1) != 0) return EIO;
        e->marked = 0;
    }
    if (send_with_fd(e->fd, req, sizeof(*req), new_fd) != 0 ||
        recv_all_spin(e->fd, resp, sizeof(*resp), 50000) != 0) {
        return EIO; /* the simulator is gone */
    }
    return 0;
}
