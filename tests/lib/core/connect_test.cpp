// SPDX-License-Identifier: MIT
// Connection: the node, the tag check, the device semaphore, and the rescan.
#include <fcntl.h>
#include <semaphore.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "support.h"
#include "tqusb_host.h"

namespace core {
namespace {

using tqsim::CommandKind;

class ConnectTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        Configure("DebugLevel 2\n");
        ClearTrace();
    }
    // The file under /dev/shm that holds the semaphore of library name `name`.
    static std::string ShmFile(const std::string& name) {
        return "/dev/shm/sem." + tqsim::Control::SemaphorePrefix() + name;
    }
    static int Value(const TqUSB& dev) {
        return tqsim::Control::SemaphoreValueByName(dev.m_szEventName);
    }
    // Waits up to 5 s for a replugged device's sysfs entry.
    static void WaitForNode(int sg) {
        const std::string path = "/sys/class/scsi_generic/sg" + std::to_string(sg);
        for (int i = 0; i < 500 && !Exists(path); ++i) {
            usleep(10000);
        }
        ASSERT_TRUE(Exists(path));
    }
};

TEST_F(ConnectTest, SemaphoreNames) {
    struct {
        int sg;
        const char* name;
    } cases[] = {
        {0, "TQUSB_EVENT_@"},   {1, "TQUSB_EVENT_A"},     {26, "TQUSB_EVENT_Z"},
        {27, "TQUSB_EVENT_["},  {33, "TQUSB_EVENT_a"},    {192, "TQUSB_EVENT_"},
        {256, "TQUSB_EVENT_@"}, {239, "TQUSB_EVENT_%2F"}, {495, "TQUSB_EVENT_%2F"},
    };
    // Whatever the umask, the file gets the node's mode (0660 here).
    mode_t old = umask(077);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sg);
        char rule[tqhost::kEventNameSize];
        tqhost::EventName(c.sg, rule);  // the host's rule (tests/lib/host_contract_test.cpp)
        ASSERT_STREQ(rule, c.name);
        ASSERT_EQ(tqsim::Control::SemaphoreName(c.sg), c.name);
        Load("device sg" + std::to_string(c.sg) + "\n");
        TqUSB own;
        probe::Reset();
        ASSERT_EQ(own.ConnectToDevice(c.sg), 1);
        EXPECT_EQ(own.m_nDevIndex, c.sg);
        EXPECT_STREQ(own.m_szEventName, c.name);
        for (size_t i = strlen(c.name); i < sizeof(own.m_szEventName); ++i) {
            EXPECT_EQ(own.m_szEventName[i], '\0') << i;
        }
        // Opened first as an existing file, which fails; then written whole
        // under a private name and renamed into place.
        std::vector<probe::Event> opens = SemaphoreOpens();
        ASSERT_EQ(opens.size(), 2u);
        EXPECT_EQ(std::string(opens[0].name), "/dev/shm/sem." + std::string(c.name));
        EXPECT_EQ(opens[0].fd, -1);
        EXPECT_EQ(opens[0].oflag & (O_CREAT | O_NOFOLLOW | O_ACCMODE), O_NOFOLLOW | O_RDWR);
        EXPECT_EQ(std::string(opens[1].name).rfind("/dev/shm/sem." + std::string(c.name) + ".", 0),
                  0u)
            << opens[1].name;
        EXPECT_EQ(opens[1].oflag & (O_CREAT | O_EXCL | O_NOFOLLOW), O_CREAT | O_EXCL | O_NOFOLLOW);
        ASSERT_NE(own.m_hEvent, nullptr);
        EXPECT_EQ(Value(own), 1);
        EXPECT_EQ(tqsim::Control::SemaphoreValue(c.sg), 1);
        struct stat st;
        ASSERT_EQ(lstat(ShmFile(c.name).c_str(), &st), 0) << ShmFile(c.name);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_EQ(st.st_size, 64);
        // Services run on every index, sg239 and sg495 included.
        EXPECT_EQ(own.GetProcAddress("echo"), tqsim::kProcEcho);
        EXPECT_EQ(tqsim::Control::SemaphoreValue(c.sg), 1);
        // Leave the name to the next case clean (0 and 256 share one).
        EXPECT_TRUE(tqsim::Control::SemaphoreRemove(c.sg));
    }
    umask(old);
}

