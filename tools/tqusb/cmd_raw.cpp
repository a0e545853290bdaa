// SPDX-License-Identifier: MIT
// tqusb raw: one vendor command block, and everything the driver says of it.
#include "tool.h"

namespace tqcli {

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

}  // namespace tqcli
