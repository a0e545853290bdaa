// SPDX-License-Identifier: MIT
// One command on several devices: a worker process per device.
//
// A process per device, not a thread: the library keeps its table of
// devices, its connections and its trace state per process and takes no
// in-process locks, so two threads could not use two devices through it at
// once; and a worker that hangs in the driver, crashes or is killed ends
// alone: the others' descriptors, semaphores and output files are theirs.
// Each worker is this program again with -d sgN, so a device gets exactly
// what a single command would do to it, with the same messages and exit
// status. The parent only chooses the devices, reads an input once,
// prefixes what the workers say, forwards signals and sums up.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <map>

#include "tool.h"

namespace tqcli {

bool IsDeviceCommand(const Command& c) {
    for (const char* name : {"read", "write", "call", "vget", "vset", "proc", "raw"}) {
        if (std::strcmp(c.name, name) == 0) return true;
    }
    return false;
}

namespace {

struct Target {
    Device device;
    SysfsInfo info;
    std::string label;  // "sg3": what its lines are prefixed with
    // The worker.
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string out_part;  // a line not yet ended
    std::string err_part;
    std::string message;   // its last "tqusb: " line
    std::string progress;  // its last progress line, for the live block
    bool started = false;
    bool done = false;
    int status = -1;
};

// On a terminal: a live progress line per device that is at work, below
// what the workers print.
class LiveBlock {
  public:
    void Enable() { on_ = true; }
    bool on() const { return on_; }
    void Clear() {
        if (drawn_ == 0) return;
        Say("\033[" + std::to_string(drawn_) + "A\r\033[J");
        drawn_ = 0;
    }
    void Draw(const std::vector<Target>& targets) {
        if (!on_) return;
        Clear();
        struct winsize ws;
        size_t columns = ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
        std::string text;
        for (const Target& t : targets) {
            if (!t.started || t.done || t.progress.empty()) continue;
            std::string line = t.label + ": " + t.progress;
            if (line.size() > columns) line.resize(columns);
            text += line + "\n";
            ++drawn_;
        }
        Say(text);
    }

  private:
    static void Say(const std::string& text) {
        std::fflush(stderr);
        ssize_t n = write(2, text.data(), text.size());
        (void)n;
    }
    bool on_ = false;
    unsigned drawn_ = 0;
};

LiveBlock g_block;

const char* const kPlaceholders[] = {"{serial}", "{node}", "{usbpath}", "{handle}"};

bool HasPlaceholder(const std::string& text) {
    for (const char* p : kPlaceholders) {
        if (text.find(p) != std::string::npos) return true;
    }
    return false;
}

std::string Fill(std::string text, const Target& t) {
    char serial[256], usb[256];
    tqusb_name_part(t.info.serial.c_str(), serial, sizeof serial);
    tqusb_name_part(t.info.usb_path.c_str(), usb, sizeof usb);
    const std::string values[] = {serial[0] ? serial : "none", "sg" + std::to_string(t.device.sg),
                                  usb[0] ? usb : "none", std::to_string(t.device.handle)};
    for (size_t i = 0; i < 4; ++i) {
        const std::string key = kPlaceholders[i];
        for (size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + values[i].size())) {
            text.replace(at, key.size(), values[i]);
        }
    }
    return text;
}

// The command line of a worker: the one given, without its -d and --jobs,
// the input as its standard input when it was read here, placeholders
// filled in, and -d sgN of its device in front.
struct Argv {
    std::vector<std::string> words;
};

bool TakesValueShort(char c) {
    return c == 'd' || c == 'o' || c == 'i';
}

Argv WorkerArgs(int argc, char** argv, const Target& t, bool input_here, bool add_hex,
                const char* progress) {
    Argv a;
    a.words.push_back(argv[0]);
    a.words.push_back("-d");
    a.words.push_back("sg" + std::to_string(t.device.sg));
    if (add_hex) a.words.push_back("--hex");
    a.words.push_back(progress);
    bool done = false;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (done || w.size() < 2 || w[0] != '-') {
            a.words.push_back(Fill(w, t));
            continue;
        }
        if (w == "--") {
            done = true;
            a.words.push_back(w);
            continue;
        }
        if (w[1] == '-') {
            std::string name = w.substr(0, w.find('='));
            bool inline_value = w.find('=') != std::string::npos;
            bool valued = OptionTakesValue(name);
            std::string value;
            if (valued && !inline_value && i + 1 < argc) value = argv[++i];
            if (valued && inline_value) value = w.substr(w.find('=') + 1);
            if (name == "--device" || name == "--jobs" || name == "--progress") continue;
            if (name == "--input" && input_here) continue;
            a.words.push_back(name);
            if (valued) a.words.push_back(Fill(value, t));
            continue;
        }
        // Short options: flags, then at most one that takes a value.
        std::string flags = "-";
        for (size_t k = 1; k < w.size(); ++k) {
            char c = w[k];
            if (!TakesValueShort(c)) {
                flags += c;
                continue;
            }
            std::string value = w.substr(k + 1);
            if (value.empty() && i + 1 < argc) value = argv[++i];
            if (flags.size() > 1) a.words.push_back(flags);
            flags = "-";
            if (c == 'd' || (c == 'i' && input_here)) break;
            a.words.push_back(std::string("-") + c);
            a.words.push_back(Fill(value, t));
            break;
        }
        if (flags.size() > 1) a.words.push_back(flags);
    }
    return a;
}

