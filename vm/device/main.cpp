// SPDX-License-Identifier: MIT
// tqvm-device: serves the firmware model as a USB mass-storage device over
// FunctionFS, on a configfs gadget bound to a UDC (dummy_hcd in the virtual
// machine). The host side of the same kernel attaches it with usb-storage,
// the SCSI midlayer and sg, so a host program finds it in
// /sys/class/scsi_generic like a device on a real port.
//
//   tqvm-device --name NAME --udc UDC [--scenario FILE] [--sg N] [--serial S]
//               [--control PATH]
//
// --scenario takes the simulator's scenario files; this program serves the
// device line of sg index N (default: the first device line) and the faults
// of that index, as far as a USB device can show them: CHECK CONDITION,
// tag, status size, short delivery, delay, busy work, stale and refused
// locks, unplug (the gadget leaves its UDC) and replug. Faults of the host
// side (a failing ioctl, a host status) cannot come from a device; they
// are reported at start and ignored.
//
// The control socket (default /run/tqvm/NAME.sock) takes one line per
// connection and answers one line; see Control() below.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "bot.h"
#include "ffs_gadget.h"
#include "firmware.h"
#include "scenario.h"

namespace tqvm {
namespace {

uint64_t NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: tqvm-device --name NAME --udc UDC [--scenario FILE] [--sg N]\n"
                 "                   [--serial SERIAL] [--control PATH]\n"
                 "Serves the device firmware model as a USB mass-storage gadget.\n");
}

class Device {
  public:
    Device(FfsGadget* gadget, const tqsim::DeviceConfig& config)
        : gadget_(gadget), config_(config), name_(config.identity.serial) {
        NewFirmware();
    }

    void AddFault(const tqsim::FaultSpec& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.Add(f);
    }

