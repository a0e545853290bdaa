// SPDX-License-Identifier: MIT
/* Which paths are simulated: /dev/sgN nodes, and the trees mapped into the
 * run's private directory. */
#define _GNU_SOURCE
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "preload_internal.h"

/* The simulated devices hang below USB host controllers named as the
 * kernel's dummy_hcd names them; that part of /sys/devices is the run's. */
#define HCD_ROOT "/sys/devices/platform/dummy_hcd."
static const char* const kMapped[] = {"/tmp/DrvLog", "/sys/class/scsi_generic", HCD_ROOT};
static const char* const kMappedTo[] = {"/DrvLog", "/sys/class/scsi_generic", HCD_ROOT};
/* 1: any path that starts with the text; 0: the text is a whole directory */
static const int kMappedPrefix[] = {0, 0, 1};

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
