// SPDX-License-Identifier: MIT
// Enumeration: which nodes are probed, in which order, which get handles,
// and the trace of each.
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "node_situations.h"  // tests/support
#include "process.h"          // tests/support
#include "support.h"

namespace core {
namespace {

using tqsim::CommandKind;

// One callback as it was seen. The slot's sg index is copied during the call because later scans
// rewrite the table, so reading it afterwards would not show what the callback could see.
struct Seen {
    void* context;
    int handle;
    int slot_sg;  // nSgIndex of the handle's slot when the callback ran
};
std::vector<Seen> g_seen;
// RecordMethod compares this with the number of calls recorded so far. 0xFF is well above the 26
// handles a scan can give, so by default the scan is not stopped.
unsigned char g_go_on_for = 0xFF;  // callback result: 0 after this many calls

// Has the void form that the C function takes, so it has no means of ending a scan. Handles start
// at 1 and slots at 0: handle 2 reads DeviceHandleList[1], and a handle of 0 would read before the
// table.
void RecordC(void* context, int handle) {
    g_seen.push_back({context, handle, DeviceHandleList[handle - 1].nSgIndex});
}

// The call is recorded before the comparison, so the count includes the current one. With
// g_go_on_for at 2 the first call returns 1 (1 < 2) and the second returns 0 (2 < 2 is false).
unsigned char RecordMethod(void* context, int handle) {
    RecordC(context, handle);
    return g_seen.size() < g_go_on_for ? 1 : 0;
}

class EnumerateTest : public CoreTest {
  protected:
    // g_seen and g_go_on_for are globals that outlive a test, so both are put back here. The trace
    // is cleared last, after the configuration is set, because the tests compare whole traces from
    // the first line on.
    void SetUp() override {
        CoreTest::SetUp();
        g_seen.clear();
        g_go_on_for = 0xFF;
        Configure("DebugLevel 2\n");
        ClearTrace();
    }
    // sg indexes that received a tag query, in order.
    std::vector<int> Probed() {
        std::vector<int> out;
        // Only nodes that got as far as the tag query are listed. A node that could not be opened,
        // or was refused for its driver version, is missing here although it may show in Opened().
        for (const tqsim::LogEntry& e : Commands(CommandKind::kTag)) {
            out.push_back(e.sg);
        }
        return out;
    }
    std::vector<std::pair<int, int>> UsedSlots() {
        std::vector<std::pair<int, int>> out;
        for (auto s : Slots()) {
            // A slot is in use when its handle is not 0. The sg index cannot tell, since sg0 is a
            // real device: it gives the pair {1, 0}.
            if (s.first != 0) {
                out.push_back(s);
            }
        }
        return out;
    }
};

TEST_F(EnumerateTest, OneDeviceTraceAndProbe) {
    Load("device sg0\n");
    probe::Reset();
    int context = 0;
    EXPECT_EQ(TqUSB_EnumAvailableDevice(&context, RecordC), 1);
    EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                   "=> EnumAvailableDevice",
                                   "Try open /dev/sg0",
                                   "send control to check device is TQ40517 chip",
                                   " dwTag = " + std::to_string(kTagWord),
                                   "Match ************** do call back",
                                   "<= EnumAvailableDevice = 1",
                               }));
    std::vector<tqsim::LogEntry> log = Commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(Hex(log[0].cdb), Hex(TagCdb()));
    EXPECT_EQ(log[0].dir, tqsim::Direction::kFromDevice);
    EXPECT_EQ(log[0].length, 4u);
    ASSERT_EQ(probe::SgCount(), 1u);
    const probe::SgRequest& r = probe::SgAt(0);
    EXPECT_EQ(r.interface_id, 'S');
    EXPECT_EQ(r.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(r.cmd_len, 16u);
    EXPECT_EQ(r.mx_sb_len, 32u);
    EXPECT_EQ(r.dxfer_len, 4u);
    EXPECT_EQ(r.timeout, 20000u);
    EXPECT_TRUE(r.has_sbp);
    EXPECT_EQ(r.flags, 0u);
    // Opened read-write, close-on-exec and without waiting, and closed again.
    std::vector<probe::Event> opens = NodeOpens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].oflag, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_TRUE(Closed(opens[0].fd));
    EXPECT_EQ(UsedSlots(), (std::vector<std::pair<int, int>>{{1, 0}}));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].context, &context);
    EXPECT_EQ(pExternalClass, &context);
    // No device object was touched.
    EXPECT_EQ(DeviceHandleList[0].Device.m_hDevice, -1);
}

