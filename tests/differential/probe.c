// SPDX-License-Identifier: MIT
/*
 * The sg probe: sends a fixed table of requests to one sg node and prints
 * every result field, one line per case, so that two stacks (the kernel's
 * drivers and the simulator) can be compared field by field.
 *
 *   probe [--port K | --sg N] [--sysfs] [--ctl COMMAND] [--expect FILE]
 *
 * --port K picks the node whose sysfs path runs through dummy_hcd.K (the
 * system tier's emulated ports, and the simulator's USB tree); --sg N a
 * node by index (default: port 0); --sysfs prints the sysfs passes only
 * (a node of another driver, scsi_debug's). With --expect the output is also
 * compared line by line with FILE and the result is reported as
 * "TQVM PASS probe" or "TQVM FAIL probe: ..." (exit status 0 or 1); a
 * build with TQPROBE_BUILTIN_REFERENCE compares with the reference it
 * carries when given --expect-builtin (the one of the kernel it runs on:
 * i386, or amd64 for a 64-bit or a 32-bit program).
 *
 * --ctl COMMAND: the device's control, as a command that takes one control
 * line of the system tier's device program as its arguments ("fault
 * delay=US on=tag count=1", "unplug forever"). The time-out cases and the
 * unplug pass, which need it, come last; the device is gone at the end.
 *
 * Lines: "CASE key=value ...". Only what both stacks are expected to show
 * in a stable way is printed: no durations, and host numbers, sg indexes
 * and USB device numbers as they relate to the node (same/other), not as
 * numbers. The device must be fresh (just plugged, nothing sent yet).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef SG_FLAG_MMAP_IO
#define SG_FLAG_MMAP_IO 4
#endif
#ifndef SG_GET_ACCESS_COUNT
#define SG_GET_ACCESS_COUNT 0x2289
#endif
#ifndef SG_DXFER_UNKNOWN
#define SG_DXFER_UNKNOWN (-5)
#endif
#define SCSI_IOCTL_GET_IDLUN 0x5382
#define SCSI_IOCTL_GET_BUS_NUMBER 0x5386
#define BLKSECTGET_REQ 0x1267
#define SCSI_IOCTL_SEND_COMMAND_REQ 1
#define SCSI_IOCTL_TEST_UNIT_READY_REQ 2
#define SCSI_IOCTL_PROBE_HOST_REQ 0x5385
#define SCSI_IOCTL_GET_PCI_REQ 0x5387

#ifdef TQPROBE_BUILTIN_REFERENCE
/* static const char kReference[], kReferenceAmd64[], kReferenceAmd64Compat[],
 * kDiskReference[], kDiskReferenceAmd64[] */
#include "probe_reference.h"
#endif

static char out[1 << 18];
static size_t out_len;

__attribute__((format(printf, 1, 2))) static void emit(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out + out_len, sizeof(out) - out_len, fmt, ap);
    va_end(ap);
    // The length moves on only when the piece and its terminator fit. With 10 bytes left, a piece
    // of 9 characters is kept; after one of 10 the length stays, and the next piece starts at the
    // same place.
    if (n > 0 && out_len + (size_t)n < sizeof(out)) out_len += (size_t)n;
}

static char node[64];
static int sg_index = -1;
static const char* ctl_command; /* --ctl */

/* ---- sg requests ---- */

struct req {
    const char* name;
    uint8_t cdb[32];
    int cdb_len;
    int dir;
    uint32_t len;    /* dxfer_len */
    uint32_t buffer; /* bytes of the caller's buffer (>= len), filled with 0xEE */
    int mx_sb_len;   /* -1: 32 */
    int null_sbp;    /* sbp NULL */
    int null_dxferp; /* dxferp NULL */
    unsigned flags;
    int interface_id; /* 0: 'S' */
    unsigned timeout; /* 0: 20000 */
    int show;         /* the caller's buffer also when the ioctl fails, and its zero prefix */
    int iov_n;        /* iovec_count: pieces of iov_len bytes, one every iov_stride bytes */
    uint32_t iov_len, iov_stride;
};

// This is 32-bit FNV-1a: xor first, then multiply, wrapping modulo 2^32 as uint32_t does. Changing
// the order or a constant changes the output for each long block and so breaks stored references.
static uint32_t fnv(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

static void hex(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) emit("%02x", p[i]);
}

// Up to 64 bytes appear in full, so 36 bytes give 72 hex digits. A longer block is cut to its
// length, its hash and its first 16 bytes: 122880 bytes become "122880:", eight hash digits, a
// colon and 32 digits.
static void data_field(const char* key, const uint8_t* p, size_t n) {
    emit(" %s=", key);
    if (n <= 64) {
        hex(p, n);
    } else {
        emit("%zu:%08x:", n, fnv(p, n));
        hex(p, 16);
    }
}

/* Bytes of zeros at the start of `p`. */
static size_t zero_prefix(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n && p[i] == 0) ++i;
    return i;
}

/* Prints the result fields of one SG_IO on `fd`. */
static void sg(int fd, const struct req* r) {
    static uint8_t buf[256 * 1024];
    static sg_iovec_t iov[2048];
    uint8_t sense[64];
    memset(buf, 0xEE, sizeof(buf));
    memset(sense, 0xEE, sizeof(sense));
    sg_io_hdr_t h;
    memset(&h, 0, sizeof(h));
    uint8_t cdb[32];
    memcpy(cdb, r->cdb, sizeof(cdb));
    h.interface_id = r->interface_id ? r->interface_id : 'S';
    h.dxfer_direction = r->dir;
    h.cmd_len = (unsigned char)r->cdb_len;
    h.mx_sb_len = (unsigned char)(r->mx_sb_len < 0 ? 32 : r->mx_sb_len);
    h.dxfer_len = r->len;
    h.dxferp = r->null_dxferp ? NULL : buf;
    h.cmdp = cdb;
    h.sbp = r->null_sbp ? NULL : sense;
    h.timeout = r->timeout ? r->timeout : 20000;
    h.flags = r->flags;
    if (r->iov_n) {
        for (int i = 0; i < r->iov_n && i < 2048; ++i) {
            iov[i].iov_base = buf + (size_t)i * r->iov_stride;
            iov[i].iov_len = r->iov_len;
        }
        h.iovec_count = (unsigned short)r->iov_n;
        h.dxferp = iov;
    }
    errno = 0;
    int rc = ioctl(fd, SG_IO, &h);
    int err = rc < 0 ? errno : 0;
    emit("%s ret=%d errno=%s", r->name, rc, rc < 0 ? strerrorname_np(err) : "0");
    if (rc != 0 && r->show) {
        const size_t n = r->buffer ? r->buffer : r->len;
        data_field("data", buf, n);
        emit(" zeros=%zu", zero_prefix(buf, n));
    }
    if (rc == 0) {
        emit(
            " status=%02x masked=%02x msg=%02x host=%02x driver=%02x sb_len_wr=%u resid=%d info=%x",
            h.status, h.masked_status, h.msg_status, h.host_status, h.driver_status, h.sb_len_wr,
            h.resid, h.info);
        emit(" sense=");
        hex(sense, h.sb_len_wr <= 64 ? h.sb_len_wr : 64);
        data_field("data", buf, r->buffer ? r->buffer : r->len);
    }
    emit("\n");
}

// Builds a 16-byte command with address and length in big-endian order: address 0x20001000 becomes
// 20 00 10 00 in bytes 2 to 5, and length 16 becomes 00 00 00 10 in bytes 6 to 9. Bytes 12 to 15
// stay zero. The caller's array needs at least 16 bytes.
static void vendor(uint8_t* cdb, uint8_t op, uint32_t address, uint32_t length, uint8_t p0,
                   uint8_t p1) {
    memset(cdb, 0, 16);
    cdb[0] = op;
    cdb[1] = 0x07;
    cdb[2] = (uint8_t)(address >> 24);
    cdb[3] = (uint8_t)(address >> 16);
    cdb[4] = (uint8_t)(address >> 8);
    cdb[5] = (uint8_t)address;
    cdb[6] = (uint8_t)(length >> 24);
    cdb[7] = (uint8_t)(length >> 16);
    cdb[8] = (uint8_t)(length >> 8);
    cdb[9] = (uint8_t)length;
    cdb[10] = p0;
    cdb[11] = p1;
}

static int open_node(int flags) {
    return open(node, flags);
}

/* ---- ioctls other than SG_IO ---- */

static void int_ioctl(int fd, const char* name, unsigned long request) {
    // A value no query is likely to return: if it appears in the output, the ioctl left the
    // variable alone.
    int v = -12345;
    errno = 0;
    int rc = ioctl(fd, request, &v);
    emit("%s ret=%d errno=%s value=%d\n", name, rc < 0 ? -1 : rc,
         rc < 0 ? strerrorname_np(errno) : "0", v);
}

// The value goes in by pointer, and only the return code is printed. To see what the driver made
// of it, follow with the matching int_ioctl() query, as the reserve size loop does.
static void set_int(int fd, const char* name, unsigned long request, int value) {
    errno = 0;
    int rc = ioctl(fd, request, &value);
    emit("%s ret=%d errno=%s\n", name, rc, rc < 0 ? strerrorname_np(errno) : "0");
}

/* Host number of the node from sysfs (the H of H:0:0:0), -1 if unknown. */
static int sysfs_host(void) {
    char link[96], path[PATH_MAX];
    snprintf(link, sizeof(link), "/sys/class/scsi_generic/sg%d/device", sg_index);
    if (!realpath(link, path)) return -1;
    const char* base = strrchr(path, '/');
    // The link resolves to a directory such as 3:0:0:0, and atoi stops at the first colon, giving
    // 3.
    return base ? atoi(base + 1) : -1;
}

