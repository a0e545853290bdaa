// SPDX-License-Identifier: MIT
/* The recorder: opens, closes and SG_IO requests of recorded nodes into the
 * run's journal, one entry per write, in the process's own journal file. */
#define _GNU_SOURCE
#include "recorder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include "journal.h"
#include "simfd.h"

#define SG_COUNT 8192 /* sg indexes the recorder tells apart */
#define FD_SLOTS 4096 /* descriptors whose open it keeps; others record open 0 */
#define IOV_BATCH 64

static pthread_once_t rec_once = PTHREAD_ONCE_INIT;
static int rec_on;
static int rec_all; /* every simulated node, not a list of real ones */
static char rec_dir[PATH_MAX];
static uint8_t rec_nodes[SG_COUNT / 8];
static struct tqrec_counters* counters;

/* the process's journal file, opened at its first entry */
static pthread_mutex_t rec_mu = PTHREAD_MUTEX_INITIALIZER;
static int journal_fd = -1;
static pid_t journal_pid;

/* the open behind a descriptor: sg + 1 (0: none), the run's open id and
 * the process that opened it (only that one's close ends the open) */
static struct {
    int32_t sg1;
    uint32_t open_id;
    pid_t owner;
} rec_fds[FD_SLOTS];

/* The simulated device's own time of the thread's request. Initial-exec:
 * the layer is loaded with the program, and the general model's
 * __tls_get_addr would run before a sanitized program's runtime is up. */
#define THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))
static THREAD_LOCAL uint64_t device_us;
static THREAD_LOCAL int device_us_set;

DECLARE_REAL(open);
DECLARE_REAL(close);
DECLARE_REAL(fstat);

static void after_fork_child(void) {
    pthread_mutex_init(&rec_mu, NULL);
}

