// SPDX-License-Identifier: MIT
/* Which paths are simulated: /dev/sgN nodes, and the trees mapped into the
 * run's private directory. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload_internal.h"

/* The simulated devices hang below USB host controllers named as the
 * kernel's dummy_hcd names them, and disks that are not on USB below the
 * pseudo bus as scsi_debug's; those parts of /sys/devices are the run's. */
#define HCD_ROOT "/sys/devices/platform/dummy_hcd."
#define PSEUDO_ROOT "/sys/devices/pseudo_0"
static const char* const kMapped[] = {"/tmp/DrvLog", "/sys/class/scsi_generic", HCD_ROOT,
                                      PSEUDO_ROOT};
static const char* const kMappedTo[] = {"/DrvLog", "/sys/class/scsi_generic", HCD_ROOT,
                                        PSEUDO_ROOT};
/* 1: any path that starts with the text; 0: the text is a whole directory */
static const int kMappedPrefix[] = {0, 0, 1, 0};

static int mapped_match(const char* path, const char* tree, int prefix) {
    size_t n = strlen(tree);
    return strncmp(path, tree, n) == 0 && (prefix || path[n] == '\0' || path[n] == '/');
}

/* The path a call should really use: `path`, or `buf` holding the run's
 * copy of a mapped tree. Only absolute paths are mapped. */
const char* map_path(const char* path, char* buf, size_t size) {
    if (!path || path[0] != '/' || !active()) return path;
    const char* sem_file = map_sem_file(path, buf, size);
    if (sem_file != path) return sem_file;
    for (size_t i = 0; i < sizeof(kMapped) / sizeof(kMapped[0]); ++i) {
        if (mapped_match(path, kMapped[i], kMappedPrefix[i])) {
            int len =
                snprintf(buf, size, "%s%s%s", cfg.run, kMappedTo[i], path + strlen(kMapped[i]));
            if (len < 0 || (size_t)len >= size) return path;
            return buf;
        }
    }
    return path;
}

/* A walk that opens one component at a time below directory descriptors,
 * as the library's trace does for a privileged process, reaches the run's
 * copy of a tree when the directory of the descriptor and the name
 * together name it: openat(fd of /tmp, "DrvLog") opens the run's DrvLog,
 * and everything below that descriptor is the run's already. */
const char* map_path_at(int dirfd, const char* path, char* buf, size_t size) {
    if (!path || path[0] == '/' || path[0] == '\0' || dirfd < 0 || !active()) {
        return map_path(path, buf, size);
    }
    char link[32];
    char dir[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
    long n = syscall(SYS_readlinkat, AT_FDCWD, link, dir, sizeof(dir) - 1);
    if (n <= 0 || dir[0] != '/') return path;
    dir[n] = '\0';
    char joined[PATH_MAX];
    int len = snprintf(joined, sizeof(joined), "%s/%s", n == 1 ? "" : dir, path);
    if (len < 0 || (size_t)len >= sizeof(joined)) return path;
    const char* mapped = map_path(joined, buf, size);
    return mapped == joined ? path : mapped;
}

/* The reverse, for the answers of realpath(). */
void unmap_path(char* path, size_t size) {
    if (!path || !cfg.on || strncmp(path, cfg.run, cfg.run_len) != 0) return;
    const char* rest = path + cfg.run_len;
    for (size_t i = 0; i < sizeof(kMapped) / sizeof(kMapped[0]); ++i) {
        if (mapped_match(rest, kMappedTo[i], kMappedPrefix[i])) {
            char tmp[PATH_MAX];
            int len = snprintf(tmp, sizeof(tmp), "%s%s", kMapped[i], rest + strlen(kMappedTo[i]));
            if (len > 0 && (size_t)len < size) memcpy(path, tmp, (size_t)len + 1);
            return;
        }
    }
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
