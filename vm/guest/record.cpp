// SPDX-License-Identifier: MIT
// The cost of recording: one TqUSB_MemoryRead of MIB mebibytes from the
// device of port 0, its time in microseconds on standard output. record.sh
// runs it alone and under tqusb-sim --record, in pairs, and judges the
// median of their ratios; what the recording costs after the program ends
// (writing its text) is not the program's.
//   tqvm-record read MIB
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vmlib.h"

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], "read") != 0) {
        fprintf(stderr, "usage: tqvm-record read MIB\n");
        return 2;
    }
    const size_t bytes = static_cast<size_t>(atoi(argv[2])) << 20;
    tqvm::Enumerate();
    const int handle = tqvm::HandleOfPort(0);
    if (handle == 0 || !TqUSB_ConnectToDevice(handle)) {
        fprintf(stderr, "tqvm-record: no device on port 0\n");
        return 1;
    }
    std::vector<uint8_t> buffer(bytes);
    const uint64_t start = tqvm::NowUs();
    const int ok =
        TqUSB_MemoryRead(handle, 0x20000000, static_cast<unsigned>(bytes), buffer.data());
    const uint64_t us = tqvm::NowUs() - start;
    if (!ok) {
        fprintf(stderr, "tqvm-record: the read of %zu bytes failed\n", bytes);
        return 1;
    }
    printf("%llu\n", static_cast<unsigned long long>(us));
    return 0;
}
