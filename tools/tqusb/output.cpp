// SPDX-License-Identifier: MIT
// Output of tqusb: what goes to standard output and standard error.
#include "tool.h"

namespace tqcli {

namespace {

// Standard output was closed when the tool started; /dev/null holds its
// place (see KeepStandardStreams), so nothing written there arrives.
bool g_stdout_closed = false;
// A failure of standard output was reported already: one line says it.
bool g_stdout_failure_told = false;

}  // namespace

bool StdoutIsTerminal() {
    return isatty(1) == 1;
}
bool StderrIsTerminal() {
    return isatty(2) == 1;
}

bool ProgressWanted(const Options& o, uint64_t length) {
    switch (o.progress) {
        case Options::kProgressNever:
            return false;
        case Options::kProgressAlways:
            return true;
        default:
            return StderrIsTerminal() && length > kProgressThreshold;
    }
}

void Note(const Options& o, const std::string& text) {
    if (o.verbose > 0) std::fprintf(stderr, "tqusb: %s\n", text.c_str());
}

void NoteStdoutClosedAtStart() {
    g_stdout_closed = true;
}

bool StdoutClosedAtStart() {
    return g_stdout_closed;
}

void NoteStdoutFailureTold() {
    g_stdout_failure_told = true;
}

bool StdoutFailureTold() {
    return g_stdout_failure_told;
}

void NeedStdoutForData() {
    if (!g_stdout_closed) return;
    Fail(kExitLocalFile,
         "standard output is closed, so the data would be lost; give -o FILE, or run tqusb with "
         "standard output open");
}

bool ResultOnStdout(const Options& o) {
    if (o.json || o.help || o.version || o.command == nullptr) return true;
    const std::string name = o.command->name;
    // These print a line that confirms what was done; the result is on the
    // device or in the configuration.
    if (name == "write" || name == "vset") return false;
    if (name == "trace") return o.args.empty();
    // With -o the data go to the file and nothing to standard output.
    if (name == "read" || name == "call" || name == "vget") return o.out_file.empty();
    return true;  // list, proc, raw, help
}

}  // namespace tqcli