TEST_F(ConnectTest, FirstConnectionTraceAndState) {
    Load("device sg1\n");
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    ClearTrace();
    sim().ClearLog();
    probe::Reset();
    EXPECT_EQ(TqUSB_ConnectToDevice(1), 1);
    EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                   "=> ConnectToDevice",
                                   "xTransmitToDevice: m_bOkLastDevCtrl = 1",
                                   "<= ConnectToDevice = 1",
                                   "<= ConnectToDevice = 1",
                               }));
    TqUSB& d = DeviceHandleList[0].Device;
    EXPECT_EQ(d.m_nDevIndex, 1);
    EXPECT_NE(d.m_hDevice, -1);
    EXPECT_STREQ(d.m_szEventName, "TQUSB_EVENT_A");
    EXPECT_EQ(tqsim::Control::SemaphoreValue(1), 1);
    std::vector<std::string> opened = Opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "/dev/sg1");
    ASSERT_EQ(NodeOpens().size(), 1u);
    EXPECT_EQ(NodeOpens()[0].oflag, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::vector<tqsim::LogEntry> log = Commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(Hex(log[0].cdb), Hex(TagCdb()));
    EXPECT_EQ(log[0].dir, tqsim::Direction::kFromDevice);
    EXPECT_EQ(log[0].length, 4u);
    ClearTrace();
    EXPECT_EQ(TqUSB_ConnectIsAvailable(1), 1);
    EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                   "=> ConnectIsAvailable",
                                   "xTransmitToDevice: m_bOkLastDevCtrl = 1",
                                   "<= ConnectIsAvailable = 1",
                               }));
}

// True when none of the descriptors 0, 1 and 2 is open.
bool StandardStreamsClosed() {
    return fcntl(0, F_GETFD) < 0 && fcntl(1, F_GETFD) < 0 && fcntl(2, F_GETFD) < 0;
}

void NoteStreamsAtCallback(void* context, int) {
    *static_cast<bool*>(context) = StandardStreamsClosed();
}

// A program started with its standard streams closed: neither the probe of
// enumeration nor the connected node may take descriptor 0, 1 or 2, or the
// program's output would be written into the device node. Both are
// close-on-exec, so a program the application starts holds no node.
TEST_F(ConnectTest, DeviceNodeNeverTakesAStandardStream) {
    std::fflush(stdout);
    std::fflush(stderr);
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    for (int fd = 0; fd < 3; ++fd) close(fd);
    // Nothing may print until the streams are back.
    bool closed_at_probe = false;
    int found = TqUSB_EnumAvailableDevice(&closed_at_probe, NoteStreamsAtCallback);
    unsigned char connected = TqUSB_ConnectToDevice(1);
    bool closed_when_connected = StandardStreamsClosed();
    int node = DeviceHandleList[0].Device.m_hDevice;
    int node_flags = fcntl(node, F_GETFD);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
    ASSERT_EQ(found, 1);
    EXPECT_TRUE(closed_at_probe) << "the probe took a standard descriptor";
    ASSERT_EQ(connected, 1);
    EXPECT_TRUE(closed_when_connected);
    EXPECT_GE(node, 3);
    EXPECT_NE(node_flags & FD_CLOEXEC, 0);
    // Still the device: the tag query goes through the moved descriptor.
    EXPECT_EQ(TqUSB_ConnectIsAvailable(1), 1);
}

