// SPDX-License-Identifier: MIT
/* A client built as Debian builds its packages (-O2 -D_FORTIFY_SOURCE=2;
 * the 32-bit one also with a 64-bit off_t and time_t), so that it reaches
 * the C library through the checking entry points: __open_2 or __open64_2,
 * __openat_2, __realpath_chk, __readlink_chk, __readlinkat_chk, __read_chk,
 * __poll_chk, and __fstat64_time64 on i386. fortified.sh checks that the
 * build really calls them. The lengths come from argc so that the compiler
 * cannot prove them safe and call the plain functions instead.
 *
 *   fortified_client       walks sg0's sysfs entries, opens /dev/sg0, sends
 *                          the tag query through write(), poll() and read(),
 *                          and prints "ok" (exit 0), else what failed (1)
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#if !defined(_FORTIFY_SOURCE) || _FORTIFY_SOURCE < 2 || !defined(__OPTIMIZE__)
#error "fortified_client.c is built with -O2 -D_FORTIFY_SOURCE=2"
#endif

static int fail(const char* what) {
    printf("%s: %s\n", what, errno ? strerror(errno) : "wrong answer");
    return 1;
}

static int starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

int main(int argc, char** argv) {
    (void)argv;
    const size_t extra = (size_t)(argc - 1); /* 0, but not to the compiler */

    /* The walk from a node to its USB device, as the library's rescan and
     * the tool's identity columns make it. */
    char real[PATH_MAX];
    errno = 0;
    if (!realpath("/sys/class/scsi_generic/sg0/device", real)) return fail("realpath");
    if (!starts_with(real, "/sys/devices/platform/dummy_hcd.")) {
        printf("realpath: %s is not the simulated device's directory\n", real);
        return 1;
    }
    char link[PATH_MAX];
    ssize_t n = readlink("/sys/class/scsi_generic/sg0", link, sizeof(link) - 1 - extra);
    if (n <= 0) return fail("readlink");
    link[n] = '\0';
    if (!starts_with(link, "../../devices/platform/dummy_hcd.")) {
        printf("readlink: %s is not the simulated link\n", link);
        return 1;
    }
    n = readlinkat(AT_FDCWD, "/sys/class/scsi_generic/sg0", link, sizeof(link) - 1 - extra);
    if (n <= 0 || strncmp(link, "../../devices/", 14) != 0) return fail("readlinkat");

    /* The node itself, with flags the compiler cannot see. */
    int flags = O_RDWR | (int)extra;
    int fd = open("/dev/sg0", flags);
    if (fd < 0) return fail("open /dev/sg0");
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != 21) {
        return fail("fstat of /dev/sg0");
    }
    int at = openat(AT_FDCWD, "/dev/sg0", flags);
    if (at < 0) return fail("openat /dev/sg0");
    close(at);

    /* The tag query through the asynchronous interface. */
    unsigned char cdb[16] = {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 4, 0xFF, 0x02, 0, 0, 0, 0};
    unsigned char tag[4] = {0};
    unsigned char sense[32];
    sg_io_hdr_t h;
    memset(&h, 0, sizeof(h));
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.cmd_len = sizeof(cdb);
    h.cmdp = cdb;
    h.dxfer_len = sizeof(tag);
    h.dxferp = tag;
    h.mx_sb_len = sizeof(sense);
    h.sbp = sense;
    h.timeout = 20000;
    /* a 64-bit kernel takes its own header size, also from a 32-bit program */
    unsigned char padded[128];
    memset(padded, 0, sizeof(padded));
    memcpy(padded, &h, sizeof(h));
    const size_t size = sizeof(h) < 88 ? 88 : sizeof(h);
    if (write(fd, padded, size) != (ssize_t)size) return fail("write of the request");
    struct pollfd p[2] = {{fd, POLLIN, 0}, {-1, 0, 0}};
    if (poll(p, 1 + extra, 5000) != 1 || !(p[0].revents & POLLIN)) return fail("poll");
    sg_io_hdr_t reply;
    memset(&reply, 0, sizeof(reply));
    if (read(fd, &reply, sizeof(reply) - extra) != (ssize_t)sizeof(reply)) return fail("read");
    if (reply.status != 0 || reply.host_status != 0 || memcmp(tag, "TQMB", 4) != 0) {
        errno = 0;
        return fail("tag query");
    }
    close(fd);
    printf("ok\n");
    return 0;
}
