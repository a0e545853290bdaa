// SPDX-License-Identifier: MIT
/* The C library's entry points on descriptors: the sg requests, the
 * asynchronous interface and poll() on simulated nodes, and the calls that
 * close or replace a descriptor, which forget its entry. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "simfd.h"

DECLARE_REAL(ioctl);
FD_CALL_WRAPPER(ioctl, unsigned long, sim_ioctl, REAL(ioctl))

/* the end of a write() or read() on the entry `e`: the count, or -1 with
 * errno for the negative errno value `r` */
static ssize_t finish(struct simfd* e, ssize_t r) {
    put_entry(e);
    if (r < 0) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

DECLARE_REAL(write);
EXPORT ssize_t write(int fd, const void* buf, size_t count) {
    struct simfd* e = own_entry(fd);
    if (!e && inherited_node(fd)) e = get_entry(fd);
    if (!e) return REAL(write)(fd, buf, count);
    return finish(e, sg_write(e, buf, count));
}

DECLARE_REAL(read);
EXPORT ssize_t read(int fd, void* buf, size_t count) {
    const int fails = failing_fd(fd);
    if (fails) {
        errno = fails;
        return -1;
    }
    struct simfd* e = own_entry(fd);
    if (!e && inherited_node(fd)) e = get_entry(fd);
    if (!e) return REAL(read)(fd, buf, count);
    return finish(e, sg_read(e, buf, count));
}

/* The _FORTIFY_SOURCE entry points of read() and poll(): the C library's
 * check of the caller's buffer, then the call as above. */
void __chk_fail(void) __attribute__((noreturn));
ssize_t __read_chk(int fd, void* buf, size_t count, size_t buf_size);
EXPORT ssize_t __read_chk(int fd, void* buf, size_t count, size_t buf_size) {
    if (count > buf_size) __chk_fail();
    return read(fd, buf, count);
}

DECLARE_REAL(poll);
EXPORT int poll(struct pollfd* list, nfds_t n, int timeout) {
    if (!have_entries() || n > 1024) return REAL(poll)(list, n, timeout);
    int saved[1024];
    int ready = 0, sims = 0;
    for (nfds_t i = 0; i < n; ++i) {
        saved[i] = list[i].fd;
        int r = sim_revents(list[i].fd, list[i].events);
        if (r < 0) continue;
        ++sims;
        list[i].fd = -1; /* poll() skips it */
        list[i].revents = (short)r;
        ready += r != 0;
    }
    if (sims == 0) return REAL(poll)(list, n, timeout);
    /* A simulated node that is not ready now never becomes ready by
     * itself (requests run at write()), so only the others are waited for. */
    short sim_revents_of[1024];
    for (nfds_t i = 0; i < n; ++i) sim_revents_of[i] = list[i].fd < 0 ? list[i].revents : 0;
    int rc = REAL(poll)(list, n, ready ? 0 : timeout);
    for (nfds_t i = 0; i < n; ++i) {
        if (list[i].fd < 0 && saved[i] >= 0) list[i].revents = sim_revents_of[i];
        list[i].fd = saved[i];
    }
    return rc < 0 ? rc : rc + ready;
}

int __poll_chk(struct pollfd* list, nfds_t n, int timeout, size_t list_size);
EXPORT int __poll_chk(struct pollfd* list, nfds_t n, int timeout, size_t list_size) {
    if (list_size / sizeof(*list) < n) __chk_fail();
    return poll(list, n, timeout);
}

/* isatty() and tcgetattr() send TCGETS without the ioctl entry point; a
 * node answers it as the sg driver does (EINVAL, or EPERM without write
 * access). */
DECLARE_REAL(tcgetattr);
EXPORT int tcgetattr(int fd, struct termios* t) {
    int result;
    if (sim_ioctl(fd, TCGETS, t, &result)) return result;
    return REAL(tcgetattr)(fd, t);
}

DECLARE_REAL(isatty);
EXPORT int isatty(int fd) {
    int result;
    struct termios t;
    if (sim_ioctl(fd, TCGETS, &t, &result)) return result == 0;
    return REAL(isatty)(fd);
}

DECLARE_REAL(fcntl);
FCNTL_WRAPPER(fcntl, REAL(fcntl))
DECLARE_REAL(fcntl64);
FCNTL_WRAPPER(fcntl64, REAL(fcntl64))

DECLARE_REAL(close);
EXPORT int close(int fd) {
    rec_closing(fd);
    forget_fd(fd);
    return REAL(close)(fd);
}

/* fclose closes through libc's internal close, so it is caught here. */
DECLARE_REAL(fclose);
EXPORT int fclose(FILE* stream) {
    if (stream) {
        rec_closing(fileno(stream));
        forget_fd(fileno(stream));
    }
    return REAL(fclose)(stream);
}

DECLARE_REAL(dup2);
EXPORT int dup2(int oldfd, int newfd) {
    if (oldfd != newfd) {
        rec_closing(newfd);
        forget_fd(newfd);
    }
    return REAL(dup2)(oldfd, newfd);
}

DECLARE_REAL(dup3);
EXPORT int dup3(int oldfd, int newfd, int flags) {
    if (oldfd != newfd) {
        rec_closing(newfd);
        forget_fd(newfd);
    }
    return REAL(dup3)(oldfd, newfd, flags);
}