TEST_F(ConnectTest, ExistingSemaphoreKeepsItsValue) {
    Load("device sg1\n");
    // Taken by a process of another implementation (no holder recorded).
    tqsim::Control::SemaphoreCreate(1, 0, 0600);
    TqUSB own;
    probe::Reset();
    ASSERT_EQ(own.ConnectToDevice(1), 1);
    std::vector<probe::Event> opens = SemaphoreOpens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_GE(opens[0].fd, 0);
    EXPECT_EQ(opens[0].oflag & O_CREAT, 0);
    EXPECT_EQ(Value(own), 0);
    EXPECT_EQ(tqsim::Control::SemaphoreValue(1), 0);
    struct stat st;
    ASSERT_EQ(stat(ShmFile("TQUSB_EVENT_A").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing semaphore keeps its mode";
    // The one mapping: the value another process writes is the one we see.
    tqsim::Control::SemaphoreSetValue(1, 1);
    EXPECT_EQ(Value(own), 1);
}

// What a semaphore file must be before it is used: a regular file of at
// least 16 bytes that only users of the device can write. Anything else at
// the name never stops the device's users: root replaces it, another user
// leaves it and serialises services with the node's lock alone.
TEST_F(ConnectTest, SemaphoreFilesThatAreRefused) {
    struct {
        const char* what;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"a symbolic link",
         [](const std::string& path) {
             ASSERT_EQ(symlink((tqsim::Control::RunDir() + "/elsewhere").c_str(), path.c_str()), 0);
         }},
        {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0777), 0); }},
        {"a short file",
         [](const std::string& path) {
             int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0660);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, "12345678", 8), 8);
             close(fd);
         }},
        {"a file every user may write",
         [](const std::string&) { tqsim::Control::SemaphoreCreate(1, 1, 0666); }},
    };
    const bool root = geteuid() == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Load("device sg1\n");
        const std::string path = ShmFile("TQUSB_EVENT_A");
        c.make(path);
        ClearTrace();
        TqUSB own;
        EXPECT_EQ(own.ConnectToDevice(1), 1);
        ASSERT_NE(own.m_hEvent, nullptr);
        EXPECT_EQ(own.GetProcAddress("echo"), tqsim::kProcEcho) << "services go on";
        const std::string said = root ? "to the device, replaced" : "to the device, not used";
        size_t lines = 0;
        for (const std::string& m : TraceMessages()) lines += m.find(said) != std::string::npos;
        EXPECT_EQ(lines, 1u) << said;
        struct stat st;
        EXPECT_EQ(lstat((tqsim::Control::RunDir() + "/elsewhere").c_str(), &st), -1)
            << "nothing was created through the link";
        if (root) {
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0660u);
            EXPECT_EQ(tqsim::Control::SemaphoreValue(1), 1);
        }
        if (unlink(path.c_str()) != 0) {
            rmdir(path.c_str());
        }
    }
}

