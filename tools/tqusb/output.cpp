// SPDX-License-Identifier: MIT
// Output of tqusb: what goes to standard output and standard error.
#include "tool.h"

namespace tqcli {

bool StdoutIsTerminal() {
    return isatty(1) == 1;
}
bool StderrIsTerminal() {
    return isatty(2) == 1;
}

void Note(const Options& o, const std::string& text) {
    if (o.verbose > 0) std::fprintf(stderr, "tqusb: %s\n", text.c_str());
}

}  // namespace tqcli
