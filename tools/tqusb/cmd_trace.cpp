// SPDX-License-Identifier: MIT
// tqusb trace: the library's trace configuration.
#include "tool.h"

namespace tqcli {

std::string OctalMode(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string TraceDir() {
    // Fixed: the library reads /tmp/DrvLog/Debug.conf and nothing else.
    return "/tmp/DrvLog";
}

namespace {

// Without an argument: what the configuration says now.
int ShowTrace(const Options& o, const std::string& conf_path) {
    if (o.dir_set) Usage(o, "--dir needs 'on' or 'off'");
    TraceState s = ReadTraceState(conf_path);
    if (o.json) {
        Json j;
        j.Str("command", "trace").Str("config", conf_path).Bool("exists", s.file_exists);
        j.Bool("on", s.on).Str("log", s.log_path);
        if (!s.problem.empty()) j.Str("problem", s.problem);
        j.Print();
    } else if (!s.problem.empty()) {
        std::printf("trace off: %s\n", s.problem.c_str());
    } else if (!s.file_exists) {
        std::printf("trace off: %s does not exist\n", conf_path.c_str());
    } else {
        std::printf(
            "trace %s (%s in %s)\nlog file: %s\n", s.on ? "on" : "off",
            s.level_set ? ("DebugLevel " + std::to_string(s.level)).c_str() : "no DebugLevel",
            conf_path.c_str(), s.log_path.c_str());
    }
    return kExitOk;
}

// The directory of --dir, as the library can take it for SavePath.
void CheckSaveDir(const Options& o, const std::string& dir) {
    if (dir.empty() || dir[0] != '/')
        Usage(o, "bad directory '" + dir + "': give an absolute path");
    for (char c : dir) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            Usage(o, "bad directory '" + dir + "': the trace file's path may hold no white space");
        }
    }
    if (dir.size() > 246) {
        Usage(o, "bad directory '" + dir.substr(0, 40) + "...': at most 246 characters");
    }
    std::string why;
    if (!CheckTraceDir(dir, &why)) Fail(kExitLocalFile, "not using --dir " + dir + ": " + why);
}

bool Privileged() {
    return geteuid() == 0 || getuid() != geteuid();
}

// A program running as root or set-uid reads the configuration only from
// a directory that nobody else can write; say so rather than write a file
// that such programs ignore.
void RefuseSharedTraceDir(const std::string& dir) {
    struct stat dst;
    if (Privileged() && lstat(dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode) &&
        ((dst.st_uid != 0 && dst.st_uid != geteuid()) || (dst.st_mode & (S_IWGRP | S_IWOTH)))) {
        Fail(kExitLocalFile,
             dir + " can be changed by other users (owner uid " + std::to_string(dst.st_uid) +
                 ", mode " + OctalMode(dst.st_mode) +
                 "), so programs running as root ignore it; remove it and try again, "
                 "and tqusb makes a private one");
    }
}

// Run as root, a --dir whose way root's programs do not trust is refused,
// as a shared /tmp/DrvLog is: they would write no trace there.
void RefuseDistrustedLogDir(const std::string& dir) {
    std::string why = RootDistrustsLog(dir + "/ZOLT.txt", true);
    if (Privileged() && !why.empty()) {
        Fail(kExitLocalFile, "not using --dir " + dir + ": " + why +
                                 ", so programs running as root would write no trace there; "
                                 "choose a directory that only root can change, such as "
                                 "/var/log/tqusb");
    }
}

// What a configuration written by this user leaves out: programs running
// as root or set-uid ignore it, or write no trace where it points. Said,
// with what to do, rather than a plain "on".
std::string RootNote(const std::string& conf_dir, const TraceState& s) {
    std::string why = RootDistrustsConf(conf_dir);
    if (!why.empty()) {
        return "programs running as root or set-uid ignore this configuration: " + why +
               "; to trace them too, remove " + conf_dir + " ('sudo rm -r " + conf_dir +
               "') and run 'sudo tqusb trace on'";
    }
    why = RootDistrustsLog(s.log_path, false);
    if (!why.empty()) {
        return "programs running as root or set-uid write no trace to " + s.log_path + ": " + why +
               "; to trace them too, choose a --dir that only root can change, such as "
               "/var/log/tqusb, and run 'sudo tqusb trace on --dir DIR'";
    }
    return "";
}

// The library never makes the log directory; make it now so that the
// first traced line is not lost.
void MakeLogDir(const TraceState& s) {
    std::string log_dir = s.log_path.substr(0, s.log_path.rfind('/'));
    if (!log_dir.empty() && access(log_dir.c_str(), F_OK) != 0 &&
        mkdir(log_dir.c_str(), 0755) != 0) {
        Fail(kExitLocalFile, "trace switched on, but the log directory " + log_dir +
                                 " cannot be made: " + std::strerror(errno) +
                                 "; make it, or choose another with --dir");
    }
}

}  // namespace

int RunTrace(Options& o) {
    std::string conf_path = TraceDir() + "/Debug.conf";
    if (o.args.empty()) return ShowTrace(o, conf_path);
    const std::string& state = o.args[0];
    if (state != "on" && state != "off")
        Usage(o, "'trace' takes 'on' or 'off', not '" + state + "'");
    TraceConf conf;
    conf.dir = TraceDir();
    conf.on = state == "on";
    if (o.dir_set) {
        CheckSaveDir(o, o.dir);
        RefuseDistrustedLogDir(o.dir);
        conf.save_path = o.dir;
    }
    RefuseSharedTraceDir(conf.dir);
    std::string written;
    std::string why;
    if (!WriteTraceConf(conf, &written, &why)) Fail(kExitLocalFile, why);
    TraceState s = ReadTraceState(written);
    if (conf.on) MakeLogDir(s);
    const std::string note = s.on ? RootNote(conf.dir, s) : "";
    if (o.json) {
        Json j;
        j.Str("command", "trace").Str("config", written).Bool("on", s.on).Str("log", s.log_path);
        if (!note.empty()) j.Str("note", note);
        j.Print();
    } else if (s.on) {
        std::printf("trace on (DebugLevel 2 in %s)\nlog file: %s\n", written.c_str(),
                    s.log_path.c_str());
    } else {
        std::printf("trace off (DebugLevel 0 in %s)\n", written.c_str());
    }
    if (!note.empty()) std::fprintf(stderr, "tqusb: note: %s\n", note.c_str());
    return kExitOk;
}

}  // namespace tqcli