// A 32-bit glibc program made the semaphore: 16 bytes. It is grown to hold
// the holder record, and its value is kept.
TEST_F(ConnectTest, SemaphoreOfSixteenBytesIsGrown) {
    Load("device sg1\n");
    const std::string path = ShmFile("TQUSB_EVENT_A");
    const uint32_t glibc[4] = {1u << 1, 128, 0, 0};
    // As sem_open makes it under the umask 022: only its owner may write it.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, glibc, sizeof(glibc)), 16);
    close(fd);
    TqUSB own;
    ASSERT_EQ(own.ConnectToDevice(1), 1);
    ASSERT_NE(own.m_hEvent, nullptr);
    EXPECT_EQ(Value(own), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "a trusted file keeps its mode";
    EXPECT_NE(own.GetProcAddress("echo"), 0u);
    EXPECT_EQ(tqsim::Control::SemaphoreValue(1), 1);
}

TEST_F(ConnectTest, Failures) {
    struct {
        const char* what;
        std::string scenario;
        int sg;
        bool sent;          // a tag query reached the device
        const char* fault;  // the transport's line for a failed command, or null
    } cases[] = {
        {"no node", "device sg1\n", 3, false, nullptr},
        {"foreign device", "device sg1 foreign\n", 1, true,
         "[MsdcTqHost] xTransmitToDevice: command failed: status 0x02 host 0x00 driver 0x08 "
         "resid 4 sense 5/20/00"},
        {"another tag", "device sg1 foreign tag=MSDC\n", 1, true, nullptr},
        {"reversed tag", "device sg1\nfault sg1 tag=reversed on=tag\n", 1, true, nullptr},
        {"three tag bytes", "device sg1\nfault sg1 short=3 on=tag\n", 1, true,
         "[MsdcTqHost] xTransmitToDevice: command failed: status 0x00 host 0x00 driver 0x00 "
         "resid 1"},
        {"unopenable node", "device sg1 unopenable\n", 1, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Load("device sg2\n");
        TqUSB own;
        ASSERT_EQ(own.ConnectToDevice(2), 1);
        sem_t* sem = own.m_hEvent;
        Load(c.scenario);
        ClearTrace();
        probe::Reset();
        EXPECT_EQ(own.ConnectToDevice(c.sg), 0);
        EXPECT_EQ(own.m_hDevice, -1);
        EXPECT_EQ(own.m_nDevIndex, 2);
        EXPECT_EQ(own.m_hEvent, sem);
        EXPECT_STREQ(own.m_szEventName, "TQUSB_EVENT_B");
        EXPECT_EQ(own.m_bOkLastDevCtrl, 1);
        // The semaphore is not touched, every descriptor opened is closed.
        EXPECT_TRUE(SemaphoreOpens().empty());
        EXPECT_EQ(Value(own), 1);
        for (const probe::Event& o : NodeOpens()) {
            if (o.fd >= 0) {
                EXPECT_TRUE(Closed(o.fd)) << o.name;
            }
        }
        EXPECT_EQ(Commands(CommandKind::kTag).size(), c.sent ? 1u : 0u);
        std::vector<std::string> expect = {"=> ConnectToDevice"};
        if (c.fault != nullptr) {
            expect.push_back(c.fault);
        }
        if (c.sent) {
            expect.push_back("xTransmitToDevice: m_bOkLastDevCtrl = 1");
        }
        expect.push_back("<= ConnectToDevice = 0");
        EXPECT_EQ(TraceMessages(), expect);
        EXPECT_EQ(own.ConnectIsAvailable(), 0);
    }
}

TEST_F(ConnectTest, ReconnectSameIndex) {
    Load("device sg4\n");
    TqUSB own;
    ASSERT_EQ(own.ConnectToDevice(4), 1);
    int fd = own.m_hDevice;
    sem_t* sem = own.m_hEvent;
    sim().ClearLog();
    probe::Reset();
    ASSERT_EQ(own.ConnectToDevice(4), 1);
    EXPECT_TRUE(SemaphoreOpens().empty());
    EXPECT_EQ(own.m_hEvent, sem);
    std::vector<probe::Event> closes = Closes();
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes[0].fd, fd);
    EXPECT_EQ(Opened(), std::vector<std::string>{"/dev/sg4"});
    EXPECT_EQ(Commands(CommandKind::kTag).size(), 1u);
    EXPECT_NE(own.m_hDevice, -1);
    EXPECT_STREQ(own.m_szEventName, "TQUSB_EVENT_D");
}

TEST_F(ConnectTest, ReconnectOtherIndex) {
    Load("device sg1\ndevice sg2\n");
    TqUSB own;
    ASSERT_EQ(own.ConnectToDevice(1), 1);
    int fd = own.m_hDevice;
    probe::Reset();
    ASSERT_EQ(own.ConnectToDevice(2), 1);
    std::vector<probe::Event> closes = Closes();
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes[0].fd, fd);
    EXPECT_EQ(tqsim::Control::SemaphoreValue(1), 1);  // the old name stays
    EXPECT_EQ(tqsim::Control::SemaphoreValue(2), 1);
    EXPECT_STREQ(own.m_szEventName, "TQUSB_EVENT_B");
    EXPECT_EQ(own.m_nDevIndex, 2);
    std::vector<probe::Event> opens = SemaphoreOpens();
    ASSERT_FALSE(opens.empty());
    EXPECT_STREQ(opens[0].name, "/dev/shm/sem.TQUSB_EVENT_B");
    // The object now maps sg2's semaphore, not sg1's.
    tqsim::Control::SemaphoreSetValue(2, 0);
    EXPECT_EQ(Value(own), 0);
    tqsim::Control::SemaphoreSetValue(2, 1);
}

