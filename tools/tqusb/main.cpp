// SPDX-License-Identifier: MIT
// tqusb: the command-line face of libtqusb. Everything that reaches a
// device goes through the library's C interface; the tool adds strict
// argument checking, readable output, and failure messages that say what
// to do next. See tqusb(1).
#include <errno.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <tqusb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "files.h"
#include "progress.h"
#include "service_signals.h"
#include "sgprobe.h"
#include "wire.h"

#ifndef TQUSB_VERSION
#define TQUSB_VERSION "unknown"
#endif
#ifndef TQUSB_UDEV_RULE
#define TQUSB_UDEV_RULE "/usr/lib/udev/rules.d/70-tqusb.rules"
#endif

namespace tqcli {
namespace {

// Largest block a single service command carries (the transport's limit).
constexpr uint32_t kServiceLimit = 0x10000;
// Memory transfers are cut into library calls of this size, so that long
// transfers can show progress; the library splits them further.
constexpr uint32_t kChunk = 256 * 1024;
// A service operation that fails after waiting this long most likely
// waited for another process's service.
constexpr double kBusySeconds = 10.0;
constexpr uint32_t kMaxTimeout = 2147483;  // seconds; x 1000 must fit the request's int
// Input of `write` is read whole and checked before anything is sent; this
// bounds what it may hold, also in a 32-bit process.
constexpr uint32_t kWriteInputCap = 256u << 20;
// --json carries the data as hex text, twice its size, in one object.
constexpr uint32_t kJsonDataCap = 16u << 20;

// A failure that ends the run: one line on standard error, one exit status.
struct ToolError {
    int status;
    std::string message;
};

[[noreturn]] void Fail(int status, const std::string& message) {
    throw ToolError{status, message};
}

// ---------------------------------------------------------------- commands

enum OptionBit : unsigned {
    kOptOut = 1u << 0,     // -o FILE
    kOptIn = 1u << 1,      // -i FILE
    kOptLen = 1u << 2,     // --len N
    kOptDir = 1u << 3,     // --dir DIR
    kOptHexRaw = 1u << 4,  // --hex / --raw
    kOptWire = 1u << 5,    // --addr, --param, --from-device, --to-device
};

// What -d names: a handle, a node, a serial or a USB path.
struct DeviceSpec {
    enum Kind { kFirst, kHandle, kNode, kSerial, kUsb } kind = kFirst;
    int handle = 0;
    int sg = -1;
    std::string text;  // the serial or the USB path
};

struct Options;
using Runner = int (*)(Options&);

struct Command {
    const char* name;
    const char* synopsis;  // after "tqusb "
    const char* summary;   // one line for the command list
    const char* help;      // the body of `tqusb help NAME`
    unsigned options;
    int min_args;
    int max_args;  // -1: no limit
    Runner run;
};

struct Options {
    const Command* command = nullptr;
    std::vector<std::string> args;
    std::string device;
    bool device_set = false;
    DeviceSpec spec;
    bool timeout_set = false;
    uint32_t timeout = 0;
    bool json = false;
    int verbose = 0;
    std::string out_file;
    std::string in_file;
    bool len_set = false;
    uint32_t len = 0;
    std::string dir;
    bool dir_set = false;
    bool force_hex = false;
    bool force_raw = false;
    uint32_t addr = 0;
    std::vector<uint8_t> param;
    bool from_device = false;
    bool to_device = false;
};

int RunList(Options&);
int RunRead(Options&);
int RunWrite(Options&);
int RunProc(Options&);
int RunCall(Options&);
int RunVget(Options&);
int RunVset(Options&);
int RunTrace(Options&);
int RunRaw(Options&);
int RunHelp(Options&);

const Command kCommands[] = {
    {"list", "list [-v]",
     "list the supported devices (-v: every node probed, and why it was passed over)",
     "Lists the supported devices: handle, SCSI generic node, and what sysfs tells of\n"
     "the device: USB vendor:product id, serial number, USB path (bus-port.port), the\n"
     "block device behind it, SCSI vendor, model and revision, USB manufacturer and\n"
     "product. The serial number and the USB path also name a device for -d\n"
     "(serial:SERIAL, usb:PATH), which survives a replug. With -v, every\n"
     "node in /sys/class/scsi_generic is listed with the reason it was passed over:\n"
     "it cannot be opened (permission denied), it is no sg node or has an old driver,\n"
     "or it answered the tag query with another tag.\n"
     "\n"
     "Example:\n"
     "  tqusb list -v\n",
     0, 0, 0, RunList},
    {"read", "read ADDR LEN [-o FILE] [--hex|--raw]", "read device memory",
     "Reads LEN bytes of device memory from ADDR. To a terminal the bytes are shown as a\n"
     "hex dump with device addresses and ASCII; with -o FILE, or when standard output is\n"
     "not a terminal, the raw bytes are written.\n"
     "\n"
     "  ADDR      device address, decimal or 0x hex (0 to 0xffffffff)\n"
     "  LEN       byte count, decimal or 0x hex, with K (x1024) or M (x1048576)\n"
     "  -o FILE   write the raw bytes to FILE; an existing FILE is replaced only when\n"
     "            every byte was read\n"
     "  --hex     a hex dump even when standard output is not a terminal\n"
     "  --raw     raw bytes even to a terminal\n"
     "\n"
     "Examples:\n"
     "  tqusb read 0x1000 64\n"
     "  tqusb read 0 4M -o image.bin\n",
     kOptOut | kOptHexRaw, 2, 2, RunRead},
    {"write", "write ADDR [DATA...] [-i FILE] [--len N]", "write device memory",
     "Writes bytes to device memory at ADDR. The bytes are hex on the command line\n"
     "(\"de ad be ef\", \"deadbeef\" or \"de:ad:be:ef\"), the raw contents of FILE with -i, or\n"
     "standard input when neither is given. All input is read and checked before\n"
     "anything is sent: malformed or short input is refused and the device is not touched.\n"
     "\n"
     "  -i FILE   the bytes of FILE (\"-\": standard input)\n"
     "  --len N   exactly N bytes are expected; other amounts are refused\n"
     "\n"
     "Examples:\n"
     "  tqusb write 0x1000 48 65 6c 6c 6f\n"
     "  tqusb write 0 -i image.bin --len 4M\n",
     kOptIn | kOptLen, 1, -1, RunWrite},
    {"proc", "proc NAME", "print the device address of a device function",
     "Looks up the device function NAME and prints its device address.\n"
     "\n"
     "Example:\n"
     "  tqusb proc sum\n",
     0, 1, 1, RunProc},
    {"call", "call NAME|ADDR [ARGS...] [-i FILE] [--len N] [-o FILE] [--hex|--raw]",
     "call a device function and print the buffer it returns",
     "Calls a device function, given by name or by device address, with an argument\n"
     "buffer, and prints the buffer the function returns (a hex dump to a terminal, raw\n"
     "bytes with -o FILE or when standard output is not a terminal). The buffer is\n"
     "the hex ARGS or the contents of FILE, at most 64K bytes.\n"
     "\n"
     "  -i FILE   the argument buffer from FILE (\"-\": standard input)\n"
     "  --len N   a buffer of N bytes: the arguments, then zeros; for functions that\n"
     "            return more than they take\n"
     "  -o FILE   write the returned buffer to FILE\n"
     "  --hex     a hex dump even when standard output is not a terminal\n"
     "  --raw     raw bytes even to a terminal\n"
     "\n"
     "Examples:\n"
     "  tqusb call sum 01000000 02000000 03000000\n"
     "  tqusb call echo --len 16 cafe\n",
     kOptIn | kOptLen | kOptOut | kOptHexRaw, 1, -1, RunCall},
    {"vget", "vget CODE LEN [-o FILE] [--hex|--raw]", "run a vendor get-data command",
     "Runs the vendor get-data command CODE (0 to 255) for LEN bytes (1 to 64K) and\n"
     "prints what the device returns (a hex dump to a terminal, raw bytes with -o FILE\n"
     "or when standard output is not a terminal).\n"
     "\n"
     "  -o FILE   write the raw bytes to FILE\n"
     "  --hex     a hex dump even when standard output is not a terminal\n"
     "  --raw     raw bytes even to a terminal\n"
     "\n"
     "Example:\n"
     "  tqusb vget 0x10 8\n",
     kOptOut | kOptHexRaw, 2, 2, RunVget},
    {"vset", "vset CODE [DATA...] [-i FILE] [--len N]", "run a vendor set-data command",
     "Runs the vendor set-data command CODE (0 to 255) with the hex DATA, the contents\n"
     "of FILE, or standard input (1 to 64K bytes). As for write, all input is checked\n"
     "before anything is sent.\n"
     "\n"
     "  -i FILE   the bytes of FILE (\"-\": standard input)\n"
     "  --len N   exactly N bytes are expected; other amounts are refused\n"
     "\n"
     "Example:\n"
     "  tqusb vset 0x10 0102030405060708\n",
     kOptIn | kOptLen, 1, -1, RunVset},
    {"raw",
     "raw OPCODE [DATA...] [--addr ADDR] [--param HEX] [--from-device --len N | --to-device] "
     "[-i FILE] [-o FILE] [--hex|--raw]",
     "send one vendor command block and show everything the driver reports",
     "Sends one command block to the device, as the library builds them: byte 0 OPCODE,\n"
     "byte 1 0x07, bytes 2-5 ADDR and bytes 6-9 the data length (big-endian), bytes\n"
     "10-15 the parameter bytes. Prints the SCSI status, the sense data (decoded), the\n"
     "host and driver status, resid and the data that came back. The device is chosen\n"
     "with -d as for every command; raw takes neither the device's semaphore nor its\n"
     "service lock, so it does not wait for another process's service.\n"
     "\n"
     "  OPCODE         0 to 255: 0xc3 memory read, 0xc4 memory write, 0xc5 service\n"
     "  --addr ADDR    bytes 2-5 (default 0)\n"
     "  --param HEX    up to 6 bytes 10-15, such as ff02 (default zeros)\n"
     "  --from-device  a data phase of --len N bytes (1 to 64K) from the device\n"
     "  --to-device    a data phase to the device: the hex DATA, -i FILE or standard\n"
     "                 input (1 to 64K bytes; --len N checks the amount)\n"
     "                 without either: no data phase, length 0\n"
     "  -o FILE        the data from the device to FILE\n"
     "  --hex, --raw   the data as a hex dump, or raw, whatever standard output is\n"
     "\n"
     "The report goes to standard output, or to standard error when the raw data does.\n"
     "Exit status 0 only for GOOD status with no host or driver error.\n"
     "\n"
     "Examples:\n"
     "  tqusb raw 0xc5 --param ff02 --from-device --len 4      (the tag query)\n"
     "  tqusb raw 0xc3 --addr 0x1000 --from-device --len 64    (memory read)\n"
     "  tqusb raw 0xc5 --param 020310 --to-device 01020304    (vendor set-data 0x10)\n",
     kOptWire | kOptLen | kOptIn | kOptOut | kOptHexRaw, 1, -1, RunRaw},
    {"trace", "trace [on|off] [--dir DIR]", "switch the library's trace on or off",
     "Writes the trace configuration /tmp/DrvLog/Debug.conf: \"DebugLevel 2\" for on,\n"
     "\"DebugLevel 0\" for off, and \"SavePath DIR\" with --dir. /tmp/DrvLog is created\n"
     "when missing; a symbolic link there is not followed. Other lines of the file\n"
     "(comments, other keys) are kept. Without on or off, shows what the file says.\n"
     "Programs read the file when they enumerate devices, so every later tqusb command\n"
     "writes its trace to DIR/ZOLT.txt (default /tmp/DrvLog/ZOLT.txt).\n"
     "\n"
     "  --dir DIR  directory of the trace file (absolute, no white space, at most 246\n"
     "             characters); created when missing. A symbolic link, or a directory\n"
     "             of another user than you or root, is refused.\n"
     "Run as root, it refuses a /tmp/DrvLog that other users can change: programs\n"
     "running as root ignore the configuration there.\n"
     "\n"
     "Examples:\n"
     "  tqusb trace on --dir /var/tmp/tqtrace\n"
     "  tqusb trace off\n",
     kOptDir, 0, 1, RunTrace},
    {"help", "help [COMMAND]", "show help for a command",
     "Shows help for COMMAND, or the overview.\n", 0, 0, 1, RunHelp},
};

const char kGlobalHelp[] =
    "Global options:\n"
    "  -d, --device DEVICE      the device: a handle from 'tqusb list', its node (sgN),\n"
    "                           serial:SERIAL or usb:PATH (bus-port.port), looked up\n"
    "                           anew on every run (default: the first supported device)\n"
    "  --timeout SECONDS        transfer time-out of the device for this run (default 15)\n"
    "  --json                   machine-readable output: one JSON object on standard output\n"
    "  -v, --verbose            say more on standard error (list -v: every node probed);\n"
    "                           -vv: every command block sent and its outcome\n"
    "  --version                print the version\n"
    "  -h, --help               this help; 'tqusb help COMMAND' for one command\n";

const char kExitHelp[] =
    "Exit status:\n"
    "  0  success\n"
    "  1  the device answered, but the operation failed\n"
    "  2  usage error or bad input (nothing was sent to the device)\n"
    "  3  no supported device found, or none as named by -d\n"
    "  4  permission denied on the device node\n"
    "  5  the device stopped answering\n"
    "  6  the device's service is held by another process\n"
    "  7  an output file, standard output or the trace configuration could not be written\n"
    "  130, 141, 143  ended by SIGINT (Ctrl-C), SIGPIPE (the reader of standard output\n"
    "     went away, as with '| head') or SIGTERM, as the shell reports them; an -o\n"
    "     file is then left as it was\n";

const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

std::string UsageHint(const Options& o) {
    if (o.command && std::strcmp(o.command->name, "help") != 0) {
        return std::string("see 'tqusb ") + o.command->name + " --help'";
    }
    return "see 'tqusb --help'";
}

[[noreturn]] void Usage(const Options& o, const std::string& what) {
    Fail(kExitUsage, what + "; " + UsageHint(o));
}

void PrintOverview(FILE* out) {
    std::fprintf(out,
                 "usage: tqusb [-d DEVICE] [--timeout SECONDS] [--json] [-v] COMMAND [ARGS]\n"
                 "\n"
                 "Talks to TQ-family devices attached over USB through libtqusb.\n"
                 "\n"
                 "Commands:\n");
    for (const Command& c : kCommands) {
        std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    }
    std::fprintf(out, "\n%s\n%s\nSee tqusb(1) for more.\n", kGlobalHelp, kExitHelp);
}

void PrintCommandHelp(const Command& c) {
    std::printf("usage: tqusb [GLOBAL OPTIONS] %s\n\n%s\n%s", c.synopsis, c.help, kGlobalHelp);
}

// ---------------------------------------------------------------- argv

struct OptionSpec {
    const char* short_name;  // "-d" or nullptr
    const char* long_name;   // "--device" or nullptr
    bool takes_value;
    unsigned bit;  // 0: global
    const char* value_hint;
};

const OptionSpec kOptionSpecs[] = {
    {"-d", "--device", true, 0, "a handle, sgN, serial:SERIAL or usb:PATH"},
    {nullptr, "--timeout", true, 0, "seconds"},
    {nullptr, "--json", false, 0, nullptr},
    {"-v", "--verbose", false, 0, nullptr},
    {nullptr, "--version", false, 0, nullptr},
    {"-h", "--help", false, 0, nullptr},
    {"-o", "--output", true, kOptOut, "a file name"},
    {"-i", "--input", true, kOptIn, "a file name, or - for standard input"},
    {nullptr, "--len", true, kOptLen, "a length"},
    {nullptr, "--dir", true, kOptDir, "a directory"},
    {nullptr, "--hex", false, kOptHexRaw, nullptr},
    {nullptr, "--raw", false, kOptHexRaw, nullptr},
    {nullptr, "--addr", true, kOptWire, "an address"},
    {nullptr, "--param", true, kOptWire, "up to 6 hex bytes"},
    {nullptr, "--from-device", false, kOptWire, nullptr},
    {nullptr, "--to-device", false, kOptWire, nullptr},
};

bool ParseSgName(const std::string& text, int* index) {
    std::string t = text;
    if (t.rfind("/dev/", 0) == 0) t = t.substr(5);
    if (t.size() < 3 || t.compare(0, 2, "sg") != 0) return false;
    uint32_t n = 0;
    std::string why;
    if (!ParseU32(t.substr(2), &n, &why) || n > 8191) return false;
    *index = static_cast<int>(n);
    return true;
}

// A USB path as sysfs names USB devices: the bus, a dash, then the port
// of each hub on the way, separated by dots ("1-2", "3-1.4.2").
bool IsUsbPath(const std::string& text) {
    size_t dash = text.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 >= text.size()) return false;
    bool digit_before = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if ((c == '-' && i == dash) || (c == '.' && i > dash)) {
            if (!digit_before) return false;
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

bool ParseDeviceSpec(const std::string& text, DeviceSpec* spec, std::string* why) {
    const char kForms[] = "give a handle (1 to 26), a node (sgN), serial:SERIAL or usb:PATH";
    uint32_t h = 0;
    std::string ignored;
    if (text.rfind("serial:", 0) == 0) {
        spec->kind = DeviceSpec::kSerial;
        spec->text = text.substr(7);
        if (spec->text.empty()) *why = "serial: needs the serial number, as 'tqusb list' shows it";
        return !spec->text.empty();
    }
    if (text.rfind("usb:", 0) == 0) {
        spec->kind = DeviceSpec::kUsb;
        spec->text = text.substr(4);
        if (!IsUsbPath(spec->text)) {
            *why =
                "a USB path is the bus and the ports, such as usb:1-2 or usb:3-1.4, as 'tqusb "
                "list' shows it";
            return false;
        }
        return true;
    }
    if (ParseSgName(text, &spec->sg)) {
        spec->kind = DeviceSpec::kNode;
        return true;
    }
    if (!text.empty() && ParseU32(text, &h, &ignored)) {
        if (h < 1 || h > MAX_DEVICES) {
            *why = "handles run from 1 to 26";
            return false;
        }
        spec->kind = DeviceSpec::kHandle;
        spec->handle = static_cast<int>(h);
        return true;
    }
    *why = kForms;
    return false;
}

enum class Action { kRun, kHelp, kVersion };

Action ParseArgs(int argc, char** argv, Options* o) {
    bool help = false;
    bool version = false;
    bool options_done = false;
    std::vector<std::pair<const OptionSpec*, std::string>> given;  // with the text as typed
    std::vector<std::string> typed;
    std::vector<std::string> positional;
    // --json first, so that even a failure to read the command line is
    // reported in JSON.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) o->json = true;
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            // Known as soon as it is seen, so that messages about the
            // options after it point to the command's help.
            if (positional.empty()) o->command = FindCommand(arg);
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const OptionSpec* spec = nullptr;
        std::string value;
        bool has_value = false;
        if (arg[1] == '-') {
            std::string name = arg;
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                has_value = true;
            }
            for (const OptionSpec& s : kOptionSpecs) {
                if (s.long_name && name == s.long_name) spec = &s;
            }
            if (!spec) Usage(*o, "unknown option '" + name + "'");
            if (has_value && !spec->takes_value) {
                Usage(*o, "option '" + name + "' takes no value");
            }
            arg = name;
        } else {
            // Short options; flags may be grouped ("-vv"), a value may follow
            // directly ("-d2") or as the next argument.
            for (size_t k = 1; k < arg.size(); ++k) {
                std::string name = std::string("-") + arg[k];
                spec = nullptr;
                for (const OptionSpec& s : kOptionSpecs) {
                    if (s.short_name && name == s.short_name) spec = &s;
                }
                if (!spec) Usage(*o, "unknown option '" + name + "'");
                if (spec->takes_value) {
                    if (k + 1 < arg.size()) {
                        value = arg.substr(k + 1);
                        has_value = true;
                    }
                    arg = name;
                    break;
                }
                if (k + 1 < arg.size()) {
                    given.emplace_back(spec, "");
                    typed.push_back(name);
                }
                arg = name;
            }
        }
        if (spec->takes_value && !has_value) {
            if (i + 1 >= argc) {
                Usage(*o, "option '" + arg + "' needs a value (" + spec->value_hint + ")");
            }
            value = argv[++i];
        }
        given.emplace_back(spec, value);
        typed.push_back(arg);
    }

