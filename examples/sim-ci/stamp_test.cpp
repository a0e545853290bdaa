// SPDX-License-Identifier: MIT
// The CI test of tqusb-stamp: it runs the application against a simulated
// device and injects the faults the application must survive, or must
// report, through the simulator's control API. Run it under tqusb-sim:
//
//   tqusb-sim --devices 0 -- ./tqusb-stamp-test ./tqusb-stamp
//
// Exit status 0 when every case holds, 1 otherwise.
#include <sys/wait.h>
#include <tqsim_control.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* g_program = nullptr;
int g_failed = 0;

// Runs the application with `serial`; the child inherits the simulator.
int Stamp(const char* serial) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(g_program, g_program, serial, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<uint8_t> Record(uint32_t serial) {
    std::vector<uint8_t> r = {'S', 'T', 'M', 'P'};
    for (uint32_t word : {serial, 1u, 0x53544D50u ^ serial ^ 1u}) {
        for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
    return r;
}

void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) ++g_failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !tqsim::Control::Available()) {
        std::fprintf(stderr, "usage: tqusb-sim --devices 0 -- %s PROGRAM\n", argv[0]);
        return 2;
    }
    g_program = argv[1];
    tqsim::Control sim;
    const uint32_t at = 0x20000000;
    try {
        Check(Stamp("41") == 0 && sim.ReadMemory(0, at, 16) == Record(41), "a clean stamp");

        // A transfer that fails in the driver once, as on a flaky cable: the
        // application connects again and the second attempt stamps.
        sim.AddFault("sg0 errno=EIO on=memwrite count=1");
        Check(Stamp("42") == 0 && sim.ReadMemory(0, at, 16) == Record(42),
              "a transient EIO is tried again");
        sim.ClearFaults();

        // A read-back that comes short: never a success without every byte.
        sim.AddFault("sg0 short=8 on=memread count=1");
        Check(Stamp("43") == 0, "a short read-back is tried again");
        sim.ClearFaults();

        // A device that refuses every write (DATA PROTECT, write protected):
        // the application fails, and the record of before stays.
        sim.AddFault("sg0 check=7/27/00 on=memwrite");
        Check(Stamp("44") == 1 && sim.ReadMemory(0, at, 16) == Record(43),
              "a write-protected device fails the stamp");
        sim.ClearFaults();

        Check(sim.State(0).counters.violations == 0, "no protocol violation");

        // No device at all.
        sim.LoadScenario("");
        Check(Stamp("45") == 2, "no device is no stamp");
    } catch (const std::exception& e) {
        std::printf("FAIL: the simulator: %s\n", e.what());
        ++g_failed;
    }
    return g_failed == 0 ? 0 : 1;
}
