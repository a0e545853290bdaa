// SPDX-License-Identifier: MIT
/* The table of descriptors of simulated nodes: one entry per descriptor
 * and process, each with its own connection to the simulator. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simfd.h"

/* The entry of descriptor N is slot N: slots come in chunks mapped when
 * first needed, so that a process may hold as many nodes open as its
 * descriptor limit allows, as with the kernel. */
#define CHUNK 64
#define MAX_CHUNKS 16384 /* descriptors up to 1 Mi */
static struct simfd* chunks[MAX_CHUNKS];
static pthread_mutex_t fds_lock = PTHREAD_MUTEX_INITIALIZER;
static int fds_used; /* entries in use, under fds_lock */

/* the slot of `fd`, mapped when `create` (under fds_lock); NULL if none */
static struct simfd* slot_of(int fd, int create) {
    if (fd < 0 || fd / CHUNK >= MAX_CHUNKS) return NULL;
    struct simfd* c = __atomic_load_n(&chunks[fd / CHUNK], __ATOMIC_ACQUIRE);
    if (!c && create) {
        void* p = mmap(NULL, sizeof(struct simfd) * CHUNK, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return NULL;
        c = p;
        for (int i = 0; i < CHUNK; ++i) pthread_mutex_init(&c[i].lock, NULL);
        __atomic_store_n(&chunks[fd / CHUNK], c, __ATOMIC_RELEASE);
    }
    return c ? &c[fd % CHUNK] : NULL;
}

/* Descriptors of nodes that a program started with exec found open:
 * read once from /proc/self/fd, before any of them is used. */
#define MAX_EXEC_FDS 64
static int exec_fds[MAX_EXEC_FDS];
static int exec_fds_n;
static pthread_once_t exec_once = PTHREAD_ONCE_INIT;

static void find_exec_fds(void) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return;
    const int dir_fd = dirfd(d);
    struct dirent* de;
    while ((de = readdir(d)) && exec_fds_n < MAX_EXEC_FDS) {
        int sg, fd = atoi(de->d_name);
        uint32_t generation;
        if (de->d_name[0] < '0' || de->d_name[0] > '9' || fd == dir_fd) continue;
        if (socket_identity(fd, &sg, &generation)) exec_fds[exec_fds_n++] = fd;
    }
    closedir(d);
}

DECLARE_REAL(close);
DECLARE_REAL(fstat);
DECLARE_REAL(dup3);
DECLARE_REAL(open);

DECLARE_REAL(faccessat);

/* Whether this process may open the node as asked: the kernel's answer for
 * the node's file, with the effective ids and the access list. */
static int may_open_node(int sg, int flags) {
    char buf[PATH_MAX];
    int amode = (flags & O_ACCMODE) == O_RDONLY   ? R_OK
                : (flags & O_ACCMODE) == O_WRONLY ? W_OK
                                                  : R_OK | W_OK;
    return REAL(faccessat)(AT_FDCWD, node_file(sg, buf, sizeof(buf)), amode, AT_EACCESS) == 0;
}

int have_entries(void) {
    return cfg.on && __atomic_load_n(&fds_used, __ATOMIC_RELAXED) != 0;
}

/* under fds_lock */
static struct simfd* add_entry(int fd, const struct simfd* proto) {
    struct stat st;
    if (REAL(fstat)(fd, &st) != 0) return NULL;
    struct simfd* e = slot_of(fd, 1);
    if (!e || e->used) return NULL;
    pthread_mutex_t keep = e->lock;
    *e = *proto;
    e->lock = keep;
    e->used = 1;
    ++fds_used;
    e->fd = fd;
    e->st_dev = st.st_dev;
    e->st_ino = st.st_ino;
    return e;
}

/* The descriptor is no longer one that exec brought along. */
static void forget_exec_fd(int fd) {
    for (int i = 0; i < exec_fds_n; ++i) {
        if (exec_fds[i] == fd) exec_fds[i] = exec_fds[--exec_fds_n];
    }
}

static void drop_entry(struct simfd* e) {
    if (e->lockfd >= 0) REAL(close)(e->lockfd);
    e->lockfd = -1;
    if (e->shm) munmap(e->shm, e->shm_size);
    e->shm = NULL;
    drop_reserve(e);
    e->used = 0;
    --fds_used;
}

