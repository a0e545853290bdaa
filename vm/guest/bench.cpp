// SPDX-License-Identifier: MIT
// tqvm-bench: the library against a raw SG_IO loop on the same device, in
// the same run: per-command latency (the tag query) and memory-read
// throughput in the library's own 64 KiB chunks. Library and raw loop take
// turns, so that a change of speed of the emulation (which varies a lot
// with the host's load) hits both alike.
//
// Result lines: "TQVM BENCH name=value ...", and a check that the library's
// read throughput is at least 0.95 of the raw loop's: the median, over
// rounds of four neighbouring chunk reads (library, raw, raw, library, so
// that neither side always goes first), of the raw loop's time over the
// library's. A busy host slows single rounds, both sides alike, and leaves
// the median where it was; a sum over all chunks takes every stall in.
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

// The handle of the device on port 0 after an enumeration, connected; 0 if none.
int ConnectPort0() {
    TqUSB_EnumAvailableDevice(nullptr, OnDevice);
    const int sg = SgOfPort(0);
    for (int i = 0; i < MAX_DEVICES; ++i) {
        if (DeviceHandleList[i].nHandle && DeviceHandleList[i].nSgIndex == sg) {
            return TqUSB_ConnectToDevice(i + 1) == 1 ? i + 1 : 0;
        }
    }
    return 0;
}

// One round of this program's word size, for the comparison of word sizes:
// 100 tag queries and a 2 MiB read in 64 KiB calls through the library,
// every byte checked against the pattern the driver wrote. Prints
// "ROUND latency_us MBps".
int OneRound() {
    const int h = ConnectPort0();
    if (h == 0) return 10;
    const uint32_t block = 2u << 20, chunk = 0x10000;
    std::vector<uint8_t> buf(block);
    uint64_t t0 = NowUs();
    for (int i = 0; i < 100; ++i) {
        if (TqUSB_ConnectIsAvailable(h) != 1) return 11;
    }
    const double latency = double(NowUs() - t0) / 100;
    t0 = NowUs();
    for (uint32_t off = 0; off < block; off += chunk) {
        if (TqUSB_MemoryRead(h, off, chunk, buf.data() + off) != 1) return 12;
    }
    const double mbps = block / double(NowUs() - t0);
    for (uint32_t i = 0; i < block; ++i) {
        if (buf[i] != static_cast<uint8_t>(i * 29 + 7)) return 13;
    }
    printf("ROUND %.1f %.3f\n", latency, mbps);
    return 0;
}

// 32-bit against 64-bit programs on the 64-bit kernel, in one run: rounds of
// /tqvm/bin32/tqvm-bench and /tqvm/bin64/tqvm-bench in turns (ABBA, so that
// neither always follows the other), each a process of its own.
int Words() {
    const int h = ConnectPort0();
    const uint32_t block = 2u << 20;
    std::vector<uint8_t> fill(block);
    for (uint32_t i = 0; i < block; ++i) fill[i] = static_cast<uint8_t>(i * 29 + 7);
    if (h == 0 || TqUSB_MemoryWrite(h, 0, block, fill.data()) != 1) {
        Fail("bench.words", "no device on port 0, or the pattern write failed");
        return 1;
    }
    const char* bins[2] = {"/tqvm/bin32/tqvm-bench", "/tqvm/bin64/tqvm-bench"};
    std::vector<double> lat[2], tp[2];
    const int kRounds = 12;
    bool ok = true;
    for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int w = (k == 0) == (r % 4 == 0 || r % 4 == 3) ? 0 : 1;
            fflush(stdout);
            FILE* p = popen((std::string(bins[w]) + " round").c_str(), "r");
            double l = 0, t = 0;
            const bool got = p && fscanf(p, "ROUND %lf %lf", &l, &t) == 2;
            const int status = p ? pclose(p) : -1;
            if (!got || status != 0) {
                ok = false;
                Note("bench.words: %d-bit round %d failed (status %d)", w ? 64 : 32, r, status);
                continue;
            }
            lat[w].push_back(l);
            tp[w].push_back(t);
        }
    }
    if (!ok || lat[0].empty() || lat[1].empty()) {
        Fail("bench.words", "a round failed or read other bytes than were written");
        return 1;
    }
    const double l32 = Median(lat[0]), l64 = Median(lat[1]);
    const double t32 = Median(tp[0]), t64 = Median(tp[1]);
    printf(
        "TQVM BENCH words_latency_us m32=%.0f m64=%.0f ratio=%.3f (tag query through the "
        "library, 32-bit over 64-bit, medians of %d rounds of 100)\n",
        l32, l64, l32 / l64, kRounds);
    printf(
        "TQVM BENCH words_read_MBps m32=%.2f m64=%.2f ratio=%.3f (2 MiB in 64 KiB library "
        "reads, 32-bit over 64-bit, medians of %d rounds)\n",
        t32, t64, t32 / t64, kRounds);
    Pass("bench.words");
    return 0;
}

