// SPDX-License-Identifier: MIT
/* Which paths are simulated: /dev/sgN nodes, and the trees mapped into the
 * run's private directory. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload_internal.h"

/* The simulated devices hang below USB host controllers named as the
 * kernel's dummy_hcd names them, and disks that are not on USB below the
 * pseudo bus as scsi_debug's; those parts of /sys/devices are the run's, and
 * so are the places that lead there: the classes and buses of SCSI and USB
 * devices, /sys/dev/char/21:N, the sg module and udev's entries of the
 * nodes. */
enum map_kind {
    kDir,    /* the directory and all below it */
    kPrefix, /* any path that starts with the text */
    kList,   /* the directory itself, listed: the run's copy names the
              * machine's entries and ours, which are mapped each */
};
static const struct {
    const char* path;
    const char* to; /* below the run directory */
    enum map_kind kind;
} kMapped[] = {
    {"/tmp/DrvLog", "/DrvLog", kDir},
    {"/sys/class/scsi_generic", "/sys/class/scsi_generic", kDir},
    {"/sys/class/scsi_host", "/sys/class/scsi_host", kDir},
    {"/sys/class/scsi_device", "/sys/class/scsi_device", kDir},
    {"/sys/class/bsg", "/sys/class/bsg", kDir},
    {"/sys/bus/scsi", "/sys/bus/scsi", kDir},
    {"/sys/bus/usb", "/sys/bus/usb", kDir},
    {"/sys/devices/platform/dummy_hcd.", "/sys/devices/platform/dummy_hcd.", kPrefix},
    {"/sys/devices/pseudo_0", "/sys/devices/pseudo_0", kDir},
    {"/sys/dev/char/21:", "/sys/dev/char/21:", kPrefix},
    {"/sys/module/sg", "/sys/module/sg", kDir},
    {"/run/udev/data/c21:", "/udev/data/c21:", kPrefix},
    {"/run/udev/control", "/udev/control", kDir},
    {"/dev/tqusb", "/dev/tqusb", kDir},
    {"/sys/class", "/sys/class", kList},
    {"/sys/bus", "/sys/bus", kList},
    {"/sys/dev/char", "/sys/dev/char", kList},
};
#define N_MAPPED (sizeof(kMapped) / sizeof(kMapped[0]))

static int mapped_match(const char* path, const char* tree, enum map_kind kind) {
    size_t n = strlen(tree);
    if (strncmp(path, tree, n) != 0) return 0;
    if (kind == kPrefix) return 1;
    if (kind == kList) return path[n] == '\0' || (path[n] == '/' && path[n + 1] == '\0');
    return path[n] == '\0' || path[n] == '/';
}

static const char* map_some(const char* path, char* buf, size_t size, int listing) {
    if (!path || path[0] != '/' || !active()) return path;
    const char* sem_file = map_sem_file(path, buf, size);
    if (sem_file != path) return sem_file;
    for (size_t i = 0; i < N_MAPPED; ++i) {
        if (kMapped[i].kind == kList && !listing) continue;
        if (mapped_match(path, kMapped[i].path, kMapped[i].kind)) {
            int len = snprintf(buf, size, "%s%s%s", cfg.run, kMapped[i].to,
                               path + strlen(kMapped[i].path));
            if (len < 0 || (size_t)len >= size) return path;
            return buf;
        }
    }
    return path;
}

/* The path a call should really use: `path`, or `buf` holding the run's
 * copy of a mapped tree. */
const char* map_path(const char* path, char* buf, size_t size) {
    return map_some(path, buf, size, 0);
}

/* The directory an inotify watch names: /dev, /run/udev and /run/udev/data
 * themselves are the run's, so that a program that waits for a node to
 * come, or for udev to finish with it, hears of the simulated ones (and
 * not of the machine's other nodes and entries); below them, as map_path. */
const char* map_watch_path(const char* path, char* buf, size_t size) {
    static const struct {
        const char* path;
        const char* to;
    } kWatched[] = {{"/dev", "/dev"}, {"/run/udev", "/udev"}, {"/run/udev/data", "/udev/data"}};
    if (!path || path[0] != '/' || !active()) return path;
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/') --n;
    for (size_t i = 0; i < sizeof(kWatched) / sizeof(kWatched[0]); ++i) {
        if (strlen(kWatched[i].path) == n && strncmp(path, kWatched[i].path, n) == 0) {
            int len = snprintf(buf, size, "%s%s", cfg.run, kWatched[i].to);
            return len < 0 || (size_t)len >= size ? path : buf;
        }
    }
    return map_path(path, buf, size);
}

/* The same for a directory that is opened to be listed. */
const char* map_dir_path(const char* path, char* buf, size_t size) {
    return map_some(path, buf, size, 1);
}

