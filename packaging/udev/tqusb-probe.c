/* SPDX-License-Identifier: MIT */
/*
 * tqusb-probe: tells udev whether a SCSI generic node belongs to a TQ-family
 * device. The udev rule runs it as IMPORT{program} for the sg nodes of USB
 * mass-storage devices only; it sends the tag query (the same command block
 * the library sends), and when the device answers "TQMB" it prints
 *
 *     TQUSB_DEVICE=1
 *
 * and nothing otherwise. It always exits 0, so that a device of another
 * kind costs udev nothing but one short command. The request waits at most
 * two seconds: a device that does not answer in that time is left alone,
 * and udev's worker is never held for long.
 *
 *     tqusb-probe /dev/sgN
 */
#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define PROBE_TIMEOUT_MS 2000
#define LOWEST_DRIVER_VERSION 30000

int main(int argc, char** argv) {
    if (argc != 2 || strncmp(argv[1], "/dev/sg", 7) != 0) {
        fprintf(stderr, "usage: tqusb-probe /dev/sgN\n");
        return 2;
    }
    /* O_NONBLOCK: the sg driver lets an open beside an O_EXCL holder sleep
     * until the holder lets go, and udev's worker with it; with the flag the
     * open fails at once (EBUSY). SG_IO waits for its command all the same. */
    int fd = open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    int version = 0;
    if (ioctl(fd, SG_GET_VERSION_NUM, &version) < 0 || version < LOWEST_DRIVER_VERSION) {
        close(fd);
        return 0;
    }
    unsigned char cdb[16] = {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0};
    unsigned char tag[4] = {0, 0, 0, 0};
    unsigned char sense[32];
    sg_io_hdr_t io;
    memset(&io, 0, sizeof io);
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof cdb;
    io.mx_sb_len = sizeof sense;
    io.dxfer_len = sizeof tag;
    io.dxferp = tag;
    io.cmdp = cdb;
    io.sbp = sense;
    io.timeout = PROBE_TIMEOUT_MS;
    int rc = ioctl(fd, SG_IO, &io);
    close(fd);
    /* Only a command that completed cleanly with all four bytes counts. */
    if (rc < 0 || io.status != 0 || io.host_status != 0 || (io.driver_status & 0x0F) != 0 ||
        io.resid != 0 || memcmp(tag, "TQMB", 4) != 0) {
        return 0;
    }
    printf("TQUSB_DEVICE=1\n");
    return fflush(stdout) == 0 ? 0 : 1;
}
