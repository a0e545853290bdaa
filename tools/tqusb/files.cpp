// SPDX-License-Identifier: MIT
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "tqusb_write_all.h"

namespace tqcli {

namespace {

// Copies the text at once, because strerror may reuse its buffer on the next call.
std::string ErrorText(int err) {
    return std::strerror(err);
}

bool WriteAll(int fd, const void* data, size_t length, int* err) {
    if (tqio::WriteAll(fd, data, length)) return true;
    *err = errno;
    return false;
}

// Reads until the end or until `limit` bytes are in `out`.
bool ReadAll(int fd, std::vector<uint8_t>* out, size_t limit, int* err) {
    uint8_t buf[65536];
    // Each read asks for no more than what is left: with a limit of 100000 and full reads, the
    // first asks for 65536 bytes and the second for 34464.
    while (out->size() < limit) {
        size_t want = std::min(sizeof buf, limit - out->size());
        ssize_t n = read(fd, buf, want);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        // End of input and a reached limit both return true; the caller can tell them apart only
        // by the size of out.
        if (n == 0) return true;
        out->insert(out->end(), buf, buf + n);
    }
    return true;
}

// Eight characters out of 36; the - 1 leaves out the array's terminating NUL. The name need not be
// unique, because both callers create the file with O_EXCL and draw another suffix on a collision.
std::string RandomSuffix() {
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 8; ++i) s += kChars[rng() % (sizeof kChars - 1)];
    return s;
}

// The first two white-space separated tokens of a line, as the library
// reads the configuration.
void Tokens(const std::string& line, std::string* key, std::string* value) {
    // A blank line leaves both strings empty and a lone word leaves value empty. Anything after
    // the second token is dropped, so "SavePath /a b" yields the value "/a".
    std::istringstream in(line);
    key->clear();
    value->clear();
    in >> *key >> *value;
}

// The temporary output file of this process, removed when a signal ends
// the run before it was renamed into place. One at a time is enough: the
// tool writes one output file per run.
char g_pending_temp[PATH_MAX];

// Runs as a signal handler, so it may use only async-signal-safe calls; that is why the path sits
// in a plain char array and not in a std::string. Restoring the default action and raising the
// signal again makes the process end by that signal, so the parent sees the real cause.
extern "C" void RemovePendingAndDie(int sig) {
    if (g_pending_temp[0] != '\0') unlink(g_pending_temp);
    signal(sig, SIG_DFL);
    raise(sig);
}

void SetPendingTemp(const std::string& path) {
    static bool handlers = false;
    if (!handlers) {
        handlers = true;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            // A signal the tool was started with ignored (nohup, a
            // background job of a script) does not end it now either.
            struct sigaction sa;
            if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) continue;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = RemovePendingAndDie;
            sigaction(sig, &sa, nullptr);
        }
    }
    // Written before the file exists and cleared before the rename, so the
    // handler never removes a file that is in place.
    std::snprintf(g_pending_temp, sizeof g_pending_temp, "%s", path.c_str());
}

}  // namespace

// Reads a file, or standard input for "-", replacing what out held. True does not mean that the
// input fits: with max_bytes 65536, a file of 70000 bytes gives true and 65537 bytes, so the
// caller must compare the size with its cap.
bool ReadWholeInput(const std::string& path, std::vector<uint8_t>* out, std::string* why,
                    size_t max_bytes) {
    out->clear();
    // One byte past the cap tells the caller that there was more.
    size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : SIZE_MAX;
    int err = 0;
    if (path == "-") {
        if (!ReadAll(0, out, limit, &err)) {
            *why = "cannot read standard input: " + ErrorText(err);
            return false;
        }
        return true;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot open input file " + path + ": " + ErrorText(errno);
        return false;
    }
    // Opening a directory read-only succeeds, so it has to be turned away here.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        *why = "cannot read input file " + path + ": " + ErrorText(EISDIR);
        return false;
    }
    bool ok = ReadAll(fd, out, limit, &err);
    // Closed before the result is tested, so both outcomes release the descriptor; the read error
    // is already kept in err.
    close(fd);
    if (!ok) {
        *why = "cannot read input file " + path + ": " + ErrorText(err);
        return false;
    }
    return true;
}

// Output that was never committed is thrown away, which leaves an existing target as it was.
OutputSink::~OutputSink() {
    Discard();
}

// Can be called in any state, also twice. Standard output is not owned and stays open. The
// temporary file is unlinked before the pending path is cleared, so a signal in between still
// finds the path and no file is left behind.
void OutputSink::Discard() {
    if (own_fd_ && fd_ >= 0) close(fd_);
    fd_ = -1;
    own_fd_ = false;
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        SetPendingTemp("");
    }
    temp_.clear();
}

