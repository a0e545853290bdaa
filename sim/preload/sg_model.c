// SPDX-License-Identifier: MIT
/* The sg driver model on a simulated node besides SG_IO: the other sg
 * ioctl requests, the asynchronous write()/read() interface, and what
 * poll() and fcntl() see of a node. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "simfd.h"

/* newer than glibc's <scsi/sg.h> */
#ifndef SG_GET_ACCESS_COUNT
#define SG_GET_ACCESS_COUNT 0x2289
#endif

/* the requests of the SCSI mid layer and the block layer that sg takes */
#ifndef SCSI_IOCTL_GET_IDLUN
#define SCSI_IOCTL_GET_IDLUN 0x5382
#endif
#ifndef SCSI_IOCTL_GET_BUS_NUMBER
#define SCSI_IOCTL_GET_BUS_NUMBER 0x5386
#endif
#ifndef BLKSECTGET
#define BLKSECTGET 0x1267
#endif

static int put_int(void* arg, int value) {
    return copy_out(arg, &value, sizeof(value));
}

static int get_int(const void* arg, int* value) {
    *value = 0;
    return copy_in(value, arg, sizeof(*value));
}

/* ------------------------------------------------------------------ */
/* The sg requests that standard tools send, one function each, which
 * returns 0 or an errno value                                          */

static int get_version_num(struct simfd* e, void* arg) {
    struct tqsim_request req;
    struct tqsim_response resp;
    memset(&req, 0, sizeof(req));
    req.op = TQSIM_OP_VERSION;
    int err = round_trip(e, &req, -1, &resp);
    if (!err) err = resp.error;
    if (!err) err = put_int(arg, (int)resp.value);
    return err;
}

static int set_timeout(struct simfd* e, void* arg) {
    int value;
    int err = get_int(arg, &value);
    if (err) return err;
    if (value < 0) return EIO;
    e->timeout_ticks = value;
    return 0;
}

static int get_reserved_size(struct simfd* e, void* arg) {
    return put_int(arg,
                   e->reserved_size < (int)kMaxTransfer ? e->reserved_size : (int)kMaxTransfer);
}

/* as sg_build_reserve: at most max_sectors bytes, at least a page, in
 * whole 512-byte units; a new buffer is zeroed */
static int set_reserved_size(struct simfd* e, void* arg) {
    int value;
    int err = get_int(arg, &value);
    if (err) return err;
    if (value < 0) return EINVAL;
    if (value > (int)kMaxTransfer) value = (int)kMaxTransfer;
    if (value != e->reserved_size) {
        drop_reserve(e);
        if (value < 4096) value = 4096;
        e->reserved_size = (value + 511) & ~511;
    }
    return 0;
}

static int get_scsi_id(struct simfd* e, void* arg) {
    struct sg_scsi_id id;
    memset(&id, 0, sizeof(id));
    id.host_no = e->host;
    id.scsi_type = 0; /* direct access */
    id.h_cmd_per_lun = 0;
    id.d_queue_depth = 1;
    return copy_out(arg, &id, sizeof(id));
}

static int get_num_waiting(struct simfd* e, void* arg) {
    return put_int(arg, e->ndone);
}

static int get_command_q(struct simfd* e, void* arg) {
    return put_int(arg, e->command_q);
}

static int set_command_q(struct simfd* e, void* arg) {
    int value;
    int err = get_int(arg, &value);
    if (!err) e->command_q = value != 0;
    return err;
}

/* the settings that change nothing here: the value is read, as the
 * driver reads it */
static int take_setting(struct simfd* e, void* arg) {
    (void)e;
    int value;
    return get_int(arg, &value);
}

static int get_request_table(struct simfd* e, void* arg) {
    (void)e;
    sg_req_info_t table[SG_MAX_QUEUE];
    memset(table, 0, sizeof(table));
    return copy_out(arg, table, sizeof(table));
}

/* SCSI_IOCTL_GET_IDLUN: id, lun, channel 0 and the host; unique_id 0 */
static int get_idlun(struct simfd* e, void* arg) {
    int idlun[2] = {(e->host & 0xff) << 24, 0};
    return copy_out(arg, idlun, sizeof(idlun));
}

/* SCSI_IOCTL_GET_BUS_NUMBER: the host number */
static int get_bus_number(struct simfd* e, void* arg) {
    return put_int(arg, e->host);
}

