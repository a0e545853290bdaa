// SPDX-License-Identifier: MIT
// The trace while threads work on different devices, and while 32-bit and
// 64-bit processes append to one file: the records stay whole and nothing
// crashes. Built on its own (no probes of the C library) so that the same
// source also runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tqsim_control.h"
#include "tqusb.h"
#include "trace_file.h"  // tests/support
#include "trace_records.h"
#include "whole_file.h"  // tests/support

namespace {

constexpr int kThreads = 2;
constexpr int kRounds = 150;
constexpr uint32_t kBase = 0x00100000;

using tqtest::ConfPath;
using tqtest::ReadFile;
using tqtest::TracePath;
using tqtest::WriteFile;

// The bytes that thread `t` sends in round `r`: the first two name them.
std::vector<uint8_t> Pattern(int t, int r, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = i == 0   ? static_cast<uint8_t>(t)
               : i == 1 ? static_cast<uint8_t>(r)
                        : static_cast<uint8_t>(t * 31 + r * 7 + i);
    }
    return v;
}

// Sizes that give dumps of one short line up to many lines.
size_t SizeOf(int r) {
    static const size_t kSizes[] = {2, 10, 11, 64, 333, 1500};
    return kSizes[r % (sizeof(kSizes) / sizeof(kSizes[0]))];
}

// One worker: every operation's result and data checked, and a known
// payload dumped to the trace each round.
void Work(int t, int nHandle, int* pFailures) {
    for (int r = 0; r < kRounds; ++r) {
        std::vector<uint8_t> data = Pattern(t, r, SizeOf(r));
        std::vector<uint8_t> back(data.size());
        uint32_t addr = kBase + static_cast<uint32_t>(t) * 0x10000;
        unsigned int n = static_cast<unsigned int>(data.size());
        bool ok = TqUSB_MemoryWrite(nHandle, addr, n, data.data()) == 1 &&
                  TqUSB_MemoryRead(nHandle, addr, n, back.data()) == 1 && back == data;
        ok = ok && TqUSB_Cfg_DeviceTimeOutSet(nHandle, 10 + r % 5) == 1;
        std::vector<uint8_t> copy = data;
        // A vendor set-data: a service bracket, and a dump of the buffer.
        ok = ok && TqUSB_VenderCmd_SetData(nHandle, static_cast<unsigned char>(0x40 + t),
                                           copy.data(), n) == 1;
        DumpData(data.data(), n);
        if (!ok) {
            ++*pFailures;
        }
    }
}

struct Dump {
    std::vector<uint8_t> bytes;
};

// Splits the trace into lines and dump blocks; a line that is neither a
// well-formed trace line nor part of a well-formed block is a failure.
void Parse(const std::string& text, std::vector<std::string>* pLines, std::vector<Dump>* pDumps) {
    static const std::regex kLine(R"(^[0-9]+\.000 : \t*[^\t].*$)");
    static const std::regex kHeader(R"(^={42} Bytes = ([0-9]+)$)");
    static const std::regex kByteLine(R"(^(0x[0-9a-f]{2} ){1,10}$)");
    const std::string kFooter(42, '=');
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, kHeader)) {
            size_t nBytes = std::stoul(m[1]);
            Dump d;
            while (d.bytes.size() < nBytes) {
                ASSERT_TRUE(std::getline(in, line)) << "a dump block ends early";
                ASSERT_TRUE(std::regex_match(line, kByteLine)) << "in a dump block: " << line;
                size_t nLine = line.size() / 5;
                ASSERT_EQ(nLine, std::min<size_t>(10, nBytes - d.bytes.size())) << line;
                for (size_t i = 0; i < nLine; ++i) {
                    d.bytes.push_back(
                        static_cast<uint8_t>(std::stoul(line.substr(i * 5 + 2, 2), nullptr, 16)));
                }
            }
            ASSERT_TRUE(std::getline(in, line));
            ASSERT_EQ(line, kFooter) << "a dump block without its footer";
            pDumps->push_back(d);
        } else {
            ASSERT_TRUE(std::regex_match(line, kLine)) << "not a whole trace line: " << line;
            pLines->push_back(line);
        }
    }
}

