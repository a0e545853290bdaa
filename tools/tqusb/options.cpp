// SPDX-License-Identifier: MIT
// The command table, help texts and option parsing of tqusb.
#include "tool.h"

namespace tqcli {

const Command kCommands[] = {
    {"list", "list [-v]",
     "list the supported devices (-v: every node probed, and why it was passed over)",
     "Lists the supported devices: handle, SCSI generic node, and what sysfs tells of\n"
     "the device: USB vendor:product id, serial number, USB path (bus-port.port), the\n"
     "block device behind it, SCSI vendor, model and revision, USB manufacturer and\n"
     "product. The serial number and the USB path also name a device for -d\n"
     "(serial:SERIAL, usb:PATH), which survives a replug. The table fits 80 columns\n"
     "(the columns that name a device) unless every column fits the terminal; -v shows\n"
     "every column. With -v, every node in /sys/class/scsi_generic is listed with the\n"
     "reason it was passed over: it is on no USB mass-storage interface, it cannot be\n"
     "opened (permission denied, held with O_EXCL), it is no sg node or has an old\n"
     "driver, or what it answered the tag query: another tag, a refusal with its\n"
     "sense (CHECK CONDITION, ILLEGAL REQUEST, asc 0x20: a device of another kind), no\n"
     "answer in time, a transport error, or too few bytes.\n"
     "\n"
     "Example:\n"
     "  tqusb list -v\n",
     0, 0, 0, RunList},
    {"wait", "wait [--count N] [--gone]", "wait until devices are there and usable, or gone",
     "Waits until the devices -d names are there and usable, and prints each one as it\n"
     "becomes ready (with --json one object per line). Usable means: its node exists,\n"
     "it answers the tag query, and, where udev runs (/run/udev/control exists), udev\n"
     "has finished with the node (its entry /run/udev/data/c21:N exists), so the\n"
     "permissions the udev rule sets are in place. A node that refuses the open\n"
     "(permission denied, held with O_EXCL) or does not answer yet is asked again\n"
     "until the time-out. Without -d, or with -d all, any supported device counts.\n"
     "The wait hears of nodes and of udev's entries as they change (inotify) and uses\n"
     "no CPU meanwhile.\n"
     "\n"
     "  --count N        wait for N devices (default: one for each -d selector, one\n"
     "                   for -d all)\n"
     "  --timeout SECS   give up after SECS seconds (default 60): exit status 3, with\n"
     "                   what was seen\n"
     "  --gone           wait until the devices -d names have left instead (a reset's\n"
     "                   re-enumeration: wait --gone, then wait)\n"
     "\n"
     "Examples:\n"
     "  tqusb wait -d all --count 4 --timeout 30\n"
     "  tqusb -d serial:TQ0000000001 wait --gone && tqusb -d serial:TQ0000000001 wait\n",
     kOptWait, 0, 0, RunWait},
    {"read", "read ADDR LEN [-o FILE] [--hex|--raw] [--retries N]", "read device memory",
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
     "  --retries N  read a 64K piece again, up to N times, when its command failed\n"
     "            transiently (BUSY, a time-out, a unit attention after a reset)\n"
     "\n"
     "Examples:\n"
     "  tqusb read 0x1000 64\n"
     "  tqusb read 0 4M -o image.bin\n"
     "  tqusb -d all read 0 4M -o dump-{serial}.bin\n",
     kOptOut | kOptHexRaw | kOptRetry, 2, 2, RunRead},
    {"write", "write ADDR [DATA...] [-i FILE] [--len N] [--verify] [--retries N]",
     "write device memory",
     "Writes bytes to device memory at ADDR. The bytes are hex on the command line\n"
     "(\"de ad be ef\", \"deadbeef\" or \"de:ad:be:ef\"), the raw contents of FILE with -i, or\n"
     "standard input when neither is given. All input is checked before anything is\n"
     "sent: malformed or short input is refused and the device is not touched. A\n"
     "regular file (standard input among them) is sent as it is read, of any size up to\n"
     "the end of the address space; other input is held first, at most 256M.\n"
     "\n"
     "  -i FILE       the bytes of FILE (\"-\": standard input)\n"
     "  --len N       exactly N bytes are expected; other amounts are refused\n"
     "  --verify      read the range back and compare it; a difference is exit status\n"
     "                1, with its first address\n"
     "  --retries N   send a 64K piece again, up to N times, when its command failed\n"
     "                transiently: the device was busy (BUSY), did not answer in time\n"
     "                (time-out) or reports a unit attention (a reset); never after a\n"
     "                difference found by --verify\n"
     "\n"
     "Examples:\n"
     "  tqusb write 0x1000 48 65 6c 6c 6f\n"
     "  tqusb write 0 -i image.bin --len 4M --verify --retries 3\n"
     "  tqusb -d all write 0 -i image.bin --verify\n",
     kOptIn | kOptLen | kOptVerify | kOptRetry, 1, -1, RunWrite},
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
     "[-i FILE] [-o FILE] [--hex|--raw] [--any-node]",
     "send one vendor command block and show everything the driver reports",
     "Sends one command block to the device, as the library builds them: byte 0 OPCODE,\n"
     "byte 1 0x07, bytes 2-5 ADDR and bytes 6-9 the data length (big-endian), bytes\n"
     "10-15 the parameter bytes. Prints the SCSI status, the sense data (decoded), the\n"
     "host and driver status, resid and the data that came back. The device is chosen\n"
     "with -d as for every command; raw takes neither the device's semaphore nor its\n"
     "service lock, so it does not wait for another process's service. With\n"
     "--any-node and -d sgN, the command goes to that node even when it is no supported\n"
     "device (a warning on standard error says what it answered the tag query), so that\n"
     "a device that answers wrongly can be looked at; nothing else is sent to it.\n"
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
     "  --any-node     send to the node -d sgN names even if it is no supported device\n"
     "\n"
     "The report goes to standard output, or to standard error when the raw data does.\n"
     "Exit status 0 only for GOOD status with no host or driver error.\n"
     "\n"
     "Examples:\n"
     "  tqusb raw 0xc5 --param ff02 --from-device --len 4      (the tag query)\n"
     "  tqusb raw 0xc3 --addr 0x1000 --from-device --len 64    (memory read)\n"
     "  tqusb raw 0xc5 --param 020310 --to-device 01020304    (vendor set-data 0x10)\n"
     "  tqusb -d sg2 raw 0xc5 --param ff02 --from-device --len 4 --any-node\n",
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
     "Run as root, it refuses a /tmp/DrvLog that other users can change, and a --dir\n"
     "below a directory of another user: programs running as root ignore the\n"
     "configuration there, or write no trace there. Run by another user, it says when\n"
     "programs running as root or set-uid will ignore what it wrote, and what to do.\n"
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
    "                           serial:SERIAL or usb:PATH (bus-port.port), a link of\n"
    "                           udev's (/dev/tqusb/by-serial/SERIAL), looked up anew on\n"
    "                           every run (default: the first supported device); 'all',\n"
    "                           a comma list or -d given again: the command runs on\n"
    "                           each device named, in parallel\n"
    "  --jobs N                 with several devices, at most N at once\n"
    "  --progress WHEN          auto (on a terminal, for more than 1M), always or never;\n"
    "                           not on a terminal, a plain line every 3 s\n"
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
    "  6  the device's service, or its node, is held by another process\n"
    "  7  a local file could not be written: an output file, standard output, the trace\n"
    "     configuration, or the device's semaphore in /dev/shm\n"
    "  8  a command on several devices failed on some of them (the summary names each\n"
    "     device and its status)\n"
    "  130, 141, 143  ended by SIGINT (Ctrl-C), SIGPIPE (the reader of standard output\n"
    "     went away, as with '| head') or SIGTERM, as the shell reports them; an -o\n"
    "     file is then left as it was\n";

// The match is exact and case-sensitive, with no abbreviations. The returned pointer leads into
// the static table, so Options can keep it for the whole run. An unknown name gives nullptr, and
// the caller decides how to report that.
const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Counts the fewest single-character insertions, deletions and substitutions that turn `a` into
// `b`, keeping one row of the usual table instead of all of it. For "red" against "read" the row
// starts as 0 1 2 3 4 and becomes 1 0 1 2 3, then 2 1 0 1 2, then 3 2 1 1 1, so the distance is 1.
// Swapped neighbours count as two edits.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    // From an empty prefix of `a`, the first j characters of `b` take j insertions. With an empty
    // `b` the row has just this one entry, and the result is the length of `a`.
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // The upper-left neighbour has to be saved before row[0] is overwritten with i, the cost
        // of deleting the first i characters of `a`.
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old value is kept because the next column needs it as its upper-left neighbour,
            // and the assignment below destroys it.
            size_t up = row[j];
            // The three candidates are a deletion, an insertion, and a match or substitution; the
            // comparison adds 0 for equal characters and 1 for different ones.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

// The hint is as specific as the parsing has got: ScanArgs sets o.command as soon as it sees the
// first word, so an error after it names that command's help. "help" is left out because Run
// answers "tqusb help --help" with the general overview anyway.
std::string UsageHint(const Options& o) {
    if (o.command && std::strcmp(o.command->name, "help") != 0) {
        return std::string("see 'tqusb ") + o.command->name + " --help'";
    }
    return "see 'tqusb --help'";
}

// Callers rely on this not returning. The setters go on as if the value were good, and FindOption
// has no return statement after its call.
[[noreturn]] void Usage(const Options& o, const std::string& what) {
    Fail(kExitUsage, what + "; " + UsageHint(o));
}

// The stream is a parameter, while PrintCommandHelp writes to standard output only. The command
// list comes straight from kCommands, so a new row shows up here without further work.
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
    // The help texts are passed as arguments and not as the format, so a percent sign in them
    // would be printed as it stands.
    std::fprintf(out, "\n%s\n%s\nSee tqusb(1) for more.\n", kGlobalHelp, kExitHelp);
}

void PrintCommandHelp(const Command& c) {
    std::printf("usage: tqusb [GLOBAL OPTIONS] %s\n\n%s\n%s", c.synopsis, c.help, kGlobalHelp);
}

// The setters of the options.
// Every -d adds its selectors: "all", or a comma list of any form.
void SetDevice(Options* o, const std::string& v, const std::string&) {
    size_t start = 0;
    if (v.empty()) {
        o->selectors.push_back(v);  // its message lists the forms
        o->device_set = true;
        return;
    }
    for (;;) {
        size_t comma = v.find(',', start);
        std::string one = v.substr(start, comma == std::string::npos ? comma : comma - start);
        if (one.empty()) Usage(*o, "bad device '" + v + "': an empty name in the list");
        o->selectors.push_back(one);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (!o->device_set) o->device = o->selectors.front();
    o->device_set = true;
}
void SetCount(Options* o, const std::string& v, const std::string&) {
    std::string why;
    if (!ParseU32(v, &o->count, &why)) Usage(*o, "bad count '" + v + "': " + why);
    if (o->count < 1 || o->count > MAX_DEVICES) {
        Usage(*o, "bad count '" + v + "': use 1 to " + std::to_string(MAX_DEVICES));
    }
    o->count_set = true;
}
void SetRetries(Options* o, const std::string& v, const std::string&) {
    std::string why;
    if (!ParseU32(v, &o->retries, &why)) Usage(*o, "bad number of retries '" + v + "': " + why);
    if (o->retries > 100) Usage(*o, "bad number of retries '" + v + "': use 0 to 100");
}
void SetProgress(Options* o, const std::string& v, const std::string&) {
    if (v == "auto") {
        o->progress = Options::kProgressAuto;
    } else if (v == "always") {
        o->progress = Options::kProgressAlways;
    } else if (v == "never") {
        o->progress = Options::kProgressNever;
    } else {
        Usage(*o, "bad --progress '" + v + "': use auto, always or never");
    }
}
void SetJobs(Options* o, const std::string& v, const std::string&) {
    uint32_t n = 0;
    std::string why;
    if (!ParseU32(v, &n, &why)) Usage(*o, "bad number of jobs '" + v + "': " + why);
    if (n < 1 || n > MAX_DEVICES) {
        Usage(*o, "bad number of jobs '" + v + "': use 1 to " + std::to_string(MAX_DEVICES));
    }
    o->jobs = n;
}
void SetTimeout(Options* o, const std::string& v, const std::string&) {
    std::string why;
    if (!ParseU32(v, &o->timeout, &why)) Usage(*o, "bad time-out '" + v + "': " + why);
    if (o->timeout < 1 || o->timeout > kMaxTimeout) {
        Usage(*o, "bad time-out '" + v + "': use 1 to " + std::to_string(kMaxTimeout) + " seconds");
    }
    o->timeout_set = true;
}
void SetFile(std::string* file, Options* o, const std::string& v, const std::string& name) {
    if (v.empty()) Usage(*o, "option '" + name + "' needs a file name");
    *file = v;
}
void SetLen(Options* o, const std::string& v, const std::string&) {
    std::string why;
    if (!ParseLength(v, &o->len, &why)) Usage(*o, "bad length '" + v + "': " + why);
    o->len_set = true;
}
void SetAddr(Options* o, const std::string& v, const std::string&) {
    std::string why;
    if (!ParseU32(v, &o->addr, &why)) Usage(*o, "bad address '" + v + "': " + why);
}
void SetParam(Options* o, const std::string& v, const std::string&) {
    std::string why;
    if (!ParseHexBytes({v}, &o->param, &why)) Usage(*o, "bad parameters: " + why);
    if (o->param.size() > 6) {
        Usage(*o, "bad parameters '" + v + "': at most 6 bytes (command block bytes 10-15)");
    }
}

const OptionSpec kOptionSpecs[] = {
    {"-d", "--device", true, 0, "a handle, sgN, serial:SERIAL or usb:PATH", SetDevice},
    {nullptr, "--timeout", true, 0, "seconds", SetTimeout},
    {nullptr, "--jobs", true, 0, "a number of workers", SetJobs},
    {nullptr, "--progress", true, 0, "auto, always or never", SetProgress},
    {nullptr, "--verify", false, kOptVerify, nullptr,
     [](Options* o, const std::string&, const std::string&) { o->verify = true; }},
    {nullptr, "--retries", true, kOptRetry, "a number of retries", SetRetries},
    {nullptr, "--count", true, kOptWait, "a number of devices", SetCount},
    {nullptr, "--gone", false, kOptWait, nullptr,
     [](Options* o, const std::string&, const std::string&) { o->gone = true; }},
    {nullptr, "--json", false, 0, nullptr,
     [](Options* o, const std::string&, const std::string&) { o->json = true; }},
    {"-v", "--verbose", false, 0, nullptr,
     [](Options* o, const std::string&, const std::string&) { ++o->verbose; }},
    {nullptr, "--version", false, 0, nullptr,
     [](Options* o, const std::string&, const std::string&) { o->version = true; }},
    {"-h", "--help", false, 0, nullptr,
     [](Options* o, const std::string&, const std::string&) { o->help = true; }},
    {"-o", "--output", true, kOptOut, "a file name",
     [](Options* o, const std::string& v, const std::string& n) {
         SetFile(&o->out_file, o, v, n);
     }},
    {"-i", "--input", true, kOptIn, "a file name, or - for standard input",
     [](Options* o, const std::string& v, const std::string& n) { SetFile(&o->in_file, o, v, n); }},
    {nullptr, "--len", true, kOptLen, "a length", SetLen},
    {nullptr, "--dir", true, kOptDir, "a directory",
     [](Options* o, const std::string& v, const std::string&) {
         o->dir = v;
         o->dir_set = true;
     }},
    {nullptr, "--hex", false, kOptHexRaw, nullptr,
     [](Options* o, const std::string&, const std::string&) { o->force_hex = true; }},
    {nullptr, "--raw", false, kOptHexRaw, nullptr,
     [](Options* o, const std::string&, const std::string&) { o->force_raw = true; }},
    {nullptr, "--addr", true, kOptWire, "an address", SetAddr},
    {nullptr, "--param", true, kOptWire, "up to 6 hex bytes", SetParam},
    {nullptr, "--from-device", false, kOptWire, nullptr,
     [](Options* o, const std::string&, const std::string&) { o->from_device = true; }},
    {nullptr, "--to-device", false, kOptWire, nullptr,
     [](Options* o, const std::string&, const std::string&) { o->to_device = true; }},
    {nullptr, "--any-node", false, kOptWire, nullptr,
     [](Options* o, const std::string&, const std::string&) { o->any_node = true; }},
};

bool OptionTakesValue(const std::string& long_name) {
    for (const OptionSpec& s : kOptionSpecs) {
        if (s.long_name && long_name == s.long_name) return s.takes_value;
    }
    return false;
}

// Accepts "sg3" and "/dev/sg3", both giving 3. `index` is written only on success, which lets
// ParseDeviceSpec try this form first and go on to others when it fails.
bool ParseSgName(const std::string& text, int* index) {
    std::string t = text;
    if (t.rfind("/dev/", 0) == 0) t = t.substr(5);
    // At least one character must follow "sg"; a bare "sg" is refused before the number is parsed.
    if (t.size() < 3 || t.compare(0, 2, "sg") != 0) return false;
    uint32_t n = 0;
    std::string why;
    // The upper bound also keeps the later conversion to int exact. A larger number is treated as
    // no node name at all, so the user sees the list of accepted forms.
    if (!ParseU32(t.substr(2), &n, &why) || n > 8191) return false;
    *index = static_cast<int>(n);
    return true;
}

// A USB path as sysfs names USB devices: the bus, a dash, then the port
// of each hub on the way, separated by dots ("1-2", "3-1.4.2").
bool IsUsbPath(const std::string& text) {
    size_t dash = text.find('-');
    // Something must stand on both sides of the first dash: "-2" and "1-" end here, as does text
    // with no dash.
    if (dash == 0 || dash == std::string::npos || dash + 1 >= text.size()) return false;
    // True when a digit was seen since the last separator, so that no number in the path can be
    // empty. In "3-1.4" it goes true, false, true, false, true and the path is accepted; "3-1..4"
    // fails at the second dot.
    bool digit_before = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            // Only the form is checked, not the size of the numbers; whether such a device is
            // attached plays no part here.
            digit_before = true;
        } else if ((c == '-' && i == dash) || (c == '.' && i > dash)) {
            // A second dash, or a dot before the dash as in "1.2-3", does not get this far: the
            // condition above sends it to the refusal below.
            if (!digit_before) return false;
            digit_before = false;
        } else {
            return false;
        }
    }
    // A path that ends in a separator, such as "1-2.", is refused here because no digit followed
    // it.
    return digit_before;
}