    ScsiReply Handle(const ScsiRequest& req) {
        tqsim::Command cmd;
        cmd.cdb = req.cdb;
        cmd.cdb_len = req.cdb_len;
        cmd.dir = req.dir == HostDir::kIn    ? tqsim::Direction::kFromDevice
                  : req.dir == HostDir::kOut ? tqsim::Direction::kToDevice
                                             : tqsim::Direction::kNone;
        cmd.length = req.length;
        cmd.data_out = req.data_out;
        cmd.data_in = req.data_in;
        cmd.client = 0;  // the device cannot tell which host process sent it
        const tqsim::CommandKind kind = tqsim::Classify(req.cdb, req.cdb_len);
        const uint64_t resets = gadget_->ResetCount();

        tqsim::FaultAction action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            action = faults_.OnCommand(kind);
        }
        if (action.unplug) {
            // The device goes away with this command unanswered, as a
            // device pulled from its port.
            Unplug(action.unplug_ms);
            return ScsiReply();
        }
        if (action.delay_us > 0) {
            // The host may give up meanwhile and reset the device: stop
            // waiting then, the command is gone.
            if (gadget_->WaitForResetFor(resets, action.delay_us)) return ScsiReply();
        }
        ScsiReply reply;
        tqsim::Response resp;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cmd.now_us = NowUs();
            if (action.set_status) {
                // Bulk-Only carries no status but passed and failed: a
                // status fault (BUSY) answers as such a device says busy,
                // NOT READY, becoming ready.
                const std::vector<uint8_t> sense = tqsim::FixedSense(0x02, 0x04, 0x01);
                resp.status = tqsim::kStatusCheckCondition;
                resp.sense_len = static_cast<uint8_t>(std::min<size_t>(sense.size(), 18));
                std::memcpy(resp.sense, sense.data(), resp.sense_len);
            } else {
                resp = tqsim::ExecuteUnderFaults(action, kind, firmware_.get(), cmd);
            }
        }
        reply.status = resp.status;
        // Bulk-Only Transport hands sense over with REQUEST SENSE, 18 bytes.
        reply.sense_len = std::min<uint8_t>(resp.sense_len, sizeof reply.sense);
        std::memcpy(reply.sense, resp.sense, sizeof reply.sense);
        reply.delivered = resp.delivered;
        return reply;
    }

    void Unplug(int64_t ms) {
        std::string error;
        {
            std::lock_guard<std::mutex> lock(plug_mutex_);
            if (!gadget_->Unbind(&error)) std::fprintf(stderr, "tqvm-device: %s\n", error.c_str());
        }
        if (ms < 0) return;  // forever
        std::thread([this, ms] {
            usleep(static_cast<useconds_t>(ms) * 1000u);
            Plug();
        }).detach();
    }

    // A new plug-in: the firmware comes back power-cycled (its memory
    // kept), as the simulator's devices do.
    void Plug() {
        std::string error;
        std::lock_guard<std::mutex> lock(plug_mutex_);
        if (gadget_->Bound()) return;
        {
            std::lock_guard<std::mutex> state(mutex_);
            firmware_->Reset();
        }
        if (!gadget_->Bind(&error)) std::fprintf(stderr, "tqvm-device: %s\n", error.c_str());
    }

    // One control line, one answer line.
    //   stats                       counters of the firmware and the transport
    //   fault <fault settings>      adds a fault as a scenario line does, without "sgN"
    //   enable NAME | disable NAME  switches named faults
    //   clear                       removes every fault
    //   unplug MS | unplug forever  leaves the UDC, comes back after MS ms
    //   plug                        binds to the UDC again
    //   reset                       power cycle of the firmware
    //   renew                       a new firmware of the same identity (memory and
    //                               counters as at the start), for a fresh device
    //   mem ADDR LEN                device memory in hex (LEN up to 4096)
    std::string Control(const std::string& line, const BotServer& bot) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "stats") return Stats(bot);
        if (word == "fault") {
            std::string rest;
            std::getline(in, rest);
            tqsim::FaultSpec f;
            std::string error;
            if (!tqsim::ParseFault("sg0 " + rest, &f, &error)) return "error " + error;
            AddFault(f);
            return "ok";
        }
        if (word == "enable" || word == "disable") {
            std::string name;
            in >> name;
            std::lock_guard<std::mutex> lock(mutex_);
            return faults_.Enable(name, word == "enable") ? "ok" : "error no fault " + name;
        }
        if (word == "clear") {
            std::lock_guard<std::mutex> lock(mutex_);
            faults_.Clear();
            return "ok";
        }
        if (word == "unplug") {
            std::string ms;
            in >> ms;
            Unplug(ms == "forever" || ms.empty() ? -1 : std::atoll(ms.c_str()));
            return "ok";
        }
        if (word == "plug") {
            Plug();
            return "ok";
        }
        if (word == "renew") {
            std::lock_guard<std::mutex> lock(mutex_);
            NewFirmware();
            return "ok";
        }
        if (word == "reset") {
            std::lock_guard<std::mutex> lock(mutex_);
            firmware_->Reset();
            return "ok";
        }
        if (word == "mem") return Memory(in);
        return "error unknown command '" + word + "'";
    }

  private:
    // The firmware as the device line makes it (under mutex_ once serving).
    void NewFirmware() {
        firmware_.reset(new tqsim::Firmware(config_.identity));
        if (config_.lock_holder != 0) firmware_->HoldLock(config_.lock_holder);
        if (config_.vendor_work_set) {
            firmware_->SetVendorWork(config_.vendor_get_us, config_.vendor_set_us);
        }
    }

    // The "stats" answer: counters of the firmware and the transport.
    std::string Stats(const BotServer& bot) {
        std::lock_guard<std::mutex> lock(mutex_);
        const tqsim::Counters& c = firmware_->counters();
        const BotServer::Stats& b = bot.stats();
        const FfsGadget::Events e = gadget_->events();
        std::ostringstream out;
        out << "commands=" << c.commands << " violations=" << c.violations
            << " overlapping=" << c.overlapping_services << " locks_granted=" << c.locks_granted
            << " locks_refused=" << c.locks_refused << " unlocks=" << c.unlocks
            << " lock_held=" << (firmware_->LockHeld() ? 1 : 0)
            << " lock_holder=" << firmware_->LockHolder() << " cbws=" << b.cbws
            << " invalid_cbws=" << b.invalid_cbws << " phase_errors=" << b.phase_errors
            << " dropped=" << b.dropped << " resets=" << gadget_->ResetCount()
            << " bot_resets=" << e.bot_reset << " enables=" << e.enable
            << " bound=" << (gadget_->Bound() ? 1 : 0);
        std::string last = firmware_->LastViolation();
        if (!last.empty()) out << " last_violation=\"" << last << "\"";
        return out.str();
    }

    // The "mem ADDR LEN" answer: device memory in hex.
    std::string Memory(std::istringstream& in) {
        unsigned long address = 0, length = 0;
        in >> std::hex >> address >> std::dec >> length;
        if (!in || length > 4096) return "error mem ADDR(hex) LEN(<=4096)";
        std::string bytes(length, '\0');
        {
            std::lock_guard<std::mutex> lock(mutex_);
            firmware_->ReadMemory(static_cast<uint32_t>(address), static_cast<uint32_t>(length),
                                  reinterpret_cast<uint8_t*>(&bytes[0]));
        }
        std::string hex;
        char two[3];
        for (unsigned char ch : bytes) {
            std::snprintf(two, sizeof two, "%02x", ch);
            hex += two;
        }
        return hex;
    }

    FfsGadget* gadget_;
    std::mutex mutex_;  // firmware and faults
    std::mutex plug_mutex_;
    tqsim::DeviceConfig config_;  // the device line, for a renewed firmware
    std::unique_ptr<tqsim::Firmware> firmware_;
    tqsim::FaultEngine faults_;
    std::string name_;
};

void ServeControl(const std::string& path, Device* device, const BotServer* bot) {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s, 8) != 0) {
        std::fprintf(stderr, "tqvm-device: control socket %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return;
    }
    for (;;) {
        const int c = accept(s, nullptr, nullptr);
        if (c < 0) continue;
        std::string line;
        char ch;
        while (read(c, &ch, 1) == 1 && ch != '\n') line += ch;
        const std::string answer = device->Control(line, *bot) + "\n";
        if (write(c, answer.data(), answer.size()) < 0) {
            // The client went away; nothing to tell it.
        }
        close(c);
    }
}