TEST_F(EnumerateTest, AscendingSgOrder) {
    // The same two devices in both orders, then with a foreign one between them. The order must be
    // that of the numbers: sorted as text, "sg10" would come before "sg2" and the handles would be
    // swapped.
    for (const char* scenario : {"device sg10\ndevice sg2\n", "device sg2\ndevice sg10\n",
                                 "device sg10\ndevice sg7 foreign\ndevice sg2\n"}) {
        SCOPED_TRACE(scenario);
        // SetUp runs once for the whole test, not for each scenario, so the records of the
        // previous pass are dropped here.
        g_seen.clear();
        Load(scenario);
        ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, RecordC), 1);
        EXPECT_EQ(UsedSlots(), (std::vector<std::pair<int, int>>{{1, 2}, {2, 10}}));
        ASSERT_EQ(g_seen.size(), 2u);
        EXPECT_EQ(g_seen[0].handle, 1);
        EXPECT_EQ(g_seen[0].slot_sg, 2);  // the slot is filled before the callback
        EXPECT_EQ(g_seen[1].handle, 2);
        EXPECT_EQ(g_seen[1].slot_sg, 10);
        // Checked for order and not for exact content, since the third scenario also probes the
        // foreign sg7, which gets no handle.
        std::vector<int> probed = Probed();
        EXPECT_TRUE(std::is_sorted(probed.begin(), probed.end()));
    }
}

TEST_F(EnumerateTest, TwentySevenDevices) {
    std::string scenario;
    // Indexes 0, 3, ... 78, listed from the highest down. The gaps keep the slot number and the sg
    // index apart: slot 25 must hold sg75, and sg78 is the one left without a handle.
    for (int sg = 26; sg >= 0; --sg) {
        scenario += "device sg" + std::to_string(sg * 3) + "\n";
    }
    Load(scenario);
    EXPECT_EQ(TqUSB_EnumAvailableDevice(nullptr, RecordC), 1);
    ASSERT_EQ(g_seen.size(), 26u);
    for (int i = 0; i < MAX_DEVICES; ++i) {
        EXPECT_EQ(DeviceHandleList[i].nHandle, i + 1);
        EXPECT_EQ(DeviceHandleList[i].nSgIndex, i * 3);
        EXPECT_EQ(g_seen[i].handle, i + 1);
    }
    std::vector<std::string> m = TraceMessages();
    ASSERT_GE(m.size(), 3u);
    // The trace ends with the tag of the 27th device, the full-table line and the exit line. That
    // device is probed and recognised but gets no "Match" line, hence 26 of those against 27
    // probes.
    EXPECT_EQ(m[m.size() - 2], "Device is more than MAX_DEVICES 26");
    EXPECT_EQ(m[m.size() - 3], " dwTag = " + std::to_string(kTagWord));
    EXPECT_EQ(std::count(m.begin(), m.end(), "Match ************** do call back"), 26);
    EXPECT_EQ(m.back(), "<= EnumAvailableDevice = 1");
    EXPECT_EQ(Probed().size(), 27u);
    // The method with a full table still counts the device.
    EXPECT_EQ(TqUSB::EnumAvailableDevice(nullptr, RecordMethod), 1);
}

TEST_F(EnumerateTest, NamesAtTheEdges) {
    // 8191 is the highest index that is looked at. The two above it must leave no trace line at
    // all, not even an attempt to open them.
    Load("device sg8191\ndevice sg8192\ndevice sg10000\n");
    EXPECT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    EXPECT_EQ(Probed(), std::vector<int>{8191});
    EXPECT_EQ(UsedSlots(), (std::vector<std::pair<int, int>>{{1, 8191}}));
    std::vector<std::string> m = TraceMessages();
    EXPECT_EQ(std::count(m.begin(), m.end(), "Try open /dev/sg8191"), 1);
    for (const std::string& line : m) {
        EXPECT_EQ(line.find("sg8192"), std::string::npos) << line;
        EXPECT_EQ(line.find("sg10000"), std::string::npos) << line;
    }
}

