// tqvm-bench: the library against a raw SG_IO loop on the same device, in
// the same run: per-command latency (the tag query) and memory-read
// throughput in the library's own 64 KiB chunks. Library and raw loop take
// turns, round by round, so that a change of speed of the emulation hits
// both alike. Noise of the emulation only ever adds time, so the check uses
// the best round of each side; medians are reported beside them.
//
// Result lines: "TQVM BENCH name=value ...", and a check that the library's
// read throughput is at least 0.95 of the raw loop's.
#include <vector>

#include "tqusb.h"
#include "vmtest.h"

using namespace tqvm;

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void OnDevice(void*, int) {}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "quick";
    const int rounds = quick ? 3 : 15;
    const int commands = quick ? 40 : 100;               // per round
    const uint32_t block = quick ? 1u << 20 : 2u << 20;  // bytes read per round
    const uint32_t chunk = 0x10000;

    TqUSB_EnumAvailableDevice(nullptr, OnDevice);
    const int sg = SgOfPort(0);
    int h = 0;
    for (int i = 0; i < MAX_DEVICES; ++i) {
        if (DeviceHandleList[i].nHandle && DeviceHandleList[i].nSgIndex == sg) h = i + 1;
    }
    const int fd = open(SgPath(sg).c_str(), O_RDWR);
    if (h == 0 || TqUSB_ConnectToDevice(h) != 1 || fd < 0) {
        Fail("bench.setup", "no device on port 0 (sg%d, handle %d)", sg, h);
        return 1;
    }
    std::vector<uint8_t> fill(block);
    for (uint32_t i = 0; i < block; ++i) fill[i] = static_cast<uint8_t>(i * 13);
    if (TqUSB_MemoryWrite(h, 0, block, fill.data()) != 1) {
        Fail("bench.setup", "memory write failed");
        return 1;
    }

    uint8_t tag_cdb[16];
    VendorCdb(tag_cdb, 0xC5, 0, 4, 0xFF, 0x02);
    std::vector<uint8_t> buf(block);
    std::vector<double> lib_lat, raw_lat, lib_tp, raw_tp;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        // Latency: one tag query per command.
        uint64_t t0 = NowUs();
        for (int i = 0; i < commands; ++i) ok &= TqUSB_ConnectIsAvailable(h) == 1;
        lib_lat.push_back(double(NowUs() - t0) / commands);
        t0 = NowUs();
        for (int i = 0; i < commands; ++i) {
            uint8_t tag[4] = {};
            ok &= SgIo(fd, tag_cdb, 16, SG_DXFER_FROM_DEV, tag, 4).ret == 0;
        }
        raw_lat.push_back(double(NowUs() - t0) / commands);

        // Throughput: the library's read and the same chunks by hand, in
        // turns, each side first every other round.
        auto library_read = [&] {
            const uint64_t t = NowUs();
            ok &= TqUSB_MemoryRead(h, 0, block, buf.data()) == 1;
            lib_tp.push_back(block / double(NowUs() - t));  // bytes per us = MB/s
            ok &= buf == fill;
        };
        auto raw_read = [&] {
            const uint64_t t = NowUs();
            for (uint32_t off = 0; off < block; off += chunk) {
                uint8_t cdb[16];
                VendorCdb(cdb, 0xC3, off, chunk, 0, 0);
                const SgResult res = SgIo(fd, cdb, 16, SG_DXFER_FROM_DEV, buf.data() + off, chunk);
                ok &= res.ret == 0 && res.hdr.status == 0 && res.hdr.host_status == 0;
            }
            raw_tp.push_back(block / double(NowUs() - t));
        };
        if (r % 2 == 0) {
            library_read();
            raw_read();
        } else {
            raw_read();
            library_read();
        }
    }
    close(fd);
    if (!ok) Fail("bench.transfers", "a command failed or data differed during the benchmark");

    const double ll = Median(lib_lat), rl = Median(raw_lat);
    const double lt = Median(lib_tp), rt = Median(raw_tp);
    const double lb = *std::max_element(lib_tp.begin(), lib_tp.end());
    const double rb = *std::max_element(raw_tp.begin(), raw_tp.end());
    const double ratio = lb / rb;
    printf("TQVM BENCH latency_us library=%.0f raw=%.0f (tag query, median of %d rounds of %d)\n",
           ll, rl, rounds, commands);
    printf(
        "TQVM BENCH read_MBps best library=%.2f raw=%.2f ratio=%.3f; median library=%.2f "
        "raw=%.2f ratio=%.3f (%u KiB per round in 64 KiB chunks, %d rounds)\n",
        lb, rb, ratio, lt, rt, lt / rt, block / 1024, rounds);
    std::string all;
    for (size_t i = 0; i < lib_tp.size(); ++i) {
        char one[40];
        snprintf(one, sizeof one, "%s%.2f/%.2f", i ? " " : "", lib_tp[i], raw_tp[i]);
        all += one;
    }
    printf("TQVM BENCH read_rounds library/raw MB/s: %s\n", all.c_str());
    if (ratio >= 0.95) {
        Pass("bench.read_throughput_ratio");
    } else {
        Fail("bench.read_throughput_ratio", "library %.2f MB/s is %.3f of the raw loop's %.2f", lb,
             ratio, rb);
    }
    return FailCount() == 0 ? 0 : 1;
}