int sim_open(int sg, int flags) {
    if (flags & O_DIRECTORY) {
        errno = ENOTDIR;
        return -1;
    }
    struct simfd proto;
    memset(&proto, 0, sizeof(proto));
    /* The node's file in the run stands for the node's inode: the kernel
     * checks its owner, group, mode and access list as it would the node's
     * (and holds the file locks taken on the node, see sim_lock). */
    if (!may_open_node(sg, flags)) return -1;
    proto.lockfd = -1;
    int s = connect_node(sg, 0, flags, &proto);
    if (s < 0) return -1;
    pthread_mutex_lock(&fds_lock);
    struct simfd* e = add_entry(s, &proto);
    pthread_mutex_unlock(&fds_lock);
    if (!e) {
        munmap(proto.shm, proto.shm_size);
        REAL(close)(s);
        errno = EMFILE;
        return -1;
    }
    return s;
}

struct simfd* get_entry(int fd) {
    if (!active() || fd < 0) return NULL;
    /* Fast path: a descriptor this process opened or took over. close,
     * fclose and dup2/dup3 drop entries, so the fd number is still ours. */
    pthread_mutex_lock(&fds_lock);
    struct simfd* mine = slot_of(fd, 0);
    if (mine && mine->used && mine->owner == self_pid()) {
        pthread_mutex_unlock(&fds_lock);
        pthread_mutex_lock(&mine->lock);
        return mine;
    }
    pthread_mutex_unlock(&fds_lock);
    struct stat st;
    if (REAL(fstat)(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return NULL;
    pthread_mutex_lock(&fds_lock);
    struct simfd* found = slot_of(fd, 0);
    if (found && !found->used) found = NULL;
    int inherited_lock = -1;
    int found_locks = 0;
    if (found &&
        (found->st_ino != st.st_ino || found->st_dev != st.st_dev || found->owner != self_pid())) {
        /* closed behind our back (fclose, dup2), or a copy from fork; a
         * copy from fork shares the parent's open node, locks included */
        if (found->owner != self_pid() && found->st_ino == st.st_ino &&
            found->st_dev == st.st_dev) {
            inherited_lock = found->lockfd;
            found_locks = found->nlocks;
            found->lockfd = -1;
        }
        drop_entry(found);
        found = NULL;
    }
    int sg;
    uint32_t generation;
    if (!found && socket_identity(fd, &sg, &generation)) {
        int fdflags = fcntl(fd, F_GETFD);
        struct simfd proto;
        memset(&proto, 0, sizeof(proto));
        proto.lockfd = inherited_lock;
        proto.nlocks = found_locks;
        inherited_lock = -1;
        int s = connect_node(sg, generation, O_RDWR | O_CLOEXEC, &proto);
        if (s < 0 && proto.lockfd >= 0) REAL(close)(proto.lockfd);
        if (s >= 0) {
            if (REAL(dup3)(s, fd, (fdflags >= 0 && (fdflags & FD_CLOEXEC)) ? O_CLOEXEC : 0) >= 0) {
                /* the sg driver knows the opener by its credentials, which
                 * a child of fork or a program of exec does not share */
                proto.inherited = 1;
                found = add_entry(fd, &proto);
                forget_exec_fd(fd);
            }
            if (!found) {
                munmap(proto.shm, proto.shm_size);
                if (proto.lockfd >= 0) REAL(close)(proto.lockfd);
            }
            REAL(close)(s);
        }
    }
    if (inherited_lock >= 0) REAL(close)(inherited_lock);
    pthread_mutex_unlock(&fds_lock);
    if (found) pthread_mutex_lock(&found->lock);
    return found;
}

void put_entry(struct simfd* e) {
    pthread_mutex_unlock(&e->lock);
}

struct simfd* own_entry(int fd) {
    if (!have_entries() || fd < 0) return NULL;
    pthread_mutex_lock(&fds_lock);
    struct simfd* found = slot_of(fd, 0);
    if (found && (!found->used || found->owner != self_pid())) found = NULL;
    pthread_mutex_unlock(&fds_lock);
    if (found) pthread_mutex_lock(&found->lock);
    return found;
}

int inherited_node(int fd) {
    if (!active() || fd < 0) return 0;
    pthread_once(&exec_once, find_exec_fds);
    /* the common case, every read() and write() of a process without nodes */
    if (!have_entries() && __atomic_load_n(&exec_fds_n, __ATOMIC_RELAXED) == 0) return 0;
    int candidate = 0;
    pthread_mutex_lock(&fds_lock);
    struct simfd* e = slot_of(fd, 0);
    struct stat st;
    if (e && e->used && e->owner != self_pid()) {
        /* a copy from fork, if the descriptor is still that socket */
        candidate = REAL(fstat)(fd, &st) == 0 && st.st_ino == e->st_ino && st.st_dev == e->st_dev;
    }
    for (int i = 0; i < exec_fds_n && !candidate; ++i) candidate = exec_fds[i] == fd;
    pthread_mutex_unlock(&fds_lock);
    int sg;
    uint32_t generation;
    return candidate && socket_identity(fd, &sg, &generation);
}

void forget_fd(int fd) {
    forget_failing_fd(fd);
    if (!have_entries() && __atomic_load_n(&exec_fds_n, __ATOMIC_RELAXED) == 0) return;
    if (fd < 0) return;
    pthread_mutex_lock(&fds_lock);
    forget_exec_fd(fd);
    struct simfd* e = slot_of(fd, 0);
    if (e && e->used) {
        /* The node's own open ends now, not when the simulator notices the
         * socket closing: an open right after this close must not find it
         * still held (O_EXCL). Only the process whose connection it is
         * says so. */
        if (e->owner == self_pid()) {
            struct tqsim_request req;
            struct tqsim_response resp;
            memset(&req, 0, sizeof(req));
            req.op = TQSIM_OP_RELEASE;
            round_trip(e, &req, -1, &resp);
        }
        drop_entry(e);
    }
    pthread_mutex_unlock(&fds_lock);
}

/* File locks on a node are the node inode's: here the node's file in the
 * run, opened by the entry while it holds a lock (so that a node without
 * locks costs no descriptor), which the kernel locks in the node's place. */
int sim_lock(int fd, int cmd, void* arg, int (*real)(int, int, ...), int* result) {
    switch (cmd) {
        case F_GETLK:
        case F_SETLK:
        case F_SETLKW:
#if defined(F_GETLK64) && F_GETLK64 != F_GETLK
        case F_GETLK64:
        case F_SETLK64:
        case F_SETLKW64:
#endif
        case F_OFD_GETLK:
        case F_OFD_SETLK:
        case F_OFD_SETLKW:
            break;
        default:
            return 0;
    }
    struct simfd* e = get_entry(fd);
    if (!e) return 0;
    if (e->lockfd < 0) {
        char buf[PATH_MAX];
        /* opened as the node was, so that a write lock needs a node open
         * for writing, as the kernel's does */
        e->lockfd = REAL(open)(node_file(e->sg, buf, sizeof(buf)),
                               (e->flags & O_ACCMODE) | O_CLOEXEC | O_NOCTTY);
    }
    if (e->lockfd < 0) {
        put_entry(e);
        errno = ENOLCK;
        *result = -1;
        return 1;
    }
    /* The lock's type sits at the start of struct flock and flock64 alike. */
    short type = *(short*)arg;
    int setting = cmd != F_GETLK && cmd != F_OFD_GETLK
#if defined(F_GETLK64) && F_GETLK64 != F_GETLK
                  && cmd != F_GETLK64
#endif
        ;
    *result = real(e->lockfd, cmd, arg);
    if (setting && *result == 0) {
        if (type == F_UNLCK) {
            if (e->nlocks > 0) --e->nlocks;
        } else {
            ++e->nlocks;
        }
        if (e->nlocks == 0) {
            REAL(close)(e->lockfd);
            e->lockfd = -1;
        }
    }
    put_entry(e);
    return 1;
}

int sim_fd(int fd, int* sg) {
    if (!active()) return 0;
    uint32_t generation;
    return socket_identity(fd, sg, &generation);
}
