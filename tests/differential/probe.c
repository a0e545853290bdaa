// SPDX-License-Identifier: MIT
/*
 * The sg probe: sends a fixed table of requests to one sg node and prints
 * every result field, one line per case, so that two stacks (the kernel's
 * drivers and the simulator) can be compared field by field.
 *
 *   probe [--port K | --sg N] [--expect FILE]
 *
 * --port K picks the node whose sysfs path runs through dummy_hcd.K (the
 * system tier's emulated ports, and the simulator's USB tree); --sg N a
 * node by index (default: port 0). With --expect the output is also
 * compared line by line with FILE and the result is reported as
 * "TQVM PASS probe" or "TQVM FAIL probe: ..." (exit status 0 or 1); a
 * build with TQPROBE_BUILTIN_REFERENCE compares with the reference it
 * carries when given --expect-builtin.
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
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifndef SG_FLAG_MMAP_IO
// The sections run one after another on a single node and append their text to one static buffer,
// out, through emit(). requests() comes first because it needs the fresh device and the
// descriptor's initial settings, which ioctls() then changes. async() opens and closes a
// descriptor of its own, sysfs() only reads, and opens() comes last because it closes the main
// descriptor. Only then does main() print the buffer and, if asked, pass it to compare(), whose
// result becomes the exit status.
#define SG_FLAG_MMAP_IO 4
#endif
#ifndef SG_GET_ACCESS_COUNT
// These fallbacks take effect only where the installed sg header lacks the name, so a definition
// in the header wins.
#define SG_GET_ACCESS_COUNT 0x2289
#endif
#ifndef SG_DXFER_UNKNOWN
#define SG_DXFER_UNKNOWN (-5)
#endif
#define SCSI_IOCTL_GET_IDLUN 0x5382
#define SCSI_IOCTL_GET_BUS_NUMBER 0x5386
// The value of BLKSECTGET in linux/fs.h, _IO(0x12, 103): 0x12 in the high byte and 103 = 0x67 in
// the low byte give 0x1267.
#define BLKSECTGET_REQ 0x1267

#ifdef TQPROBE_BUILTIN_REFERENCE
#include "probe_reference.h" /* static const char kReference[] */
#endif

// Holds one terminated string of at most 65535 characters; compare() and the printing in main()
// rely on the terminator that vsnprintf writes after each piece.
static char out[1 << 16];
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
// Negative means not chosen yet; main() sets it before any section builds a path from it.
static int sg_index = -1;

/* ---- sg requests ---- */

