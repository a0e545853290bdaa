// SPDX-License-Identifier: MIT
// tqusb read and write: device memory.
#include "tool.h"

namespace tqcli {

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
    // The failure names the failing command, as the wire shows it.
    WireReset();
    ForEachChunk(address, length, "read", [&](uint32_t at, uint32_t n, uint64_t) {
        if (!TqUSB_MemoryRead(d.handle, at, n, buf.data())) {
            ok = false;
            return false;
        }
        out.Add(buf.data(), n);
        return true;
    });
    if (!ok) {
        DeviceFailed(d, "read of " + std::to_string(length) + " bytes at " + Hex32(address),
                     nullptr);
    }
    FinishData(o, &out, DeviceJson("read", d).Num("address", address).Num("length", length));
    if (!o.json && out.to_file() && (StderrIsTerminal() || o.verbose > 0)) {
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
    WireReset();
    ForEachChunk(address, length, "write", [&](uint32_t at, uint32_t n, uint64_t done) {
        if (!TqUSB_MemoryWrite(d.handle, at, n, data.data() + done)) {
            ok = false;
            return false;
        }
        return true;
    });
    if (!ok) {
        DeviceFailed(d, "write of " + std::to_string(length) + " bytes at " + Hex32(address),
                     nullptr);
    }
    if (o.json) {
        DeviceJson("write", d).Num("address", address).Num("length", length).Print();
    } else {
        std::printf("wrote %u byte%s at %s\n", length, length == 1 ? "" : "s",
                    Hex32(address).c_str());
    }
    return kExitOk;
}

}  // namespace tqcli