// Whether the command reads its data from standard input as given.
bool ReadsStdin(const Options& o) {
    if (o.in_file == "-") return true;
    if (!o.in_file.empty()) return false;
    const std::string name = o.command->name;
    if (name == "write" || name == "vset") return o.args.size() == 1;
    if (name == "raw") return o.to_device && o.args.size() == 1;
    return false;
}

// The input, read once, in an anonymous file each worker reads from the start.
int InputOnce(const Options& o) {
    int in = 0;
    if (o.in_file != "-" && !o.in_file.empty()) {
        in = open(o.in_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            Fail(kExitUsage, "cannot open input file " + o.in_file + ": " + std::strerror(errno) +
                                 "; nothing was sent");
        }
    } else if (isatty(0) == 1) {
        Usage(o, "no data given; give hex bytes, -i FILE, or pipe the data to standard input");
    }
    // Input that is no regular file may never end (/dev/zero): one byte
    // past what the command takes is enough to refuse it.
    struct stat st;
    const bool regular = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    const uint64_t cap =
        (std::strcmp(o.command->name, "write") == 0 ? kWriteInputCap : kServiceLimit) + 1ull;
    uint64_t kept = 0;
    int mem = memfd_create("tqusb-input", MFD_CLOEXEC);
    if (mem < 0)
        Fail(kExitLocalFile, std::string("cannot keep the input: ") + std::strerror(errno));
    std::vector<char> buf(1 << 20);
    while (regular || kept < cap) {
        size_t want =
            regular ? buf.size() : static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - kept));
        ssize_t n = read(in, buf.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Fail(kExitUsage, "cannot read " +
                                 (in == 0 ? std::string("standard input") : o.in_file) + ": " +
                                 std::strerror(errno) + "; nothing was sent");
        }
        if (n == 0) break;
        kept += static_cast<uint64_t>(n);
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(mem, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                Fail(kExitLocalFile, std::string("cannot keep the input: ") + std::strerror(errno));
            }
            off += w;
        }
    }
    if (in != 0) close(in);
    if (!regular && kept >= cap) {
        // Held here, it would reach each worker as a regular file, which
        // a write streams whole: refused as a single command refuses it.
        const std::string source = in == 0 ? "standard input" : "input file " + o.in_file;
        Fail(kExitUsage, source + " has more than " + std::to_string(cap - 1) + " bytes; " +
                             (std::strcmp(o.command->name, "write") == 0
                                  ? "data that is not in a file is held in memory, at most "
                                    "268435456 (256M); write larger images from a file with -i "
                                    "FILE"
                                  : "a command carries at most 65536 (64K)") +
                             "; nothing was sent");
    }
    return mem;
}

volatile sig_atomic_t g_signal = 0;
int g_wake[2] = {-1, -1};

void OnSignal(int sig) {
    g_signal = sig;
    int saved = errno;
    char c = 1;
    ssize_t n = write(g_wake[1], &c, 1);
    (void)n;
    errno = saved;
}