bool ParseDeviceSpec(const std::string& text, DeviceSpec* spec, std::string* why) {
    const char kForms[] =
        "give a handle (1 to 26), a node (sgN), serial:SERIAL, usb:PATH, a link such as "
        "/dev/tqusb/by-serial/SERIAL, or all";
    uint32_t h = 0;
    std::string ignored;
    if (text == "all") {
        spec->kind = DeviceSpec::kAll;
        return true;
    }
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
    if (text[0] == '/') {
        spec->kind = DeviceSpec::kLink;
        spec->text = text;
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

// The options as given, each with the text as typed, and the words that
// are not options.
struct Given {
    // `options` and `typed` run in parallel: entry k of one belongs to entry k of the other, and
    // both scanners append to the two together. The pointers lead into the static kOptionSpecs.
    std::vector<std::pair<const OptionSpec*, std::string>> options;
    // Holds the name alone, without its value: "--len=4" is kept as "--len", and "-vv" as two
    // entries "-v".
    std::vector<std::string> typed;
    // The first entry is the command name itself; ResolveCommand takes it off to get the command's
    // arguments.
    std::vector<std::string> positional;
};

// A spec lacking the kind of name asked for is skipped by the null test. Names must match in full,
// so "--verb" is unknown. Since Usage does not return, callers get a valid pointer without having
// to check it.
const OptionSpec* FindOption(const Options& o, const std::string& name, bool long_name) {
    for (const OptionSpec& s : kOptionSpecs) {
        const char* n = long_name ? s.long_name : s.short_name;
        if (n && name == n) return &s;
    }
    Usage(o, "unknown option '" + name + "'");
}

// One long option ("--len 4", "--len=4") starting at argv[*i].
void ScanLong(int argc, char** argv, int* i, Options* o, Given* g) {
    std::string arg = argv[*i];
    std::string value;
    bool has_value = false;
    // The split is at the first "=", so a value may contain more of them: "--output=a=b" names the
    // file "a=b".
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_value = true;
    }
    const OptionSpec* spec = FindOption(*o, arg, true);
    if (has_value && !spec->takes_value) Usage(*o, "option '" + arg + "' takes no value");
    // The test is on has_value and not on an empty value: "--output=" has been given an empty
    // value, which goes to the setter to be refused, instead of swallowing the next argument.
    if (spec->takes_value && !has_value) {
        if (*i + 1 >= argc) {
            Usage(*o, "option '" + arg + "' needs a value (" + spec->value_hint + ")");
        }
        // Moving *i on keeps ScanArgs from reading the value again as a word or an option. The
        // next argument is taken whatever it looks like, which is what lets "--input -" work;
        // "--len --hex" makes "--hex" the length.
        value = argv[++*i];
    }
    g->options.emplace_back(spec, value);
    g->typed.push_back(arg);
}

// Short options; flags may be grouped ("-vv"), a value may follow directly
// ("-d2") or as the next argument.
void ScanShort(int argc, char** argv, int* i, Options* o, Given* g) {
    const std::string arg = argv[*i];
    for (size_t k = 1; k < arg.size(); ++k) {
        const std::string name = std::string("-") + arg[k];
        const OptionSpec* spec = FindOption(*o, name, false);
        if (!spec->takes_value) {
            g->options.emplace_back(spec, "");
            g->typed.push_back(name);
            continue;
        }
        // Everything after the letter is the value, so "-vd2" is -v followed by -d with "2". An
        // "=" is not special here: "-o=x" names the file "=x".
        std::string value = arg.substr(k + 1);
        if (value.empty()) {
            if (*i + 1 >= argc) {
                Usage(*o, "option '" + name + "' needs a value (" + spec->value_hint + ")");
            }
            value = argv[++*i];
        }
        g->options.emplace_back(spec, value);
        g->typed.push_back(name);
        // The value used up the rest of the argument, so its characters must not be scanned as
        // further flags.
        return;
    }
}

// Only sorts the command line and applies nothing, because options may stand before the command
// and whether they are allowed is not known until the command is. The scanners move `i` on when
// they take the next argument as a value.
Given ScanArgs(int argc, char** argv, Options* o) {
    Given g;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" and an empty argument count as words, not options. After "--" everything is a
        // word, including a second "--".
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            // Known as soon as it is seen, so that messages about the
            // options after it point to the command's help.
            if (g.positional.empty()) o->command = FindCommand(arg);
            g.positional.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg[1] == '-') {
            ScanLong(argc, argv, &i, o, &g);
        } else {
            ScanShort(argc, argv, &i, o, &g);
        }
    }
    return g;
}

