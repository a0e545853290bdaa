// SPDX-License-Identifier: MIT
// What the parts of tqusb share: the options of a run, the command table's
// entries, output, the chosen device, and the failure that ends a run.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <tqusb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli.h"
#include "files.h"
#include "progress.h"
#include "service_signals.h"
#include "sgprobe.h"
#include "tqusb_stable_names.h"
#include "wire.h"

#ifndef TQUSB_VERSION
#define TQUSB_VERSION "unknown"
#endif
#ifndef TQUSB_UDEV_RULE
#define TQUSB_UDEV_RULE "/usr/lib/udev/rules.d/70-tqusb.rules"
#endif

namespace tqcli {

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

[[noreturn]] inline void Fail(int status, const std::string& message) {
    throw ToolError{status, message};
}

enum OptionBit : unsigned {
    kOptOut = 1u << 0,     // -o FILE
    kOptIn = 1u << 1,      // -i FILE
    kOptLen = 1u << 2,     // --len N
    kOptDir = 1u << 3,     // --dir DIR
    kOptHexRaw = 1u << 4,  // --hex / --raw
    kOptWire = 1u << 5,    // --addr, --param, --from-device, --to-device, --any-node
    kOptWait = 1u << 6,    // --count, --gone
    kOptVerify = 1u << 7,  // --verify
    kOptRetry = 1u << 8,   // --retries N
};

// What -d names: a handle, a node, a serial, a USB path, a link to a node
// (/dev/tqusb/by-serial/SERIAL, as udev names it), or every device.
struct DeviceSpec {
    enum Kind { kFirst, kHandle, kNode, kSerial, kUsb, kLink, kAll } kind = kFirst;
    int handle = 0;
    int sg = -1;
    std::string text;  // the serial, the USB path or the link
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
    std::string device;  // the first selector as typed
    bool device_set = false;
    DeviceSpec spec;  // ... and parsed
    // Every selector of every -d, a comma list split; `many` when they may
    // name more than one device (-d all, a list, -d given twice).
    std::vector<std::string> selectors;
    std::vector<DeviceSpec> specs;
    bool many = false;
    unsigned jobs = 0;  // --jobs: at most that many workers at once (0: one per device)
    // wait
    bool count_set = false;
    uint32_t count = 0;
    bool gone = false;
    bool verify = false;   // write --verify
    uint32_t retries = 0;  // --retries N
    enum { kProgressAuto, kProgressAlways, kProgressNever } progress = kProgressAuto;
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
    bool any_node = false;  // raw --any-node
    bool help = false;      // --help
    bool version = false;   // --version
};

bool StdoutIsTerminal();
// Whether a transfer of `length` bytes shows its progress (--progress).
bool ProgressWanted(const Options& o, uint64_t length);
bool StderrIsTerminal();
void Note(const Options& o, const std::string& text);

// Standard output that cannot take what a command prints is a failure
// (status 7), said once. Closed at start, it fails a command whose result
// is its output: before a device is asked for data (NeedStdoutForData), or
// at the end (ResultOnStdout).
constexpr char kStdoutFailure[] = "cannot write standard output: ";
void NoteStdoutClosedAtStart();
bool StdoutClosedAtStart();
void NoteStdoutFailureTold();
bool StdoutFailureTold();
void NeedStdoutForData();
bool ResultOnStdout(const Options& o);

// One option: its names, whether it takes a value, the commands it applies
// to, and its setter (`name` is the option as typed, for messages).
struct OptionSpec {
    const char* short_name;  // "-d" or nullptr
    const char* long_name;   // "--device" or nullptr
    bool takes_value;
    unsigned bit;  // 0: global
    const char* value_hint;
    void (*set)(Options* o, const std::string& value, const std::string& name);
};

enum class Action { kRun, kHelp, kVersion };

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
            NeedStdoutForData();
            mode_ = kJson;
        } else if (o.force_hex || (!o.force_raw && StdoutIsTerminal())) {
            NeedStdoutForData();
            mode_ = kHexDump;
        } else {
            NeedStdoutForData();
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
                if (!sink_.Write(data, length, &why)) {
                    Fail(kExitLocalFile, to_file() ? why : why + "; the output is incomplete");
                }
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
                 kStdoutFailure + std::string(std::strerror(errno)) + "; the output is incomplete");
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

