// SPDX-License-Identifier: MIT
/* Copies between the caller's memory and ours that fail with EFAULT
 * instead of crashing, as the kernel's copy_from_user does. One
 * process_vm_readv/writev on ourselves moves several pieces in one
 * system call; where those calls are not allowed, plain memcpy. */
#define _GNU_SOURCE
#include <errno.h>
#include <string.h>
#include <sys/uio.h>

#include "simfd.h"

void add_piece(struct pieces* p, void* ours, void* theirs, size_t len) {
    if (len == 0 || p->n >= MAX_PIECES) return;
    p->ours[p->n].iov_base = ours;
    p->ours[p->n].iov_len = len;
    p->theirs[p->n].iov_base = theirs;
    p->theirs[p->n].iov_len = len;
    ++p->n;
    p->total += len;
}

int move_pieces(const struct pieces* p, int to_caller) {
    if (p->n == 0) return 0;
    for (int i = 0; i < p->n; ++i) {
        if (!p->theirs[i].iov_base) return EFAULT;
    }
    ssize_t n = to_caller ? process_vm_writev(self_pid(), p->ours, (unsigned long)p->n, p->theirs,
                                              (unsigned long)p->n, 0)
                          : process_vm_readv(self_pid(), p->ours, (unsigned long)p->n, p->theirs,
                                             (unsigned long)p->n, 0);
    if (n == (ssize_t)p->total) return 0;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        for (int i = 0; i < p->n; ++i) {
            if (to_caller) {
                memcpy(p->theirs[i].iov_base, p->ours[i].iov_base, p->ours[i].iov_len);
            } else {
                memcpy(p->ours[i].iov_base, p->theirs[i].iov_base, p->ours[i].iov_len);
            }
        }
        return 0;
    }
    return EFAULT;
}

int copy_in(void* dst, const void* src, size_t len) {
    struct pieces p = {.n = 0, .total = 0};
    add_piece(&p, dst, (void*)src, len);
    if (len && !src) return EFAULT;
    return move_pieces(&p, 0);
}

int copy_out(void* dst, const void* src, size_t len) {
    struct pieces p = {.n = 0, .total = 0};
    add_piece(&p, (void*)src, dst, len);
    if (len && !dst) return EFAULT;
    return move_pieces(&p, 1);
}
