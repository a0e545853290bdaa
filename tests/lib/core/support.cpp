// SPDX-License-Identifier: MIT
#include "support.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace core {

std::string DrvLog() {
    return tqsim::Control::DrvLogDir();
}
std::string ConfPath() {
    return DrvLog() + "/Debug.conf";
}
std::string TracePath() {
    return DrvLog() + "/ZOLT.txt";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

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

std::vector<std::string> TraceLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(TracePath()));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> TraceMessages() {
    static const std::regex stamp("^[0-9]+\\.000 : ");
    std::vector<std::string> out;
    for (const std::string& line : TraceLines()) {
        std::smatch m;
        if (std::regex_search(line, m, stamp)) {
            out.push_back(m.suffix().str());
        } else {
            out.push_back("!" + line);
        }
    }
    return out;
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

void CoreTest::Load(const std::string& scenario) {
    sim_->LoadScenario(scenario, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    sim_->ClearLog();
}

std::vector<tqsim::LogEntry> CoreTest::Commands(tqsim::CommandKind kind) {
    std::vector<tqsim::LogEntry> out;
    for (const tqsim::LogEntry& e : sim_->Log()) {
        if (e.kind == kind) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<std::pair<int, int>> Slots() {
    std::vector<std::pair<int, int>> out;
    for (const _DEVICE_HANDLE_INFO& slot : DeviceHandleList) {
        out.emplace_back(slot.nHandle, slot.nSgIndex);
    }
    return out;
}

std::vector<probe::Event> Events(probe::Call call) {
    std::vector<probe::Event> out;
    for (size_t i = 0; i < probe::EventCount(); ++i) {
        if (probe::EventAt(i).call == call && probe::EventAt(i).from_library) {
            out.push_back(probe::EventAt(i));
        }
    }
    return out;
}

std::vector<std::string> Opened() {
    std::vector<std::string> out;
    for (const probe::Event& e : Events(probe::Call::kOpen)) {
        if (strncmp(e.name, "/dev/sg", 7) == 0) {
            out.push_back(e.name);
        }
    }
    return out;
}

std::vector<probe::Event> NodeOpens() {
    std::vector<probe::Event> out;
    for (const probe::Event& e : Events(probe::Call::kOpen)) {
        if (strncmp(e.name, "/dev/sg", 7) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<probe::Event> SemaphoreOpens() {
    std::vector<probe::Event> out;
    for (const probe::Event& e : Events(probe::Call::kOpen)) {
        if (strncmp(e.name, "/dev/shm/sem.", 13) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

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
        size_t n = strlen(e.name);
        if (e.call == probe::Call::kOpen && e.fd >= 0 && n >= 9 &&
            strcmp(e.name + n - 9, "/ZOLT.txt") == 0) {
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

bool Closed(int fd) {
    for (const probe::Event& e : Closes()) {
        if (e.fd == fd) {
            return true;
        }
    }
    return false;
}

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
