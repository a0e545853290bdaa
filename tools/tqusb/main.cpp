// SPDX-License-Identifier: MIT
// tqusb: the command-line face of libtqusb. Everything that reaches a
// device goes through the library's C interface; the tool adds strict
// argument checking, readable output, and failure messages that say what
// to do next. See tqusb(1).
#include "tool.h"

namespace tqcli {

int RunHelp(Options& o) {
    if (o.args.empty()) {
        PrintOverview(stdout);
        return kExitOk;
    }
    const Command* c = FindCommand(o.args[0]);
    if (!c)
        Fail(kExitUsage, "no help for '" + o.args[0] + "': unknown command; see 'tqusb --help'");
    PrintCommandHelp(*c);
    return kExitOk;
}

// A descriptor among 0, 1 and 2 that is closed at start would be taken by
// the next open, such as a device node, and the tool's output would then go
// into it. /dev/null takes each closed one instead; what a command prints
// as its result would vanish there, so a closed standard output is noted.
void KeepStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (fd == 1) NoteStdoutClosedAtStart();
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// Everything written to standard output must have arrived: a failed write
// (a full disk, a closed pipe reader with SIGPIPE ignored) turns a success
// into exit 7, and so does a result printed to a standard output that was
// closed at start. A failure of standard output that ended the run was
// said already and is not said again.
int CheckStandardOutput(const Options& o, int status) {
    errno = 0;
    bool flushed = std::fflush(stdout) == 0;
    int err = errno;
    if (StdoutFailureTold()) return status;
    if (status == kExitOk && StdoutClosedAtStart() && ResultOnStdout(o)) {
        std::fprintf(stderr,
                     "tqusb: standard output is closed, so the output is lost; run tqusb with "
                     "standard output open\n");
        return kExitLocalFile;
    }
    if (flushed && !std::ferror(stdout)) return status;
    std::string why = err ? std::strerror(err) : "write error";
    std::fprintf(
        stderr, "tqusb: cannot write standard output: %s; %s\n", why.c_str(),
        status == kExitOk ? "the output is incomplete" : "the message above may be incomplete");
    return status == kExitOk ? kExitLocalFile : status;
}

int Run(Options& o, int argc, char** argv) {
    try {
        Action action = ParseArgs(argc, argv, &o);
        WireSetVerbose(o.verbose >= 2);
        TellSlowEnumeration(o.verbose > 0 || StderrIsTerminal());
        switch (action) {
            case Action::kHelp:
                if (o.command && std::strcmp(o.command->name, "help") != 0) {
                    PrintCommandHelp(*o.command);
                } else {
                    PrintOverview(stdout);
                }
                return kExitOk;
            case Action::kVersion:
                if (o.json) {
                    Json j;
                    j.Str("command", "version").Str("version", TQUSB_VERSION);
                    j.Print();
                } else {
                    std::printf("tqusb %s\n", TQUSB_VERSION);
                }
                return kExitOk;
            case Action::kRun:
                break;
        }
        if (o.many && IsDeviceCommand(*o.command)) return RunMany(o, argc, argv);
        if (o.many && o.command->run != RunWait) {
            Usage(o, std::string("'") + o.command->name +
                         "' takes one device; -d all, a list or a second -d name several");
        }
        return o.command->run(o);
    } catch (const ToolError& e) {
        if (e.message.rfind(kStdoutFailure, 0) == 0) NoteStdoutFailureTold();
        std::fflush(stdout);
        std::fprintf(stderr, "tqusb: %s\n", e.message.c_str());
        if (o.json) {
            Json err;
            err.Int("status", e.status)
                .Str("kind", ExitKindName(e.status))
                .Str("message", e.message);
            Json top;
            top.Raw("error", err.Text());
            top.Print();
        }
        return e.status;
    }
}

int Main(int argc, char** argv) {
    KeepStandardStreams();
    Options o;
    int status = Run(o, argc, argv);
    return CheckStandardOutput(o, status);
}

}  // namespace tqcli

int main(int argc, char** argv) {
    return tqcli::Main(argc, argv);
}