    if (!positional.empty()) {
        const Command* c = FindCommand(positional[0]);
        if (!c) {
            std::string best;
            size_t best_distance = 3;
            for (const Command& k : kCommands) {
                size_t d = EditDistance(positional[0], k.name);
                if (d < best_distance) {
                    best_distance = d;
                    best = k.name;
                }
            }
            std::string hint = best.empty() ? "" : " (did you mean '" + best + "'?)";
            Fail(kExitUsage,
                 "unknown command '" + positional[0] + "'" + hint + "; see 'tqusb --help'");
        }
        o->command = c;
        o->args.assign(positional.begin() + 1, positional.end());
    }

    for (size_t k = 0; k < given.size(); ++k) {
        const OptionSpec* s = given[k].first;
        const std::string& v = given[k].second;
        const std::string& name = typed[k];
        if (s->bit != 0 && !(o->command && (o->command->options & s->bit))) {
            if (!o->command) {
                Usage(*o, "option '" + name + "' belongs after a command");
            }
            Usage(*o, "option '" + name + "' does not apply to '" + o->command->name + "'");
        }
        std::string why;
        std::string lname = s->long_name ? s->long_name : "";
        if (lname == "--device") {
            o->device = v;
            o->device_set = true;
        } else if (lname == "--timeout") {
            if (!ParseU32(v, &o->timeout, &why)) Usage(*o, "bad time-out '" + v + "': " + why);
            if (o->timeout < 1 || o->timeout > kMaxTimeout) {
                Usage(*o, "bad time-out '" + v + "': use 1 to " + std::to_string(kMaxTimeout) +
                              " seconds");
            }
            o->timeout_set = true;
        } else if (lname == "--json") {
            o->json = true;
        } else if (lname == "--verbose") {
            ++o->verbose;
        } else if (lname == "--version") {
            version = true;
        } else if (lname == "--help") {
            help = true;
        } else if (lname == "--output") {
            if (v.empty()) Usage(*o, "option '" + name + "' needs a file name");
            o->out_file = v;
        } else if (lname == "--input") {
            if (v.empty()) Usage(*o, "option '" + name + "' needs a file name");
            o->in_file = v;
        } else if (lname == "--len") {
            if (!ParseLength(v, &o->len, &why)) Usage(*o, "bad length '" + v + "': " + why);
            o->len_set = true;
        } else if (lname == "--dir") {
            o->dir = v;
            o->dir_set = true;
        } else if (lname == "--hex") {
            o->force_hex = true;
        } else if (lname == "--raw") {
            o->force_raw = true;
        } else if (lname == "--addr") {
            if (!ParseU32(v, &o->addr, &why)) Usage(*o, "bad address '" + v + "': " + why);
        } else if (lname == "--param") {
            if (!ParseHexBytes({v}, &o->param, &why)) Usage(*o, "bad parameters: " + why);
            if (o->param.size() > 6) {
                Usage(*o,
                      "bad parameters '" + v + "': at most 6 bytes (command block bytes 10-15)");
            }
        } else if (lname == "--from-device") {
            o->from_device = true;
        } else if (lname == "--to-device") {
            o->to_device = true;
        }
    }
    if (o->force_hex && o->force_raw) Usage(*o, "--hex and --raw exclude each other");
    if (o->device_set) {
        std::string why;
        if (!ParseDeviceSpec(o->device, &o->spec, &why)) {
            Usage(*o, "bad device '" + o->device + "': " + why);
        }
    }
    if (help) return Action::kHelp;
    if (version) return Action::kVersion;
    if (!o->command) Usage(*o, "no command given");
    int n = static_cast<int>(o->args.size());
    if (n < o->command->min_args) {
        Usage(*o, std::string("'") + o->command->name + "' needs more arguments (usage: tqusb " +
                      o->command->synopsis + ")");
    }
    if (o->command->max_args >= 0 && n > o->command->max_args) {
        Usage(*o, "unexpected argument '" + o->args[o->command->max_args] + "'");
    }
    return Action::kRun;
}

// ---------------------------------------------------------------- output

// Collects the members of the one JSON object that --json prints.
class Json {
  public:
    Json& Str(const char* key, const std::string& value) { return Raw(key, JsonQuote(value)); }
    Json& Num(const char* key, uint64_t value) { return Raw(key, std::to_string(value)); }
    Json& Int(const char* key, long long value) { return Raw(key, std::to_string(value)); }
    Json& Bool(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
    Json& Raw(const char* key, const std::string& json) {
        if (!body_.empty()) body_ += ",";
        body_ += JsonQuote(key) + ":" + json;
        return *this;
    }
    std::string Text() const { return "{" + body_ + "}"; }
    void Print() const { std::printf("%s\n", Text().c_str()); }

  private:
    std::string body_;
};

bool StdoutIsTerminal() {
    return isatty(1) == 1;
}
bool StderrIsTerminal() {
    return isatty(2) == 1;
}

void Note(const Options& o, const std::string& text) {
    if (o.verbose > 0) std::fprintf(stderr, "tqusb: %s\n", text.c_str());
}

// Where the bytes a command returns go: a hex dump, a raw stream or JSON.
class DataOut {
  public:
    enum Mode { kHexDump, kRaw, kJson };

