// SPDX-License-Identifier: MIT
/* POSIX named semaphores: the run's prefix before every name, so that runs
 * side by side never share one. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "preload_internal.h"

static const char* map_sem(const char* name, char* buf, size_t size) {
    if (!name || !active()) return name;
    const char* bare = name;
    while (*bare == '/') ++bare;
    size_t n = strlen(cfg.sem_prefix);
    if (strncmp(bare, cfg.sem_prefix, n) == 0) return name;
    int len = snprintf(buf, size, "/%s%s", cfg.sem_prefix, bare);
    if (len < 0 || (size_t)len >= size) return name;
    return buf;
}

/* The files of named semaphores, which glibc keeps in /dev/shm: the same
 * prefix, as for sem_open. */
const char* map_sem_file(const char* path, char* buf, size_t size) {
    static const char shm_sem[] = "/dev/shm/sem.";
    if (strncmp(path, shm_sem, sizeof(shm_sem) - 1) != 0) return path;
    const char* bare = path + sizeof(shm_sem) - 1;
    if (strncmp(bare, cfg.sem_prefix, strlen(cfg.sem_prefix)) == 0) return path;
    int len = snprintf(buf, size, "%s%s%s", shm_sem, cfg.sem_prefix, bare);
    if (len < 0 || (size_t)len >= size) return path;
    return buf;
}

DECLARE_REAL(sem_open);
EXPORT sem_t* sem_open(const char* name, int oflag, ...) {
    mode_t mode = 0;
    unsigned int value = 0;
    if (oflag & O_CREAT) {
        va_list ap;
        va_start(ap, oflag);
        mode = (mode_t)va_arg(ap, int);
        value = va_arg(ap, unsigned int);
        va_end(ap);
    }
    char buf[NAME_MAX + 2];
    return REAL(sem_open)(map_sem(name, buf, sizeof(buf)), oflag, mode, value);
}

DECLARE_REAL(sem_unlink);
EXPORT int sem_unlink(const char* name) {
    char buf[NAME_MAX + 2];
    return REAL(sem_unlink)(map_sem(name, buf, sizeof(buf)));
}
