// SPDX-License-Identifier: MIT
// tqusb raw: one vendor command block, and everything the driver says of it.
#include "tool.h"

namespace tqcli {

namespace {

// One command block and its data phase, as the options give them.
struct RawCommand {
    uint8_t cdb[16] = {};
    std::vector<uint8_t> data;  // what goes to the device, or room for what comes
    uint32_t length = 0;        // of the data phase
};

// What the driver said of a command.
struct RawResult {
    SgOutcome io;
    std::string sense_text;
    uint32_t moved = 0;  // bytes the data phase carried
    bool good = false;
    std::string failure;  // why it is no success; empty when good
};

// The options that go together, and those that need one another.
void CheckRawOptions(const Options& o) {
    if (o.from_device && o.to_device) Usage(o, "--from-device and --to-device exclude each other");
    if (!o.to_device && (o.args.size() > 1 || !o.in_file.empty())) {
        Usage(o, "data to send needs --to-device");
    }
    if (!o.from_device && !o.to_device && o.len_set) {
        Usage(o, "--len needs --from-device or --to-device");
    }
    if (o.from_device && !o.len_set) Usage(o, "--from-device needs --len N, the bytes to read");
    if (!o.from_device && (!o.out_file.empty() || o.force_hex || o.force_raw)) {
        Usage(o, "-o, --hex and --raw need --from-device");
    }
    if (o.any_node && o.spec.kind != DeviceSpec::kNode) {
        Usage(o, "--any-node needs the node named with -d sgN");
    }
}

// The data phase: room for --len bytes, the bytes to send, or nothing.
std::vector<uint8_t> RawData(const Options& o) {
    std::vector<uint8_t> data;
    if (o.from_device) {
        if (o.len < 1 || o.len > kServiceLimit) {
            Usage(o, "bad length " + std::to_string(o.len) +
                         ": a data phase carries 1 to 65536 (64K) bytes");
        }
        data.assign(o.len, 0);
    } else if (o.to_device) {
        std::vector<std::string> hex(o.args.begin() + 1, o.args.end());
        data = GatherInput(o, hex, true, kServiceLimit, "a data phase carries at most 65536 (64K)");
        if (data.empty()) Usage(o, "no data to send");
    }
    return data;
}

// The opcode, then 0x07, the address and the data length (big-endian),
// and the parameter bytes from byte 10 on.
RawCommand MakeRawCommand(const Options& o) {
    RawCommand c;
    c.cdb[0] = ArgOpcode(o, o.args[0]);
    CheckRawOptions(o);
    c.data = RawData(o);
    c.length = static_cast<uint32_t>(c.data.size());
    c.cdb[1] = 0x07;
    for (int i = 0; i < 4; ++i) {
        c.cdb[2 + i] = static_cast<uint8_t>(o.addr >> (24 - 8 * i));
        c.cdb[6 + i] = static_cast<uint8_t>(c.length >> (24 - 8 * i));
    }
    for (size_t i = 0; i < o.param.size(); ++i) c.cdb[10 + i] = o.param[i];
    return c;
}

// One SG_IO request on `node`, with the device's transfer time-out (the
// library's, unless --timeout gives one); a request the driver did not
// carry out ends the run.
void SendRaw(const Options& o, const Device& d, const std::string& node, RawCommand* c,
             RawResult* r) {
    // O_NONBLOCK: an O_EXCL holder makes the open fail at once, not wait.
    int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) PermissionDenied(node);
        if (errno == EBUSY) NodeBusy(node);
        Fail(kExitLinkLost, "cannot open " + node + ": " + std::strerror(errno) +
                                "; check the cable and 'dmesg', then see 'tqusb list'");
    }
    const unsigned seconds =
        o.timeout_set ? o.timeout : static_cast<unsigned>(TqUSB_Cfg_DeviceTimeOutGet(d.handle));
    const DataPhase phase = o.from_device ? DataPhase::kFromDevice
                            : o.to_device ? DataPhase::kToDevice
                                          : DataPhase::kNone;
    r->io = SendSg(fd, c->cdb, sizeof c->cdb, phase, c->length ? c->data.data() : nullptr,
                   c->length, seconds * 1000u);
    close(fd);
    const int err = r->io.error;
    if (r->io.category == tqhost::kSgOsError) {
        Fail(err == ENODEV || err == ENXIO || err == EIO ? kExitLinkLost : kExitDeviceFailed,
             "the request to " + node + " failed: " + std::strerror(err) + " (command " +
                 HexBytes(c->cdb, sizeof c->cdb) + "); the driver did not carry it out");
    }
}

// What came back, and whether it is a success.
void JudgeRaw(const Options& o, const std::string& node, RawCommand* c, RawResult* r) {
    const SgOutcome& io = r->io;
    r->moved = c->length;
    if (o.from_device) {
        r->moved = io.resid > 0 && static_cast<uint32_t>(io.resid) <= c->length
                       ? c->length - static_cast<uint32_t>(io.resid)
                       : (io.resid == 0 ? c->length : 0);
        // Only what the device delivered; the rest of the buffer is the driver's.
        c->data.resize(r->moved);
    }
    r->sense_text = DecodeSense(io.sense, io.sense_length);
    // A short delivery is no failure here: the report shows what moved.
    r->good = io.category == tqhost::kSgGood;
    if (r->good) return;
    char code[8];
    std::snprintf(code, sizeof code, "0x%02x", io.status);
    std::string what =
        io.status != 0 ? std::string("status ") + code + " " + ScsiStatusName(io.status) +
                             (r->sense_text.empty() ? "" : " (" + r->sense_text + ")")
        : io.host_status != 0 ? "host status " + HostStatusName(io.host_status)
                              : "driver status " + DriverStatusName(io.driver_status);
    r->failure = "the command to " + node + " ended with " + what;
}

