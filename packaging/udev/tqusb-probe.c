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
 * nothing otherwise.
 *
 *     tqusb-probe /dev/sgN
 *
 * Exit status: 0 when the node is judged (ours, or not: another answer to
 * the tag query, no sg node, a node that is gone); 1 when the question
 * could not be put or was not answered (the node stayed held with O_EXCL,
 * could not be opened, the request failed, timed out or came back short
 * or with a transport error, the deadline passed), with one line on
 * standard error that says why, which udev logs; 2 for a usage error.
 * udev imports nothing from a program that fails, and it prints nothing
 * then anyway.
 *
 * Time: at most PROBE_DEADLINE_S seconds in all, whatever the device and
 * the driver do. The request's own time-out is no bound: when it fires,
 * usb-storage aborts the command and resets the device, and the ioctl
 * returns only after that (56 s was seen). udev would wait for it up to its
 * event timeout (180 s by default, udev.conf event_timeout=; the worker is
 * then killed) and hold every other event of the device meanwhile. An alarm
 * ends the probe instead: the kernel keeps the request until it completes
 * and drops its answer.
 *
 * A node that another process holds with O_EXCL at plug time cannot be
 * opened; udev runs the rule only at the event, so the probe tries again
 * for PROBE_BUSY_MS before it gives up, and says so. Later, once the holder
 * is gone, 'udevadm trigger' runs the rule again.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <scsi/sg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "tqusb_stable_names.h"

#define PROBE_TIMEOUT_MS 2000
#define PROBE_BUSY_MS 2000
#define PROBE_BUSY_STEP_MS 50
#define PROBE_DEADLINE_S 5
#define LOWEST_DRIVER_VERSION 30000

static const char* node;

static void say(const char* text) {
    ssize_t n = write(2, text, strlen(text));
    (void)n;
}

/* The deadline: one line, then out, from inside the wait if need be. */
static void on_deadline(int sig) {
    (void)sig;
    say("tqusb-probe: ");
    say(node);
    say(" did not answer the tag query within the probe's deadline of 5 s; left as it is\n");
    _exit(1);
}

static int give_up(const char* why, const char* detail) {
    fprintf(stderr, "tqusb-probe: %s %s%s%s; left as it is\n", node, why, detail ? ": " : "",
            detail ? detail : "");
    return 1;
}

static long elapsed_ms(const struct timespec* since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / 1000000;
}

/* O_NONBLOCK: the sg driver lets an open beside an O_EXCL holder sleep
 * until the holder lets go, and udev's worker with it; with the flag the
 * open fails at once (EBUSY), and the probe tries again for a while.
 * SG_IO waits for its command all the same. */
static int open_node(void) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int fd = open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != EBUSY || elapsed_ms(&start) >= PROBE_BUSY_MS) return fd;
        struct timespec pause = {0, PROBE_BUSY_STEP_MS * 1000000L};
        nanosleep(&pause, NULL);
    }
}

/* The USB device above the node: the first directory up from its SCSI
 * device that has idVendor; its name is the USB path. 0 when there is
 * none (the node is not on USB). */
static int usb_device_dir(const char* sg, char* dir, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/sys/class/scsi_generic/%s/device", sg + 5);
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
static void print_names(const char* sg) {
    char dir[PATH_MAX];
    if (!usb_device_dir(sg, dir, sizeof dir)) return;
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
    node = argv[1];
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_deadline;
    sigaction(SIGALRM, &sa, NULL);
    alarm(PROBE_DEADLINE_S);

    int fd = open_node();
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT || err == ENXIO || err == ENODEV) return 0; /* gone: nothing to tag */
        if (err == EBUSY) {
            fprintf(stderr,
                    "tqusb-probe: %s stayed held exclusively by another process (O_EXCL) for 2 s; "
                    "left as it is; once it is free, 'udevadm trigger --action=change %s' probes "
                    "it again\n",
                    node, node);
            return 1;
        }
        return give_up("cannot be opened", strerror(err));
    }
    int version = 0;
    if (ioctl(fd, SG_GET_VERSION_NUM, &version) < 0 || version < LOWEST_DRIVER_VERSION) {
        close(fd);
        return 0; /* no sg node the library would use */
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
    int err = errno;
    close(fd);
    alarm(0);
    if (rc < 0) return give_up("could not be asked", strerror(err));
    /* Another status than GOOD is an answer: a device of another kind
     * refuses the vendor opcode. */
    if (io.status != 0) return 0;
    if (io.host_status != 0 || (io.driver_status & 0x0F) != 0) {
        char detail[64];
        snprintf(detail, sizeof detail, "host status 0x%02x, driver status 0x%02x", io.host_status,
                 io.driver_status);
        return give_up(io.host_status == 0x03 ? "did not answer the tag query in time"
                                              : "answered the tag query with a transport error",
                       detail);
    }
    /* Only a command that completed cleanly with all four bytes counts. */
    if (io.resid != 0) return give_up("answered the tag query short", NULL);
    if (memcmp(tag, "TQMB", 4) != 0) return 0;
    printf("TQUSB_DEVICE=1\n");
    print_names(node);
    return fflush(stdout) == 0 ? 0 : give_up("is ours, but the answer cannot be written", NULL);
}