// Chooses one of three ways to write: standard output, straight into an existing non-regular file,
// or a temporary file that Commit renames over the target. A non-empty temp_ marks the third way,
// and Commit and Discard go by it. Any earlier uncommitted output is discarded first.
bool OutputSink::Open(const std::string& path, std::string* why) {
    Discard();
    path_ = path;
    if (path.empty() || path == "-") {
        path_ = "standard output";
        fd_ = 1;
        return true;
    }
    std::string target = path;
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, a pipe: nothing to replace, write straight through.
        fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            *why = "cannot open output file " + path + ": " + ErrorText(errno);
            return false;
        }
        own_fd_ = true;
        return true;
    }
    if (exists) {
        // Replace what a symbolic link points to, not the link.
        char real[PATH_MAX];
        // If the link cannot be resolved, target stays the path as given.
        if (realpath(path.c_str(), real)) target = real;
    }
    path_ = target;
    // The temporary file is made beside the target because rename works only within one file
    // system. O_EXCL refuses a name that exists, and only that error leads to another try with a
    // new suffix; any other error ends the loop at once.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        std::string temp = target + ".tqusb-" + RandomSuffix();
        SetPendingTemp(temp);
        fd_ = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ >= 0) {
            temp_ = temp;
        } else if (errno != EEXIST) {
            *why = "cannot create output file " + path + ": " + ErrorText(errno);
            SetPendingTemp("");
            return false;
        }
    }
    if (fd_ < 0) {
        *why = "cannot create output file " + path + ": " + ErrorText(EEXIST);
        return false;
    }
    own_fd_ = true;
    // The rename would otherwise give the target the temporary file's mode, so the old permission
    // bits are copied over. A new file keeps 0666 less the umask.
    if (exists) fchmod(fd_, st.st_mode & 07777);
    return true;
}

bool OutputSink::Write(const void* data, size_t length, std::string* why) {
    int err = 0;
    if (!WriteAll(fd_, data, length, &err)) {
        *why = "cannot write " + path_ + ": " + ErrorText(err);
        return false;
    }
    return true;
}

// The order is sync, close, rename: the target's name changes hands only after the data was
// written without error, so a reader finds either the old content or the complete new one.
// Standard output has nothing to finish.
bool OutputSink::Commit(std::string* why) {
    if (!own_fd_) return true;
    // Only the temporary file is synced, as pipes and many devices do not support fsync. On
    // failure the descriptor and temp_ stay set for Discard to clean up.
    if (!temp_.empty() && fsync(fd_) != 0) {
        *why = "cannot write " + path_ + ": " + ErrorText(errno);
        return false;
    }
    // The members are cleared before close, so Discard cannot close the same number twice, even
    // when close reports an error. temp_ is still set then, and Discard removes the file.
    int fd = fd_;
    fd_ = -1;
    own_fd_ = false;
    // Some file systems report a failed write only at close, so this result counts as much as that
    // of Write.
    if (close(fd) != 0) {
        *why = "cannot write " + path_ + ": " + ErrorText(errno);
        return false;
    }
    if (!temp_.empty()) {
        SetPendingTemp("");
        if (rename(temp_.c_str(), path_.c_str()) != 0) {
            // Saved first, because unlink may change errno.
            int err = errno;
            unlink(temp_.c_str());
            temp_.clear();
            *why = "cannot replace " + path_ + ": " + ErrorText(err);
            return false;
        }
        // The temporary name is gone after the rename; clearing it keeps Discard from unlinking
        // that path later.
        temp_.clear();
    }
    return true;
}

namespace {

std::string OwnerText(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    if (const passwd* pw = getpwuid(uid)) text += std::string(" (") + pw->pw_name + ")";
    return text;
}

std::string ModeText(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Why root's programs would not trust `path` as a place that nobody else
// can change; "" when they would. A sticky directory (/tmp) may be
// writable by all.
std::string RootTrusts(const std::string& path, const struct stat& st) {
    if (st.st_uid != 0) return path + " belongs to " + OwnerText(st.st_uid) + ", not root";
    bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky_dir) {
        return path + " can be changed by group or others (mode " + ModeText(st.st_mode) + ")";
    }
    return "";
}

// Every directory from / down to `dir`, and every link on the way with
// the directories it leads to.
std::string RootTrustsTheWay(const std::string& dir, bool existing_only, int depth = 0) {
    std::string at;
    size_t from = 1;
    while (true) {
        size_t slash = dir.find('/', from);
        at = dir.substr(0, slash);
        if (at.empty()) at = "/";
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            return existing_only ? "" : at + " cannot be reached: " + ErrorText(errno);
        }
        std::string why = RootTrusts(at, st);
        if (!why.empty()) return why;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            if (depth > 8 || !realpath(at.c_str(), target)) return at + " leads nowhere";
            why = RootTrustsTheWay(target, existing_only, depth + 1);
            if (!why.empty()) return why;
        }
        if (slash == std::string::npos) return "";
        from = slash + 1;
    }
}

}  // namespace