static void ioctls(int fd) {
    int_ioctl(fd, "SG_GET_VERSION_NUM", SG_GET_VERSION_NUM);
    errno = 0;
    // This ioctl hands back the timeout as its return value and not through a pointer, so
    // int_ioctl() does not fit it.
    int t = ioctl(fd, SG_GET_TIMEOUT, 0);
    emit("SG_GET_TIMEOUT ret=%d\n", t);
    int_ioctl(fd, "SG_GET_RESERVED_SIZE", SG_GET_RESERVED_SIZE);
    int_ioctl(fd, "SG_GET_SG_TABLESIZE", SG_GET_SG_TABLESIZE);
    int_ioctl(fd, "SG_EMULATED_HOST", SG_EMULATED_HOST);
    int_ioctl(fd, "SG_GET_LOW_DMA", SG_GET_LOW_DMA);
    int_ioctl(fd, "SG_GET_COMMAND_Q", SG_GET_COMMAND_Q);
    int_ioctl(fd, "SG_GET_PACK_ID", SG_GET_PACK_ID);
    int_ioctl(fd, "SG_GET_NUM_WAITING", SG_GET_NUM_WAITING);
    int_ioctl(fd, "SG_GET_KEEP_ORPHAN", SG_GET_KEEP_ORPHAN);
    int_ioctl(fd, "SG_GET_ACCESS_COUNT", SG_GET_ACCESS_COUNT);
    int_ioctl(fd, "BLKSECTGET", BLKSECTGET_REQ);
    // The host number depends on the probe order, so the three queries below print only whether
    // they agree with sysfs, not the number itself.
    const int host = sysfs_host();
    {
        int bus = -1;
        int rc = ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus);
        emit("SCSI_IOCTL_GET_BUS_NUMBER ret=%d value=%s\n", rc,
             bus == host ? "sysfs_host" : "other");
    }
    {
        struct sg_scsi_id id;
        // Fields the driver leaves alone then print as a striking number: an int of 0xEEEEEEEE
        // shows as -286331154.
        memset(&id, 0xEE, sizeof(id));
        int rc = ioctl(fd, SG_GET_SCSI_ID, &id);
        emit(
            "SG_GET_SCSI_ID ret=%d host_no=%s channel=%d scsi_id=%d lun=%d scsi_type=%d "
            "h_cmd_per_lun=%d d_queue_depth=%d\n",
            rc, id.host_no == host ? "sysfs" : "other", id.channel, id.scsi_id, id.lun,
            id.scsi_type, id.h_cmd_per_lun, id.d_queue_depth);
    }
    {
        int idlun[2] = {-1, -1};
        int rc = ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun);
        // The low 24 bits are printed as they are; the top byte has room for only the low 8 bits
        // of the host number, so the sysfs number is masked in the same way. Host 258 is compared
        // as 2.
        emit("SCSI_IOCTL_GET_IDLUN ret=%d id_lun_channel=%06x host=%s unique_id=%d\n", rc,
             idlun[0] & 0xFFFFFF, ((idlun[0] >> 24) & 0xFF) == (host & 0xFF) ? "sysfs" : "other",
             idlun[1]);
    }
    errno = 0;
    int rc = ioctl(fd, 0x22FF, 0);
    emit("unknown_sg_ioctl ret=%d errno=%s\n", rc, rc < 0 ? strerrorname_np(errno) : "0");
    /* the reserve buffer: clamped to max_sectors bytes, at least a page,
     * in whole 512-byte units */
    const int sizes[] = {1 << 20, 0, 4097, 100, 32768};
    // Each size is read back right after it is set, because the driver may settle on another one
    // than was asked for.
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
        char name[64];
        snprintf(name, sizeof(name), "SG_SET_RESERVED_SIZE(%d)", sizes[i]);
        set_int(fd, name, SG_SET_RESERVED_SIZE, sizes[i]);
        int_ioctl(fd, "SG_GET_RESERVED_SIZE", SG_GET_RESERVED_SIZE);
    }
    set_int(fd, "SG_SET_RESERVED_SIZE(-1)", SG_SET_RESERVED_SIZE, -1);
    set_int(fd, "SG_SET_TIMEOUT(-1)", SG_SET_TIMEOUT, -1);
}

/* ---- open flags ---- */

static void open_case(const char* name, int flags) {
    // Opens, reports and closes again, so a case leaves no descriptor behind that would disturb
    // the exclusive opens after it.
    errno = 0;
    int fd = open_node(flags);
    emit("%s ret=%s errno=%s", name, fd >= 0 ? "fd" : "-1", fd >= 0 ? "0" : strerrorname_np(errno));
    if (fd >= 0) {
        // The flags are read back from the descriptor and not copied from the argument. On Linux
        // accmode is 0 for O_RDONLY and 2 for O_RDWR.
        int fl = fcntl(fd, F_GETFL);
        emit(" accmode=%d nonblock=%d", fl & O_ACCMODE, (fl & O_NONBLOCK) != 0);
        close(fd);
    }
    emit("\n");
}

// Takes over the descriptor held and closes it halfway. The first four cases need it open, to meet
// a node that is in use; the exclusive open after them needs it closed. The exclusive cases pass
// O_NONBLOCK, since without it sg may wait for the other user to close instead of answering.
static void opens(int held) {
    open_case("open_rdwr", O_RDWR);
    open_case("open_rdonly_nonblock", O_RDONLY | O_NONBLOCK);
    open_case("open_excl_while_open", O_RDWR | O_EXCL | O_NONBLOCK);
    open_case("open_rdonly_excl", O_RDONLY | O_EXCL | O_NONBLOCK);
    close(held);
    // Kept open over the next two cases, so that both meet an exclusive holder, and closed before
    // the last one, which shows whether the node is free again.
    int x = open_node(O_RDWR | O_EXCL | O_NONBLOCK);
    emit("open_excl_alone ret=%s errno=%s\n", x >= 0 ? "fd" : "-1",
         x >= 0 ? "0" : strerrorname_np(errno));
    open_case("open_while_excl", O_RDWR | O_NONBLOCK);
    open_case("open_excl_while_excl", O_RDWR | O_EXCL | O_NONBLOCK);
    if (x >= 0) close(x);
    open_case("open_after_excl", O_RDWR | O_NONBLOCK);
}

/* ---- the asynchronous interface ---- */

static void async(void) {
    /* non-blocking, so that a read with nothing to read answers at once */
    int fd = open_node(O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        emit("async_open ret=-1 errno=%s\n", strerrorname_np(errno));
        return;
    }
    static uint8_t data[36];
    uint8_t sense[32];
    uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    memset(data, 0xEE, sizeof(data));
    sg_io_hdr_t h;
    memset(&h, 0, sizeof(h));
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.cmd_len = sizeof(cdb);
    h.mx_sb_len = sizeof(sense);
    h.dxfer_len = sizeof(data);
    h.dxferp = data;
    h.cmdp = cdb;
    h.sbp = sense;
    h.timeout = 20000;
    h.pack_id = 77;
    errno = 0;
    ssize_t w = write(fd, &h, sizeof(h));
    emit("async_write ret=%s errno=%s\n",
         w == (ssize_t)sizeof(h) ? "size"
         : w < 0                 ? "-1"
                                 : "other",
         w < 0 ? strerrorname_np(errno) : "0");
    /* POLLIN only: with command queuing the node is writable at once */
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, w > 0 ? 5000 : 0);
    emit("async_poll ret=%d revents=%x\n", n, p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP));
    int waiting = -1;
    ioctl(fd, SG_GET_NUM_WAITING, &waiting);
    emit("async_num_waiting value=%d\n", waiting);
    sg_io_hdr_t back;
    memset(&back, 0, sizeof(back));
    ssize_t r = read(fd, &back, sizeof(back));
    emit("async_read ret=%s errno=%s",
         r == (ssize_t)sizeof(back) ? "size"
         : r < 0                    ? "-1"
                                    : "other",
         r < 0 ? strerrorname_np(errno) : "0");
    if (r == (ssize_t)sizeof(back)) {
        emit(" pack_id=%d status=%02x host=%02x driver=%02x resid=%d info=%x same_buffer=%d",
             back.pack_id, back.status, back.host_status, back.driver_status, back.resid, back.info,
             back.dxferp == (void*)data);
        data_field("data", data, sizeof(data));
    }
    emit("\n");
    errno = 0;
    r = read(fd, &back, sizeof(back));
    emit("async_read_empty ret=%zd errno=%s\n", r, r < 0 ? strerrorname_np(errno) : "0");
    /* a short header */
    errno = 0;
    w = write(fd, &h, 20);
    emit("async_write_short ret=%zd errno=%s\n", w, w < 0 ? strerrorname_np(errno) : "0");
    close(fd);
}

/* ---- sysfs ---- */

static int cmp_names(const void* a, const void* b) {
    // qsort passes pointers to the array elements, which are themselves char pointers, hence the
    // double indirection.
    return strcmp(*(char* const*)a, *(char* const*)b);
}

static int compare_lines(const void* a, const void* b) {
    return strcmp((const char*)a, (const char*)b);
}

/* The name of user or group `id` in `file` (/etc/passwd, /etc/group), read
 * by hand so that the static build of the system tier needs no NSS; root's
 * is known without. */
static const char* id_name(const char* file, unsigned id, char* name, size_t size) {
    snprintf(name, size, id == 0 ? "root" : "%u", id);
    FILE* f = fopen(file, "re");
    char line[512];
    while (f && fgets(line, sizeof(line), f)) {
        char* first = strchr(line, ':');
        char* second = first ? strchr(first + 1, ':') : NULL;
        if (second && strtoul(second + 1, NULL, 10) == id && second[1] >= '0' && second[1] <= '9') {
            snprintf(name, size, "%.*s", (int)(first - line), line);
            break;
        }
    }
    if (f) fclose(f);
    return name;
}

static void sysfs(void) {
    char cls[96], path[PATH_MAX + 64], scsi[PATH_MAX];
    snprintf(cls, sizeof(cls), "/sys/class/scsi_generic/sg%d", sg_index);
    struct stat st;
    emit("sysfs_class_entry symlink=%d", lstat(cls, &st) == 0 && S_ISLNK(st.st_mode));
    snprintf(path, sizeof(path), "%s/device", cls);
    emit(" device_symlink=%d", lstat(path, &st) == 0 && S_ISLNK(st.st_mode));
    snprintf(path, sizeof(path), "%s/dev", cls);
    FILE* f = fopen(path, "re");
    unsigned major_n = 0, minor_n = 0;
    if (f) {
        if (fscanf(f, "%u:%u", &major_n, &minor_n) != 2) major_n = 0;
        fclose(f);
    }
    emit(" dev_major=%u dev_minor_is_index=%d", major_n, (int)minor_n == sg_index);
    if (stat(node, &st) == 0) {
        char owner[64], group[64];
        emit(
            " node_chr=%d node_major=%u node_minor_is_index=%d node_mode=%o node_owner=%s"
            " node_group=%s",
            S_ISCHR(st.st_mode), major(st.st_rdev), (int)minor(st.st_rdev) == sg_index,
            st.st_mode & 0777, id_name("/etc/passwd", st.st_uid, owner, sizeof(owner)),
            id_name("/etc/group", st.st_gid, group, sizeof(group)));
    }
    emit("\n");
    snprintf(path, sizeof(path), "%s/device", cls);
    if (!realpath(path, scsi)) {
        emit("sysfs_scsi_device missing\n");
        return;
    }
    /* the path's shape, without the numbers that depend on probe order */
    const char* p = strstr(scsi, "/usb");
    emit("sysfs_path_shape %s\n",
         p && strstr(scsi, "/devices/platform/dummy_hcd.") ? "usb" : "other");
    snprintf(path, sizeof(path), "%s/block", scsi);
    emit("sysfs_block exists=%d\n", stat(path, &st) == 0);
    /* udev's database entry of the node, without the time it was made */
    snprintf(path, sizeof(path), "/run/udev/data/c21:%d", sg_index);
    f = fopen(path, "re");
    emit("udev_db exists=%d", f != NULL);
    /* udev keeps a node's links in a set: their order in the entry differs
     * from one run to the next, so they are printed sorted */
    char lines[32][256];
    int n = 0;
    while (f && n < 32 && fgets(lines[n], sizeof(lines[n]), f)) {
        char* line = lines[n++];
        line[strcspn(line, "\n")] = '\0';
        if (strncmp(line, "I:", 2) == 0) snprintf(line, sizeof(lines[0]), "I:T");
    }
    if (f) fclose(f);
    int links = 0;
    while (links < n && strncmp(lines[links], "S:", 2) == 0) links++;
    qsort(lines, (size_t)links, sizeof(lines[0]), compare_lines);
    for (int i = 0; i < n; i++) emit(" %s", lines[i]);
    emit("\n");
}

