// SPDX-License-Identifier: MIT
// Benchmarks of libtqusb against raw SG_IO on the same simulated device.
//
// Runs under tqusb-sim (bench/run.sh starts it). Every figure that is to be
// compared is measured in the same process on the same device connection:
// the raw loops send their SG_IO requests on the descriptor of the library's
// own connected device object, with the same command blocks and chunks.
//
// Besides the Google Benchmark families, the binary has two plain modes:
//   --commands           table of commands per small memory operation
//   --probe=OP --count=K  run OP K times and print the boundary counters
//                         (for strace -c, see run.sh)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "counters.h"
#include "raw_sg.h"  // tests/support
#include "timing.h"  // tests/support
#include "tqsim_control.h"
#include "tqusb.h"

namespace {

constexpr uint32_t kChunk = 0x10000;
constexpr uint32_t kBigAddress = 0x20000000;  // aligned
constexpr uint32_t kSmallAddress = 0x00100000;
constexpr uint32_t kEcho = 0x10000100;
constexpr uint32_t k16MiB = 16u << 20;

using tqtest::Clock;
using tqtest::SecondsSince;

tqsim::Control& Sim() {
    static tqsim::Control control;
    return control;
}

[[noreturn]] void Die(const std::string& what) {
    fprintf(stderr, "bench_tqusb: %s\n", what.c_str());
    exit(1);
}

// ---- devices ----

// What the simulator holds now; at first its start-up devices.
std::string g_scenario = "(start-up devices)";

// Drops every connection of the handle table without sending anything, so
// that no request reaches a device that a new scenario removes (that would
// clear the object's link latch for good).
void DropConnections() {
    for (auto& slot : DeviceHandleList) {
        if (slot.Device.m_hDevice != -1) {
            close(slot.Device.m_hDevice);
            slot.Device.m_hDevice = -1;
        }
    }
}

void UseScenario(const std::string& text) {
    if (g_scenario == text) {
        return;
    }
    DropConnections();
    Sim().LoadScenario(text, "bench");
    g_scenario = text;
}

// One supported device at sg0, connected as handle 1.
int Device() {
    UseScenario("device sg0\n");
    TqUSB& dev = DeviceHandleList[0].Device;
    if (dev.m_hDevice == -1) {
        if (!TqUSB_EnumAvailableDevice(nullptr, nullptr) || !TqUSB_ConnectToDevice(1)) {
            Die("no simulated device at sg0");
        }
    }
    if (!dev.m_bOkLastDevCtrl) {
        Die("the link latch of handle 1 is clear");
    }
    return 1;
}

int RawFd() {
    Device();
    return DeviceHandleList[0].Device.m_hDevice;
}

// ---- the raw loop: the same command blocks as the library's ----

// The library's default time-out, so that both sides send the same header.
bool RawTransfer(int fd, uint8_t opcode, bool from_device, uint32_t address, void* buffer,
                 uint32_t length) {
    return tqtest::VendorSgIo(fd, opcode, address, length, 0, 0, from_device, buffer, 15000);
}

bool RawRead(int fd, uint32_t address, uint32_t length, uint8_t* buffer) {
    for (uint32_t done = 0; done < length; done += kChunk) {
        uint32_t n = std::min(kChunk, length - done);
        if (!RawTransfer(fd, 0xC3, true, address + done, buffer + done, n)) {
            return false;
        }
    }
    return true;
}

bool RawWrite(int fd, uint32_t address, uint32_t length, uint8_t* buffer) {
    for (uint32_t done = 0; done < length; done += kChunk) {
        uint32_t n = std::min(kChunk, length - done);
        if (!RawTransfer(fd, 0xC4, false, address + done, buffer + done, n)) {
            return false;
        }
    }
    return true;
}

std::vector<uint8_t>& Buffer() {
    static std::vector<uint8_t> buffer(k16MiB, 0x5A);
    return buffer;
}

// Allocations per operation, measured after the timed loop.
template <typename Op>
double AllocationsPer(int count, Op op) {
    bench::Counts before = bench::Snapshot();
    for (int i = 0; i < count; ++i) {
        op();
    }
    return static_cast<double>((bench::Snapshot() - before).allocations) / count;
}

// Commands the device saw per operation, from the simulator's log.
template <typename Op>
double CommandsPer(int count, Op op) {
    Sim().ClearLog();
    for (int i = 0; i < count; ++i) {
        op();
    }
    return static_cast<double>(Sim().Log().size()) / count;
}

void Require(benchmark::State& state, bool ok, const char* what) {
    if (!ok) {
        state.SkipWithError(what);
    }
}

// ---- memory throughput ----

enum Path { kLibrary = 0, kRaw = 1 };

// Library and raw loop over the same chunks, timed in pairs: each
// iteration runs both, the order alternating, so that a stall of the
// machine or the simulator hits one pair and shows as an outlier instead of
// skewing one side of the comparison.
void PairedLoop(benchmark::State& state, uint32_t size, bool write) {
    int handle = Device();
    int fd = RawFd();
    uint8_t* buffer = Buffer().data();
    std::vector<double> ratios;
    double lib_total = 0;
    double raw_total = 0;
    double lib_best = 1e9;
    double raw_best = 1e9;
    // One untimed pair first: the first transfers of a run also pay for
    // the simulator's first mapping of the buffer.
    if (!(write ? TqUSB_MemoryWrite(handle, kBigAddress, size, buffer) == 1 &&
                      RawWrite(fd, kBigAddress, size, buffer)
                : TqUSB_MemoryRead(handle, kBigAddress, size, buffer) == 1 &&
                      RawRead(fd, kBigAddress, size, buffer))) {
        state.SkipWithError("transfer failed");
        return;
    }
    for (auto _ : state) {
        double t[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            int path = (k + static_cast<int>(ratios.size())) % 2;
            auto start = Clock::now();
            bool ok;
            if (path == kLibrary) {
                ok = write ? TqUSB_MemoryWrite(handle, kBigAddress, size, buffer) == 1
                           : TqUSB_MemoryRead(handle, kBigAddress, size, buffer) == 1;
            } else {
                ok = write ? RawWrite(fd, kBigAddress, size, buffer)
                           : RawRead(fd, kBigAddress, size, buffer);
            }
            t[path] = SecondsSince(start);
            if (!ok) {
                state.SkipWithError("transfer failed");
                return;
            }
        }
        state.SetIterationTime(t[0] + t[1]);
        lib_total += t[kLibrary];
        raw_total += t[kRaw];
        lib_best = std::min(lib_best, t[kLibrary]);
        raw_best = std::min(raw_best, t[kRaw]);
        ratios.push_back(t[kRaw] / t[kLibrary]);
    }
    std::sort(ratios.begin(), ratios.end());
    double median = ratios[ratios.size() / 2];
    // A pair whose ratio is off the median by more than half of it.
    int outliers = 0;
    for (double r : ratios) {
        outliers += r > median * 1.5 || r < median / 1.5;
    }
    double mib = static_cast<double>(size) * static_cast<double>(ratios.size()) / (1 << 20);
    state.counters["lib_MiB_s"] = mib / lib_total;
    state.counters["raw_MiB_s"] = mib / raw_total;
    state.counters["ratio_total"] = raw_total / lib_total;
    state.counters["ratio_median"] = median;
    state.counters["ratio_best"] = raw_best / lib_best;
    state.counters["pairs"] = static_cast<double>(ratios.size());
    state.counters["outliers"] = outliers;
    state.counters["allocs_per_op"] = AllocationsPer(3, [&] {
        write ? TqUSB_MemoryWrite(handle, kBigAddress, size, buffer)
              : TqUSB_MemoryRead(handle, kBigAddress, size, buffer);
    });
}

// Throughput against transfer size, library and raw loop in pairs.
void BM_MemorySweep(benchmark::State& state) {
    bool write = state.range(1) == 1;
    PairedLoop(state, static_cast<uint32_t>(state.range(0)), write);
    state.SetLabel(write ? "write, library vs raw" : "read, library vs raw");
}

void SizeSweep(benchmark::internal::Benchmark* b) {
    for (int write : {0, 1}) {
        for (int64_t size : {4096, 16384, 65536, 262144, 1 << 20, 4 << 20, 16 << 20}) {
            b->Args({size, write});
        }
    }
    b->ArgNames({"bytes", "write"});
}

// 40 pairs per size: enough for the median and the outlier count to mean
// something, and under a second for the largest size.
BENCHMARK(BM_MemorySweep)
    ->Apply(SizeSweep)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Memory16MiBPaired(benchmark::State& state) {
    bool write = state.range(0) == 1;
    PairedLoop(state, k16MiB, write);
    state.SetLabel(write ? "write 16 MiB, library vs raw" : "read 16 MiB, library vs raw");
}
BENCHMARK(BM_Memory16MiBPaired)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("write")
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- per-call overhead ----
//
// "sim": against the simulated device (the round trip through the
// simulator dominates; the differences are the library's share).
// "null": against a descriptor whose SG_IO the benchmark's own ioctl
// completes at once, which leaves only the library's own work.

enum OverheadOp { kRawIoctl, kTransmit, kMemoryRead4, kMemoryWrite4, kMemoryRead3Odd };
const char* const kOverheadNames[] = {"raw ioctl", "xTransmitToDevice", "TqUSB_MemoryRead 4",
                                      "TqUSB_MemoryWrite 4", "TqUSB_MemoryRead 3 at 4k+1"};

void BM_Overhead(benchmark::State& state) {
    bool null_device = state.range(1) == 1;
    int handle = Device();
    int fd = RawFd();
    static int null_fd = -1;
    if (null_device) {
        if (null_fd == -1) {
            null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            bench::SetNullDevice(null_fd);
        }
        // Handle 26 is the null device: nothing else uses that slot here.
        handle = MAX_DEVICES;
        DeviceHandleList[MAX_DEVICES - 1].Device.m_hDevice = null_fd;
        fd = null_fd;
    }
    TqUSB& dev = DeviceHandleList[handle - 1].Device;
    uint8_t word[4] = {1, 2, 3, 4};
    TqUSB::_TRANSMIT_PACKET packet;
    memset(&packet, 0, sizeof(packet));
    packet.OpCode = 0xC3;
    packet.DataDirection = 1;
    packet.pDataBuffer = word;
    packet.DataTransferLength = 4;
    packet.Address = kSmallAddress;
    auto op = static_cast<OverheadOp>(state.range(0));
    auto run = [&]() -> bool {
        switch (op) {
            case kRawIoctl:
                return RawTransfer(fd, 0xC3, true, kSmallAddress, word, 4);
            case kTransmit:
                return dev.xTransmitToDevice(0, &packet) != 0;
            case kMemoryRead4:
                return TqUSB_MemoryRead(handle, kSmallAddress, 4, word) == 1;
            case kMemoryWrite4:
                return TqUSB_MemoryWrite(handle, kSmallAddress, 4, word) == 1;
            case kMemoryRead3Odd:
                return TqUSB_MemoryRead(handle, kSmallAddress + 1, 3, word) == 1;
        }
        return false;
    };
    for (auto _ : state) {
        if (!run()) {
            state.SkipWithError("operation failed");
            break;
        }
    }
    state.SetLabel(std::string(kOverheadNames[op]) + (null_device ? ", null device" : ", sim"));
    state.counters["allocs_per_op"] = AllocationsPer(100, run);
    bench::Counts before = bench::Snapshot();
    for (int i = 0; i < 100; ++i) {
        run();
    }
    state.counters["sg_io_per_op"] =
        static_cast<double>((bench::Snapshot() - before).ioctl_sg_io) / 100.0;
    if (null_device) {
        DeviceHandleList[MAX_DEVICES - 1].Device.m_hDevice = -1;
    }
}
BENCHMARK(BM_Overhead)
    ->ArgsProduct({{kRawIoctl, kTransmit, kMemoryRead4, kMemoryWrite4, kMemoryRead3Odd}, {0, 1}})
    ->ArgNames({"op", "null"});

// ---- services ----

enum ServiceOp { kGetProcAddress, kCallEcho4, kCallEcho256, kVendorSet16, kVendorGet16 };
const char* const kServiceNames[] = {"TqUSB_GetProcAddress echo", "TqUSB_Call echo 4 bytes",
                                     "TqUSB_Call echo 256 bytes", "TqUSB_VenderCmd_SetData 16",
                                     "TqUSB_VenderCmd_GetData 16"};

bool RunService(int handle, ServiceOp op) {
    uint8_t buffer[256];
    memset(buffer, 0x3C, sizeof(buffer));
    switch (op) {
        case kGetProcAddress:
            return TqUSB_GetProcAddress(handle, "echo") == kEcho;
        case kCallEcho4:
            return TqUSB_Call(handle, kEcho, buffer, 4) == 1 && buffer[3] == 0x3C;
        case kCallEcho256:
            return TqUSB_Call(handle, kEcho, buffer, 256) == 1 && buffer[255] == 0x3C;
        case kVendorSet16:
            return TqUSB_VenderCmd_SetData(handle, 0x21, buffer, 16) == 1;
        case kVendorGet16:
            return TqUSB_VenderCmd_GetData(handle, 0x21, buffer, 16) == 1;
    }
    return false;
}

void BM_Service(benchmark::State& state) {
    int handle = Device();
    auto op = static_cast<ServiceOp>(state.range(0));
    for (auto _ : state) {
        if (!RunService(handle, op)) {
            state.SkipWithError("service failed");
            break;
        }
    }
    state.SetLabel(kServiceNames[op]);
    state.counters["commands_per_call"] = CommandsPer(200, [&] { RunService(handle, op); });
    state.counters["allocs_per_op"] = AllocationsPer(200, [&] { RunService(handle, op); });
}
BENCHMARK(BM_Service)->DenseRange(kGetProcAddress, kVendorGet16)->ArgName("op");

// N processes call "echo" on one device for a fixed time. Reported: the
// total rate, each process's share (min and max against the fair share),
// and whether the device ever saw two services at once.
void BM_ContendedCall(benchmark::State& state) {
    int handle = Device();
    int n = static_cast<int>(state.range(0));
    const double kSeconds = 2.0;
    std::vector<double> counts;
    uint64_t failures = 0;
    for (auto _ : state) {
        int pipes[2];
        if (pipe(pipes) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        fflush(nullptr);
        std::vector<pid_t> children;
        auto start = Clock::now() + std::chrono::milliseconds(200);
        for (int i = 0; i < n; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                close(pipes[0]);
                std::this_thread::sleep_until(start);
                uint64_t ok = 0;
                uint64_t bad = 0;
                auto end = start + std::chrono::duration<double>(kSeconds);
                while (Clock::now() < end) {
                    if (RunService(handle, kCallEcho4)) {
                        ++ok;
                    } else {
                        ++bad;
                    }
                }
                uint64_t out[2] = {ok, bad};
                ssize_t w = write(pipes[1], out, sizeof(out));
                // No destructors: the library's would unlink the semaphore.
                _exit(w == sizeof(out) ? 0 : 1);
            }
            children.push_back(pid);
        }
        close(pipes[1]);
        for (int i = 0; i < n; ++i) {
            uint64_t in[2] = {0, 0};
            if (read(pipes[0], in, sizeof(in)) != sizeof(in)) {
                state.SkipWithError("a process did not report");
            }
            counts.push_back(static_cast<double>(in[0]));
            failures += in[1];
        }
        close(pipes[0]);
        for (pid_t pid : children) {
            waitpid(pid, nullptr, 0);
        }
    }
    double total = 0;
    for (double c : counts) {
        total += c;
    }
    auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
    double fair = total / static_cast<double>(counts.size());
    double sq = 0;
    for (double c : counts) {
        sq += c * c;
    }
    state.counters["processes"] = n;
    state.counters["calls_per_s"] = total / kSeconds;
    state.counters["min_calls"] = *lo;
    state.counters["min_share"] = *lo / fair;  // 1.0 = exactly the fair share
    state.counters["max_share"] = *hi / fair;
    state.counters["jain_fairness"] = total * total / (static_cast<double>(counts.size()) * sq);
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["overlapping_services"] =
        static_cast<double>(Sim().State(0).counters.overlapping_services);
}
BENCHMARK(BM_ContendedCall)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("processes")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- enumeration ----

// present nodes, supported among them, spread over the index range
struct EnumCase {
    int nodes;
    int supported;
    int stride;
    int first;
};
const EnumCase kEnumCases[] = {
    {0, 0, 1, 0},     // no node at all: the fixed cost
    {1, 1, 1, 0},     // one device at sg0
    {1, 1, 1, 8191},  // one device at the highest index
    {26, 2, 1, 0},    // sg0..sg25, two supported
    {200, 4, 41, 0},  // 200 nodes spread over sg0..sg8159, four supported
};

std::string EnumScenario(const EnumCase& c) {
    std::string text;
    for (int i = 0; i < c.nodes; ++i) {
        int sg = c.first + i * c.stride;
        // The supported ones are spread among the others.
        bool supported = c.supported > 0 && i % (c.nodes / c.supported) == 0;
        text += "device sg" + std::to_string(sg) + (supported ? "\n" : " foreign\n");
    }
    return text;
}

void BM_Enumerate(benchmark::State& state) {
    const EnumCase& c = kEnumCases[state.range(0)];
    UseScenario(EnumScenario(c));
    int found = 0;
    for (auto _ : state) {
        found = TqUSB_EnumAvailableDevice(nullptr, nullptr);
    }
    Require(state, found == (c.supported > 0 ? 1 : 0), "wrong enumeration result");
    bench::Counts before = bench::Snapshot();
    const int kCount = 5;
    for (int i = 0; i < kCount; ++i) {
        TqUSB_EnumAvailableDevice(nullptr, nullptr);
    }
    bench::Counts d = bench::Snapshot() - before;
    state.counters["nodes"] = c.nodes;
    state.counters["first_sg"] = c.first;
    state.counters["us_per_node"] = benchmark::Counter(
        static_cast<double>(std::max(c.nodes, 1)),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs"] = static_cast<double>(d.allocations) / kCount;
    state.counters["allocs_in_scandir"] = static_cast<double>(d.allocations_scandir) / kCount;
    state.counters["sg_io"] = static_cast<double>(d.ioctl_sg_io) / kCount;
    state.counters["other_ioctl"] = static_cast<double>(d.ioctl_other) / kCount;
    state.SetLabel(std::to_string(c.nodes) + " nodes from sg" + std::to_string(c.first) + ", " +
                   std::to_string(c.supported) + " supported");
}
BENCHMARK(BM_Enumerate)
    ->DenseRange(0, 4)
    ->ArgName("case")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- the plain modes ----

// Commands of a small memory operation: what the library sends, and the
// fewest the device's rules allow (transfers start at a multiple of 4,
// reads of 2 to 0x10000 bytes, writes of 3 to 0x10000 bytes, a partial
// word is written whole after reading it).
int DeviceMinimumRead(uint32_t offset, uint32_t length) {
    if (length == 0) {
        return 0;
    }
    uint32_t span = offset + length;
    return static_cast<int>((span + kChunk - 1) / kChunk);
}

int DeviceMinimumWrite(uint32_t offset, uint32_t length) {
    if (length == 0) {
        return 0;
    }
    uint32_t span = offset + length;
    int writes = static_cast<int>((std::max(span, 3u) + kChunk - 1) / kChunk);
    // A write that does not start on a word, or is shorter than 3 bytes,
    // needs the device's bytes around it first: one read.
    int reads = (offset != 0 || length < 3) ? 1 : 0;
    return writes + reads;
}

// The transfers that the memory layout of the library prescribes: a head
// word when the address is not aligned, bulk chunks while 3 or more bytes
// remain, a tail for 1 or 2 bytes (a write merges head and tail through a
// 4-byte read).
int LayoutRead(uint32_t offset, uint32_t length) {
    int n = 0;
    if (offset != 0) {
        ++n;
        length -= std::min(4 - offset, length);
    }
    n += static_cast<int>(length / kChunk);
    if (length % kChunk != 0) {
        ++n;  // a last bulk chunk of 3 or more bytes, or a 2-byte tail read
    }
    return n;
}

int LayoutWrite(uint32_t offset, uint32_t length) {
    int n = 0;
    if (offset != 0) {
        n += 2;  // merge read and write of the head word
        length -= std::min(4 - offset, length);
    }
    n += static_cast<int>(length / kChunk);
    uint32_t rest = length % kChunk;
    if (rest >= 3) {
        ++n;
    } else if (rest > 0) {
        n += 2;  // merge read and write of the tail word
    }
    return n;
}

int CommandsMode() {
    int handle = Device();
    std::vector<uint8_t> buffer(3 * kChunk);
    struct Row {
        uint32_t offset, length;
    };
    std::vector<Row> rows;
    for (uint32_t offset = 0; offset < 4; ++offset) {
        for (uint32_t length :
             {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 64u, 65536u, 65537u, 65538u, 65539u, 131072u}) {
            rows.push_back({offset, length});
        }
    }
    printf("%-6s %-7s %-8s %-8s %-8s %-8s %-8s %-8s\n", "offset", "length", "rd_lib", "rd_layout",
           "rd_min", "wr_lib", "wr_layout", "wr_min");
    int mismatches = 0;
    double extra_read = 0;
    double extra_write = 0;
    for (const Row& r : rows) {
        uint32_t address = kSmallAddress + r.offset;
        Sim().ClearLog();
        TqUSB_MemoryRead(handle, address, r.length, buffer.data());
        int rd = static_cast<int>(Sim().Log().size());
        Sim().ClearLog();
        TqUSB_MemoryWrite(handle, address, r.length, buffer.data());
        int wr = static_cast<int>(Sim().Log().size());
        int rd_layout = LayoutRead(r.offset, r.length);
        int wr_layout = LayoutWrite(r.offset, r.length);
        int rd_min = DeviceMinimumRead(r.offset, r.length);
        int wr_min = DeviceMinimumWrite(r.offset, r.length);
        printf("%-6u %-7u %-8d %-9d %-8d %-8d %-9d %-8d\n", r.offset, r.length, rd, rd_layout,
               rd_min, wr, wr_layout, wr_min);
        if (rd != rd_layout || wr != wr_layout) {
            ++mismatches;
        }
        extra_read += rd - rd_min;
        extra_write += wr - wr_min;
    }
    printf(
        "rows %zu, library differs from the layout in %d, commands above the device minimum: "
        "read %.0f, write %.0f\n",
        rows.size(), mismatches, extra_read, extra_write);
    return mismatches == 0 ? 0 : 1;
}

// One operation K times, with the boundary counters, for strace -c.
int ProbeMode(const std::string& op, int count) {
    int handle = Device();
    int fd = RawFd();
    uint8_t* buffer = Buffer().data();
    uint8_t small[256] = {};
    bench::Counts before = bench::Snapshot();
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        if (op == "none") {
        } else if (op == "memread") {
            ok = TqUSB_MemoryRead(handle, kBigAddress, k16MiB, buffer) == 1;
        } else if (op == "memwrite") {
            ok = TqUSB_MemoryWrite(handle, kBigAddress, k16MiB, buffer) == 1;
        } else if (op == "rawread") {
            ok = RawRead(fd, kBigAddress, k16MiB, buffer);
        } else if (op == "rawwrite") {
            ok = RawWrite(fd, kBigAddress, k16MiB, buffer);
        } else if (op == "read4") {
            ok = TqUSB_MemoryRead(handle, kSmallAddress, 4, small) == 1;
        } else if (op == "rawread4") {
            ok = RawTransfer(fd, 0xC3, true, kSmallAddress, small, 4);
        } else if (op == "write7odd") {
            ok = TqUSB_MemoryWrite(handle, kSmallAddress + 1, 7, small) == 1;
        } else if (op == "call") {
            ok = RunService(handle, kCallEcho4);
        } else if (op == "getproc") {
            ok = RunService(handle, kGetProcAddress);
        } else if (op == "vget") {
            ok = RunService(handle, kVendorGet16);
        } else if (op == "enum") {
            ok = TqUSB_EnumAvailableDevice(nullptr, nullptr) == 1;
        } else {
            Die("unknown probe " + op);
        }
    }
    bench::Counts d = bench::Snapshot() - before;
    printf(
        "probe %s count %d ok %d sg_io %llu other_ioctl %llu ioctl_from_library %llu "
        "allocations %llu allocations_in_scandir %llu\n",
        op.c_str(), count, ok ? 1 : 0, static_cast<unsigned long long>(d.ioctl_sg_io),
        static_cast<unsigned long long>(d.ioctl_other),
        static_cast<unsigned long long>(d.ioctl_from_library),
        static_cast<unsigned long long>(d.allocations),
        static_cast<unsigned long long>(d.allocations_scandir));
    fflush(stdout);
    // No destructors of the handle table: the connection stays as it is.
    _exit(ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string probe;
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--commands") {
            return CommandsMode();
        }
        if (a.rfind("--probe=", 0) == 0) {
            probe = a.substr(8);
        } else if (a.rfind("--count=", 0) == 0) {
            count = atoi(a.c_str() + 8);
        }
    }
    if (!probe.empty()) {
        return ProbeMode(probe, count);
    }
    if (!tqsim::Control::Available()) {
        Die("run me under tqusb-sim (see bench/run.sh)");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
