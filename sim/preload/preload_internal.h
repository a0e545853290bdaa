/* SPDX-License-Identifier: MIT */
/*
 * LD_PRELOAD layer of the device simulator: what its sources share.
 *
 * Loaded into every process that tqusb-sim starts (and everything they
 * fork or exec), it puts the simulated devices where a program expects
 * Linux SCSI generic devices, and keeps the run hermetic:
 *  - /dev/sgN opens become connections to the simulator; ioctl SG_IO and
 *    the other sg requests on them are answered as the sg driver answers;
 *  - the sysfs trees of the simulated devices (their classes, buses and
 *    devices, /sys/dev/char/21:N, the sg module), udev's entries of the
 *    nodes and /tmp/DrvLog are mapped into the run's private directory,
 *    also where a program reaches them by relative paths;
 *  - POSIX semaphore names get the run's prefix.
 * Without TQSIM_CONTROL in the environment every call passes through.
 *
 * The wrappers keep to what programs actually reach: the public entry
 * points of libc (glibc's own internal calls, e.g. scandir's opendir, do
 * not come through the PLT and are wrapped at the outer function).
 * Nothing here allocates on the heap except where the wrapped call
 * itself returns heap memory.
 *
 * The sources:
 *  - config.c: the run's configuration from the environment, the pid, and
 *    the next definition of a wrapped symbol;
 *  - paths.c: which paths are simulated nodes or mapped into the run;
 *  - semaphore.c: the run's prefix on semaphore names and their files;
 *  - channel.c: a node's connection to the simulator and its round trips;
 *  - fd_table.c: the table of descriptors of simulated nodes;
 *  - user_copy.c: copies from and to the caller's memory that fail with
 *    EFAULT;
 *  - sg_io.c: SG_IO, as the sg driver's v3 interface serves it;
 *  - sg_model.c: the other sg requests, the asynchronous interface, and
 *    what poll and fcntl see of a node;
 *  - entry_fd.c, entry_path.c: the C library's entry points on descriptors
 *    and on paths;
 *  - preload_time64.c: the 64-bit time entry points of the 32-bit C library.
 * The layer exports only the C library names it stands in for; everything
 * declared here is hidden (-fvisibility=hidden).
 *
 * This header is also read by preload_time64.c, which is built with
 * another struct stat and off_t: nothing here depends on those. The
 * descriptor table and the sg model are declared in simfd.h.
 */
#pragma once

#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>

#include "recorder.h"

#define EXPORT __attribute__((visibility("default")))

/* ------------------------------------------------------------------ */
/* configuration from the environment tqusb-sim sets (config.c)        */

struct tqsim_config {
    int on;
    char run[PATH_MAX];
    size_t run_len;
    struct sockaddr_un control;
    char token[64];
    char sem_prefix[128];
};
extern struct tqsim_config cfg;

/* 1 when the process runs under the simulator (reads the environment
 * once) */
int active(void);
/* getpid(), cached */
pid_t self_pid(void);
/* the next definition of a symbol, normally libc's; `slot` caches it */
void* next_sym(void** slot, const char* name);
#define REAL(name) ((__typeof__(&name))next_sym(&real_slot_##name, #name))
#define DECLARE_REAL(name) static void* real_slot_##name

/* ------------------------------------------------------------------ */
/* paths (paths.c, semaphore.c)                                        */

/* sg index of "/dev/sgN" of this run, else -1 */
int sg_node(const char* path);
/* the file that stands for /dev/sgN in the run directory */
const char* node_file(int sg, char* buf, size_t size);
/* the path a call should really use (the run's copy of a mapped tree) */
const char* map_path(const char* path, char* buf, size_t size);
/* the same for a directory opened to be listed (/sys/class, /sys/bus) */
const char* map_dir_path(const char* path, char* buf, size_t size);
/* the same for the directory of an inotify watch (/dev, /run/udev/data) */
const char* map_watch_path(const char* path, char* buf, size_t size);
/* A relative path that leads into a mapped tree or to a node, made
 * absolute against dirfd (AT_FDCWD: the working directory); else path.
 * What a program reaches component by component from an open "/" (as
 * systemd's libraries do) is then mapped as an absolute path is. */
const char* absolute_at(int dirfd, const char* path, char* buf, size_t size);
/* Opening a file of the run's sysfs tree (the path after mapping): 0 to go
 * on, or the errno the kernel's sysfs gives (EACCES: the attribute's mode
 * holds for root too); *fails: the errno its reads give, or 0. */