/* ---- the sysfs tree as libudev and udevadm read it ---- */

/* What differs between two hosts by nature is printed as a letter: the SCSI
 * host number (H), the USB bus (B), the sg index (N), a USB device's number
 * and char minor (D, M), the kernel release (R). Everything else of every
 * entry is printed: its kind, the mode of a file, the target of a link and
 * whether it leads anywhere, and what a read gives (the text, or the error). */
static struct {
    int host, bus;
    char release[80];
} tree;

static int is_word(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

/* `pat` at `s`, a number at its end not followed by another digit; the
 * length matched or 0 */
static size_t token_at(const char* s, const char* pat) {
    size_t n = strlen(pat);
    if (strncmp(s, pat, n) != 0) return 0;
    const int ends_in_digit = n && pat[n - 1] >= '0' && pat[n - 1] <= '9';
    return ends_in_digit && s[n] >= '0' && s[n] <= '9' ? 0 : n;
}

/* The text with the numbers above replaced; `dev`: the numbers of the
 * directory's own device (its char device, a USB device's number), or NULL. */
struct dir_numbers {
    int major, minor; /* -1: no dev attribute */
    int devnum;       /* -1: not a USB device */
};

static void normalize(const char* in, char* o, size_t size, const struct dir_numbers* dev) {
    char pats[16][48];
    const char* reps[16];
    int np = 0;
#define PAT(r, ...) (snprintf(pats[np], sizeof(pats[np]), __VA_ARGS__), reps[np++] = (r))
    PAT("targetH:", "target%d:", tree.host);
    PAT("hostH", "host%d", tree.host);
    PAT("H:0:0:0", "%d:0:0:0", tree.host);
    PAT("usbB", "usb%d", tree.bus);
    PAT("B-", "%d-", tree.bus);
    PAT("sgN", "sg%d", sg_index);
    PAT("21:N", "21:%d", sg_index);
    PAT("BUSNUM=B", "BUSNUM=%03d", tree.bus);
    if (dev && dev->devnum >= 0) {
        PAT("DEVNUM=D", "DEVNUM=%03d", dev->devnum);
        PAT("bus/usb/B/D", "bus/usb/%03d/%03d", tree.bus, dev->devnum);
    }
    /* a char major other than sg's and usb's is given out at boot (bsg) */
    static char major_text[16];
    if (dev && dev->major >= 0) {
        snprintf(major_text, sizeof(major_text), "%s:M",
                 dev->major == 21    ? "21"
                 : dev->major == 189 ? "189"
                                     : "J");
        PAT(major_text, "%d:%d", dev->major, dev->minor);
        PAT("MINOR=M", "MINOR=%d", dev->minor);
        if (dev->major != 21 && dev->major != 189) PAT("MAJOR=J", "MAJOR=%d", dev->major);
    }
#undef PAT
    size_t k = 0;
    const size_t rel_len = strlen(tree.release);
    for (size_t i = 0; in[i] && k + 16 < size;) {
        size_t m = 0;
        int p = 0;
        if (i == 0 || !is_word(in[i - 1])) {
            for (p = 0; p < np && !(m = token_at(in + i, pats[p])); ++p) {
            }
            /* "B-" stands before a port number only */
            if (m && strcmp(reps[p], "B-") == 0 && !(in[i + m] >= '0' && in[i + m] <= '9')) m = 0;
        }
        if (m) {
            k += (size_t)snprintf(o + k, size - k, "%s", reps[p]);
            i += m;
        } else if (rel_len && strncmp(in + i, tree.release, rel_len) == 0) {
            k += (size_t)snprintf(o + k, size - k, "R");
            i += rel_len;
        } else {
            o[k++] = in[i++];
        }
    }
    o[k] = '\0';
}

/* Text as one word: blanks, line ends, backslashes and other bytes escaped. */
static void emit_escaped(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == ' ') {
            emit("\\s");
        } else if (p[i] == '\n') {
            emit("\\n");
        } else if (p[i] == '\\') {
            emit("\\\\");
        } else if (p[i] > 0x20 && p[i] < 0x7F) {
            emit("%c", p[i]);
        } else {
            emit("\\x%02x", p[i]);
        }
    }
}

/* Attributes whose text changes with time or with what ran before. */
static int volatile_attr(const char* name) {
    static const char* const kNames[] = {"runtime_active_time",
                                         "runtime_suspended_time",
                                         "active_duration",
                                         "connected_duration",
                                         "urbnum",
                                         "iorequest_cnt",
                                         "iodone_cnt",
                                         "ioerr_cnt",
                                         "iotmo_cnt",
                                         "refcnt",
                                         "coresize",
                                         "initsize",
                                         "srcversion",
                                         "taint",
                                         "host_busy",
                                         "device_busy"};
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
        if (strcmp(name, kNames[i]) == 0) return 1;
    }
    return 0;
}

static int read_number(const char* dir, const char* name, const char* fmt, int* v) {
    char path[PATH_MAX + 64];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE* f = fopen(path, "re");
    int ok = f && fscanf(f, fmt, v) == 1;
    if (f) fclose(f);
    return ok;
}

/* One entry of a directory: "NAME=d", "NAME=l:TARGET" (":dangling" when
 * it leads nowhere), "NAME=fMODE:TEXT" or "NAME=fMODE:!ERRNO"; a read goes
 * through open and read, as libudev reads. */
static void tree_entry(const char* dir, const char* name, const struct dir_numbers* dev) {
    char path[PATH_MAX + 300], text[PATH_MAX], normal[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    normalize(name, normal, sizeof(normal), dev);
    emit(" %s=", normal);
    struct stat st;
    if (lstat(path, &st) != 0) {
        emit("!%s", strerrorname_np(errno));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        emit("d");
    } else if (S_ISLNK(st.st_mode)) {
        ssize_t n = readlink(path, text, sizeof(text) - 1);
        text[n > 0 ? n : 0] = '\0';
        normalize(text, normal, sizeof(normal), dev);
        emit("l:%s%s", normal, stat(path, &st) == 0 ? "" : ":dangling");
    } else {
        emit("f%o:", (unsigned)(st.st_mode & 07777));
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
        int err = errno;
        if (fd >= 0) close(fd);
        if (n < 0) {
            emit("!%s", strerrorname_np(err));
        } else if (volatile_attr(name)) {
            emit("~");
        } else {
            text[n] = '\0';
            if (strcmp(name, "busnum") == 0) {
                emit("B");
            } else if (strcmp(name, "devnum") == 0 && dev) {
                emit("D");
            } else {
                if (memchr(text, '\0', (size_t)n)) {
                    emit_escaped((const uint8_t*)text, (size_t)n);
                } else {
                    normalize(text, normal, sizeof(normal), dev);
                    emit_escaped((const uint8_t*)normal, strlen(normal));
                }
            }
        }
    }
}

static int sorted_names(const char* dir, char** names, int max) {
    DIR* d = opendir(dir);
    int n = 0;
    struct dirent* e;
    while (d && (e = readdir(d)) && n < max) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names[n++] = strdup(e->d_name);
        }
    }
    if (d) closedir(d);
    qsort(names, (size_t)n, sizeof(names[0]), cmp_names);
    return n;
}

/* "sysfs:PATH entries...", for `dir` and, below it, every directory
 * that is not `skip` (the next directory on the way to the node). */
static void tree_dir(const char* dir, const char* skip, int depth) {
    char* names[256];
    const int n = sorted_names(dir, names, 256);
    struct dir_numbers dev = {-1, -1, -1};
    char dev_path[PATH_MAX + 16];
    snprintf(dev_path, sizeof(dev_path), "%s/dev", dir);
    FILE* f = fopen(dev_path, "re");
    if (f) {
        if (fscanf(f, "%d:%d", &dev.major, &dev.minor) != 2) dev.major = dev.minor = -1;
        fclose(f);
    }
    if (!read_number(dir, "devnum", "%d", &dev.devnum)) dev.devnum = -1;
    const struct dir_numbers* devp = &dev;
    char normal[PATH_MAX];
    normalize(strncmp(dir, "/sys/", 5) == 0 ? dir + 5 : dir, normal, sizeof(normal), NULL);
    emit("sysfs:%s", normal);
    for (int i = 0; i < n; ++i) tree_entry(dir, names[i], devp);
    emit("\n");
    for (int i = 0; i < n; ++i) {
        char path[PATH_MAX + 300];
        struct stat st;
        snprintf(path, sizeof(path), "%s/%s", dir, names[i]);
        /* the way to the node has lines of its own; a module's sections
         * and notes are addresses and build ids */
        const size_t len = strlen(path);
        const int on_way =
            skip && strncmp(skip, path, len) == 0 && (!skip[len] || skip[len] == '/');
        if (depth < 4 && !on_way && strcmp(names[i], "sections") != 0 &&
            strcmp(names[i], "notes") != 0 && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            tree_dir(path, NULL, depth + 1);
        }
        free(names[i]);
    }
}

/* The entries of `dir` whose names are in `only` (NULL: all), one line. */
static void tree_some(const char* dir, const char* const* only) {
    char* names[512];
    const int n = sorted_names(dir, names, 512);
    char normal[PATH_MAX];
    normalize(dir + 5, normal, sizeof(normal), NULL);
    emit("sysfs:%s", normal);
    for (int i = 0; i < n; ++i) {
        int want = only == NULL;
        for (const char* const* o = only; o && *o && !want; ++o) want = strcmp(*o, names[i]) == 0;
        if (want) tree_entry(dir, names[i], NULL);
        free(names[i]);
    }
    emit("\n");
}

/* The node's directory and every device above it up to the controller
 * (dummy_hcd.K, or pseudo_0 for a disk that is not on USB), with what hangs
 * below each; then the links into that tree from /sys/dev, /sys/class and
 * /sys/bus, and the sg driver's module. */
