// SPDX-License-Identifier: MIT
/* The C library's entry points on paths: opens of /dev/sgN, stat and
 * access of a node, and every path call that may name a mapped tree. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "simfd.h"

/* ------------------------------------------------------------------ */
/* open and friends: /dev/sgN opens a simulated node, any other path is
 * mapped. `params` and `args` are the call's parameters and what it
 * passes on; `flags` is one of them or set by `prologue`.              */

#define MODE_ARG(flags, mode)                \
    mode_t mode = 0;                         \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
        va_list ap;                          \
        va_start(ap, flags);                 \
        mode = (mode_t)va_arg(ap, int);      \
        va_end(ap);                          \
    }

/* An open of a file of the run's sysfs tree (`path`, mapped) as sysfs
 * answers it: refused by the attribute's mode, or noted as an attribute
 * whose reads fail. */
#define SYSFS_OPEN(path, flags, call)                              \
    do {                                                           \
        int fails_;                                                \
        int refused_ = sysfs_open_check((path), (flags), &fails_); \
        if (refused_) {                                            \
            errno = refused_;                                      \
            return -1;                                             \
        }                                                          \
        int fd_ = (call);                                          \
        if (fails_) note_failing_fd(fd_, fails_);                  \
        return fd_;                                                \
    } while (0)

/* The path an open maps to: a directory opened to be listed may be one of
 * the listings the run keeps (/sys/class, /sys/bus). */
static const char* map_open_path(const char* path, int flags, char* buf, size_t size) {
    // A descriptor opened with O_PATH cannot be read as a directory, so such an open takes the
    // plain mapping even when O_DIRECTORY is set as well. With O_DIRECTORY alone the caller may go
    // on to list it, and map_dir_path picks the directory, as it does for opendir and scandir. The
    // result may point into `buf`, so the caller's buffer has to stay alive until the open is
    // done.
    if ((flags & O_DIRECTORY) && !(flags & O_PATH)) return map_dir_path(path, buf, size);
    return map_path(path, buf, size);
}

// `prologue` comes first because it declares `mode` or `flags`, which the lines after it use. The
// path is made absolute before sg_node looks at it, so a relative name can be recognised as a node
// too. The wrapper assigns to the parameter `path` itself: `args` is expanded last and thereby
// passes the mapped path to the real function. `given` keeps the path from before the mapping for
// rec_opened, with -1 in place of a node number. SYSFS_OPEN returns on each of its ways out, so no
// return follows it.
#define OPEN_WRAPPER(name, params, args, prologue, at)                          \
    DECLARE_REAL(name);                                                         \
    EXPORT int name params {                                                    \
        prologue;                                                               \
        char abs[PATH_MAX];                                                     \
        path = absolute_at((at), path, abs, sizeof(abs));                       \
        int sg = sg_node(path);                                                 \
        if (sg >= 0) return rec_opened(path, flags, sim_open(sg, flags), sg);   \
        char buf[PATH_MAX];                                                     \
        const char* given = path;                                               \
        path = map_open_path(path, flags, buf, sizeof(buf));                    \
        SYSFS_OPEN(path, flags, rec_opened(given, flags, REAL(name) args, -1)); \
    }
// MODE_ARG reads the third argument only if O_CREAT or __O_TMPFILE says that the caller passed
// one; reading it otherwise would be undefined. Without them `mode` stays 0 and is still passed
// on: open(p, O_RDONLY) reaches the real function as (path, O_RDONLY, 0), where the mode is
// ignored. `flags` has to be the last named parameter, since va_start starts from it.
OPEN_WRAPPER(open, (const char* path, int flags, ...), (path, flags, mode), MODE_ARG(flags, mode),
             AT_FDCWD)
OPEN_WRAPPER(open64, (const char* path, int flags, ...), (path, flags, mode), MODE_ARG(flags, mode),
             AT_FDCWD)
OPEN_WRAPPER(openat, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, mode),
             MODE_ARG(flags, mode), dirfd)
OPEN_WRAPPER(openat64, (int dirfd, const char* path, int flags, ...), (dirfd, path, flags, mode),
             MODE_ARG(flags, mode), dirfd)

