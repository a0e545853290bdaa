/* SPDX-License-Identifier: MIT */
/* The descriptors of simulated nodes, their connection to the simulator
 * and the sg driver model on them. For the sources built with the C
 * library's original struct stat and off_t (not preload_time64.c): an
 * entry keeps the st_dev and st_ino of its socket. */
#pragma once

#if defined(__i386__) && defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
#error "simfd.h is for the sources built with the C library's original off_t"
#endif

#include <pthread.h>
#include <scsi/sg.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "preload_internal.h"
#include "tqsim_wire.h"

/* usb-storage hosts take at most max_sectors 240 x 512 bytes at once */
#define kMaxTransfer (240u * 512u)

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
    int lockfd;        /* the node's file in the run while locks are held on it, else -1 */
    int nlocks;        /* locks taken and not yet given back */
    /* completed requests of the asynchronous interface, not read yet */
    struct sg_io_hdr done[SG_MAX_QUEUE];
    int ndone;
    pthread_mutex_t lock;
    int kernel_bits;                /* of the kernel simulated (the header size it takes) */
    int inherited;                  /* a descriptor of another process (fork, exec) */
    int gone;                       /* the device of this open is gone */
    int force_pack_id, keep_orphan; /* SG_SET_FORCE_PACK_ID, SG_SET_KEEP_ORPHAN */
    int used_reserve;               /* the last request went through the reserve buffer */
    int reserve_held;               /* done[] slot + 1 whose answer holds it, or 0 */
    int marked;                     /* the byte of TQSIM_OP_MARK waits on the socket */
};

/* ------------------------------------------------------------------ */
/* the connection to the simulator (channel.c)                         */

/* Opens a connection to the simulator for node `sg`. generation 0: a new
 * open of the device there now; else the connection of a descriptor this
 * process inherited. On success fills `e` (not its fd slot); returns the
 * socket, or -1 with errno. */
int connect_node(int sg, uint32_t generation, int flags, struct simfd* e);
/* Node and generation of a socket that a simulated open created, known
 * by its bound name (so also in a process that inherited it). */
int socket_identity(int fd, int* sg, uint32_t* generation);
/* A shared memory block for data phases, as a memfd mapped here; returns
 * the memfd or -1. */
int make_shm(uint32_t size, uint8_t** map);
/* Sends `req` (with `new_fd`, a new shared memory block, unless -1) and
 * waits for the answer; 0, or EIO when the simulator is gone. */
int round_trip(struct simfd* e, struct tqsim_request* req, int new_fd, struct tqsim_response* resp);
uint64_t now_ns(void);

/* ------------------------------------------------------------------ */
/* the table of descriptors (fd_table.c)                               */

/* open of /dev/sgN: the new descriptor, or -1 with errno */
int sim_open(int sg, int flags);
/* The entry of descriptor `fd` for this process, locked; NULL when `fd`
 * is not a simulated node. A descriptor inherited through fork or exec
 * gets its own connection here, so that processes never share one. */
struct simfd* get_entry(int fd);
/* The entry of `fd` if this process opened it, locked (no look-up of
 * inherited descriptors: the calls that use it are too common to pay a
 * system call each). */
struct simfd* own_entry(int fd);
void put_entry(struct simfd* e);
/* 1 when this process may hold an entry at all: the cheap test before the
 * common calls look further */
int have_entries(void);
/* Forgets the entry of `fd`, which is about to be closed or replaced. */
void forget_fd(int fd);
/* 1 when `fd` is a simulated node that this process did not open itself
 * but inherited through fork or exec; the sg driver refuses its write()
 * and read() (EPERM) */
int inherited_node(int fd);

/* ------------------------------------------------------------------ */
/* copies from and to the caller's memory (user_copy.c)                */

#define MAX_PIECES 70

struct pieces {
    struct iovec ours[MAX_PIECES];
    struct iovec theirs[MAX_PIECES];
    int n;
    size_t total;
};

void add_piece(struct pieces* p, void* ours, void* theirs, size_t len);
/* to_caller 0: their memory into ours; 1: ours into theirs. 0 or EFAULT */
int move_pieces(const struct pieces* p, int to_caller);
int copy_in(void* dst, const void* src, size_t len);
int copy_out(void* dst, const void* src, size_t len);

/* ------------------------------------------------------------------ */
/* the sg driver model (sg_io.c, sg_model.c)                            */

/* SG_IO with the header at `arg` in the caller's memory: 0 or an errno
 * value */
int do_sg_io(struct simfd* e, void* arg);
/* A command of the driver's own (SCSI_IOCTL_SEND_COMMAND and the like):
 * `len` bytes in or out of `data` in our memory; the SCSI status, or a
 * negative errno value. The sense goes to `sense` (TQSIM_MAX_SENSE). */
int own_command(struct simfd* e, const uint8_t* cdb, int cdb_len, int dir, uint8_t* data,
                uint32_t len, unsigned timeout_ms, uint8_t* sense, int* sense_len);
/* 1 once the device of the open is gone (a round trip asks) */
int device_gone(struct simfd* e);
/* forgets what the node's reserve buffer holds */
void drop_reserve(struct simfd* e);
/* write() and read() of the asynchronous interface: the count, or a
 * negative errno value */
ssize_t sg_write(struct simfd* e, const void* buf, size_t count);
ssize_t sg_read(struct simfd* e, void* buf, size_t count);
/* Readiness of a simulated node for poll(); -1 when `fd` is not one. */
int sim_revents(int fd, short events);