void Start(Target* t, const Argv& a, int input) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        Fail(kExitLocalFile, std::string("cannot start a worker: ") + std::strerror(errno));
    }
    // Each worker reads the input from its start.
    int in = input >= 0
                 ? open(("/proc/self/fd/" + std::to_string(input)).c_str(), O_RDONLY | O_CLOEXEC)
                 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<char*> args;
    for (const std::string& w : a.words) args.push_back(const_cast<char*>(w.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        Fail(kExitLocalFile, std::string("cannot start a worker: ") + std::strerror(errno));
    if (pid == 0) {
        // Its own process group: a Ctrl-C reaches the parent, which hands
        // it on once to each worker; and a worker ends with its parent.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(128 + SIGTERM);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (g_block.on()) setenv(Progress::kIntervalVariable, "250", 1);
        if (in >= 0) dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv("/proc/self/exe", args.data());
        _exit(127);
    }
    if (in >= 0) close(in);
    close(out[1]);
    close(err[1]);
    t->pid = pid;
    t->out = out[0];
    t->err = err[0];
    t->started = true;
}

// Hands on each whole line of a worker, prefixed; in JSON, with the device
// as the first member of its object.
void Pass(Target* t, bool to_err, const char* data, size_t n, bool json, bool last) {
    std::string& part = to_err ? t->err_part : t->out_part;
    part.append(data, n);
    size_t start = 0;
    for (;;) {
        size_t nl = part.find('\n', start);
        if (nl == std::string::npos && !(last && start < part.size())) break;
        std::string line = part.substr(start, nl == std::string::npos ? nl : nl - start);
        start = nl == std::string::npos ? part.size() : nl + 1;
        const std::string prefix = Progress::kPlainPrefix;
        if (to_err && g_block.on() && line.rfind(prefix, 0) == 0) {
            t->progress = line.substr(prefix.size());
            continue;
        }
        g_block.Clear();
        if (to_err) {
            if (line.rfind("tqusb: ", 0) == 0) t->message = line.substr(7);
            std::fprintf(stderr, "%s: %s\n", t->label.c_str(), line.c_str());
        } else if (json && !line.empty() && line[0] == '{') {
            Json dev;
            dev.Str("node", NodePath(t->device.sg));
            if (!t->info.serial.empty()) dev.Str("serial", t->info.serial);
            if (!t->info.usb_path.empty()) dev.Str("usb_path", t->info.usb_path);
            std::printf("{\"device\":%s%s%s\n", dev.Text().c_str(), line.size() > 2 ? "," : "",
                        line.c_str() + 1);
        } else {
            std::printf("%s: %s\n", t->label.c_str(), line.c_str());
        }
    }
    part.erase(0, start);
    std::fflush(to_err ? stderr : stdout);
}

std::vector<Target> ChooseDevices(const Options& o) {
    std::vector<int> handles = Enumerate();
    std::vector<Target> targets;
    auto add = [&](const Device& d) {
        for (const Target& t : targets) {
            if (t.device.sg == d.sg) return;
        }
        Target t;
        t.device = d;
        t.info = ReadSysfsInfo(d.sg);
        t.label = "sg" + std::to_string(d.sg);
        targets.push_back(t);
    };
    for (const DeviceSpec& spec : o.specs) {
        if (spec.kind == DeviceSpec::kAll) {
            if (handles.empty()) NoDevice(MapNodes(-1));
            for (int h : handles) add(Device{h, SgOfHandle(h)});
            continue;
        }
        Options one = o;
        one.spec = spec;
        add(PickDevice(one, handles));
    }
    return targets;
}

}  // namespace

