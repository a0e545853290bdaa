// SPDX-License-Identifier: MIT
// The simulator's control requests: one line "VERB ARGS..." and an optional
// body, answered by the handler of the verb.
#include <cstring>
#include <sstream>

#include "sim.h"

namespace tqsim {

// Control splits a request at its first newline into command words and a body, looks the verb up
// in a table and calls that handler with a ControlArgs. A handler reads its words from `in` in
// order, then either fills *data and returns "" or returns the text of Fail. ServeControl sends
// back the data while the status is 0, the text otherwise. mu_ guards the device table, a device's
// `serve` its configuration, faults and firmware, and log_mu_ the log; code that holds both mu_
// and a `serve` takes mu_ first.
struct Sim::ControlArgs {
    std::string verb;
    std::istringstream in;  // the words after the verb
    std::string body;
    std::string* data;
    // Must be 0 when the request starts, since Fail is what writes it and success leaves it as it
    // was.
    int* status;

    std::string Fail(const std::string& why) {
        *status = 1;
        return why;
    }
    std::string NoDevice(int sg) { return Fail("no device at sg" + std::to_string(sg)); }
    std::string Rest() {
        std::string rest;
        std::getline(in >> std::ws, rest);
        return rest;
    }
};

// The device at `sg`: the one present there, else the one there last. A
// device that came back at the index of one gone for good is the one
// every verb for that index means.
std::shared_ptr<SimDevice> Sim::Device(int sg) {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<SimDevice> present = Find(sg), last;
    for (auto& d : all_) {
        if (d->config.sg == sg && (!last || d->generation > last->generation)) last = d;
    }
    return present ? present : last;
}

// Returns a copy, so callers can wait for each device's `serve` without holding mu_.
std::vector<std::shared_ptr<SimDevice>> Sim::Devices() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_;
}

std::string Sim::Control(const std::string& request, std::string* data, int* status) {
    using Handler = std::string (Sim::*)(ControlArgs&);
    struct Verb {
        const char* name;
        Handler handler;
    };
    static const Verb kVerbs[] = {
        {"load", &Sim::CtlLoad},
        {"fault", &Sim::CtlFault},
        {"enable", &Sim::CtlEnable},
        {"clear_faults", &Sim::CtlClearFaults},
        {"set", &Sim::CtlSet},
        {"unplug", &Sim::CtlUnplug},
        {"reset", &Sim::CtlReset},
        {"log", &Sim::CtlLog},
        {"clear_log", &Sim::CtlClearLog},
        {"state", &Sim::CtlState},
        {"readmem", &Sim::CtlMemory},
        {"writemem", &Sim::CtlMemory},
        {"vendor", &Sim::CtlMemory},
        {"info", &Sim::CtlInfo},
    };
    size_t nl = request.find('\n');
    // For "writemem 0 4096\nAB" nl is 15: the words are "writemem 0 4096" and the body is "AB".
    // Without a newline the whole request is words and the body stays empty.
    ControlArgs a;
    a.in.str(request.substr(0, nl));
    a.body = nl == std::string::npos ? "" : request.substr(nl + 1);
    a.data = data;
    a.status = status;
    a.in >> a.verb;
    for (const Verb& v : kVerbs) {
        if (a.verb == v.name) return (this->*v.handler)(a);
    }
    return a.Fail("unknown control request '" + a.verb + "'");
}

std::string Sim::CtlLoad(ControlArgs& a) {
    std::string source = a.Rest();
    Scenario sc;
    std::string error;
    // Parsing fills a local scenario first, so a bad one leaves the current devices running.
    if (!ParseScenario(a.body, source.empty() ? "scenario" : source, &sc, &error)) {
        return a.Fail(error);
    }
    Load(sc);
    return "";
}

std::string Sim::CtlFault(ControlArgs& a) {
    FaultSpec f;
    std::string error;
    if (!ParseFault(a.Rest(), &f, &error)) return a.Fail(error);
    auto dev = Device(f.sg);
    if (!dev) return a.NoDevice(f.sg);
    // ServeSgIo consults the fault list under this same lock, so a fault is added between two
    // commands.
    std::lock_guard<std::mutex> serve(dev->serve);
    dev->faults.Add(f);
    return "";
}

