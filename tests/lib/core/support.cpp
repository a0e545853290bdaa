// SPDX-License-Identifier: MIT
#include "support.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "command_log.h"  // tests/support

namespace core {

// A failed assertion returns from this helper only; the caller runs on with the failure recorded.
void WriteFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(tqtest::WriteFile(path, text)) << path;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The settings must be on disk before InitializeDbg runs, or it would work from the previous ones.
void Configure(const std::string& conf) {
    WriteFile(ConfPath(), conf);
    InitializeDbg();
}

void TraceOn() {
    Configure("DebugLevel 2\n");
    ASSERT_EQ(WriteDbgLog, 1);
    ClearTrace();
}

void ClearTrace() {
    WriteFile(TracePath(), "");
}

void CoreTest::SetUp() {
    ASSERT_TRUE(tqsim::Control::Available()) << "this test runs under tqusb-sim";
    sim_ = std::make_unique<tqsim::Control>();
    // Files the cases write are private to their owner (a process running
    // as root trusts nothing else), whatever umask the suite inherited.
    umask(022);
    // The state after load, whatever an earlier case of this process did.
    WriteDbgLog = 0;
    unlink(ConfPath().c_str());
    unlink(TracePath().c_str());
}

// Clearing the log last leaves Commands() with only what the test does after loading.
void CoreTest::Load(const std::string& scenario) {
    sim_->LoadScenario(scenario, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    sim_->ClearLog();
}

// Leaves sg0 connected as handle 1. The settings are written before the first library call, and
// the trace and the command log are emptied last, so that a test finds only its own lines and
// commands. Probe records are not cleared; a test that counts them calls probe::Reset itself.
void CoreTest::ConnectOne() {
    Load("device sg0\n");
    WriteFile(ConfPath(), "DebugLevel 2\n");
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    ClearTrace();
    sim().ClearLog();
}

std::vector<tqsim::LogEntry> CoreTest::Commands(tqsim::CommandKind kind) {
    return tqtest::OfKind(sim_->Log(), kind);
}

std::vector<std::pair<int, int>> Slots() {
    std::vector<std::pair<int, int>> out;
    for (const _DEVICE_HANDLE_INFO& slot : DeviceHandleList) {
        out.emplace_back(slot.nHandle, slot.nSgIndex);
    }
    return out;
}

// The results are copies, so they stay valid after the next probe::Reset. The from_library check
// drops calls made by the test code itself.
std::vector<probe::Event> Events(probe::Call call) {
    std::vector<probe::Event> out;
    for (size_t i = 0; i < probe::EventCount(); ++i) {
        if (probe::EventAt(i).call == call && probe::EventAt(i).from_library) {
            out.push_back(probe::EventAt(i));
        }
    }
    return out;
}

namespace {

// The library's open() events of paths that start with `prefix`.
std::vector<probe::Event> OpensUnder(const char* prefix) {
    std::vector<probe::Event> out;
    for (const probe::Event& e : Events(probe::Call::kOpen)) {
        if (strncmp(e.name, prefix, strlen(prefix)) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

}  // namespace

// Failed attempts are listed too, in the order of the calls.
std::vector<std::string> Opened() {
    std::vector<std::string> out;
    for (const probe::Event& e : OpensUnder("/dev/sg")) {
        out.push_back(e.name);
    }
    return out;
}

std::vector<probe::Event> NodeOpens() {
    return OpensUnder("/dev/sg");
}

// These are open() calls that the library's own code makes on such paths; an open that sem_open
// makes internally is not recorded as an event.
std::vector<probe::Event> SemaphoreOpens() {
    return OpensUnder("/dev/shm/sem.");
}

namespace {

bool EndsWith(const char* name, const char* end) {
    size_t n = strlen(name);
    size_t m = strlen(end);
    return n >= m && strcmp(name + n - m, end) == 0;
}

// An open of the trace: its log or configuration, by path or by name below
// a directory, or a directory of the walk that a privileged process makes
// to reach them (O_PATH).
bool TraceOpen(const probe::Event& e) {
    return e.call == probe::Call::kOpen && e.fd >= 0 &&
           ((e.oflag & O_PATH) != 0 || EndsWith(e.name, "ZOLT.txt") ||
            EndsWith(e.name, "Debug.conf"));
}

}  // namespace

std::vector<probe::Event> Closes() {
    // Walk opens and closes in order: a descriptor number of a trace
    // record may be reused for a node afterwards.
    std::vector<probe::Event> out;
    std::vector<int> trace_fds;
    for (size_t i = 0; i < probe::EventCount(); ++i) {
        const probe::Event& e = probe::EventAt(i);
        if (!e.from_library) {
            continue;
        }
        if (TraceOpen(e)) {
            trace_fds.push_back(e.fd);
        } else if (e.call == probe::Call::kClose) {
            auto it = std::find(trace_fds.begin(), trace_fds.end(), e.fd);
            if (it != trace_fds.end()) {
                trace_fds.erase(it);
            } else {
                out.push_back(e);
            }
        }
    }
    return out;
}

// True once the number has been closed, even if a later open reused it.
bool Closed(int fd) {
    for (const probe::Event& e : Closes()) {
        if (e.fd == fd) {
            return true;
        }
    }
    return false;
}

// Bytes 0xC5 and 0x07 give "C5 07", and no bytes give an empty string. The buffer just holds a
// space, two digits and the NUL.
std::string Hex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(buf, sizeof(buf), i == 0 ? "%02X" : " %02X", bytes[i]);
        out += buf;
    }
    return out;
}

Bytes TagCdb() {
    return {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0};
}

}  // namespace core