/* The reverse, for the answers of realpath(): the run's sys/ is /sys. */
void unmap_path(char* path, size_t size) {
    if (!path || !cfg.on || strncmp(path, cfg.run, cfg.run_len) != 0) return;
    const char* rest = path + cfg.run_len;
    static const char* const kRunSys = "/sys";
    char tmp[PATH_MAX];
    int len = -1;
    if (strncmp(rest, kRunSys, 4) == 0 && (rest[4] == '\0' || rest[4] == '/')) {
        len = snprintf(tmp, sizeof(tmp), "%s", rest);
    } else if (strncmp(rest, "/dev/sg", 7) == 0 && rest[7] != '\0' &&
               strspn(rest + 7, "0123456789") == strlen(rest + 7)) {
        len = snprintf(tmp, sizeof(tmp), "%s", rest); /* a node, as a link leads to it */
    } else {
        for (size_t i = 0; i < N_MAPPED && len < 0; ++i) {
            if (mapped_match(rest, kMapped[i].to, kMapped[i].kind)) {
                len = snprintf(tmp, sizeof(tmp), "%s%s", kMapped[i].path,
                               rest + strlen(kMapped[i].to));
            }
        }
    }
    if (len > 0 && (size_t)len < size) memcpy(path, tmp, (size_t)len + 1);
}

/* Whether a relative path can lead into a mapped tree, or to a node: one of
 * its components is named as a mapped tree ends (a program that walks
 * component by component, as systemd does from "/", meets that name), or
 * it names a node or a semaphore file. Cheap, so that most relative paths
 * cost nothing more. */
static int may_lead_in(const char* path) {
    static const char* const kWhole[] = {"DrvLog", "scsi_generic", "scsi_host", "scsi_device",
                                         "bsg",    "scsi",         "usb",       "pseudo_0",
                                         "sg",     "class",        "bus",       "char"};
    static const char* const kStart[] = {"dummy_hcd.", "21:", "c21:", "sg", "sem."};
    for (const char* c = path; *c;) {
        const char* end = strchr(c, '/');
        size_t n = end ? (size_t)(end - c) : strlen(c);
        for (size_t i = 0; i < sizeof(kWhole) / sizeof(kWhole[0]); ++i) {
            if (strlen(kWhole[i]) == n && strncmp(c, kWhole[i], n) == 0) return 1;
        }
        for (size_t i = 0; i < sizeof(kStart) / sizeof(kStart[0]); ++i) {
            if (strncmp(c, kStart[i], strlen(kStart[i])) == 0 && n > strlen(kStart[i])) return 1;
        }
        c += n;
        while (*c == '/') ++c;
    }
    return 0;
}

/* A relative `path` that leads into a mapped tree or to a node, made
 * absolute against `dirfd` (AT_FDCWD: the working directory) in `buf`;
 * else `path`. Only ".." at the start is taken back from the directory's
 * own path (which the kernel gives without links); a ".." after a name
 * that may be a link is left to the kernel, unmapped. */
const char* absolute_at(int dirfd, const char* path, char* buf, size_t size) {
    if (!path || path[0] == '/' || path[0] == '\0' || !active() || !may_lead_in(path)) {
        return path;
    }
    char base[PATH_MAX];
    long n;
    if (dirfd == AT_FDCWD) {
        n = syscall(SYS_getcwd, base, sizeof(base));
        n = n > 0 ? (long)strlen(base) : -1;
    } else {
        char proc[40];
        snprintf(proc, sizeof(proc), "/proc/self/fd/%d", dirfd);
        n = syscall(SYS_readlinkat, AT_FDCWD, proc, base, sizeof(base) - 1);
    }
    if (n <= 0 || base[0] != '/') return path;
    base[n] = '\0';
    const char* rest = path;
    while (rest[0] == '.' && (rest[1] == '/' || rest[1] == '\0' ||
                              (rest[1] == '.' && (rest[2] == '/' || rest[2] == '\0')))) {
        if (rest[1] == '.') {
            char* slash = strrchr(base, '/');
            if (slash) slash[slash == base ? 1 : 0] = '\0';
            rest += 2;
        } else {
            rest += 1;
        }
        while (*rest == '/') ++rest;
    }
    for (const char* c = rest; *c; ++c) {
        if (c[0] == '.' && c[1] == '.' && (c == rest || c[-1] == '/') &&
            (c[2] == '/' || c[2] == '\0')) {
            return path;
        }
    }
    int len = snprintf(buf, size, "%s%s%s", base, strcmp(base, "/") == 0 ? "" : "/", rest);
    if (len < 0 || (size_t)len >= size) return path;
    char probe[PATH_MAX];
    if (sg_node(buf) >= 0 || map_dir_path(buf, probe, sizeof(probe)) != buf) return buf;
    return path;
}