struct req {
    const char* name;
    uint8_t cdb[32];
    int cdb_len;
    int dir;
    uint32_t len;    /* dxfer_len */
    uint32_t buffer; /* bytes of the caller's buffer (>= len), filled with 0xEE */
    // The default is -1 and not 0, because a sense length of 0 is a case of its own in the table.
    int mx_sb_len;   /* -1: 32 */
    int null_sbp;    /* sbp NULL */
    int null_dxferp; /* dxferp NULL */
    unsigned flags;
    int interface_id; /* 0: 'S' */
    unsigned timeout; /* 0: 20000 */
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

/* Prints the result fields of one SG_IO on `fd`. */
static void sg(int fd, const struct req* r) {
    // Static because 256 KiB is a lot for a stack. The length of a request is not checked against
    // it here, so it must hold the longest case in the table, 256 * 512 = 131072 bytes.
    static uint8_t buf[256 * 1024];
    uint8_t sense[64];
    // The fill is renewed for each request, so bytes that nobody wrote show up as ee instead of as
    // data from the case before.
    memset(buf, 0xEE, sizeof(buf));
    memset(sense, 0xEE, sizeof(sense));
    sg_io_hdr_t h;
    memset(&h, 0, sizeof(h));
    uint8_t cdb[32];
    // All 32 bytes are copied whatever cdb_len says, so a case with an odd length still points at
    // initialised bytes.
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
    errno = 0;
    int rc = ioctl(fd, SG_IO, &h);
    // Saved at once, because the calls made while formatting the line may change errno.
    int err = rc < 0 ? errno : 0;
    emit("%s ret=%d errno=%s", r->name, rc, rc < 0 ? strerrorname_np(err) : "0");
    // After a failed ioctl the header carries no result to compare, so the line ends with the
    // errno.
    if (rc == 0) {
        emit(
            " status=%02x masked=%02x msg=%02x host=%02x driver=%02x sb_len_wr=%u resid=%d info=%x",
            h.status, h.masked_status, h.msg_status, h.host_status, h.driver_status, h.sb_len_wr,
            h.resid, h.info);
        emit(" sense=");
        // Prints only the bytes reported as written, and never reads past the local array.
        hex(sense, h.sb_len_wr <= 64 ? h.sb_len_wr : 64);
        // Shows the full requested length, not just the delivered part, so the tail of a short
        // transfer is compared too.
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
    // Without a descriptor the whole section shrinks to this one line, which a comparison then
    // reports as a difference.
    if (fd < 0) {
        emit("async_open ret=-1 errno=%s\n", strerrorname_np(errno));
        return;
    }
    static uint8_t data[36];
    uint8_t sense[32];
    // An INQUIRY whose allocation length, 36, equals the size of the data buffer, so command and
    // transfer length agree.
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
    // An arbitrary mark: the read below prints the pack_id it gets back, which ties the response
    // to this request.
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
    // Waits up to five seconds for the response, so that the count and the read below see a
    // finished request and do not depend on timing.
    int n = poll(&p, 1, 5000);
    emit("async_poll ret=%d revents=%x\n", n, p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP));
    int waiting = -1;
    // Must come before the read, which takes the response off the queue.
    ioctl(fd, SG_GET_NUM_WAITING, &waiting);
    emit("async_num_waiting value=%d\n", waiting);
    sg_io_hdr_t back;
    // A separate, cleared header, so that the fields printed below come from the read and not from
    // the header that was submitted.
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
    // The only response has already been taken, so this shows how the driver answers a read with
    // nothing queued.
    r = read(fd, &back, sizeof(back));
    emit("async_read_empty ret=%zd errno=%s\n", r, r < 0 ? strerrorname_np(errno) : "0");
    /* a short header */
    errno = 0;
    // Only the first 20 bytes of the header are offered, fewer than sizeof(sg_io_hdr_t).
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

static void list_dir(const char* key, const char* dir) {
    DIR* d = opendir(dir);
    // The key goes out before the check, so a missing directory still has its line and the lines
    // after it stay aligned in a comparison.
    emit("%s", key);
    if (!d) {
        emit(" missing\n");
        return;
    }
    char* names[256];
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)) && n < 256) {
        if (e->d_name[0] == '.') continue;
        /* host numbers follow the probe order */
        int h = -1, end = 0;
        // %n stores how many characters were read and is not counted in the result of 1. The test
        // for the terminator there makes the whole name match: "host5" becomes "hostH", while
        // "host5x" is kept as it is.
        if (sscanf(e->d_name, "host%d%n", &h, &end) == 1 && e->d_name[end] == '\0') {
            names[n++] = strdup("hostH");
        } else {
            // Copied because a later readdir may overwrite the entry; the copies are freed as they
            // are printed.
            names[n++] = strdup(e->d_name);
        }
    }
    closedir(d);
    // readdir gives no fixed order, so without sorting the same directory could print differently
    // on two systems.
    qsort(names, (size_t)n, sizeof(names[0]), cmp_names);
    emit(" ");
    for (int i = 0; i < n; ++i) {
        emit("%s%s", i ? "," : "", names[i]);
        free(names[i]);
    }
    emit("\n");
}

static void attr(const char* dir, const char* name) {
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE* f = fopen(path, "re");
    if (!f) {
        emit("  %s=missing", name);
        return;
    }
    uint8_t text[256];
    size_t n = fread(text, 1, sizeof(text), f);
    fclose(f);
    emit(" %s=", name);
    // sysfs text usually ends in a newline; one is dropped so that it does not force the hex form
    // below.
    if (n > 0 && text[n - 1] == '\n') --n;
    int plain = 1;
    // A space does not count as plain, since it would split the value in a line of key=value
    // fields. "a b" is printed as x612062, "ab" as ab, and an empty attribute as nothing after the
    // equals sign.
    for (size_t i = 0; i < n; ++i) plain &= text[i] > 0x20 && text[i] < 0x7F;
    if (plain) {
        emit("%.*s", (int)n, (const char*)text);
    } else {
        emit("x");
        hex(text, n);
    }
}

