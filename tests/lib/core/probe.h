// SPDX-License-Identifier: MIT
// Observation points of the library tests at the C library boundary.
//
// The test executables are built with the interposer of tests/support
// (interpose.h), whose definitions of open, close, ioctl, scandir, the
// semaphore calls, the stdio calls the trace uses and the heap functions
// take the place of the C library's; the observer here records what they
// see. Only the outermost call is recorded: calls that the preload layer or
// the C library make while they serve one are theirs, not the library's.
//
// Nothing here allocates: records live in fixed tables.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace probe {

enum class Call : uint8_t { kOpen, kClose, kSemOpen, kSemClose, kSemUnlink, kScandir };

struct Event {
    Call call;
    int fd;             // open: the result; close: the argument
    int oflag;          // open, sem_open
    unsigned mode;      // sem_open with O_CREAT
    unsigned value;     // sem_open with O_CREAT
    const void* sem;    // sem_open: the result; sem_close: the argument
    char name[64];      // open: the path; sem_open, sem_unlink: the name; scandir: the directory
    bool from_library;  // called by the library's own code
};

// One SG_IO request header as the library handed it to ioctl.
struct SgRequest {
    int fd;
    int interface_id;
    int dxfer_direction;
    unsigned cmd_len;
    unsigned mx_sb_len;
    unsigned iovec_count;
    unsigned dxfer_len;
    const void* dxferp;
    bool has_cmdp;
    bool has_sbp;
    unsigned timeout;
    unsigned flags;
    int pack_id;
    const void* usr_ptr;
    uint8_t cdb[16];
    int result;  // what ioctl returned
    bool from_library;
};

// Heap use, split by the code that was running when the block was taken.
struct HeapCounts {
    unsigned long own = 0;       // library (or test) code itself
    unsigned long scandir = 0;   // inside scandir
    unsigned long stdio = 0;     // inside fdopen/fprintf/fputc/fwrite/fclose/fgets
    unsigned long platform = 0;  // inside open/close/ioctl/sem_*/fstat/fcntl
    long live = 0;               // blocks taken since Reset and not yet freed
    unsigned long Total() const { return own + scandir + stdio + platform; }
};

// Starts a new observation: clears every record and every counter, and
// the host status below.
void Reset();
// From now on every completed SG_IO request of the library reports this
// host_status (0: what the driver said). host_status is 16 bits wide, and
// no driver of the simulator sets more than the low byte.
void SetHostStatus(unsigned host_status);
size_t EventCount();
const Event& EventAt(size_t i);
size_t SgCount();
const SgRequest& SgAt(size_t i);
HeapCounts Heap();

}  // namespace probe