int sysfs_open_check(const char* real_path, int flags, int* fails);
/* descriptors of attributes whose reads fail: noted at open, answered by
 * read(), forgotten at close */
void note_failing_fd(int fd, int err);
int failing_fd(int fd);
void forget_failing_fd(int fd);
/* 1 for a path (after mapping), or a descriptor, in the run's sysfs tree */
int in_run_sys_tree(const char* real_path);
int fd_in_run_sys(int fd);
/* the mode stat shows of a file of the run's sysfs tree (without the bit
 * that marks an attribute whose reads fail) */
void sysfs_stat_mode(const char* real_path, mode_t* mode);
/* the reverse, in place, for the answers of realpath() */
void unmap_path(char* path, size_t size);
/* a file of a named semaphore (/dev/shm/sem.NAME) with the run's prefix
 * in `buf`; else `path` */
const char* map_sem_file(const char* path, char* buf, size_t size);

/* ------------------------------------------------------------------ */
/* what stat shows of a simulated node: the sg character device (major
 * 21), which sg3_utils checks before it sends anything                 */

#define SG_MAJOR 21

#define FAKE_NODE(st, sg, perm)                   \
    do {                                          \
        (st)->st_mode = S_IFCHR | ((perm)&07777); \
        (st)->st_rdev = makedev(SG_MAJOR, (sg));  \
        (st)->st_size = 0;                        \
        (st)->st_blocks = 0;                      \
        (st)->st_nlink = 1;                       \
    } while (0)

/* The descriptor of a simulated node looks like the node: the owner, group
 * and mode of the node's file in the run, which is what the kernel checks
 * when the node is opened. */
void node_owner(int sg, uid_t* uid, gid_t* gid, mode_t* perm);
#define FAKE_FD_NODE(st, sg)                                \
    do {                                                    \
        uid_t node_uid = (st)->st_uid;                      \
        gid_t node_gid = (st)->st_gid;                      \
        mode_t node_perm = 0660;                            \
        node_owner((sg), &node_uid, &node_gid, &node_perm); \
        (st)->st_uid = node_uid;                            \
        (st)->st_gid = node_gid;                            \
        FAKE_NODE((st), (sg), node_perm);                   \
    } while (0)

/* ------------------------------------------------------------------ */
/* descriptors of simulated nodes (fd_table.c, sg_model.c)              */

/* 1 when fd is a simulated node of this run (sets *sg), else 0 */
int sim_fd(int fd, int* sg);
/* 1 when the request was an sg request on a simulated node and has been
 * served (its result in *result, errno set as a system call sets it) */
int sim_ioctl(int fd, unsigned long request, void* arg, int* result);
/* 1 when cmd is F_GETFL or F_SETFL on a simulated node and has been served
 * (its result in *result) */
int sim_fcntl(int fd, int cmd, void* arg, int* result);

/* An entry point `int cname(int fd, TYPE second, ...)` that takes one
 * argument after `second` (ioctl): `serve` (sim_ioctl) answers where it is
 * a simulated node's, else `real`, the next definition; a request that the
 * recorder takes goes through it to either. */
#define FD_CALL_WRAPPER(cname, type, serve, real)                                    \
    EXPORT int cname(int fd, type second, ...) {                                     \
        va_list ap;                                                                  \
        va_start(ap, second);                                                        \
        void* arg = va_arg(ap, void*);                                               \
        va_end(ap);                                                                  \
        int result;                                                                  \
        if (rec_wants(fd, (unsigned long)second)) return rec_sg_io(fd, arg, (real)); \
        if (serve(fd, second, arg, &result)) return result;                          \
        return (real)(fd, second, arg);                                              \
    }

/* fcntl: file locks on a simulated node are taken on the node's file; the
 * rest as the sg driver model answers. */
#define FCNTL_WRAPPER(cname, real)                                  \
    EXPORT int cname(int fd, int cmd, ...) {                        \
        va_list ap;                                                 \
        va_start(ap, cmd);                                          \
        void* arg = va_arg(ap, void*);                              \
        va_end(ap);                                                 \
        int result;                                                 \
        if (sim_lock(fd, cmd, arg, (real), &result)) return result; \
        if (sim_fcntl(fd, cmd, arg, &result)) return result;        \
        return (real)(fd, cmd, arg);                                \
    }
/* A file lock command on a simulated node, answered with `real` on the
 * node's file: 1 (and the result) when `fd` is one, else 0 (fd_table.c). */
int sim_lock(int fd, int cmd, void* arg, int (*real)(int, int, ...), int* result);
