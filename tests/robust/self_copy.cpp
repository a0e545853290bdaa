// SPDX-License-Identifier: MIT
// The simulator's preload layer moves data phases between its shared
// memory and the caller's buffer with process_vm_readv/writev on its own
// process, so that a bad buffer gives EFAULT as from the kernel. Memcheck
// does not see such a copy as a write, and would report every byte a device
// delivered as uninitialised. This binary, which runs under valgrind,
// does copies within its own process with memcpy instead; copies to other
// processes go to the kernel unchanged.
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

ssize_t CopyVectors(const struct iovec* to, unsigned long nto, const struct iovec* from,
                    unsigned long nfrom) {
    ssize_t total = 0;
    unsigned long i = 0, j = 0;
    size_t oi = 0, oj = 0;
    while (i < nto && j < nfrom) {
        size_t n = to[i].iov_len - oi;
        if (from[j].iov_len - oj < n) {
            n = from[j].iov_len - oj;
        }
        if (n > 0) {
            memcpy(static_cast<char*>(to[i].iov_base) + oi,
                   static_cast<const char*>(from[j].iov_base) + oj, n);
        }
        total += static_cast<ssize_t>(n);
        oi += n;
        oj += n;
        if (oi == to[i].iov_len) {
            ++i;
            oi = 0;
        }
        if (oj == from[j].iov_len) {
            ++j;
            oj = 0;
        }
    }
    return total;
}

}  // namespace

extern "C" ssize_t process_vm_writev(pid_t pid, const struct iovec* local, unsigned long nlocal,
                                     const struct iovec* remote, unsigned long nremote,
                                     unsigned long flags) {
    if (pid == getpid()) {
        return CopyVectors(remote, nremote, local, nlocal);
    }
    return syscall(SYS_process_vm_writev, pid, local, nlocal, remote, nremote, flags);
}

extern "C" ssize_t process_vm_readv(pid_t pid, const struct iovec* local, unsigned long nlocal,
                                    const struct iovec* remote, unsigned long nremote,
                                    unsigned long flags) {
    if (pid == getpid()) {
        return CopyVectors(local, nlocal, remote, nremote);
    }
    return syscall(SYS_process_vm_readv, pid, local, nlocal, remote, nremote, flags);
}