static void sysfs_tree(void) {
    char link[96], dir[PATH_MAX], child[PATH_MAX], whole[PATH_MAX];
    snprintf(link, sizeof(link), "/sys/class/scsi_generic/sg%d", sg_index);
    struct utsname u;
    if (uname(&u) == 0) snprintf(tree.release, sizeof(tree.release), "%s", u.release);
    if (!realpath(link, dir)) {
        emit("sysfs:missing\n");
        return;
    }
    snprintf(whole, sizeof(whole), "%s", dir);
    const char* h = strstr(dir, "/host");
    tree.host = h ? atoi(h + 5) : -1;
    const char* b = strstr(whole, "/usb");
    tree.bus = b ? atoi(b + 4) : -1;
    child[0] = '\0';
    /* up to the directory below /sys/devices/platform, or /sys/devices */
    for (int level = 0; level < 12; ++level) {
        tree_dir(dir, child[0] ? child : NULL, 0);
        snprintf(child, sizeof(child), "%s", dir);
        char* slash = strrchr(dir, '/');
        if (!slash) break;
        *slash = '\0';
        /* directories without a uevent are no devices (scsi_generic/) */
        char ev[PATH_MAX + 16];
        snprintf(ev, sizeof(ev), "%s/uevent", dir);
        struct stat st;
        while (strcmp(dir, "/sys/devices/platform") != 0 && strcmp(dir, "/sys/devices") != 0 &&
               stat(ev, &st) != 0 && (slash = strrchr(dir, '/')) != NULL) {
            *slash = '\0';
            snprintf(ev, sizeof(ev), "%s/uevent", dir);
        }
        if (strcmp(dir, "/sys/devices/platform") == 0 || strcmp(dir, "/sys/devices") == 0) break;
    }
    char path[PATH_MAX];
    const int on_usb = tree.bus >= 0;
    const char* const kBus[] = {"devices",       "drivers", "drivers_autoprobe",
                                "drivers_probe", "uevent",  NULL};
    tree_some("/sys/bus/scsi", kBus);
    char hctl[32], target[32], host[32], sg[32], dev[32], usbdev[32], intf[40];
    snprintf(hctl, sizeof(hctl), "%d:0:0:0", tree.host);
    snprintf(target, sizeof(target), "target%d:0:0", tree.host);
    snprintf(host, sizeof(host), "host%d", tree.host);
    snprintf(sg, sizeof(sg), "sg%d", sg_index);
    snprintf(dev, sizeof(dev), "21:%d", sg_index);
    const char* const kScsi[] = {hctl, target, host, NULL};
    tree_some("/sys/bus/scsi/devices", kScsi);
    const char* const kHost[] = {host, NULL};
    tree_some("/sys/class/scsi_host", kHost);
    const char* const kHctl[] = {hctl, NULL};
    tree_some("/sys/class/scsi_device", kHctl);
    tree_some("/sys/class/bsg", kHctl);
    const char* const kSg[] = {sg, NULL};
    tree_some("/sys/class/scsi_generic", kSg);
    const char* const kDev[] = {dev, NULL};
    tree_some("/sys/dev/char", kDev);
    if (on_usb) {
        /* the USB device: the directory after usbB/ on the way */
        char way[PATH_MAX];
        snprintf(way, sizeof(way), "%s", b ? b + 1 : "");
        char* first = strchr(way, '/');
        char* name = first ? first + 1 : way;
        char* end = strchr(name, '/');
        if (end) *end = '\0';
        snprintf(usbdev, sizeof(usbdev), "%.24s", name);
        snprintf(intf, sizeof(intf), "%.24s:1.0", name);
        const char* const kUsb[] = {usbdev, intf, NULL};
        tree_some("/sys/bus/usb/devices", kUsb);
        const char* const kIntf[] = {intf, NULL};
        tree_some("/sys/bus/usb/drivers/usb-storage", kIntf);
        const char* const kUsbDev[] = {usbdev, NULL};
        tree_some("/sys/bus/usb/drivers/usb", kUsbDev);
    }
    snprintf(path, sizeof(path), "/sys/module/sg");
    tree_dir(path, NULL, 2);
}

/* ---- the table ---- */

static void requests(int fd) {
    struct req r;
// Clears the whole request before naming it, so no field of one case leaks into the next and each
// case sets only what differs from zero. The name is stored as a pointer, so a local array must
// live until sg() has returned.
#define REQ(n) memset(&r, 0, sizeof(r)), r.name = (n), r.mx_sb_len = -1
    /* standard SCSI, as sg_turs, sg_inq, sg_vpd, sg_readcap, sg_requests,
     * sg_modes and sg_read send them */
    REQ("test_unit_ready");
    // The opcode of TEST UNIT READY is 0, which REQ has already left in place.
    r.cdb_len = 6;
    r.dir = SG_DXFER_NONE;
    sg(fd, &r);
    REQ("inquiry");
    r.cdb[0] = 0x12, r.cdb[4] = 36, r.cdb_len = 6, r.dir = SG_DXFER_FROM_DEV, r.len = 36;
    sg(fd, &r);
    const uint8_t pages[] = {0x00, 0x80, 0x83};
    for (size_t i = 0; i < sizeof(pages); ++i) {
        char name[32];
        snprintf(name, sizeof(name), "inquiry_vpd_%02x", pages[i]);
        REQ(name);
        // Byte 1 = 1 asks for a vital product data page, byte 2 names the page, and byte 4 is the
        // allocation length, equal to len.
        r.cdb[0] = 0x12, r.cdb[1] = 1, r.cdb[2] = pages[i], r.cdb[4] = 252, r.cdb_len = 6;
        r.dir = SG_DXFER_FROM_DEV, r.len = 252;
        sg(fd, &r);
    }
    REQ("read_capacity_10");
    r.cdb[0] = 0x25, r.cdb_len = 10, r.dir = SG_DXFER_FROM_DEV, r.len = 8;
    sg(fd, &r);
    REQ("read_capacity_16");
    // READ CAPACITY(16) is service action 0x10 of opcode 0x9E; its allocation length ends in byte
    // 13, so 32 goes there.
    r.cdb[0] = 0x9E, r.cdb[1] = 0x10, r.cdb[13] = 32, r.cdb_len = 16, r.dir = SG_DXFER_FROM_DEV;
    r.len = 32;
    sg(fd, &r);
    REQ("request_sense");
    r.cdb[0] = 0x03, r.cdb[4] = 18, r.cdb_len = 6, r.dir = SG_DXFER_FROM_DEV, r.len = 18;
    sg(fd, &r);
    REQ("mode_sense_6_all");
    r.cdb[0] = 0x1A, r.cdb[2] = 0x3F, r.cdb[4] = 192, r.cdb_len = 6, r.dir = SG_DXFER_FROM_DEV;
    r.len = 192;
    sg(fd, &r);
    REQ("mode_sense_10_caching");
    r.cdb[0] = 0x5A, r.cdb[2] = 0x08, r.cdb[8] = 64, r.cdb_len = 10, r.dir = SG_DXFER_FROM_DEV;
    r.len = 64;
    sg(fd, &r);
    REQ("synchronize_cache");
    r.cdb[0] = 0x35, r.cdb_len = 10, r.dir = SG_DXFER_NONE;
    sg(fd, &r);
    REQ("read_10_one_block");
    r.cdb[0] = 0x28, r.cdb[8] = 1, r.cdb_len = 10, r.dir = SG_DXFER_FROM_DEV, r.len = 512;
    sg(fd, &r);
    REQ("read_10_240_blocks");
    // The block count in byte 8 and the length in bytes must agree: 240 blocks of 512 bytes are
    // 122880 bytes.
    r.cdb[0] = 0x28, r.cdb[8] = 240, r.cdb_len = 10, r.dir = SG_DXFER_FROM_DEV, r.len = 240 * 512;
    sg(fd, &r);
    REQ("read_10_256_blocks");
    // READ(10) keeps its block count big-endian in bytes 7 and 8, so 256 is 01 00: the 1 goes into
    // byte 7.
    r.cdb[0] = 0x28, r.cdb[8] = 0, r.cdb[7] = 1, r.cdb_len = 10, r.dir = SG_DXFER_FROM_DEV;
    r.len = 256 * 512;
    sg(fd, &r);
    REQ("invalid_opcode");
    r.cdb[0] = 0xE7, r.cdb_len = 6, r.dir = SG_DXFER_NONE;
    sg(fd, &r);

    /* our vendor commands */
    REQ("tag_query");
    vendor(r.cdb, 0xC5, 0, 4, 0xFF, 0x02), r.cdb_len = 16, r.dir = SG_DXFER_FROM_DEV, r.len = 4;
    sg(fd, &r);
    const uint8_t service[] = {0x03, 0x04};
    for (size_t i = 0; i < sizeof(service); ++i) {
        char name[32];
        snprintf(name, sizeof(name), "service_%02x", service[i]);
        REQ(name);
        vendor(r.cdb, 0xC5, 0, 16, 0xFF, service[i]), r.cdb_len = 16;
        r.dir = SG_DXFER_FROM_DEV, r.len = 16;
        sg(fd, &r);
    }
    {
        /* a memory write of 16 known bytes, read back */
        static uint8_t pattern[16];
        // Gives sixteen different bytes, 0x30, 0x37, 0x3E and so on up to 0x99. None of them is
        // 0xEE, so the read below cannot mistake the fill for the pattern.
        for (int i = 0; i < 16; ++i) pattern[i] = (uint8_t)(0x30 + i * 7);
        uint8_t cdb[16];
        // The header is built by hand because sg() refills its buffer with 0xEE before each
        // request and so cannot send a pattern.
        vendor(cdb, 0xC4, 0x20001000, 16, 0, 0);
        sg_io_hdr_t h;
        memset(&h, 0, sizeof(h));
        uint8_t sense[32];
        h.interface_id = 'S';
        h.dxfer_direction = SG_DXFER_TO_DEV;
        h.cmd_len = 16;
        h.mx_sb_len = sizeof(sense);
        h.dxfer_len = 16;
        h.dxferp = pattern;
        h.cmdp = cdb;
        h.sbp = sense;
        h.timeout = 20000;
        int rc = ioctl(fd, SG_IO, &h);
        emit("memory_write ret=%d status=%02x host=%02x resid=%d\n", rc, h.status, h.host_status,
             h.resid);
    }
    REQ("memory_read");
    // Uses the address and length of the write above and must follow it; if both worked, the data
    // starts with 30373e45.
    vendor(r.cdb, 0xC3, 0x20001000, 16, 0, 0), r.cdb_len = 16, r.dir = SG_DXFER_FROM_DEV;
    r.len = 16;
    sg(fd, &r);
    REQ("memory_read_misaligned");
    // The address is 2 past a multiple of four. The sense cases further down send this same
    // command again, each with different room for the sense bytes.
    vendor(r.cdb, 0xC3, 0x20001002, 16, 0, 0), r.cdb_len = 16, r.dir = SG_DXFER_FROM_DEV;
    r.len = 16;
    sg(fd, &r);
    REQ("request_sense_after_check");
    // Has to stay directly after the misaligned read, because it asks what the device still
    // reports about that command.
    r.cdb[0] = 0x03, r.cdb[4] = 18, r.cdb_len = 6, r.dir = SG_DXFER_FROM_DEV, r.len = 18;
    sg(fd, &r);

    /* driver behaviours */
    REQ("short_delivery_stale_reserve"); /* 36 of 96 bytes; the rest from the reserve buffer */
    // The command asks for 36 bytes but the transfer for 96, which leaves 60 open. Their content
    // depends on the requests sent before on this descriptor, so adding or moving earlier cases
    // can change this line.
    r.cdb[0] = 0x12, r.cdb[4] = 36, r.cdb_len = 6, r.dir = SG_DXFER_FROM_DEV, r.len = 96;
    sg(fd, &r);
    REQ("dxfer_none_with_length");
    // The 512 bytes of the buffer are still hashed, which shows whether the driver touched them
    // although no direction was given.
    r.cdb_len = 6, r.dir = SG_DXFER_NONE, r.len = 512;
    sg(fd, &r);
    REQ("check_condition_sbp_null");
    vendor(r.cdb, 0xC3, 0x20001002, 16, 0, 0), r.cdb_len = 16, r.dir = SG_DXFER_FROM_DEV;
    // The sense pointer is null while its length stays at the default 32, so the two contradict
    // each other on purpose.
    r.len = 16, r.null_sbp = 1;
    sg(fd, &r);
    REQ("check_condition_mx_sb_len_0");
    vendor(r.cdb, 0xC3, 0x20001002, 16, 0, 0), r.cdb_len = 16, r.dir = SG_DXFER_FROM_DEV;
    // The opposite case: a valid sense pointer, but no room declared behind it.
    r.len = 16, r.mx_sb_len = 0;
    sg(fd, &r);
    REQ("check_condition_mx_sb_len_8");
    vendor(r.cdb, 0xC3, 0x20001002, 16, 0, 0), r.cdb_len = 16, r.dir = SG_DXFER_FROM_DEV;
    // With room for 8 bytes, sb_len_wr shows whether the sense data is cut to fit.
    r.len = 16, r.mx_sb_len = 8;
    sg(fd, &r);
    REQ("mmap_io_without_mmap");
    r.cdb[0] = 0x12, r.cdb[4] = 36, r.cdb_len = 6, r.dir = SG_DXFER_FROM_DEV, r.len = 36;
    r.flags = SG_FLAG_MMAP_IO;
    sg(fd, &r);
    REQ("mmap_io_over_reserve");
    // 128 blocks of 512 bytes are 65536 bytes. Relies on ioctls() running later, since that
    // section sets other reserve sizes on this descriptor.
    r.cdb[0] = 0x28, r.cdb[8] = 128, r.cdb_len = 10, r.dir = SG_DXFER_FROM_DEV, r.len = 65536;
    r.flags = SG_FLAG_MMAP_IO;
    sg(fd, &r);
    REQ("cdb_32_bytes");
    // In a variable-length command, byte 7 counts the bytes after the first eight: 24 + 8 = 32,
    // the same as cdb_len.
    r.cdb[0] = 0x7F, r.cdb[7] = 24, r.cdb_len = 32, r.dir = SG_DXFER_FROM_DEV, r.len = 512;
    sg(fd, &r);
    REQ("cdb_17_bytes");
    // An INQUIRY declared one byte longer than a 16-byte command; the extra byte is a zero from
    // the 32-byte array.
    r.cdb[0] = 0x12, r.cdb[4] = 36, r.cdb_len = 17, r.dir = SG_DXFER_FROM_DEV, r.len = 36;
    sg(fd, &r);
    REQ("cdb_5_bytes");
    r.cdb[0] = 0x00, r.cdb_len = 5, r.dir = SG_DXFER_NONE;
    sg(fd, &r);
    REQ("interface_id_Q");
    r.cdb_len = 6, r.dir = SG_DXFER_NONE, r.interface_id = 'Q';
    sg(fd, &r);
    REQ("dxferp_null");
    r.cdb[0] = 0x12, r.cdb[4] = 36, r.cdb_len = 6, r.dir = SG_DXFER_FROM_DEV, r.len = 36;
    // The header has a length of 36 but no buffer; the data printed comes from the local buffer,
    // whose address the driver never got.
    r.null_dxferp = 1;
    sg(fd, &r);
    REQ("to_from_dev");
    r.cdb[0] = 0x12, r.cdb[4] = 36, r.cdb_len = 6, r.dir = SG_DXFER_TO_FROM_DEV, r.len = 36;
    sg(fd, &r);
    REQ("dxfer_unknown_direction");
    r.cdb[0] = 0x12, r.cdb[4] = 36, r.cdb_len = 6, r.dir = SG_DXFER_UNKNOWN, r.len = 36;
    sg(fd, &r);
    /* the data phase conflicts with the command: 2 bytes for the 4-byte tag */
    REQ("phase_conflict");
    vendor(r.cdb, 0xC5, 0, 4, 0xFF, 0x02), r.cdb_len = 16, r.dir = SG_DXFER_FROM_DEV, r.len = 2;
    sg(fd, &r);
    REQ("tag_after_phase_conflict");
    // The same command with the matching length of 4, to show whether the device answers normally
    // again after the conflict.
    vendor(r.cdb, 0xC5, 0, 4, 0xFF, 0x02), r.cdb_len = 16, r.dir = SG_DXFER_FROM_DEV, r.len = 4;
    sg(fd, &r);
#undef REQ
}

