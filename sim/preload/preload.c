// SPDX-License-Identifier: MIT
/*
 * LD_PRELOAD layer of the device simulator.
 *
 * Loaded into every process that tqusb-sim starts (and everything they
 * fork or exec), it puts the simulated devices where a program expects
 * Linux SCSI generic devices, and keeps the run hermetic:
 *  - /dev/sgN opens become connections to the simulator; ioctl SG_IO and
 *    the other sg requests on them are answered as the sg driver answers;
 *  - /sys/class/scsi_generic and /tmp/DrvLog are mapped into the run's
 *    private directory;
 *  - POSIX semaphore names get the run's prefix.
 * Without TQSIM_CONTROL in the environment every call passes through.
 *
 * The wrappers keep to what programs actually reach: the public entry
 * points of libc (glibc's own internal calls, e.g. scandir's opendir, do
 * not come through the PLT and are wrapped at the outer function).
 * Nothing here allocates on the heap except where the wrapped call
 * itself returns heap memory.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <scsi/sg.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "tqsim_wire.h"

#define EXPORT __attribute__((visibility("default")))

/* newer than glibc's <scsi/sg.h> */
#ifndef SG_FLAG_MMAP_IO
#define SG_FLAG_MMAP_IO 4
#endif
#ifndef SG_GET_ACCESS_COUNT
#define SG_GET_ACCESS_COUNT 0x2289
#endif

/* ------------------------------------------------------------------ */
/* configuration from the environment tqusb-sim sets                   */

static struct {
    int on;
    char run[PATH_MAX];
    size_t run_len;
    struct sockaddr_un control;
    char token[64];
    char sem_prefix[128];
} cfg;

static pthread_once_t cfg_once = PTHREAD_ONCE_INIT;

/* getpid() is a system call, and system calls are what a round trip
 * costs; the pid is cached and forgotten in the child of a fork. */
static pid_t cached_pid;
static void forget_pid(void) {
    cached_pid = 0;
}
static pid_t self_pid(void) {
    pid_t p = cached_pid;
    if (p == 0) cached_pid = p = getpid();
    return p;
}

static void load_cfg(void) {
    const char* control = getenv("TQSIM_CONTROL");
    const char* run = getenv("TQSIM_RUN_DIR");
    const char* token = getenv("TQSIM_TOKEN");
    const char* prefix = getenv("TQSIM_SEM_PREFIX");
    if (!control || !run || !token || !prefix) return;
    if (strlen(control) >= sizeof(cfg.control.sun_path) || strlen(run) >= sizeof(cfg.run) - 64 ||
        strlen(token) >= sizeof(cfg.token) || strlen(prefix) >= sizeof(cfg.sem_prefix)) {
        return;
    }
    cfg.control.sun_family = AF_UNIX;
    strcpy(cfg.control.sun_path, control);
    strcpy(cfg.run, run);
    cfg.run_len = strlen(run);
    strcpy(cfg.token, token);
    strcpy(cfg.sem_prefix, prefix);
    pthread_atfork(NULL, NULL, forget_pid);
    cfg.on = 1;
}

static int active(void) {
    pthread_once(&cfg_once, load_cfg);
    return cfg.on;
}

/* the next definition of a symbol, normally libc's */
static void* next_sym(void** slot, const char* name) {
    void* p = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!p) {
        p = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, p, __ATOMIC_RELEASE);
    }
    return p;
}
#define REAL(name) ((__typeof__(&name))next_sym(&real_slot_##name, #name))
#define DECLARE_REAL(name) static void* real_slot_##name

