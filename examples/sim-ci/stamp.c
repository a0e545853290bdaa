// SPDX-License-Identifier: MIT
/*
 * tqusb-stamp, the application of the example: writes a 16-byte identity
 * record (the four bytes "STMP", a serial number and a checksum, all
 * little-endian) into device memory of the first supported device and
 * reads it back. It reports success only when the record read back is the
 * one written; a failed transfer (a flaky cable, a device that was busy)
 * is tried once more after connecting again.
 *
 *   tqusb-stamp SERIAL [ADDRESS]
 *
 * ADDRESS defaults to 0x20000000. Exit status: 0 stamped and verified, 1 the
 * device failed it, 2 no device or a bad argument.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tqusb.h>

static void put_le32(unsigned char* p, unsigned int v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

/* One attempt: write the record, read it back, compare. */
static int stamp_once(int handle, unsigned int address, const unsigned char* record) {
    unsigned char back[16];
    memset(back, 0, sizeof back);
    if (!TqUSB_MemoryWrite(handle, address, 16, (unsigned char*)record)) return 0;
    if (!TqUSB_MemoryRead(handle, address, 16, back)) return 0;
    return memcmp(back, record, 16) == 0;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: tqusb-stamp SERIAL [ADDRESS]\n");
        return 2;
    }
    unsigned int serial = (unsigned int)strtoul(argv[1], NULL, 0);
    unsigned int address = argc > 2 ? (unsigned int)strtoul(argv[2], NULL, 0) : 0x20000000u;
    unsigned char record[16];
    memcpy(record, "STMP", 4);
    put_le32(record + 4, serial);
    put_le32(record + 8, 1); /* record version */
    put_le32(record + 12, 0x53544D50u ^ serial ^ 1u);

    int handle = TqUSB_GetFirstAvailableDevice();
    if (handle == 0) {
        fprintf(stderr, "tqusb-stamp: no supported device found\n");
        return 2;
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
        /* A failed request breaks the handle's link until it connects
         * again: connect before every attempt. */
        if (TqUSB_ConnectToDevice(handle) && stamp_once(handle, address, record)) {
            printf("stamped serial %u at 0x%08x\n", serial, address);
            return 0;
        }
        fprintf(stderr, "tqusb-stamp: attempt %d failed\n", attempt);
    }
    fprintf(stderr, "tqusb-stamp: the device did not take the record\n");
    return 1;
}