/* ---- helpers of the cases below ---- */

static uint64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static const char* err_name(int rc, int err) {
    return rc < 0 ? strerrorname_np(err) : "0";
}

static const char* count_word(ssize_t n, size_t size) {
    return n == (ssize_t)size ? "size" : n < 0 ? "-1" : "other";
}

static void fill_hdr(sg_io_hdr_t* h, uint8_t* cdb, int cdb_len, int dir, void* data, uint32_t len,
                     uint8_t* sense, unsigned timeout) {
    memset(h, 0, sizeof(*h));
    h->interface_id = 'S';
    h->dxfer_direction = dir;
    h->cmd_len = (unsigned char)cdb_len;
    h->mx_sb_len = 32;
    h->dxfer_len = len;
    h->dxferp = data;
    h->cmdp = cdb;
    h->sbp = sense;
    h->timeout = timeout;
}

static uint8_t kInquiry[6] = {0x12, 0, 0, 0, 36, 0};

/* An INQUIRY header for write(), with its own buffers per slot. */
static sg_io_hdr_t* inquiry_hdr(int slot, int pack_id) {
    static sg_io_hdr_t h[4];
    static uint8_t data[4][36], sense[4][32];
    memset(data[slot], 0xEE, sizeof(data[slot]));
    fill_hdr(&h[slot], kInquiry, 6, SG_DXFER_FROM_DEV, data[slot], 36, sense[slot], 20000);
    h[slot].pack_id = pack_id;
    h[slot].usr_ptr = &h[slot];
    return &h[slot];
}

/* Waits (5 s at most) until `n` answers wait on `fd`; the count seen. */
static int wait_answers(int fd, int n) {
    int w = -1;
    for (int i = 0; i < 500; ++i) {
        if (ioctl(fd, SG_GET_NUM_WAITING, &w) == 0 && w >= n) break;
        usleep(10000);
    }
    return w;
}

static void write_case(int fd, const char* name, const void* h, size_t size) {
    errno = 0;
    ssize_t w = write(fd, h, size);
    emit("%s ret=%s errno=%s\n", name, count_word(w, size), err_name((int)w, errno));
}

/* write() of a header in as many bytes as a 64-bit kernel takes (it looks
 * for its own header size, also from a 32-bit program) */
static void write_padded(int fd, const char* name, const sg_io_hdr_t* h) {
    static uint8_t padded[128];
    memset(padded, 0, sizeof(padded));
    memcpy(padded, h, sizeof(*h));
    const size_t size = sizeof(*h) < 88 ? 88 : sizeof(*h);
    errno = 0;
    ssize_t w = write(fd, padded, size);
    emit("%s ret=%s errno=%s\n", name, count_word(w, size), err_name((int)w, errno));
}

static void read_case(int fd, const char* name, int pack_id) {
    sg_io_hdr_t back;
    memset(&back, 0, sizeof(back));
    back.interface_id = 'S';
    back.dxfer_direction = SG_DXFER_FROM_DEV;
    back.pack_id = pack_id;
    errno = 0;
    ssize_t r = read(fd, &back, sizeof(back));
    emit("%s ret=%s errno=%s", name, count_word(r, sizeof(back)), err_name((int)r, errno));
    if (r == (ssize_t)sizeof(back)) emit(" pack_id=%d status=%02x", back.pack_id, back.status);
    emit("\n");
}

static int write_memory(int fd, uint32_t address, const uint8_t* p, uint32_t n, unsigned timeout,
                        sg_io_hdr_t* h) {
    static uint8_t cdb[16], sense[32];
    vendor(cdb, 0xC4, address, n, 0, 0);
    fill_hdr(h, cdb, 16, SG_DXFER_TO_DEV, (void*)p, n, sense, timeout);
    return ioctl(fd, SG_IO, h);
}

/* The USB interface the node's SCSI host sits on ("1-1:1.0"), "" if unknown. */
static const char* usb_interface(void) {
    static char name[64];
    char link[96], path[PATH_MAX], up[PATH_MAX + 16];
    snprintf(link, sizeof(link), "/sys/class/scsi_generic/sg%d/device", sg_index);
    name[0] = '\0';
    if (!realpath(link, path)) return name;
    snprintf(up, sizeof(up), "%s/../../..", path);
    if (!realpath(up, path)) return name;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (strlen(base) < sizeof(name)) memcpy(name, base, strlen(base) + 1);
    return name;
}

/* `text` with the USB interface's name as IFACE, blanks as '_'. */
static void emit_text(const char* key, const char* text, size_t n) {
    const char* iface = usb_interface();
    size_t il = strlen(iface);
    emit(" %s=", key);
    for (size_t i = 0; i < n;) {
        if (il && i + il <= n && memcmp(text + i, iface, il) == 0) {
            emit("IFACE");
            i += il;
        } else {
            unsigned char c = (unsigned char)text[i++];
            if (c > 0x20 && c < 0x7F) {
                emit("%c", c);
            } else {
                emit(c == ' ' ? "_" : "\\x%02x", c);
            }
        }
    }
}

static void plain_ioctl(int fd, const char* name, unsigned long request) {
    uint8_t arg[64];
    memset(arg, 0, sizeof(arg));
    errno = 0;
    int rc = ioctl(fd, request, arg);
    emit("%s ret=%d errno=%s\n", name, rc, err_name(rc, errno));
}

static void on_alarm(int sig) {
    (void)sig;
}

/* read() that a signal ends after 3 s if it blocks */
static ssize_t bounded_read(int fd, void* buf, size_t n) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    alarm(3);
    ssize_t r = read(fd, buf, n);
    int err = errno;
    alarm(0);
    errno = err;
    return r;
}

