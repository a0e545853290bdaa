/* SPDX-License-Identifier: MIT */
/*
 * The journal of a recorded run: what the preload layer writes while the
 * program runs, and tqusb-sim turns into the recording's text when it has
 * ended. The text costs a pass over every byte of data; the journal takes
 * the bytes as they are, so recording costs the program little more than
 * one write of its data per request.
 *
 * The run's journal directory (TQSIM_RECORD) holds:
 *  - "seq": one page that every process maps; its counters number the
 *    entries of the whole run in the order they complete, and the opens;
 *  - "j.PID.N": the entries of one process image, appended one write at a
 *    time. A process killed in the middle of an entry leaves it cut short
 *    at the end of its own file, where the reader finds and drops it.
 *
 * C, fixed widths and no 64-bit field at an odd word, so a 32-bit and a
 * 64-bit process write the same bytes.
 */
#ifndef TQSIM_JOURNAL_H
#define TQSIM_JOURNAL_H

#include <stdint.h>

#define TQREC_MAGIC 0x4a525154u /* "TQRJ" */
#define TQREC_SEQ_FILE "seq"
#define TQREC_SEQ_SIZE 4096u

/* The counters of the "seq" page. */
struct tqrec_counters {
    uint32_t seq;   /* entries taken so far */
    uint32_t opens; /* opens of recorded nodes so far */
    uint32_t reserved[14];
};

enum {
    TQREC_OPEN = 1,
    TQREC_CLOSE = 2,
    TQREC_REQUEST = 3,
};

/* One entry; the variable part follows: the command block (cdb_len), the
 * sense (sb_len_wr), the data out (out_len), the data in (in_len). */
struct tqrec_entry {
    uint32_t magic;
    uint32_t size; /* of the whole entry */
    uint32_t seq;  /* the entry's place in the run */
    uint16_t kind;
    uint16_t cdb_len;
    int32_t sg;
    uint32_t open_id; /* the run's number of the open; 0: not known */
    int32_t error;    /* errno of a failed open or ioctl; 0 */
    uint32_t open_flags;
    /* a request: the sg_io_hdr fields as the program gave them and got
     * them back */
    int32_t dxfer_direction;
    uint32_t dxfer_len;
    uint32_t timeout;
    uint8_t status;
    uint8_t masked_status;
    uint8_t msg_status;
    uint8_t sb_len_wr;
    uint16_t host_status;
    uint16_t driver_status;
    int32_t resid;
    uint32_t duration;
    uint32_t info;
    uint32_t out_len;
    uint32_t in_len;
    uint32_t elapsed_us_lo; /* how long the program waited for the ioctl */
    uint32_t elapsed_us_hi;
    uint32_t reserved[4];
};

#ifdef __cplusplus
static_assert(sizeof(tqrec_entry) == 96, "journal layout");
static_assert(sizeof(tqrec_counters) == 64, "journal layout");
#else
_Static_assert(sizeof(struct tqrec_entry) == 96, "journal layout");
_Static_assert(sizeof(struct tqrec_counters) == 64, "journal layout");
#endif

#endif
