// SPDX-License-Identifier: MIT
// tqvm-exit CODE: ends the virtual machine through qemu's isa-debug-exit
// device (I/O port 0xf4). qemu then exits with status (CODE << 1) | 1, which
// no other way of ending (panic, reboot, a killed qemu) can produce for the
// codes the run script looks for.
#include <stdio.h>
#include <stdlib.h>
#include <sys/io.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: tqvm-exit CODE\n");
        return 2;
    }
    const int code = atoi(argv[1]);
    sync();
    if (ioperm(0xf4, 4, 1) != 0) {
        perror("tqvm-exit: ioperm");
        return 1;
    }
    outb(static_cast<unsigned char>(code), 0xf4);
    // Not reached under qemu with the device present.
    fprintf(stderr, "tqvm-exit: no isa-debug-exit device\n");
    return 1;
}
