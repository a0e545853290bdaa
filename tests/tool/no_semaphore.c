/* SPDX-License-Identifier: MIT */
/*
 * Preloaded before the simulator's layer into the tool, for the case of a
 * host whose /dev/shm takes no new file: every rename onto a device
 * semaphore's name fails with ENOSPC, which is the last step of making
 * one, so the library can neither open nor create the semaphore.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
    static renameat2_fn next;
    if (newpath != NULL && strstr(newpath, "TQUSB_EVENT_") != NULL) {
        errno = ENOSPC;
        return -1;
    }
    if (next == NULL) next = (renameat2_fn)dlsym(RTLD_NEXT, "renameat2");
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(olddirfd, oldpath, newdirfd, newpath, flags);
}
