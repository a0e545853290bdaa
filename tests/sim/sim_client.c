// SPDX-License-Identifier: MIT
/* A small client of the simulated devices, built for i386 and x86_64, so
 * that tests can mix 32-bit and 64-bit processes on one device and hand
 * descriptors across exec. Talks raw SG_IO, as any sg client does.
 *
 *   sim_client tag SG                    print the 4 tag bytes
 *   sim_client write SG ADDR HEXBYTES    memory write
 *   sim_client read SG ADDR LEN          memory read, printed in hex
 *   sim_client fdread FD ADDR LEN        memory read on an inherited descriptor
 *   sim_client lockloop SG N             N times: lock (until granted), unlock
 *   sim_client trace TEXT                append TEXT to /tmp/DrvLog/ZOLT.txt
 *   sim_client open SG MODE MS           open /dev/sgSG (MODE: plain, excl, plain-nb or
 *                                        excl-nb), print "open" or the errno name, hold
 *                                        it MS milliseconds, close
 * Exit status 0 on success; 1 with a message otherwise.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int sg_cmd(int fd, uint8_t op, uint32_t addr, uint32_t len, uint8_t p0, uint8_t p1, int dir,
                  uint8_t* data) {
    uint8_t cdb[16] = {op,        0x07,      addr >> 24, addr >> 16, addr >> 8, addr,
                       len >> 24, len >> 16, len >> 8,   len,        p0,        p1,
                       0,         0,         0,          0};
    uint8_t sense[32];
    sg_io_hdr_t h;
    memset(&h, 0, sizeof(h));
    h.interface_id = 'S';
    h.dxfer_direction = dir;
    h.cmd_len = 16;
    h.mx_sb_len = sizeof(sense);
    h.dxfer_len = len;
    h.dxferp = data;
    h.cmdp = cdb;
    h.sbp = sense;
    h.timeout = 20000;
    if (ioctl(fd, SG_IO, &h) < 0) {
        fprintf(stderr, "sim_client: SG_IO: %s\n", strerror(errno));
        return -1;
    }
    if (h.status != 0 || h.host_status != 0) {
        fprintf(stderr, "sim_client: status %02x host_status %02x\n", h.status, h.host_status);
        return -1;
    }
    return 0;
}

static int open_sg(const char* sg) {
    char path[64];
    snprintf(path, sizeof(path), "/dev/sg%s", sg);
    int fd = open(path, O_RDWR);
    if (fd < 0) fprintf(stderr, "sim_client: %s: %s\n", path, strerror(errno));
    return fd;
}

static int read_mem(int fd, uint32_t addr, uint32_t len) {
    uint8_t buf[4096];
    if (len > sizeof(buf) || sg_cmd(fd, 0xC3, addr, len, 0, 0, SG_DXFER_FROM_DEV, buf) != 0) {
        return 1;
    }
    for (uint32_t i = 0; i < len; ++i) printf("%02x", buf[i]);
    printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) return 1;
    const char* what = argv[1];
    if (strcmp(what, "trace") == 0) {
        FILE* f = fopen("/tmp/DrvLog/ZOLT.txt", "a");
        if (!f) return 1;
        fprintf(f, "%s\n", argv[2]);
        return fclose(f) == 0 ? 0 : 1;
    }
    if (strcmp(what, "open") == 0 && argc == 5) {
        const char* mode = argv[3];
        int flags = O_RDWR;
        if (strncmp(mode, "excl", 4) == 0) flags |= O_EXCL;
        if (strstr(mode, "-nb")) flags |= O_NONBLOCK;
        char path[64];
        snprintf(path, sizeof(path), "/dev/sg%s", argv[2]);
        int fd = open(path, flags);
        printf("%s\n", fd >= 0 ? "open" : strerrorname_np(errno));
        fflush(stdout);
        if (fd < 0) return 0;
        usleep((useconds_t)atoi(argv[4]) * 1000);
        close(fd);
        return 0;
    }
    if (strcmp(what, "fdread") == 0 && argc == 5) {
        return read_mem(atoi(argv[2]), strtoul(argv[3], NULL, 0), strtoul(argv[4], NULL, 0));
    }
    int fd = open_sg(argv[2]);
    if (fd < 0) return 1;
    if (strcmp(what, "tag") == 0) {
        uint8_t tag[4] = {0};
        if (sg_cmd(fd, 0xC5, 0, 4, 0xFF, 0x02, SG_DXFER_FROM_DEV, tag) != 0) return 1;
        printf("%.4s\n", (const char*)tag);
        return 0;
    }
    if (strcmp(what, "read") == 0 && argc == 5) {
        return read_mem(fd, strtoul(argv[3], NULL, 0), strtoul(argv[4], NULL, 0));
    }
    if (strcmp(what, "write") == 0 && argc == 5) {
        uint8_t buf[4096];
        size_t n = strlen(argv[4]) / 2;
        if (n > sizeof(buf)) return 1;
        for (size_t i = 0; i < n; ++i) {
            unsigned v;
            sscanf(argv[4] + 2 * i, "%2x", &v);
            buf[i] = (uint8_t)v;
        }
        return sg_cmd(fd, 0xC4, strtoul(argv[3], NULL, 0), n, 0, 0, SG_DXFER_TO_DEV, buf) ? 1 : 0;
    }
    if (strcmp(what, "lockloop") == 0 && argc == 4) {
        int n = atoi(argv[3]);
        for (int i = 0; i < n; ++i) {
            uint8_t st[16];
            do {
                memset(st, 0, sizeof(st));
                if (sg_cmd(fd, 0xC5, 0, 16, 0xFF, 0x05, SG_DXFER_FROM_DEV, st) != 0) return 1;
            } while (st[8] == 0);
            memset(st, 0, sizeof(st));
            if (sg_cmd(fd, 0xC5, 0, 16, 0xFF, 0x06, SG_DXFER_FROM_DEV, st) != 0) return 1;
        }
        return 0;
    }
    fprintf(stderr, "sim_client: unknown request %s\n", what);
    return 1;
}