TEST_F(EnumerateTest, DriverVersion) {
    struct {
        int version;
        bool accepted;
    } cases[] = {{29999, false}, {30000, true}, {0, false}, {30536, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Load("device sg3 version=" + std::to_string(c.version) + "\n");
        ClearTrace();
        probe::Reset();
        EXPECT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), c.accepted ? 1 : 0);
        std::vector<std::string> m = TraceMessages();
        if (c.accepted) {
            EXPECT_EQ(Probed(), std::vector<int>{3});
            EXPECT_EQ(UsedSlots().size(), 1u);
        } else {
            EXPECT_EQ(m, (std::vector<std::string>{
                             "=> EnumAvailableDevice",
                             "Try open /dev/sg3",
                             "/dev/sg3 is not an sg device, or old sg driver",
                             "<= EnumAvailableDevice = 0",
                         }));
            EXPECT_TRUE(Commands().empty());
            // The version is checked before any SG_IO request, so a node with an old driver is
            // opened and closed but never sent a command.
            EXPECT_EQ(probe::SgCount(), 0u);
            // The refused node was closed.
            std::vector<probe::Event> opens = NodeOpens();
            ASSERT_EQ(opens.size(), 1u);
            EXPECT_TRUE(Closed(opens[0].fd));
        }
    }
}