    DataOut(const Options& o, uint64_t base) : dumper_(base) {
        if (!o.out_file.empty()) {
            mode_ = kRaw;
            std::string why;
            if (!sink_.Open(o.out_file, &why)) Fail(kExitLocalFile, why);
        } else if (o.json) {
            mode_ = kJson;
        } else if (o.force_hex || (!o.force_raw && StdoutIsTerminal())) {
            mode_ = kHexDump;
        } else {
            mode_ = kRaw;
            std::string why;
            sink_.Open("", &why);
        }
    }
    Mode mode() const { return mode_; }
    bool to_file() const { return mode_ == kRaw && sink_.path() != "standard output"; }
    const std::string& file() const { return sink_.path(); }

    void Add(const uint8_t* data, size_t length) {
        std::string why;
        switch (mode_) {
            case kRaw:
                if (!sink_.Write(data, length, &why)) Fail(kExitLocalFile, why);
                break;
            case kJson:
                json_hex_ += HexString(data, length);
                break;
            case kHexDump:
                std::fputs(dumper_.Feed(data, length).c_str(), stdout);
                break;
        }
    }
    // Ends the output; for a file, replaces it now.
    void Finish() {
        std::string why;
        if (mode_ == kHexDump) std::fputs(dumper_.Finish().c_str(), stdout);
        if (mode_ == kRaw && !sink_.Commit(&why)) Fail(kExitLocalFile, why);
        if (std::fflush(stdout) != 0) {
            Fail(kExitLocalFile,
                 std::string("cannot write standard output: ") + std::strerror(errno));
        }
    }
    // Members for the JSON object: the data, or the file it went to.
    void AddTo(Json* j) const {
        if (mode_ == kJson) {
            j->Str("data", json_hex_);
        } else if (to_file()) {
            j->Str("file", sink_.path());
        }
    }