/* Runs one control line of the device (--ctl); 0 when it went through. */
static int ctl(const char* fmt, ...) {
    char line[256], cmd[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    snprintf(cmd, sizeof(cmd), "%s %s > /dev/null 2>&1", ctl_command, line);
    fflush(stdout);
    return system(cmd) == 0 ? 0 : -1;
}

/* ---- request edges ---- */

static void edges(int fd) {
    struct req r;
#define REQ(n) memset(&r, 0, sizeof(r)), r.name = (n), r.mx_sb_len = -1
    /* no data phase: the length is not looked at */
    REQ("dxfer_none_over_limit");
    r.cdb_len = 6, r.dir = SG_DXFER_NONE, r.len = 128 * 1024, r.show = 1;
    sg(fd, &r);
    /* the block layer maps what one request takes (240 whole sectors, the
     * bytes of a last partial one counted down) before it refuses the rest;
     * what it mapped goes back to the caller */
    REQ("read_over_limit");
    r.cdb[0] = 0x28, r.cdb[7] = 1, r.cdb_len = 10, r.dir = SG_DXFER_FROM_DEV, r.len = 256 * 512;
    r.show = 1;
    sg(fd, &r);
    REQ("read_123392");
    r.cdb[0] = 0x28, r.cdb[8] = 241, r.cdb_len = 10, r.dir = SG_DXFER_FROM_DEV, r.len = 123392;
    r.show = 1;
    sg(fd, &r);
    REQ("read_122881");
    r.cdb[0] = 0x28, r.cdb[8] = 240, r.cdb_len = 10, r.dir = SG_DXFER_FROM_DEV, r.len = 122881;
    r.show = 1;
    sg(fd, &r);
    REQ("read_123391");
    r.cdb[0] = 0x28, r.cdb[8] = 240, r.cdb_len = 10, r.dir = SG_DXFER_FROM_DEV, r.len = 123391;
    r.show = 1;
    sg(fd, &r);
    REQ("unknown_direction_over_limit");
    r.cdb[0] = 0x12, r.cdb[4] = 36, r.cdb_len = 6, r.dir = SG_DXFER_UNKNOWN, r.len = 128 * 1024;
    r.show = 1;
    sg(fd, &r);
    REQ("to_from_dev_over_limit");
    r.cdb[0] = 0x12, r.cdb[4] = 36, r.cdb_len = 6, r.dir = SG_DXFER_TO_FROM_DEV, r.len = 128 * 1024;
    r.show = 1;
    sg(fd, &r);
    REQ("write_over_limit");
    r.cdb[0] = 0x2A, r.cdb[7] = 1, r.cdb_len = 10, r.dir = SG_DXFER_TO_DEV, r.len = 128 * 1024;
    r.show = 1;
    sg(fd, &r);

    /* scatter-gather lists: 4-byte pieces with gaps, over known memory */
    static uint8_t pattern[4100];
    for (size_t i = 0; i < sizeof(pattern); ++i) pattern[i] = (uint8_t)(i * 7 + 1);
    sg_io_hdr_t h;
    int rc = write_memory(fd, 0x20002000, pattern, sizeof(pattern), 20000, &h);
    emit("iovec_setup ret=%d status=%02x host=%02x\n", rc, h.status, h.host_status);
    const int counts[] = {100, 1024, 1025};
    for (size_t i = 0; i < sizeof(counts) / sizeof(counts[0]); ++i) {
        char name[32];
        snprintf(name, sizeof(name), "iovec_%d", counts[i]);
        REQ(name);
        vendor(r.cdb, 0xC3, 0x20002000, (uint32_t)counts[i] * 4, 0, 0), r.cdb_len = 16;
        r.dir = SG_DXFER_FROM_DEV, r.len = (uint32_t)counts[i] * 4, r.buffer = r.len * 2;
        r.iov_n = counts[i], r.iov_len = 4, r.iov_stride = 8, r.show = 1;
        sg(fd, &r);
    }
#undef REQ
}

/* ---- the command queue and pack ids ---- */

static void queue(void) {
    int fd = open_node(O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        emit("queue_open ret=-1 errno=%s\n", strerrorname_np(errno));
        return;
    }
    int_ioctl(fd, "queue_command_q_fresh", SG_GET_COMMAND_Q);
    set_int(fd, "queue_set_command_q_0", SG_SET_COMMAND_Q, 0);
    write_padded(fd, "queue_write_11", inquiry_hdr(0, 11));
    write_padded(fd, "queue_write_22", inquiry_hdr(1, 22));
    int_ioctl(fd, "queue_command_q_after_writes", SG_GET_COMMAND_Q);
    emit("queue_waiting value=%d\n", wait_answers(fd, 2));
    int_ioctl(fd, "queue_get_pack_id", SG_GET_PACK_ID);
    {
        sg_req_info_t t[SG_MAX_QUEUE];
        memset(t, 0xEE, sizeof(t));
        errno = 0;
        int rc = ioctl(fd, SG_GET_REQUEST_TABLE, t);
        emit("queue_request_table ret=%d errno=%s", rc, err_name(rc, errno));
        int empty = 0;
        for (int i = 0; rc == 0 && i < SG_MAX_QUEUE; ++i) {
            if (t[i].req_state == 0 && t[i].pack_id == 0 && !t[i].usr_ptr) {
                ++empty;
                continue;
            }
            emit(" e%d=state:%d,problem:%d,orphan:%d,owned:%d,pack_id:%d,usr_ptr:%s", i,
                 t[i].req_state, t[i].problem, t[i].orphan, t[i].sg_io_owned, t[i].pack_id,
                 t[i].usr_ptr == inquiry_hdr(i, t[i].pack_id)->usr_ptr ? "same" : "other");
        }
        emit(" empty=%d\n", empty);
    }
    set_int(fd, "queue_set_force_pack_id_1", SG_SET_FORCE_PACK_ID, 1);
    read_case(fd, "queue_read_pack_id_22", 22);
    read_case(fd, "queue_read_pack_id_33", 33);
    read_case(fd, "queue_read_pack_id_any", -1);
    set_int(fd, "queue_set_force_pack_id_0", SG_SET_FORCE_PACK_ID, 0);
    set_int(fd, "queue_set_keep_orphan_1", SG_SET_KEEP_ORPHAN, 1);
    int_ioctl(fd, "queue_keep_orphan", SG_GET_KEEP_ORPHAN);
    /* an answer that waits holds the reserve buffer */
    write_padded(fd, "queue_write_reserve", inquiry_hdr(0, 44));
    wait_answers(fd, 1);
    set_int(fd, "queue_reserve_in_use_SG_SET_RESERVED_SIZE(65536)", SG_SET_RESERVED_SIZE, 65536);
    set_int(fd, "queue_reserve_in_use_SG_SET_RESERVED_SIZE(32768)", SG_SET_RESERVED_SIZE, 32768);
    read_case(fd, "queue_read_reserve", -1);
    set_int(fd, "queue_reserve_free_SG_SET_RESERVED_SIZE(65536)", SG_SET_RESERVED_SIZE, 65536);
    int_ioctl(fd, "queue_reserved_size", SG_GET_RESERVED_SIZE);
    /* a buffer too short for the header: the answer is gone */
    write_padded(fd, "queue_write_short_read", inquiry_hdr(0, 55));
    wait_answers(fd, 1);
    {
        uint8_t small[40];
        errno = 0;
        ssize_t r = read(fd, small, sizeof(small));
        emit("queue_read_40_bytes ret=%zd errno=%s\n", r, err_name((int)r, errno));
    }
    int_ioctl(fd, "queue_waiting_after_short_read", SG_GET_NUM_WAITING);
    read_case(fd, "queue_read_after_short_read", -1);
    /* SG_IO turns the queue on too */
    set_int(fd, "queue_set_command_q_0_again", SG_SET_COMMAND_Q, 0);
    {
        sg_io_hdr_t* h = inquiry_hdr(2, 66);
        errno = 0;
        int rc = ioctl(fd, SG_IO, h);
        emit("queue_sg_io ret=%d errno=%s status=%02x\n", rc, err_name(rc, errno), h->status);
    }
    int_ioctl(fd, "queue_command_q_after_sg_io", SG_GET_COMMAND_Q);
    close(fd);
}

/* ---- ioctls of the SCSI mid layer and others ---- */

static void other_ioctls(int fd) {
    struct {
        unsigned int inlen, outlen;
        unsigned char data[64];
    } sic;
    memset(&sic, 0xEE, sizeof(sic));
    sic.inlen = 0, sic.outlen = 36;
    memcpy(sic.data, kInquiry, 6);
    errno = 0;
    int rc = ioctl(fd, SCSI_IOCTL_SEND_COMMAND_REQ, &sic);
    emit("scsi_send_command_inquiry ret=%d errno=%s data=", rc, err_name(rc, errno));
    hex(sic.data, 40);
    emit("\n");
    memset(&sic, 0xEE, sizeof(sic));
    sic.inlen = 0, sic.outlen = 0;
    memset(sic.data, 0, 16);
    sic.data[0] = 0xE7;
    errno = 0;
    rc = ioctl(fd, SCSI_IOCTL_SEND_COMMAND_REQ, &sic);
    emit("scsi_send_command_invalid ret=%d errno=%s data=", rc, err_name(rc, errno));
    hex(sic.data, 24);
    emit("\n");
    plain_ioctl(fd, "scsi_test_unit_ready", SCSI_IOCTL_TEST_UNIT_READY_REQ);
    {
        char text[128];
        memset(text, 0xEE, sizeof(text));
        unsigned int len = 100;
        memcpy(text, &len, sizeof(len));
        errno = 0;
        rc = ioctl(fd, SCSI_IOCTL_PROBE_HOST_REQ, text);
        emit("scsi_probe_host ret=%d errno=%s", rc, err_name(rc, errno));
        size_t n = 0;
        while (n < sizeof(text) && (unsigned char)text[n] != 0xEE && text[n] != '\0') ++n;
        emit_text("text", text, n);
        emit(" nul=%d\n", n < sizeof(text) && text[n] == '\0');
    }
    {
        char text[32];
        memset(text, 0xEE, sizeof(text));
        errno = 0;
        rc = ioctl(fd, SCSI_IOCTL_GET_PCI_REQ, text);
        emit("scsi_get_pci ret=%d errno=%s", rc, err_name(rc, errno));
        size_t n = 0;
        while (n < sizeof(text) && (unsigned char)text[n] != 0xEE) ++n;
        emit_text("text", text, n);
        emit("\n");
    }
    plain_ioctl(fd, "TCGETS", TCGETS);
    plain_ioctl(fd, "TIOCGWINSZ", TIOCGWINSZ);
    plain_ioctl(fd, "FIONREAD", FIONREAD);
    plain_ioctl(fd, "BLKGETSIZE64", BLKGETSIZE64);
    plain_ioctl(fd, "BLKSSZGET", BLKSSZGET);
    plain_ioctl(fd, "BLKROGET", BLKROGET);
    plain_ioctl(fd, "BLKFLSBUF", BLKFLSBUF);
    errno = 0;
    int tty = isatty(fd);
    emit("isatty value=%d errno=%s\n", tty, tty ? "0" : strerrorname_np(errno));

    /* descriptors without write access (O_RDONLY), or without read access */
    const struct {
        const char* name;
        int flags;
    } modes[] = {{"rdonly", O_RDONLY | O_NONBLOCK}, {"wronly", O_WRONLY | O_NONBLOCK}};
    for (size_t i = 0; i < sizeof(modes) / sizeof(modes[0]); ++i) {
        char name[64];
        int m = open_node(modes[i].flags);
        if (m < 0) {
            emit("%s_open ret=-1 errno=%s\n", modes[i].name, strerrorname_np(errno));
            continue;
        }
        snprintf(name, sizeof(name), "%s_TCGETS", modes[i].name);
        plain_ioctl(m, name, TCGETS);
        snprintf(name, sizeof(name), "%s_unknown_sg_ioctl", modes[i].name);
        plain_ioctl(m, name, 0x22FF);
        snprintf(name, sizeof(name), "%s_SG_GET_VERSION_NUM", modes[i].name);
        int_ioctl(m, name, SG_GET_VERSION_NUM);
        snprintf(name, sizeof(name), "%s_SG_GET_RESERVED_SIZE", modes[i].name);
        int_ioctl(m, name, SG_GET_RESERVED_SIZE);
        {
            sg_io_hdr_t* h = inquiry_hdr(0, 0);
            errno = 0;
            int r2 = ioctl(m, SG_IO, h);
            emit("%s_sg_io ret=%d errno=%s status=%02x\n", modes[i].name, r2, err_name(r2, errno),
                 r2 == 0 ? h->status : 0xff);
        }
        snprintf(name, sizeof(name), "%s_write", modes[i].name);
        write_case(m, name, inquiry_hdr(0, 0), sizeof(sg_io_hdr_t));
        snprintf(name, sizeof(name), "%s_read", modes[i].name);
        if (modes[i].flags & O_WRONLY) wait_answers(m, 1);
        read_case(m, name, -1);
        close(m);
    }
}

/* ---- descriptors: FIONBIO, fork and exec, many opens, select, epoll ---- */

/* What a process that inherited `fd` gets from it, as one line. */
static void inherited_line(int fd, char* line, size_t size) {
    errno = 0;
    ssize_t w = write(fd, inquiry_hdr(0, 0), sizeof(sg_io_hdr_t));
    int werr = errno;
    sg_io_hdr_t back;
    errno = 0;
    ssize_t r = bounded_read(fd, &back, sizeof(back));
    int rerr = errno;
    sg_io_hdr_t* h = inquiry_hdr(1, 0);
    errno = 0;
    int rc = ioctl(fd, SG_IO, h);
    snprintf(line, size, "write=%s read=%s sg_io=%s status=%02x", err_name((int)w, werr),
             err_name((int)r, rerr), err_name(rc, errno), rc == 0 ? h->status : 0xff);
}

static void descriptors(const char* self) {
    int fd = open_node(O_RDWR);
    if (fd < 0) {
        emit("descriptors_open ret=-1 errno=%s\n", strerrorname_np(errno));
        return;
    }
    int on = 1;
    errno = 0;
    int rc = ioctl(fd, FIONBIO, &on);
    int fl = fcntl(fd, F_GETFL);
    emit("fionbio_on ret=%d errno=%s nonblock=%d", rc, err_name(rc, errno),
         fl >= 0 && (fl & O_NONBLOCK) != 0);
    {
        sg_io_hdr_t back;
        errno = 0;
        ssize_t r = bounded_read(fd, &back, sizeof(back));
        emit(" read=%s\n", err_name((int)r, errno));
    }
    on = 0;
    rc = ioctl(fd, FIONBIO, &on);
    fl = fcntl(fd, F_GETFL);
    emit("fionbio_off ret=%d nonblock=%d\n", rc, fl >= 0 && (fl & O_NONBLOCK) != 0);

    /* a child of fork, and a program started with exec, on this descriptor */
    int p[2];
    if (pipe(p) == 0) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            char line[256];
            close(p[0]);
            inherited_line(fd, line, sizeof(line));
            ssize_t n = write(p[1], line, strlen(line));
            _exit(n > 0 ? 0 : 1);
        }
        close(p[1]);
        char line[256] = "";
        ssize_t n = pid > 0 ? read(p[0], line, sizeof(line) - 1) : -1;
        line[n > 0 ? n : 0] = '\0';
        close(p[0]);
        if (pid > 0) waitpid(pid, NULL, 0);
        emit("fork_child %s\n", line);
    }
    if (pipe(p) == 0) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            char arg[16];
            snprintf(arg, sizeof(arg), "%d", fd);
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            execl(self, self, "--inherited", arg, (char*)NULL);
            _exit(127);
        }
        close(p[1]);
        char line[256] = "";
        size_t got = 0;
        ssize_t n;
        while (pid > 0 && got < sizeof(line) - 1 &&
               (n = read(p[0], line + got, sizeof(line) - 1 - got)) > 0) {
            got += (size_t)n;
        }
        line[got] = '\0';
        if (got && line[got - 1] == '\n') line[got - 1] = '\0';
        close(p[0]);
        if (pid > 0) waitpid(pid, NULL, 0);
        emit("exec_child %s\n", line);
    }
    close(fd);

    /* more descriptors of one node than a small table holds */
    {
        static int many[300];
        int opened = 0, err = 0;
        for (; opened < 300; ++opened) {
            many[opened] = open_node(O_RDWR | O_NONBLOCK);
            if (many[opened] < 0) {
                err = errno;
                break;
            }
        }
        emit("many_opens opened=%d errno=%s\n", opened, err ? strerrorname_np(err) : "0");
        for (int i = 0; i < opened; ++i) close(many[i]);
    }

    /* an answer that waits, as select() and epoll report it */
    fd = open_node(O_RDWR | O_NONBLOCK);
    if (fd < 0) return;
    write_padded(fd, "select_write", inquiry_hdr(0, 88));
    {
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_SET(fd, &rd);
        FD_SET(fd, &wr);
        struct timeval tv = {5, 0};
        int n = select(fd + 1, &rd, NULL, NULL, &tv);
        emit("select_read ret=%d readable=%d\n", n, FD_ISSET(fd, &rd) != 0);
        tv.tv_sec = 5;
        n = select(fd + 1, NULL, &wr, NULL, &tv);
        emit("select_write_ready ret=%d writable=%d\n", n, FD_ISSET(fd, &wr) != 0);
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    rc = epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    memset(&ev, 0, sizeof(ev));
    int n = rc == 0 ? epoll_wait(ep, &ev, 1, 5000) : -1;
    emit("epoll_wait ctl=%d ret=%d events=%x same_fd=%d\n", rc, n, n == 1 ? ev.events : 0,
         n == 1 && ev.data.fd == fd);
    read_case(fd, "select_read_answer", -1);
    {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        struct timeval tv = {0, 0};
        int s = select(fd + 1, &rd, NULL, NULL, &tv);
        memset(&ev, 0, sizeof(ev));
        int e = rc == 0 ? epoll_wait(ep, &ev, 1, 0) : -1;
        emit("select_epoll_after_read select=%d readable=%d epoll=%d\n", s, FD_ISSET(fd, &rd) != 0,
             e);
    }
    /* a second answer, and readiness again */
    write_padded(fd, "epoll_write_again", inquiry_hdr(1, 89));
    memset(&ev, 0, sizeof(ev));
    n = rc == 0 ? epoll_wait(ep, &ev, 1, 5000) : -1;
    emit("epoll_wait_again ret=%d events=%x\n", n, n == 1 ? ev.events : 0);
    read_case(fd, "epoll_read_answer", -1);
    close(ep);
    close(fd);
}

