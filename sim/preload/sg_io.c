// SPDX-License-Identifier: MIT
/* SG_IO on a simulated node, as the sg driver's v3 interface serves it:
 * the checks of the header, the data phases through the shared block and
 * the node's reserve buffer, and the result fields. */
#define _GNU_SOURCE
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "simfd.h"

/* newer than glibc's <scsi/sg.h> */
#ifndef SG_FLAG_MMAP_IO
#define SG_FLAG_MMAP_IO 4
#endif

DECLARE_REAL(close);

/* The largest sg_iovec list the kernel imports (UIO_MAXIOV) */
#define kMaxIovecs 1024

/* The caller's side of a data phase between `shm` and the caller: the
 * buffer, a piece of `p` that moves with the others; or its sg_iovec list,
 * moved here in batches. */
static int move_data(const struct sg_io_hdr* h, uint8_t* shm, size_t len, struct pieces* p,
                     int to_caller) {
    if (len == 0) return 0;
    if (h->iovec_count == 0) {
        add_piece(p, shm, h->dxferp, len);
        return 0;
    }
    if (h->iovec_count > kMaxIovecs) return EINVAL;
    size_t off = 0;
    for (int first = 0; first < h->iovec_count && off < len; first += 64) {
        sg_iovec_t list[64];
        const int n = h->iovec_count - first < 64 ? h->iovec_count - first : 64;
        if (copy_in(list, (const sg_iovec_t*)h->dxferp + first, sizeof(sg_iovec_t) * (size_t)n)) {
            return EFAULT;
        }
        struct pieces batch = {.n = 0, .total = 0};
        for (int i = 0; i < n && off < len; ++i) {
            size_t m = list[i].iov_len < len - off ? list[i].iov_len : len - off;
            add_piece(&batch, shm + off, list[i].iov_base, m);
            off += m;
        }
        int err = move_pieces(&batch, to_caller);
        if (err) return err;
    }
    return 0;
}

/* The node's reserve buffer (sg.c: sfp->reserve): a request that fits
 * moves its data through it, and the driver copies the whole buffer back
 * to the caller, so bytes the device did not deliver are what the buffer
 * held from the previous command on this descriptor (zeros at first). A
 * larger request gets a fresh zeroed buffer of its own. */
static uint8_t* reserve_of(struct simfd* e) {
    if (!e->reserve && e->reserved_size > 0) {
        void* p = mmap64(NULL, (size_t)e->reserved_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) e->reserve = p;
    }
    return e->reserve;
}

/* The reserve buffer for a request of `len` bytes, if it fits and no answer
 * that waits holds it (the driver takes it for one request at a time);
 * NULL: a fresh zeroed buffer. */
static uint8_t* usable_reserve(struct simfd* e, uint32_t len) {
    if (len > (uint32_t)e->reserved_size || e->reserve_held) return NULL;
    uint8_t* r = reserve_of(e);
    e->used_reserve = r != NULL;
    return r;
}

void drop_reserve(struct simfd* e) {
    if (e->reserve) munmap(e->reserve, (size_t)e->reserved_size);
    e->reserve = NULL;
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
        uint8_t* reserve = usable_reserve(e, h->dxfer_len);
        if (!reserve) {
            memset(e->shm, 0, h->dxfer_len);
            reserve = e->shm;
        }
        int err = move_data(h, reserve, h->dxfer_len, &out, 1);
        if (err) return err;
    }
    add_piece(&out, h, arg, sizeof(*h));
    return move_pieces(&out, 1);
}

/* A data phase of more than max_sectors whole sectors (the bytes of a last
 * partial one do not count) is refused. The block layer has mapped one
 * request's worth (240 sectors) before it refuses the rest, and a read
 * hands what it mapped back to the caller: zeros. */
static int over_limit(struct simfd* e, const struct sg_io_hdr* h) {
    const uint32_t limit = kMaxTransfer;
    if (h->dxfer_direction == SG_DXFER_TO_DEV || h->dxfer_direction == SG_DXFER_TO_FROM_DEV ||
        !h->dxferp) {
        return EINVAL;
    }
    memset(e->shm, 0, limit);
    struct pieces out = {.n = 0, .total = 0};
    int err = move_data(h, e->shm, limit, &out, 1);
    if (!err) err = move_pieces(&out, 1);
    return err ? err : EINVAL;
}

/* A data phase larger than the shared block gets a new block, which goes
 * to the simulator with the request (*new_fd, else -1). 0 or ENOMEM. */