TEST(TraceThreads, TwoThreadsOnTwoHandlesKeepEveryRecordWhole) {
    ASSERT_TRUE(tqsim::Control::Available()) << "this test runs under tqusb-sim";
    tqsim::Control sim;
    sim.LoadScenario("device sg0\ndevice sg1\n", "two devices");
    WriteFile(ConfPath(), "DebugLevel 2\n");
    unlink(TracePath().c_str());
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    ASSERT_EQ(WriteDbgLog, 1);
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    ASSERT_EQ(TqUSB_ConnectToDevice(2), 1);
    WriteFile(TracePath(), "");

    int failures[kThreads] = {};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back(Work, t, t + 1, &failures[t]);
    }
    for (std::thread& w : workers) {
        w.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    EXPECT_EQ(fpDbg, nullptr);

    std::vector<std::string> lines;
    std::vector<Dump> dumps;
    Parse(ReadFile(TracePath()), &lines, &dumps);
    if (HasFatalFailure()) {
        return;
    }
    // Each round dumps twice: set-data's dump of its buffer, and ours.
    // Both carry the round's payload, so every block must be one of them.
    ASSERT_EQ(dumps.size(), static_cast<size_t>(kThreads * kRounds * 2));
    int seen[kThreads][kRounds] = {};
    for (const Dump& d : dumps) {
        ASSERT_GE(d.bytes.size(), 2u);
        int t = d.bytes[0];
        int r = d.bytes[1];
        ASSERT_LT(t, kThreads);
        ASSERT_LT(r, kRounds);
        EXPECT_EQ(d.bytes, Pattern(t, r, SizeOf(r))) << "thread " << t << " round " << r;
        ++seen[t][r];
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int r = 0; r < kRounds; ++r) {
            EXPECT_EQ(seen[t][r], 2) << "thread " << t << " round " << r;
        }
    }
    // The public operations' exit lines, every one of them.
    size_t nExits = 0;
    for (const std::string& l : lines) {
        if (l.find("<= VenderCmd_SetData = 1") != std::string::npos) {
            ++nExits;
        }
    }
    EXPECT_EQ(nExits, static_cast<size_t>(kThreads * kRounds));
}

// ---- processes of both word sizes on one trace file ----

struct Writer {
    pid_t pid = -1;
    int start_fd = -1;
};

Writer StartWriter(const std::string& program, int id, int records) {
    int fds[2];
    Writer w;
    if (pipe(fds) != 0) {
        return w;
    }
    std::string sid = std::to_string(id);
    std::string srecords = std::to_string(records);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        execl(program.c_str(), program.c_str(), sid.c_str(), srecords.c_str(), nullptr);
        _exit(127);
    }
    close(fds[0]);
    w.pid = pid;
    w.start_fd = fds[1];
    return w;
}

TEST(TraceProcesses, BothWordSizesAppendWholeRecordsToOneFile) {
    ASSERT_TRUE(tqsim::Control::Available()) << "this test runs under tqusb-sim";
    tqsim::Control sim;
    WriteFile(ConfPath(), "DebugLevel 2\n");
    WriteFile(TracePath(), "");
    std::vector<std::string> programs = {TQUSB_OWN_TRACE_WRITER, TQUSB_OWN_TRACE_WRITER};
    if (access(TQUSB_OTHER_TRACE_WRITER, X_OK) == 0) {
        programs.push_back(TQUSB_OTHER_TRACE_WRITER);
        programs.push_back(TQUSB_OTHER_TRACE_WRITER);
    } else {
        std::printf("the other word size is not built (%s): this word size only\n",
                    TQUSB_OTHER_TRACE_WRITER);
    }
    constexpr int kRecords = 36;
    std::vector<Writer> writers;
    for (size_t i = 0; i < programs.size(); ++i) {
        writers.push_back(StartWriter(programs[i], static_cast<int>(i), kRecords));
        ASSERT_GT(writers.back().pid, 0);
    }
    for (Writer& w : writers) {
        ASSERT_EQ(write(w.start_fd, "g", 1), 1);
        close(w.start_fd);
    }
    for (size_t i = 0; i < writers.size(); ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(writers[i].pid, &status, 0), writers[i].pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << programs[i] << " ended with status " << status;
    }

    std::vector<std::string> lines;
    std::vector<Dump> dumps;
    Parse(ReadFile(TracePath()), &lines, &dumps);
    if (HasFatalFailure()) {
        return;
    }
    const size_t n = writers.size();
    std::vector<std::vector<int>> seen_lines(n, std::vector<int>(kRecords));
    std::vector<std::vector<int>> seen_dumps(n, std::vector<int>(kRecords));
    static const std::regex kRecord(
        R"(^[0-9]+\.000 : \t*writer ([0-9]+) record ([0-9]+) ([a-z]+)$)");
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, kRecord)) << l.substr(0, 200);
        size_t id = std::stoul(m[1]);
        int seq = std::stoi(m[2]);
        ASSERT_LT(id, n);
        ASSERT_LT(seq, kRecords);
        EXPECT_EQ(m[3].str(), tracerec::Filler(static_cast<int>(id), seq));
        ++seen_lines[id][seq];
    }
    for (const Dump& d : dumps) {
        ASSERT_GE(d.bytes.size(), 3u);
        size_t id = d.bytes[0];
        int seq = d.bytes[1] | d.bytes[2] << 8;
        ASSERT_LT(id, n);
        ASSERT_LT(seq, kRecords);
        EXPECT_TRUE(d.bytes == tracerec::DumpPayload(static_cast<int>(id), seq))
            << "writer " << id << " record " << seq;
        ++seen_dumps[id][seq];
    }
    for (size_t id = 0; id < n; ++id) {
        for (int seq = 0; seq < kRecords; ++seq) {
            EXPECT_EQ(seen_lines[id][seq], 1) << "line of writer " << id << " record " << seq;
            EXPECT_EQ(seen_dumps[id][seq], 1) << "dump of writer " << id << " record " << seq;
        }
    }
}

}  // namespace