// Whether the data go where -o, --hex or --raw sends them. A file is
// replaced only by the data of a command that succeeded, as every other
// command does; a failed one leaves it as it was (the temporary file goes
// with `out`).
bool KeepsData(const RawResult& r, const DataOut* out) {
    return out != nullptr && (r.good || !out->to_file());
}

void PrintRawJson(const Device& d, const Options& o, const RawCommand& c, const RawResult& r,
                  DataOut* out) {
    const SgOutcome& io = r.io;
    Json j = DeviceJson("raw", d);
    j.Str("cdb", HexString(c.cdb, sizeof c.cdb)).Str("name", CommandName(c.cdb, sizeof c.cdb));
    j.Str("direction", o.from_device ? "from-device" : (o.to_device ? "to-device" : "none"));
    j.Num("length", c.length).Num("moved", r.moved).Int("resid", io.resid);
    j.Num("status", io.status).Str("status_name", ScsiStatusName(io.status));
    j.Num("host_status", io.host_status).Str("host_status_name", HostStatusName(io.host_status));
    j.Num("driver_status", io.driver_status)
        .Str("driver_status_name", DriverStatusName(io.driver_status));
    j.Num("duration_ms", io.duration_ms);
    j.Str("sense", HexString(io.sense, io.sense_length)).Str("sense_text", r.sense_text);
    if (KeepsData(r, out)) {
        out->Add(c.data.data(), c.data.size());
        out->Finish();
        out->AddTo(&j);
    }
    j.Bool("good", r.good);
    if (!r.good) {
        Json e;
        e.Int("status", kExitDeviceFailed)
            .Str("kind", ExitKindName(kExitDeviceFailed))
            .Str("message", r.failure);
        j.Raw("error", e.Text());
    }
    j.Print();
}

// The report goes to standard error when the data goes raw to standard
// output.
void PrintRawReport(FILE* report, const Options& o, const RawCommand& c, const RawResult& r,
                    DataOut* out) {
    const SgOutcome& io = r.io;
    std::string dir = o.from_device ? std::to_string(c.length) + " bytes from the device, " +
                                          std::to_string(r.moved) + " delivered"
                      : o.to_device ? std::to_string(c.length) + " bytes to the device"
                                    : "none";
    std::fprintf(report,
                 "command   %s  %s\n"
                 "data      %s (resid %d)\n"
                 "status    0x%02x %s\n"
                 "host      0x%02x %s\n"
                 "driver    0x%02x %s\n"
                 "duration  %u ms\n",
                 HexBytes(c.cdb, sizeof c.cdb).c_str(), CommandName(c.cdb, sizeof c.cdb).c_str(),
                 dir.c_str(), io.resid, io.status, ScsiStatusName(io.status).c_str(),
                 io.host_status, HostStatusName(io.host_status).c_str(), io.driver_status,
                 DriverStatusName(io.driver_status).c_str(), io.duration_ms);
    if (io.sense_length == 0) {
        std::fprintf(report, "sense     none\n");
    } else {
        std::fprintf(report, "sense     %s\n          %s\n",
                     HexBytes(io.sense, io.sense_length).c_str(), r.sense_text.c_str());
    }
    std::fflush(report);
    if (KeepsData(r, out)) {
        out->Add(c.data.data(), c.data.size());
        out->Finish();
        if (out->to_file()) std::fprintf(report, "data to   %s\n", out->file().c_str());
    } else if (out) {
        std::fprintf(report, "data to   %s: not written, the command failed\n",
                     out->file().c_str());
    }
}

}  // namespace

int RunRaw(Options& o) {
    RawCommand c = MakeRawCommand(o);
    Device d = PickDevice(o, Enumerate());
    if (d.sg < 0)
        Fail(kExitNoDevice, "the node of " + d.Name() + " is not known; see 'tqusb list'");
    std::string node = NodePath(d.sg);
    Note(o, "using " + d.Name());
    bool raw_to_stdout = o.from_device && o.out_file.empty() && !o.json &&
                         (o.force_raw || (!o.force_hex && !StdoutIsTerminal()));
    std::unique_ptr<DataOut> out;
    if (o.from_device) out.reset(new DataOut(o, 0));

    RawResult r;
    SendRaw(o, d, node, &c, &r);
    JudgeRaw(o, node, &c, &r);
    if (o.json) {
        PrintRawJson(d, o, c, r, out.get());
    } else {
        PrintRawReport(raw_to_stdout ? stderr : stdout, o, c, r, out.get());
    }
    if (!r.good) {
        // The report above is the result; this line says why it is no success.
        std::fprintf(stderr, "tqusb: %s\n", r.failure.c_str());
        return kExitDeviceFailed;
    }
    return kExitOk;
}

}  // namespace tqcli