/* ------------------------------------------------------------------ */
/* path mapping                                                        */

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
static const char* map_path(const char* path, char* buf, size_t size) {
    if (!path || path[0] != '/' || !active()) return path;
    /* the files of named semaphores: the run's prefix, as for sem_open */
    static const char shm_sem[] = "/dev/shm/sem.";
    if (strncmp(path, shm_sem, sizeof(shm_sem) - 1) == 0) {
        const char* bare = path + sizeof(shm_sem) - 1;
        if (strncmp(bare, cfg.sem_prefix, strlen(cfg.sem_prefix)) == 0) return path;
        int len = snprintf(buf, size, "%s%s%s", shm_sem, cfg.sem_prefix, bare);
        if (len < 0 || (size_t)len >= size) return path;
        return buf;
    }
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
static void unmap_path(char* path, size_t size) {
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

/* sg index of "/dev/sgN", else -1 */
static int sg_node(const char* path) {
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

/* The run keeps an empty file per present node in <run>/dev (mode 0000
 * for a node that cannot be opened); stat of /dev/sgN is answered from it. */
static const char* node_file(int sg, char* buf, size_t size) {
    int n = snprintf(buf, size, "%s/dev/sg%d", cfg.run, sg);
    if (n < 0 || (size_t)n >= size) buf[0] = '\0';
    return buf;
}

/* ------------------------------------------------------------------ */
/* descriptors of simulated nodes                                      */

struct simfd {
    int used;
    int fd;
    pid_t owner;
    int sg;
    uint32_t generation;
    dev_t st_dev;
    ino_t st_ino;
    uint8_t* shm;
    uint32_t shm_size;
    int timeout_ticks; /* SG_SET_TIMEOUT */
    int reserved_size; /* SG_SET_RESERVED_SIZE */
    uint8_t* reserve;  /* what the node's reserve buffer holds; NULL: all zeros */
    int host;          /* SCSI host number of the device */
    int flags;         /* O_ACCMODE and O_NONBLOCK of the open, as F_GETFL shows them */
    int command_q;     /* SG_SET_COMMAND_Q */
    /* completed requests of the asynchronous interface, not read yet */
    struct sg_io_hdr done[SG_MAX_QUEUE];
    int ndone;
    pthread_mutex_t lock;
};

#define MAX_SIMFD 256
static struct simfd fds[MAX_SIMFD];
static pthread_mutex_t fds_lock = PTHREAD_MUTEX_INITIALIZER;
static int fds_used; /* entries in use, under fds_lock */
static unsigned name_counter;

DECLARE_REAL(close);
DECLARE_REAL(fstat);
DECLARE_REAL(dup3);

static int send_with_fd(int s, const void* buf, size_t len, int fd) {
    struct iovec iov = {(void*)buf, len};
    char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    memset(control, 0, sizeof(control));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = sendmsg(s, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += (size_t)n;
        iov.iov_base = (char*)buf + done;
        iov.iov_len = len - done;
        msg.msg_control = NULL;
        msg.msg_controllen = 0;
    }
    return 0;
}

/* spin_ns > 0: poll without blocking for that long first. A blocked
 * receiver costs the sender a wakeup, which in a virtual machine is
 * most of a round trip; a command usually answers within microseconds. */
static uint64_t now_ns(void);
static int recv_all_spin(int s, void* buf, size_t len, uint64_t spin_ns) {
    size_t done = 0;
    uint64_t until = spin_ns ? now_ns() + spin_ns : 0;
    while (done < len) {
        int flags = until ? MSG_DONTWAIT : 0;
        ssize_t n = recv(s, (char*)buf + done, len - done, flags);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && until) {
            if (now_ns() >= until) until = 0;
            /* Let the thread that serves us run if it shares our CPU. */
            sched_yield();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    return 0;
}

static int recv_all(int s, void* buf, size_t len) {
    return recv_all_spin(s, buf, len, 0);
}

/* A shared memory block for data phases, as a memfd mapped here. */
static int make_shm(uint32_t size, uint8_t** map) {
    int m = memfd_create("tqsim-data", MFD_CLOEXEC);
    if (m < 0) return -1;
    if (ftruncate(m, size) != 0) {
        REAL(close)(m);
        return -1;
    }
    void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
    if (p == MAP_FAILED) {
        REAL(close)(m);
        return -1;
    }
    *map = p;
    return m;
}

/* Opens a connection to the simulator for node `sg`. generation 0: a new
 * open of the device there now; else the connection of a descriptor this
 * process inherited. On success fills `e` (not its fd slot); returns the
 * socket, or -1 with errno. */
static int connect_node(int sg, uint32_t generation, int flags, struct simfd* e) {
    const int cloexec = (flags & O_CLOEXEC) != 0;
    int s = socket(AF_UNIX, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0);
    if (s < 0) return -1;
    if (connect(s, (struct sockaddr*)&cfg.control, sizeof(cfg.control)) != 0) {
        REAL(close)(s);
        errno = ENXIO;
        return -1;
    }
    uint8_t* shm = NULL;
    int m = make_shm(TQSIM_SHM_DEFAULT, &shm);
    if (m < 0) {
        REAL(close)(s);
        errno = ENOMEM;
        return -1;
    }
    struct tqsim_hello hello;
    memset(&hello, 0, sizeof(hello));
    hello.magic = TQSIM_MAGIC;
    hello.version = TQSIM_WIRE_VERSION;
    hello.kind = TQSIM_HELLO_DEVICE;
    hello.sg = sg;
    hello.generation = generation;
    hello.pid = (uint32_t)self_pid();
    hello.shm_size = TQSIM_SHM_DEFAULT;
    hello.open_flags = (uint32_t)flags;
    struct tqsim_hello_reply reply;
    int err = 0;
    if (send_with_fd(s, &hello, sizeof(hello), m) != 0 || recv_all(s, &reply, sizeof(reply)) != 0) {
        err = ENXIO;
    } else if (reply.error != 0) {
        err = reply.error;
    }
    REAL(close)(m);
    if (err == 0) {
        /* The name tells a process that inherits this descriptor which
         * node and which plug-in of the device it belongs to. */
        struct sockaddr_un me;
        memset(&me, 0, sizeof(me));
        me.sun_family = AF_UNIX;
        int len = snprintf(me.sun_path + 1, sizeof(me.sun_path) - 1, TQSIM_CLIENT_NAME_FMT,
                           cfg.token, sg, reply.generation, (int)self_pid(),
                           __atomic_add_fetch(&name_counter, 1, __ATOMIC_RELAXED));
        if (bind(s, (struct sockaddr*)&me,
                 (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)len)) != 0) {
            err = ENXIO;
        }
    }
    if (err != 0) {
        munmap(shm, TQSIM_SHM_DEFAULT);
        REAL(close)(s);
        errno = err;
        return -1;
    }
    e->sg = sg;
    e->generation = reply.generation;
    e->shm = shm;
    e->shm_size = TQSIM_SHM_DEFAULT;
    e->owner = self_pid();
    e->timeout_ticks = 6000; /* SG_DEFAULT_TIMEOUT in USER_HZ */
    e->reserved_size = 32768;
    e->host = (int)reply.host;
    e->flags = flags & (O_ACCMODE | O_NONBLOCK);
    e->command_q = 1;
    return s;
}

/* under fds_lock */
static struct simfd* add_entry(int fd, const struct simfd* proto) {
    struct stat st;
    if (REAL(fstat)(fd, &st) != 0) return NULL;
    for (int i = 0; i < MAX_SIMFD; ++i) {
        if (!fds[i].used) {
            pthread_mutex_t keep = fds[i].lock;
            fds[i] = *proto;
            fds[i].lock = keep;
            fds[i].used = 1;
            ++fds_used;
            fds[i].fd = fd;
            fds[i].st_dev = st.st_dev;
            fds[i].st_ino = st.st_ino;
            return &fds[i];
        }
    }
    return NULL;
}

static void drop_reserve(struct simfd* e) {
    if (e->reserve) munmap(e->reserve, (size_t)e->reserved_size);
    e->reserve = NULL;
}

static void drop_entry(struct simfd* e) {
    if (e->shm) munmap(e->shm, e->shm_size);
    e->shm = NULL;
    drop_reserve(e);
    e->used = 0;
    --fds_used;
}

static void init_locks(void) {
    for (int i = 0; i < MAX_SIMFD; ++i) pthread_mutex_init(&fds[i].lock, NULL);
}
static pthread_once_t locks_once = PTHREAD_ONCE_INIT;

static int sim_open(int sg, int flags) {
    if (flags & O_DIRECTORY) {
        errno = ENOTDIR;
        return -1;
    }
    pthread_once(&locks_once, init_locks);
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

/* Node and generation of a socket that a simulated open created, known
 * by its bound name (so also in a process that inherited it). */
static int socket_identity(int fd, int* sg, uint32_t* generation) {
    struct sockaddr_un me;
    socklen_t len = sizeof(me);
    memset(&me, 0, sizeof(me));
    if (getsockname(fd, (struct sockaddr*)&me, &len) != 0 || me.sun_family != AF_UNIX ||
        len <= offsetof(struct sockaddr_un, sun_path) + 1 || me.sun_path[0] != '\0') {
        return 0;
    }
    char name[sizeof(me.sun_path)];
    size_t n = len - offsetof(struct sockaddr_un, sun_path) - 1;
    memcpy(name, me.sun_path + 1, n);
    name[n] = '\0';
    char token[64];
    if (sscanf(name, "tqsim:%63[^:]:sg%d:g%u:", token, sg, generation) != 3) return 0;
    return strcmp(token, cfg.token) == 0;
}

/* The entry of descriptor `fd` for this process, locked; NULL when `fd`
 * is not a simulated node. A descriptor inherited through fork or exec
 * gets its own connection here, so that processes never share one. */
static struct simfd* get_entry(int fd) {
    if (!active() || fd < 0) return NULL;
    pthread_once(&locks_once, init_locks);
    /* Fast path: a descriptor this process opened or took over. close,
     * fclose and dup2/dup3 drop entries, so the fd number is still ours. */
    pthread_mutex_lock(&fds_lock);
    for (int i = 0; i < MAX_SIMFD; ++i) {
        if (fds[i].used && fds[i].fd == fd && fds[i].owner == self_pid()) {
            struct simfd* e = &fds[i];
            pthread_mutex_unlock(&fds_lock);
            pthread_mutex_lock(&e->lock);
            return e;
        }
    }
    pthread_mutex_unlock(&fds_lock);
    struct stat st;
    if (REAL(fstat)(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return NULL;
    pthread_mutex_lock(&fds_lock);
    struct simfd* found = NULL;
    for (int i = 0; i < MAX_SIMFD; ++i) {
        if (fds[i].used && fds[i].fd == fd) {
            found = &fds[i];
            break;
        }
    }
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
                found = add_entry(fd, &proto);
            }
            if (!found) munmap(proto.shm, proto.shm_size);
            REAL(close)(s);
        }
    }
    pthread_mutex_unlock(&fds_lock);
    if (found) pthread_mutex_lock(&found->lock);
    return found;
}

static void put_entry(struct simfd* e) {
    pthread_mutex_unlock(&e->lock);
}

/* ------------------------------------------------------------------ */
/* Copies between the caller's memory and ours that fail with EFAULT
 * instead of crashing, as the kernel's copy_from_user does. One
 * process_vm_readv/writev on ourselves moves several pieces in one
 * system call; where those calls are not allowed, plain memcpy.        */

#define MAX_PIECES 70

struct pieces {
    struct iovec ours[MAX_PIECES];
    struct iovec theirs[MAX_PIECES];
    int n;
    size_t total;
};

static void add_piece(struct pieces* p, void* ours, void* theirs, size_t len) {
    if (len == 0 || p->n >= MAX_PIECES) return;
    p->ours[p->n].iov_base = ours;
    p->ours[p->n].iov_len = len;
    p->theirs[p->n].iov_base = theirs;
    p->theirs[p->n].iov_len = len;
    ++p->n;
    p->total += len;
}

/* to_caller 0: their memory into ours; 1: ours into theirs */
static int move_pieces(const struct pieces* p, int to_caller) {
    if (p->n == 0) return 0;
    for (int i = 0; i < p->n; ++i) {
        if (!p->theirs[i].iov_base) return EFAULT;
    }
    ssize_t n = to_caller ? process_vm_writev(self_pid(), p->ours, (unsigned long)p->n, p->theirs,
                                              (unsigned long)p->n, 0)
                          : process_vm_readv(self_pid(), p->ours, (unsigned long)p->n, p->theirs,
                                             (unsigned long)p->n, 0);
    if (n == (ssize_t)p->total) return 0;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        for (int i = 0; i < p->n; ++i) {
            if (to_caller) {
                memcpy(p->theirs[i].iov_base, p->ours[i].iov_base, p->ours[i].iov_len);
            } else {
                memcpy(p->ours[i].iov_base, p->theirs[i].iov_base, p->ours[i].iov_len);
            }
        }
        return 0;
    }
    return EFAULT;
}

static int copy_in(void* dst, const void* src, size_t len) {
    struct pieces p = {.n = 0, .total = 0};
    add_piece(&p, dst, (void*)src, len);
    if (len && !src) return EFAULT;
    return move_pieces(&p, 0);
}

static int copy_out(void* dst, const void* src, size_t len) {
    struct pieces p = {.n = 0, .total = 0};
    add_piece(&p, (void*)src, dst, len);
    if (len && !dst) return EFAULT;
    return move_pieces(&p, 1);
}

/* The caller's side of a data phase: the buffer, or its sg_iovec list. */
static int data_pieces(const struct sg_io_hdr* h, uint8_t* shm, size_t len, struct pieces* p) {
    if (len == 0) return 0;
    if (h->iovec_count == 0) {
        add_piece(p, shm, h->dxferp, len);
        return 0;
    }
    if (h->iovec_count > 64) return EINVAL;
    sg_iovec_t list[64];
    if (copy_in(list, h->dxferp, sizeof(sg_iovec_t) * h->iovec_count)) return EFAULT;
    size_t off = 0;
    for (int i = 0; i < h->iovec_count && off < len; ++i) {
        size_t n = list[i].iov_len < len - off ? list[i].iov_len : len - off;
        add_piece(p, shm + off, list[i].iov_base, n);
        off += n;
    }
    return 0;
}

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static int round_trip(struct simfd* e, struct tqsim_request* req, int new_fd,
                      struct tqsim_response* resp) {
    req->magic = TQSIM_MAGIC;
    req->pid = (uint32_t)self_pid();
    if (send_with_fd(e->fd, req, sizeof(*req), new_fd) != 0 ||
        recv_all_spin(e->fd, resp, sizeof(*resp), 50000) != 0) {
        return EIO; /* the simulator is gone */
    }
    return 0;
}

#define kMaxTransfer (240u * 512u)

/* The node's reserve buffer (sg.c: sfp->reserve): a request that fits
 * moves its data through it, and the driver copies the whole buffer back
 * to the caller, so bytes the device did not deliver are what the buffer
 * held from the previous command on this descriptor (zeros at first). A
 * larger request gets a fresh zeroed buffer of its own. */
static uint8_t* reserve_of(struct simfd* e) {
    if (!e->reserve && e->reserved_size > 0) {
        void* p = mmap(NULL, (size_t)e->reserved_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) e->reserve = p;
    }
    return e->reserve;
}

/* A command block longer than usb-storage carries: status GOOD, host
 * DID_ABORT, resid 0, and back to the caller what the buffer the driver
 * used holds (the reserve buffer, or a fresh zeroed one). */
static int long_cdb(struct simfd* e, struct sg_io_hdr* h, void* arg) {
    h->status = 0;
    h->masked_status = 0;
    h->msg_status = 0;
    h->host_status = 0x05; /* DID_ABORT */
    h->driver_status = 0;
    h->sb_len_wr = 0;
    h->resid = 0;
    h->duration = 0;
    h->info = SG_INFO_CHECK;
    const int from_dev = h->dxfer_direction != SG_DXFER_TO_DEV &&
                         h->dxfer_direction != SG_DXFER_NONE && h->dxfer_len > 0;
    struct pieces out = {.n = 0, .total = 0};
    if (from_dev && h->dxferp) {
        uint8_t* reserve = h->dxfer_len <= (uint32_t)e->reserved_size ? reserve_of(e) : NULL;
        if (!reserve) {
            memset(e->shm, 0, h->dxfer_len);
            reserve = e->shm;
        }
        int err = data_pieces(h, reserve, h->dxfer_len, &out);
        if (err) return err;
    }
    add_piece(&out, h, arg, sizeof(*h));
    return move_pieces(&out, 1);
}

/* SG_IO, with the checks and the result fields of the sg driver's v3
 * interface (drivers/scsi/sg.c: sg_new_write, sg_new_read). */
static int do_sg_io(struct simfd* e, void* arg) {
    struct sg_io_hdr h;
    if (copy_in(&h, arg, sizeof(h))) return EFAULT;
    if (h.interface_id != 'S') return ENOSYS;
    /* With SG_FLAG_MMAP_IO the data would stay in the mmap()ed reserve
     * buffer; without a mapping the driver moves it as usual, so the flag
     * only limits the request to the reserve buffer. */
    if ((h.flags & SG_FLAG_MMAP_IO) && h.dxfer_len > (unsigned)e->reserved_size) return ENOMEM;
    if (!h.cmdp || h.cmd_len < 6 || h.cmd_len > TQSIM_MAX_CDB) return EMSGSIZE;
    /* usb-storage hosts take at most max_sectors 240 x 512 bytes at once;
     * the block layer refuses a larger request before the device sees it */
    if (h.dxfer_len > kMaxTransfer) return EINVAL;
    /* usb-storage carries command blocks of up to 16 bytes; a longer one
     * never reaches the device and completes with DID_ABORT */
    if (h.cmd_len > 16) return long_cdb(e, &h, arg);
    int new_fd = -1;
    struct tqsim_request req;
    memset(&req, 0, sizeof(req));
    if (h.dxfer_len > e->shm_size) {
        uint32_t size = TQSIM_SHM_DEFAULT;
        while (size < h.dxfer_len) size *= 2;
        uint8_t* map = NULL;
        new_fd = make_shm(size, &map);
        if (new_fd < 0) return ENOMEM;
        munmap(e->shm, e->shm_size);
        e->shm = map;
        e->shm_size = size;
        req.new_shm_size = size;
    }
    const int to_dev =
        h.dxfer_direction == SG_DXFER_TO_DEV || h.dxfer_direction == SG_DXFER_TO_FROM_DEV;
    const int from_dev = h.dxfer_direction != SG_DXFER_TO_DEV &&
                         h.dxfer_direction != SG_DXFER_NONE && h.dxfer_len > 0;
    /* the command block and the data out, in one copy */
    struct pieces in = {.n = 0, .total = 0};
    add_piece(&in, req.cdb, h.cmdp, h.cmd_len);
    int err = 0;
    if (to_dev && h.dxferp) err = data_pieces(&h, e->shm, h.dxfer_len, &in);
    if (!err) err = move_pieces(&in, 0);
    if (err) {
        if (new_fd >= 0) REAL(close)(new_fd);
        return err;
    }
    req.op = TQSIM_OP_SG_IO;
    req.cmd_len = h.cmd_len;
    req.dxfer_direction = h.dxfer_direction;
    req.dxfer_len = h.dxfer_len;
    req.timeout_ms = h.timeout;
    struct tqsim_response resp;
    uint64_t t0 = now_ns();
    err = round_trip(e, &req, new_fd, &resp);
    uint64_t t1 = now_ns();
    if (new_fd >= 0) REAL(close)(new_fd);
    if (err) return err;
    if (resp.error) return resp.error;
    uint32_t delivered = resp.delivered <= h.dxfer_len ? resp.delivered : h.dxfer_len;
    /* the data as the driver hands it back: the whole length */
    const uint8_t* back = e->shm;
    if (h.dxfer_len > 0 && (from_dev || to_dev)) {
        const int driver_copy = (resp.value & TQSIM_IO_RESERVE_BUFFER) != 0;
        uint8_t* reserve =
            driver_copy && h.dxfer_len <= (uint32_t)e->reserved_size ? reserve_of(e) : NULL;
        if (reserve) {
            if (to_dev && !from_dev) {
                memcpy(reserve, e->shm, h.dxfer_len);
            } else {
                if (to_dev)
                    memcpy(reserve + delivered, e->shm + delivered, h.dxfer_len - delivered);
                memcpy(reserve, e->shm, delivered);
            }
            back = reserve;
        } else if (driver_copy && from_dev && delivered < h.dxfer_len) {
            memset(e->shm + delivered, 0, h.dxfer_len - delivered);
        }
    }

    h.status = resp.status;
    h.masked_status = (resp.status >> 1) & 0x7f;
    h.msg_status = 0;
    h.host_status = resp.host_status;
    h.driver_status = 0;
    h.sb_len_wr = 0;
    uint8_t sense[TQSIM_MAX_SENSE];
    size_t sense_len = 0;
    /* the sense goes back, and DRIVER_SENSE with it, only where the caller
     * gave room for it */
    if (resp.sense_len > 0 && h.mx_sb_len > 0 && h.sbp) {
        memset(sense, 0, sizeof(sense));
        memcpy(sense, resp.sense, resp.sense_len <= sizeof(sense) ? resp.sense_len : sizeof(sense));
        h.driver_status = 0x08; /* DRIVER_SENSE */
        sense_len = (size_t)8 + sense[7];
        if (sense_len > TQSIM_MAX_SENSE) sense_len = TQSIM_MAX_SENSE;
        if (sense_len > h.mx_sb_len) sense_len = h.mx_sb_len;
        h.sb_len_wr = (unsigned char)sense_len;
    }
    h.resid = (from_dev || to_dev) ? (int)(h.dxfer_len - delivered) : 0;
    h.duration = (unsigned int)((t1 - t0) / 1000000u);
    h.info = (h.masked_status || h.host_status || h.driver_status) ? SG_INFO_CHECK : SG_INFO_OK;
    /* the data, the sense and the header, in one copy */
    struct pieces out = {.n = 0, .total = 0};
    if (from_dev && h.dxferp) {
        /* with the caller's-bytes model only what was delivered goes back */
        uint32_t n = (resp.value & TQSIM_IO_RESERVE_BUFFER) ? h.dxfer_len : delivered;
        err = data_pieces(&h, (uint8_t*)back, n, &out);
        if (err) return err;
    }
    if (sense_len > 0) add_piece(&out, sense, h.sbp, sense_len);
    add_piece(&out, &h, arg, sizeof(h));
    return move_pieces(&out, 1);
}

static int put_int(void* arg, int value) {
    return copy_out(arg, &value, sizeof(value));
}

/* The sg requests that standard tools issue besides SG_IO. Returns the
 * ioctl result or -1 with errno. */
static int sg_ioctl(struct simfd* e, unsigned long request, void* arg) {
    int err = 0;
    int value = 0;
    switch (request) {
        case SG_IO:
            err = do_sg_io(e, arg);
            break;
        case SG_GET_VERSION_NUM: {
            struct tqsim_request req;
            struct tqsim_response resp;
            memset(&req, 0, sizeof(req));
            req.op = TQSIM_OP_VERSION;
            err = round_trip(e, &req, -1, &resp);
            if (!err) err = resp.error;
            if (!err) err = put_int(arg, (int)resp.value);
            break;
        }
        case SG_SET_TIMEOUT:
            if (!(err = copy_in(&value, arg, sizeof(value)))) {
                if (value < 0)
                    err = EIO;
                else
                    e->timeout_ticks = value;
            }
            break;
        case SG_GET_TIMEOUT:
            return e->timeout_ticks; /* the result itself, as the driver does */
        case SG_GET_RESERVED_SIZE:
            err = put_int(
                arg, e->reserved_size < (int)kMaxTransfer ? e->reserved_size : (int)kMaxTransfer);
            break;
        case SG_SET_RESERVED_SIZE:
            /* as sg_build_reserve: at most max_sectors bytes, at least a
             * page, in whole 512-byte units; a new buffer is zeroed */
            if (!(err = copy_in(&value, arg, sizeof(value)))) {
                if (value < 0) {
                    err = EINVAL;
                } else {
                    if (value > (int)kMaxTransfer) value = (int)kMaxTransfer;
                    if (value != e->reserved_size) {
                        drop_reserve(e);
                        if (value < 4096) value = 4096;
                        e->reserved_size = (value + 511) & ~511;
                    }
                }
            }
            break;
        case SG_GET_SCSI_ID: {
            struct sg_scsi_id id;
            memset(&id, 0, sizeof(id));
            id.host_no = e->host;
            id.scsi_type = 0; /* direct access */
            id.h_cmd_per_lun = 0;
            id.d_queue_depth = 1;
            err = copy_out(arg, &id, sizeof(id));
            break;
        }
        case SG_EMULATED_HOST: /* usb-storage hosts are emulated */
            err = put_int(arg, 1);
            break;
        case SG_GET_NUM_WAITING:
            err = put_int(arg, e->ndone);
            break;
        case SG_GET_COMMAND_Q:
            err = put_int(arg, e->command_q);
            break;
        case SG_GET_LOW_DMA:
        case SG_GET_KEEP_ORPHAN:
            err = put_int(arg, 0);
            break;
        case SG_GET_PACK_ID:
            err = put_int(arg, -1);
            break;
        case SG_GET_SG_TABLESIZE:
            err = put_int(arg, 2048);
            break;
        case SG_GET_ACCESS_COUNT:
            err = put_int(arg, 1);
            break;
        case SG_SET_COMMAND_Q:
            if (!(err = copy_in(&value, arg, sizeof(value)))) e->command_q = value != 0;
            break;
        case SG_SET_FORCE_LOW_DMA:
        case SG_SET_FORCE_PACK_ID:
        case SG_SET_KEEP_ORPHAN:
        case SG_SET_DEBUG:
        case SG_NEXT_CMD_LEN:
        case SG_SCSI_RESET:
            err = copy_in(&value, arg, sizeof(value));
            break;
        case SG_GET_REQUEST_TABLE: {
            sg_req_info_t table[SG_MAX_QUEUE];
            memset(table, 0, sizeof(table));
            err = copy_out(arg, table, sizeof(table));
            break;
        }
        case 0x5382: {                                  /* SCSI_IOCTL_GET_IDLUN */
            int idlun[2] = {(e->host & 0xff) << 24, 0}; /* id, lun, channel 0; unique_id 0 */
            err = copy_out(arg, idlun, sizeof(idlun));
            break;
        }
        case 0x5386: /* SCSI_IOCTL_GET_BUS_NUMBER: the host number */
            err = put_int(arg, e->host);
            break;
        case 0x1267: /* BLKSECTGET: the largest transfer, in bytes for sg */
            err = put_int(arg, 240 * 512);
            break;
        default:
            err = EINVAL; /* as scsi_ioctl answers a request it does not know */
            break;
    }
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

static int is_sg_request(unsigned long request) {
    return (request & ~0xffUL) == 0x2200 || request == 0x5382 || request == 0x5386 ||
           request == 0x1267;
}

DECLARE_REAL(ioctl);
EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (is_sg_request(request)) {
        int caller_errno = errno;
        struct simfd* e = get_entry(fd);
        if (e) {
            int r = sg_ioctl(e, request, arg);
            /* a success leaves errno as the caller had it, as a system call does */
            int saved = r < 0 ? errno : caller_errno;
            put_entry(e);
            errno = saved;
            return r;
        }
    }
    return REAL(ioctl)(fd, request, arg);
}

/* The entry of `fd` if this process opened it (no look-up of inherited
 * descriptors: these calls are too common to pay a system call each). */
static struct simfd* own_entry(int fd) {
    if (!cfg.on || fd < 0 || __atomic_load_n(&fds_used, __ATOMIC_RELAXED) == 0) return NULL;
    pthread_mutex_lock(&fds_lock);
    struct simfd* found = NULL;
    for (int i = 0; i < MAX_SIMFD; ++i) {
        if (fds[i].used && fds[i].fd == fd && fds[i].owner == self_pid()) {
            found = &fds[i];
            break;
        }
    }
    pthread_mutex_unlock(&fds_lock);
    if (found) pthread_mutex_lock(&found->lock);
    return found;
}

/* ------------------------------------------------------------------ */
/* the asynchronous interface: write() a request, poll(), read() the
 * answer. The request runs at once at write(); its answer waits to be
 * read. Only the v3 header (interface_id 'S') is served; the old v2
 * header is not simulated and fails with ENOSYS.                       */

#define SZ_SG_HEADER 36 /* the v2 header, the least the driver reads */

static ssize_t sg_write(struct simfd* e, const void* buf, size_t count) {
    if (count < SZ_SG_HEADER) return -EIO;
    int interface_id = 0;
    if (copy_in(&interface_id, buf, sizeof(interface_id))) return -EFAULT;
    if (interface_id != 'S') return -ENOSYS;
    if (count < sizeof(struct sg_io_hdr)) return -EINVAL;
    if (e->ndone >= (e->command_q ? SG_MAX_QUEUE : 1)) return -EDOM;
    struct sg_io_hdr* h = &e->done[e->ndone];
    if (copy_in(h, buf, sizeof(*h))) return -EFAULT;
    int err = do_sg_io(e, h);
    if (err) return -err;
    ++e->ndone;
    return (ssize_t)count;
}

static ssize_t sg_read(struct simfd* e, void* buf, size_t count) {
    if (e->ndone == 0) {
        if (e->flags & O_NONBLOCK) return -EAGAIN;
        /* nothing outstanding: the driver waits for good, until a signal */
        pause();
        return -EINTR;
    }
    if (count < sizeof(struct sg_io_hdr)) return -EINVAL;
    if (copy_out(buf, &e->done[0], sizeof(e->done[0]))) return -EFAULT;
    --e->ndone;
    memmove(&e->done[0], &e->done[1], sizeof(e->done[0]) * (size_t)e->ndone);
    return (ssize_t)count;
}

DECLARE_REAL(write);
EXPORT ssize_t write(int fd, const void* buf, size_t count) {
    struct simfd* e = own_entry(fd);
    if (!e) return REAL(write)(fd, buf, count);
    ssize_t r = sg_write(e, buf, count);
    put_entry(e);
    if (r < 0) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

DECLARE_REAL(read);
EXPORT ssize_t read(int fd, void* buf, size_t count) {
    struct simfd* e = own_entry(fd);
    if (!e) return REAL(read)(fd, buf, count);
    ssize_t r = sg_read(e, buf, count);
    put_entry(e);
    if (r < 0) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

/* Readiness of a simulated node: writable while the queue has room,
 * readable when an answer waits; -1 when `fd` is not one. */
static int sim_revents(int fd, short events) {
    struct simfd* e = own_entry(fd);
    if (!e) return -1;
    int r = 0;
    if (e->ndone > 0) r |= POLLIN | POLLRDNORM;
    if (e->ndone < (e->command_q ? SG_MAX_QUEUE : 1)) r |= POLLOUT | POLLWRNORM;
    put_entry(e);
    return r & (events | POLLERR | POLLHUP);
}

DECLARE_REAL(poll);
EXPORT int poll(struct pollfd* list, nfds_t n, int timeout) {
    if (!cfg.on || __atomic_load_n(&fds_used, __ATOMIC_RELAXED) == 0 || n > 1024)
        return REAL(poll)(list, n, timeout);
    int saved[1024];
    int ready = 0, sims = 0;
    for (nfds_t i = 0; i < n; ++i) {
        saved[i] = list[i].fd;
        int r = sim_revents(list[i].fd, list[i].events);
        if (r < 0) continue;
        ++sims;
        list[i].fd = -1; /* poll() skips it */
        list[i].revents = (short)r;
        ready += r != 0;
    }
    if (sims == 0) return REAL(poll)(list, n, timeout);
    /* A simulated node that is not ready now never becomes ready by
     * itself (requests run at write()), so only the others are waited for. */
    short sim_revents_of[1024];
    for (nfds_t i = 0; i < n; ++i) sim_revents_of[i] = list[i].fd < 0 ? list[i].revents : 0;
    int rc = REAL(poll)(list, n, ready ? 0 : timeout);
    for (nfds_t i = 0; i < n; ++i) {
        if (list[i].fd < 0 && saved[i] >= 0) list[i].revents = sim_revents_of[i];
        list[i].fd = saved[i];
    }
    return rc < 0 ? rc : rc + ready;
}

/* F_GETFL and F_SETFL: the node's own status flags; the socket behind it
 * stays blocking. */
static int sim_fcntl(int fd, int cmd, long arg, int* result) {
    if (cmd != F_GETFL && cmd != F_SETFL) return 0;
    struct simfd* e = own_entry(fd);
    if (!e) return 0;
    if (cmd == F_GETFL) {
        *result = e->flags;
    } else {
        e->flags = (e->flags & O_ACCMODE) | ((int)arg & O_NONBLOCK);
        *result = 0;
    }
    put_entry(e);
    return 1;
}

#define FCNTL_WRAPPER(name)                                        \
    DECLARE_REAL(name);                                            \
    EXPORT int name(int fd, int cmd, ...) {                        \
        va_list ap;                                                \
        va_start(ap, cmd);                                         \
        void* arg = va_arg(ap, void*);                             \
        va_end(ap);                                                \
        int result;                                                \
        if (sim_fcntl(fd, cmd, (long)arg, &result)) return result; \
        return REAL(name)(fd, cmd, arg);                           \
    }
FCNTL_WRAPPER(fcntl)
FCNTL_WRAPPER(fcntl64)

/* Forgets the entry of `fd`, which is about to be closed or replaced. */
static void forget_fd(int fd) {
    if (!cfg.on || fd < 0 || __atomic_load_n(&fds_used, __ATOMIC_RELAXED) == 0) return;
    pthread_mutex_lock(&fds_lock);
    for (int i = 0; i < MAX_SIMFD; ++i) {
        if (fds[i].used && fds[i].fd == fd) {
            /* The node's own open ends now, not when the simulator notices
             * the socket closing: an open right after this close must not
             * find it still held (O_EXCL). Only the process whose
             * connection it is says so. */
            if (fds[i].owner == self_pid()) {
                struct tqsim_request req;
                struct tqsim_response resp;
                memset(&req, 0, sizeof(req));
                req.op = TQSIM_OP_RELEASE;
                round_trip(&fds[i], &req, -1, &resp);
            }
            drop_entry(&fds[i]);
        }
    }
    pthread_mutex_unlock(&fds_lock);
}

EXPORT int close(int fd) {
    forget_fd(fd);
    return REAL(close)(fd);
}

/* fclose closes through libc's internal close, so it is caught here. */
DECLARE_REAL(fclose);
EXPORT int fclose(FILE* stream) {
    if (stream) forget_fd(fileno(stream));
    return REAL(fclose)(stream);
}

DECLARE_REAL(dup2);
EXPORT int dup2(int oldfd, int newfd) {
    if (oldfd != newfd) forget_fd(newfd);
    return REAL(dup2)(oldfd, newfd);
}

DECLARE_REAL(dup3);
EXPORT int dup3(int oldfd, int newfd, int flags) {
    if (oldfd != newfd) forget_fd(newfd);
    return REAL(dup3)(oldfd, newfd, flags);
}

/* ------------------------------------------------------------------ */
/* open and friends                                                    */

#define MODE_ARG(flags, mode)                \
    mode_t mode = 0;                         \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
        va_list ap;                          \
        va_start(ap, flags);                 \
        mode = (mode_t)va_arg(ap, int);      \
        va_end(ap);                          \
    }

#define OPEN_WRAPPER(name)                                                \
    DECLARE_REAL(name);                                                   \
    EXPORT int name(const char* path, int flags, ...) {                   \
        MODE_ARG(flags, mode);                                            \
        int sg = sg_node(path);                                           \
        if (sg >= 0) return sim_open(sg, flags);                          \
        char buf[PATH_MAX];                                               \
        return REAL(name)(map_path(path, buf, sizeof(buf)), flags, mode); \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                                     \
    DECLARE_REAL(name);                                                          \
    EXPORT int name(int dirfd, const char* path, int flags, ...) {               \
        MODE_ARG(flags, mode);                                                   \
        int sg = sg_node(path);                                                  \
        if (sg >= 0) return sim_open(sg, flags);                                 \
        char buf[PATH_MAX];                                                      \
        return REAL(name)(dirfd, map_path(path, buf, sizeof(buf)), flags, mode); \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

/* the entry points of _FORTIFY_SOURCE builds */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
#define OPEN2_WRAPPER(name)                                         \
    DECLARE_REAL(name);                                             \
    EXPORT int name(const char* path, int flags) {                  \
        int sg = sg_node(path);                                     \
        if (sg >= 0) return sim_open(sg, flags);                    \
        char buf[PATH_MAX];                                         \
        return REAL(name)(map_path(path, buf, sizeof(buf)), flags); \
    }
OPEN2_WRAPPER(__open_2)
OPEN2_WRAPPER(__open64_2)
#define OPENAT2_WRAPPER(name)                                              \
    DECLARE_REAL(name);                                                    \
    EXPORT int name(int dirfd, const char* path, int flags) {              \
        int sg = sg_node(path);                                            \
        if (sg >= 0) return sim_open(sg, flags);                           \
        char buf[PATH_MAX];                                                \
        return REAL(name)(dirfd, map_path(path, buf, sizeof(buf)), flags); \
    }
OPENAT2_WRAPPER(__openat_2)
OPENAT2_WRAPPER(__openat64_2)

#define CREAT_WRAPPER(name)                                             \
    DECLARE_REAL(name);                                                 \
    EXPORT int name(const char* path, mode_t mode) {                    \
        int sg = sg_node(path);                                         \
        if (sg >= 0) return sim_open(sg, O_WRONLY | O_CREAT | O_TRUNC); \
        char buf[PATH_MAX];                                             \
        return REAL(name)(map_path(path, buf, sizeof(buf)), mode);      \
    }
CREAT_WRAPPER(creat)
CREAT_WRAPPER(creat64)

static int mode_flags(const char* mode) {
    int flags = strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (strchr(mode, 'e')) flags |= O_CLOEXEC;
    return flags;
}

#define FOPEN_WRAPPER(name)                                        \
    DECLARE_REAL(name);                                            \
    EXPORT FILE* name(const char* path, const char* mode) {        \
        int sg = sg_node(path);                                    \
        if (sg >= 0 && mode) {                                     \
            int fd = sim_open(sg, mode_flags(mode));               \
            if (fd < 0) return NULL;                               \
            FILE* f = fdopen(fd, mode);                            \
            if (!f) close(fd);                                     \
            return f;                                              \
        }                                                          \
        char buf[PATH_MAX];                                        \
        return REAL(name)(map_path(path, buf, sizeof(buf)), mode); \
    }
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
/* stat: a simulated node looks like the sg character device (major 21),
 * which sg3_utils checks before it sends anything                      */

#define SG_MAJOR 21

#define FAKE_NODE(st, sg, perm)                   \
    do {                                          \
        (st)->st_mode = S_IFCHR | ((perm)&07777); \
        (st)->st_rdev = makedev(SG_MAJOR, (sg));  \
        (st)->st_size = 0;                        \
        (st)->st_blocks = 0;                      \
        (st)->st_nlink = 1;                       \
    } while (0)

/* 1 when fd is a simulated node of this run (sets *sg), else 0 */
static int sim_fd(int fd, int* sg) {
    if (!active()) return 0;
    uint32_t generation;
    return socket_identity(fd, sg, &generation);
}

#define STAT_WRAPPER(name, type)                                     \
    DECLARE_REAL(name);                                              \
    EXPORT int name(const char* path, struct type* st) {             \
        int sg = sg_node(path);                                      \
        char buf[PATH_MAX];                                          \
        if (sg >= 0) {                                               \
            int r = REAL(name)(node_file(sg, buf, sizeof(buf)), st); \
            if (r == 0) FAKE_NODE(st, sg, st->st_mode);              \
            return r;                                                \
        }                                                            \
        return REAL(name)(map_path(path, buf, sizeof(buf)), st);     \
    }
STAT_WRAPPER(stat, stat)
STAT_WRAPPER(stat64, stat64)
STAT_WRAPPER(lstat, stat)
STAT_WRAPPER(lstat64, stat64)

#define FSTAT_WRAPPER(name, type)                                                        \
    DECLARE_REAL(name);                                                                  \
    EXPORT int name(int fd, struct type* st) {                                           \
        int r = REAL(name)(fd, st);                                                      \
        int sg;                                                                          \
        if (r == 0 && S_ISSOCK(st->st_mode) && sim_fd(fd, &sg)) FAKE_NODE(st, sg, 0660); \
        return r;                                                                        \
    }
FSTAT_WRAPPER(fstat, stat)
FSTAT_WRAPPER(fstat64, stat64)

#define FSTATAT_WRAPPER(name, type)                                                             \
    DECLARE_REAL(name);                                                                         \
    EXPORT int name(int dirfd, const char* path, struct type* st, int flags) {                  \
        int sg = sg_node(path);                                                                 \
        char buf[PATH_MAX];                                                                     \
        if (sg >= 0) {                                                                          \
            int r = REAL(name)(AT_FDCWD, node_file(sg, buf, sizeof(buf)), st, flags);           \
            if (r == 0) FAKE_NODE(st, sg, st->st_mode);                                         \
            return r;                                                                           \
        }                                                                                       \
        int r = REAL(name)(dirfd, map_path(path, buf, sizeof(buf)), st, flags);                 \
        if (r == 0 && path && path[0] == '\0' && S_ISSOCK(st->st_mode) && sim_fd(dirfd, &sg)) { \
            FAKE_NODE(st, sg, 0660);                                                            \
        }                                                                                       \
        return r;                                                                               \
    }
FSTATAT_WRAPPER(fstatat, stat)
FSTATAT_WRAPPER(fstatat64, stat64)

DECLARE_REAL(statx);
EXPORT int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* st) {
    int sg = sg_node(path);
    char buf[PATH_MAX];
    int r;
    if (sg >= 0) {
        r = REAL(statx)(AT_FDCWD, node_file(sg, buf, sizeof(buf)), flags, mask, st);
    } else {
        r = REAL(statx)(dirfd, map_path(path, buf, sizeof(buf)), flags, mask, st);
        if (r != 0 || !path || path[0] != '\0' || !S_ISSOCK(st->stx_mode) || !sim_fd(dirfd, &sg)) {
            return r;
        }
        st->stx_mode = S_IFSOCK | 0660;
    }
    if (r == 0) {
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
    if (REAL(stat)(node_file(sg, buf, sizeof(buf)), &st) != 0) return -1;
    if (amode != F_OK && (st.st_mode & 0777) == 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

DECLARE_REAL(access);
EXPORT int access(const char* path, int amode) {
    int sg = sg_node(path);
    if (sg >= 0) return node_access(sg, amode);
    char buf[PATH_MAX];
    return REAL(access)(map_path(path, buf, sizeof(buf)), amode);
}

DECLARE_REAL(faccessat);
EXPORT int faccessat(int dirfd, const char* path, int amode, int flags) {
    int sg = sg_node(path);
    if (sg >= 0) return node_access(sg, amode);
    char buf[PATH_MAX];
    return REAL(faccessat)(dirfd, map_path(path, buf, sizeof(buf)), amode, flags);
}

/* ------------------------------------------------------------------ */
/* directories and other path calls of tools (ls, rm, cat, sh, mkdir)   */

DECLARE_REAL(opendir);
EXPORT DIR* opendir(const char* path) {
    char buf[PATH_MAX];
    return REAL(opendir)(map_path(path, buf, sizeof(buf)));
}

/* glibc's scandir opens the directory through its internal opendir, so
 * the mapping has to happen here. */
#define SCANDIR_WRAPPER(name, type)                                                           \
    DECLARE_REAL(name);                                                                       \
    EXPORT int name(const char* path, struct type*** list, int (*filter)(const struct type*), \
                    int (*compar)(const struct type**, const struct type**)) {                \
        char buf[PATH_MAX];                                                                   \
        return REAL(name)(map_path(path, buf, sizeof(buf)), list, filter, compar);            \
    }
SCANDIR_WRAPPER(scandir, dirent)
SCANDIR_WRAPPER(scandir64, dirent64)

#define PATH1_WRAPPER(ret, name, params, args)   \
    DECLARE_REAL(name);                          \
    EXPORT ret name params {                     \
        char buf[PATH_MAX];                      \
        path = map_path(path, buf, sizeof(buf)); \
        return REAL(name) args;                  \
    }
PATH1_WRAPPER(int, mkdir, (const char* path, mode_t mode), (path, mode))
PATH1_WRAPPER(int, mkdirat, (int dirfd, const char* path, mode_t mode), (dirfd, path, mode))
PATH1_WRAPPER(int, rmdir, (const char* path), (path))
PATH1_WRAPPER(int, unlink, (const char* path), (path))
PATH1_WRAPPER(int, unlinkat, (int dirfd, const char* path, int flags), (dirfd, path, flags))
PATH1_WRAPPER(int, chdir, (const char* path), (path))
PATH1_WRAPPER(int, chmod, (const char* path, mode_t mode), (path, mode))
PATH1_WRAPPER(int, truncate, (const char* path, off_t length), (path, length))
PATH1_WRAPPER(int, truncate64, (const char* path, off64_t length), (path, length))
PATH1_WRAPPER(int, utimensat, (int dirfd, const char* path, const struct timespec t[2], int flags),
              (dirfd, path, t, flags))
PATH1_WRAPPER(ssize_t, readlink, (const char* path, char* out, size_t size), (path, out, size))
PATH1_WRAPPER(ssize_t, readlinkat, (int dirfd, const char* path, char* out, size_t size),
              (dirfd, path, out, size))

/* ls -l asks for ACLs through the xattr calls; a simulated node has none */
#define XATTR_WRAPPER(name, params, args, node_result) \
    DECLARE_REAL(name);                                \
    EXPORT ssize_t name params {                       \
        if (sg_node(path) >= 0) {                      \
            errno = ENODATA;                           \
            return node_result;                        \
        }                                              \
        char buf[PATH_MAX];                            \
        path = map_path(path, buf, sizeof(buf));       \
        return REAL(name) args;                        \
    }
XATTR_WRAPPER(getxattr, (const char* path, const char* n, void* v, size_t s), (path, n, v, s), -1)
XATTR_WRAPPER(lgetxattr, (const char* path, const char* n, void* v, size_t s), (path, n, v, s), -1)
XATTR_WRAPPER(listxattr, (const char* path, char* l, size_t s), (path, l, s), 0)
XATTR_WRAPPER(llistxattr, (const char* path, char* l, size_t s), (path, l, s), 0)

DECLARE_REAL(rename);
EXPORT int rename(const char* from, const char* to) {
    char a[PATH_MAX], b[PATH_MAX];
    return REAL(rename)(map_path(from, a, sizeof(a)), map_path(to, b, sizeof(b)));
}

DECLARE_REAL(renameat);
EXPORT int renameat(int fromfd, const char* from, int tofd, const char* to) {
    char a[PATH_MAX], b[PATH_MAX];
    return REAL(renameat)(fromfd, map_path(from, a, sizeof(a)), tofd, map_path(to, b, sizeof(b)));
}

DECLARE_REAL(renameat2);
EXPORT int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
    char a[PATH_MAX], b[PATH_MAX];
    return REAL(renameat2)(fromfd, map_path(from, a, sizeof(a)), tofd, map_path(to, b, sizeof(b)),
                           flags);
}

DECLARE_REAL(realpath);
EXPORT char* realpath(const char* path, char* resolved) {
    char buf[PATH_MAX];
    char* r = REAL(realpath)(map_path(path, buf, sizeof(buf)), resolved);
    if (r) unmap_path(r, strlen(r) + 1);
    return r;
}

/* ------------------------------------------------------------------ */
/* POSIX named semaphores: the run's prefix before every name          */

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

/* ------------------------------------------------------------------ */
/* the pieces that preload_time64.c uses for the 64-bit time entry points
 * of the 32-bit C library                                              */

#include "preload_internal.h"

void* tqsim_next_sym(void** slot, const char* name) {
    return next_sym(slot, name);
}
int tqsim_sg_node(const char* path) {
    return sg_node(path);
}
const char* tqsim_node_file(int sg, char* buf, size_t size) {
    return node_file(sg, buf, size);
}
const char* tqsim_map_path(const char* path, char* buf, size_t size) {
    return map_path(path, buf, size);
}
int tqsim_sim_fd(int fd, int* sg) {
    return sim_fd(fd, sg);
}
int tqsim_fcntl(int fd, int cmd, long arg, int* result) {
    return sim_fcntl(fd, cmd, arg, result);
}
int tqsim_sg_ioctl(int fd, unsigned long request, void* arg, int* result) {
    if (!is_sg_request(request)) return 0;
    int caller_errno = errno;
    struct simfd* e = get_entry(fd);
    if (!e) return 0;
    int r = sg_ioctl(e, request, arg);
    int saved = r < 0 ? errno : caller_errno;
    put_entry(e);
    errno = saved;
    *result = r;
    return 1;
}