// The rescan keeps an object with its own device: its own sg index while
// the device is there, even with a supported device at a lower index.
TEST_F(ConnectTest, RescanStaysWithItsOwnIndex) {
    Load("device sg2\ndevice sg5\n");
    TqUSB own;
    ASSERT_EQ(own.ConnectToDevice(5), 1);
    sem_t* sem = own.m_hEvent;
    ClearTrace();
    sim().ClearLog();
    probe::Reset();
    EXPECT_EQ(own.ConnectToDevice(), 1);
    EXPECT_EQ(own.m_nDevIndex, 5);
    EXPECT_EQ(own.m_hEvent, sem);
    EXPECT_STREQ(own.m_szEventName, "TQUSB_EVENT_E");
    EXPECT_NE(own.m_hDevice, -1);
    std::vector<tqsim::LogEntry> tags = Commands(CommandKind::kTag);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].sg, 5);
    EXPECT_EQ(Opened(), std::vector<std::string>{"/dev/sg5"});
    EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                   "=> ConnectToDevice",
                                   "=> ConnectToDevice",
                                   "xTransmitToDevice: m_bOkLastDevCtrl = 1",
                                   "<= ConnectToDevice = 1",
                                   "<= ConnectToDevice = 1",
                                   "<= ConnectToDevice = 1",
                               }));
}

// After a replug under another sg index the object follows its device and
// takes that device's semaphore; the device held by another object is
// never taken.
TEST_F(ConnectTest, RescanFollowsItsDeviceToAnotherIndex) {
    Load("device sg0\ndevice sg1\n");
    TqUSB first, second;
    ASSERT_EQ(first.ConnectToDevice(0), 1);
    ASSERT_EQ(second.ConnectToDevice(1), 1);
    sim().Unplug(1, 0, 3);
    // The unplug is seen at the next request: the link of the object falls.
    EXPECT_EQ(second.ConnectIsAvailable(), 0);
    WaitForNode(3);
    sim().ClearLog();
    EXPECT_EQ(second.ConnectToDevice(), 1);
    EXPECT_EQ(second.m_nDevIndex, 3);
    EXPECT_STREQ(second.m_szEventName, "TQUSB_EVENT_C");
    EXPECT_EQ(second.m_bOkLastDevCtrl, 1);
    EXPECT_EQ(second.ConnectIsAvailable(), 1);
    for (const tqsim::LogEntry& e : Commands()) {
        EXPECT_NE(e.sg, 0) << "the rescan touched the other object's device";
    }
    EXPECT_EQ(first.m_nDevIndex, 0);
    EXPECT_EQ(first.ConnectIsAvailable(), 1);
}

