// SPDX-License-Identifier: MIT
#include "command_log.h"

#include <cstdio>

namespace tqtest {

namespace {

// The entries of `log` for which `keep` holds, in their order.
template <typename Keep>
std::vector<LogEntry> Where(const std::vector<LogEntry>& log, Keep keep) {
    std::vector<LogEntry> out;
    for (const LogEntry& e : log) {
        if (keep(e)) {
            out.push_back(e);
        }
    }
    return out;
}

}  // namespace

std::vector<LogEntry> OwnLog(tqsim::Control& sim, pid_t pid) {
    return Where(sim.Log(),
                 [pid](const LogEntry& e) { return e.pid == static_cast<uint32_t>(pid); });
}

std::vector<LogEntry> OfKind(const std::vector<LogEntry>& log, CommandKind kind) {
    return Where(log, [kind](const LogEntry& e) { return e.kind == kind; });
}

std::vector<LogEntry> OfSg(const std::vector<LogEntry>& log, int sg) {
    return Where(log, [sg](const LogEntry& e) { return e.sg == sg; });
}

// The separator goes in front of each name except the first, so an empty log gives an empty string
// and no line ends in a blank.
std::string Kinds(const std::vector<LogEntry>& log) {
    std::string s;
    for (const LogEntry& e : log) {
        if (!s.empty()) {
            s += ' ';
        }
        s += tqsim::KindName(e.kind);
    }
    return s;
}

std::string RunLengthKinds(const std::vector<LogEntry>& log) {
    std::string s;
    // There is no step in the loop header: i moves on through j, which passes i at least once
    // because log[i] matches its own kind.
    for (size_t i = 0; i < log.size();) {
        size_t j = i;
        while (j < log.size() && log[j].kind == log[i].kind) {
            ++j;
        }
        if (!s.empty()) {
            s += ' ';
        }
        s += tqsim::KindName(log[i].kind);
        // A run of one prints the bare name. Entries islock, islock, lock give "islockx2 lock".
        if (j - i > 1) {
            s += 'x' + std::to_string(j - i);
        }
        i = j;
    }
    return s;
}

size_t CountKind(const std::vector<LogEntry>& log, CommandKind kind) {
    size_t n = 0;
    for (const LogEntry& e : log) {
        n += e.kind == kind ? 1 : 0;
    }
    return n;
}

// The caller must keep at + 3 inside the command block; nothing is checked here. Each byte is
// widened before its shift, since 0x80 << 24 would not fit an int. Bytes 00 01 20 00 give 0x12000.
uint32_t CdbBe32(const LogEntry& e, size_t at) {
    return static_cast<uint32_t>(e.cdb[at]) << 24 | static_cast<uint32_t>(e.cdb[at + 1]) << 16 |
           static_cast<uint32_t>(e.cdb[at + 2]) << 8 | static_cast<uint32_t>(e.cdb[at + 3]);
}

std::ostream& operator<<(std::ostream& os, const MemTransfer& t) {
    char text[48];
    snprintf(text, sizeof(text), "%c %#x+%#x", t.op, t.address, t.length);
    return os << text;
}

std::vector<MemTransfer> MemTransfers(const std::vector<LogEntry>& log) {
    std::vector<MemTransfer> out;
    for (const LogEntry& e : log) {
        if (e.kind == CommandKind::kMemRead || e.kind == CommandKind::kMemWrite) {
            // Bytes 2 to 5 of the block hold the address and bytes 6 to 9 the length, as the
            // vendor command layout puts them.
            out.push_back(
                {e.kind == CommandKind::kMemRead ? 'R' : 'W', CdbBe32(e, 2), CdbBe32(e, 6)});
        }
    }
    return out;
}

}  // namespace tqtest