/* the entry points of _FORTIFY_SOURCE builds */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
// These take no mode, so the prologue is an empty statement and `args` ends with the flags. For a
// path that is not a node the real function of the same name is called, not plain open(), which
// leaves the C library's own check for flags that need a mode in place.
OPEN_WRAPPER(__open_2, (const char* path, int flags), (path, flags), (void)0, AT_FDCWD)
OPEN_WRAPPER(__open64_2, (const char* path, int flags), (path, flags), (void)0, AT_FDCWD)
OPEN_WRAPPER(__openat_2, (int dirfd, const char* path, int flags), (dirfd, path, flags), (void)0,
             dirfd)
OPEN_WRAPPER(__openat64_2, (int dirfd, const char* path, int flags), (dirfd, path, flags), (void)0,
             dirfd)

OPEN_WRAPPER(creat, (const char* path, mode_t mode), (path, mode),
             const int flags = O_WRONLY | O_CREAT | O_TRUNC, AT_FDCWD)
OPEN_WRAPPER(creat64, (const char* path, mode_t mode), (path, mode),
             const int flags = O_WRONLY | O_CREAT | O_TRUNC, AT_FDCWD)

static int mode_flags(const char* mode) {
    // A '+' anywhere in the string means both directions; without it the first letter decides, and
    // both 'w' and 'a' give O_WRONLY. So "rb" is O_RDONLY, "ab" is O_WRONLY and "r+" is O_RDWR.
    // O_CREAT, O_TRUNC and O_APPEND are left out: the result goes to sim_open and
    // sysfs_open_check, while the real fopen gets the mode string itself. `mode` must not be null,
    // which FOPEN_WRAPPER tests before each call.
    int flags = strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    // The 'e' is looked for in the whole string, as it may follow other letters: "r+e" gives
    // O_RDWR | O_CLOEXEC. connect_node turns that flag into SOCK_CLOEXEC when it creates a socket.
    if (strchr(mode, 'e')) flags |= O_CLOEXEC;
    return flags;
}

/* stdio reads an attribute through the C library's own read(), which the
 * layer does not see: an attribute whose read fails fails its fopen. */
#define FOPEN_WRAPPER(name)                                                   \
    DECLARE_REAL(name);                                                       \
    EXPORT FILE* name(const char* path, const char* mode) {                   \
        char abs[PATH_MAX];                                                   \
        path = absolute_at(AT_FDCWD, path, abs, sizeof(abs));                 \
        int sg = sg_node(path);                                               \
        if (sg >= 0 && mode) {                                                \
            int fd = sim_open(sg, mode_flags(mode));                          \
            if (fd < 0) return NULL;                                          \
            FILE* f = fdopen(fd, mode);                                       \
            if (!f) close(fd);                                                \
            return f;                                                         \
        }                                                                     \
        char buf[PATH_MAX];                                                   \
        path = map_path(path, buf, sizeof(buf));                              \
        int fails, refused = 0;                                               \
        if (mode) refused = sysfs_open_check(path, mode_flags(mode), &fails); \
        if (refused || (mode && fails)) {                                     \
            errno = refused ? refused : fails;                                \
            return NULL;                                                      \
        }                                                                     \
        return REAL(name)(path, mode);                                        \
    }
// For a node the stream takes over the descriptor of sim_open. If fdopen fails, nobody else owns
// that descriptor, and it is closed through the close() entry point so that its entry is forgotten
// too. `fails` is set by sysfs_open_check alone, which is skipped for a null mode; hence `mode` is
// tested again before `fails` is read. A refusal by the attribute's mode wins over a failing read
// when errno is chosen.
FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

#define FREOPEN_WRAPPER(name)                                              \
    DECLARE_REAL(name);                                                    \
    EXPORT FILE* name(const char* path, const char* mode, FILE* stream) {  \
        char buf[PATH_MAX];                                                \
        return REAL(name)(map_path(path, buf, sizeof(buf)), mode, stream); \
    }
FREOPEN_WRAPPER(freopen)
FREOPEN_WRAPPER(freopen64)

/* ------------------------------------------------------------------ */
/* stat: a simulated node looks like the sg character device            */

