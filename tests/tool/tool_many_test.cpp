// SPDX-License-Identifier: MIT
// tqusb on many devices at once, and tqusb wait, against simulated devices
// (sg0, sg2, sg3 and sg4 unless a case loads its own scenario): which
// devices a selector names and the files a placeholder makes, a device that
// fails beside devices that must not notice, Ctrl-C in the middle, and
// devices that arrive, leave, and become usable late.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tool_run.h"
#include "tqsim_control.h"
#include "whole_file.h"  // tests/support

namespace {

using tooltest::Json;
using tooltest::ParseJson;
using tooltest::RunOptions;
using tooltest::RunResult;
using tooltest::RunTool;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

std::string Scratch(const std::string& name) {
    return tqsim::Control::RunDir() + "/" + name;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The lines of `text` that are JSON objects, parsed.
std::vector<Json> JsonLines(const std::string& text) {
    std::vector<Json> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        Json j;
        std::string error;
        EXPECT_TRUE(ParseJson(line, &j, &error)) << error << ": " << line;
        out.push_back(j);
    }
    return out;
}

// The summary's status of each node, from the last line of --json output.
std::map<std::string, int> SummaryStatus(const RunResult& r) {
    std::map<std::string, int> status;
    std::vector<Json> lines = JsonLines(r.out);
    if (lines.empty()) return status;
    const Json& s = lines.back();
    EXPECT_EQ(s["command"].string, "summary") << r.out;
    for (const Json& d : s["results"].array) {
        status[d["node"].string] = static_cast<int>(d["status"].number);
    }
    return status;
}

class Many : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(tqsim::Control::Available()) << "run under tqusb-sim"; }
    tqsim::Control sim;
};

// ---------------------------------------------------------------- selectors

struct SelectorCase {
    const char* name;
    std::vector<std::string> selectors;  // the options before the command
    std::vector<int> nodes;              // the devices the command runs on
};

// The devices of the fixture: sg index, serial, USB path, handle.
struct Known {
    int sg;
    const char* serial;
    const char* usb;
    int handle;
};
const Known kKnown[] = {{0, "TQ0000000001", "1-1", 1},
                        {2, "TQ0000000003", "3-1", 2},
                        {3, "TQ0000000004", "4-1", 3},
                        {4, "TQ0000000005", "5-1", 4}};

const SelectorCase kSelectorCases[] = {
    {"All", {"-d", "all"}, {0, 2, 3, 4}},
    {"CommaList", {"-d", "sg0,serial:TQ0000000004"}, {0, 3}},
    {"RepeatedWithUsbPathAndHandle", {"-d", "usb:3-1", "-d", "4"}, {2, 4}},
    {"LinkAndNodeOfOneDevice", {"-d", "/dev/tqusb/by-serial/TQ0000000005,sg4"}, {4}},
    {"LongFormAndJobs", {"--device=sg3,/dev/tqusb/by-path/1-1", "--jobs", "1"}, {0, 3}},
    {"AllAndOneOfThem", {"-d", "all", "-d", "sg2"}, {0, 2, 3, 4}},
};

class Selectors : public Many, public ::testing::WithParamInterface<SelectorCase> {};