  private:
    Mode mode_ = kRaw;
    OutputSink sink_;
    HexDumper dumper_;
    std::string json_hex_;
};

// ---------------------------------------------------------------- devices

struct Device {
    int handle = 0;
    int sg = -1;  // -1: not known
    std::string Name() const {
        return sg >= 0 ? NodePath(sg) + " (handle " + std::to_string(handle) + ")"
                       : "handle " + std::to_string(handle);
    }
};

void CollectHandle(void* context, int handle) {
    static_cast<std::vector<int>*>(context)->push_back(handle);
}

std::vector<int> Enumerate() {
    std::vector<int> handles;
    TqUSB_EnumAvailableDevice(&handles, CollectHandle);
    std::sort(handles.begin(), handles.end());
    return handles;
}

// The library gives handles 1, 2, ... to the supported devices in
// ascending sg index order; probing the nodes in the same order tells
// which node holds which handle. `want` stops after that many supported
// nodes (-1: probe all).
struct NodeMap {
    bool listed = false;
    std::vector<int> indexes;    // every sg index sysfs lists
    std::vector<Probe> probes;   // in ascending order, as far as probed
    std::vector<int> supported;  // sg index per handle - 1
};

NodeMap MapNodes(int want) {
    NodeMap m;
    m.indexes = ListSgIndexes(&m.listed);
    for (int index : m.indexes) {
        if (want >= 0 && static_cast<int>(m.supported.size()) >= want) break;
        m.probes.push_back(ProbeNode(index));
        if (m.probes.back().verdict == ProbeVerdict::kSupported) m.supported.push_back(index);
    }
    return m;
}

std::string PermissionAdvice(const std::string& node) {
    // The udev rule first: membership in the node's usual group ("disk")
    // opens every disk of the machine, not just this device.
    const std::string rule = TQUSB_UDEV_RULE;
    const std::string join =
        "add your user to group plugdev ('sudo usermod -aG plugdev $USER') "
        "and log in again";
    std::string group = NodeGroup(node);
    if (group == "plugdev") return "the node is for group plugdev: " + join;
    std::string advice = "the node belongs to group " + (group.empty() ? "root" : group) +
                         ", so the udev rule " + rule + " has not given it to plugdev; ";
    bool udev_reads_it = rule.rfind("/usr/lib/udev/", 0) == 0 || rule.rfind("/lib/udev/", 0) == 0;
    if (!udev_reads_it) advice += "copy the rule to /etc/udev/rules.d/, ";
    return advice +
           "run 'sudo udevadm control --reload && sudo udevadm trigger "
           "--subsystem-match=scsi_generic', and " +
           join;
}

// No supported device: say why as precisely as the nodes allow.
[[noreturn]] void NoDevice(const NodeMap& m) {
    if (!m.listed || m.indexes.empty()) {
        Fail(kExitNoDevice,
             "no supported device found: no SCSI generic nodes in /sys/class/scsi_generic; attach "
             "the device, and check that the sg driver is loaded ('modprobe sg')");
    }
    for (const Probe& p : m.probes) {
        if (p.verdict == ProbeVerdict::kPermission) {
            Fail(kExitPermission, "permission denied on " + NodePath(p.sg_index) + "; " +
                                      PermissionAdvice(NodePath(p.sg_index)));
        }
    }
    Fail(kExitNoDevice, "no supported device found among " + std::to_string(m.indexes.size()) +
                            " SCSI generic node" + (m.indexes.size() == 1 ? "" : "s") +
                            "; check that the device is attached, and see 'tqusb list -v'");
}

// The sg index behind a handle of the last enumeration, from the library's
// own table; -1 when the handle holds no slot.
int SgOfHandle(int handle) {
    if (handle < 1 || handle > MAX_DEVICES || DeviceHandleList[handle - 1].nHandle != handle) {
        return -1;
    }
    return DeviceHandleList[handle - 1].nSgIndex;
}

[[noreturn]] void PermissionDenied(const std::string& node) {
    Fail(kExitPermission, "permission denied on " + node + "; " + PermissionAdvice(node));
}

// Picks the handle that -d names among the devices of this enumeration;
// serial and USB path are looked up anew each run, so they survive a replug.
Device PickDevice(const Options& o, const std::vector<int>& handles) {
    Device d;
    const DeviceSpec& spec = o.spec;
    if (spec.kind == DeviceSpec::kFirst || spec.kind == DeviceSpec::kHandle) {
        if (handles.empty()) NoDevice(MapNodes(-1));
        size_t index = spec.kind == DeviceSpec::kFirst ? 0 : static_cast<size_t>(spec.handle - 1);
        if (index >= handles.size()) {
            Fail(kExitNoDevice, "no device with handle " + std::to_string(spec.handle) + " (" +
                                    std::to_string(handles.size()) + " found); see 'tqusb list'");
        }
        d.handle = handles[index];
        d.sg = SgOfHandle(d.handle);
        return d;
    }
    if (spec.kind == DeviceSpec::kNode) {
        for (int h : handles) {
            if (SgOfHandle(h) == spec.sg) {
                d.handle = h;
                d.sg = spec.sg;
                return d;
            }
        }
        std::string node = NodePath(spec.sg);
        bool listed = false;
        std::vector<int> indexes = ListSgIndexes(&listed);
        if (std::find(indexes.begin(), indexes.end(), spec.sg) == indexes.end()) {
            Fail(kExitNoDevice, "no device " + node + "; see 'tqusb list'");
        }
        Probe p = ProbeNode(spec.sg);
        if (p.verdict == ProbeVerdict::kPermission) PermissionDenied(node);
        if (p.verdict == ProbeVerdict::kSupported) {
            Fail(kExitNoDevice,
                 node + " is a supported device, but the library gave it no handle (more than " +
                     std::to_string(MAX_DEVICES) + " devices?); see 'tqusb list -v'");
        }
        Fail(kExitNoDevice,
             node + " is not a supported device: " + p.Reason() + "; see 'tqusb list -v'");
    }
    // By serial or USB path.
    bool by_serial = spec.kind == DeviceSpec::kSerial;
    std::string what = by_serial ? "serial '" + spec.text + "'" : "USB path " + spec.text;
    std::string matches;
    std::string seen;
    for (int h : handles) {
        int sg = SgOfHandle(h);
        if (sg < 0) continue;
        SysfsInfo info = ReadSysfsInfo(sg);
        const std::string& key = by_serial ? info.serial : info.usb_path;
        if (!key.empty()) seen += (seen.empty() ? "" : ", ") + key;
        if (key != spec.text) continue;
        if (d.handle != 0) {
            matches += ", " + NodePath(sg);
            continue;
        }
        d.handle = h;
        d.sg = sg;
        matches = NodePath(sg);
    }
    if (d.handle == 0) {
        if (handles.empty()) NoDevice(MapNodes(-1));
        Fail(kExitNoDevice,
             "no supported device with " + what + " (" +
                 (seen.empty() ? std::string("none of the devices shows one") : "found: " + seen) +
                 "); see 'tqusb list'");
    }
    if (matches.find(',') != std::string::npos) {
        Fail(kExitNoDevice, "more than one device has " + what + " (" + matches +
                                "); choose one with -d usb:PATH or -d sgN");
    }
    return d;
}

// Enumerates, picks the device named by -d (or the first), sets the
// time-out and connects.
Device OpenDevice(const Options& o) {
    std::vector<int> handles = Enumerate();
    Note(o, "enumeration found " + std::to_string(handles.size()) + " supported device" +
                (handles.size() == 1 ? "" : "s"));
    Device d = PickDevice(o, handles);
    Note(o, "using " + d.Name());
    if (o.timeout_set) TqUSB_Cfg_DeviceTimeOutSet(d.handle, o.timeout);
    if (!TqUSB_ConnectToDevice(d.handle)) {
        if (d.sg >= 0) {
            Probe p = ProbeNode(d.sg);
            if (p.verdict == ProbeVerdict::kPermission) PermissionDenied(NodePath(d.sg));
        }
        Fail(kExitLinkLost, "cannot connect to " + d.Name() +
                                ": the device does not answer; check the cable and 'dmesg', then "
                                "see 'tqusb list'");
    }
    return d;
}

// What a service operation saw before it started, to explain its failure.
struct ServiceWatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool held_at_start = false;

