// SPDX-License-Identifier: MIT
// Unload: the 26 objects are destroyed in reverse slot order, each closing
// its semaphore and its node. The semaphore names stay, so that processes
// that connect later share the semaphore with those still running. Observed in a child
// process that loads the library at run time (tqusb_core_unload_child).
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "support.h"

namespace core {
namespace {

struct Child {
    int status = -1;
    std::vector<std::string> lines;
};

Child RunChild(const char* mode) {
    Child out;
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        return out;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        execl(TQUSB_UNLOAD_CHILD, TQUSB_UNLOAD_CHILD, TQUSB_LIBRARY, mode,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    waitpid(pid, &out.status, 0);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.lines.push_back(line);
    }
    return out;
}

class UnloadTest : public CoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnloadTest, ReverseSlotOrder) {
    std::string scenario;
    for (int sg = 0; sg < 8; ++sg) {
        scenario += "device sg" + std::to_string(sg) + "\n";
    }
    Load(scenario);
    Child child = RunChild(GetParam());
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
        << "status " << child.status;
    // slot 3, slot 7, armed, six calls (, done)
    ASSERT_GE(child.lines.size(), 3u);
    std::string fd3, sem3, fd7, sem7;
    auto field = [](const std::string& line, const std::string& key) {
        size_t at = line.find(key + "=");
        size_t end = line.find(' ', at);
        return line.substr(at + key.size() + 1, end == std::string::npos
                                                    ? std::string::npos
                                                    : end - at - key.size() - 1);
    };
    ASSERT_EQ(child.lines[0].rfind("slot 3 ", 0), 0u) << child.lines[0];
    ASSERT_EQ(child.lines[1].rfind("slot 7 ", 0), 0u) << child.lines[1];
    EXPECT_EQ(field(child.lines[0], "name"), "TQUSB_EVENT_C");
    EXPECT_EQ(field(child.lines[1], "name"),
              std::string(GetParam()) == "nosem" ? "" : "TQUSB_EVENT_G");
    fd3 = field(child.lines[0], "fd");
    sem3 = field(child.lines[0], "sem");
    fd7 = field(child.lines[1], "fd");
    sem7 = field(child.lines[1], "sem");
    std::vector<std::string> calls(child.lines.begin() + 2, child.lines.end());
    const std::string mode = GetParam();
    std::vector<std::string> expect = {"armed"};
    if (mode == "nosem") {
        // A slot with a descriptor and no semaphore only closes its descriptor.
        EXPECT_EQ(sem7, "-1");
        expect.push_back("close " + fd7);
    } else {
        expect.insert(expect.end(), {"close " + sem7, "close " + fd7});
    }
    expect.insert(expect.end(), {"close " + sem3, "close " + fd3});
    if (mode != "exit") {
        expect.push_back("done");
    }
    EXPECT_EQ(calls, expect);
    // The names stay, free, for every process of the run.
    EXPECT_EQ(tqsim::Control::SemaphoreValue(3), 1);
    EXPECT_EQ(tqsim::Control::SemaphoreValue(7), mode == "nosem" ? -1 : 1);
}

INSTANTIATE_TEST_SUITE_P(Core, UnloadTest, ::testing::Values("dlclose", "exit", "nosem"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
}  // namespace core