// The rescan rule. "second" was connected to its device; the devices then
// change, "first" holds sg0 and, in some cases, "third" holds another node.
// The rescan of "second" takes only its own device: its index while the
// same plug-in is there; after a replug, a device with a serial where that
// serial shows on one node only, in the same USB port, held by no other
// object. Else it fails, and it never sends a command to another device.
TEST_F(ConnectTest, RescanTakesOnlyItsOwnDevice) {
    using Change = std::function<void(tqsim::Control&)>;
    // A new scenario: every device in it is a new plug-in.
    auto reload = [](const char* scenario) {
        return [scenario](tqsim::Control& sim) { sim.LoadScenario(scenario); };
    };
    auto replug = [](int sg, int as) {
        return [sg, as](tqsim::Control& sim) { sim.Unplug(sg, 0, as); };
    };
    auto swap = [](tqsim::Control& sim) {
        sim.Unplug(1, 100, 2);
        sim.Unplug(2, 100, 1);
    };
    const char* const kTwoNoSerial =
        "device sg0\ndevice sg1 usb_serial=0 usb_path=2-1\ndevice sg2 usb_serial=0 "
        "usb_path=3-1\n";
    const char* const kShared =
        "device sg0\ndevice sg1 serial=SAME usb_path=2-1\ndevice sg2 serial=SAME "
        "usb_path=3-1\n";
    struct {
        const char* what;
        const char* before;      // devices when "second" connects sg1
        Change change;           // null: none
        std::vector<int> after;  // present indexes, once the change is done
        int third;               // sg index another object holds at the rescan, -1: none
        int expected;            // sg index after the rescan, -1: the rescan fails
        int tag_to;              // the one node the rescan sends its tag query to, -1: none
    } cases[] = {
        {"its plug-in at its index",
         "device sg0\ndevice sg1 usb_serial=0\n",
         nullptr,
         {0, 1},
         -1,
         1,
         1},
        {"its plug-in, held by another object too",
         "device sg0\ndevice sg1 usb_serial=0\n",
         nullptr,
         {0, 1},
         1,
         1,
         1},
        {"its serial at its index after a replug",
         "device sg0\ndevice sg1 serial=AAA\n",
         replug(1, 1),
         {0, 1},
         -1,
         1,
         1},
        {"its serial at another index, same port",
         "device sg0\ndevice sg1 serial=AAA\n",
         replug(1, 3),
         {0, 3},
         -1,
         3,
         3},
        {"its serial in another port",
         "device sg0\ndevice sg1 serial=AAA usb_path=2-1\n",
         reload("device sg0\ndevice sg3 serial=AAA usb_path=4-1\n"),
         {0, 3},
         -1,
         -1,
         -1},
        {"its serial at another index, that node held",
         "device sg0\ndevice sg1 serial=AAA\n",
         replug(1, 3),
         {0, 3},
         3,
         -1,
         -1},
        {"another device at its index",
         "device sg0\ndevice sg1 serial=AAA\n",
         reload("device sg0\ndevice sg1 serial=BBB\n"),
         {0, 1},
         -1,
         -1,
         -1},
        {"its serial on a device of another kind",
         "device sg0\ndevice sg1 serial=AAA\n",
         reload("device sg0\ndevice sg1 foreign serial=AAA usb_path=2-1\n"),
         {0, 1},
         -1,
         -1,
         1},
        {"no serial, replugged at its index",
         "device sg0\ndevice sg1 usb_serial=0\n",
         replug(1, 1),
         {0, 1},
         -1,
         -1,
         -1},
        {"no serial, replugged at another index",
         "device sg0\ndevice sg1 usb_serial=0\n",
         replug(1, 4),
         {0, 4},
         -1,
         -1,
         -1},
        {"no serial, swapped with another", kTwoNoSerial, swap, {0, 1, 2}, -1, -1, -1},
        {"no serial, its node held by another object after a replug",
         "device sg0\ndevice sg1 usb_serial=0\n",
         replug(1, 1),
         {0, 1},
         1,
         -1,
         -1},
        {"two devices share its serial", kShared, replug(1, 1), {0, 1, 2}, -1, -1, -1},
        {"its shared serial on the device that stayed",
         kShared,
         [](tqsim::Control& sim) { sim.Unplug(1); },
         {0, 2},
         -1,
         -1,
         -1},
        {"only the held device",
         "device sg0\ndevice sg1\n",
         reload("device sg0\n"),
         {0},
         -1,
         -1,
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.before);
        TqUSB first, second, third;
        ASSERT_EQ(first.ConnectToDevice(0), 1);
        ASSERT_EQ(second.ConnectToDevice(1), 1);
        sem_t* sem = second.m_hEvent;
        if (c.change) {
            c.change(sim());
            for (int sg : c.after) {
                WaitForNode(sg);
            }
            ASSERT_EQ(first.ConnectToDevice(0), 1);
        }
        if (c.third >= 0) {
            ASSERT_EQ(third.ConnectToDevice(c.third), 1);
        }
        sim().ClearLog();
        EXPECT_EQ(second.ConnectToDevice(), c.expected >= 0 ? 1 : 0);
        if (c.expected >= 0) {
            EXPECT_EQ(second.m_nDevIndex, c.expected);
            EXPECT_NE(second.m_hDevice, -1);
            EXPECT_EQ(second.ConnectIsAvailable(), 1);
        } else {
            EXPECT_EQ(second.m_hDevice, -1);
            EXPECT_EQ(second.m_nDevIndex, 1);
            EXPECT_EQ(second.m_hEvent, sem);
        }
        std::vector<tqsim::LogEntry> tags = Commands(CommandKind::kTag);
        if (c.tag_to >= 0) {
            ASSERT_FALSE(tags.empty());
            EXPECT_EQ(tags[0].sg, c.tag_to);
        }
        const size_t liveness = c.expected >= 0 ? 1 : 0;  // ConnectIsAvailable above
        EXPECT_EQ(Commands().size(), (c.tag_to >= 0 ? 1 : 0) + liveness)
            << "the rescan sent commands to other devices";
    }
}