    ServiceWatch(const Options& o, const Device& d) {
        WireReset();
        if (d.sg >= 0 && EventValue(d.sg) == 0) {
            held_at_start = true;
            if (o.verbose > 0 || StderrIsTerminal()) {
                std::fprintf(stderr,
                             "tqusb: the device's service is held by another process; waiting "
                             "(Ctrl-C to give up)\n");
            }
        }
    }
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// The wire showed lock requests of this service and every one answered no.
bool LockRefused() {
    const WireCounts& w = WireSeen();
    return w.lock_asked > 0 && w.lock_granted == 0;
}

[[noreturn]] void ServiceRefused(const Device& d, const std::string& what) {
    Fail(kExitDeviceFailed, what +
                                " failed: the device refused the service: its service lock was "
                                "not granted in " +
                                std::to_string(WireSeen().lock_asked) + " attempts (" + d.Name() +
                                " still answers); try again, and power-cycle the device if it "
                                "keeps refusing");
}

// A device operation returned failure: tell a lost link, a busy service
// and a refusal apart by what can be seen now.
[[noreturn]] void DeviceFailed(const Device& d, const std::string& what,
                               const ServiceWatch* watch) {
    if (!TqUSB_ConnectIsAvailable(d.handle)) {
        Fail(kExitLinkLost, what + " failed: " + d.Name() +
                                " stopped answering; check the cable and 'dmesg', then see "
                                "'tqusb list'");
    }
    // A service that was held when this one began, or that kept this one
    // waiting, is busy even when the device refused the lock in the end:
    // the lock is what the other holder keeps.
    const bool busy = watch && (watch->held_at_start || watch->Seconds() >= kBusySeconds);
    if (watch && !busy && LockRefused()) ServiceRefused(d, what);
    if (busy) {
        char waited[32];
        std::snprintf(waited, sizeof waited, "%.0f s", watch->Seconds());
        std::string holder =
            d.sg >= 0 ? "; 'lsof /dev/shm/sem." + EventName(d.sg) + "' shows the holder" : "";
        Fail(kExitBusy, what + " failed after " + waited +
                            ": the device's service is held by another process; try again when "
                            "it is done" +
                            holder);
    }
    Fail(kExitDeviceFailed, what + " failed: the device refused it (" + d.Name() +
                                " still answers); 'tqusb trace on' records the exchange");
}

// ---------------------------------------------------------------- input

// The bytes of write, vset and call: hex arguments, -i FILE or standard
// input. At most `cap` bytes are taken; more is refused here with what the
// command takes (`limit_text`), before anything is sent.
std::vector<uint8_t> GatherInput(const Options& o, const std::vector<std::string>& hex,
                                 bool allow_stdin, uint32_t cap, const std::string& limit_text) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!hex.empty() && !o.in_file.empty()) {
        Usage(o, "give the data either as hex arguments or with -i, not both");
    }
    // With --len, one byte more than asked for is enough to refuse.
    bool exact = o.len_set && std::strcmp(o.command->name, "call") != 0;
    uint32_t read_cap = exact && o.len < cap ? o.len : cap;
    std::string source;
    if (!hex.empty()) {
        if (!ParseHexBytes(hex, &bytes, &why)) Usage(o, "bad data: " + why);
        source = "the data";
    } else if (!o.in_file.empty()) {
        if (o.in_file == "-" && isatty(0) == 1) {
            Usage(o,
                  "standard input is a terminal; pipe the data in, or give hex bytes or -i FILE");
        }
        if (!ReadWholeInput(o.in_file, &bytes, &why, read_cap)) Fail(kExitUsage, why);
        source = o.in_file == "-" ? "standard input" : "input file " + o.in_file;
    } else if (allow_stdin) {
        if (isatty(0) == 1) {
            Usage(o, "no data given; give hex bytes, -i FILE, or pipe the data to standard input");
        }
        if (!ReadWholeInput("-", &bytes, &why, read_cap)) Fail(kExitUsage, why);
        source = "standard input";
    } else {
        return bytes;
    }
    // A count past the cap is known only for a regular file.
    std::string count = std::to_string(bytes.size());
    if (bytes.size() > read_cap) {
        struct stat st;
        bool sized = !o.in_file.empty() && o.in_file != "-" && stat(o.in_file.c_str(), &st) == 0 &&
                     S_ISREG(st.st_mode);
        count = sized ? std::to_string(st.st_size) : "more than " + std::to_string(read_cap);
    }
    if (exact && bytes.size() != o.len) {
        Fail(kExitUsage, source + " has " + count + " byte" + (count == "1" ? "" : "s") +
                             ", --len asks for " + std::to_string(o.len) + "; nothing was sent");
    }
    if (bytes.size() > cap) {
        Fail(kExitUsage, source + " has " + count + " bytes; " + limit_text + "; nothing was sent");
    }
    return bytes;
}

uint32_t ArgAddress(const Options& o, const std::string& text) {
    uint32_t v = 0;
    std::string why;
    if (!ParseU32(text, &v, &why)) Usage(o, "bad address '" + text + "': " + why);
    return v;
}

uint32_t ArgLength(const Options& o, const std::string& text) {
    uint32_t v = 0;
    std::string why;
    if (!ParseLength(text, &v, &why)) Usage(o, "bad length '" + text + "': " + why);
    return v;
}

uint8_t ArgCode(const Options& o, const std::string& text) {
    uint8_t v = 0;
    std::string why;
    if (!ParseU8(text, &v, &why)) Usage(o, "bad vendor code '" + text + "': " + why);
    return v;
}

void CheckSpan(uint32_t address, uint64_t length) {
    if (length > 0xFFFFFFFFull || !FitsAddressSpace(address, static_cast<uint32_t>(length))) {
        Fail(kExitUsage, "address " + Hex32(address) + " plus length " + std::to_string(length) +
                             " runs past 0xffffffff, the end of the device's address space");
    }
}

// ---------------------------------------------------------------- memory

// One library call per chunk; chunk ends fall on multiples of kChunk in the
// device's address space, so only the first chunk can start unaligned.
template <typename Step>
void ForEachChunk(uint32_t address, uint32_t length, const char* verb, Step step) {
    Progress progress(verb, length, StderrIsTerminal() && length > kProgressThreshold);
    uint64_t done = 0;
    uint64_t at = address;
    while (done < length) {
        uint64_t boundary = (at / kChunk + 1) * kChunk;
        uint64_t n = std::min<uint64_t>(boundary - at, length - done);
        if (!step(static_cast<uint32_t>(at), static_cast<uint32_t>(n), done)) {
            progress.Finish(false);
            return;
        }
        done += n;
        at += n;
        progress.Update(done);
    }
    progress.Finish(true);
}

