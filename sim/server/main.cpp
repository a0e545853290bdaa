// SPDX-License-Identifier: MIT
// tqusb-sim: runs a command with simulated TQ devices in place of the
// Linux SCSI generic nodes.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "record.h"
#include "recording_cli.h"
#include "replay.h"
#include "scenario.h"
#include "sim.h"

#ifndef TQSIM_VERSION
// Runs a command against simulated devices and exits with its status. The options and the scenario
// file are merged into one scenario, and a temporary run directory supplies the random token that
// also names the run's semaphores. The Sim serves from threads of this process, while the forked
// child gets the preload library and the TQSIM_ variables in its environment. Order matters: the
// reaper is forked before those threads exist, and the socket listens and the devices are loaded
// before COMMAND can open anything. The parent then forwards signals, waits and cleans up.
#define TQSIM_VERSION "0"
#endif

namespace {

const char kUsage[] =
    "Usage: tqusb-sim [OPTIONS] [--] COMMAND [ARGS...]\n"
    "       tqusb-sim --record FILE [--devices LIST] [--] COMMAND [ARGS...]\n"
    "       tqusb-sim --replay FILE [--tolerant] [--timing recorded|fast] [--] COMMAND...\n"
    "       tqusb-sim --import CAPTURE -o FILE [--usb BUS.DEVNUM,...] [--devices LIST]\n"
    "       tqusb-sim --check-model FILE [--scenario FILE]\n"
    "Runs COMMAND with simulated TQ devices behind /dev/sgN and\n"
    "/sys/class/scsi_generic, and exits with its status.\n"
    "\n"
    "  --devices LIST    comma-separated sg indexes of supported devices\n"
    "                    (without it and without device lines: one at sg0)\n"
    "  --foreign LIST    sg indexes of USB disks of another kind, which refuse the\n"
    "                    vendor opcodes\n"
    "  --scenario FILE   devices and faults (see docs/simulator.md)\n"
    "  --log FILE        command log, one line per command:\n"
    "                    TIME_US PID sgN CDB in|out|none LENGTH DELIVERED STATUS HOST_STATUS\n"
    "  --preload PATH    preload library (default: next to the program, by $LIB)\n"
    "  --keep            keep the run directory at the end\n"
    "  --kernel i386|amd64  the kernel whose sg driver the devices answer as\n"
    "                    (default: this machine's); a 32-bit program on amd64\n"
    "                    goes through its compat layer\n"
    "  --record FILE     write every request to FILE (docs/recording.md): of the\n"
    "                    simulated devices when the run simulates (--scenario,\n"
    "                    --foreign, --replay), else of this host's nodes: those of\n"
    "                    --devices, or every supported device\n"
    "  --replay FILE     the devices of a recording answer as recorded; the run\n"
    "                    fails (status 125) when a request differs from it\n"
    "  --tolerant        with --replay: repeated polls match however often they come\n"
    "  --timing recorded|fast  with --replay: answers take as long as recorded,\n"
    "                    or come at once (default)\n"
    "  --import CAPTURE  a usbmon capture (pcap, pcapng) into a recording (-o FILE)\n"
    "  --usb LIST        with --import: the devices BUS.DEVNUM to take (default all)\n"
    "  --check-model FILE  the firmware model's answers to the recorded requests,\n"
    "                    and where they differ (status 1)\n"
    "  --help            this text\n"
    "  --version         the version\n"
    "\n"
    "COMMAND sees TQSIM_CONTROL (control socket), TQSIM_RUN_DIR (run directory)\n"
    "and TQSIM_SEM_PREFIX (prefix of its semaphore names).\n";

pid_t g_child = -1;

void Forward(int sig) {
    // Before the fork g_child is -1, and kill would take that as every process it may signal; 0,
    // its value in the child, would mean the whole process group.
    if (g_child > 0) kill(g_child, sig);
}

[[noreturn]] void Usage(const std::string& problem) {
    fprintf(stderr, "tqusb-sim: %s\nTry 'tqusb-sim --help'.\n", problem.c_str());
    exit(2);
}

// Accepts "0,sg3" as 0 and 3. An empty text gives an empty list, but an empty item as in "1,,2" is
// an error. At most five digits are allowed, so atoi cannot overflow.
bool ParseList(const std::string& text, std::vector<int>* out) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.compare(0, 2, "sg") == 0) item = item.substr(2);
        if (item.empty() || item.size() > 5 ||
            item.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        out->push_back(atoi(item.c_str()));
    }
    return true;
}