std::string RootDistrustsConf(const std::string& conf_dir) {
    struct stat st;
    if (lstat(conf_dir.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) return conf_dir + " is a symbolic link";
    std::string why = RootTrusts(conf_dir, st);
    if (!why.empty()) return why;
    const std::string conf = conf_dir + "/Debug.conf";
    return lstat(conf.c_str(), &st) == 0 ? RootTrusts(conf, st) : "";
}

std::string RootDistrustsLog(const std::string& log_path, bool existing_only) {
    std::string log_dir = log_path.substr(0, log_path.rfind('/'));
    std::string why = RootTrustsTheWay(log_dir.empty() ? "/" : log_dir, existing_only);
    if (!why.empty()) return why;
    struct stat st;
    return lstat(log_path.c_str(), &st) == 0 ? RootTrusts(log_path, st) : "";
}

// Judges a directory for the trace log without creating or changing it. lstat looks at the entry
// itself, so a link is noticed instead of followed.
bool CheckTraceDir(const std::string& dir, std::string* why) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        // A missing directory is acceptable, since it can still be made later.
        if (errno == ENOENT) return true;
        *why = "cannot use " + dir + ": " + ErrorText(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *why = dir +
               " is a symbolic link; give the directory itself (a link can be turned to "
               "another place later)";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = dir + " is not a directory; give a directory";
        return false;
    }
    // Only root and the effective user are accepted as owners.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *why = dir + " belongs to uid " + std::to_string(st.st_uid) +
               ", another user, who could read or redirect the trace; give a directory of "
               "your own or of root";
        return false;
    }
    return true;
}

namespace {

// The trace directory, made when missing, opened without following a link.
bool OpenTraceDir(const std::string& dir, int* dfd, std::string* why) {
    // On success the caller owns *dfd and must close it. The lstat checks exist for their precise
    // messages; the flags of the open below decide, since the entry may change between the two
    // calls.
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            *why = dir + " is a symbolic link; not following it (remove it and try again)";
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            *why = dir + " is not a directory (remove it and try again)";
            return false;
        }
    } else if (errno == ENOENT) {
        // EEXIST is no error here: another process may have made the directory since the lstat,
        // and the open below still checks what it is.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "cannot create " + dir + ": " + ErrorText(errno);
            return false;
        }
    } else {
        *why = "cannot use " + dir + ": " + ErrorText(errno);
        return false;
    }
    *dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*dfd < 0) {
        *why = (errno == ELOOP || errno == ENOTDIR)
                   ? dir + " is not a plain directory; not following it (remove it and try again)"
                   : "cannot open " + dir + ": " + ErrorText(errno);
        return false;
    }
    return true;
}

