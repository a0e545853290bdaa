// SPDX-License-Identifier: MIT
// Shared helpers of the device operation tests: a connected device object
// on a simulated device, the command log reduced to what a test compares,
// the debug trace without its time stamps, and child processes that share
// the simulated device.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/tqsim_control.h"
#include "process.h"  // tests/support
#include "tqusb.h"

namespace opstest {

using tqsim::CommandKind;
using tqsim::LogEntry;

inline uint32_t CdbBe32(const LogEntry& e, size_t at) {
    return static_cast<uint32_t>(e.cdb[at]) << 24 | static_cast<uint32_t>(e.cdb[at + 1]) << 16 |
           static_cast<uint32_t>(e.cdb[at + 2]) << 8 | static_cast<uint32_t>(e.cdb[at + 3]);
}

// Commands that this process (or `pid`) sent, oldest first.
inline std::vector<LogEntry> OwnLog(tqsim::Control& sim, pid_t pid = getpid()) {
    std::vector<LogEntry> out;
    for (LogEntry& e : sim.Log()) {
        if (e.pid == static_cast<uint32_t>(pid)) {
            out.push_back(std::move(e));
        }
    }
    return out;
}

// The command kinds of a log as one line: "isfinish islock islock lock".
inline std::string Kinds(const std::vector<LogEntry>& log) {
    std::string s;
    for (const LogEntry& e : log) {
        if (!s.empty()) {
            s += ' ';
        }
        s += tqsim::KindName(e.kind);
    }
    return s;
}

// "kind xN" runs: a compact form for long polling sequences.
inline std::string RunLengthKinds(const std::vector<LogEntry>& log) {
    std::string s;
    for (size_t i = 0; i < log.size();) {
        size_t j = i;
        while (j < log.size() && log[j].kind == log[i].kind) {
            ++j;
        }
        if (!s.empty()) {
            s += ' ';
        }
        s += tqsim::KindName(log[i].kind);
        if (j - i > 1) {
            s += 'x' + std::to_string(j - i);
        }
        i = j;
    }
    return s;
}

inline size_t CountKind(const std::vector<LogEntry>& log, CommandKind kind) {
    size_t n = 0;
    for (const LogEntry& e : log) {
        n += e.kind == kind ? 1 : 0;
    }
    return n;
}

// One memory transfer as the device saw it.
struct MemTransfer {
    char op;  // 'R' or 'W'
    uint32_t address;
    uint32_t length;
    bool operator==(const MemTransfer& o) const {
        return op == o.op && address == o.address && length == o.length;
    }
};

inline std::ostream& operator<<(std::ostream& os, const MemTransfer& t) {
    char text[48];
    snprintf(text, sizeof(text), "%c %#x+%#x", t.op, t.address, t.length);
    return os << text;
}

inline std::vector<MemTransfer> MemTransfers(const std::vector<LogEntry>& log) {
    std::vector<MemTransfer> out;
    for (const LogEntry& e : log) {
        if (e.kind == CommandKind::kMemRead || e.kind == CommandKind::kMemWrite) {
            out.push_back(
                {e.kind == CommandKind::kMemRead ? 'R' : 'W', CdbBe32(e, 2), CdbBe32(e, 6)});
        }
    }
    return out;
}

// Open descriptors of this process.
using tqtest::CountFds;

inline double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The debug trace of this run. Enable() switches it on through the
// configuration file (under the simulator "/tmp/DrvLog" is the run's own
// directory) and starts from an empty file.
class Trace {
  public:
    static std::string LogPath() { return tqsim::Control::DrvLogDir() + "/ZOLT.txt"; }

    static void Enable() {
        std::ofstream(tqsim::Control::DrvLogDir() + "/Debug.conf") << "DebugLevel 2\n";
        InitializeDbg();
        std::ofstream(LogPath(), std::ios::trunc).flush();
    }

    // Every record line with the "<ticks>.000 : " stamp removed; dump lines
    // carry no stamp and stay as they are.
    static std::vector<std::string> Lines() {
        std::vector<std::string> out;
        std::ifstream in(LogPath());
        std::string line;
        while (std::getline(in, line)) {
            size_t sep = line.find(" : ");
            bool stamped = sep != std::string::npos && sep >= 5 &&
                           line.compare(sep - 4, 4, ".000") == 0 &&
                           line.find_first_not_of("0123456789.") == sep;
            out.push_back(stamped ? line.substr(sep + 3) : line);
        }
        return out;
    }

    static size_t Count(const std::string& line) {
        size_t n = 0;
        for (const std::string& l : Lines()) {
            n += l == line ? 1 : 0;
        }
        return n;
    }

    // Position of the first line equal to `line` at or after `from`, or npos.
    static size_t Find(const std::vector<std::string>& lines, const std::string& line,
                       size_t from = 0) {
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i] == line) {
                return i;
            }
        }
        return std::string::npos;
    }
};

// A child process that shares the simulated devices. The body runs in the
// child and returns its exit code; the child ends with _exit so that no
// destructor of the parent's objects runs twice (a device object's
// destructor unlinks the device semaphore).
using tqtest::Spawn;

// A device object for a child process that is never destroyed: the
// destructor of a device object unlinks the device semaphore's name, which
// would leave the processes that connect later with a semaphore of their own.
inline TqUSB& LastingDevice() {
    return *new TqUSB;
}

// Exit code of a child, or 128 + signal.
inline int Reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until `done` holds, polling every 5 ms for at most `seconds`.
inline bool WaitFor(const std::function<bool()>& done, double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (Seconds(start) > seconds) {
            return false;
        }
        usleep(5000);
    }
    return true;
}

// A device object connected to sg0 of a fresh simulated device; the
// command log starts empty.
class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tqsim::Control::Available()) << "these tests run under tqusb-sim";
        sim_ = std::make_unique<tqsim::Control>();
        sim_->LoadScenario(Scenario());
        ASSERT_EQ(dev_.ConnectToDevice(0), 1);
        ASSERT_NE(dev_.m_hEvent, nullptr);
        sim_->ClearLog();
    }

    virtual std::string Scenario() const { return "device sg0\n"; }

    tqsim::Control& sim() { return *sim_; }
    std::vector<LogEntry> Log() { return OwnLog(*sim_); }
    static int SemValue(int sg = 0) { return tqsim::Control::SemaphoreValue(sg); }

    std::unique_ptr<tqsim::Control> sim_;
    TqUSB dev_;
};

}  // namespace opstest