static void sysfs(void) {
    char cls[96], path[PATH_MAX + 64], scsi[PATH_MAX], usb[PATH_MAX];
    snprintf(cls, sizeof(cls), "/sys/class/scsi_generic/sg%d", sg_index);
    struct stat st;
    // lstat looks at the entry itself; stat would follow the link and could never report a
    // symlink.
    emit("sysfs_class_entry symlink=%d", lstat(cls, &st) == 0 && S_ISLNK(st.st_mode));
    snprintf(path, sizeof(path), "%s/device", cls);
    emit(" device_symlink=%d", lstat(path, &st) == 0 && S_ISLNK(st.st_mode));
    snprintf(path, sizeof(path), "%s/dev", cls);
    FILE* f = fopen(path, "re");
    unsigned major_n = 0, minor_n = 0;
    if (f) {
        // Both numbers must be read, otherwise the major is reported as 0.
        if (fscanf(f, "%u:%u", &major_n, &minor_n) != 2) major_n = 0;
        fclose(f);
    }
    emit(" dev_major=%u dev_minor_is_index=%d", major_n, (int)minor_n == sg_index);
    // Looks at the node in /dev, to be compared with what sysfs says about the same index. If it
    // is missing, these fields are left out of the line.
    if (stat(node, &st) == 0) {
        emit(" node_chr=%d node_major=%u node_minor_is_index=%d node_mode=%o", S_ISCHR(st.st_mode),
             major(st.st_rdev), (int)minor(st.st_rdev) == sg_index, st.st_mode & 0777);
    }
    emit("\n");
    // Built again because path has been reused for the dev attribute. From here on the resolved
    // directory in scsi is used, since going up with ".." must start from the real place in the
    // device tree.
    snprintf(path, sizeof(path), "%s/device", cls);
    if (!realpath(path, scsi)) {
        emit("sysfs_scsi_device missing\n");
        return;
    }
    /* the path's shape, without the numbers that depend on probe order */
    const char* p = strstr(scsi, "/usb");
    emit("sysfs_path_shape %s\n",
         p && strstr(scsi, "/devices/platform/dummy_hcd.") ? "usb" : "other");
    list_dir("sysfs_scsi_device_entries", scsi);
    emit("sysfs_scsi_device");
    const char* names[] = {"vendor",     "model",      "rev",           "type",
                           "state",      "timeout",    "eh_timeout",    "queue_depth",
                           "queue_type", "scsi_level", "max_sectors",   "device_blocked",
                           "inquiry",    "modalias",   "iocounterbits", "dh_state"};
    // An attribute that does not exist is printed as missing, so the line keeps the same fields in
    // the same order on both stacks.
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) attr(scsi, names[i]);
    emit("\n");
    snprintf(path, sizeof(path), "%s/block", scsi);
    emit("sysfs_block exists=%d\n", stat(path, &st) == 0);
    // Four levels up lead from the SCSI device over its target, host and USB interface to the USB
    // device: from 1-1/1-1:1.0/host3/target3:0:0/3:0:0:0 to 1-1.
    snprintf(path, sizeof(path), "%s/../../../..", scsi);
    if (!realpath(path, usb)) return;
    list_dir("sysfs_usb_device_entries", usb);
    emit("sysfs_usb_device");
    const char* u[] = {"idVendor",
                       "idProduct",
                       "manufacturer",
                       "product",
                       "serial",
                       "speed",
                       "version",
                       "bDeviceClass",
                       "bNumInterfaces",
                       "bNumConfigurations",
                       "bConfigurationValue",
                       "maxchild",
                       "bMaxPacketSize0",
                       "removable",
                       "authorized",
                       "devpath"};
    for (size_t i = 0; i < sizeof(u) / sizeof(u[0]); ++i) attr(usb, u[i]);
    emit("\n");
    const char* base = strrchr(usb, '/');
    // base still has its slash, so for a device directory ending in /1-1 this appends /1-1:1.0,
    // the directory of interface 0 in configuration 1.
    snprintf(path, sizeof(path), "%s%s:1.0", usb, base ? base : "/x");
    list_dir("sysfs_usb_interface_entries", path);
    emit("sysfs_usb_interface");
    const char* in[] = {"bInterfaceClass",  "bInterfaceSubClass", "bInterfaceProtocol",
                        "bInterfaceNumber", "bAlternateSetting",  "bNumEndpoints",
                        "modalias"};
    for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); ++i) attr(path, in[i]);
    emit("\n");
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