#define STAT_WRAPPER(name, type)                                     \
    DECLARE_REAL(name);                                              \
    EXPORT int name(const char* path, struct type* st) {             \
        char abs[PATH_MAX];                                          \
        path = absolute_at(AT_FDCWD, path, abs, sizeof(abs));        \
        int sg = sg_node(path);                                      \
        char buf[PATH_MAX];                                          \
        if (sg >= 0) {                                               \
            int r = REAL(name)(node_file(sg, buf, sizeof(buf)), st); \
            if (r == 0) FAKE_NODE(st, sg, st->st_mode);              \
            return r;                                                \
        }                                                            \
        path = map_path(path, buf, sizeof(buf));                     \
        int r = REAL(name)(path, st);                                \
        if (r == 0) sysfs_stat_mode(path, &st->st_mode);             \
        return r;                                                    \
    }
STAT_WRAPPER(stat, stat)
STAT_WRAPPER(stat64, stat64)
STAT_WRAPPER(lstat, stat)
STAT_WRAPPER(lstat64, stat64)

#define FSTAT_WRAPPER(name, type)                                                     \
    DECLARE_REAL(name);                                                               \
    EXPORT int name(int fd, struct type* st) {                                        \
        int r = REAL(name)(fd, st);                                                   \
        int sg;                                                                       \
        if (r == 0 && S_ISSOCK(st->st_mode) && sim_fd(fd, &sg)) FAKE_FD_NODE(st, sg); \
        if (r == 0 && failing_fd(fd)) st->st_mode &= ~(mode_t)S_ISVTX;                \
        return r;                                                                     \
    }
FSTAT_WRAPPER(fstat, stat)
FSTAT_WRAPPER(fstat64, stat64)

#define FSTATAT_WRAPPER(name, type)                                                             \
    DECLARE_REAL(name);                                                                         \
    EXPORT int name(int dirfd, const char* path, struct type* st, int flags) {                  \
        char abs[PATH_MAX];                                                                     \
        path = absolute_at(dirfd, path, abs, sizeof(abs));                                      \
        int sg = sg_node(path);                                                                 \
        char buf[PATH_MAX];                                                                     \
        if (sg >= 0) {                                                                          \
            int r = REAL(name)(AT_FDCWD, node_file(sg, buf, sizeof(buf)), st, flags);           \
            if (r == 0) FAKE_NODE(st, sg, st->st_mode);                                         \
            return r;                                                                           \
        }                                                                                       \
        const char* real_path = map_path(path, buf, sizeof(buf));                               \
        int r = REAL(name)(dirfd, real_path, st, flags);                                        \
        if (r == 0 && path && path[0] == '\0' && S_ISSOCK(st->st_mode) && sim_fd(dirfd, &sg)) { \
            FAKE_FD_NODE(st, sg);                                                               \
        }                                                                                       \
        if (r == 0 && real_path) sysfs_stat_mode(real_path, &st->st_mode);                      \
        return r;                                                                               \
    }
FSTATAT_WRAPPER(fstatat, stat)
FSTATAT_WRAPPER(fstatat64, stat64)