std::string Sim::CtlEnable(ControlArgs& a) {
    std::string name;
    // A missing number leaves 1: "enable x" switches the fault on, "enable x 0" switches it off.
    int on = 1;
    a.in >> name >> on;
    bool found = false;
    for (auto& d : Devices()) {
        std::lock_guard<std::mutex> serve(d->serve);
        // Enable stands before `|| found` so that it runs on each device, even after a match on an
        // earlier one.
        found = d->faults.Enable(name, on != 0) || found;
    }
    return found ? "" : a.Fail("no fault named '" + name + "'");
}

std::string Sim::CtlClearFaults(ControlArgs& a) {
    int sg = -1;
    a.in >> sg;
    for (auto& d : sg < 0 ? Devices() : std::vector<std::shared_ptr<SimDevice>>{Device(sg)}) {
        if (!d) continue;
        std::lock_guard<std::mutex> serve(d->serve);
        d->faults.Clear();
    }
    return "";
}

std::string Sim::CtlSet(ControlArgs& a) {
    int sg = -1;
    a.in >> sg;
    std::string rest = a.Rest();
    auto dev = Device(sg);
    if (!dev) return a.NoDevice(sg);
    std::lock_guard<std::mutex> lock(mu_);
    std::string error = SetLocked(dev, rest);
    return error.empty() ? "" : a.Fail(error);
}

// Changes the settings of a device, as SetDevice and a scenario's "at ...
// set" line do; "" or what is wrong with `settings`.
std::string Sim::SetLocked(const std::shared_ptr<SimDevice>& dev, const std::string& settings) {
    std::lock_guard<std::mutex> serve(dev->serve);
    DeviceConfig c = dev->config;
    std::string error;
    if (!ParseDeviceSettings(settings, &c, &error)) return error;
    bool identity_changed = c.supported != dev->config.supported || c.usb != dev->config.usb ||
                            c.identity.vendor_commands != dev->config.identity.vendor_commands ||
                            memcmp(c.identity.tag, dev->config.identity.tag, 4) != 0;
    dev->config = c;
    if (identity_changed) {
        dev->firmware->SetTag(c.identity.tag);
        dev->firmware->SetVendorCommands(c.identity.vendor_commands);
    }
    if (c.vendor_work_set) dev->firmware->SetVendorWork(c.vendor_get_us, c.vendor_set_us);
    if (c.lock_holder != 0) dev->firmware->HoldLock(c.lock_holder);
    if (dev->present) WriteSysfsLocked(*dev);
    return "";
}

std::string Sim::CtlUnplug(ControlArgs& a) {
    // "unplug 0 500 2" removes sg0 and queues its return after 500 ms as sg2. Without the second
    // number it stays away; without the third it returns at its old index.
    int sg = -1, back = -1, as = -1;
    a.in >> sg >> back >> as;
    std::lock_guard<std::mutex> lock(mu_);
    auto dev = Find(sg);
    if (!dev) return a.Fail("no device present at sg" + std::to_string(sg));
    UnplugLocked(dev, back, as);
    return "";
}

std::string Sim::CtlReset(ControlArgs& a) {
    int sg = -1;
    a.in >> sg;
    bool found = false;
    for (auto& d : sg < 0 ? Devices() : std::vector<std::shared_ptr<SimDevice>>{Device(sg)}) {
        if (!d) continue;
        std::lock_guard<std::mutex> serve(d->serve);
        d->firmware->Reset();
        found = true;
    }
    return found || sg < 0 ? "" : a.NoDevice(sg);
}

