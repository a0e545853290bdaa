// SPDX-License-Identifier: MIT
// The simulator's command log reduced to what a test compares: the entries
// of one process, kind or node, the kinds as one line, and the memory
// transfers the device saw.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tqsim_control.h"

namespace tqtest {

using tqsim::CommandKind;
using tqsim::LogEntry;

// Commands that this process (or `pid`) sent, oldest first.
std::vector<LogEntry> OwnLog(tqsim::Control& sim, pid_t pid = getpid());
// The entries of one command kind, and those sent to one sg index.
std::vector<LogEntry> OfKind(const std::vector<LogEntry>& log, CommandKind kind);
std::vector<LogEntry> OfSg(const std::vector<LogEntry>& log, int sg);

// The command kinds of a log as one line: "isfinish islock islock lock".
std::string Kinds(const std::vector<LogEntry>& log);
// "kind xN" runs: a compact form for long polling sequences.
std::string RunLengthKinds(const std::vector<LogEntry>& log);
size_t CountKind(const std::vector<LogEntry>& log, CommandKind kind);

// The big-endian word at `at` of an entry's command block.
uint32_t CdbBe32(const LogEntry& e, size_t at);

// One memory transfer as the device saw it.
struct MemTransfer {
    char op;  // 'R' or 'W'
    uint32_t address;
    uint32_t length;
    bool operator==(const MemTransfer& o) const {
        return op == o.op && address == o.address && length == o.length;
    }
};
std::ostream& operator<<(std::ostream& os, const MemTransfer& t);

std::vector<MemTransfer> MemTransfers(const std::vector<LogEntry>& log);

}  // namespace tqtest
