// SPDX-License-Identifier: MIT
/*
 * What an application that enumerates with libudev finds: every node of
 * the scsi_generic subsystem, one line each, in sg order:
 *
 *   sgN node=/dev/sgN initialized=0|1 ours=0|1 usb=SERIAL|- vendor=VENDOR
 *
 * "ours" is the property tqusb's udev rule sets (TQUSB_DEVICE=1), "usb" the
 * serial of the USB device above the node (- when it is not on USB).
 */
#include <libudev.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct node {
    int sg;
    char line[512];
};

static int by_sg(const void* a, const void* b) {
    return ((const struct node*)a)->sg - ((const struct node*)b)->sg;
}

int main(void) {
    struct udev* udev = udev_new();
    if (!udev) {
        fprintf(stderr, "udev_new failed\n");
        return 1;
    }
    struct udev_enumerate* en = udev_enumerate_new(udev);
    udev_enumerate_add_match_subsystem(en, "scsi_generic");
    if (udev_enumerate_scan_devices(en) < 0) {
        fprintf(stderr, "udev_enumerate_scan_devices failed\n");
        return 1;
    }
    static struct node nodes[256];
    int n = 0;
    struct udev_list_entry* e;
    udev_list_entry_foreach(e, udev_enumerate_get_list_entry(en)) {
        if (n == 256) break;
        struct udev_device* dev = udev_device_new_from_syspath(udev, udev_list_entry_get_name(e));
        if (!dev) continue;
        struct udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
        struct udev_device* scsi =
            udev_device_get_parent_with_subsystem_devtype(dev, "scsi", "scsi_device");
        const char* ours = udev_device_get_property_value(dev, "TQUSB_DEVICE");
        const char* serial = usb ? udev_device_get_sysattr_value(usb, "serial") : NULL;
        const char* vendor = scsi ? udev_device_get_sysattr_value(scsi, "vendor") : NULL;
        const char* node = udev_device_get_devnode(dev);
        const char* name = udev_device_get_sysname(dev);
        nodes[n].sg = name && strncmp(name, "sg", 2) == 0 ? atoi(name + 2) : -1;
        char v[32] = "-";
        if (vendor) {
            snprintf(v, sizeof(v), "%s", vendor);
            for (char* end = v + strlen(v); end > v && (end[-1] == ' ' || end[-1] == '\n');)
                *--end = '\0';
        }
        snprintf(nodes[n].line, sizeof(nodes[n].line),
                 "%s node=%s initialized=%d ours=%d usb=%s vendor=%s", name ? name : "?",
                 node ? node : "-", udev_device_get_is_initialized(dev),
                 ours && strcmp(ours, "1") == 0, usb ? (serial ? serial : "(none)") : "-", v);
        ++n;
        udev_device_unref(dev);
    }
    qsort(nodes, (size_t)n, sizeof(nodes[0]), by_sg);
    for (int i = 0; i < n; ++i) printf("%s\n", nodes[i].line);
    udev_enumerate_unref(en);
    udev_unref(udev);
    return 0;
}
