// SPDX-License-Identifier: MIT
// The simulator rig itself: raw SG_IO through the preload layer and the
// simulator, without the library. Run under tqusb-sim (bench/run-rig.sh).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "raw_sg.h"  // tests/support

namespace {

int OpenDevice(benchmark::State& state) {
    if (getenv("TQSIM_CONTROL") == nullptr) {
        state.SkipWithError("not running under tqusb-sim");
        return -1;
    }
    int fd = open("/dev/sg0", O_RDWR);
    if (fd < 0) state.SkipWithError("cannot open /dev/sg0");
    return fd;
}

bool Transfer(int fd, uint8_t op, uint32_t address, uint32_t length, uint8_t p0, uint8_t p1,
              int dir, void* data) {
    sg_io_hdr_t h;
    return tqtest::VendorSgIo(fd, op, address, length, p0, p1, dir == SG_DXFER_FROM_DEV, data,
                              20000, &h) &&
           h.status == 0 && h.host_status == 0;
}

// Round trip of one 16-byte command block: the tag query, 4 bytes in.
void BM_RoundTrip16(benchmark::State& state) {
    int fd = OpenDevice(state);
    if (fd < 0) return;
    uint32_t tag = 0;
    for (auto _ : state) {
        if (!Transfer(fd, 0xC5, 0, 4, 0xFF, 0x02, SG_DXFER_FROM_DEV, &tag)) {
            state.SkipWithError("SG_IO failed");
            break;
        }
        benchmark::DoNotOptimize(tag);
    }
    close(fd);
}
BENCHMARK(BM_RoundTrip16)->UseRealTime();

// Sustained memory reads of 64 KiB (the largest data phase).
void BM_Read64K(benchmark::State& state) {
    int fd = OpenDevice(state);
    if (fd < 0) return;
    std::vector<uint8_t> buf(0x10000);
    uint32_t address = 0;
    for (auto _ : state) {
        if (!Transfer(fd, 0xC3, address, 0x10000, 0, 0, SG_DXFER_FROM_DEV, buf.data())) {
            state.SkipWithError("SG_IO failed");
            break;
        }
        address = (address + 0x10000) & 0x00FFFFFF;  // 16 MiB of device memory
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x10000);
    close(fd);
}
BENCHMARK(BM_Read64K)->UseRealTime();

// Sustained memory writes of 64 KiB.
void BM_Write64K(benchmark::State& state) {
    int fd = OpenDevice(state);
    if (fd < 0) return;
    std::vector<uint8_t> buf(0x10000, 0x5A);
    uint32_t address = 0;
    for (auto _ : state) {
        if (!Transfer(fd, 0xC4, address, 0x10000, 0, 0, SG_DXFER_TO_DEV, buf.data())) {
            state.SkipWithError("SG_IO failed");
            break;
        }
        address = (address + 0x10000) & 0x00FFFFFF;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x10000);
    close(fd);
}
BENCHMARK(BM_Write64K)->UseRealTime();

// The same round trip on three connections to one device, one command on
// each in turn and each timed on its own: every connection should see the
// same latency. Arg 0: the connections are used in turn; arg 1: each in a
// burst of 64 commands before the next, as separate programs would.
void BM_Connections(benchmark::State& state) {
    int fds[3];
    for (int& fd : fds) {
        fd = OpenDevice(state);
        if (fd < 0) return;
    }
    const int burst = state.range(0) == 0 ? 1 : 64;
    double ns[3] = {0, 0, 0};
    int64_t n[3] = {0, 0, 0};
    uint32_t tag = 0;
    int k = 0;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            bool ok = Transfer(fds[k], 0xC5, 0, 4, 0xFF, 0x02, SG_DXFER_FROM_DEV, &tag);
            clock_gettime(CLOCK_MONOTONIC, &b);
            if (!ok) {
                state.SkipWithError("SG_IO failed");
                break;
            }
            ns[k] += (b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec);
            ++n[k];
        }
        k = (k + 1) % 3;
    }
    double lo = 1e18, hi = 0;
    for (int c = 0; c < 3; ++c) {
        double us = n[c] ? ns[c] / n[c] / 1000 : 0;
        state.counters["us_conn" + std::to_string(c + 1)] = us;
        lo = std::min(lo, us);
        hi = std::max(hi, us);
    }
    state.counters["slowest_to_fastest"] = lo > 0 ? hi / lo : 0;
    for (int fd : fds) close(fd);
}
BENCHMARK(BM_Connections)->Arg(0)->Arg(1)->ArgName("burst")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