// Every device named gets its own dump, named by its placeholders, with
// its own memory in it; no other device is touched.
TEST_P(Selectors, NameTheDevicesAndTheirFiles) {
    const SelectorCase& c = GetParam();
    for (const Known& k : kKnown) sim.WriteMemory(k.sg, 0x100, Pattern(64, k.sg + 1));
    std::vector<std::string> argv = c.selectors;
    const std::string pattern = Scratch("{node}_{serial}_{usbpath}_{handle}.bin");
    for (const char* w : {"read", "0x100", "64", "-o"}) argv.push_back(w);
    argv.push_back(pattern);
    sim.ClearLog();
    RunResult r = RunTool(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<int> touched;
    for (const tqsim::LogEntry& e : sim.Log()) {
        if (e.kind == tqsim::CommandKind::kMemRead) touched.insert(e.sg);
    }
    EXPECT_EQ(touched, std::set<int>(c.nodes.begin(), c.nodes.end()));
    for (const Known& k : kKnown) {
        SCOPED_TRACE(k.sg);
        const std::string file = Scratch("sg" + std::to_string(k.sg) + "_" + k.serial + "_" +
                                         k.usb + "_" + std::to_string(k.handle) + ".bin");
        bool named = std::find(c.nodes.begin(), c.nodes.end(), k.sg) != c.nodes.end();
        ASSERT_EQ(Exists(file), named) << file;
        if (named) {
            std::vector<uint8_t> want = Pattern(64, k.sg + 1);
            EXPECT_EQ(tqtest::ReadFile(file), std::string(want.begin(), want.end()));
            EXPECT_NE(
                r.out.find("  /dev/sg" + std::to_string(k.sg) + " (serial " + k.serial + "): ok\n"),
                std::string::npos)
                << r.out;
        }
        unlink(file.c_str());
    }
    EXPECT_NE(r.out.find("read on " + std::to_string(c.nodes.size()) + " device"),
              std::string::npos)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, Selectors, ::testing::ValuesIn(kSelectorCases),
                         [](const ::testing::TestParamInfo<SelectorCase>& i) {
                             return std::string(i.param.name);
                         });

// What cannot work on several devices is refused before anything is sent.
TEST_F(Many, RefusesWhatCannotWorkOnSeveralDevices) {
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    const Case cases[] = {
        {{"-d", "all", "read", "0", "4", "-o", "one.bin"},
         "tqusb: -o one.bin would be one file for 4 devices; put {serial}, {node}, {usbpath} or "
         "{handle} in its name; see 'tqusb read --help'"},
        {{"-d", "all", "read", "0", "4", "--raw"},
         "tqusb: --raw puts the bytes of 4 devices into one stream; give -o FILE with {serial} or "
         "{node} in its name; see 'tqusb read --help'"},
        {{"-d", "sg0,", "read", "0", "4"},
         "tqusb: bad device 'sg0,': an empty name in the list; see 'tqusb read --help'"},
        {{"-d", "sg0,sg2", "list"},
         "tqusb: 'list' takes one device; -d all, a list or a second -d name several; see "
         "'tqusb list --help'"},
        {{"-d", "all,sg9", "read", "0", "4"}, "tqusb: no device /dev/sg9; see 'tqusb list'"},
        {{"--jobs", "0", "-d", "all", "read", "0", "4"},
         "tqusb: bad number of jobs '0': use 1 to 26; see 'tqusb read --help'"},
        {{"wait", "--count", "27"}, "tqusb: bad count '27': use 1 to 26; see 'tqusb wait --help'"},
        // Read once for all, an endless input is refused as for one device,
        // never cut short and written as if whole.
        {{"-d", "all", "write", "0", "-i", "/dev/zero"},
         "tqusb: input file /dev/zero has more than 268435456 bytes; data that is not in a file is "
         "held in memory, at most 268435456 (256M); write larger images from a file with -i FILE; "
         "nothing was sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[2]);
        sim.ClearLog();
        RunResult r = RunTool(c.argv);
        EXPECT_EQ(r.status, c.message.find("no device") != std::string::npos ? 3 : 2);
        EXPECT_EQ(r.err, c.message + "\n");
        for (const tqsim::LogEntry& e : sim.Log()) {
            EXPECT_EQ(e.kind, tqsim::CommandKind::kTag) << "only the enumeration may ask";
        }
    }
}

// ---------------------------------------------------------------- isolation

// One device refuses its writes, one hangs past its time-out, one is
// unplugged in the middle: each is named with its own status, and the
// others get every byte, from one reading of the input.
TEST_F(Many, OneFailingDeviceLeavesTheOthersWhole) {
    sim.LoadScenario(
        "device sg0\ndevice sg2\ndevice sg3\ndevice sg4\ndevice sg5\n"
        "fault sg2 check=7/27/00 on=memwrite after=2\n"
        "fault sg3 delay=4000000 on=memwrite after=3 count=1\n"
        "fault sg4 unplug=forever on=memwrite after=5 count=1\n");
    const std::vector<uint8_t> image = Pattern(1 << 20, 7);
    RunOptions feed;
    feed.stdin_data.assign(image.begin(), image.end());
    RunResult r = RunTool({"--timeout", "1", "-d", "all", "--json", "write", "0x10000"}, feed);
    EXPECT_EQ(r.status, 8) << r.err;
    std::map<std::string, int> status = SummaryStatus(r);
    const std::map<std::string, int> expected = {
        {"/dev/sg0", 0}, {"/dev/sg2", 1}, {"/dev/sg3", 1}, {"/dev/sg4", 5}, {"/dev/sg5", 0}};
    EXPECT_EQ(status, expected) << r.out << r.err;
    for (int sg : {0, 5}) {
        SCOPED_TRACE(sg);
        EXPECT_TRUE(sim.ReadMemory(sg, 0x10000, image.size()) == image);
        tqsim::DeviceState s = sim.State(sg);
        EXPECT_FALSE(s.lock_held);
        EXPECT_EQ(s.counters.violations, 0u) << s.last_violation;
    }
    // Every failure is said with its device in front.
    for (const char* node : {"sg2: tqusb: ", "sg3: tqusb: ", "sg4: tqusb: "}) {
        EXPECT_NE(r.err.find(node), std::string::npos) << r.err;
    }
    std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;  // five devices, then the summary
    EXPECT_EQ(lines.back()["ok"].number, 2);
    EXPECT_EQ(lines.back()["failed"].number, 3);
    EXPECT_EQ(lines.back()["status"].number, 8);
}

// Ctrl-C in the middle: every worker ends its service (the devices are
// free at once for the next command), the run reports the signal, and no
// -o file is left, whole or in part.
TEST_F(Many, CtrlCEndsEveryDevicesServiceCleanly) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
    };
    const Case cases[] = {
        {"Write", {"write", "0", "-i", Scratch("image.bin")}},
        {"Read", {"read", "0", "2M", "-o", Scratch("dump-{node}.bin")}},
    };
    const std::vector<uint8_t> image = Pattern(2 << 20, 3);
    tqtest::WriteFile(Scratch("image.bin"), std::string(image.begin(), image.end()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearFaults();
        for (int sg : {0, 2, 3, 4}) {
            sim.AddFault("sg" + std::to_string(sg) + " delay=40000 on=memread,memwrite");
        }
        std::vector<std::string> argv = {"-v", "-d", "all"};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        RunOptions o;
        o.interrupt_when = "sg4: tqusb: using /dev/sg4";
        RunResult r = RunTool(argv, o);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_NE(r.out.find("0 ok, 4 failed"), std::string::npos) << r.out;
        sim.ClearFaults();
        for (int sg : {0, 2, 3, 4}) {
            SCOPED_TRACE(sg);
            EXPECT_FALSE(sim.State(sg).lock_held);
            EXPECT_FALSE(Exists(Scratch("dump-sg" + std::to_string(sg) + ".bin")));
        }
        DIR* dir = opendir(tqsim::Control::RunDir().c_str());
        ASSERT_NE(dir, nullptr);
        while (dirent* e = readdir(dir)) {
            EXPECT_EQ(std::string(e->d_name).find("dump-"), std::string::npos) << e->d_name;
        }
        closedir(dir);
        RunResult next = RunTool({"-d", "all", "vget", "0x10", "4"});
        EXPECT_EQ(next.status, 0) << next.err;
    }
}

// ---------------------------------------------------------------- wait

struct WaitCase {
    const char* name;
    const char* scenario;
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;  // what standard error starts with ("" for nothing)
};

const WaitCase kWaitCases[] = {
    {"Arrivals",
     "device sg0\nat 0.3 plug sg3\nat 0.6 plug sg5 foreign\n",
     {"wait", "-d", "all", "--count", "2", "--timeout", "20"},
     0,
     "/dev/sg0 (serial TQ0000000001, USB path 1-1) ready\n"
     "/dev/sg3 (serial TQ0000000004, USB path 4-1) ready\n",
     ""},
    {"ByListEachOnce",
     "device sg0\nat 0.2 plug sg3 serial=LATE\n",
     {"-d", "serial:LATE,sg0", "wait", "--timeout", "20"},
     0,
     "/dev/sg0 (serial TQ0000000001, USB path 1-1) ready\n"
     "/dev/sg3 (serial LATE, USB path 4-1) ready\n",
     ""},
    {"UdevLate",
     "device sg0 udev_db_delay=600\n",
     {"-d", "sg0", "--json", "wait", "--timeout", "20"},
     0,
     "{\"command\":\"wait\",\"event\":\"ready\",\"node\":\"/dev/sg0\",\"sg\":0,\"serial\":"
     "\"TQ0000000001\",\"usb_path\":\"1-1\"}\n",
     ""},
    {"PermissionLate",
     "device sg0 unopenable=1\nat 0.5 set sg0 unopenable=0\n",
     {"-d", "sg0", "wait", "--timeout", "20"},
     0,
     "/dev/sg0 (serial TQ0000000001, USB path 1-1) ready\n",
     ""},
    {"Departure",
     "device sg0\ndevice sg3\nat 0.3 unplug sg3\n",
     {"-d", "serial:TQ0000000004", "wait", "--gone", "--timeout", "20"},
     0,
     "/dev/sg3 gone\n",
     ""},
    {"TimeOutSaysWhatItSaw",
     "device sg0\ndevice sg2 unopenable=1\n",
     {"wait", "--count", "2", "--timeout", "1"},
     3,
     "/dev/sg0 (serial TQ0000000001, USB path 1-1) ready\n",
     "tqusb: wait timed out after 1 s: 1 of 2 devices ready; /dev/sg2 (serial TQ0000000003, "
     "USB path 3-1) is not usable: cannot open: Permission denied\n"},
    {"NoUdevEntryWhereUdevRuns",
     "device sg0 udev_db=0\n",
     {"wait", "--timeout", "1"},
     3,
     "",
     "tqusb: wait timed out after 1 s: 0 of 1 device ready; /dev/sg0 (serial TQ0000000001, USB "
     "path 1-1) is not usable: udev has not finished with it (no /run/udev/data/c21:0)\n"},
    {"NoUdevAtAll",
     "host udev=0\ndevice sg0 udev_db=0\n",
     {"wait", "--timeout", "5"},
     0,
     "/dev/sg0 (serial TQ0000000001, USB path 1-1) ready\n",
     ""},
};

class Wait : public Many, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(Wait, SeesDevicesComeAndGo) {
    const WaitCase& c = GetParam();
    sim.LoadScenario(c.scenario);
    RunResult r = RunTool(c.argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Table, Wait, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& i) {
                             return std::string(i.param.name);
                         });

// No spin: while it waits, a node that answered as a device of another
// kind (a refusal of the vendor opcode) is asked once, and one that cannot
// be opened yet is looked at again only by a bounded retry.
TEST_F(Many, WaitAsksANodeOfAnotherKindOnce) {
    sim.LoadScenario("device sg0\ndevice sg1 foreign\ndevice sg2 foreign tag=MSDC\n");
    sim.ClearLog();
    RunResult r = RunTool({"wait", "--count", "2", "--timeout", "2"});
    EXPECT_EQ(r.status, 3) << r.err;
    std::map<int, int> asked;
    for (const tqsim::LogEntry& e : sim.Log()) {
        if (e.kind == tqsim::CommandKind::kTag) ++asked[e.sg];
    }
    EXPECT_EQ(asked[0], 1);
    EXPECT_EQ(asked[1], 1) << "the refusing node was asked again";
    EXPECT_EQ(asked[2], 1) << "the node with another tag was asked again";
}

// A reset's re-enumeration, as a line waits it out: gone, then back at
// another index, found again by its udev link, which followed it.
TEST_F(Many, GoneThenBackElsewhereByItsLink) {
    sim.LoadScenario("device sg0 serial=BOARD\nat 0.3 unplug sg0 back=500 return_as=sg6\n");
    const std::string link = "/dev/tqusb/by-serial/BOARD";
    RunResult gone = RunTool({"-d", link, "wait", "--gone", "--timeout", "20"});
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_EQ(gone.out, "/dev/sg0 gone\n");
    RunResult back = RunTool({"-d", link, "wait", "--timeout", "20"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "/dev/sg6 (serial BOARD, USB path 1-1) ready\n");
    RunResult use = RunTool({"-d", link, "vget", "0x10", "4", "--hex"});
    EXPECT_EQ(use.status, 0) << use.err;
}

// --progress: in a log (not a terminal), plain lines that a log keeps, with
// the device in front when there are several; none by default or with
// never. The interval is shortened for the test through the variable a
// parent sets for its workers.
TEST_F(Many, ProgressLinesForALog) {
    setenv("TQUSB_PROGRESS_INTERVAL_MS", "50", 1);
    tqtest::WriteFile(Scratch("one.bin"), std::string(1 << 20, 'x'));
    struct Case {
        std::vector<std::string> argv;
        std::string line;  // what every progress line starts with; "" for none
    };
    const Case cases[] = {
        {{"--progress=always", "write", "0", "-i", Scratch("one.bin")}, "tqusb: progress: write "},
        {{"--progress", "always", "-d", "sg0,sg2", "write", "0", "-i", Scratch("one.bin")},
         "sg0: tqusb: progress: write "},
        {{"--progress=never", "write", "0", "-i", Scratch("one.bin")}, ""},
        {{"write", "0", "-i", Scratch("one.bin")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[1]);
        sim.ClearFaults();
        for (int sg : {0, 2}) sim.AddFault("sg" + std::to_string(sg) + " delay=40000 on=memwrite");
        RunResult r = RunTool(c.argv);
        EXPECT_EQ(r.status, 0) << r.err;
        size_t lines = 0;
        for (size_t at = r.err.find("progress: "); at != std::string::npos;
             at = r.err.find("progress: ", at + 1)) {
            ++lines;
        }
        if (c.line.empty()) {
            EXPECT_EQ(lines, 0u) << r.err;
            continue;
        }
        EXPECT_GE(lines, 2u) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" 100% "), std::string::npos) << "the last line says it is done";
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no line is redrawn in a log";
    }
}

// ---------------------------------------------------------------- checked writes

// Memory commands of `kind` per address, from the log.
std::map<uint32_t, int> PiecesSent(tqsim::Control& sim, tqsim::CommandKind kind) {
    std::map<uint32_t, int> n;
    for (const tqsim::LogEntry& e : sim.Log()) {
        if (e.kind != kind || e.cdb.size() < 6) continue;
        uint32_t at = static_cast<uint32_t>(e.cdb[2]) << 24 |
                      static_cast<uint32_t>(e.cdb[3]) << 16 | static_cast<uint32_t>(e.cdb[4]) << 8 |
                      e.cdb[5];
        ++n[at];
    }
    return n;
}

// A delay runs past a 1 s time-out by far: the simulator's time-out fires
// up to 1.9 s late, as the kernel's does.
struct RetryCase {
    const char* name;
    const char* fault;  // on sg0; the third piece (0x20000) is the one it hits
    std::vector<std::string> argv;
    int status;
    int sends_of_hit_piece;  // commands of that kind at 0x20000
    std::string err;         // what standard error holds
};

const RetryCase kRetryCases[] = {
    {"Busy",
     "status=0x08 on=memwrite after=2 count=2",
     {"write", "0", "--retries", "2", "--verify"},
     0,
     3,
     ""},
    {"UnitAttentionAfterAReset",
     "check=6/29/00 on=memwrite after=2 count=1",
     {"write", "0", "--retries", "1"},
     0,
     2,
     ""},
    {"TimeOut",
     "delay=5000000 on=memwrite after=2 count=1",
     {"--timeout", "1", "write", "0", "--retries", "1"},
     0,
     2,
     ""},
    {"BusyLongerThanTheRetries",
     "status=0x08 on=memwrite after=2 count=3",
     {"write", "0", "--retries", "2"},
     1,
     3,
     "BUSY"},
    {"RefusalIsNotRetried",
     "check=5/24/00 on=memwrite after=2 count=1",
     {"write", "0", "--retries", "3"},
     1,
     1,
     "ILLEGAL REQUEST"},
    {"TransportErrorIsNotRetried",
     "host_status=0x07 on=memwrite after=2 count=1",
     {"write", "0", "--retries", "3"},
     1,
     1,
     "DID_ERROR"},
    {"WithoutRetriesNothingIsRetried",
     "status=0x08 on=memwrite after=2 count=1",
     {"write", "0"},
     1,
     1,
     "BUSY"},
    {"ReadBusy",
     "status=0x08 on=memread after=2 count=1",
     {"read", "0", "256K", "--retries", "1"},
     0,
     2,
     ""},
    {"MismatchIsNeverRetried",
     "flip=5 on=memread after=2 count=1",
     {"write", "0", "--retries", "3", "--verify"},
     1,
     1,
     "tqusb: verify of the write of 262144 bytes at 0x00000000 failed: the device holds 0x"},
};

class Retries : public Many, public ::testing::WithParamInterface<RetryCase> {};

// What --retries sends again and what not, and --verify's verdict; every
// byte that was reported as written is on the device.
TEST_P(Retries, OnlyTransientFailuresAreSentAgain) {
    const RetryCase& c = GetParam();
    sim.LoadScenario(std::string("device sg0\nfault sg0 ") + c.fault + "\n");
    const std::vector<uint8_t> image = Pattern(256 << 10, 11);
    sim.WriteMemory(0, 0, image);  // for the read; a write writes the same
    RunOptions feed;
    const bool write = std::find(c.argv.begin(), c.argv.end(), "write") != c.argv.end();
    if (write) feed.stdin_data.assign(image.begin(), image.end());
    sim.ClearLog();
    RunResult r = RunTool(c.argv, feed);
    EXPECT_EQ(r.status, c.status) << r.err;
    const bool verify = std::find(c.argv.begin(), c.argv.end(), "--verify") != c.argv.end();
    std::map<uint32_t, int> sent =
        PiecesSent(sim, write && !(verify && c.status == 1 && c.err.rfind("tqusb: verify", 0) == 0)
                            ? tqsim::CommandKind::kMemWrite
                            : tqsim::CommandKind::kMemRead);
    EXPECT_EQ(sent[0x20000], c.sends_of_hit_piece);
    if (write) {
        // Each piece goes once, but the one that was retried; never one
        // after it when it failed.
        std::map<uint32_t, int> writes = PiecesSent(sim, tqsim::CommandKind::kMemWrite);
        for (const auto& w : writes) {
            if (w.first != 0x20000) {
                EXPECT_EQ(w.second, 1) << std::hex << w.first;
            }
        }
        EXPECT_EQ(writes.count(0x30000), c.status == 0 || c.err.rfind("tqusb: verify", 0) == 0)
            << "a piece after a failed one was sent";
    } else if (c.status == 0) {
        EXPECT_EQ(r.out, std::string(image.begin(), image.end()));
    }
    if (c.status == 0) {
        EXPECT_TRUE(sim.ReadMemory(0, 0, image.size()) == image);
    }
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Retries, ::testing::ValuesIn(kRetryCases),
                         [](const ::testing::TestParamInfo<RetryCase>& i) {
                             return std::string(i.param.name);
                         });

// The first difference, by its address: byte 5 of the third read command
// (the library cuts the read-back into 64K commands from its start).
TEST_F(Many, VerifyNamesTheFirstDifference) {
    sim.LoadScenario("device sg0\nfault sg0 flip=5 on=memread after=2 count=1\n");
    RunOptions feed;
    const std::vector<uint8_t> image = Pattern(256 << 10, 5);
    feed.stdin_data.assign(image.begin(), image.end());
    RunResult r = RunTool({"write", "0x1000", "--verify"}, feed);
    EXPECT_EQ(r.status, 1);
    char want[256];
    std::snprintf(
        want, sizeof want,
        "tqusb: verify of the write of 262144 bytes at 0x00001000 failed: the device holds "
        "0x%02x where the input has 0x%02x at 0x00021005, the first difference; every "
        "command of the write reported success\n",
        image[0x20005] ^ 0xFF, image[0x20005]);
    EXPECT_EQ(r.err, want);
    EXPECT_TRUE(sim.ReadMemory(0, 0x1000, image.size()) == image) << "the write itself was whole";
}

// An image larger than what is held in memory streams from its file.
TEST_F(Many, AWriteStreamsFromItsFile) {
    const std::string file = Scratch("big.bin");
    const std::vector<uint8_t> image = Pattern((3 << 20) + 17, 9);
    tqtest::WriteFile(file, std::string(image.begin(), image.end()));
    RunResult r = RunTool({"-d", "sg0,sg2", "write", "0x7ffff", "-i", file, "--verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (int sg : {0, 2}) EXPECT_TRUE(sim.ReadMemory(sg, 0x7ffff, image.size()) == image) << sg;
    EXPECT_NE(r.out.find("sg0: wrote 3145745 bytes at 0x0007ffff, verified\n"), std::string::npos)
        << r.out;
}

}  // namespace