TEST_F(EnumerateTest, NodesThatDoNotMatch) {
    struct {
        const char* what;
        std::string scenario;
        std::vector<std::string> lines;  // between the entry line and the exit line
    } cases[] = {
        {"foreign device that refuses the vendor opcode",
         "device sg1 foreign\n",
         {"Try open /dev/sg1", "send control to check device is TQ40517 chip", " dwTag = 0",
          " Not match!"}},
        {"device of another kind with another tag",
         "device sg1 foreign tag=MSDC\n",
         {"Try open /dev/sg1", "send control to check device is TQ40517 chip",
          " dwTag = " + std::to_string(0x4344534D), " Not match!"}},
        {"reversed tag",
         "device sg1\nfault sg1 tag=reversed on=tag\n",
         {"Try open /dev/sg1", "send control to check device is TQ40517 chip",
          " dwTag = " + std::to_string(0x54514D42), " Not match!"}},
        {"tag of three bytes",
         "device sg1\nfault sg1 short=3 on=tag\n",
         {"Try open /dev/sg1", "send control to check device is TQ40517 chip",
          " dwTag = " + std::to_string(0x004D5154), " Not match!"}},
        {"unopenable node", "device sg1 unopenable\n", {"Try open /dev/sg1", "Open fail!!"}},
        {"failing probe",
         "device sg1\nfault sg1 errno=EIO on=tag\n",
         {"Try open /dev/sg1", "send control to check device is TQ40517 chip",
          "SG_IO ioctl error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.scenario);
        ClearTrace();
        EXPECT_EQ(TqUSB_EnumAvailableDevice(nullptr, RecordC), 0);
        std::vector<std::string> expect = {"=> EnumAvailableDevice"};
        expect.insert(expect.end(), c.lines.begin(), c.lines.end());
        expect.push_back("<= EnumAvailableDevice = 0");
        EXPECT_EQ(TraceMessages(), expect);
        EXPECT_TRUE(UsedSlots().empty());
        EXPECT_TRUE(g_seen.empty());
        // A supported device behind the failing node is still found.
        Load(c.scenario + "device sg4\n");
        EXPECT_EQ(TqUSB_EnumAvailableDevice(nullptr, RecordC), 1);
        EXPECT_EQ(UsedSlots(), (std::vector<std::pair<int, int>>{{1, 4}}));
        g_seen.clear();
    }
}

// The lines of a node that holds a supported device, from "Try open" on.
std::vector<std::string> MatchLines(int sg) {
    return {"Try open /dev/sg" + std::to_string(sg), "send control to check device is TQ40517 chip",
            " dwTag = " + std::to_string(kTagWord), "Match ************** do call back"};
}

// What enumeration does with the node sg1 in each situation: whether it
// opens it, whether the vendor opcode reaches it, its lines and its
// handle. The supported device at sg4 is found behind it every time.
TEST_F(EnumerateTest, NodeSituations) {
    enum Setup { kAsIs, kHeld, kNoDeviceLink, kUas, kOtherUsbDriver };
    const std::string skipped = "/dev/sg1 is not on a USB mass-storage interface, not probed";
    const struct {
        const char* what;
        const char* device;  // the scenario line of sg1
        Setup setup;
        std::vector<std::string> lines;  // of sg1
        bool tried;                      // open() of /dev/sg1
        bool asked;                      // the tag query reached sg1
        bool ours;                       // sg1 got handle 1
    } cases[] = {
        {"USB mass-storage", "device sg1", kAsIs, MatchLines(1), true, true, true},
        {"interface driven by uas", "device sg1", kUas, MatchLines(1), true, true, true},
        {"not on USB", "device sg1 disk", kAsIs, {skipped}, false, false, false},
        {"USB interface of another driver",
         "device sg1",
         kOtherUsbDriver,
         {skipped},
         false,
         false,
         false},
        // Where sysfs cannot tell, the node is probed as before; a disk
        // refuses the query (CHECK CONDITION), so its tag stays 0.
        {"no sysfs entry", "device sg1", kNoDeviceLink, MatchLines(1), true, true, true},
        {"no sysfs entry, a disk",
         "device sg1 disk",
         kNoDeviceLink,
         {"Try open /dev/sg1", "send control to check device is TQ40517 chip", " dwTag = 0",
          " Not match!"},
         true,
         true,
         false},
        {"held exclusively",
         "device sg1",
         kHeld,
         {"Try open /dev/sg1", "/dev/sg1 is held exclusively by another process, passed over"},
         true,
         false,
         false},
        {"open refused for permission",
         "device sg1 unopenable",
         kAsIs,
         {"Try open /dev/sg1", "Open fail!!"},
         true,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Load(std::string(c.device) + "\ndevice sg4\n");
        std::unique_ptr<tqtest::ExclusiveHolder> holder;
        if (c.setup == kHeld) {
            holder.reset(new tqtest::ExclusiveHolder(1));
            ASSERT_TRUE(holder->held());
        }
        bool ready = true;
        if (c.setup == kNoDeviceLink) ready = tqtest::DropDeviceLink(1);
        if (c.setup == kUas) ready = tqtest::BindUsbInterface(1, "uas");
        if (c.setup == kOtherUsbDriver) ready = tqtest::BindUsbInterface(1, "ums-realtek");
        ASSERT_TRUE(ready) << strerror(errno);
        ClearTrace();
        sim().ClearLog();
        probe::Reset();
        g_seen.clear();
        EXPECT_EQ(TqUSB_EnumAvailableDevice(nullptr, RecordC), 1);
        std::vector<std::string> expect = {"=> EnumAvailableDevice"};
        expect.insert(expect.end(), c.lines.begin(), c.lines.end());
        for (const std::string& line : MatchLines(4)) expect.push_back(line);
        expect.push_back("<= EnumAvailableDevice = 1");
        EXPECT_EQ(TraceMessages(), expect);
        std::vector<std::string> tried = {"/dev/sg4"};
        if (c.tried) tried.insert(tried.begin(), "/dev/sg1");
        EXPECT_EQ(Opened(), tried);
        for (const probe::Event& e : NodeOpens()) {
            EXPECT_TRUE(e.fd < 0 || Closed(e.fd)) << e.name;
        }
        std::vector<int> asked = {4};
        if (c.asked) asked.insert(asked.begin(), 1);
        EXPECT_EQ(Probed(), asked);
        // Nothing else reached sg1 either.
        for (const tqsim::LogEntry& e : Commands()) {
            EXPECT_TRUE(e.sg == 4 || c.asked) << tqsim::KindName(e.kind) << " reached sg1";
        }
        EXPECT_EQ(UsedSlots(), c.ours ? (std::vector<std::pair<int, int>>{{1, 1}, {2, 4}})
                                      : (std::vector<std::pair<int, int>>{{1, 4}}));
        tqtest::UndropDeviceLink(1);
    }
}

// A node another process holds with O_EXCL delays nothing: enumeration
// passes it over, the other device serves, and a connection to the held
// node fails at once. Run in a child, so that a wait without end shows
// as a child that had to be killed.
TEST_F(EnumerateTest, ExclusiveHolderHoldsUpNothingElse) {
    Load("device sg0\ndevice sg1\n");
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);  // handles 1 (sg0), 2 (sg1)
    tqtest::ExclusiveHolder holder(1);
    ASSERT_TRUE(holder.held());
    ClearTrace();
    sim().ClearLog();
    const pid_t child = tqtest::Spawn([] {
        if (TqUSB_ConnectToDevice(2) != 0) return 1;  // the held node
        if (TqUSB_EnumAvailableDevice(nullptr, nullptr) != 1) return 2;
        if (DeviceHandleList[0].nSgIndex != 0 || DeviceHandleList[1].nHandle != 0) return 3;
        if (TqUSB_ConnectToDevice(1) != 1) return 4;
        if (TqUSB_GetProcAddress(1, "echo") != tqsim::kProcEcho) return 5;  // a whole service
        return 0;
    });
    EXPECT_EQ(tqtest::ReapWithin(child, 60), 0) << "-1: it waited for the holder";
    std::vector<std::string> m = TraceMessages();
    EXPECT_EQ(std::count(m.begin(), m.end(),
                         "/dev/sg1 is held exclusively by another process, passed over"),
              1);
    for (const tqsim::LogEntry& e : Commands()) {
        EXPECT_EQ(e.sg, 0) << tqsim::KindName(e.kind) << " reached the held node";
    }
}

TEST_F(EnumerateTest, HostStatusErrorStillMatches) {
    // The host status is only reported: the error line stands where the tag line otherwise would,
    // and the device still matches and gets its handle.
    Load("device sg0\nfault sg0 host_status=7 on=tag\n");
    EXPECT_EQ(TqUSB_EnumAvailableDevice(nullptr, RecordC), 1);
    EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                   "=> EnumAvailableDevice",
                                   "Try open /dev/sg0",
                                   "send control to check device is TQ40517 chip",
                                   " error occured , host_status = 7",
                                   "Match ************** do call back",
                                   "<= EnumAvailableDevice = 1",
                               }));
    EXPECT_EQ(UsedSlots(), (std::vector<std::pair<int, int>>{{1, 0}}));
}

