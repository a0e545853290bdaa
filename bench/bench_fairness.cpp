// SPDX-License-Identifier: MIT
// The hand-over of a device's service among N processes of the host.
//
//   bench_fairness PROCESSES SECONDS
//
// Each process loops: open a service, read 16 bytes of device memory,
// close it. Every process times the wait inside each open and notes when
// each service ended. The figures, one JSON object on standard output:
// - services_per_s: all processes together;
// - mean_service_ms: the time one service holds the device on average
//   (SECONDS over all services, since services never overlap);
// - worst_wait_ms, p99_wait_ms: of every open of every process;
// - worst_wait_ratio: the worst wait over N times the mean service time,
//   which is what a wait in strict order takes (at most 2 is the goal);
// - jain_min, jain_mean: Jain's index of the services per process in each
//   whole second (1 = every process the same share; the goal is 0.95);
// - overlaps: services that ran beside another (host-side count), and the
//   simulated device's own count.
// Run under tqusb-sim, which supplies the device (bench/fairness.sh).
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tqsim_control.h"
#include "tqusb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxProcesses = 256;
constexpr int kMaxSeconds = 120;

struct Shared {
    std::atomic<int> inside;
    std::atomic<long> overlaps;
    std::atomic<long> failures;
    // services[p][s]: services of process p that ended in second s
    std::atomic<int> services[kMaxProcesses][kMaxSeconds];
    // per process: the worst wait and a histogram of waits in 100 us steps
    std::atomic<long> worst_wait_us[kMaxProcesses];
    std::atomic<long> wait_histogram[kMaxProcesses][2048];
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void Loop(Shared* shared, int index, Clock::time_point start, double seconds) {
    TqUSB dev;
    if (dev.ConnectToDevice(0) != 1) {
        ++shared->failures;
        return;
    }
    while (Clock::now() < start) {
        usleep(1000);
    }
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    unsigned char buffer[16];
    for (;;) {
        const Clock::time_point before = Clock::now();
        if (before >= end) {
            break;
        }
        if (dev.xServiceOpen() != 1) {
            ++shared->failures;
            continue;
        }
        const long wait_us = static_cast<long>(Seconds(Clock::now() - before) * 1e6);
        if (++shared->inside > 1) {
            ++shared->overlaps;
        }
        const bool read = dev.Read(0x00100000, sizeof(buffer), buffer) == 1;
        --shared->inside;
        dev.xServiceClose();
        if (!read) {
            ++shared->failures;
        }
        const int second = static_cast<int>(Seconds(Clock::now() - start));
        if (second < kMaxSeconds) {
            ++shared->services[index][second];
        }
        long worst = shared->worst_wait_us[index].load();
        shared->worst_wait_us[index] = std::max(worst, wait_us);
        ++shared->wait_histogram[index][std::min(wait_us / 100, 2047L)];
    }
}

double Jain(const std::vector<double>& x) {
    double sum = 0, squares = 0;
    for (double v : x) {
        sum += v;
        squares += v * v;
    }
    return squares > 0 ? sum * sum / (static_cast<double>(x.size()) * squares) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PROCESSES SECONDS\n", argv[0]);
        return 2;
    }
    const int n = atoi(argv[1]);
    const int seconds = atoi(argv[2]);
    if (n < 1 || n > kMaxProcesses || seconds < 1 || seconds > kMaxSeconds) {
        fprintf(stderr, "bench_fairness: 1 to %d processes, 1 to %d seconds\n", kMaxProcesses,
                kMaxSeconds);
        return 2;
    }
    void* map =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    Shared* shared = new (map) Shared();
    fflush(nullptr);
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(300);
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            Loop(shared, i, start, seconds);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        waitpid(pid, nullptr, 0);
    }

    long total = 0, worst = 0;
    std::vector<long> histogram(2048, 0);
    for (int p = 0; p < n; ++p) {
        for (int s = 0; s < seconds; ++s) total += shared->services[p][s];
        worst = std::max(worst, shared->worst_wait_us[p].load());
        for (int b = 0; b < 2048; ++b) histogram[b] += shared->wait_histogram[p][b];
    }
    long seen = 0, p99_us = 0;
    for (int b = 0; b < 2048; ++b) {
        seen += histogram[b];
        if (seen * 100 >= total * 99) {
            p99_us = (b + 1) * 100;
            break;
        }
    }
    double jain_min = 1, jain_sum = 0;
    for (int s = 0; s < seconds; ++s) {
        std::vector<double> share;
        for (int p = 0; p < n; ++p) share.push_back(shared->services[p][s]);
        const double j = Jain(share);
        jain_min = std::min(jain_min, j);
        jain_sum += j;
    }
    const double mean_service_ms = total > 0 ? seconds * 1000.0 / static_cast<double>(total) : 0;
    tqsim::Control sim;
    printf(
        "{\"processes\": %d, \"word_size\": %zu, \"seconds\": %d, \"services\": %ld, "
        "\"services_per_s\": %.0f, \"mean_service_ms\": %.4f, \"worst_wait_ms\": %.2f, "
        "\"p99_wait_ms\": %.2f, \"worst_wait_ratio\": %.2f, \"jain_min\": %.3f, "
        "\"jain_mean\": %.3f, \"failures\": %ld, \"overlaps\": %ld, \"device_overlaps\": %llu}\n",
        n, sizeof(void*) * 8, seconds, total, static_cast<double>(total) / seconds, mean_service_ms,
        worst / 1000.0, p99_us / 1000.0,
        mean_service_ms > 0 ? (worst / 1000.0) / (n * mean_service_ms) : 0, jain_min,
        jain_sum / seconds, shared->failures.load(), shared->overlaps.load(),
        static_cast<unsigned long long>(sim.State(0).counters.overlapping_services));
    return 0;
}
