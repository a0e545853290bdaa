// SPDX-License-Identifier: MIT
// tqusb proc, call, vget and vset: the device's services.
#include "tool.h"

namespace tqcli {

// Ends the run instead of returning 0, so callers can use the result as an address without a
// check. The watch must be started before this call, because the failure branch uses its time and
// held_at_start to judge the wait.
uint32_t LookUp(const Device& d, const std::string& name, ServiceWatch* watch) {
    uint32_t address;
    {
        // The inner block ends the life of defer right after the library call, so the failure
        // handling below runs without it.
        ServiceSignals defer;
        address = TqUSB_GetProcAddress(d.handle, name.c_str());
    }
    if (address == 0) {
        // Address 0 has several causes. A lost link, a refused lock, a service that was held or
        // slow, or a wire that showed no name lookup all go to DeviceFailed, which tells them
        // apart. Only when none of these applies is 0 taken as the device's own answer and the
        // name blamed.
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
    // The + 1 counts the terminating NUL, so the longest name has kServiceLimit - 1 characters.
    if (name.size() + 1 > kServiceLimit) Usage(o, "function name too long");
    Device d = OpenDevice(o);
    ServiceWatch watch(o, d);
    uint32_t address = LookUp(d, name, &watch);
    if (o.json) {
        DeviceJson("proc", d).Str("name", name).Num("address", address).Print();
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
        // --len only pads: three argument bytes with --len 8 gain five zero bytes, while --len 2
        // is a usage error rather than a silent cut.
        if (o.len < buf.size()) {
            Usage(o, "--len " + std::to_string(o.len) + " is shorter than the " +
                         std::to_string(buf.size()) + " argument bytes");
        }
        buf.resize(o.len, 0);
    }
    if (buf.empty()) Usage(o, "no argument buffer; give hex bytes, -i FILE or --len N");
    // Checked again after the padding, since --len can grow a small input past the limit.
    if (buf.size() > kServiceLimit) {
        Usage(o, "the argument buffer has " + std::to_string(buf.size()) +
                     " bytes; a call carries at most 65536 (64K)");
    }
    uint32_t address = 0;
    std::string why;
    // A target that parses as a number is used as the address itself and skips the lookup. Bad
    // arguments are turned away before OpenDevice, so they cause no traffic to the device.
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
    // The buffer carries the arguments in and the result out, so the output has exactly as many
    // bytes as were sent. A caller that expects a longer result must enlarge the buffer with
    // --len.
    out.Add(buf.data(), buf.size());
    Json j = DeviceJson("call", d);
    if (!by_address) j.Str("name", target);
    j.Num("address", address).Num("length", buf.size());
    FinishData(o, &out, j);
    return kExitOk;
}

int RunVget(Options& o) {
    uint8_t code = ArgCode(o, o.args[0]);
    uint32_t length = ArgLength(o, o.args[1]);
    // Checked before the buffer is allocated from it.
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
    // got is only a success flag, not a byte count; on success the full requested length is
    // written out.
    if (!got) {
        char what[64];
        std::snprintf(what, sizeof what, "vendor get-data 0x%02x", code);
        DeviceFailed(d, what, &watch);
    }
    out.Add(buf.data(), buf.size());
    FinishData(o, &out, DeviceJson("vget", d).Num("code", code).Num("length", length));
    return kExitOk;
}

int RunVset(Options& o) {
    uint8_t code = ArgCode(o, o.args[0]);
    std::vector<std::string> hex(o.args.begin() + 1, o.args.end());
    std::vector<uint8_t> data =
        GatherInput(o, hex, true, kServiceLimit, "a vendor command carries at most 65536 (64K)");
    if (data.empty()) Usage(o, "no data to send");
    // The usage checks run before the device is opened, so an empty or oversized input sends
    // nothing.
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
        DeviceJson("vset", d).Num("code", code).Num("length", data.size()).Print();
    } else {
        std::printf("sent %zu byte%s with vendor code 0x%02x\n", data.size(),
                    data.size() == 1 ? "" : "s", code);
    }
    return kExitOk;
}

}  // namespace tqcli