// host_status is 16 bits: a value whose low byte is 0 is an error all the
// same, and the line shows it whole.
TEST_F(EnumerateTest, HostStatusIsLoggedWhole) {
    Load("device sg0\n");
    probe::Reset();
    probe::SetHostStatus(0x100);
    EXPECT_EQ(TqUSB_EnumAvailableDevice(nullptr, RecordC), 1);
    EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                   "=> EnumAvailableDevice",
                                   "Try open /dev/sg0",
                                   "send control to check device is TQ40517 chip",
                                   " error occured , host_status = 256",
                                   "Match ************** do call back",
                                   "<= EnumAvailableDevice = 1",
                               }));
}

TEST_F(EnumerateTest, CallbackThatStops) {
    Load("device sg1\ndevice sg4\ndevice sg6\n");
    // The first call already returns 0 (1 < 1 is false), so sg4 and sg6 must not even be opened.
    g_go_on_for = 1;
    probe::Reset();
    // The address of g_seen serves only as a recognisable context value. The result is 1 although
    // the scan was cut short, since a device had been found by then.
    EXPECT_EQ(TqUSB::EnumAvailableDevice(&g_seen, RecordMethod), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].context, &g_seen);
    EXPECT_EQ(g_seen[0].handle, 1);
    EXPECT_EQ(Probed(), std::vector<int>{1});
    EXPECT_EQ(Opened(), std::vector<std::string>{"/dev/sg1"});
    std::vector<std::string> m = TraceMessages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), "<= EnumAvailableDevice = 1");
    EXPECT_EQ(UsedSlots(), (std::vector<std::pair<int, int>>{{1, 1}}));
    // Stopping after the second device.
    g_seen.clear();
    g_go_on_for = 2;
    EXPECT_EQ(TqUSB::EnumAvailableDevice(nullptr, RecordMethod), 1);
    EXPECT_EQ(g_seen.size(), 2u);
    // The second scan fills the table from the start again: sg1 has handle 1 as before and is not
    // added behind the earlier entry. sg6 is not reached.
    EXPECT_EQ(UsedSlots(), (std::vector<std::pair<int, int>>{{1, 1}, {2, 4}}));
}