static int grow_shm(struct simfd* e, uint32_t len, struct tqsim_request* req, int* new_fd) {
    *new_fd = -1;
    if (len <= e->shm_size) return 0;
    uint32_t size = TQSIM_SHM_DEFAULT;
    while (size < len) size *= 2;
    uint8_t* map = NULL;
    *new_fd = make_shm(size, &map);
    if (*new_fd < 0) return ENOMEM;
    munmap(e->shm, e->shm_size);
    e->shm = map;
    e->shm_size = size;
    req->new_shm_size = size;
    return 0;
}

/* The command block and the data out to the simulator, and its answer in
 * *resp: 0 or an errno value; *elapsed_ns is how long the round took. */
static int run_command(struct simfd* e, const struct sg_io_hdr* h, int to_dev,
                       struct tqsim_response* resp, uint64_t* elapsed_ns) {
    struct tqsim_request req;
    memset(&req, 0, sizeof(req));
    int new_fd;
    if (grow_shm(e, h->dxfer_len, &req, &new_fd)) return ENOMEM;
    /* the command block and the data out, in one copy */
    struct pieces in = {.n = 0, .total = 0};
    add_piece(&in, req.cdb, h->cmdp, h->cmd_len);
    int err = 0;
    if (to_dev && h->dxferp) err = move_data(h, e->shm, h->dxfer_len, &in, 0);
    if (!err) err = move_pieces(&in, 0);
    if (err) {
        if (new_fd >= 0) REAL(close)(new_fd);
        return err;
    }
    req.op = TQSIM_OP_SG_IO;
    req.cmd_len = h->cmd_len;
    req.dxfer_direction = h->dxfer_direction;
    req.dxfer_len = h->dxfer_len;
    req.timeout_ms = h->timeout;
    uint64_t t0 = now_ns();
    err = round_trip(e, &req, new_fd, resp);
    *elapsed_ns = now_ns() - t0;
    if (new_fd >= 0) REAL(close)(new_fd);
    if (err) return err;
    return resp->error;
}

/* The data as the driver hands it back, the whole length: the shared
 * block, or the reserve buffer where the device's answer went through it
 * (TQSIM_IO_RESERVE_BUFFER). */
static const uint8_t* data_back(struct simfd* e, const struct sg_io_hdr* h,
                                const struct tqsim_response* resp, uint32_t delivered, int to_dev,
                                int from_dev) {
    if (h->dxfer_len == 0 || !(from_dev || to_dev)) return e->shm;
    const int driver_copy = (resp->value & TQSIM_IO_RESERVE_BUFFER) != 0;
    uint8_t* reserve = driver_copy ? usable_reserve(e, h->dxfer_len) : NULL;
    if (reserve) {
        if (to_dev && !from_dev) {
            memcpy(reserve, e->shm, h->dxfer_len);
        } else {
            if (to_dev) memcpy(reserve + delivered, e->shm + delivered, h->dxfer_len - delivered);
            memcpy(reserve, e->shm, delivered);
        }
        return reserve;
    }
    if (driver_copy && from_dev && delivered < h->dxfer_len) {
        memset(e->shm + delivered, 0, h->dxfer_len - delivered);
    }
    return e->shm;
}

/* The result fields of the header, and the sense for the caller in
 * `sense`; returns how many bytes of it go back. */
static size_t fill_result(struct sg_io_hdr* h, const struct tqsim_response* resp,
                          uint32_t delivered, int moves_data, uint64_t elapsed_ns,
                          uint8_t sense[TQSIM_MAX_SENSE]) {
    h->status = resp->status;
    h->masked_status = (resp->status >> 1) & 0x7f;
    h->msg_status = 0;
    h->host_status = resp->host_status;
    h->driver_status = resp->driver_status;
    h->sb_len_wr = 0;
    size_t sense_len = 0;
    /* the sense goes back, and DRIVER_SENSE with it, only where the caller
     * gave room for it */
    if (resp->sense_len > 0 && h->mx_sb_len > 0 && h->sbp) {
        memset(sense, 0, TQSIM_MAX_SENSE);
        memcpy(sense, resp->sense,
               resp->sense_len <= TQSIM_MAX_SENSE ? resp->sense_len : TQSIM_MAX_SENSE);
        h->driver_status |= 0x08; /* DRIVER_SENSE */
        sense_len = (size_t)8 + sense[7];
        if (sense_len > TQSIM_MAX_SENSE) sense_len = TQSIM_MAX_SENSE;
        if (sense_len > h->mx_sb_len) sense_len = h->mx_sb_len;
        h->sb_len_wr = (unsigned char)sense_len;
    }
    h->resid = moves_data ? (int)(h->dxfer_len - delivered) : 0;
    h->duration = (unsigned int)(elapsed_ns / 1000000u);
    if (resp->value & TQSIM_IO_DEVICE_TIME) {
        h->duration = resp->duration_ms;
        rec_device_time(resp->service_us);
    }
    h->info = (h->masked_status || h->host_status || h->driver_status) ? SG_INFO_CHECK : SG_INFO_OK;
    return sense_len;
}