// The lines of the present Debug.conf in `dfd` (`file` names it) that do
// not set what `conf` sets; none when there is no such file.
bool KeptLines(int dfd, const std::string& file, const TraceConf& conf,
               std::vector<std::string>* kept, std::string* why) {
    int rfd = openat(dfd, "Debug.conf", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (rfd < 0) {
        int err = errno;
        if (err == ENOENT) return true;
        *why = err == ELOOP
                   ? file + " is a symbolic link; not following it (remove it and try again)"
                   : "cannot read " + file + ": " + ErrorText(err);
        return false;
    }
    struct stat fst;
    if (fstat(rfd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
        close(rfd);
        *why = file + " is not a regular file (remove it and try again)";
        return false;
    }
    // One byte past the cap tells a file that is too large, without
    // reading (or holding) the rest of it.
    std::vector<uint8_t> old;
    int err = 0;
    bool ok = ReadAll(rfd, &old, kTraceConfCap + 1, &err);
    close(rfd);
    if (!ok) {
        *why = "cannot read " + file + ": " + ErrorText(err);
        return false;
    }
    if (old.size() > kTraceConfCap) {
        *why = file + " has more than " + std::to_string(kTraceConfCap) +
               " bytes, far more than a trace configuration holds; remove it (or cut it "
               "down) and try again";
        return false;
    }
    std::istringstream in(std::string(old.begin(), old.end()));
    std::string line;
    while (std::getline(in, line)) {
        std::string key, value;
        Tokens(line, &key, &value);
        if (key == "DebugLevel") continue;
        if (key == "SavePath" && !conf.save_path.empty()) continue;
        kept->push_back(line);
    }
    return true;
}

// The key that counts is the last one of its kind, so the new lines go at
// the end, after anything kept.
std::string TraceConfText(const std::vector<std::string>& kept, const TraceConf& conf) {
    // With "SavePath /a" kept and the trace switched on, the text is that line followed by
    // "DebugLevel 2". The level is 2 because ReadTraceState counts only values above 1 as on.
    std::string text;
    for (const std::string& line : kept) text += line + "\n";
    text += std::string("DebugLevel ") + (conf.on ? "2" : "0") + "\n";
    if (!conf.save_path.empty()) text += "SavePath " + conf.save_path + "\n";
    return text;
}

// Debug.conf in `dfd` replaced by `text` at once: written to a temporary
// file beside it, synced and renamed over it.
bool ReplaceTraceConf(int dfd, const std::string& file, const std::string& text, std::string* why) {
    std::string temp;
    int wfd = -1;
    for (int attempt = 0; attempt < 100 && wfd < 0; ++attempt) {
        temp = ".Debug.conf.tqusb-" + RandomSuffix();
        wfd = openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Leaves the loop with errno intact for the message below; only a name collision is worth
        // another try.
        if (wfd < 0 && errno != EEXIST) break;
    }
    if (wfd < 0) {
        int err = errno;
        *why = "cannot write " + file + ": " + ErrorText(err);
        return false;
    }
    // Every process that uses the library reads this file: make it readable
    // whatever the umask.
    fchmod(wfd, 0644);
    int err = 0;
    bool ok = WriteAll(wfd, text.data(), text.size(), &err);
    if (ok && fsync(wfd) != 0) {
        ok = false;
        err = errno;
    }
    // The descriptor is closed in every case, but a close error is recorded only when nothing
    // failed earlier, so the message names the first cause.
    if (close(wfd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && renameat(dfd, temp.c_str(), dfd, "Debug.conf") != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        // Every failure after the file was created ends here, so no temporary file stays in the
        // directory and the present Debug.conf is untouched.
        unlinkat(dfd, temp.c_str(), 0);
        *why = "cannot write " + file + ": " + ErrorText(err);
        return false;
    }
    return true;
}

}  // namespace

// Sets *written_path before anything can fail, so it holds the path even when the result is false.
bool WriteTraceConf(const TraceConf& conf, std::string* written_path, std::string* why) {
    const std::string file = conf.dir + "/Debug.conf";
    *written_path = file;
    int dfd = -1;
    if (!OpenTraceDir(conf.dir, &dfd, why)) return false;
    // Keep the lines that do not set what this run sets.
    std::vector<std::string> kept;
    // The && stops at the first failure: a configuration that could not be read is never replaced,
    // which would lose its other lines. Both steps use the same dfd and so work in the same
    // directory.
    bool ok = KeptLines(dfd, file, conf, &kept, why) &&
              ReplaceTraceConf(dfd, file, TraceConfText(kept, conf), why);
    close(dfd);
    return ok;
}

// Reports no error of its own: a file that is missing or cannot be opened gives a state that is
// off, with the default log path. A link or a non-regular file also fills in problem.
TraceState ReadTraceState(const std::string& conf_path) {
    TraceState state;
    std::string dir = "/tmp/DrvLog";
    FILE* f = nullptr;
    int fd = open(conf_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) {
        state.problem = conf_path + " is a symbolic link, which the library does not follow";
    } else if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            state.problem = conf_path + " is not a regular file, which the library ignores";
            // O_NONBLOCK was wanted only for the open, so the flag is cleared before reading. Once
            // fdopen succeeds, f owns the descriptor and fclose closes it; if either call fails,
            // it is closed here.
            close(fd);
        } else if (fcntl(fd, F_SETFL, 0) != 0 || (f = fdopen(fd, "r")) == nullptr) {
            close(fd);
        }
    }
    if (f) {
        state.file_exists = true;
        char line[1024];
        while (std::fgets(line, sizeof line, f)) {
            std::string key, value;
            Tokens(line, &key, &value);
            // A key without a value is skipped and does not undo an earlier setting. Otherwise a
            // later line overrides an earlier one of the same key.
            if (value.empty()) continue;
            if (key == "DebugLevel") {
                state.level_set = true;
                // Text that does not start with a number gives 0, which counts as off.
                state.level = std::strtol(value.c_str(), nullptr, 10);
            } else if (key == "SavePath") {
                // Cut to the same 246 characters that CheckSaveDir allows for --dir.
                dir = value.substr(0, 246);
            }
        }
        std::fclose(f);
    }
    state.on = state.level_set && state.level > 1;
    // Adds the slash only when it is missing: "/var/log" and "/var/log/" both give
    // "/var/log/ZOLT.txt". MakeLogDir relies on a slash being there when it cuts the file name
    // off.
    if (dir.empty() || dir.back() != '/') dir += '/';
    state.log_path = dir + "ZOLT.txt";
    return state;
}

}  // namespace tqcli