static const struct {
    unsigned long request;
    int (*serve)(struct simfd* e, void* arg); /* NULL: the answer is `answer` */
    int answer;
} kRequests[] = {
    {SG_IO, do_sg_io, 0},
    {SG_GET_VERSION_NUM, get_version_num, 0},
    {SG_SET_TIMEOUT, set_timeout, 0},
    {SG_GET_RESERVED_SIZE, get_reserved_size, 0},
    {SG_SET_RESERVED_SIZE, set_reserved_size, 0},
    {SG_GET_SCSI_ID, get_scsi_id, 0},
    {SG_EMULATED_HOST, NULL, 1}, /* usb-storage hosts are emulated */
    {SG_GET_NUM_WAITING, get_num_waiting, 0},
    {SG_GET_COMMAND_Q, get_command_q, 0},
    {SG_GET_LOW_DMA, NULL, 0},
    {SG_GET_KEEP_ORPHAN, NULL, 0},
    {SG_GET_PACK_ID, NULL, -1},
    {SG_GET_SG_TABLESIZE, NULL, 2048},
    {SG_GET_ACCESS_COUNT, NULL, 1},
    {SG_SET_COMMAND_Q, set_command_q, 0},
    {SG_SET_FORCE_LOW_DMA, take_setting, 0},
    {SG_SET_FORCE_PACK_ID, take_setting, 0},
    {SG_SET_KEEP_ORPHAN, take_setting, 0},
    {SG_SET_DEBUG, take_setting, 0},
    {SG_NEXT_CMD_LEN, take_setting, 0},
    {SG_SCSI_RESET, take_setting, 0},
    {SG_GET_REQUEST_TABLE, get_request_table, 0},
    {SCSI_IOCTL_GET_IDLUN, get_idlun, 0},
    {SCSI_IOCTL_GET_BUS_NUMBER, get_bus_number, 0},
    /* the largest transfer, in bytes for sg */
    {BLKSECTGET, NULL, (int)kMaxTransfer},
};

/* Returns the ioctl result or -1 with errno. */
static int sg_ioctl(struct simfd* e, unsigned long request, void* arg) {
    /* the result itself, as the driver does */
    if (request == SG_GET_TIMEOUT) return e->timeout_ticks;
    int err = EINVAL; /* as scsi_ioctl answers a request it does not know */
    for (size_t i = 0; i < sizeof(kRequests) / sizeof(kRequests[0]); ++i) {
        if (kRequests[i].request == request) {
            err =
                kRequests[i].serve ? kRequests[i].serve(e, arg) : put_int(arg, kRequests[i].answer);
            break;
        }
    }
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

static int is_sg_request(unsigned long request) {
    return (request & ~0xffUL) == 0x2200 || request == SCSI_IOCTL_GET_IDLUN ||
           request == SCSI_IOCTL_GET_BUS_NUMBER || request == BLKSECTGET;
}

int sim_ioctl(int fd, unsigned long request, void* arg, int* result) {
    if (!is_sg_request(request)) return 0;
    int caller_errno = errno;
    struct simfd* e = get_entry(fd);
    if (!e) return 0;
    int r = sg_ioctl(e, request, arg);
    /* a success leaves errno as the caller had it, as a system call does */
    int saved = r < 0 ? errno : caller_errno;
    put_entry(e);
    errno = saved;
    *result = r;
    return 1;
}

/* ------------------------------------------------------------------ */
/* the asynchronous interface: write() a request, poll(), read() the
 * answer. The request runs at once at write(); its answer waits to be
 * read. Only the v3 header (interface_id 'S') is served; the old v2
 * header is not simulated and fails with ENOSYS.                       */

#define SZ_SG_HEADER 36 /* the v2 header, the least the driver reads */

ssize_t sg_write(struct simfd* e, const void* buf, size_t count) {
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

ssize_t sg_read(struct simfd* e, void* buf, size_t count) {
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

/* writable while the queue has room, readable when an answer waits */
int sim_revents(int fd, short events) {
    struct simfd* e = own_entry(fd);
    if (!e) return -1;
    int r = 0;
    if (e->ndone > 0) r |= POLLIN | POLLRDNORM;
    if (e->ndone < (e->command_q ? SG_MAX_QUEUE : 1)) r |= POLLOUT | POLLWRNORM;
    put_entry(e);
    return r & (events | POLLERR | POLLHUP);
}

/* F_GETFL and F_SETFL: the node's own status flags; the socket behind it
 * stays blocking. */
int sim_fcntl(int fd, int cmd, void* arg, int* result) {
    if (cmd != F_GETFL && cmd != F_SETFL) return 0;
    struct simfd* e = own_entry(fd);
    if (!e) return 0;
    if (cmd == F_GETFL) {
        *result = e->flags;
    } else {
        e->flags = (e->flags & O_ACCMODE) | ((int)(long)arg & O_NONBLOCK);
        *result = 0;
    }
    put_entry(e);
    return 1;
}