/* ---- time-outs ---- */

/* The SCSI device's I/O counters: iorequest_cnt, iodone_cnt, ioerr_cnt,
 * iotmo_cnt (0 where unreadable). */
static void io_counters(unsigned long v[4]) {
    static const char* const kFiles[4] = {"iorequest_cnt", "iodone_cnt", "ioerr_cnt", "iotmo_cnt"};
    char link[96], dir[PATH_MAX], path[PATH_MAX + 32];
    snprintf(link, sizeof(link), "/sys/class/scsi_generic/sg%d/device", sg_index);
    const int have = realpath(link, dir) != NULL;
    for (int i = 0; i < 4; ++i) {
        v[i] = 0;
        snprintf(path, sizeof(path), "%s/%s", dir, kFiles[i]);
        FILE* f = have ? fopen(path, "re") : NULL;
        if (f) {
            if (fscanf(f, "%lx", &v[i]) != 1) v[i] = 0;
            fclose(f);
        }
    }
}

/* The kernel's time-out fires late, by an amount that depends on what the
 * queue's timer did before (from about 0.3 s to about 2 s, and not within
 * the first half second): a command delayed 500 ms against a short
 * time-out ends after its delay, completed or timed out, which of the two
 * varies; one delayed 3 s beyond its time-out always times out first. */
static void timeouts(int fd) {
    static const struct {
        const char* name;
        unsigned timeout_ms, delay_ms;
        int outcome_varies;
    } cases[] = {
        {"timeout_1_delay_500", 1, 500, 1},
        {"timeout_100_delay_500", 100, 500, 1},
        {"timeout_300_delay_3300", 300, 3300, 0},
        {"timeout_1000_delay_4000", 1000, 4000, 0},
    };
    uint8_t cdb[16];
    vendor(cdb, 0xC5, 0, 4, 0xFF, 0x02);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        int c = ctl("fault delay=%u on=tag count=1", cases[i].delay_ms * 1000);
        uint8_t tag[4], sense[32];
        memset(tag, 0xEE, sizeof(tag));
        sg_io_hdr_t h;
        fill_hdr(&h, cdb, 16, SG_DXFER_FROM_DEV, tag, 4, sense, cases[i].timeout_ms);
        const uint64_t t0 = now_ms();
        errno = 0;
        int rc = ioctl(fd, SG_IO, &h);
        const uint64_t took = now_ms() - t0;
        emit("%s ctl=%d ret=%d errno=%s", cases[i].name, c, rc, err_name(rc, errno));
        if (rc == 0 && cases[i].outcome_varies) {
            emit(" ended=%s", took < cases[i].delay_ms ? "before_delay" : "after_delay");
        } else if (rc == 0) {
            emit(" status=%02x host=%02x driver=%02x resid=%d ended=%s data=", h.status,
                 h.host_status, h.driver_status, h.resid,
                 took < cases[i].delay_ms ? "before_delay" : "after_delay");
            hex(tag, 4);
        }
        emit("\n");
        memset(tag, 0xEE, sizeof(tag));
        fill_hdr(&h, cdb, 16, SG_DXFER_FROM_DEV, tag, 4, sense, 20000);
        rc = ioctl(fd, SG_IO, &h);
        emit("%s_next ret=%d status=%02x host=%02x data=", cases[i].name, rc, h.status,
             h.host_status);
        hex(tag, 4);
        emit("\n");
    }
    /* a DATA-OUT that times out: its resid, what the SCSI device's I/O
     * counters count of it, and what the device holds after */
    static uint8_t before[16], after[16];
    for (int i = 0; i < 16; ++i) before[i] = (uint8_t)(0xA0 + i), after[i] = (uint8_t)(0x50 + i);
    sg_io_hdr_t h;
    write_memory(fd, 0x20003000, before, 16, 20000, &h);
    unsigned long before_cnt[4], after_cnt[4];
    io_counters(before_cnt);
    int c = ctl("fault delay=4000000 on=memwrite count=1");
    errno = 0;
    int rc = write_memory(fd, 0x20003000, after, 16, 1000, &h);
    io_counters(after_cnt);
    emit("timeout_data_out ctl=%d ret=%d errno=%s", c, rc, err_name(rc, errno));
    if (rc == 0) {
        emit(" status=%02x host=%02x driver=%02x resid=%d info=%x", h.status, h.host_status,
             h.driver_status, h.resid, h.info);
    }
    emit("\n");
    emit("timeout_data_out_counters");
    static const char* const kNames[4] = {"iorequest", "iodone", "ioerr", "iotmo"};
    for (int i = 0; i < 4; ++i) emit(" %s=+%lu", kNames[i], after_cnt[i] - before_cnt[i]);
    emit("\n");
    struct req r;
    memset(&r, 0, sizeof(r));
    r.name = "timeout_data_out_memory_after", r.mx_sb_len = -1;
    vendor(r.cdb, 0xC3, 0x20003000, 16, 0, 0), r.cdb_len = 16, r.dir = SG_DXFER_FROM_DEV;
    r.len = 16;
    sg(fd, &r);
}