int RunRead(Options& o) {
    uint32_t address = ArgAddress(o, o.args[0]);
    uint32_t length = ArgLength(o, o.args[1]);
    CheckSpan(address, length);
    if (o.json && o.out_file.empty() && length > kJsonDataCap) {
        Usage(o, "--json carries at most 16777216 bytes (16M) of data; read " +
                     std::to_string(length) + " bytes with -o FILE, which --json then names");
    }
    Device d = OpenDevice(o);
    DataOut out(o, address);
    std::vector<uint8_t> buf(std::min(length, kChunk));
    bool ok = true;
    uint32_t failed_at = 0;
    ForEachChunk(address, length, "read", [&](uint32_t at, uint32_t n, uint64_t) {
        if (!TqUSB_MemoryRead(d.handle, at, n, buf.data())) {
            ok = false;
            failed_at = at;
            return false;
        }
        out.Add(buf.data(), n);
        return true;
    });
    if (!ok) {
        DeviceFailed(d,
                     "read of " + std::to_string(length) + " bytes at " + Hex32(address) + " (at " +
                         Hex32(failed_at) + ")",
                     nullptr);
    }
    out.Finish();
    if (o.json) {
        Json j;
        j.Str("command", "read").Int("handle", d.handle).Int("sg", d.sg);
        j.Num("address", address).Num("length", length);
        out.AddTo(&j);
        j.Print();
    } else if (out.to_file() && (StderrIsTerminal() || o.verbose > 0)) {
        std::fprintf(stderr, "tqusb: read %u bytes at %s into %s\n", length, Hex32(address).c_str(),
                     out.file().c_str());
    }
    return kExitOk;
}

int RunWrite(Options& o) {
    uint32_t address = ArgAddress(o, o.args[0]);
    std::vector<std::string> hex(o.args.begin() + 1, o.args.end());
    std::vector<uint8_t> data =
        GatherInput(o, hex, true, kWriteInputCap,
                    "one write takes at most 268435456 (256M); write larger images in pieces");
    if (data.empty()) Usage(o, "no data to write");
    CheckSpan(address, data.size());
    uint32_t length = static_cast<uint32_t>(data.size());
    Device d = OpenDevice(o);
    bool ok = true;
    uint32_t failed_at = 0;
    ForEachChunk(address, length, "write", [&](uint32_t at, uint32_t n, uint64_t done) {
        if (!TqUSB_MemoryWrite(d.handle, at, n, data.data() + done)) {
            ok = false;
            failed_at = at;
            return false;
        }
        return true;
    });
    if (!ok) {
        DeviceFailed(d,
                     "write of " + std::to_string(length) + " bytes at " + Hex32(address) +
                         " (at " + Hex32(failed_at) + ")",
                     nullptr);
    }
    if (o.json) {
        Json j;
        j.Str("command", "write").Int("handle", d.handle).Int("sg", d.sg);
        j.Num("address", address).Num("length", length);
        j.Print();
    } else {
        std::printf("wrote %u byte%s at %s\n", length, length == 1 ? "" : "s",
                    Hex32(address).c_str());
    }
    return kExitOk;
}

// ---------------------------------------------------------------- services

uint32_t LookUp(const Device& d, const std::string& name, ServiceWatch* watch) {
    uint32_t address;
    {
        ServiceSignals defer;
        address = TqUSB_GetProcAddress(d.handle, name.c_str());
    }
    if (address == 0) {
        if (!TqUSB_ConnectIsAvailable(d.handle) || LockRefused() || watch->held_at_start ||
            watch->Seconds() >= kBusySeconds || WireSeen().proc_name == 0) {
            DeviceFailed(d, "lookup of '" + name + "'", watch);
        }
        Fail(kExitDeviceFailed, "no device function '" + name +
                                    "': the device answered address 0 (it has no function of "
                                    "that name); check the name");
    }
    return address;
}

int RunProc(Options& o) {
    const std::string& name = o.args[0];
    if (name.size() + 1 > kServiceLimit) Usage(o, "function name too long");
    Device d = OpenDevice(o);
    ServiceWatch watch(o, d);
    uint32_t address = LookUp(d, name, &watch);
    if (o.json) {
        Json j;
        j.Str("command", "proc").Int("handle", d.handle).Int("sg", d.sg);
        j.Str("name", name).Num("address", address);
        j.Print();
    } else {
        std::printf("%s\n", Hex32(address).c_str());
    }
    return kExitOk;
}

int RunCall(Options& o) {
    const std::string& target = o.args[0];
    std::vector<std::string> hex(o.args.begin() + 1, o.args.end());
    std::vector<uint8_t> buf =
        GatherInput(o, hex, false, kServiceLimit, "a call carries at most 65536 (64K)");
    if (o.len_set) {
        if (o.len < buf.size()) {
            Usage(o, "--len " + std::to_string(o.len) + " is shorter than the " +
                         std::to_string(buf.size()) + " argument bytes");
        }
        buf.resize(o.len, 0);
    }
    if (buf.empty()) Usage(o, "no argument buffer; give hex bytes, -i FILE or --len N");
    if (buf.size() > kServiceLimit) {
        Usage(o, "the argument buffer has " + std::to_string(buf.size()) +
                     " bytes; a call carries at most 65536 (64K)");
    }
    uint32_t address = 0;
    std::string why;
    bool by_address = ParseU32(target, &address, &why);
    if (by_address && address == 0)
        Usage(o, "bad function address '" + target + "': 0 is no function");
    if (!by_address && target.size() + 1 > kServiceLimit) Usage(o, "function name too long");
    Device d = OpenDevice(o);
    ServiceWatch watch(o, d);
    if (!by_address) address = LookUp(d, target, &watch);
    Note(o, "calling " + target + " at " + Hex32(address) + " with " + std::to_string(buf.size()) +
                " bytes");
    DataOut out(o, 0);
    int called;
    {
        ServiceSignals defer;
        called = TqUSB_Call(d.handle, address, buf.data(), static_cast<unsigned>(buf.size()));
    }
    if (!called) {
        DeviceFailed(d, "call of " + (by_address ? Hex32(address) : "'" + target + "'"), &watch);
    }
    out.Add(buf.data(), buf.size());
    out.Finish();
    if (o.json) {
        Json j;
        j.Str("command", "call").Int("handle", d.handle).Int("sg", d.sg);
        if (!by_address) j.Str("name", target);
        j.Num("address", address).Num("length", buf.size());
        out.AddTo(&j);
        j.Print();
    }
    return kExitOk;
}

int RunVget(Options& o) {
    uint8_t code = ArgCode(o, o.args[0]);
    uint32_t length = ArgLength(o, o.args[1]);
    if (length < 1 || length > kServiceLimit) {
        Usage(o, "bad length '" + o.args[1] + "': a vendor command carries 1 to 65536 (64K) bytes");
    }
    Device d = OpenDevice(o);
    ServiceWatch watch(o, d);
    DataOut out(o, 0);
    std::vector<uint8_t> buf(length);
    int got;
    {
        ServiceSignals defer;
        got = TqUSB_VenderCmd_GetData(d.handle, code, buf.data(), length);
    }
    if (!got) {
        char what[64];
        std::snprintf(what, sizeof what, "vendor get-data 0x%02x", code);
        DeviceFailed(d, what, &watch);
    }
    out.Add(buf.data(), buf.size());
    out.Finish();
    if (o.json) {
        Json j;
        j.Str("command", "vget").Int("handle", d.handle).Int("sg", d.sg);
        j.Num("code", code).Num("length", length);
        out.AddTo(&j);
        j.Print();
    }
    return kExitOk;
}