// Walks both texts line by line without copying them and returns the exit status, 0 for equal and
// 1 for different. Lines are matched by number only, so one extra line makes the following ones
// differ too.
static int compare(const char* expected, const char* source) {
    const char* a = expected;
    const char* b = out;
    int line = 1, bad = 0;
    // Goes on until both texts have ended; where one is shorter, its side counts as an empty line.
    while (*a || *b) {
        const char* ae = strchr(a, '\n');
        const char* be = strchr(b, '\n');
        size_t an = ae ? (size_t)(ae - a) : strlen(a);
        size_t bn = be ? (size_t)(be - b) : strlen(b);
        // The lengths are compared first, so memcmp never reads past the shorter line.
        if (an != bn || memcmp(a, b, an) != 0) {
            // Only the first 20 differences are printed, but each one is counted for the verdict.
            if (bad++ < 20) {
                fprintf(stdout,
                        "  probe line %d differs from %s:\n    expected %.*s\n    got      %.*s\n",
                        line, source, (int)an, a, (int)bn, b);
            }
        }
        // Steps over the newline, or onto the terminator when the last line has none, where this
        // side then stays.
        a = ae ? ae + 1 : a + an;
        b = be ? be + 1 : b + bn;
        ++line;
    }
    if (bad) {
        printf("TQVM FAIL probe: %d line(s) differ from %s\n", bad, source);
    } else {
        printf("TQVM PASS probe\n");
    }
    return bad ? 1 : 0;
}

int main(int argc, char** argv) {
    int port = 0;
    const char* expect = NULL;
    int builtin = 0;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but comes last fails this test and the ones below, and ends
        // in the usage message.
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--sg") == 0 && i + 1 < argc) {
            sg_index = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--expect") == 0 && i + 1 < argc) {
            expect = argv[++i];
        } else if (strcmp(argv[i], "--expect-builtin") == 0) {
            builtin = 1;
        } else {
            fprintf(stderr,
                    "usage: probe [--port K | --sg N] [--expect FILE | --expect-builtin]\n");
            return 2;
        }
    }
    // A node given with --sg wins; the port is looked up only when there is none.
    if (sg_index < 0) sg_index = sg_of_port(port);
    if (sg_index < 0) {
        printf("TQVM FAIL probe: no sg node on port %d\n", port);
        return 1;
    }
    snprintf(node, sizeof(node), "/dev/sg%d", sg_index);
    int fd = open_node(O_RDWR);
    if (fd < 0) {
        printf("TQVM FAIL probe: cannot open %s: %s\n", node, strerror(errno));
        return 1;
    }
    requests(fd);
    ioctls(fd);
    async();
    sysfs();
    // Closes fd, so nothing after this line may use it.
    opens(fd);

    // Returns in either build, so a file given with --expect is not looked at when both options
    // are used.
    if (builtin) {
#ifdef TQPROBE_BUILTIN_REFERENCE
        /* the output on the console, each line marked, for a new reference */
        for (const char* line = out; *line;) {
            const char* end = strchr(line, '\n');
            int n = end ? (int)(end - line) : (int)strlen(line);
            printf("TQVM PROBE %.*s\n", n, line);
            line += n + (end != NULL);
        }
        return compare(kReference, "the kernel reference");
#else
        fprintf(stderr, "probe: built without a reference\n");
        return 2;
#endif
    }
    // The output is printed before any verdict. Without --expect it is all that goes to stdout, so
    // it can be saved and used as FILE later.
    fputs(out, stdout);
    if (expect) {
        FILE* f = fopen(expect, "re");
        static char text[1 << 16];
        // A file that cannot be opened reads as empty, so the comparison fails instead of passing
        // unnoticed. One byte is kept back for the terminator.
        size_t n = f ? fread(text, 1, sizeof(text) - 1, f) : 0;
        if (f) fclose(f);
        text[n] = '\0';
        return compare(text, expect);
    }
    return 0;
}