// The command named first, or a usage error that suggests the nearest.
void ResolveCommand(const std::vector<std::string>& positional, Options* o) {
    // No command is not yet an error: "tqusb --version" has none. ParseArgs reports it once help
    // and version have been dealt with.
    if (positional.empty()) return;
    const Command* c = FindCommand(positional[0]);
    if (!c) {
        std::string best;
        // Starting at 3 with a strict comparison allows suggestions at most two edits away, so
        // "raed" still leads to "read". On a tie the earlier row wins: "vet" is one edit from both
        // "vget" and "vset", and "vget" is suggested.
        size_t best_distance = 3;
        for (const Command& k : kCommands) {
            size_t d = EditDistance(positional[0], k.name);
            if (d < best_distance) {
                best_distance = d;
                best = k.name;
            }
        }
        std::string hint = best.empty() ? "" : " (did you mean '" + best + "'?)";
        Fail(kExitUsage, "unknown command '" + positional[0] + "'" + hint + "; see 'tqusb --help'");
    }
    o->command = c;
    // The command name is left out, so min_args and max_args count only what follows it.
    o->args.assign(positional.begin() + 1, positional.end());
}

Action ParseArgs(int argc, char** argv, Options* o) {
    // --json first, so that even a failure to read the command line is
    // reported in JSON.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) o->json = true;
    }
    const Given g = ScanArgs(argc, argv, o);
    ResolveCommand(g.positional, o);
    for (size_t k = 0; k < g.options.size(); ++k) {
        const OptionSpec* s = g.options[k].first;
        const std::string& name = g.typed[k];
        if (s->bit != 0 && !(o->command && (o->command->options & s->bit))) {
            if (!o->command) Usage(*o, "option '" + name + "' belongs after a command");
            Usage(*o, "option '" + name + "' does not apply to '" + o->command->name + "'");
        }
        s->set(o, g.options[k].second, name);
    }
    if (o->force_hex && o->force_raw) Usage(*o, "--hex and --raw exclude each other");
    for (const std::string& one : o->selectors) {
        std::string why;
        DeviceSpec spec;
        if (!ParseDeviceSpec(one, &spec, &why)) Usage(*o, "bad device '" + one + "': " + why);
        if (spec.kind == DeviceSpec::kAll) o->many = true;
        o->specs.push_back(spec);
    }
    if (!o->specs.empty()) o->spec = o->specs.front();
    if (o->specs.size() > 1) o->many = true;
    if (o->help) return Action::kHelp;
    if (o->version) return Action::kVersion;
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

}  // namespace tqcli