int RunVset(Options& o) {
    uint8_t code = ArgCode(o, o.args[0]);
    std::vector<std::string> hex(o.args.begin() + 1, o.args.end());
    std::vector<uint8_t> data =
        GatherInput(o, hex, true, kServiceLimit, "a vendor command carries at most 65536 (64K)");
    if (data.empty()) Usage(o, "no data to send");
    if (data.size() > kServiceLimit) {
        Usage(o, "the data has " + std::to_string(data.size()) +
                     " bytes; a vendor command carries at most 65536 (64K)");
    }
    Device d = OpenDevice(o);
    ServiceWatch watch(o, d);
    int set;
    {
        ServiceSignals defer;
        set = TqUSB_VenderCmd_SetData(d.handle, code, data.data(),
                                      static_cast<unsigned>(data.size()));
    }
    if (!set) {
        char what[64];
        std::snprintf(what, sizeof what, "vendor set-data 0x%02x", code);
        DeviceFailed(d, what, &watch);
    }
    if (o.json) {
        Json j;
        j.Str("command", "vset").Int("handle", d.handle).Int("sg", d.sg);
        j.Num("code", code).Num("length", data.size());
        j.Print();
    } else {
        std::printf("sent %zu byte%s with vendor code 0x%02x\n", data.size(),
                    data.size() == 1 ? "" : "s", code);
    }
    return kExitOk;
}

// ---------------------------------------------------------------- raw

int RunRaw(Options& o) {
    uint8_t opcode = 0;
    std::string why;
    if (!ParseU8(o.args[0], &opcode, &why)) Usage(o, "bad opcode '" + o.args[0] + "': " + why);
    std::vector<std::string> hex(o.args.begin() + 1, o.args.end());
    if (o.from_device && o.to_device) Usage(o, "--from-device and --to-device exclude each other");
    if (!o.to_device && (!hex.empty() || !o.in_file.empty())) {
        Usage(o, "data to send needs --to-device");
    }
    if (!o.from_device && !o.to_device && o.len_set) {
        Usage(o, "--len needs --from-device or --to-device");
    }
    if (o.from_device && !o.len_set) Usage(o, "--from-device needs --len N, the bytes to read");
    if (!o.from_device && (!o.out_file.empty() || o.force_hex || o.force_raw)) {
        Usage(o, "-o, --hex and --raw need --from-device");
    }
    std::vector<uint8_t> data;
    if (o.from_device) {
        if (o.len < 1 || o.len > kServiceLimit) {
            Usage(o, "bad length " + std::to_string(o.len) +
                         ": a data phase carries 1 to 65536 (64K) bytes");
        }
        data.assign(o.len, 0);
    } else if (o.to_device) {
        data = GatherInput(o, hex, true, kServiceLimit, "a data phase carries at most 65536 (64K)");
        if (data.empty()) Usage(o, "no data to send");
    }
    uint32_t length = static_cast<uint32_t>(data.size());
    uint8_t cdb[16] = {opcode, 0x07};
    for (int i = 0; i < 4; ++i) {
        cdb[2 + i] = static_cast<uint8_t>(o.addr >> (24 - 8 * i));
        cdb[6 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }
    for (size_t i = 0; i < o.param.size(); ++i) cdb[10 + i] = o.param[i];

    Device d = PickDevice(o, Enumerate());
    if (d.sg < 0)
        Fail(kExitNoDevice, "the node of " + d.Name() + " is not known; see 'tqusb list'");
    std::string node = NodePath(d.sg);
    Note(o, "using " + d.Name());
    bool raw_to_stdout = o.from_device && o.out_file.empty() && !o.json &&
                         (o.force_raw || (!o.force_hex && !StdoutIsTerminal()));
    std::unique_ptr<DataOut> out;
    if (o.from_device) out.reset(new DataOut(o, 0));

    int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) PermissionDenied(node);
        Fail(kExitLinkLost, "cannot open " + node + ": " + std::strerror(errno) +
                                "; check the cable and 'dmesg', then see 'tqusb list'");
    }
    uint8_t sense[32] = {};
    sg_io_hdr_t io;
    std::memset(&io, 0, sizeof io);
    io.interface_id = 'S';
    io.dxfer_direction =
        o.from_device ? SG_DXFER_FROM_DEV : (o.to_device ? SG_DXFER_TO_DEV : SG_DXFER_NONE);
    io.cmd_len = sizeof cdb;
    io.mx_sb_len = sizeof sense;
    io.dxfer_len = length;
    io.dxferp = length ? data.data() : nullptr;
    io.cmdp = cdb;
    io.sbp = sense;
    io.timeout = (o.timeout_set ? o.timeout : 15) * 1000u;
    int rc = ioctl(fd, SG_IO, &io);
    int err = errno;
    close(fd);
    std::string command = HexBytes(cdb, sizeof cdb);
    if (rc < 0) {
        Fail(err == ENODEV || err == ENXIO || err == EIO ? kExitLinkLost : kExitDeviceFailed,
             "the request to " + node + " failed: " + std::strerror(err) + " (command " + command +
                 "); the driver did not carry it out");
    }
    uint32_t moved = length;
    if (o.from_device) {
        moved = io.resid > 0 && static_cast<uint32_t>(io.resid) <= length
                    ? length - static_cast<uint32_t>(io.resid)
                    : (io.resid == 0 ? length : 0);
        // Only what the device delivered; the rest of the buffer is the driver's.
        data.resize(moved);
    }
    size_t sense_length = io.sb_len_wr < sizeof sense ? io.sb_len_wr : sizeof sense;
    std::string sense_text = DecodeSense(sense, sense_length);
    bool good = io.status == 0 && io.host_status == 0 && (io.driver_status & 0x0F) == 0;
    std::string failure;
    if (!good) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", io.status);
        std::string what =
            io.status != 0 ? std::string("status ") + code + " " + ScsiStatusName(io.status) +
                                 (sense_text.empty() ? "" : " (" + sense_text + ")")
            : io.host_status != 0 ? "host status " + HostStatusName(io.host_status)
                                  : "driver status " + DriverStatusName(io.driver_status);
        failure = "the command to " + node + " ended with " + what;
    }

    if (o.json) {
        Json j;
        j.Str("command", "raw").Int("handle", d.handle).Int("sg", d.sg);
        j.Str("cdb", HexString(cdb, sizeof cdb)).Str("name", CommandName(cdb, sizeof cdb));
        j.Str("direction", o.from_device ? "from-device" : (o.to_device ? "to-device" : "none"));
        j.Num("length", length).Num("moved", moved).Int("resid", io.resid);
        j.Num("status", io.status).Str("status_name", ScsiStatusName(io.status));
        j.Num("host_status", io.host_status)
            .Str("host_status_name", HostStatusName(io.host_status));
        j.Num("driver_status", io.driver_status)
            .Str("driver_status_name", DriverStatusName(io.driver_status));
        j.Num("duration_ms", io.duration);
        j.Str("sense", HexString(sense, sense_length)).Str("sense_text", sense_text);
        if (out) {
            out->Add(data.data(), data.size());
            out->Finish();
            out->AddTo(&j);
        }
        j.Bool("good", good);
        if (!good) {
            Json e;
            e.Int("status", kExitDeviceFailed)
                .Str("kind", ExitKindName(kExitDeviceFailed))
                .Str("message", failure);
            j.Raw("error", e.Text());
        }
        j.Print();
    } else {
        FILE* report = raw_to_stdout ? stderr : stdout;
        std::string dir = o.from_device ? std::to_string(length) + " bytes from the device, " +
                                              std::to_string(moved) + " delivered"
                          : o.to_device ? std::to_string(length) + " bytes to the device"
                                        : "none";
        std::fprintf(report,
                     "command   %s  %s\n"
                     "data      %s (resid %d)\n"
                     "status    0x%02x %s\n"
                     "host      0x%02x %s\n"
                     "driver    0x%02x %s\n"
                     "duration  %u ms\n",
                     command.c_str(), CommandName(cdb, sizeof cdb).c_str(), dir.c_str(), io.resid,
                     io.status, ScsiStatusName(io.status).c_str(), io.host_status,
                     HostStatusName(io.host_status).c_str(), io.driver_status,
                     DriverStatusName(io.driver_status).c_str(), io.duration);
        if (sense_length == 0) {
            std::fprintf(report, "sense     none\n");
        } else {
            std::fprintf(report, "sense     %s\n          %s\n",
                         HexBytes(sense, sense_length).c_str(), sense_text.c_str());
        }
        std::fflush(report);
        if (out) {
            out->Add(data.data(), data.size());
            out->Finish();
            if (out->to_file()) std::fprintf(report, "data to   %s\n", out->file().c_str());
        }
    }
    if (!good) {
        // The report above is the result; this line says why it is no success.
        std::fprintf(stderr, "tqusb: %s\n", failure.c_str());
        return kExitDeviceFailed;
    }
    return kExitOk;
}

// ---------------------------------------------------------------- list

