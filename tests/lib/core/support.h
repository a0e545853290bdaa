// SPDX-License-Identifier: MIT
// Support of the library core tests: the trace configuration in the
// simulator's private /tmp/DrvLog, the base fixture with its command log,
// and the records of probe.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "probe.h"
#include "tqsim_control.h"
#include "tqusb.h"
#include "trace_file.h"  // tests/support
#include "whole_file.h"  // tests/support

namespace core {

using Bytes = std::vector<uint8_t>;

using tqtest::ConfPath;
using tqtest::DrvLog;
using tqtest::ReadFile;
using tqtest::TraceLines;
using tqtest::TracePath;

// Writes `text` to `path`; a file that cannot be written fails the case.
void WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);  // lstat succeeds

// Writes Debug.conf and runs InitializeDbg.
void Configure(const std::string& conf);
// Debug.conf with "DebugLevel 2", InitializeDbg, and an empty ZOLT.txt.
void TraceOn();
// Empties ZOLT.txt (keeps the file).
void ClearTrace();

// Trace lines with the time stamp removed; a line without a well-formed
// time stamp ("^[0-9]+\.000 : ") is kept whole behind "!" so that a
// comparison shows it.
inline std::vector<std::string> TraceMessages() {
    return tqtest::TraceMessages("!");
}

// The base fixture: a simulator connection, a clean trace state and the
// library's globals as they are after load. The device objects of the
// table cannot be set back to their state after load, so every case runs
// in a process of its own (tqsim_add_gtest runs each under its own
// simulator).
class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void Load(const std::string& scenario);
    // One device at sg0, enumerated with "DebugLevel 2" in Debug.conf and
    // connected by handle 1; the trace and the command log start empty.
    void ConnectOne();
    std::vector<tqsim::LogEntry> Commands() { return sim_->Log(); }
    // Command log entries of one command kind.
    std::vector<tqsim::LogEntry> Commands(tqsim::CommandKind kind);
    tqsim::Control& sim() { return *sim_; }

  private:
    std::unique_ptr<tqsim::Control> sim_;
};

// The handles the last enumeration gave, by slot: {nHandle, nSgIndex}.
std::vector<std::pair<int, int>> Slots();

// Events of probe.h of one kind that the library's code caused since the
// last probe::Reset().
std::vector<probe::Event> Events(probe::Call call);
// The /dev/sgN paths the library opened since the last probe::Reset().
std::vector<std::string> Opened();
// The open() events of /dev/sgN nodes, and whether the library closed `fd`.
std::vector<probe::Event> NodeOpens();
// The library's close() calls, without those of trace records.
std::vector<probe::Event> Closes();
bool Closed(int fd);
// The open() events of semaphore files under /dev/shm ("/dev/shm/sem.NAME",
// and the private file a new semaphore is written to first).
std::vector<probe::Event> SemaphoreOpens();

std::string Hex(const Bytes& bytes);
// Command block of the GET_TAG query.
Bytes TagCdb();

// The device tag word as enumeration logs it (" dwTag = %d").
constexpr int kTagWord = 0x424D5154;

}  // namespace core