static void rec_init(void) {
    const char* dir = getenv("TQSIM_RECORD");
    const char* nodes = getenv("TQSIM_RECORD_NODES");
    if (!dir || !nodes || dir[0] != '/' || strlen(dir) >= sizeof(rec_dir) - 64) return;
    strcpy(rec_dir, dir);
    if (strcmp(nodes, "all") == 0) {
        rec_all = 1;
    } else {
        for (const char* p = nodes; *p;) {
            char* end;
            long n = strtol(p, &end, 10);
            if (end == p) break;
            if (n >= 0 && n < SG_COUNT) rec_nodes[n / 8] |= (uint8_t)(1u << (n % 8));
            p = *end == ',' ? end + 1 : end;
        }
    }
    char path[PATH_MAX + 16];
    snprintf(path, sizeof(path), "%s/%s", rec_dir, TQREC_SEQ_FILE);
    int fd = REAL(open)(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* p = mmap(NULL, TQREC_SEQ_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    REAL(close)(fd);
    if (p == MAP_FAILED) return;
    counters = p;
    pthread_atfork(NULL, NULL, after_fork_child);
    rec_on = 1;
}

int rec_active(void) {
    pthread_once(&rec_once, rec_init);
    return rec_on;
}

static int node_wanted(int sg) {
    if (sg < 0 || sg >= SG_COUNT) return 0;
    return rec_all || (rec_nodes[sg / 8] & (1u << (sg % 8))) != 0;
}

/* The recorded node behind `fd` that the table does not know (a copy by
 * dup, a descriptor exec brought along): the kernel's sg node of a listed
 * index, or the run's simulated node. -1 if none. */
static int node_of_fd(int fd) {
    int sg = -1;
    if (rec_all) {
        if (!sim_fd(fd, &sg)) sg = -1;
        return sg;
    }
    struct stat st;
    if (REAL(fstat)(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == SG_MAJOR) {
        sg = (int)minor(st.st_rdev);
    }
    return node_wanted(sg) ? sg : -1;
}

/* "/dev/sgN": N, else -1 */
static int node_of_path(const char* path) {
    if (!path || strncmp(path, "/dev/sg", 7) != 0) return -1;
    char* end;
    long n = strtol(path + 7, &end, 10);
    if (end == path + 7 || *end != '\0' || n < 0 || n >= SG_COUNT) return -1;
    return (int)n;
}

/* Writes `iov` whole to the process's journal; under rec_mu. */
static void journal_write(struct iovec* iov, int n) {
    const pid_t pid = self_pid();
    if (journal_fd < 0 || journal_pid != pid) {
        /* a new process image, or the child of a fork: a file of its own */
        if (journal_fd >= 0) REAL(close)(journal_fd);
        char path[PATH_MAX + 64];
        snprintf(path, sizeof(path), "%s/j.%d.%llu", rec_dir, (int)pid,
                 (unsigned long long)now_ns());
        journal_fd = REAL(open)(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        journal_pid = pid;
        if (journal_fd < 0) return;
    }
    while (n > 0) {
        ssize_t w = writev(journal_fd, iov, n > IOV_BATCH ? IOV_BATCH : n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return;
        size_t done = (size_t)w;
        while (n > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --n;
        }
        if (n > 0) {
            iov->iov_base = (char*)iov->iov_base + done;
            iov->iov_len -= done;
        }
    }
}

static uint32_t next_seq(void) {
    return __atomic_add_fetch(&counters->seq, 1, __ATOMIC_SEQ_CST);
}

static void write_simple(uint16_t kind, int sg, uint32_t open_id, int error, int flags) {
    struct tqrec_entry e;
    memset(&e, 0, sizeof(e));
    e.magic = TQREC_MAGIC;
    e.size = sizeof(e);
    e.kind = kind;
    e.sg = sg;
    e.open_id = open_id;
    e.error = error;
    e.open_flags = (uint32_t)flags;
    struct iovec iov = {&e, sizeof(e)};
    pthread_mutex_lock(&rec_mu);
    e.seq = next_seq();
    journal_write(&iov, 1);
    pthread_mutex_unlock(&rec_mu);
}

int rec_opened(const char* path, int flags, int fd, int sim_sg) {
    if (!rec_active()) return fd;
    const int saved = errno;
    int sg = sim_sg;
    if (!rec_all) {
        sg = -1;
        /* only what names a device node can be one; other opens pay nothing */
        if (path && strncmp(path, "/dev/", 5) == 0) {
            sg = fd >= 0 ? node_of_fd(fd) : node_of_path(path);
            if (!node_wanted(sg)) sg = -1;
        }
    }
    if (sg >= 0) {
        const uint32_t id = __atomic_add_fetch(&counters->opens, 1, __ATOMIC_SEQ_CST);
        if (fd >= 0 && fd < FD_SLOTS) {
            rec_fds[fd].sg1 = sg + 1;
            rec_fds[fd].open_id = id;
            rec_fds[fd].owner = self_pid();
        }
        write_simple(TQREC_OPEN, sg, id, fd < 0 ? saved : 0, flags);
    }
    errno = saved;
    return fd;
}

void rec_closing(int fd) {
    if (fd < 0 || fd >= FD_SLOTS || !rec_active() || rec_fds[fd].sg1 == 0) return;
    const int saved = errno;
    if (rec_fds[fd].owner == self_pid()) {
        write_simple(TQREC_CLOSE, rec_fds[fd].sg1 - 1, rec_fds[fd].open_id, 0, 0);
    }
    rec_fds[fd].sg1 = 0;
    errno = saved;
}

int rec_wants(int fd, unsigned long request) {
    if (request != SG_IO || !rec_active() || fd < 0) return 0;
    if (fd < FD_SLOTS && rec_fds[fd].sg1 != 0) return 1;
    return node_of_fd(fd) >= 0;
}

void rec_device_time(uint64_t us) {
    device_us = us;
    device_us_set = 1;
}

static int run_sg_io(int fd, void* arg, int (*real)(int, unsigned long, ...)) {
    int result;
    if (sim_ioctl(fd, SG_IO, arg, &result)) return result;
    return real(fd, SG_IO, arg);
}

/* The caller's side of `len` bytes of a data phase as iovecs at `iov`
 * (room for `max`): the buffer, or its sg_iovec list read in batches.
 * Returns how many, or -1 when the list cannot be read. */
static int caller_pieces(const struct sg_io_hdr* h, size_t len, struct iovec* iov, int max) {
    if (len == 0) return 0;
    if (h->iovec_count == 0) {
        iov[0].iov_base = h->dxferp;
        iov[0].iov_len = len;
        return 1;
    }
    int n = 0;
    size_t off = 0;
    for (int first = 0; first < h->iovec_count && off < len && n < max; first += IOV_BATCH) {
        sg_iovec_t list[IOV_BATCH];
        const int k = h->iovec_count - first < IOV_BATCH ? h->iovec_count - first : IOV_BATCH;
        if (copy_in(list, (const sg_iovec_t*)h->dxferp + first, sizeof(sg_iovec_t) * (size_t)k)) {
            return -1;
        }
        for (int i = 0; i < k && off < len && n < max; ++i) {
            size_t m = list[i].iov_len < len - off ? list[i].iov_len : len - off;
            iov[n].iov_base = list[i].iov_base;
            iov[n].iov_len = m;
            off += m;
            ++n;
        }
    }
    return off == len ? n : -1;
}

/* Bytes the device moved, as the header tells them after the request. */
static uint32_t moved(const struct sg_io_hdr* h) {
    if (h->dxfer_direction == SG_DXFER_NONE) return 0;
    long long m = (long long)h->dxfer_len - h->resid;
    if (m < 0) return 0;
    return m > h->dxfer_len ? h->dxfer_len : (uint32_t)m;
}

#define MAX_PIECES_REC 2048

int rec_sg_io(int fd, void* arg, int (*real)(int, unsigned long, ...)) {
    struct sg_io_hdr h;
    uint8_t cdb[TQSIM_MAX_CDB];
    /* A header that cannot be read the kernel refuses too: unrecorded. What
     * else the entry takes is read once the request is done: what the
     * kernel moved it could read and write, so it is read directly then. */
    if (copy_in(&h, arg, sizeof(h)) || h.interface_id != 'S' || !h.cmdp || h.cmd_len == 0) {
        return run_sg_io(fd, arg, real);
    }
    int sg = fd < FD_SLOTS && rec_fds[fd].sg1 ? rec_fds[fd].sg1 - 1 : node_of_fd(fd);
    uint32_t open_id = fd < FD_SLOTS && rec_fds[fd].sg1 ? rec_fds[fd].open_id : 0;
    const int both = h.dxfer_direction == SG_DXFER_TO_FROM_DEV;
    /* data out that the data in overwrites is taken before */
    uint8_t* before = NULL;
    size_t before_len = 0;
    if (both && h.dxfer_len > 0 && h.dxferp) {
        before_len = h.dxfer_len;
        void* p =
            mmap(NULL, before_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            struct iovec pieces[MAX_PIECES_REC];
            int n = caller_pieces(&h, before_len, pieces, MAX_PIECES_REC);
            struct pieces pc = {.n = 0, .total = 0};
            size_t off = 0;
            int ok = n >= 0;
            for (int i = 0; ok && i < n; ++i) {
                if (pc.n == MAX_PIECES) {
                    ok = move_pieces(&pc, 0) == 0;
                    pc.n = 0;
                    pc.total = 0;
                }
                add_piece(&pc, (uint8_t*)p + off, pieces[i].iov_base, pieces[i].iov_len);
                off += pieces[i].iov_len;
            }
            if (ok && pc.n > 0) ok = move_pieces(&pc, 0) == 0;
            if (ok) {
                before = p;
            } else {
                munmap(p, before_len);
            }
        }
    }
    device_us_set = 0;
    const uint64_t t0 = now_ns();
    const int r = run_sg_io(fd, arg, real);
    const int err = r < 0 ? errno : 0;
    const uint64_t t1 = now_ns();

    const size_t cdb_len = h.cmd_len < TQSIM_MAX_CDB ? h.cmd_len : TQSIM_MAX_CDB;
    struct sg_io_hdr after;
    if (r == 0) {
        memcpy(&after, arg, sizeof(after));
        memcpy(cdb, h.cmdp, cdb_len);
    } else {
        /* refused, maybe for a pointer that cannot be read: unrecorded then */
        after = h;
        if (copy_in(cdb, h.cmdp, cdb_len)) {
            if (before) munmap(before, before_len);
            errno = err;
            return r;
        }
    }
    struct tqrec_entry e;
    memset(&e, 0, sizeof(e));
    e.magic = TQREC_MAGIC;
    e.kind = TQREC_REQUEST;
    e.cdb_len = (uint16_t)cdb_len;
    e.sg = sg;
    e.open_id = open_id;
    e.error = err;
    e.dxfer_direction = h.dxfer_direction;
    e.dxfer_len = h.dxfer_len;
    e.timeout = h.timeout;
    const uint64_t us = device_us_set ? device_us : (t1 - t0) / 1000;
    e.elapsed_us_lo = (uint32_t)us;
    e.elapsed_us_hi = (uint32_t)(us >> 32);

    static struct iovec iov[2 + 2 * MAX_PIECES_REC + 1];
    pthread_mutex_lock(&rec_mu);
    int n = 0;
    iov[n++] = (struct iovec){&e, sizeof(e)};
    iov[n++] = (struct iovec){cdb, e.cdb_len};
    if (r == 0) {
        e.status = after.status;
        e.masked_status = after.masked_status;
        e.msg_status = after.msg_status;
        e.host_status = after.host_status;
        e.driver_status = after.driver_status;
        e.resid = after.resid;
        e.duration = after.duration;
        e.info = after.info;
        e.sb_len_wr = after.sbp && after.mx_sb_len ? after.sb_len_wr : 0;
        if (e.sb_len_wr > after.mx_sb_len) e.sb_len_wr = after.mx_sb_len;
        if (e.sb_len_wr) iov[n++] = (struct iovec){after.sbp, e.sb_len_wr};
        const int to_dev = h.dxfer_direction == SG_DXFER_TO_DEV || both;
        const int from_dev = h.dxfer_direction != SG_DXFER_TO_DEV &&
                             h.dxfer_direction != SG_DXFER_NONE && h.dxfer_len > 0;
        if (to_dev && h.dxferp && h.dxfer_len > 0) {
            if (both) {
                if (before) {
                    iov[n++] = (struct iovec){before, before_len};
                    e.out_len = (uint32_t)before_len;
                }
            } else {
                int k = caller_pieces(&h, h.dxfer_len, iov + n, MAX_PIECES_REC);
                if (k >= 0) {
                    n += k;
                    e.out_len = h.dxfer_len;
                }
            }
        }
        const uint32_t in = from_dev && h.dxferp ? moved(&after) : 0;
        if (in > 0) {
            int k = caller_pieces(&h, in, iov + n, MAX_PIECES_REC);
            if (k >= 0) {
                n += k;
                e.in_len = in;
            }
        }
    }
    e.size = (uint32_t)(sizeof(e) + e.cdb_len + e.sb_len_wr + e.out_len + e.in_len);
    e.seq = next_seq();
    journal_write(iov, n);
    pthread_mutex_unlock(&rec_mu);
    if (before) munmap(before, before_len);
    errno = err;
    return r;
}
