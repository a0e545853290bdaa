// SPDX-License-Identifier: MIT
#include "tool_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "process.h"  // tests/support

namespace tooltest {

namespace {

// Does one read of at most 64 KiB, so the caller polls first and calls again for more. End of file
// or a hard error clears `*open`. EINTR and EAGAIN leave it set, and the stream is simply polled
// again.
void Drain(int fd, std::string* into, bool* open) {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A pseudo-terminal master reports EIO once the child side is closed.
        *open = false;
    }
}

}  // namespace

// Forks the program with its streams wired to pipes or a pseudo-terminal, feeds it standard input,
// then collects output until every stream has closed, and only then reaps the child. Setup
// failures in the parent throw; failures in the child show up as exit status 126 or 127.
RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int master = -1, slave = -1;
    bool use_pty = options.stdout_on_pty || options.stderr_on_pty;
    if (use_pty) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        }
        // Raw: the bytes arrive as written, no "\r\n" for "\n".
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        // The size is set before the fork, so the program finds the right width from its first
        // query.
        if (options.columns > 0) {
            winsize ws = {};
            ws.ws_row = 24;
            ws.ws_col = static_cast<unsigned short>(options.columns);
            ioctl(slave, TIOCSWINSZ, &ws);
        }
    }
    std::vector<std::string> argv_text = {options.program.empty() ? TQUSB_TOOL_PATH
                                                                  : options.program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into `argv_text`, which must not change from here until execv.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(options.stdout_on_pty ? slave : out_pipe[1], 1);
        dup2(options.stderr_on_pty ? slave : err_pipe[1], 2);
        if (use_pty) {
            // A process can only take a controlling terminal as the leader of a session that has
            // none, so setsid has to precede TIOCSCTTY.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
        }
        // The originals must go once they are duplicated. If the child kept `in_pipe[1]`, it would
        // hold its own standard input open and never see end of file. The `fd > 2` test spares the
        // standard descriptors and skips the -1 of an unused terminal.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1],
                       master, slave}) {
            if (fd > 2) close(fd);
        }
        if (!options.stdout_path.empty()) {
            int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // _exit leaves without running the parent's atexit handlers or flushing its copied
            // stdio buffers a second time.
            if (fd < 0) _exit(126);
            dup2(fd, 1);
            close(fd);
        }
        // Comes after all redirection, so closing descriptor 1 wins even when `stdout_path` was
        // given.
        for (int fd : options.closed) close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent drops the child's ends. While it held a write end or the slave, the read loop
    // below would never see those streams close.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (slave >= 0) close(slave);

    // Standard input is fed in full before reading: the tool reads all of
    // it before it writes anything of size.
    signal(SIGPIPE, SIG_IGN);
    const char* p = options.stdin_data.data();
    size_t left = options.stdin_data.size();
    while (left > 0) {
        ssize_t n = write(in_pipe[1], p, left);
        // With SIGPIPE ignored, writing to a program that has stopped reading fails here and ends
        // the feeding, instead of killing the test process.
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Gives the program its end of file on standard input.
    close(in_pipe[1]);

    RunResult r;
    bool out_open = true, err_open = true, pty_open = master >= 0;
    // An empty text counts as already sent, since find("") would match at once and interrupt every
    // run.
    bool interrupted = options.interrupt_when.empty();
    // Ends when the streams close, not when the program exits, so a descendant that keeps one open
    // keeps this waiting.
    while (out_open || err_open || pty_open) {
        pollfd fds[3];
        int n = 0;
        // Open streams are packed at the front of `fds`, so their places shift. With standard
        // output closed and the other two open, `err_i` is 0, `pty_i` is 1 and `n` is 2.
        int out_i = -1, err_i = -1, pty_i = -1;
        if (out_open) fds[out_i = n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[err_i = n++] = {err_pipe[0], POLLIN, 0};
        if (pty_open) fds[pty_i = n++] = {master, POLLIN, 0};
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event counts, not just POLLIN: a hang-up may come alone, and only the read that
        // follows marks the stream closed.
        if (out_i >= 0 && fds[out_i].revents) Drain(out_pipe[0], &r.out, &out_open);
        if (err_i >= 0 && fds[err_i].revents) Drain(err_pipe[0], &r.err, &err_open);
        if (pty_i >= 0 && fds[pty_i].revents) Drain(master, &r.pty, &pty_open);
        // Searches all text gathered so far, so a match split across two reads is still found.
        // Text arriving on the standard output pipe is not searched.
        if (!interrupted && (r.pty.find(options.interrupt_when) != std::string::npos ||
                             r.err.find(options.interrupt_when) != std::string::npos)) {
            kill(pid, SIGINT);
            interrupted = true;
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (master >= 0) close(master);
    r.status = tqtest::Reap(pid);
    // With both streams on the terminal, `out` and `err` each receive the same mixed text.
    if (options.stdout_on_pty) r.out = r.pty;
    if (options.stderr_on_pty) r.err = r.pty;
    return r;
}

std::string FirstLine(const std::string& text) {
    // Without a newline, find gives npos and substr returns the whole text.
    return text.substr(0, text.find('\n'));
}

// ---------------------------------------------------------------- JSON

const Json& Json::operator[](const std::string& key) const {
    // One shared null stands in for missing keys, so lookups can be chained through absent
    // members. Use Has to tell a missing key from an explicit null.
    static const Json kNullValue;
    auto it = object.find(key);
    return it == object.end() ? kNullValue : it->second;
}

namespace {

// Recursive descent over `s` with `i` as the cursor. A successful method leaves `i` just past what
// it consumed; a failure returns false straight up through the callers. It holds a reference, so
// the text must outlive it.
struct Reader {
    explicit Reader(const std::string& text) : s(text) {}
    const std::string& s;
    size_t i = 0;
    std::string error;

    void Space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
    }
    // Always returns false so callers can return it directly, and keeps the first message. For `[1
    // 2]` that is "expected ',' or ']' at offset 3".
    bool Fail(const std::string& what) {
        if (error.empty()) error = what + " at offset " + std::to_string(i);
        return false;
    }
    bool Literal(const char* word) {
        size_t n = std::strlen(word);
        if (s.compare(i, n, word) != 0) return Fail(std::string("expected ") + word);
        i += n;
        return true;
    }
    bool String(std::string* out) {
        if (i >= s.size() || s[i] != '"') return Fail("expected string");
        ++i;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // refused as control characters. They are copied through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in string");
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (i >= s.size()) return Fail("unterminated escape");
            char e = s[i++];
            switch (e) {
                case '"':
                    *out += '"';
                    break;
                case '\\':
                    *out += '\\';
                    break;
                case '/':
                    *out += '/';
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'u': {
                    if (i + 4 > s.size()) return Fail("short \\u escape");
                    unsigned v =
                        static_cast<unsigned>(std::strtoul(s.substr(i, 4).c_str(), nullptr, 16));
                    i += 4;
                    *out += v < 0x80 ? static_cast<char>(v) : '?';
                    break;
                }
                default:
                    return Fail("bad escape");
            }
        }
        if (i >= s.size()) return Fail("unterminated string");
        ++i;
        return true;
    }
    bool Value(Json* v) {
        Space();
        if (i >= s.size()) return Fail("expected value");
        char c = s[i];
        if (c == '{') {
            v->type = Json::kObject;
            ++i;
            Space();
            // The empty object is handled only here, so after a comma another key is required and
            // `{"a":1,}` fails.
            if (i < s.size() && s[i] == '}') return ++i, true;
            for (;;) {
                Space();
                std::string key;
                if (!String(&key)) return false;
                Space();
                if (i >= s.size() || s[i] != ':') return Fail("expected ':'");
                ++i;
                // Checked before operator[] creates the entry. `{"a":1,"a":2}` fails at offset 11,
                // just past the second colon.
                if (v->object.count(key)) return Fail("duplicate key " + key);
                if (!Value(&v->object[key])) return false;
                Space();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == '}') return ++i, true;
                return Fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v->type = Json::kArray;
            ++i;
            Space();
            if (i < s.size() && s[i] == ']') return ++i, true;
            for (;;) {
                // The element is added first and parsed in place; nested arrays grow their own
                // vectors, so the pointer stays valid during the call.
                v->array.emplace_back();
                if (!Value(&v->array.back())) return false;
                Space();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == ']') return ++i, true;
                return Fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v->type = Json::kString;
            return String(&v->string);
        }
        if (c == 't') return v->type = Json::kBool, v->boolean = true, Literal("true");
        if (c == 'f') return v->type = Json::kBool, v->boolean = false, Literal("false");
        if (c == 'n') return v->type = Json::kNull, Literal("null");
        size_t start = i;
        if (s[i] == '-') ++i;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return Fail("expected value");
        // Rejects "01" and "-01" but lets "0" and "0.5" through.
        if (s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
            return Fail("leading zero");
        }
        while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' ||
                                s[i] == 'E' || s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        v->type = Json::kNumber;
        // Numbers are held as double, so integers beyond 2^53 may be rounded.
        v->number = std::strtod(s.substr(start, i - start).c_str(), nullptr);
        return true;
    }
};

}  // namespace

// Parses into a local value and moves it out only on success, so `*out` is untouched on failure;
// `*error` is written only on failure.
bool ParseJson(const std::string& text, Json* out, std::string* error) {
    Reader r(text);
    Json v;
    if (!r.Value(&v)) {
        *error = r.error;
        return false;
    }
    r.Space();
    // A leftover is an error: "1 x" stops at offset 2.
    if (r.i != text.size()) {
        *error = "trailing text at offset " + std::to_string(r.i);
        return false;
    }
    *out = std::move(v);
    return true;
}

}  // namespace tooltest