struct Device {
    int handle = 0;  // 0: a node without a handle (raw --any-node)
    int sg = -1;     // -1: not known
    std::string Name() const {
        if (sg < 0) return "handle " + std::to_string(handle);
        return handle ? NodePath(sg) + " (handle " + std::to_string(handle) + ")" : NodePath(sg);
    }
};

// The JSON object of a command that ran on `d`, begun with the command's
// name and the device.
inline Json DeviceJson(const char* command, const Device& d) {
    Json j;
    j.Str("command", command).Int("handle", d.handle).Int("sg", d.sg);
    return j;
}

// Ends the data of a command and, with --json, prints its object `j` with
// the data added, or the name of the file it went to.
inline void FinishData(const Options& o, DataOut* out, Json j) {
    out->Finish();
    if (!o.json) return;
    out->AddTo(&j);
    j.Print();
}

// Every node sysfs lists and what the tool's own probe says of each, for
// `list -v` and the message when no device is found. Which node a handle
// stands for comes from the library's handle table (SgOfHandle), not from
// this. `want` stops after that many supported nodes (-1: probe all).
struct NodeMap {
    bool listed = false;
    std::vector<int> indexes;    // every sg index sysfs lists
    std::vector<Probe> probes;   // in ascending order, as far as probed
    std::vector<int> supported;  // the sg indexes the probe found supported, ascending
};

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
                             "tqusb: the device's service is held by another process%s; waiting "
                             "(Ctrl-C to give up)\n",
                             EventHolderText(d.sg).c_str());
            }
        }
    }
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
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
int RunWait(Options&);
// The device commands with selectors that may name several devices: the
// command runs once per device, each in a worker process of its own.
bool IsDeviceCommand(const Command& c);
int RunMany(Options& o, int argc, char** argv);
// The sg index a link such as /dev/tqusb/by-serial/SERIAL points to, or -1.
int SgOfLink(const std::string& path);
const Command* FindCommand(const std::string& name);
size_t EditDistance(const std::string& a, const std::string& b);
std::string UsageHint(const Options& o);
[[noreturn]] void Usage(const Options& o, const std::string& what);
void PrintOverview(FILE* out);
void PrintCommandHelp(const Command& c);
bool ParseSgName(const std::string& text, int* index);
// Whether the long option `long_name` ("--len") takes a value.
bool OptionTakesValue(const std::string& long_name);
bool IsUsbPath(const std::string& text);
bool ParseDeviceSpec(const std::string& text, DeviceSpec* spec, std::string* why);
Action ParseArgs(int argc, char** argv, Options* o);
void CollectHandle(void* context, int handle);
// On: a node that keeps the enumeration waiting for its tag query is named
// on standard error after 2 s.
void TellSlowEnumeration(bool on);
std::vector<int> Enumerate();
// The tag query the last enumeration sent to the node and its answer.
bool LibraryTagAnswer(int sg_index, TagAnswer* answer);
Probe ExplainNode(int sg_index, bool may_send);
NodeMap MapNodes(int want);
std::string PermissionAdvice(const std::string& node);
[[noreturn]] void NoDevice(const NodeMap& m);
int SgOfHandle(int handle);
[[noreturn]] void PermissionDenied(const std::string& node);
// Another process holds `node` with O_EXCL: exit 6, with the way to find it.
std::string BusyAdvice(const std::string& node);
[[noreturn]] void NodeBusy(const std::string& node);
Device PickDevice(const Options& o, const std::vector<int>& handles);
Device OpenDevice(const Options& o);
bool LockRefused();
[[noreturn]] void ServiceRefused(const Device& d, const std::string& what);
[[noreturn]] void DeviceFailed(const Device& d, const std::string& what, const ServiceWatch* watch);
std::vector<uint8_t> GatherInput(const Options& o, const std::vector<std::string>& hex,
                                 bool allow_stdin, uint32_t cap, const std::string& limit_text);
uint32_t ArgAddress(const Options& o, const std::string& text);
uint32_t ArgLength(const Options& o, const std::string& text);
uint8_t ArgCode(const Options& o, const std::string& text);
uint8_t ArgOpcode(const Options& o, const std::string& text);
void CheckSpan(uint32_t address, uint64_t length);
uint32_t LookUp(const Device& d, const std::string& name, ServiceWatch* watch);
std::string Column(const std::string& s);
std::string OctalMode(mode_t mode);
std::string TraceDir();
void KeepStandardStreams();
int CheckStandardOutput(const Options& o, int status);
int Run(Options& o, int argc, char** argv);
int Main(int argc, char** argv);

}  // namespace tqcli