DECLARE_REAL(statx);
// Three cases meet here. A node's path is answered from the node's file in the run, another path
// from its mapped file, and an empty path from the descriptor `dirfd`, which may be a simulated
// node's socket. The first and the third go on to the end, where the result is dressed up as a
// character device; the second returns early.
EXPORT int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* st) {
    char abs[PATH_MAX];
    path = absolute_at(dirfd, path, abs, sizeof(abs));
    int sg = sg_node(path);
    char buf[PATH_MAX];
    int r;
    if (sg >= 0) {
        // absolute_at has already taken `dirfd` into account when the node was recognised, so
        // AT_FDCWD replaces it here. If the node's file does not exist, the error of this call is
        // what the caller sees.
        r = REAL(statx)(AT_FDCWD, node_file(sg, buf, sizeof(buf)), flags, mask, st);
    } else {
        const char* real_path = map_path(path, buf, sizeof(buf));
        r = REAL(statx)(dirfd, real_path, flags, mask, st);
        if (r == 0 && real_path) {
            // stx_mode has 16 bits and sysfs_stat_mode wants a pointer to a mode_t, which is wider
            // on common platforms. The copy in `m` keeps it from writing past the field into its
            // neighbour.
            mode_t m = st->stx_mode;
            sysfs_stat_mode(real_path, &m);
            st->stx_mode = (uint16_t)m;
        }
        // Just one case gets past this test: a successful call with an empty path on a socket that
        // sim_fd knows as a node's, and sim_fd then leaves the node's number in `sg`. The kernel
        // accepts an empty path only with AT_EMPTY_PATH, otherwise r is already an error. The
        // order matters: `path` is tested for null before its first byte is read, and sim_fd is
        // asked last, for sockets alone.
        if (r != 0 || !path || path[0] != '\0' || !S_ISSOCK(st->stx_mode) || !sim_fd(dirfd, &sg)) {
            return r;
        }
        // The socket's own owner and the mode 0660 are starting values; whatever node_owner does
        // not change is reported. Locals are used because it takes pointers to uid_t, gid_t and
        // mode_t, not to the fields of struct statx.
        uid_t uid = st->stx_uid;
        gid_t gid = st->stx_gid;
        mode_t perm = 0660;
        node_owner(sg, &uid, &gid, &perm);
        st->stx_uid = uid;
        st->stx_gid = gid;
        // The socket type is not what the caller gets to see. The common end keeps the low twelve
        // bits and replaces the type: with perm 0660 the mode is 0140660 here and 020660 after it.
        st->stx_mode = (uint16_t)(S_IFSOCK | perm);
    }
    // An error can reach this point only from the node's file; the other branch has returned its
    // errors already. `st` is then left as the failed call left it.
    if (r == 0) {
        // The permission bits, with setuid, setgid and sticky, stay as they are, and the type
        // becomes a character device. The minor number is the node's number, so sg3 reports
        // SG_MAJOR and 3. Size and blocks are cleared because the file or socket behind the node
        // may have values there that a device does not show.
        st->stx_mode = (uint16_t)(S_IFCHR | (st->stx_mode & 07777));
        st->stx_rdev_major = SG_MAJOR;
        st->stx_rdev_minor = (uint32_t)sg;
        st->stx_size = 0;
        st->stx_blocks = 0;
    }
    return r;
}

/* access(2) is answered from the node's mode, also for root, since a
 * node that cannot be opened must say so to a tool that asks first. */
