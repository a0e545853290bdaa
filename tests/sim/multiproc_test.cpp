// SPDX-License-Identifier: MIT
// Several processes on one simulated device: descriptors inherited by
// fork and exec, 32-bit and 64-bit clients side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "sg_helpers.h"
#include "timing.h"  // tests/support
#include "tqsim_control.h"

using namespace sgtest;
using tqtest::MillisecondsSince;

namespace {

// Runs a command line and returns its standard output; `status` gets the
// exit status.
std::string Shell(const std::string& command, int* status) {
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

const std::string kClient32 = TQSIM_CLIENT32;
const std::string kClient64 = TQSIM_CLIENT64;

TEST(MultiProcess, ForkedChildUsesTheInheritedDescriptor) {
    tqsim::Control sim;
    int fd = OpenSg(0);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> word = {0xDE, 0xAD, 0xBE, 0xEF};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Both processes send on the same descriptor at the same time; each
        // must get its own answers.
        bool ok = true;
        for (int i = 0; i < 300 && ok; ++i) ok = Tag(In(fd, TagQuery(), 4)) == "TQMB";
        ok = ok && Send(fd, Vendor(0xC4, 0x2000, 4), SG_DXFER_TO_DEV, 4, word).rc == 0;
        _exit(ok ? 0 : 1);
    }
    int bad = 0;
    for (int i = 0; i < 300; ++i) {
        Result r = In(fd, Vendor(0xC3, 0x1000, 8), 8);
        if (r.rc != 0 || r.hdr.status != 0 || r.data != std::vector<uint8_t>(8, 0)) ++bad;
    }
    EXPECT_EQ(bad, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(In(fd, Vendor(0xC3, 0x2000, 4), 4).data, word);
    std::set<uint32_t> pids;
    for (const auto& e : sim.Log()) pids.insert(e.pid);
    EXPECT_EQ(pids.size(), 2u);
    close(fd);
}

TEST(MultiProcess, ThirtyTwoAndSixtyFourBitClientsShareOneDevice) {
    tqsim::Control sim;
    int status = 0;
    Shell(kClient32 + " write 0 0x40 0102030405060708", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Shell(kClient64 + " read 0 0x40 8", &status), "0102030405060708\n");
    EXPECT_EQ(status, 0);
    Shell(kClient64 + " write 0 0x44 a1a2a3a4", &status);
    EXPECT_EQ(Shell(kClient32 + " read 0 0x40 8", &status), "01020304a1a2a3a4\n");
    EXPECT_EQ(sim.ReadMemory(0, 0x40, 8),
              (std::vector<uint8_t>{1, 2, 3, 4, 0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(Shell(kClient32 + " tag 0", &status), "TQMB\n");
}

// O_EXCL as the sg driver keeps it, between processes of both word sizes:
// an exclusive open fails with EBUSY (O_NONBLOCK) or waits while the node
// is open, any open does while an exclusive one holds it, and an exclusive
// open without write access is refused.
TEST(MultiProcess, ExclusiveOpensBetweenThirtyTwoAndSixtyFourBitProcesses) {
    tqsim::Control sim;
    int status = 0;
    struct Case {
        const std::string& holder;
        const char* held;  // how the holder opens
        const std::string& other;
        const char* asks;
        const char* answer;
    };
    const Case cases[] = {
        {kClient32, "plain", kClient64, "excl-nb", "EBUSY"},
        {kClient64, "excl", kClient32, "plain-nb", "EBUSY"},
        {kClient32, "excl", kClient64, "excl-nb", "EBUSY"},
        {kClient64, "plain", kClient32, "plain-nb", "open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held) + " then " + c.asks);
        FILE* holder = popen((c.holder + " open 0 " + c.held + " 600").c_str(), "r");
        ASSERT_NE(holder, nullptr);
        char line[32] = {};
        ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
        EXPECT_STREQ(line, "open\n");
        EXPECT_EQ(Shell(c.other + " open 0 " + c.asks + " 0", &status),
                  std::string(c.answer) + "\n");
        pclose(holder);
    }
    // Blocking opens wait for the holder to close.
    for (const char* asks : {"excl", "plain"}) {
        SCOPED_TRACE(asks);
        FILE* holder = popen(
            (kClient32 + " open 0 " + (asks[0] == 'e' ? "plain" : "excl") + " 500").c_str(), "r");
        ASSERT_NE(holder, nullptr);
        char line[32] = {};
        ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
        auto t0 = std::chrono::steady_clock::now();
        int flags = O_RDWR | (asks[0] == 'e' ? O_EXCL : 0);
        int fd = open("/dev/sg0", flags);
        long ms = MillisecondsSince(t0);
        EXPECT_GE(fd, 0) << strerror(errno);
        EXPECT_GE(ms, 300) << "opened while the other held the node";
        if (fd >= 0) close(fd);
        pclose(holder);
    }
    errno = 0;
    EXPECT_EQ(open("/dev/sg0", O_RDONLY | O_EXCL), -1);
    EXPECT_EQ(errno, EPERM);
    // Nothing is left held: an exclusive open succeeds at once.
    int fd = open("/dev/sg0", O_RDWR | O_EXCL | O_NONBLOCK);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0) close(fd);
}

TEST(MultiProcess, DescriptorSurvivesExecInBothWordSizes) {
    tqsim::Control sim;
    int fd = OpenSg(0);  // no O_CLOEXEC: the exec'd program inherits it
    ASSERT_GE(fd, 0);
    sim.WriteMemory(0, 0x80, {9, 8, 7, 6});
    for (const std::string& client : {kClient32, kClient64}) {
        int status = 0;
        EXPECT_EQ(Shell(client + " fdread " + std::to_string(fd) + " 0x80 4", &status),
                  "09080706\n")
            << client;
        EXPECT_EQ(status, 0);
    }
    // The parent's descriptor still works after the children used theirs.
    EXPECT_EQ(Tag(In(fd, TagQuery(), 4)), "TQMB");
    close(fd);
}

TEST(MultiProcess, ConcurrentLockersNeverHoldTheLockTogether) {
    tqsim::Control sim;
    std::vector<FILE*> procs;
    const int kRounds = 150;
    for (const std::string& client : {kClient32, kClient64, kClient32, kClient64}) {
        procs.push_back(popen((client + " lockloop 0 " + std::to_string(kRounds)).c_str(), "r"));
        ASSERT_NE(procs.back(), nullptr);
    }
    for (FILE* p : procs) EXPECT_EQ(pclose(p), 0);
    tqsim::DeviceState s = sim.State(0);
    EXPECT_EQ(s.counters.locks_granted, 4u * kRounds);
    EXPECT_EQ(s.counters.unlocks, 4u * kRounds);
    EXPECT_EQ(s.counters.violations, 0u);
    EXPECT_FALSE(s.lock_held);
}

}  // namespace
