/* SPDX-License-Identifier: MIT */
/*
 * tqusb-probe: tells udev whether a SCSI generic node belongs to a TQ-family
 * device. The udev rule runs it as IMPORT{program} for the sg nodes of USB
 * mass-storage devices only; it sends the tag query (the same command block
 * the library sends), and when the device answers "TQMB" it prints
 *
 *     TQUSB_DEVICE=1
 *     TQUSB_SERIAL=TQ0000000001
 *     TQUSB_USB_PATH=1-4.2
 *
 * (the USB serial as a name, tqusb_name_part(), and the USB path, as sysfs
 * shows them above the node; each only when there is one; the rule makes
 * the links /dev/tqusb/by-serial/ and /dev/tqusb/by-path/ of them) and
 * nothing otherwise. It always exits 0, so that a device of another
 * kind costs udev nothing but one short command. The request waits at most
 * two seconds: a device that does not answer in that time is left alone,
 * and udev's worker is never held for long.
 *
 *     tqusb-probe /dev/sgN
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tqusb_stable_names.h"

#define PROBE_TIMEOUT_MS 2000
#define LOWEST_DRIVER_VERSION 30000

/* The USB device above the node: the first directory up from its SCSI
 * device that has idVendor; its name is the USB path. 0 when there is
 * none (the node is not on USB). */
static int usb_device_dir(const char* node, char* dir, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/sys/class/scsi_generic/%s/device", node + 5);
    char resolved[PATH_MAX];
    if (realpath(link, resolved) == NULL) return 0;
    for (int up = 0; up < 16; ++up) {
        char* slash = strrchr(resolved, '/');
        if (slash == NULL || slash == resolved) return 0;
        *slash = '\0';
        char attr[PATH_MAX + 16];
        snprintf(attr, sizeof attr, "%s/idVendor", resolved);
        if (access(attr, F_OK) == 0) {
            snprintf(dir, size, "%s", resolved);
            return 1;
        }
    }
    return 0;
}

/* The names of the links: the serial as a name, and the USB path. */
static void print_names(const char* node) {
    char dir[PATH_MAX];
    if (!usb_device_dir(node, dir, sizeof dir)) return;
    char path[PATH_MAX + 16];
    snprintf(path, sizeof path, "%s/serial", dir);
    FILE* f = fopen(path, "re");
    if (f != NULL) {
        char serial[256] = "";
        if (fgets(serial, sizeof serial, f) != NULL) {
            serial[strcspn(serial, "\n")] = '\0';
            char name[256];
            tqusb_name_part(serial, name, sizeof name);
            if (name[0] != '\0') printf("TQUSB_SERIAL=%s\n", name);
        }
        fclose(f);
    }
    const char* usb = strrchr(dir, '/') + 1;
    char name[256];
    tqusb_name_part(usb, name, sizeof name);
    if (name[0] != '\0') printf("TQUSB_USB_PATH=%s\n", name);
}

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
    print_names(argv[1]);
    return fflush(stdout) == 0 ? 0 : 1;
}