/* ------------------------------------------------------------------ */
/* attributes of the run's sysfs tree, as the kernel serves them        */

/* A path of the run's sys/ tree (after mapping). */
static int in_run_sys(const char* real_path) {
    return cfg.on && real_path && strncmp(real_path, cfg.run, cfg.run_len) == 0 &&
           strncmp(real_path + cfg.run_len, "/sys/", 5) == 0;
}

int in_run_sys_tree(const char* real_path) {
    return in_run_sys(real_path);
}

int fd_in_run_sys(int fd) {
    char proc[40], path[PATH_MAX];
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    long n = syscall(SYS_readlinkat, AT_FDCWD, proc, path, sizeof(path) - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    return in_run_sys(path);
}

/* The descriptors of attributes whose reads fail, and with which errno. */
#define MAX_FAILING_FD 4096
static unsigned char failing[MAX_FAILING_FD];
static int failing_n;

/* What opening the attribute at `real_path` (the run's copy) with `flags`
 * gives on the kernel: 0 to go on, or the errno of the refusal (the
 * attribute's mode holds also for root). An attribute whose read fails
 * (the sticky bit, its errno as its text) is noted in *fails. */
int sysfs_open_check(const char* real_path, int flags, int* fails) {
    *fails = 0;
    if (!in_run_sys(real_path) || (flags & O_PATH)) return 0;
    /* statx: one layout for both word sizes, and no wrapper of ours */
    struct statx st;
    if (syscall(SYS_statx, AT_FDCWD, real_path, 0, STATX_MODE, &st) != 0 || !S_ISREG(st.stx_mode)) {
        return 0;
    }
    const int acc = flags & O_ACCMODE;
    if ((acc != O_WRONLY && !(st.stx_mode & 0444)) || (acc != O_RDONLY && !(st.stx_mode & 0222))) {
        return EACCES;
    }
    if (st.stx_mode & S_ISVTX) {
        int fd = (int)syscall(SYS_openat, AT_FDCWD, real_path, O_RDONLY | O_CLOEXEC);
        char text[16] = {0};
        if (fd >= 0) {
            if (syscall(SYS_read, fd, text, sizeof(text) - 1) < 0) text[0] = '\0';
            syscall(SYS_close, fd);
        }
        *fails = atoi(text) > 0 ? atoi(text) : EIO;
    }
    return 0;
}

void note_failing_fd(int fd, int err) {
    if (fd < 0 || fd >= MAX_FAILING_FD) return;
    if (!failing[fd]) __atomic_add_fetch(&failing_n, 1, __ATOMIC_RELAXED);
    failing[fd] = (unsigned char)err;
}

int failing_fd(int fd) {
    if (__atomic_load_n(&failing_n, __ATOMIC_RELAXED) == 0 || fd < 0 || fd >= MAX_FAILING_FD) {
        return 0;
    }
    return failing[fd];
}

void forget_failing_fd(int fd) {
    if (failing_fd(fd)) {
        failing[fd] = 0;
        __atomic_sub_fetch(&failing_n, 1, __ATOMIC_RELAXED);
    }
}

/* What stat shows of a file of the run's sys/ tree: not its marker bit. */
void sysfs_stat_mode(const char* real_path, mode_t* mode) {
    if (S_ISREG(*mode) && (*mode & S_ISVTX) && in_run_sys(real_path)) *mode &= ~(mode_t)S_ISVTX;
}

/* sg index of "/dev/sgN": digits without a leading zero, at most 99999;
 * else -1 */
int sg_node(const char* path) {
    if (!path || strncmp(path, "/dev/sg", 7) != 0 || !active()) return -1;
    const char* d = path + 7;
    if (*d < '0' || *d > '9' || (d[0] == '0' && d[1] != '\0')) return -1;
    long n = 0;
    for (; *d; ++d) {
        if (*d < '0' || *d > '9' || n > 99999) return -1;
        n = n * 10 + (*d - '0');
    }
    return n > 99999 ? -1 : (int)n;
}

void node_owner(int sg, uid_t* uid, gid_t* gid, mode_t* perm) {
    char buf[PATH_MAX];
    struct stat st;
    if (stat(node_file(sg, buf, sizeof(buf)), &st) == 0) {
        *uid = st.st_uid;
        *gid = st.st_gid;
        *perm = st.st_mode & 07777;
    }
}

/* The run keeps an empty file per present node in <run>/dev (mode 0000
 * for a node that cannot be opened); stat of /dev/sgN is answered from it. */
const char* node_file(int sg, char* buf, size_t size) {
    int n = snprintf(buf, size, "%s/dev/sg%d", cfg.run, sg);
    if (n < 0 || (size_t)n >= size) buf[0] = '\0';
    return buf;
}
