// SPDX-License-Identifier: MIT
// tqvm-ctl PORT LINE...: sends one control line to the device program on an
// emulated port and prints its answer, for work by hand in the machine's
// shell (e.g. "tqvm-ctl 0 stats", "tqvm-ctl 1 fault delay=3000000 on=tag count=1").
#include "vmtest.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: tqvm-ctl PORT LINE...\n");
        return 2;
    }
    std::string line;
    for (int i = 2; i < argc; ++i) line += std::string(i > 2 ? " " : "") + argv[i];
    const std::string answer = tqvm::DeviceControl(atoi(argv[1]), line);
    printf("%s\n", answer.c_str());
    return answer.compare(0, 5, "error") == 0 ? 1 : 0;
}