TEST_F(EnumerateTest, NullCallback) {
    Load("device sg0\ndevice sg3\n");
    // The method counts no device without a callback.
    EXPECT_EQ(TqUSB::EnumAvailableDevice(nullptr, nullptr), 0);
    std::vector<std::string> m = TraceMessages();
    // Both devices are supported, yet without a callback the method reports them as not matching
    // and fills no slot.
    EXPECT_EQ(std::count(m.begin(), m.end(), " Not match!"), 2);
    EXPECT_EQ(m.back(), "<= EnumAvailableDevice = 0");
    EXPECT_TRUE(UsedSlots().empty());
    // The C function gives handles without a callback.
    EXPECT_EQ(TqUSB_EnumAvailableDevice(&g_seen, nullptr), 1);
    EXPECT_EQ(UsedSlots(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 3}}));
    EXPECT_EQ(pExternalClass, &g_seen);
    // The application's callback cannot stop the scan and gets the latest context.
    int other = 0;
    EXPECT_EQ(TqUSB_EnumAvailableDevice(&other, RecordC), 1);
    // Two records and not more: the C scan before this one had no callback, so it added none.
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].context, &other);
    EXPECT_EQ(g_seen[1].context, &other);
}

TEST_F(EnumerateTest, FirstAvailableDevice) {
    Load("device sg3\ndevice sg5\n");
    int context = 0;
    // Sets up a context, a callback and a table with two entries, so that the checks below can
    // tell what the next call leaves alone and what it replaces.
    ASSERT_EQ(TqUSB_EnumAvailableDevice(&context, RecordC), 1);
    g_seen.clear();
    WriteFile(ConfPath(), "DebugLevel 0\n");  // not read by this function
    ClearTrace();
    sim().ClearLog();
    probe::Reset();
    EXPECT_EQ(TqUSB_GetFirstAvailableDevice(), 1);
    // The earlier entry for sg5 is gone: the table is emptied before the scan, not just
    // overwritten in its first slot.
    EXPECT_EQ(UsedSlots(), (std::vector<std::pair<int, int>>{{1, 3}}));
    EXPECT_EQ(Probed(), std::vector<int>{3});
    EXPECT_EQ(Opened(), std::vector<std::string>{"/dev/sg3"});  // sg5 is never opened
    EXPECT_EQ(pExternalClass, &context);
    EXPECT_TRUE(g_seen.empty());  // the application callback is not called
    EXPECT_EQ(WriteDbgLog, 1);    // the configuration was not read again
    std::vector<std::string> m = TraceMessages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), "<= EnumAvailableDevice = 1");
    // No supported device: 0 and an empty table.
    Load("device sg2 foreign\n");
    EXPECT_EQ(TqUSB_GetFirstAvailableDevice(), 0);
    EXPECT_TRUE(UsedSlots().empty());
    Load("");
    EXPECT_EQ(TqUSB_GetFirstAvailableDevice(), 0);
}

TEST_F(EnumerateTest, ConnectedObjectsSurviveEnumeration) {
    Load("device sg2\ndevice sg5\n");
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    // The argument is a handle, not an sg index: handle 2 is sg5, whose object sits in
    // DeviceHandleList[1].
    ASSERT_EQ(TqUSB_ConnectToDevice(2), 1);
    TqUSB& d = DeviceHandleList[1].Device;
    int fd = d.m_hDevice;
    sem_t* sem = d.m_hEvent;
    // An unusual value, to show below that the object's settings survive as well as its descriptor
    // and semaphore.
    ASSERT_EQ(TqUSB_Cfg_DeviceTimeOutSet(2, 9), 1);
    // Here 2 is an sg index, so the device that leaves is the one with handle 1. sg5 then moves up
    // to handle 1 in the new scan.
    sim().Unplug(2);
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    EXPECT_EQ(UsedSlots(), (std::vector<std::pair<int, int>>{{1, 5}}));
    // Slot 1's object still holds sg5 although no handle names it now.
    EXPECT_EQ(d.m_hDevice, fd);
    EXPECT_EQ(d.m_hEvent, sem);
    EXPECT_EQ(d.m_nDevIndex, 5);
    EXPECT_EQ(d.m_nTimeOut, 9);
    // Handle 2 still reaches the connected object even though its slot is no longer in use.
    EXPECT_EQ(TqUSB_ConnectIsAvailable(2), 1);
    // The slot that now names sg5 has an object of its own, which was never connected: scanning
    // moves handles, not connections.
    EXPECT_EQ(DeviceHandleList[0].Device.m_hDevice, -1);
}

