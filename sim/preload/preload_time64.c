/* SPDX-License-Identifier: MIT */
/* The 64-bit time entry points of the 32-bit C library. A 32-bit program
 * built with _TIME_BITS=64 calls ioctl, fcntl, stat, lstat, fstat, fstatat
 * and utimensat under other names (__ioctl_time64, __stat64_time64, ...), with
 * the 64-bit time layout of struct stat. This file is built with that
 * layout and serves those names as entry_fd.c and entry_path.c serve the
 * old ones, so both kinds of 32-bit program run under the simulator. */
#if defined(__i386__)

#if !defined(_TIME_BITS) || _TIME_BITS != 64 || !defined(_FILE_OFFSET_BITS) || \
    _FILE_OFFSET_BITS != 64
#error "preload_time64.c is built with _FILE_OFFSET_BITS=64 and _TIME_BITS=64"
#endif

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include "preload_internal.h"

/* Names are given as strings: the headers of this build map the plain
 * names onto these, so the definitions below carry them explicitly. */
#define REAL64(type, slot, name) ((type)next_sym(&(slot), name))

typedef int (*ioctl_fn)(int, unsigned long, ...);
static void* real_ioctl64;
EXPORT int tqsim_ioctl_time64(int fd, unsigned long request, ...) __asm__("__ioctl_time64");
FD_CALL_WRAPPER(tqsim_ioctl_time64, unsigned long, sim_ioctl,
                REAL64(ioctl_fn, real_ioctl64, "__ioctl_time64"))

typedef int (*fcntl_fn)(int, int, ...);
static void* real_fcntl64;
EXPORT int tqsim_fcntl_time64(int fd, int cmd, ...) __asm__("__fcntl_time64");
FCNTL_WRAPPER(tqsim_fcntl_time64, REAL64(fcntl_fn, real_fcntl64, "__fcntl_time64"))

typedef int (*stat_fn)(const char*, struct stat*);
#define STAT64_WRAPPER(cname, symbol)                                    \
    static void* real_##cname;                                           \
    EXPORT int cname(const char* path, struct stat* st) __asm__(symbol); \
    EXPORT int cname(const char* path, struct stat* st) {                \
        stat_fn real = REAL64(stat_fn, real_##cname, symbol);            \
        char abs[PATH_MAX];                                              \
        path = absolute_at(AT_FDCWD, path, abs, sizeof(abs));            \
        int sg = sg_node(path);                                          \
        char buf[PATH_MAX];                                              \
        if (sg >= 0) {                                                   \
            int r = real(node_file(sg, buf, sizeof(buf)), st);           \
            if (r == 0) FAKE_NODE(st, sg, st->st_mode);                  \
            return r;                                                    \
        }                                                                \
        path = map_path(path, buf, sizeof(buf));                         \
        int r = real(path, st);                                          \
        if (r == 0) sysfs_stat_mode(path, &st->st_mode);                 \
        return r;                                                        \
    }
STAT64_WRAPPER(tqsim_stat_time64, "__stat64_time64")
STAT64_WRAPPER(tqsim_lstat_time64, "__lstat64_time64")

typedef int (*fstat_fn)(int, struct stat*);
static void* real_fstat64;
EXPORT int tqsim_fstat_time64(int fd, struct stat* st) __asm__("__fstat64_time64");
EXPORT int tqsim_fstat_time64(int fd, struct stat* st) {
    int r = REAL64(fstat_fn, real_fstat64, "__fstat64_time64")(fd, st);
    int sg;
    if (r == 0 && S_ISSOCK(st->st_mode) && sim_fd(fd, &sg)) FAKE_FD_NODE(st, sg);
    if (r == 0 && failing_fd(fd)) st->st_mode &= ~(mode_t)S_ISVTX;
    return r;
}

typedef int (*fstatat_fn)(int, const char*, struct stat*, int);
static void* real_fstatat64;
EXPORT int tqsim_fstatat_time64(int dirfd, const char* path, struct stat* st,
                                int flags) __asm__("__fstatat64_time64");
EXPORT int tqsim_fstatat_time64(int dirfd, const char* path, struct stat* st, int flags) {
    fstatat_fn real = REAL64(fstatat_fn, real_fstatat64, "__fstatat64_time64");
    char abs[PATH_MAX];
    path = absolute_at(dirfd, path, abs, sizeof(abs));
    int sg = sg_node(path);
    char buf[PATH_MAX];
    if (sg >= 0) {
        int r = real(AT_FDCWD, node_file(sg, buf, sizeof(buf)), st, flags);
        if (r == 0) FAKE_NODE(st, sg, st->st_mode);
        return r;
    }
    const char* real_path = map_path(path, buf, sizeof(buf));
    int r = real(dirfd, real_path, st, flags);
    if (r == 0 && path && path[0] == '\0' && S_ISSOCK(st->st_mode) && sim_fd(dirfd, &sg)) {
        FAKE_FD_NODE(st, sg);
    }
    if (r == 0 && real_path) sysfs_stat_mode(real_path, &st->st_mode);
    return r;
}

typedef int (*utimensat_fn)(int, const char*, const struct timespec[2], int);
static void* real_utimensat64;
EXPORT int tqsim_utimensat64(int dirfd, const char* path, const struct timespec t[2],
                             int flags) __asm__("__utimensat64");
EXPORT int tqsim_utimensat64(int dirfd, const char* path, const struct timespec t[2], int flags) {
    char abs[PATH_MAX], buf[PATH_MAX];
    path = absolute_at(dirfd, path, abs, sizeof(abs));
    return REAL64(utimensat_fn, real_utimensat64, "__utimensat64")(
        dirfd, map_path(path, buf, sizeof(buf)), t, flags);
}

#else
/* The 64-bit C library has one set of names. */
typedef int tqsim_preload_time64_unused;
#endif