/* SG_IO, with the checks and the result fields of the sg driver's v3
 * interface (drivers/scsi/sg.c: sg_new_write, sg_new_read). */
int do_sg_io(struct simfd* e, void* arg) {
    struct sg_io_hdr h;
    /* a v3 header turns command queuing on */
    e->command_q = 1;
    e->used_reserve = 0;
    if (copy_in(&h, arg, sizeof(h))) return EFAULT;
    if (h.interface_id != 'S') return ENOSYS;
    /* With SG_FLAG_MMAP_IO the data would stay in the mmap()ed reserve
     * buffer; without a mapping the driver moves it as usual, so the flag
     * only limits the request to the reserve buffer. */
    if ((h.flags & SG_FLAG_MMAP_IO) && h.dxfer_len > (unsigned)e->reserved_size) return ENOMEM;
    if (!h.cmdp || h.cmd_len < 6 || h.cmd_len > TQSIM_MAX_CDB) return EMSGSIZE;
    /* usb-storage hosts take at most max_sectors 240 x 512 bytes at once;
     * the block layer refuses a larger request before the device sees it.
     * Without a data phase nothing is mapped and the length is not looked
     * at. */
    const int maps = h.dxfer_direction != SG_DXFER_NONE && h.dxfer_len > 0;
    if (maps && h.iovec_count > kMaxIovecs) return EINVAL;
    if (maps && h.dxfer_len / 512 > kMaxTransfer / 512) return over_limit(e, &h);
    /* usb-storage carries command blocks of up to 16 bytes; a longer one
     * never reaches the device and completes with DID_ABORT */
    if (h.cmd_len > 16) return long_cdb(e, &h, arg);
    const int to_dev =
        h.dxfer_direction == SG_DXFER_TO_DEV || h.dxfer_direction == SG_DXFER_TO_FROM_DEV;
    const int from_dev = h.dxfer_direction != SG_DXFER_TO_DEV &&
                         h.dxfer_direction != SG_DXFER_NONE && h.dxfer_len > 0;
    struct tqsim_response resp;
    uint64_t elapsed_ns = 0;
    int err = run_command(e, &h, to_dev, &resp, &elapsed_ns);
    if (err == ENODEV) e->gone = 1;
    if (err) return err;
    uint32_t delivered = resp.delivered <= h.dxfer_len ? resp.delivered : h.dxfer_len;
    const uint8_t* back = data_back(e, &h, &resp, delivered, to_dev, from_dev);
    uint8_t sense[TQSIM_MAX_SENSE];
    size_t sense_len = fill_result(&h, &resp, delivered, from_dev || to_dev, elapsed_ns, sense);
    /* the data, the sense and the header, in one copy */
    struct pieces out = {.n = 0, .total = 0};
    if (from_dev && h.dxferp) {
        /* with the caller's-bytes model only what was delivered goes back */
        uint32_t n = (resp.value & TQSIM_IO_RESERVE_BUFFER) ? h.dxfer_len : delivered;
        err = move_data(&h, (uint8_t*)back, n, &out, 1);
        if (err) return err;
    }
    if (sense_len > 0) add_piece(&out, sense, h.sbp, sense_len);
    add_piece(&out, &h, arg, sizeof(h));
    return move_pieces(&out, 1);
}

int own_command(struct simfd* e, const uint8_t* cdb, int cdb_len, int dir, uint8_t* data,
                uint32_t len, unsigned timeout_ms, uint8_t* sense, int* sense_len) {
    struct sg_io_hdr h;
    uint8_t cmd[16];
    memset(&h, 0, sizeof(h));
    memcpy(cmd, cdb, (size_t)cdb_len);
    h.interface_id = 'S';
    h.dxfer_direction = len ? dir : SG_DXFER_NONE;
    h.cmd_len = (unsigned char)cdb_len;
    h.mx_sb_len = TQSIM_MAX_SENSE;
    h.dxfer_len = len;
    h.dxferp = data;
    h.cmdp = cmd;
    h.sbp = sense;
    h.timeout = timeout_ms;
    /* the driver's own commands use a buffer of their own and leave the
     * descriptor's settings alone */
    const int command_q = e->command_q, held = e->reserve_held;
    e->reserve_held = SG_MAX_QUEUE + 1;
    int err = do_sg_io(e, &h);
    e->command_q = command_q;
    e->reserve_held = held;
    if (err) return -err;
    *sense_len = h.sb_len_wr;
    return h.status;
}