// One run of the comparison: the device and its node, the sizes, and the
// figures as they come in.
struct Bench {
    int rounds = 0;
    int commands = 0;    // tag queries per round
    uint32_t block = 0;  // bytes read per round
    uint32_t chunk = 0x10000;
    int h = 0;
    int fd = -1;
    std::vector<uint8_t> fill, buf;
    uint8_t tag_cdb[16] = {};
    std::vector<double> lib_lat, raw_lat, lib_tp, raw_tp, service_us;
    uint64_t lib_chunk_us = 0, raw_chunk_us = 0, chunk_bytes = 0;
    std::vector<double> chunk_rounds;  // raw time over library time, per round of four reads
    uint64_t round_us[2] = {0, 0};     // library, raw: of the round so far
    bool ok = true;
};

// The device on port 0, or on TQVM_BENCH_PORT (the USB/IP device host
// measures its own unexported device): connected, its node open, its
// memory filled with the pattern the reads check. False (after a failure
// line) when not.
bool Open(Bench* b) {
    TqUSB_EnumAvailableDevice(nullptr, OnDevice);
    const char* port = getenv("TQVM_BENCH_PORT");
    const int sg = SgOfPort(port ? atoi(port) : 0);
    for (int i = 0; i < MAX_DEVICES; ++i) {
        if (DeviceHandleList[i].nHandle && DeviceHandleList[i].nSgIndex == sg) b->h = i + 1;
    }
    b->fd = open(SgPath(sg).c_str(), O_RDWR);
    if (b->h == 0 || TqUSB_ConnectToDevice(b->h) != 1 || b->fd < 0) {
        Fail("bench.setup", "no device on port 0 (sg%d, handle %d)", sg, b->h);
        return false;
    }
    b->fill.resize(b->block);
    for (uint32_t i = 0; i < b->block; ++i) b->fill[i] = static_cast<uint8_t>(i * 13);
    if (TqUSB_MemoryWrite(b->h, 0, b->block, b->fill.data()) != 1) {
        Fail("bench.setup", "memory write failed");
        return false;
    }
    VendorCdb(b->tag_cdb, 0xC5, 0, 4, 0xFF, 0x02);
    b->buf.resize(b->block);
    return true;
}

// The library's and the raw loop's side of one measurement, the library's
// first when `library_first`.
template <typename Library, typename Raw>
void InTurn(bool library_first, Library library, Raw raw) {
    if (library_first) {
        library();
        raw();
    } else {
        raw();
        library();
    }
}

// The raw loop's read of the chunk at `off`, into the buffer.
void RawChunk(Bench& b, uint32_t off) {
    uint8_t cdb[16];
    VendorCdb(cdb, 0xC3, off, b.chunk, 0, 0);
    const SgResult res = SgIo(b.fd, cdb, 16, SG_DXFER_FROM_DEV, b.buf.data() + off, b.chunk);
    b.ok &= res.ret == 0 && res.hdr.status == 0 && res.hdr.host_status == 0;
}

// Latency: one tag query per command, each side first every other round,
// so that neither always meets the emulation warmed up.
void Latency(Bench& b, int r) {
    auto library_latency = [&] {
        const uint64_t t0 = NowUs();
        for (int i = 0; i < b.commands; ++i) b.ok &= TqUSB_ConnectIsAvailable(b.h) == 1;
        b.lib_lat.push_back(double(NowUs() - t0) / b.commands);
    };
    auto raw_latency = [&] {
        const uint64_t t0 = NowUs();
        for (int i = 0; i < b.commands; ++i) {
            uint8_t tag[4] = {};
            b.ok &= SgIo(b.fd, b.tag_cdb, 16, SG_DXFER_FROM_DEV, tag, 4).ret == 0;
        }
        b.raw_lat.push_back(double(NowUs() - t0) / b.commands);
    };
    InTurn(r % 2 == 0, library_latency, raw_latency);
}

// Throughput, chunk by chunk: the library reads one 64 KiB chunk, the raw
// loop reads the same chunk, each side first every other chunk. Two chunks
// make a round (library, raw, raw, library), whose reads share the
// emulation's speed of the moment.
void Chunks(Bench& b) {
    for (uint32_t off = 0, n = 0; off < b.block; off += b.chunk, ++n) {
        uint64_t us[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            const bool library = (side == 0) == (n % 2 == 0);
            const uint64_t t = NowUs();
            if (library) {
                b.ok &= TqUSB_MemoryRead(b.h, off, b.chunk, b.buf.data() + off) == 1;
            } else {
                RawChunk(b, off);
            }
            us[library ? 0 : 1] = NowUs() - t;
        }
        b.lib_chunk_us += us[0];
        b.raw_chunk_us += us[1];
        b.round_us[0] += us[0];
        b.round_us[1] += us[1];
        if (n % 2 == 1) {
            if (b.round_us[0] > 0) {
                b.chunk_rounds.push_back(double(b.round_us[1]) / double(b.round_us[0]));
            }
            b.round_us[0] = b.round_us[1] = 0;
        }
        b.chunk_bytes += b.chunk;
    }
}