bool ReadText(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

struct Options {
    GadgetConfig gadget;
    std::string scenario_path, control_path, serial;
    int sg = -1;
};

// Reads the command line into `o`. Returns -1 to go on, else the exit
// status.
int ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tqvm-device: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--name") {
            o->gadget.name = value();
        } else if (a == "--udc") {
            o->gadget.udc = value();
        } else if (a == "--scenario") {
            o->scenario_path = value();
        } else if (a == "--sg") {
            o->sg = std::atoi(value().c_str());
        } else if (a == "--serial") {
            o->serial = value();
        } else if (a == "--control") {
            o->control_path = value();
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "tqvm-device: unknown option '%s'\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (o->gadget.name.empty() || o->gadget.udc.empty()) {
        Usage(stderr);
        return 2;
    }
    return -1;
}

// The scenario file, when there is one; false after saying why.
bool LoadScenario(const std::string& path, tqsim::Scenario* scenario) {
    if (path.empty()) return true;
    std::string text, error;
    if (!ReadText(path, &text)) {
        std::fprintf(stderr, "tqvm-device: %s: cannot read: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (!tqsim::ParseScenario(text, path, scenario, &error)) {
        std::fprintf(stderr, "tqvm-device: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The device line this program serves (sg index o.sg, or the first), with
// the serial of --serial; false after saying why.
bool PickDevice(const tqsim::Scenario& scenario, const Options& o, tqsim::DeviceConfig* config) {
    bool found = scenario.devices.empty() && o.sg < 0;
    for (const tqsim::DeviceConfig& d : scenario.devices) {
        if (o.sg < 0 || d.sg == o.sg) {
            *config = d;
            found = true;
            break;
        }
    }
    if (!found) {
        std::fprintf(stderr, "tqvm-device: %s: no device line for sg%d\n", o.scenario_path.c_str(),
                     o.sg);
        return false;
    }
    if (!o.serial.empty()) {
        config->identity.serial = o.serial;
        config->serial_set = true;
    }
    // The USB identity of the scenario's device line, as the simulator
    // shows it in sysfs.
    config->identity.serial = tqsim::EffectiveSerial(*config);
    return true;
}

void TakeUsbIdentity(const tqsim::DeviceConfig& config, GadgetConfig* gc) {
    gc->serial = config.identity.serial;
    gc->manufacturer = config.manufacturer.empty() ? config.identity.vendor : config.manufacturer;
    gc->product = config.usb_product.empty() ? config.identity.product : config.usb_product;
    gc->vendor_id = config.usb_vendor;
    gc->product_id = config.usb_product_id;
}

// The scenario's faults of the device's sg index that a device can show.
void AddDeviceFaults(const tqsim::Scenario& scenario, int sg, Device* device) {
    for (const tqsim::FaultSpec& f : scenario.faults) {
        if (f.sg != sg) continue;
        if (f.type == tqsim::FaultType::kErrno || f.type == tqsim::FaultType::kHostStatus) {
            std::fprintf(stderr, "tqvm-device: %s fault of sg%d is a host-side fault; ignored\n",
                         tqsim::FaultTypeName(f.type), f.sg);
            continue;
        }
        device->AddFault(f);
    }
}

// Creates the gadget, starts the control socket and serves the host until
// the program is ended. Returns only on a failure.
int Serve(FfsGadget* gadget, Device* device, const Options& o) {
    std::string error;
    if (!gadget->Create(&error)) {
        std::fprintf(stderr, "tqvm-device: %s\n", error.c_str());
        return 1;
    }
    BotServer bot(
        gadget, [&](const ScsiRequest& r) { return device->Handle(r); }, VendorIntent);
    std::string control_path = o.control_path;
    if (control_path.empty()) {
        mkdir("/run", 0755);
        mkdir("/run/tqvm", 0755);
        control_path = "/run/tqvm/" + o.gadget.name + ".sock";
    }
    std::thread([&] { ServeControl(control_path, device, &bot); }).detach();
    if (!gadget->Bind(&error)) {
        std::fprintf(stderr, "tqvm-device: %s\n", error.c_str());
        return 1;
    }
    for (;;) bot.ServeOne();
}

}  // namespace
}  // namespace tqvm

int main(int argc, char** argv) {
    using namespace tqvm;
    Options o;
    const int status = ParseOptions(argc, argv, &o);
    if (status >= 0) return status;
    tqsim::Scenario scenario;
    tqsim::DeviceConfig config;
    if (!LoadScenario(o.scenario_path, &scenario) || !PickDevice(scenario, o, &config)) return 2;
    TakeUsbIdentity(config, &o.gadget);

    signal(SIGPIPE, SIG_IGN);
    FfsGadget gadget(o.gadget);
    Device device(&gadget, config);
    AddDeviceFaults(scenario, config.sg, &device);
    return Serve(&gadget, &device, o);
}