std::string Column(const std::string& s) {
    return s.empty() ? "-" : s;
}

int RunList(Options& o) {
    std::vector<int> handles = Enumerate();
    // Only -v and the explanation of an empty list probe the nodes again.
    NodeMap m;
    if (o.verbose > 0 || handles.empty()) m = MapNodes(-1);

    struct Row {
        int handle;
        int sg;
        SysfsInfo info;
    };
    std::vector<Row> rows;
    for (int h : handles) {
        Row r{h, SgOfHandle(h), {}};
        if (r.sg >= 0) r.info = ReadSysfsInfo(r.sg);
        rows.push_back(r);
    }

    if (o.json) {
        std::string devices = "[";
        for (const Row& r : rows) {
            Json j;
            j.Int("handle", r.handle).Int("sg", r.sg);
            j.Str("node", r.sg >= 0 ? NodePath(r.sg) : "");
            j.Str("usb_id", r.info.usb_id).Str("serial", r.info.serial);
            j.Str("manufacturer", r.info.manufacturer).Str("product", r.info.product);
            j.Str("usb_path", r.info.usb_path);
            j.Str("vendor", r.info.vendor).Str("model", r.info.model).Str("rev", r.info.rev);
            j.Str("block", r.info.block.empty() ? "" : "/dev/" + r.info.block);
            devices += (devices.size() > 1 ? "," : "") + j.Text();
        }
        devices += "]";
        Json top;
        top.Str("command", "list").Raw("devices", devices);
        if (o.verbose > 0) {
            std::string probed = "[";
            for (const Probe& p : m.probes) {
                Json j;
                j.Int("sg", p.sg_index).Str("node", NodePath(p.sg_index));
                j.Bool("supported", p.verdict == ProbeVerdict::kSupported);
                j.Str("reason", p.Reason());
                probed += (probed.size() > 1 ? "," : "") + j.Text();
            }
            probed += "]";
            top.Raw("probed", probed);
        }
        if (rows.empty()) NoDevice(m);
        top.Print();
        return kExitOk;
    }

    if (!rows.empty()) {
        // Columns as wide as their widest entry; the last one unpadded.
        std::vector<std::vector<std::string>> table = {{"HANDLE", "NODE", "USB-ID", "SERIAL",
                                                        "USB-PATH", "BLOCK", "VENDOR", "MODEL",
                                                        "REV", "MANUFACTURER", "PRODUCT"}};
        for (const Row& r : rows) {
            table.push_back({std::to_string(r.handle), r.sg >= 0 ? NodePath(r.sg) : "?",
                             Column(r.info.usb_id), Column(r.info.serial), Column(r.info.usb_path),
                             r.info.block.empty() ? "-" : "/dev/" + r.info.block,
                             Column(r.info.vendor), Column(r.info.model), Column(r.info.rev),
                             Column(r.info.manufacturer), Column(r.info.product)});
        }
        std::vector<size_t> width(table[0].size(), 0);
        for (const auto& line : table) {
            for (size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].size());
        }
        for (const auto& line : table) {
            std::string text;
            for (size_t c = 0; c < line.size(); ++c) {
                text += line[c];
                if (c + 1 < line.size()) text += std::string(width[c] - line[c].size() + 2, ' ');
            }
            std::printf("%s\n", text.c_str());
        }
    }
    if (o.verbose > 0) {
        if (!rows.empty()) std::printf("\n");
        if (!m.listed) {
            std::printf("/sys/class/scsi_generic cannot be read: no SCSI generic nodes\n");
        } else {
            std::printf("probed %zu SCSI generic node%s:\n", m.probes.size(),
                        m.probes.size() == 1 ? "" : "s");
        }
        for (const Probe& p : m.probes) {
            std::string what;
            if (p.verdict == ProbeVerdict::kSupported) {
                int handle = 0;
                for (int h : handles) {
                    if (SgOfHandle(h) == p.sg_index) handle = h;
                }
                what = handle ? "supported, handle " + std::to_string(handle)
                              : "supported, but the library gave it no handle";
            } else {
                what = "passed over: " + p.Reason();
                if (p.verdict == ProbeVerdict::kPermission) {
                    std::string group = NodeGroup(NodePath(p.sg_index));
                    if (!group.empty()) what += " (group " + group + ")";
                }
            }
            std::printf("  %-10s %s\n", NodePath(p.sg_index).c_str(), what.c_str());
        }
    }
    // The table goes out before a message about an empty list.
    if (std::fflush(stdout) != 0) {
        Fail(kExitLocalFile, std::string("cannot write standard output: ") + std::strerror(errno) +
                                 "; the output is incomplete");
    }
    if (rows.empty()) NoDevice(m);
    return kExitOk;
}

// ---------------------------------------------------------------- trace

std::string OctalMode(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string TraceDir() {
    // Fixed: the library reads /tmp/DrvLog/Debug.conf and nothing else.
    return "/tmp/DrvLog";
}

int RunTrace(Options& o) {
    std::string conf_path = TraceDir() + "/Debug.conf";
    if (o.args.empty()) {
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
    const std::string& state = o.args[0];
    if (state != "on" && state != "off")
        Usage(o, "'trace' takes 'on' or 'off', not '" + state + "'");
    TraceConf conf;
    conf.dir = TraceDir();
    conf.on = state == "on";
    if (o.dir_set) {
        const std::string& dir = o.dir;
        if (dir.empty() || dir[0] != '/')
            Usage(o, "bad directory '" + dir + "': give an absolute path");
        for (char c : dir) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                Usage(o,
                      "bad directory '" + dir + "': the trace file's path may hold no white space");
            }
        }
        if (dir.size() > 246) {
            Usage(o, "bad directory '" + dir.substr(0, 40) + "...': at most 246 characters");
        }
        std::string why;
        if (!CheckTraceDir(dir, &why)) Fail(kExitLocalFile, "not using --dir " + dir + ": " + why);
        conf.save_path = dir;
    }
    // A program running as root or set-uid reads the configuration only
    // from a directory that nobody else can write; say so rather than
    // write a file that such programs ignore.
    struct stat dst;
    if ((geteuid() == 0 || getuid() != geteuid()) && lstat(conf.dir.c_str(), &dst) == 0 &&
        S_ISDIR(dst.st_mode) &&
        ((dst.st_uid != 0 && dst.st_uid != geteuid()) || (dst.st_mode & (S_IWGRP | S_IWOTH)))) {
        Fail(kExitLocalFile,
             conf.dir + " can be changed by other users (owner uid " + std::to_string(dst.st_uid) +
                 ", mode " + OctalMode(dst.st_mode) +
                 "), so programs running as root ignore it; remove it and try again, "
                 "and tqusb makes a private one");
    }
    std::string written;
    std::string why;
    if (!WriteTraceConf(conf, &written, &why)) Fail(kExitLocalFile, why);
    TraceState s = ReadTraceState(written);
    // The library never makes the log directory; make it now so that the
    // first traced line is not lost.
    std::string log_dir = s.log_path.substr(0, s.log_path.rfind('/'));
    if (conf.on && !log_dir.empty() && access(log_dir.c_str(), F_OK) != 0 &&
        mkdir(log_dir.c_str(), 0755) != 0) {
        Fail(kExitLocalFile, "trace switched on, but the log directory " + log_dir +
                                 " cannot be made: " + std::strerror(errno) +
                                 "; make it, or choose another with --dir");
    }
    if (o.json) {
        Json j;
        j.Str("command", "trace").Str("config", written).Bool("on", s.on).Str("log", s.log_path);
        j.Print();
    } else if (s.on) {
        std::printf("trace on (DebugLevel 2 in %s)\nlog file: %s\n", written.c_str(),
                    s.log_path.c_str());
    } else {
        std::printf("trace off (DebugLevel 0 in %s)\n", written.c_str());
    }
    return kExitOk;
}

// ---------------------------------------------------------------- help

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
// into it. /dev/null takes each closed one instead.
void KeepStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// Everything written to standard output must have arrived: a failed write
// (a full disk, a closed pipe reader with SIGPIPE ignored) turns a success
// into exit 7.
int CheckStandardOutput(int status) {
    errno = 0;
    bool flushed = std::fflush(stdout) == 0;
    int err = errno;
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
        return o.command->run(o);
    } catch (const ToolError& e) {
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
    return CheckStandardOutput(status);
}

}  // namespace
}  // namespace tqcli

int main(int argc, char** argv) {
    return tqcli::Main(argc, argv);
}