// An object without a record of its device (one that never connected, its
// index set by hand) never takes a node; an object that finds the table
// of records full does not connect, so that every connected object is seen
// when a rescan asks which nodes other objects hold.
TEST_F(ConnectTest, ObjectsWithoutARecord) {
    Load("device sg0\ndevice sg1 usb_serial=0\n");
    TqUSB bare;
    bare.m_nDevIndex = 1;
    probe::Reset();
    EXPECT_EQ(bare.ConnectToDevice(), 0);
    EXPECT_EQ(bare.m_hDevice, -1);
    EXPECT_TRUE(NodeOpens().empty());
    EXPECT_TRUE(Commands().empty());

    std::vector<std::unique_ptr<TqUSB>> objects;
    for (int i = 0; i < 1000; ++i) {
        objects.push_back(std::make_unique<TqUSB>());
        if (!objects.back()->ConnectToDevice(0)) {
            break;
        }
    }
    ASSERT_LT(objects.size(), 1000u) << "no limit";
    EXPECT_GE(objects.size(), 64u);
    TqUSB& refused = *objects.back();
    EXPECT_EQ(refused.m_hDevice, -1);
    ClearTrace();
    sim().ClearLog();
    EXPECT_EQ(refused.ConnectToDevice(1), 0);
    EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                   "=> ConnectToDevice",
                                   "[MsdcTqHost] ConnectToDevice: too many device objects!",
                                   "<= ConnectToDevice = 0",
                               }));
    EXPECT_TRUE(Commands().empty());
    // One object gone: its record serves the next.
    objects.erase(objects.begin());
    EXPECT_EQ(refused.ConnectToDevice(1), 1);
}

// Whatever the rescan looks for, a node that is not on a USB
// mass-storage interface is neither opened nor asked.
TEST_F(ConnectTest, RescanNeverAsksANodeOffUsb) {
    Load("device sg2 usb_serial=0\n");
    TqUSB own;
    ASSERT_EQ(own.ConnectToDevice(2), 1);
    Load("device sg1 disk\ndevice sg3 disk\ndevice sg4 usb_serial=0\n");
    probe::Reset();
    own.ConnectToDevice();
    for (const std::string& node : Opened()) {
        EXPECT_EQ(node, "/dev/sg4");
    }
    for (const tqsim::LogEntry& e : Commands()) {
        EXPECT_EQ(e.sg, 4) << tqsim::KindName(e.kind) << " reached a disk off USB";
    }
}

TEST_F(ConnectTest, RescanThatFails) {
    Load("device sg2\n");
    TqUSB own;
    ASSERT_EQ(own.ConnectToDevice(2), 1);
    sem_t* sem = own.m_hEvent;
    Load("device sg1 foreign\ndevice sg4 foreign\n");
    probe::Reset();
    EXPECT_EQ(own.ConnectToDevice(), 0);
    EXPECT_EQ(own.m_hDevice, -1);
    EXPECT_EQ(own.m_nDevIndex, 2);
    EXPECT_EQ(own.m_hEvent, sem);
    // No node shows the serial of its device: none is even opened.
    EXPECT_TRUE(Opened().empty());
    EXPECT_TRUE(Commands(CommandKind::kTag).empty());
    // Without a serial nothing else can be its device: no node is opened.
    Load("device sg2 usb_serial=0\n");
    ASSERT_EQ(own.ConnectToDevice(2), 1);
    Load("device sg1 usb_serial=0\ndevice sg4 usb_serial=0\n");
    probe::Reset();
    EXPECT_EQ(own.ConnectToDevice(), 0);
    EXPECT_TRUE(Opened().empty());
    EXPECT_TRUE(Commands(CommandKind::kTag).empty());
    Load("");
    EXPECT_EQ(own.ConnectToDevice(), 0);
    EXPECT_EQ(own.m_hDevice, -1);
}

}  // namespace
}  // namespace core