int RunMany(Options& o, int argc, char** argv) {
    const std::string name = o.command->name;
    const bool data_out = name == "read" || name == "vget" || name == "call" || name == "raw";
    std::vector<Target> targets = ChooseDevices(o);
    if (!o.out_file.empty() && targets.size() > 1 && !HasPlaceholder(o.out_file)) {
        Usage(o, "-o " + o.out_file + " would be one file for " + std::to_string(targets.size()) +
                     " devices; put {serial}, {node}, {usbpath} or {handle} in its name");
    }
    if (data_out && o.out_file.empty() && o.force_raw) {
        Usage(o, "--raw puts the bytes of " + std::to_string(targets.size()) +
                     " devices into one stream; give -o FILE with {serial} or {node} in its name");
    }
    const bool add_hex = data_out && o.out_file.empty() && !o.json && !o.force_hex;
    const bool input_here = ReadsStdin(o) || (!o.in_file.empty() && !HasPlaceholder(o.in_file));
    const int input = input_here ? InputOnce(o) : -1;
    // A worker's standard error is a pipe: it writes plain progress lines,
    // which come here prefixed with its device.
    const bool progress_on = o.progress == Options::kProgressAlways ||
                             (o.progress == Options::kProgressAuto && StderrIsTerminal());
    const char* progress = progress_on ? "--progress=always" : "--progress=never";
    if (progress_on && StderrIsTerminal()) g_block.Enable();

    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        Fail(kExitLocalFile, std::string("cannot start the workers: ") + std::strerror(errno));
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

    const size_t cap = o.jobs ? o.jobs : targets.size();
    size_t running = 0, next = 0, finished = 0;
    int forwarded = 0;
    while (finished < targets.size()) {
        while (!g_signal && running < cap && next < targets.size()) {
            Target& t = targets[next++];
            Start(&t, WorkerArgs(argc, argv, t, input_here, add_hex, progress), input);
            ++running;
        }
        if (g_signal && g_signal != forwarded) {
            // Each signal once to every worker: the first lets each end its
            // service, a second ends them at once.
            for (Target& t : targets) {
                if (t.started && !t.done) kill(t.pid, g_signal);
            }
            forwarded = g_signal;
            g_signal = 0;
        }
        if (g_signal == 0 && forwarded != 0) {
            // Not started: they never will be.
            for (size_t k = next; k < targets.size(); ++k) {
                targets[k].done = true;
                targets[k].status = 128 + forwarded;
                targets[k].message = "not started: interrupted";
                ++finished;
            }
            next = targets.size();
        }
        std::vector<pollfd> fds;
        std::vector<std::pair<size_t, bool>> who;
        fds.push_back({g_wake[0], POLLIN, 0});
        who.emplace_back(0, false);
        for (size_t k = 0; k < targets.size(); ++k) {
            if (targets[k].out >= 0) {
                fds.push_back({targets[k].out, POLLIN, 0});
                who.emplace_back(k, false);
            }
            if (targets[k].err >= 0) {
                fds.push_back({targets[k].err, POLLIN, 0});
                who.emplace_back(k, true);
            }
        }
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            char c[64];
            while (read(g_wake[0], c, sizeof c) > 0) {
            }
        }
        for (size_t f = 1; f < fds.size(); ++f) {
            if (!fds[f].revents) continue;
            Target& t = targets[who[f].first];
            char buf[8192];
            ssize_t n = read(fds[f].fd, buf, sizeof buf);
            if (n > 0) {
                Pass(&t, who[f].second, buf, static_cast<size_t>(n), o.json, false);
                g_block.Draw(targets);
            } else if (n == 0 || errno != EINTR) {
                Pass(&t, who[f].second, "", 0, o.json, true);
                close(fds[f].fd);
                (who[f].second ? t.err : t.out) = -1;
            }
        }
        for (Target& t : targets) {
            if (!t.started || t.done || t.out >= 0 || t.err >= 0) continue;
            int ws = 0;
            while (waitpid(t.pid, &ws, 0) < 0 && errno == EINTR) {
            }
            t.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            if (WIFSIGNALED(ws) && t.message.empty()) {
                t.message = std::string("ended by signal ") + std::to_string(WTERMSIG(ws));
            }
            t.done = true;
            --running;
            ++finished;
            g_block.Draw(targets);
        }
    }
    g_block.Clear();
    if (input >= 0) close(input);

    // The summary: every device and its own status.
    size_t ok = 0;
    for (const Target& t : targets) ok += t.status == kExitOk;
    const int status = ok == targets.size() ? kExitOk : kExitSomeFailed;
    if (o.json) {
        std::string devices;
        for (const Target& t : targets) {
            Json d;
            d.Str("node", NodePath(t.device.sg)).Int("sg", t.device.sg);
            if (!t.info.serial.empty()) d.Str("serial", t.info.serial);
            if (!t.info.usb_path.empty()) d.Str("usb_path", t.info.usb_path);
            d.Int("status", t.status).Str("kind", ExitKindName(t.status));
            if (t.status != kExitOk && !t.message.empty()) d.Str("message", t.message);
            devices += (devices.empty() ? "" : ",") + d.Text();
        }
        Json j;
        j.Str("command", "summary")
            .Str("of", name)
            .Int("devices", static_cast<long long>(targets.size()))
            .Int("ok", static_cast<long long>(ok))
            .Int("failed", static_cast<long long>(targets.size() - ok))
            .Int("status", status)
            .Raw("results", "[" + devices + "]");
        j.Print();
    } else {
        std::printf("%s on %zu device%s: %zu ok, %zu failed\n", name.c_str(), targets.size(),
                    targets.size() == 1 ? "" : "s", ok, targets.size() - ok);
        for (const Target& t : targets) {
            std::string who = NodePath(t.device.sg);
            if (!t.info.serial.empty()) who += " (serial " + t.info.serial + ")";
            if (t.status == kExitOk) {
                std::printf("  %s: ok\n", who.c_str());
            } else {
                std::printf("  %s: failed, status %d (%s)%s%s\n", who.c_str(), t.status,
                            ExitKindName(t.status), t.message.empty() ? "" : ": ",
                            t.message.c_str());
            }
        }
    }
    std::fflush(stdout);
    if (forwarded != 0) {
        // Ended by a signal: as a single command ends, so the shell sees it.
        signal(forwarded, SIG_DFL);
        raise(forwarded);
    }
    return status;
}

}  // namespace tqcli
