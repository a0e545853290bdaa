// SPDX-License-Identifier: MIT
/*
 * tqusb example in C: enumerate the devices, connect to the first one, write
 * and read back device memory, look up and call the device function "sum",
 * and set and get vendor data.
 *
 *   tqusb-example-c [ADDRESS [CODE]]
 *
 * ADDRESS (default 0x20000001, deliberately not word-aligned) is where 64
 * bytes of device memory are written and read back; CODE (default 0x42) is
 * the vendor command code used for the set/get round trip. Both defaults
 * suit the simulated device (tqusb-sim -- ./tqusb-example-c); on real
 * hardware pick a scratch memory address and a code that your firmware
 * defines for this.
 *
 * Exit status: 0 when every step worked, 1 when no device was found, 2 when
 * a step failed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tqusb.h>

struct found_devices {
    int count;
    int first;
};

/* Called once per supported device, in ascending /dev/sgN order. */
static void on_device(void* context, int handle) {
    struct found_devices* found = context;
    printf("found device: handle %d\n", handle);
    if (found->count++ == 0) found->first = handle;
}

static int fail(const char* what) {
    fprintf(stderr, "tqusb-example-c: %s failed\n", what);
    return 2;
}

/* Packs 32-bit words little-endian, the byte order of the device. */
static void put_le32(unsigned char* p, unsigned int v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static unsigned int get_le32(const unsigned char* p) {
    return (unsigned int)p[0] | (unsigned int)p[1] << 8 | (unsigned int)p[2] << 16 |
           (unsigned int)p[3] << 24;
}

int main(int argc, char** argv) {
    unsigned int address = argc > 1 ? (unsigned int)strtoul(argv[1], NULL, 0) : 0x20000001u;
    unsigned char code = argc > 2 ? (unsigned char)strtoul(argv[2], NULL, 0) : 0x42;
    struct found_devices found = {0, 0};
    unsigned char out[64], in[64];
    unsigned char args[16];
    unsigned char vout[8] = {'t', 'q', 'u', 's', 'b', '-', 'c', 0};
    unsigned char vin[8];
    unsigned int sum_addr;
    unsigned int i;
    int h;

    /* Enumeration assigns handles 1, 2, ... and reads the trace settings. */
    if (!TqUSB_EnumAvailableDevice(&found, on_device)) {
        fprintf(stderr,
                "tqusb-example-c: no supported device found "
                "(is /dev/sgN readable and writable for you?)\n");
        return 1;
    }
    h = found.first;

    if (!TqUSB_ConnectToDevice(h)) return fail("connect");
    if (!TqUSB_ConnectIsAvailable(h)) return fail("liveness test");
    TqUSB_Cfg_DeviceTimeOutSet(h, 5);
    printf("connected to handle %d, transfer time-out %d s\n", h, TqUSB_Cfg_DeviceTimeOutGet(h));

    /* Memory: any address, length and alignment. */
    for (i = 0; i < sizeof out; i++) out[i] = (unsigned char)(i * 7 + 1);
    if (!TqUSB_MemoryWrite(h, address, sizeof out, out)) return fail("memory write");
    memset(in, 0, sizeof in);
    if (!TqUSB_MemoryRead(h, address, sizeof in, in)) return fail("memory read");
    if (memcmp(in, out, sizeof out) != 0) return fail("memory round trip (data differ)");
    printf("memory: wrote and read back %u bytes at 0x%08x\n", (unsigned)sizeof out, address);

    /* A device function: "sum" adds the 32-bit words into the first word. */
    sum_addr = TqUSB_GetProcAddress(h, "sum");
    if (sum_addr == 0) return fail("lookup of \"sum\"");
    put_le32(args + 0, 1);
    put_le32(args + 4, 20);
    put_le32(args + 8, 300);
    put_le32(args + 12, 4000);
    if (!TqUSB_Call(h, sum_addr, args, sizeof args)) return fail("call of \"sum\"");
    printf("call: sum at 0x%08x returned %u\n", sum_addr, get_le32(args));
    if (get_le32(args) != 4321) return fail("call of \"sum\" (wrong result)");

    /* Vendor data: what is set with a code can be got back with it. */
    if (!TqUSB_VenderCmd_SetData(h, code, vout, sizeof vout)) return fail("vendor set");
    memset(vin, 0, sizeof vin);
    if (!TqUSB_VenderCmd_GetData(h, code, vin, sizeof vin)) return fail("vendor get");
    if (memcmp(vin, vout, sizeof vout) != 0) return fail("vendor round trip (data differ)");
    printf("vendor: code 0x%02x holds \"%s\"\n", code, (const char*)vin);

    printf("all steps passed\n");
    return 0;
}