// The simulator's directory that the library sees as /sys/class/scsi_generic. Tests change it
// directly to produce entries that a scenario does not describe.
std::string SysfsDir() {
    return tqsim::Control::RunDir() + "/sys/class/scsi_generic";
}

// Only the table of names seen is used: every name "sg<number>" with a
// number from 0 to 8191 marks that number, whatever follows it.
TEST_F(EnumerateTest, OddDirectoryEntries) {
    Load("device sg2\ndevice sg3\n");
    // "sg3extra" marks 3, which is present anyway and must still be probed only once. "sg7junk"
    // marks 7, for which there is no node. The two long numbers do not fit in 32 and 64 bits and
    // must not add an index.
    for (const char* name : {"sg-1", "sg", "sgx", "xsg1", "sg3extra", "sg7junk", "sg8192",
                             "sg4294967298", "sg99999999999999999999", "SG4"}) {
        ASSERT_EQ(mkdir((SysfsDir() + "/" + name).c_str(), 0755), 0) << name;
    }
    probe::Reset();
    EXPECT_EQ(TqUSB_EnumAvailableDevice(nullptr, RecordC), 1);
    EXPECT_EQ(Probed(), (std::vector<int>{2, 3}));
    // sg7 is listed because the attempt to open it counts, even though it fails. It is therefore
    // missing from the probed list above.
    EXPECT_EQ(Opened(), (std::vector<std::string>{"/dev/sg2", "/dev/sg3", "/dev/sg7"}));
    EXPECT_EQ(UsedSlots(), (std::vector<std::pair<int, int>>{{1, 2}, {2, 3}}));
    std::vector<std::string> m = TraceMessages();
    std::vector<std::string> tries;
    for (const std::string& line : m) {
        if (line.rfind("Try open ", 0) == 0 || line == "Open fail!!") {
            tries.push_back(line);
        }
    }
    EXPECT_EQ(tries, (std::vector<std::string>{"Try open /dev/sg2", "Try open /dev/sg3",
                                               "Try open /dev/sg7", "Open fail!!"}));
}

TEST_F(EnumerateTest, NoScsiGenericDirectory) {
    Load("device sg1\n");
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    TqUSB own;
    ASSERT_EQ(own.ConnectToDevice(1), 1);
    sem_t* sem = own.m_hEvent;
    const std::string away = SysfsDir() + ".away";
    // Moved aside while "own" is connected and the table has an entry, so that both the emptied
    // table and the failing rescan can be seen.
    ASSERT_EQ(rename(SysfsDir().c_str(), away.c_str()), 0);
    ClearTrace();
    sim().ClearLog();
    probe::Reset();
    EXPECT_EQ(TqUSB_EnumAvailableDevice(nullptr, RecordC), 0);
    // There is no "<= EnumAvailableDevice" line here: without the directory the function returns
    // before its usual exit line.
    EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                   "=> EnumAvailableDevice",
                                   " Path: /sys/class/scsi_generic has no device.",
                               }));
    EXPECT_TRUE(UsedSlots().empty());
    EXPECT_TRUE(Opened().empty());
    EXPECT_EQ(TqUSB_GetFirstAvailableDevice(), 0);
    // The rescan fails the same way and leaves no node open.
    EXPECT_EQ(own.ConnectToDevice(), 0);
    // A failed rescan gives up the descriptor but keeps the index and the semaphore, so the object
    // still knows which device it belonged to.
    EXPECT_EQ(own.m_hDevice, -1);
    EXPECT_EQ(own.m_nDevIndex, 1);
    EXPECT_EQ(own.m_hEvent, sem);
    EXPECT_TRUE(Commands().empty());
    EXPECT_TRUE(g_seen.empty());
    // Put back so that the simulator's tree is whole again when the test ends.
    ASSERT_EQ(rename(away.c_str(), SysfsDir().c_str()), 0);
}

}  // namespace
}  // namespace core