std::string SelfDir() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL; one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

// The walks use FTW_DEPTH, so a directory arrives as FTW_DP after its contents and rmdir finds it
// empty. FTW_PHYS has symbolic links themselves removed, not their targets. A nonzero result stops
// the walk.
int RemoveEntry(const char* path, const struct stat*, int type, FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

void UnlinkSemaphores(const std::string& prefix) {
    DIR* d = opendir("/dev/shm");
    if (d == nullptr) return;
    // glibc keeps a named semaphore as "sem." plus its name in /dev/shm, so the prefix
    // "tqsim.Ab12Cd." matches files that start with "sem.tqsim.Ab12Cd.".
    const std::string want = "sem." + prefix;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, want.c_str(), want.size()) == 0) {
            unlinkat(dirfd(d), e->d_name, 0);
        }
    }
    closedir(d);
}

// A run killed with SIGKILL (a test harness's time-out, a test that kills
// the process group) cannot clean up after itself. A small process in its
// own session waits for the simulator to go away, whatever the way, and
// removes the run directory and the run's semaphores then.
void StartReaper(const std::string& run_dir, const std::string& sem_prefix,
                 const std::string& also = "") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (pid == 0) {
        close(fds[1]);
        setsid();
        // The other descriptors (the caller's pipes) would keep readers
        // of our output waiting; only the pipe is needed.
        for (int fd = 0; fd < 1024; ++fd) {
            if (fd != fds[0]) close(fd);
        }
        pid_t again = fork();  // not a child of anyone who waits for us
        if (again != 0) _exit(0);
        char c;
        while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        UnlinkSemaphores(sem_prefix);
        nftw(run_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        if (!also.empty()) unlink(also.c_str());
        _exit(0);
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    // fds[1] stays open (close-on-exec) for the life of this process.
}

// The new value goes in front: "x" with an old "a" gives "x:a". An empty old value counts as
// unset, which avoids a stray separator.
void AppendEnv(const char* name, const std::string& value, char sep) {
    const char* old = getenv(name);
    std::string v = old && *old ? value + sep + old : value;
    setenv(name, v.c_str(), 1);
}

// The word size of this machine's kernel (uname tells a 32-bit program
// too that it runs on x86_64).
int MachineKernelBits() {
    struct utsname u;
    return uname(&u) == 0 && std::string(u.machine) == "x86_64" ? 64 : 32;
}

struct Options {
    std::vector<int> devices, foreign;
    bool have_devices = false;
    std::string scenario_file, log_path, preload;
    bool keep = false;
    int kernel_bits = MachineKernelBits();
    int command = 0;  // argv index of COMMAND
    std::string record, replay, import, output, check_model, usb;
    bool tolerant = false, timed = false, have_timing = false;
    // The run simulates devices; else --record records this host's own.
    bool Simulated() const {
        return record.empty() || !scenario_file.empty() || !foreign.empty() || !replay.empty();
    }
};

// The options before COMMAND; exits for --help, --version and bad usage.
Options ParseOptions(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;
        size_t eq = a.find('=');
        const std::string opt = a.substr(0, eq);
        auto need = [&]() -> std::string {
            if (eq != std::string::npos) return a.substr(eq + 1);
            if (i + 1 >= argc) Usage("option " + opt + " needs a value");
            return argv[++i];
        };
        auto list = [&](std::vector<int>* out) {
            std::string v = need();
            if (!ParseList(v, out)) Usage(opt + ": '" + v + "' is not a list of sg indexes");
        };
        if (opt == "--help" || opt == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (opt == "--version") {
            printf("tqusb-sim %s\n", TQSIM_VERSION);
            exit(0);
        } else if (opt == "--devices") {
            o.have_devices = true;
            list(&o.devices);
        } else if (opt == "--foreign") {
            list(&o.foreign);
        } else if (opt == "--scenario") {
            o.scenario_file = need();
        } else if (opt == "--log") {
            o.log_path = need();
        } else if (opt == "--preload") {
            o.preload = need();
        } else if (opt == "--keep") {
            o.keep = true;
        } else if (opt == "--record") {
            o.record = need();
        } else if (opt == "--replay") {
            o.replay = need();
        } else if (opt == "--tolerant") {
            o.tolerant = true;
        } else if (opt == "--timing") {
            const std::string t = need();
            if (t != "recorded" && t != "fast")
                Usage("--timing: '" + t + "' is neither recorded nor fast");
            o.timed = t == "recorded";
            o.have_timing = true;
        } else if (opt == "--import") {
            o.import = need();
        } else if (opt == "-o" || opt == "--output") {
            o.output = need();
        } else if (opt == "--usb") {
            o.usb = need();
        } else if (opt == "--check-model") {
            o.check_model = need();
        } else if (opt == "--kernel") {
            const std::string k = need();
            if (k != "i386" && k != "amd64")
                Usage("--kernel: '" + k + "' is neither i386 nor amd64");
            o.kernel_bits = k == "i386" ? 32 : 64;
        } else {
            Usage("unknown option '" + a + "'");
        }
    }
    if (!o.import.empty() || !o.check_model.empty()) {
        if (i < argc) Usage("--import and --check-model run no COMMAND");
        if (!o.import.empty() && o.output.empty()) Usage("--import needs -o FILE");
        if (!o.import.empty() && !o.check_model.empty())
            Usage("--import or --check-model, not both");
        return o;
    }
    if (!o.output.empty() || !o.usb.empty()) Usage("-o and --usb go with --import");
    if ((o.tolerant || o.have_timing) && o.replay.empty()) {
        Usage("--tolerant and --timing go with --replay");
    }
    if (!o.replay.empty() && (!o.scenario_file.empty() || o.have_devices || !o.foreign.empty())) {
        Usage("--replay shows the recorded devices: no --scenario, --devices or --foreign");
    }
    if (i >= argc) Usage("no COMMAND given");
    o.command = i;
    return o;
}

// The scenario file's devices and faults, then the devices of --devices
// and --foreign. Exits with 2 on an error.
tqsim::Scenario BuildScenario(const Options& o) {
    tqsim::Scenario scenario;
    if (!o.scenario_file.empty()) {
        std::ifstream in(o.scenario_file);
        if (!in) {
            fprintf(stderr, "tqusb-sim: %s: cannot read: %s\n", o.scenario_file.c_str(),
                    strerror(errno));
            exit(2);
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!tqsim::ParseScenario(text.str(), o.scenario_file, &scenario, &error)) {
            fprintf(stderr, "tqusb-sim: %s\n", error.c_str());
            exit(2);
        }
    }
    std::set<int> taken;
    for (const auto& d : scenario.devices) taken.insert(d.sg);
    std::vector<int> devices = o.devices;
    // The default depends on supported devices being named, not on --foreign: "--foreign 1" alone
    // gives a supported sg0 and a foreign sg1.
    if (!o.have_devices && scenario.devices.empty()) devices.push_back(0);
    auto add = [&](int sg, bool supported) {
        // insert reports false for an index already present, whether it came from the scenario
        // file or an earlier option.
        if (!taken.insert(sg).second) Usage("sg" + std::to_string(sg) + " is given twice");
        tqsim::DeviceConfig d;
        d.sg = sg;
        if (!supported) {
            d.supported = false;
            d.identity = tqsim::ForeignIdentity();
        }
        scenario.devices.push_back(d);
    };
    for (int sg : devices) add(sg, true);
    for (int sg : o.foreign) add(sg, false);
    return scenario;
}

// The preload library: the one given, or the one installed beside the
// program ($LIB lets the dynamic linker pick the word size of COMMAND).
std::string PreloadPath(const std::string& given) {
    if (!given.empty()) return given;
    std::string own = SelfDir() +
                      (sizeof(void*) == 8 ? "/../lib/x86_64-linux-gnu" : "/../lib/i386-linux-gnu") +
                      "/libtqsim-preload.so";
    // The check needs a real path, so it uses the directory for this program's own word size. The
    // path returned below keeps $LIB unexpanded for the dynamic linker.
    if (access(own.c_str(), R_OK) != 0) {
        fprintf(stderr, "tqusb-sim: preload library missing: %s\n", own.c_str());
        exit(2);
    }
    return SelfDir() + "/../$LIB/libtqsim-preload.so";
}

// The child: COMMAND with the simulator's environment and preload; without
// `sim`, on this host's own nodes (the preload layer records only).
[[noreturn]] void RunCommand(char** argv, const tqsim::Sim* sim, const std::string& run_dir,
                             const std::string& token, const std::string& sem_prefix,
                             const std::string& preload, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
    if (sim != nullptr) {
        setenv("TQSIM_CONTROL", sim->control_path().c_str(), 1);
        setenv("TQSIM_RUN_DIR", run_dir.c_str(), 1);
        setenv("TQSIM_SEM_PREFIX", sem_prefix.c_str(), 1);
        setenv("TQSIM_TOKEN", token.c_str(), 1);
    }
    AppendEnv("LD_PRELOAD", preload, ':');
    // A sanitized client would refuse to start with the preload layer
    // ahead of its runtime; the layer intercepts nothing ASan needs.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string opts = std::string(asan && *asan ? asan : "");
    if (opts.find("verify_asan_link_order") == std::string::npos) {
        opts = opts.empty() ? "verify_asan_link_order=0" : opts + ":verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
    }
    execvp(argv[0], argv);
    fprintf(stderr, "tqusb-sim: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

// The devices --record records on this host: those of --devices, or every
// supported one; with what sysfs shows of each. Exits with 2 when a given
// node is not there.
void FindRealDevices(const Options& o, tqsim::RecordingRun* recording) {
    std::vector<int> nodes = o.devices;
    std::vector<std::string> notes;
    if (!o.have_devices) nodes = tqsim::FindSupportedNodes(&notes);
    if (nodes.empty()) {
        fprintf(stderr, "tqusb-sim: --record: no supported device on this host%s\n",
                notes.empty() ? "" : ":");
        for (const std::string& n : notes) fprintf(stderr, "  %s\n", n.c_str());
    }
    for (int sg : nodes) {
        tqsim::RecordedDevice d = tqsim::ReadRecordedIdentity("/sys", sg, true);
        if (!o.have_devices) d.kind = tqsim::RecordedKind::kSupported;
        recording->AddDevice(d);
    }
}

// What the run's sysfs shows of the simulated devices, and what they are.
void AddSimulatedDevices(const std::string& run_dir, const tqsim::Scenario& scenario,
                         const tqsim::Replayer* replayer, tqsim::RecordingRun* recording) {
    for (const tqsim::DeviceConfig& c : scenario.devices) {
        tqsim::RecordedDevice d = tqsim::ReadRecordedIdentity(run_dir + "/sys", c.sg, false);
        d.version = c.version_num;
        d.kind = !c.usb        ? tqsim::RecordedKind::kDisk
                 : c.supported ? tqsim::RecordedKind::kSupported
                               : tqsim::RecordedKind::kForeign;
        const tqsim::RecordedDevice* was =
            replayer != nullptr ? replayer->recording().Device(c.sg) : nullptr;
        if (was != nullptr) d.kind = was->kind;
        recording->AddDevice(d);
    }
    recording->SetSimulated(true);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = ParseOptions(argc, argv);
    if (!o.import.empty()) return tqsim::ImportCapture(o.import, o.output, o.usb, o.devices);
    if (!o.check_model.empty()) return tqsim::CheckModelCli(o.check_model, o.scenario_file);
    const bool simulated = o.Simulated();
    std::shared_ptr<tqsim::Replayer> replayer;
    if (!o.replay.empty()) {
        tqsim::Recording rec;
        if (!tqsim::ReadRecordingFile(o.replay, &rec)) return 2;
        tqsim::ReplayOptions ro;
        ro.tolerant = o.tolerant;
        ro.timed = o.timed;
        ro.name = o.replay;
        replayer = std::make_shared<tqsim::Replayer>(std::move(rec), ro, stderr);
    }
    const tqsim::Scenario scenario = replayer    ? replayer->Devices()
                                     : simulated ? BuildScenario(o)
                                                 : tqsim::Scenario();

    FILE* log_file = nullptr;
    if (!o.log_path.empty()) {
        log_file = fopen(o.log_path.c_str(), "we");
        if (log_file == nullptr) {
            fprintf(stderr, "tqusb-sim: %s: cannot write: %s\n", o.log_path.c_str(),
                    strerror(errno));
            return 2;
        }
        setvbuf(log_file, nullptr, _IOFBF, 1 << 16);
    }
    const std::string preload = PreloadPath(o.preload);

    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tqsim.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        fprintf(stderr, "tqusb-sim: cannot create %s: %s\n", templ.c_str(), strerror(errno));
        return 2;
    }
    chmod(buf.data(), 0755);
    const std::string run_dir = buf.data();
    const std::string token = run_dir.substr(run_dir.rfind('.') + 1);
    const std::string sem_prefix = "tqsim." + token + ".";
    std::string error;
    tqsim::RecordingRun recording;
    if (!o.record.empty() && !recording.Begin(o.record, run_dir, &error)) {
        fprintf(stderr, "tqusb-sim: %s\n", error.c_str());
        nftw(run_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        return 2;
    }

    if (!o.keep) StartReaper(run_dir, sem_prefix, recording.temp_path());
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<tqsim::Sim> sim;
    if (simulated) {
        sim.reset(new tqsim::Sim(run_dir, token, sem_prefix));
        sim->SetLogFile(log_file);
        sim->SetKernelBits(o.kernel_bits);
        if (replayer) sim->SetSource(replayer);
        if (!sim->Listen(&error)) {
            fprintf(stderr, "tqusb-sim: %s\n", error.c_str());
            recording.Abandon();
            nftw(run_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
            return 2;
        }
        sim->Load(scenario);
        sim->Start();
        if (!o.record.empty()) AddSimulatedDevices(run_dir, scenario, replayer.get(), &recording);
    } else {
        FindRealDevices(o, &recording);
    }
    if (!o.record.empty()) recording.Export();

    // Block the forwarded signals until the child is known, so none is lost.
    struct sigaction sa {};
    sa.sa_handler = Forward;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);

    const pid_t parent = getpid();
    g_child = fork();
    if (g_child < 0) {
        perror("tqusb-sim: fork");
        return 2;
    }
    if (g_child == 0)
        RunCommand(argv + o.command, sim.get(), run_dir, token, sem_prefix, preload, parent);
    int status = 0;
    while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    if (sim) sim->FlushLog();
    if (log_file != nullptr) fflush(log_file);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A replay that left its recording, or a recording that could not be
    // written, fails the run whatever the command's own status.
    if (replayer && !replayer->Finish()) {
        fprintf(stderr, "tqusb-sim: %s: the run did not follow the recording (command status %d)\n",
                o.replay.c_str(), code);
        code = tqsim::kExitReplayFailed;
    }
    if (!o.record.empty()) {
        std::vector<std::string> warnings;
        const bool ok = recording.Finish(&warnings, &error);
        for (const std::string& w : warnings) fprintf(stderr, "tqusb-sim: %s\n", w.c_str());
        if (!ok) {
            fprintf(stderr, "tqusb-sim: %s\n", error.c_str());
            code = tqsim::kExitReplayFailed;
        }
    }
    if (sim) UnlinkSemaphores(sem_prefix);
    if (!o.keep) {
        nftw(run_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    } else {
        fprintf(stderr, "tqusb-sim: run directory kept: %s\n", run_dir.c_str());
    }
    fflush(nullptr);
    _exit(code);
}