// Whole blocks: one library call for the block against the raw loop over
// its chunks, in turns, each side first every other round.
void Blocks(Bench& b, int r) {
    auto library_read = [&] {
        const uint64_t t = NowUs();
        b.ok &= TqUSB_MemoryRead(b.h, 0, b.block, b.buf.data()) == 1;
        b.lib_tp.push_back(b.block / double(NowUs() - t));  // bytes per us = MB/s
        b.ok &= b.buf == b.fill;
    };
    auto raw_read = [&] {
        const uint64_t t = NowUs();
        for (uint32_t off = 0; off < b.block; off += b.chunk) RawChunk(b, off);
        b.raw_tp.push_back(b.block / double(NowUs() - t));
    };
    InTurn(r % 2 == 0, library_read, raw_read);
}

// A whole service call as an application makes it: a lookup, then a call
// of 64 bytes (two services, each its open, work and close).
void ServiceCalls(Bench& b) {
    for (int i = 0; i < b.rounds * 5; ++i) {
        uint8_t arg[64];
        for (int k = 0; k < 64; ++k) arg[k] = static_cast<uint8_t>(k + i);
        const uint64_t t0 = NowUs();
        const unsigned echo = TqUSB_GetProcAddress(b.h, "echo");
        b.ok &= echo != 0 && TqUSB_Call(b.h, echo, arg, sizeof arg) == 1 &&
                arg[63] == static_cast<uint8_t>(63 + i);
        b.service_us.push_back(double(NowUs() - t0));
    }
}

// The result lines, and the verdict on the chunk by chunk read throughput.
void Report(const Bench& b) {
    const double ll = Median(b.lib_lat), rl = Median(b.raw_lat);
    const double lc = b.chunk_bytes / double(b.lib_chunk_us);
    const double rc = b.chunk_bytes / double(b.raw_chunk_us);
    const double ratio = b.chunk_rounds.empty() ? 0 : Median(b.chunk_rounds);
    std::vector<double> paired;
    for (size_t i = 0; i < b.lib_tp.size(); ++i) paired.push_back(b.lib_tp[i] / b.raw_tp[i]);
    printf("TQVM BENCH latency_us library=%.0f raw=%.0f (tag query, median of %d rounds of %d)\n",
           ll, rl, b.rounds, b.commands);
    printf("TQVM BENCH service_us lookup_and_call=%.0f (lookup + call of 64 bytes, median of %d)\n",
           Median(b.service_us), b.rounds * 5);
    printf(
        "TQVM BENCH read_chunks_MBps library=%.2f raw=%.2f ratio=%.3f (64 KiB reads "
        "interleaved chunk by chunk, %llu KiB each side; ratio the median of %zu rounds of "
        "four reads, the sums' ratio %.3f)\n",
        lc, rc, ratio, static_cast<unsigned long long>(b.chunk_bytes / 1024), b.chunk_rounds.size(),
        lc / rc);
    printf(
        "TQVM BENCH read_block_MBps library=%.2f raw=%.2f ratio=%.3f (one %u KiB library "
        "call against the raw loop over its chunks; medians of %d rounds, ratio the median "
        "of the rounds' ratios)\n",
        Median(b.lib_tp), Median(b.raw_tp), Median(paired), b.block / 1024, b.rounds);
    std::string all;
    for (size_t i = 0; i < b.lib_tp.size(); ++i) {
        char one[40];
        snprintf(one, sizeof one, "%s%.2f/%.2f", i ? " " : "", b.lib_tp[i], b.raw_tp[i]);
        all += one;
    }
    printf("TQVM BENCH read_block_rounds library/raw MB/s: %s\n", all.c_str());
    if (getenv("TQVM_BENCH_FIGURES_ONLY")) {
        // Figures of a link slowed on purpose, from a short run: no verdict.
    } else if (ratio >= 0.95) {
        Pass("bench.read_throughput_ratio");
    } else {
        Fail("bench.read_throughput_ratio",
             "library read throughput is %.3f of the raw loop's (median of %zu rounds of four "
             "chunk reads; %.2f against %.2f MB/s)",
             ratio, b.chunk_rounds.size(), lc, rc);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "round") return OneRound();
    if (argc > 1 && std::string(argv[1]) == "words") return Words();
    const bool quick = argc > 1 && std::string(argv[1]) == "quick";
    Bench b;
    b.rounds = quick ? 3 : 15;
    b.commands = quick ? 40 : 100;
    b.block = quick ? 1u << 20 : 2u << 20;
    if (!Open(&b)) return 1;
    for (int r = 0; r < b.rounds; ++r) {
        Latency(b, r);
        Chunks(b);
        Blocks(b, r);
    }
    // After the rounds, so that the throughput figures are taken as before.
    ServiceCalls(b);
    close(b.fd);
    if (!b.ok) Fail("bench.transfers", "a command failed or data differed during the benchmark");
    Report(b);
    return FailCount() == 0 ? 0 : 1;
}
