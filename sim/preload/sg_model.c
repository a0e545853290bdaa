// SPDX-License-Identifier: MIT
/* The sg driver model on a simulated node besides SG_IO: the other sg
 * ioctl requests, the asynchronous write()/read() interface, and what
 * poll() and fcntl() see of a node. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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
#define SEND_COMMAND 1 /* SCSI_IOCTL_SEND_COMMAND */
#define TEST_UNIT_READY 2
#ifndef SCSI_IOCTL_PROBE_HOST
#define SCSI_IOCTL_PROBE_HOST 0x5385
#endif
#ifndef SCSI_IOCTL_GET_PCI
#define SCSI_IOCTL_GET_PCI 0x5387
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
        /* not while an answer that waits holds the buffer */
        if (e->reserve_held) return EBUSY;
        drop_reserve(e);
        if (value < 4096) value = 4096;
        e->reserved_size = (value + 511) & ~511;
    }
    return 0;
}

/* the requests that the driver refuses once the device is gone */
static int emulated_host(struct simfd* e, void* arg) {
    return device_gone(e) ? ENODEV : put_int(arg, 1); /* usb-storage hosts are emulated */
}

static int get_scsi_id(struct simfd* e, void* arg) {
    if (device_gone(e)) return ENODEV;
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

static int set_force_pack_id(struct simfd* e, void* arg) {
    int value;
    int err = get_int(arg, &value);
    if (!err) e->force_pack_id = value != 0;
    return err;
}

static int set_keep_orphan(struct simfd* e, void* arg) {
    return get_int(arg, &e->keep_orphan);
}

static int get_keep_orphan(struct simfd* e, void* arg) {
    return put_int(arg, e->keep_orphan);
}

/* the pack id of the first answer that waits, -1 if none */
static int get_pack_id(struct simfd* e, void* arg) {
    return put_int(arg, e->ndone > 0 ? e->done[0].pack_id : -1);
}

/* the answers that wait, in the order they were written */
static int get_request_table(struct simfd* e, void* arg) {
    sg_req_info_t table[SG_MAX_QUEUE];
    memset(table, 0, sizeof(table));
    for (int i = 0; i < e->ndone; ++i) {
        const struct sg_io_hdr* h = &e->done[i];
        table[i].req_state = 2; /* done, not read */
        table[i].problem = h->masked_status & h->host_status & h->driver_status;
        table[i].duration = h->duration;
        table[i].pack_id = h->pack_id;
        table[i].usr_ptr = h->usr_ptr;
    }
    return copy_out(arg, table, sizeof(table));
}

/* SCSI_IOCTL_GET_IDLUN: id, lun, channel 0 and the host; unique_id 0 */
static int get_idlun(struct simfd* e, void* arg) {
    if (device_gone(e)) return ENODEV;
    int idlun[2] = {(e->host & 0xff) << 24, 0};
    return copy_out(arg, idlun, sizeof(idlun));
}

/* SCSI_IOCTL_GET_BUS_NUMBER: the host number */
static int get_bus_number(struct simfd* e, void* arg) {
    if (device_gone(e)) return ENODEV;
    return put_int(arg, e->host);
}

/* The USB interface of the device ("1-1:1.0"), from the sysfs tree: the
 * parent of the SCSI host. */
static int usb_interface(struct simfd* e, char* name, size_t size) {
    char link[80], mapped[PATH_MAX], path[PATH_MAX];
    snprintf(link, sizeof(link), "/sys/class/scsi_generic/sg%d/device/../../..", e->sg);
    if (!realpath(map_path(link, mapped, sizeof(mapped)), path)) return ENODEV;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (strlen(base) >= size) return ENODEV;
    memcpy(name, base, strlen(base) + 1);
    return 0;
}

/* SCSI_IOCTL_PROBE_HOST: as much of the host's name as the caller's
 * length (the first int of its buffer) takes; the result is 1 */
static int probe_host(struct simfd* e, void* arg, int* result) {
    if (device_gone(e)) return ENODEV;
    unsigned int len;
    if (copy_in(&len, arg, sizeof(len))) return EFAULT;
    char iface[64], name[96];
    int err = usb_interface(e, iface, sizeof(iface));
    if (err) return err;
    snprintf(name, sizeof(name), "usb-storage %s", iface);
    size_t n = strlen(name);
    if (len > n) len = (unsigned int)n + 1;
    err = copy_out(arg, name, len);
    if (!err) *result = 1;
    return err;
}

/* SCSI_IOCTL_GET_PCI: the name of the host's parent device, at most 20
 * bytes, without a terminating zero */
static int get_pci(struct simfd* e, void* arg) {
    char iface[64];
    int err = usb_interface(e, iface, sizeof(iface));
    if (err) return err;
    size_t n = strlen(iface);
    return copy_out(arg, iface, n < 20 ? n : 20);
}

/* SCSI_IOCTL_SEND_COMMAND: {inlen, outlen, data[]}: the command block (as
 * long as its group says) and inlen bytes out in data, outlen bytes back
 * there; the result is the SCSI status, with the first 16 bytes of sense in
 * data when it is not GOOD */
static int send_command(struct simfd* e, void* arg, int* result) {
    if (device_gone(e)) return ENODEV;
    if (!arg) return EINVAL;
    unsigned int lens[2];
    if (copy_in(lens, arg, sizeof(lens))) return EFAULT;
    if (lens[0] > 4096 || lens[1] > 4096) return EINVAL;
    uint8_t* data = (uint8_t*)arg + sizeof(lens);
    uint8_t opcode;
    if (copy_in(&opcode, data, 1)) return EFAULT;
    static const uint8_t kGroupSize[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    const int cdb_len = kGroupSize[opcode >> 5];
    uint8_t cdb[16], buf[4096], sense[TQSIM_MAX_SENSE];
    const uint32_t bytes = lens[0] > lens[1] ? lens[0] : lens[1];
    memset(buf, 0, bytes);
    if (copy_in(cdb, data, (size_t)cdb_len) || copy_in(buf, data + cdb_len, lens[0])) return EFAULT;
    int sense_len = 0;
    int status = own_command(e, cdb, cdb_len, lens[0] ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV, buf,
                             bytes, 60000, sense, &sense_len);
    if (status < 0) return -status;
    int err = status ? copy_out(data, sense, sense_len < 16 ? (size_t)sense_len : 16)
                     : copy_out(data, buf, lens[1]);
    if (!err) *result = status;
    return err;
}

/* SCSI_IOCTL_TEST_UNIT_READY: 0 when the device is ready */
static int test_unit_ready(struct simfd* e, void* arg, int* result) {
    (void)arg;
    const uint8_t tur[6] = {0};
    uint8_t sense[TQSIM_MAX_SENSE];
    int sense_len = 0;
    int status = own_command(e, tur, 6, SG_DXFER_NONE, NULL, 0, 10000, sense, &sense_len);
    if (status < 0) return -status;
    *result = status ? EIO : 0;
    return 0;
}

/* FIONBIO: the node's O_NONBLOCK, as F_SETFL sets it */
static int set_nonblock(struct simfd* e, void* arg) {
    int value;
    int err = get_int(arg, &value);
    if (!err) e->flags = value ? e->flags | O_NONBLOCK : e->flags & ~O_NONBLOCK;
    return err;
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
    {SG_EMULATED_HOST, emulated_host, 0},
    {SG_GET_NUM_WAITING, get_num_waiting, 0},
    {SG_GET_COMMAND_Q, get_command_q, 0},
    {SG_GET_LOW_DMA, NULL, 0},
    {SG_GET_KEEP_ORPHAN, get_keep_orphan, 0},
    {SG_GET_PACK_ID, get_pack_id, 0},
    {SG_GET_SG_TABLESIZE, NULL, 2048},
    {SG_GET_ACCESS_COUNT, NULL, 1},
    {SG_SET_COMMAND_Q, set_command_q, 0},
    {SG_SET_FORCE_LOW_DMA, take_setting, 0},
    {SG_SET_FORCE_PACK_ID, set_force_pack_id, 0},
    {SG_SET_KEEP_ORPHAN, set_keep_orphan, 0},
    {SG_SET_DEBUG, take_setting, 0},
    {SG_NEXT_CMD_LEN, take_setting, 0},
    {SG_SCSI_RESET, take_setting, 0},
    {SG_GET_REQUEST_TABLE, get_request_table, 0},
    {SCSI_IOCTL_GET_IDLUN, get_idlun, 0},
    {SCSI_IOCTL_GET_BUS_NUMBER, get_bus_number, 0},
    /* the largest transfer, in bytes for sg */
    {BLKSECTGET, NULL, (int)kMaxTransfer},
    {SCSI_IOCTL_GET_PCI, get_pci, 0},
    {FIONBIO, set_nonblock, 0},
};

/* the requests whose result is not 0 */
static const struct {
    unsigned long request;
    int (*serve)(struct simfd* e, void* arg, int* result);
} kResultRequests[] = {
    {SEND_COMMAND, send_command},
    {TEST_UNIT_READY, test_unit_ready},
    {SCSI_IOCTL_PROBE_HOST, probe_host},
};

/* Returns the ioctl result or -1 with errno. */
static int sg_ioctl(struct simfd* e, unsigned long request, void* arg) {
    /* the result itself, as the driver does */
    if (request == SG_GET_TIMEOUT) return e->timeout_ticks;
    /* a request that neither sg nor the SCSI mid layer knows: refused on a
     * descriptor without both read and write access, else as scsi_ioctl
     * answers it */
    int err = (e->flags & O_ACCMODE) == O_RDWR ? EINVAL : EPERM;
    int result = 0;
    for (size_t i = 0; i < sizeof(kRequests) / sizeof(kRequests[0]); ++i) {
        if (kRequests[i].request == request) {
            err =
                kRequests[i].serve ? kRequests[i].serve(e, arg) : put_int(arg, kRequests[i].answer);
            break;
        }
    }
    for (size_t i = 0; i < sizeof(kResultRequests) / sizeof(kResultRequests[0]); ++i) {
        if (kResultRequests[i].request == request) err = kResultRequests[i].serve(e, arg, &result);
    }
    if (err) {
        errno = err;
        return -1;
    }
    return result;
}

static int is_sg_request(unsigned long request) {
    return (request & ~0xffUL) == 0x2200 || request == SCSI_IOCTL_GET_IDLUN ||
           request == SCSI_IOCTL_GET_BUS_NUMBER || request == BLKSECTGET;
}

/* The byte of TQSIM_OP_MARK waits on the node's socket while answers wait,
 * so that select() and epoll, which look at the socket, see it readable. */
static void sync_mark(struct simfd* e) {
    if ((e->ndone > 0) == (e->marked != 0)) return;
    if (e->ndone == 0) {
        char byte;
        if (recv(e->fd, &byte, 1, MSG_DONTWAIT) == 1) e->marked = 0;
        return;
    }
    struct tqsim_request req;
    struct tqsim_response resp;
    memset(&req, 0, sizeof(req));
    req.op = TQSIM_OP_MARK;
    if (round_trip(e, &req, -1, &resp) == 0 && resp.error == 0) e->marked = 1;
}

int sim_ioctl(int fd, unsigned long request, void* arg, int* result) {
    /* The descriptor flags and FIOASYNC are the file's, not the driver's. */
    if (request == FIOCLEX || request == FIONCLEX || request == FIOASYNC) return 0;
    int caller_errno = errno;
    /* sg requests look the descriptor up in full (inherited ones too);
     * the others, which any program sends to any descriptor (TCGETS for
     * isatty), only where it is known to be a node */
    struct simfd* e = is_sg_request(request) || inherited_node(fd) ? get_entry(fd) : own_entry(fd);
    if (!e) return 0;
    int r = sg_ioctl(e, request, arg);
    sync_mark(e);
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

/* The header size the kernel takes from write(): its own sg_io_hdr, also
 * from a 32-bit program on a 64-bit kernel (88 bytes, not the 64 of the
 * program's). */
static size_t write_header_size(const struct simfd* e) {
    return e->kernel_bits == 64 ? 88 : sizeof(struct sg_io_hdr);
}

/* Forgets the answer in slot `i`, and with it the reserve buffer it holds. */
static void drop_answer(struct simfd* e, int i) {
    if (e->reserve_held == i + 1) {
        e->reserve_held = 0;
    } else if (e->reserve_held > i + 1 && e->reserve_held <= SG_MAX_QUEUE) {
        --e->reserve_held;
    }
    --e->ndone;
    memmove(&e->done[i], &e->done[i + 1], sizeof(e->done[0]) * (size_t)(e->ndone - i));
}

ssize_t sg_write(struct simfd* e, const void* buf, size_t count) {
    if ((e->flags & O_ACCMODE) == O_RDONLY) return -EBADF;
    if (e->inherited) return -EPERM;
    if (e->gone) return -ENODEV;
    if (count < SZ_SG_HEADER) return -EIO;
    int head[2] = {0, 0};
    if (copy_in(head, buf, sizeof(head))) return -EFAULT;
    /* a negative second word (reply_len, the v3 dxfer_direction) is the v3
     * header; the old v2 header is not simulated */
    if (head[1] >= 0) return -ENOSYS;
    if (count < write_header_size(e)) return -EINVAL;
    e->command_q = 1;
    if (e->ndone >= SG_MAX_QUEUE) return -EDOM;
    struct sg_io_hdr* h = &e->done[e->ndone];
    if (copy_in(h, buf, sizeof(*h))) return -EFAULT;
    if (h->interface_id != 'S') return -ENOSYS;
    int err = do_sg_io(e, h);
    if (err) return -err;
    if (e->used_reserve) e->reserve_held = e->ndone + 1;
    ++e->ndone;
    sync_mark(e);
    return (ssize_t)count;
}

ssize_t sg_read(struct simfd* e, void* buf, size_t count) {
    if ((e->flags & O_ACCMODE) == O_WRONLY) return -EBADF;
    if (e->inherited) return -EPERM;
    int want = -1;
    if (e->force_pack_id && count >= SZ_SG_HEADER) {
        int head[2] = {0, 0};
        if (copy_in(head, buf, sizeof(head))) return -EFAULT;
        if (head[1] < 0 && count >= sizeof(struct sg_io_hdr)) {
            struct sg_io_hdr h;
            if (copy_in(&h, buf, sizeof(h))) return -EFAULT;
            want = h.pack_id;
        }
    }
    int i = 0;
    while (i < e->ndone && want != -1 && e->done[i].pack_id != want) ++i;
    if (i >= e->ndone) {
        if (e->flags & O_NONBLOCK) return -EAGAIN;
        /* nothing outstanding: the driver waits for good, until a signal,
         * or ends the wait when the device goes */
        if (device_gone(e)) return -ENODEV;
        pause();
        return -EINTR;
    }
    /* a buffer too short for the header loses the answer */
    int err = count < sizeof(struct sg_io_hdr) ? EINVAL : 0;
    if (!err && copy_out(buf, &e->done[i], sizeof(e->done[i]))) err = EFAULT;
    drop_answer(e, i);
    sync_mark(e);
    return err ? -err : (ssize_t)count;
}

/* readable when an answer waits; writable while the queue has room (one
 * request without command queuing); hung up once the device is gone */
int sim_revents(int fd, short events) {
    struct simfd* e = own_entry(fd);
    if (!e) return -1;
    int r = 0;
    if (e->ndone > 0) r |= POLLIN | POLLRDNORM;
    if (device_gone(e)) {
        r |= POLLHUP;
    } else if (e->ndone < (e->command_q ? SG_MAX_QUEUE : 1)) {
        r |= POLLOUT | POLLWRNORM;
    }
    sync_mark(e); /* the round trip above took the byte that select() sees */
    put_entry(e);
    return r & (events | POLLERR | POLLHUP);
}

int device_gone(struct simfd* e) {
    if (e->gone) return 1;
    struct tqsim_request req;
    struct tqsim_response resp;
    memset(&req, 0, sizeof(req));
    req.op = TQSIM_OP_STATE;
    if (round_trip(e, &req, -1, &resp) != 0 || resp.error == ENODEV) e->gone = 1;
    return e->gone;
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