/* ---- unplug ---- */

struct in_flight {
    int fd, rc, err;
    sg_io_hdr_t h;
    uint8_t tag[4], sense[32], cdb[16];
};

static void* in_flight_run(void* arg) {
    struct in_flight* f = arg;
    vendor(f->cdb, 0xC5, 0, 4, 0xFF, 0x02);
    memset(f->tag, 0xEE, sizeof(f->tag));
    fill_hdr(&f->h, f->cdb, 16, SG_DXFER_FROM_DEV, f->tag, 4, f->sense, 20000);
    errno = 0;
    f->rc = ioctl(f->fd, SG_IO, &f->h);
    f->err = errno;
    return NULL;
}

static void unplug_pass(void) {
    int a = open_node(O_RDWR | O_NONBLOCK);
    int b = open_node(O_RDWR | O_NONBLOCK);
    if (a < 0 || b < 0) {
        emit("unplug_open ret=-1 errno=%s\n", strerrorname_np(errno));
        return;
    }
    /* a command that the device holds when it goes */
    int c = ctl("fault delay=3000000 on=tag count=1");
    struct in_flight f;
    memset(&f, 0, sizeof(f));
    f.fd = a;
    pthread_t t;
    pthread_create(&t, NULL, in_flight_run, &f);
    usleep(300000);
    int u = ctl("unplug forever");
    pthread_join(t, NULL);
    /* It fails either way: completed with DID_ERROR (its resid varies with
     * the moment of the unplug) or, when the driver sees the device go
     * first, with ENODEV. */
    const int failed = (f.rc == 0 && f.h.host_status == 0x07) || (f.rc < 0 && f.err == ENODEV);
    emit("unplug_in_flight ctl=%d unplug=%d failed=%d", c, u, failed);
    if (!failed) {
        emit(" ret=%d errno=%s status=%02x host=%02x", f.rc, err_name(f.rc, f.err), f.h.status,
             f.h.host_status);
    }
    emit("\n");
    /* the kernel may complete some more with DID_ERROR while it takes the
     * device down; then every request fails */
    int err = 0, clean = 1, tries = 0;
    for (; tries < 500; ++tries) {
        uint8_t tur[6] = {0};
        sg_io_hdr_t h;
        fill_hdr(&h, tur, 6, SG_DXFER_NONE, NULL, 0, f.sense, 20000);
        if (ioctl(b, SG_IO, &h) < 0) {
            err = errno;
            break;
        }
        clean &= h.host_status == 0x07;
        usleep(10000);
    }
    emit("unplug_then errno=%s clean=%d\n", err ? strerrorname_np(err) : "none", clean);
    struct pollfd p = {b, POLLIN | POLLOUT, 0};
    int n = poll(&p, 1, 0);
    emit("unplug_poll ret=%d revents=%x\n", n, p.revents);
    int_ioctl(b, "unplug_SG_EMULATED_HOST", SG_EMULATED_HOST);
    {
        struct sg_scsi_id id;
        errno = 0;
        int rc = ioctl(b, SG_GET_SCSI_ID, &id);
        emit("unplug_SG_GET_SCSI_ID ret=%d errno=%s\n", rc, err_name(rc, errno));
        int idlun[2];
        errno = 0;
        rc = ioctl(b, SCSI_IOCTL_GET_IDLUN, idlun);
        emit("unplug_SCSI_IOCTL_GET_IDLUN ret=%d errno=%s\n", rc, err_name(rc, errno));
        errno = 0;
        rc = ioctl(b, SCSI_IOCTL_GET_BUS_NUMBER, idlun);
        emit("unplug_SCSI_IOCTL_GET_BUS_NUMBER ret=%d errno=%s\n", rc, err_name(rc, errno));
    }
    int_ioctl(b, "unplug_SG_GET_VERSION_NUM", SG_GET_VERSION_NUM);
    int_ioctl(b, "unplug_SG_GET_NUM_WAITING", SG_GET_NUM_WAITING);
    write_case(b, "unplug_write", inquiry_hdr(0, 0), sizeof(sg_io_hdr_t));
    read_case(b, "unplug_read_nonblock", -1);
    fcntl(b, F_SETFL, 0);
    {
        sg_io_hdr_t back;
        errno = 0;
        ssize_t r = bounded_read(b, &back, sizeof(back));
        emit("unplug_read_blocking ret=%zd errno=%s\n", r, err_name((int)r, errno));
    }
    close(a);
    close(b);
}

/* The node on port `port`, -1 if none. */
static int sg_of_port(int port) {
    DIR* d = opendir("/sys/class/scsi_generic");
    if (!d) return -1;
    int found = -1;
    char want[32];
    // The slash at the end keeps port 1 from matching dummy_hcd.10.
    snprintf(want, sizeof(want), "dummy_hcd.%d/", port);
    struct dirent* e;
    while ((e = readdir(d))) {
        if (strncmp(e->d_name, "sg", 2) != 0) continue;
        char link[300], path[PATH_MAX];
        snprintf(link, sizeof(link), "/sys/class/scsi_generic/%s/device", e->d_name);
        // The search goes on after a match, so with several nodes on one port the one readdir
        // lists last is returned.
        if (realpath(link, path) && strstr(path, want)) found = atoi(e->d_name + 2);
    }
    closedir(d);
    return found;
}

static const char* pass_name = "probe"; /* of the verdict line: "disk" with --sysfs */

static int compare(const char* expected, const char* source) {
    const char* a = expected;
    const char* b = out;
    int line = 1, bad = 0;
    while (*a || *b) {
        const char* ae = strchr(a, '\n');
        const char* be = strchr(b, '\n');
        size_t an = ae ? (size_t)(ae - a) : strlen(a);
        size_t bn = be ? (size_t)(be - b) : strlen(b);
        if (an != bn || memcmp(a, b, an) != 0) {
            if (bad++ < 20) {
                fprintf(stdout,
                        "  probe line %d differs from %s:\n    expected %.*s\n    got      %.*s\n",
                        line, source, (int)an, a, (int)bn, b);
            }
        }
        a = ae ? ae + 1 : a + an;
        b = be ? be + 1 : b + bn;
        ++line;
    }
    if (bad) {
        printf("TQVM FAIL %s: %d line(s) differ from %s\n", pass_name, bad, source);
    } else {
        printf("TQVM PASS %s\n", pass_name);
    }
    return bad ? 1 : 0;
}

#ifdef TQPROBE_BUILTIN_REFERENCE
/* The reference of the kernel this runs on: i386, or amd64 for a 64-bit
 * or (through the compat layer) a 32-bit program. */
static const char* reference_name(void) {
    struct utsname u;
    if (uname(&u) != 0 || strcmp(u.machine, "x86_64") != 0) return "i386";
    return sizeof(void*) == 8 ? "amd64" : "amd64_compat";
}
#endif

/* The output, and its comparison with FILE (--expect) or with the
 * reference built in (--expect-builtin; `disk`: of the sysfs-only pass). */
static int finish(int builtin, const char* expect, int disk) {
    (void)disk;
    if (builtin) {
#ifdef TQPROBE_BUILTIN_REFERENCE
        /* the output on the console, each line marked, for a new reference */
        for (const char* line = out; *line;) {
            const char* end = strchr(line, '\n');
            int n = end ? (int)(end - line) : (int)strlen(line);
            printf("TQVM %s %.*s\n", disk ? "DISK" : "PROBE", n, line);
            line += n + (end != NULL);
        }
        const char* which = reference_name();
        const int amd64 = strncmp(which, "amd64", 5) == 0;
        const int compat = amd64 && which[5] == '_';
        const char* ref = disk && amd64 ? kDiskReferenceAmd64
                          : disk        ? kDiskReference
                          : compat      ? kReferenceAmd64Compat
                          : amd64       ? kReferenceAmd64
                                        : kReference;
        char source[64];
        snprintf(source, sizeof(source), "the kernel reference (%s)", which);
        return compare(ref, source);
#else
        fprintf(stderr, "probe: built without a reference\n");
        return 2;
#endif
    }
    fputs(out, stdout);
    if (expect) {
        FILE* f = fopen(expect, "re");
        static char text[1 << 18];
        size_t n = f ? fread(text, 1, sizeof(text) - 1, f) : 0;
        if (f) fclose(f);
        text[n] = '\0';
        return compare(text, expect);
    }
    return 0;
}

int main(int argc, char** argv) {
    int port = 0;
    const char* expect = NULL;
    int builtin = 0;
    int sysfs_only = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--inherited") == 0 && i + 1 < argc) {
            /* started by descriptors() with the node open as this descriptor */
            char line[256];
            inherited_line(atoi(argv[i + 1]), line, sizeof(line));
            printf("%s\n", line);
            return 0;
        } else if (strcmp(argv[i], "--ctl") == 0 && i + 1 < argc) {
            ctl_command = argv[++i];
        } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--sg") == 0 && i + 1 < argc) {
            sg_index = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--expect") == 0 && i + 1 < argc) {
            expect = argv[++i];
        } else if (strcmp(argv[i], "--expect-builtin") == 0) {
            builtin = 1;
        } else if (strcmp(argv[i], "--sysfs") == 0) {
            sysfs_only = 1;
        } else {
            fprintf(stderr,
                    "usage: probe [--port K | --sg N] [--sysfs] [--ctl COMMAND] [--expect FILE | "
                    "--expect-builtin]\n");
            return 2;
        }
    }
    if (sg_index < 0) sg_index = sg_of_port(port);
    if (sg_index < 0) {
        printf("TQVM FAIL probe: no sg node on port %d\n", port);
        return 1;
    }
    snprintf(node, sizeof(node), "/dev/sg%d", sg_index);
    if (sysfs_only) {
        /* a node of another driver (scsi_debug): the tree only */
        pass_name = "disk";
        sysfs();
        sysfs_tree();
        return finish(builtin, expect, 1);
    }
    int fd = open_node(O_RDWR);
    if (fd < 0) {
        printf("TQVM FAIL probe: cannot open %s: %s\n", node, strerror(errno));
        return 1;
    }
    requests(fd);
    ioctls(fd);
    edges(fd);
    other_ioctls(fd);
    async();
    queue();
    descriptors("/proc/self/exe");
    sysfs();
    sysfs_tree();
    opens(fd);
    if (ctl_command) {
        fd = open_node(O_RDWR);
        if (fd >= 0) {
            timeouts(fd);
            close(fd);
        }
        unplug_pass();
    }

    return finish(builtin, expect, 0);
}
