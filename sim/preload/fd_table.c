// SPDX-License-Identifier: MIT
/* The table of descriptors of simulated nodes: one entry per descriptor
 * and process, each with its own connection to the simulator. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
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
    if (found &&
        (found->st_ino != st.st_ino || found->st_dev != st.st_dev || found->owner != self_pid())) {
        /* closed behind our back (fclose, dup2), or a copy from fork */
        drop_entry(found);
        found = NULL;
    }
    int sg;
    uint32_t generation;
    if (!found && socket_identity(fd, &sg, &generation)) {
        int fdflags = fcntl(fd, F_GETFD);
        struct simfd proto;
        memset(&proto, 0, sizeof(proto));
        int s = connect_node(sg, generation, O_RDWR | O_CLOEXEC, &proto);
        if (s >= 0) {
            if (REAL(dup3)(s, fd, (fdflags >= 0 && (fdflags & FD_CLOEXEC)) ? O_CLOEXEC : 0) >= 0) {
                /* the sg driver knows the opener by its credentials, which
                 * a child of fork or a program of exec does not share */
                proto.inherited = 1;
                found = add_entry(fd, &proto);
                forget_exec_fd(fd);
            }
            if (!found) munmap(proto.shm, proto.shm_size);
            REAL(close)(s);
        }
    }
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

int sim_fd(int fd, int* sg) {
    if (!active()) return 0;
    uint32_t generation;
    return socket_identity(fd, sg, &generation);
}