std::string Sim::CtlLog(ControlArgs& a) {
    std::lock_guard<std::mutex> lock(log_mu_);
    if (log_file_ != nullptr) fflush(log_file_);
    a.data->reserve(log_.size() * sizeof(tqsim_log_record));
    for (size_t i = 0; i < log_.size(); ++i) {
        // log_head_ is 0 until the ring is full and then marks the oldest record. With four
        // records and head 1 the order is 1, 2, 3, 0, oldest first.
        const tqsim_log_record& r = log_[(log_head_ + i) % log_.size()];
        a.data->append(reinterpret_cast<const char*>(&r), sizeof(r));
    }
    return "";
}

std::string Sim::CtlClearLog(ControlArgs&) {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_.clear();
    // Record appends again once the log is empty, and CtlLog would start in the wrong place if the
    // old head remained.
    log_head_ = 0;
    return "";
}

std::string Sim::CtlState(ControlArgs& a) {
    int sg = -1;
    a.in >> sg;
    std::shared_ptr<SimDevice> dev = Device(sg);
    std::ostringstream out;
    out << "sg " << sg << "\n";
    if (dev) {
        std::lock_guard<std::mutex> serve(dev->serve);
        const Firmware& fw = *dev->firmware;
        const Counters& c = fw.counters();
        out << "present " << (dev->present ? 1 : 0) << "\n"
            << "supported " << (dev->config.supported ? 1 : 0) << "\n"
            << "unopenable " << (dev->config.unopenable ? 1 : 0) << "\n"
            << "version_num " << dev->config.version_num << "\n"
            << "generation " << dev->generation << "\n"
            << "lock_held " << (fw.LockHeld() ? 1 : 0) << "\n"
            << "lock_holder " << fw.LockHolder() << "\n"
            << "running " << (fw.Running(NowUs()) ? 1 : 0) << "\n"
            << "commands " << c.commands << "\n"
            << "violations " << c.violations << "\n"
            << "overlapping_services " << c.overlapping_services << "\n"
            << "locks_granted " << c.locks_granted << "\n"
            << "locks_refused " << c.locks_refused << "\n"
            << "unlocks " << c.unlocks << "\n"
            << "last_violation " << fw.LastViolation() << "\n";
    }
    *a.data = out.str();
    return "";
}

// readmem SG ADDRESS LENGTH, writemem SG ADDRESS (the body), vendor SG CODE.
std::string Sim::CtlMemory(ControlArgs& a) {
    int sg = -1;
    unsigned long long addr = 0, len = 0;
    a.in >> sg >> addr;
    if (a.verb == "readmem") a.in >> len;
    auto dev = Device(sg);
    if (!dev) return a.NoDevice(sg);
    std::lock_guard<std::mutex> serve(dev->serve);
    if (a.verb == "readmem") {
        // Both operands are bounded before the sum is tested, so it cannot wrap in 64 bits.
        // Address 4294967280 with length 16 ends exactly at 4 GiB and is accepted; length 17 is
        // refused.
        if (len > (64u << 20) || addr > 0xFFFFFFFFull || addr + len > 0x100000000ull) {
            return a.Fail("memory range outside the 4 GiB address space");
        }
        a.data->resize(len);
        dev->firmware->ReadMemory(static_cast<uint32_t>(addr), static_cast<uint32_t>(len),
                                  reinterpret_cast<uint8_t*>(&(*a.data)[0]));
    } else if (a.verb == "writemem") {
        if (addr > 0xFFFFFFFFull || addr + a.body.size() > 0x100000000ull) {
            return a.Fail("memory range outside the 4 GiB address space");
        }
        dev->firmware->WriteMemory(static_cast<uint32_t>(addr),
                                   static_cast<uint32_t>(a.body.size()),
                                   reinterpret_cast<const uint8_t*>(a.body.data()));
    } else {
        std::vector<uint8_t> v = dev->firmware->VendorData(static_cast<uint8_t>(addr));
        a.data->assign(v.begin(), v.end());
    }
    return "";
}

std::string Sim::CtlInfo(ControlArgs& a) {
    *a.data = "run_dir " + run_dir_ + "\nsem_prefix " + sem_prefix_ + "\n";
    return "";
}

}  // namespace tqsim