static int node_access(int sg, int amode) {
    char buf[PATH_MAX];
    struct stat st;
    // The real stat is called, as the wrapper would map the path and alter the result, and the
    // plain permission bits of the file are wanted here. Its errno becomes the answer of access():
    // ENOENT if the node's file is absent.
    if (REAL(stat)(node_file(sg, buf, sizeof(buf)), &st) != 0) return -1;
    // F_OK asks for existence alone, which the successful stat has shown. For the other requests a
    // node counts as closed when none of its nine permission bits is set, whichever of R_OK, W_OK
    // and X_OK was asked for. A file of mode 0660 gives 0 for R_OK; one of mode 0000 gives EACCES
    // for R_OK but still 0 for F_OK.
    if (amode != F_OK && (st.st_mode & 0777) == 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

DECLARE_REAL(access);
// The node test has to come before map_path, since a node is answered by node_access and not by
// the real access() on a mapped file.
EXPORT int access(const char* path, int amode) {
    char abs[PATH_MAX];
    path = absolute_at(AT_FDCWD, path, abs, sizeof(abs));
    int sg = sg_node(path);
    if (sg >= 0) return node_access(sg, amode);
    char buf[PATH_MAX];
    return REAL(access)(map_path(path, buf, sizeof(buf)), amode);
}

DECLARE_REAL(faccessat);
// For a node `flags` plays no part, as node_access looks at the file's mode and not at real or
// effective ids. Otherwise `dirfd` is passed on for a path that is still relative; the kernel
// ignores it for an absolute one.
EXPORT int faccessat(int dirfd, const char* path, int amode, int flags) {
    char abs[PATH_MAX];
    path = absolute_at(dirfd, path, abs, sizeof(abs));
    int sg = sg_node(path);
    if (sg >= 0) return node_access(sg, amode);
    char buf[PATH_MAX];
    return REAL(faccessat)(dirfd, map_path(path, buf, sizeof(buf)), amode, flags);
}

/* ------------------------------------------------------------------ */
/* directories and other path calls of tools (ls, rm, cat, sh, mkdir)   */

DECLARE_REAL(opendir);
// This uses map_dir_path, as map_open_path does for O_DIRECTORY, so a directory looks the same
// whether a tool lists it through opendir() or opens it first and lists the descriptor. The C
// library opens the directory internally, which would bypass the open wrappers above.
EXPORT DIR* opendir(const char* path) {
    char abs[PATH_MAX], buf[PATH_MAX];
    path = absolute_at(AT_FDCWD, path, abs, sizeof(abs));
    return REAL(opendir)(map_dir_path(path, buf, sizeof(buf)));
}

/* glibc's scandir opens the directory through its internal opendir, so
 * the mapping has to happen here. */
#define SCANDIR_WRAPPER(name, type)                                                           \
    DECLARE_REAL(name);                                                                       \
    EXPORT int name(const char* path, struct type*** list, int (*filter)(const struct type*), \
                    int (*compar)(const struct type**, const struct type**)) {                \
        char abs[PATH_MAX], buf[PATH_MAX];                                                    \
        path = absolute_at(AT_FDCWD, path, abs, sizeof(abs));                                 \
        return REAL(name)(map_dir_path(path, buf, sizeof(buf)), list, filter, compar);        \
    }
// `type` is the entry structure of the variant, which also fixes the types of the filter and
// compare functions. Both are passed on untouched and see the entries of the mapped directory. The
// list is allocated by the C library and belongs to the caller, as with the plain call.
SCANDIR_WRAPPER(scandir, dirent)
SCANDIR_WRAPPER(scandir64, dirent64)

/* `at`: the directory a relative path starts from (AT_FDCWD, or the
 * call's dirfd) */
#define PATH1_WRAPPER_AT(ret, name, params, args, at)     \
    DECLARE_REAL(name);                                   \
    EXPORT ret name params {                              \
        char abs[PATH_MAX], buf[PATH_MAX];                \
        path = absolute_at((at), path, abs, sizeof(abs)); \
        path = map_path(path, buf, sizeof(buf));          \
        return REAL(name) args;                           \
    }
#define PATH1_WRAPPER(ret, name, params, args) PATH1_WRAPPER_AT(ret, name, params, args, AT_FDCWD)
PATH1_WRAPPER(int, mkdir, (const char* path, mode_t mode), (path, mode))
PATH1_WRAPPER_AT(int, mkdirat, (int dirfd, const char* path, mode_t mode), (dirfd, path, mode),
                 dirfd)
PATH1_WRAPPER(int, rmdir, (const char* path), (path))
PATH1_WRAPPER(int, unlink, (const char* path), (path))
PATH1_WRAPPER_AT(int, unlinkat, (int dirfd, const char* path, int flags), (dirfd, path, flags),
                 dirfd)
PATH1_WRAPPER(int, chdir, (const char* path), (path))
PATH1_WRAPPER(int, chmod, (const char* path, mode_t mode), (path, mode))
PATH1_WRAPPER(int, truncate, (const char* path, off_t length), (path, length))
PATH1_WRAPPER(int, truncate64, (const char* path, off64_t length), (path, length))
PATH1_WRAPPER_AT(int, utimensat,
                 (int dirfd, const char* path, const struct timespec t[2], int flags),
                 (dirfd, path, t, flags), dirfd)
PATH1_WRAPPER(ssize_t, readlink, (const char* path, char* out, size_t size), (path, out, size))
PATH1_WRAPPER_AT(ssize_t, readlinkat, (int dirfd, const char* path, char* out, size_t size),
                 (dirfd, path, out, size), dirfd)
/* _FORTIFY_SOURCE builds call these where the buffer's size is known; the
 * C library's own entry checks it against the length asked for. */
ssize_t __readlink_chk(const char* path, char* out, size_t size, size_t out_size);
// The definitions below are made by macros and have no prototype of their own in the headers used
// here; these declarations give the compiler one to check them against.
ssize_t __readlinkat_chk(int dirfd, const char* path, char* out, size_t size, size_t out_size);
// Only `path` is replaced. `size` and `out_size` reach the C library unchanged, so its check
// compares the caller's own two numbers. The link's text is returned as stored, without the
// translation back that realpath does.
PATH1_WRAPPER(ssize_t, __readlink_chk, (const char* path, char* out, size_t size, size_t out_size),
              (path, out, size, out_size))
PATH1_WRAPPER_AT(ssize_t, __readlinkat_chk,
                 (int dirfd, const char* path, char* out, size_t size, size_t out_size),
                 (dirfd, path, out, size, out_size), dirfd)

/* ls -l and the library ask for a node's access list through the xattr
 * calls: the node's file in the run answers, as it answers stat. */
#define XATTR_WRAPPER(name, params, args)                                                    \
    DECLARE_REAL(name);                                                                      \
    EXPORT ssize_t name params {                                                             \
        char buf[PATH_MAX];                                                                  \
        int sg = sg_node(path);                                                              \
        path = sg >= 0 ? node_file(sg, buf, sizeof(buf)) : map_path(path, buf, sizeof(buf)); \
        return REAL(name) args;                                                              \
    }
XATTR_WRAPPER(getxattr, (const char* path, const char* n, void* v, size_t s), (path, n, v, s))
XATTR_WRAPPER(lgetxattr, (const char* path, const char* n, void* v, size_t s), (path, n, v, s))
XATTR_WRAPPER(listxattr, (const char* path, char* l, size_t s), (path, l, s))
XATTR_WRAPPER(llistxattr, (const char* path, char* l, size_t s), (path, l, s))

DECLARE_REAL(fgetxattr);
// The descriptor of a simulated node is a socket, whose own attributes say nothing about the node,
// so the request is turned into one on the path of the node's file. It goes through getxattr()
// above, which gives a query by descriptor and one by path the same answer. Other descriptors go
// to the real call.
EXPORT ssize_t fgetxattr(int fd, const char* n, void* v, size_t s) {
    int sg;
    if (sim_fd(fd, &sg)) {
        char buf[PATH_MAX];
        return getxattr(node_file(sg, buf, sizeof(buf)), n, v, s);
    }
    return REAL(fgetxattr)(fd, n, v, s);
}

DECLARE_REAL(rename);
// Both mapped paths are needed at once in a single call, hence two buffers; with a shared one the
// second mapping could overwrite the first. Both names are mapped so that a move inside a mapped
// tree stays inside it. With one of them unmapped the two ends could lie on different file
// systems, and rename() fails with EXDEV there.
EXPORT int rename(const char* from, const char* to) {
    char a[PATH_MAX], b[PATH_MAX];
    return REAL(rename)(map_path(from, a, sizeof(a)), map_path(to, b, sizeof(b)));
}

DECLARE_REAL(renameat);
// Each name keeps its own directory descriptor, which counts only while the mapped path is
// relative. The two mappings do not depend on each other, so a file can also be moved between a
// mapped tree and an ordinary directory, within the limits of the real call.
EXPORT int renameat(int fromfd, const char* from, int tofd, const char* to) {
    char a[PATH_MAX], b[PATH_MAX];
    return REAL(renameat)(fromfd, map_path(from, a, sizeof(a)), tofd, map_path(to, b, sizeof(b)));
}

DECLARE_REAL(renameat2);
// `flags` is passed on as given. RENAME_NOREPLACE and RENAME_EXCHANGE therefore look at the mapped
// target, not at a file of the same name outside the run.
EXPORT int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
    char a[PATH_MAX], b[PATH_MAX];
    return REAL(renameat2)(fromfd, map_path(from, a, sizeof(a)), tofd, map_path(to, b, sizeof(b)),
                           flags);
}

/* inotify: a watch of /dev or of udev's database watches the run's nodes
 * and udev's entries of them (map_watch_path). */
DECLARE_REAL(inotify_add_watch);
// Only the watched path changes. An event carries the name of the entry inside the watched
// directory, not the directory's path, so the events need no translation back when the caller
// reads them.
EXPORT int inotify_add_watch(int fd, const char* path, uint32_t mask) {
    char abs[PATH_MAX], buf[PATH_MAX];
    path = absolute_at(AT_FDCWD, path, abs, sizeof(abs));
    return REAL(inotify_add_watch)(fd, map_watch_path(path, buf, sizeof(buf)), mask);
}

DECLARE_REAL(realpath);
// The path is mapped on the way in and the result translated back on the way out, so the caller
// does not see where the run keeps its files. The result lies in `resolved`, or, if that is null,
// in memory the C library allocated and the caller frees; the same pointer is returned in both
// cases.
EXPORT char* realpath(const char* path, char* resolved) {
    char abs[PATH_MAX], buf[PATH_MAX];
    path = absolute_at(AT_FDCWD, path, abs, sizeof(abs));
    char* r = REAL(realpath)(map_path(path, buf, sizeof(buf)), resolved);
    // The translation is done in place. The size passed is the text's length with its final zero,
    // 5 for "/a/b", and not the size of the buffer, which is unknown here when the C library
    // allocated it. On failure `r` is null, there is no text to translate, and the errno of the
    // real call stays.
    if (r) unmap_path(r, strlen(r) + 1);
    return r;
}

/* What a _FORTIFY_SOURCE build calls for realpath() into a buffer of known
 * size: the library's and the tool's sysfs walks to a node's USB device. */
char* __realpath_chk(const char* path, char* resolved, size_t resolved_size);
DECLARE_REAL(__realpath_chk);
// The real __realpath_chk gets the caller's `resolved_size` and makes its check before a path is
// written. After that the steps are those of realpath(): unmap_path is told the length of the
// text, not `resolved_size`, so both entry points give it the same bound.
EXPORT char* __realpath_chk(const char* path, char* resolved, size_t resolved_size) {
    char abs[PATH_MAX], buf[PATH_MAX];
    path = absolute_at(AT_FDCWD, path, abs, sizeof(abs));
    char* r = REAL(__realpath_chk)(map_path(path, buf, sizeof(buf)), resolved, resolved_size);
    if (r) unmap_path(r, strlen(r) + 1);
    return r;
}

/* ------------------------------------------------------------------ */
/* statfs: the run's sysfs tree is sysfs, as systemd checks before it
 * takes a directory for a device                                       */

#define SYSFS_MAGIC_NUMBER 0x62656572

// The run's sysfs tree consists of ordinary files, so the real call reports the type of the file
// system that holds them. in_run_sys_tree is asked about the mapped path, which is why `path` is
// reassigned before the call. Apart from f_type the structure keeps the real values, and a failed
// call leaves it alone.
#define STATFS_WRAPPER(name, type)                                            \
    DECLARE_REAL(name);                                                       \
    EXPORT int name(const char* path, struct type* st) {                      \
        char abs[PATH_MAX], buf[PATH_MAX];                                    \
        path = absolute_at(AT_FDCWD, path, abs, sizeof(abs));                 \
        path = map_path(path, buf, sizeof(buf));                              \
        int r = REAL(name)(path, st);                                         \
        if (r == 0 && in_run_sys_tree(path)) st->f_type = SYSFS_MAGIC_NUMBER; \
        return r;                                                             \
    }
// The function and its structure share a name, but the two are separate macro arguments: the
// 64-bit variant fills a struct statfs64, whose f_type is set by the same line.
STATFS_WRAPPER(statfs, statfs)
STATFS_WRAPPER(statfs64, statfs64)

#define FSTATFS_WRAPPER(name, type)                                                   \
    DECLARE_REAL(name);                                                               \
    EXPORT int name(int fd, struct type* st) {                                        \
        int r = REAL(name)(fd, st);                                                   \
        if (r == 0 && active() && fd_in_run_sys(fd)) st->f_type = SYSFS_MAGIC_NUMBER; \
        return r;                                                                     \
    }
FSTATFS_WRAPPER(fstatfs, statfs)
FSTATFS_WRAPPER(fstatfs64, statfs64)
