// SPDX-License-Identifier: MIT
/*
 * Wire format between the preload layer (in every client process) and the
 * simulator. C, fixed-size little-endian records with explicit widths only,
 * so a 32-bit client and a 64-bit client talk to the same server.
 *
 * Every connection is a Unix stream socket to the simulator's control
 * socket. It starts with a tqsim_hello:
 *  - kind DEVICE: the client opened /dev/sgN. A memfd travels along as
 *    SCM_RIGHTS; both sides map it and data phases pass through it, so the
 *    socket carries only the small request and response records.
 *  - kind CONTROL: the test's control channel; then tqsim_frame + text.
 * The client socket is bound to an abstract name that carries the run, the
 * sg index and the device generation (see TQSIM_CLIENT_NAME_FMT), so that a
 * process that inherited the descriptor through fork or exec recognises it
 * and opens its own connection for the same node.
 */
#ifndef TQSIM_WIRE_H
#define TQSIM_WIRE_H

#include <stdint.h>

#define TQSIM_MAGIC 0x4d495354u /* "TSIM" */
#define TQSIM_WIRE_VERSION 1u

enum {
    TQSIM_HELLO_DEVICE = 1,
    TQSIM_HELLO_CONTROL = 2,
};

/* Data phases up to this size go through the shared memory the client
 * creates at open; a larger request brings a larger memfd along. */
#define TQSIM_SHM_DEFAULT (1u << 20)
/* Largest data phase the simulated driver accepts (ENOMEM above it). */
#define TQSIM_MAX_DXFER (16u << 20)
#define TQSIM_MAX_CDB 252u  /* SG_MAX_CDB_SIZE of the sg driver */
#define TQSIM_MAX_SENSE 96u /* SCSI_SENSE_BUFFERSIZE */

/* abstract socket name of a client: run token, sg, generation, pid, counter */
#define TQSIM_CLIENT_NAME_FMT "tqsim:%s:sg%d:g%u:p%d:%u"

struct tqsim_hello {
    uint32_t magic;
    uint32_t version;
    uint32_t kind;
    int32_t sg;          /* DEVICE: sg index */
    uint32_t generation; /* DEVICE: 0 = current device; else reattach to it */
    uint32_t pid;
    uint32_t open_flags;
    uint32_t shm_size; /* DEVICE: size of the memfd sent along */
    uint32_t reserved[8];
};

struct tqsim_hello_reply {
    int32_t error; /* 0 or the errno of the open */
    uint32_t generation;
    uint32_t host;        /* SCSI host number of the device's plug-in */
    uint32_t kernel_bits; /* word size of the kernel simulated: 32 or 64 */
    uint32_t reserved[4];
};

enum {
    TQSIM_OP_SG_IO = 1,
    TQSIM_OP_VERSION = 2, /* SG_GET_VERSION_NUM */
    TQSIM_OP_RELEASE = 3, /* close(): the open ends (O_EXCL) */
    TQSIM_OP_STATE = 4,   /* error ENODEV once the device of the open is gone */
    TQSIM_OP_MARK = 5,    /* the response is followed by one byte that stays
                             unread while answers wait (select, epoll) */
};

/* DEVICE request, client to server. Data out is already in the shm. */
struct tqsim_request {
    uint32_t magic;
    uint32_t op;
    uint32_t pid;
    uint32_t cmd_len;
    int32_t dxfer_direction; /* the sg_io_hdr value, as the client gave it */
    uint32_t dxfer_len;
    uint32_t timeout_ms;   /* as given; 0 = the block layer's default */
    uint32_t new_shm_size; /* nonzero: a new memfd of that size comes along */
    uint8_t cdb[TQSIM_MAX_CDB];
    uint8_t pad[4];
};

/* SG_IO response flag: hand the whole reserve buffer back (see preload) */
#define TQSIM_IO_RESERVE_BUFFER 1u
/* SG_IO response flag: the device's time is given (a replayed request):
 * service_us microseconds, duration_ms as the header's duration */
#define TQSIM_IO_DEVICE_TIME 2u

/* DEVICE response, server to client. Data in is in the shm. */
struct tqsim_response {
    int32_t error; /* nonzero: the ioctl fails with this errno */
    uint32_t delivered;
    uint32_t value; /* VERSION: the version number; SG_IO: TQSIM_IO_* flags */
    uint32_t service_us;
    uint8_t status;
    uint8_t host_status;
    uint8_t driver_status; /* beside DRIVER_SENSE, which the layer adds */
    uint8_t sense_len;
    uint8_t sense[TQSIM_MAX_SENSE];
    uint32_t duration_ms; /* with TQSIM_IO_DEVICE_TIME */
};

/* CONTROL: each request and each reply is a frame header and `length`
 * bytes of text (replies: binary for the log and memory). */
struct tqsim_frame {
    uint32_t magic;
    int32_t status; /* reply: 0 ok, else an error text follows */
    uint32_t length;
    uint32_t reserved;
};

/* CONTROL "log" reply: records of this layout, back to back. */
struct tqsim_log_record {
    uint64_t time_us;
    uint32_t pid;
    int32_t sg;
    uint32_t length;
    uint32_t delivered;
    int32_t error;
    uint8_t cdb_len;
    uint8_t dir; /* 0 none, 1 to device, 2 from device */
    uint8_t status;
    uint8_t host_status;
    uint8_t kind;
    uint8_t pad[7];
    uint8_t cdb[32];
};

#ifdef __cplusplus
static_assert(sizeof(tqsim_hello) == 64, "wire layout");
static_assert(sizeof(tqsim_request) == 288, "wire layout");
static_assert(sizeof(tqsim_response) == 120, "wire layout");
static_assert(sizeof(tqsim_log_record) == 72, "wire layout");
#else
_Static_assert(sizeof(struct tqsim_hello) == 64, "wire layout");
_Static_assert(sizeof(struct tqsim_request) == 288, "wire layout");
_Static_assert(sizeof(struct tqsim_response) == 120, "wire layout");
_Static_assert(sizeof(struct tqsim_log_record) == 72, "wire layout");
#endif

#endif
