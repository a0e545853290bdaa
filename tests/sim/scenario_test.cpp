// SPDX-License-Identifier: MIT
// Scenario files and the fault engine, without a simulator.
#include "scenario.h"

#include <gtest/gtest.h>

namespace {

using tqsim::CommandKind;

// One text mixes the accepted spellings: a # comment on its own line and after settings, a blank
// line, and an index written as "7" on the device line but as "sg7" on the fault line, both naming
// the same device.
TEST(ScenarioParser, ReadsDevicesAndFaults) {
    tqsim::Scenario sc;
    std::string error;
    ASSERT_TRUE(tqsim::ParseScenario(
        "# two devices\n"
        "device sg0 serial=SN1 version=30000 # trailing comment\n"
        "\n"
        "device 7 foreign vendor=\"ACME Co\" tag=0x41424344 block=none unopenable\n"
        "fault sg7 delay=100 on=tag,memread after=2 count=3 every=2 name=slow\n"
        "fault sg0 unplug=500 return_as=sg4\n",
        "x.scn", &sc, &error))
        << error;
    // ASSERT stops the test here when the count is off, because the lines below index the vector
    // and would read past its end.
    ASSERT_EQ(sc.devices.size(), 2u);
    EXPECT_EQ(sc.devices[0].sg, 0);
    EXPECT_TRUE(sc.devices[0].supported);
    EXPECT_EQ(sc.devices[0].identity.serial, "SN1");
    EXPECT_EQ(sc.devices[0].version_num, 30000u);
    EXPECT_EQ(sc.devices[1].sg, 7);
    EXPECT_FALSE(sc.devices[1].supported);
    EXPECT_EQ(sc.devices[1].identity.vendor, "ACME Co");
    // The hex digits of a tag are stored in the order written, leftmost byte first: 0x41424344
    // gives 0x41 'A', 0x42 'B', 0x43 'C', 0x44 'D'. The length 4 is passed explicitly, so the tag
    // needs no terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sc.devices[1].identity.tag), 4), "ABCD");
    EXPECT_FALSE(sc.devices[1].has_block);
    // A bare word such as unopenable or foreign is a setting that takes no value.
    EXPECT_TRUE(sc.devices[1].unopenable);
    ASSERT_EQ(sc.faults.size(), 2u);
    const tqsim::FaultSpec& f = sc.faults[0];
    // The key of the fault setting selects the type and its number lands in value, so delay=100
    // becomes kDelay with 100.
    EXPECT_EQ(f.type, tqsim::FaultType::kDelay);
    EXPECT_EQ(f.value, 100u);
    EXPECT_EQ(f.name, "slow");
    // The comma list on=tag,memread matches both named kinds and leaves out others such as lock.
    EXPECT_TRUE(f.trigger.Matches(CommandKind::kTag));
    EXPECT_TRUE(f.trigger.Matches(CommandKind::kMemRead));
    EXPECT_FALSE(f.trigger.Matches(CommandKind::kLock));
    // These three are checked here as parsed numbers; how they combine into firing or staying
    // quiet is the matter of TriggerArithmetic below.
    EXPECT_EQ(f.trigger.after, 2u);
    EXPECT_EQ(f.trigger.count, 3u);
    EXPECT_EQ(f.trigger.every, 2u);
    EXPECT_EQ(sc.faults[1].type, tqsim::FaultType::kUnplug);
    // return_as holds the bare index. The text has no device line for sg4, so a fault may send a
    // device to an index that nothing else defines.
    EXPECT_EQ(sc.faults[1].return_as, 4);
}

TEST(ScenarioParser, ErrorsNameTheSourceTheLineAndTheProblem) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"devise sg0\n", "f.scn:1: unknown keyword 'devise' (expected device, fault, at or host)"},
        {"device\n", "f.scn:1: a device line needs an sg index (sgN, N from 0 to 99999)"},
        {"device sgX\n", "f.scn:1: a device line needs an sg index (sgN, N from 0 to 99999)"},
        {"device sg1\n\ndevice sg1\n", "f.scn:3: sg1 is already defined"},
        {"device sg0 colour=red\n", "f.scn:1: unknown device setting 'colour'"},
        {"device sg0 version=lots\n", "f.scn:1: 'version' needs a number, not 'lots'"},
        {"device sg0 tag=TOOLONG\n",
         "f.scn:1: 'tag' needs four characters or 0x and eight hex digits, not 'TOOLONG'"},
        {"device sg0 vendor=\"open\n", "f.scn:1: unterminated quoted value of 'vendor'"},
        {"device sg0\nfault sg1 errno=EIO\n",
         "f.scn:2: fault for sg1, which no earlier device line defines"},
        {"device sg0\nfault sg0\n",
         "f.scn:2: the fault line names no fault (errno=, host_status=, check=, sense=, tag=, "
         "status_size=, short=, delay=, busy=, stale_lock, refuse_lock=, unplug=, status=, flip=)"},
        {"device sg0\nfault sg0 errno=EIO delay=5\n",
         "f.scn:2: more than one fault on one line ('delay' after 'errno')"},
        {"device sg0\nfault sg0 errno=EIO on=memreed\n",
         "f.scn:2: unknown command kind 'memreed' in 'on'"},
        {"device sg0\nfault sg0 errno=EIO every=0\n",
         "f.scn:2: 'every' needs a number of 1 or more, not '0'"},
        {"device sg0\nfault sg0 check=5/24\n",
         "f.scn:2: 'check' needs KEY/ASC/ASCQ in hex, e.g. 5/24/00 or 0x02/0x04/0x01, not "
         "'5/24'"},
        {"device sg0\nfault sg0 check=5/2g/00\n",
         "f.scn:2: 'check' needs KEY/ASC/ASCQ in hex, e.g. 5/24/00 or 0x02/0x04/0x01, not "
         "'5/2g/00'"},
        {"device sg0\nfault sg0 check=10/24/00\n",
         "f.scn:2: 'check' needs KEY/ASC/ASCQ in hex, e.g. 5/24/00 or 0x02/0x04/0x01, not "
         "'10/24/00'"},
        {"device sg0\nfault sg0 host_status=0\n",
         "f.scn:2: 'host_status' needs a host status in hex from 01 to ff, e.g. 0x07 (DID_ERROR), "
         "not '0'"},
        {"device sg0 node_mode=0x1b6\n",
         "f.scn:1: 'node_mode' needs a mode in octal such as 0660, not '0x1b6'"},
        {"device sg0 node_mode=668\n",
         "f.scn:1: 'node_mode' needs a mode in octal such as 0660, not '668'"},
        {"device sg0 version=-1\n", "f.scn:1: 'version' needs a number, not '-1'"},
        {"device sg0\nfault sg0 delay=5 return_as=sg1\n",
         "f.scn:2: 'return_as' belongs to an unplug fault"},
        {"device sg0\nfault sg0 errno=EIO in_flight\n",
         "f.scn:2: 'in_flight' belongs to an unplug fault"},
        {"device sg0\nfault sg0 short=4 executed\n",
         "f.scn:2: 'executed' belongs to an errno fault"},
        {"device sg0\nfault errno=EIO\n",
         "f.scn:2: a fault line starts with the sg index of its device (sgN)"},
        {"device sg0 usb_id=1234\n",
         "f.scn:1: 'usb_id' needs VVVV:PPPP, four hex digits each, not '1234'"},
        {"device sg0 usb_id=12g4:0001\n",
         "f.scn:1: 'usb_id' needs VVVV:PPPP, four hex digits each, not '12g4:0001'"},
        {"device sg0 usb_path=1.2\n",
         "f.scn:1: 'usb_path' needs a USB path BUS-PORT[.PORT...], e.g. 1-2.3, not '1.2'"},
        {"device sg0 usb_path=1-0\n",
         "f.scn:1: 'usb_path' needs a USB path BUS-PORT[.PORT...], e.g. 1-2.3, not '1-0'"},
        {"device sg0 usb_path=1-2.\n",
         "f.scn:1: 'usb_path' needs a USB path BUS-PORT[.PORT...], e.g. 1-2.3, not '1-2.'"},
        {"device sg0 usb_path=1-1.1.1.1.1.1.1\n",
         "f.scn:1: 'usb_path' needs a USB path BUS-PORT[.PORT...], e.g. 1-2.3, not "
         "'1-1.1.1.1.1.1.1'"},
        {"device sg0 usb_path=2-1\ndevice sg1\n", "f.scn:2: usb_path 2-1 is taken by sg0"},
        {"device sg0 timeout=0\n", "f.scn:1: 'timeout' needs seconds from 1 to 86400, not '0'"},
        {"device sg0 timeout_grace=soon\n",
         "f.scn:1: 'timeout_grace' needs milliseconds from 0 to 60000, not 'soon'"},
        {"device sg0 serial=\"\"\n", "f.scn:1: 'serial' needs 1 to 126 characters, not ''"},
        {"device sg0\nfault sg0 status=0x02\n",
         "f.scn:2: 'status' needs a SCSI status from 1 to 255 other than 0x02 (use check= for "
         "that), not '0x02'"},
        {"at soon plug sg3\n",
         "f.scn:1: an 'at' line is 'at SECONDS plug|unplug|set sgN ...', such as 'at 2.5 plug "
         "sg3'"},
        {"at 1.5 jump sg3\n",
         "f.scn:1: an 'at' line is 'at SECONDS plug|unplug|set sgN ...', such as 'at 2.5 plug "
         "sg3'"},
        {"at 1 plug three\n",
         "f.scn:1: an 'at' line needs an sg index (sgN, N from 0 to 99999) after its verb"},
        {"at 1 unplug sg2\n",
         "f.scn:1: 'at' line for sg2, which no earlier device or plug line "
         "defines"},
        {"device sg0\nat 1 unplug sg0 soon=1\n",
         "f.scn:2: unplug takes back=MS (when it comes back) and return_as=sgN, not 'soon'"},
        {"device sg0\nat 1 unplug sg0 return_as=sg4\n",
         "f.scn:2: return_as needs back=MS, the time until the device comes back"},
        {"device sg0\nat 1 set sg0\n",
         "f.scn:2: set needs device settings, such as node_mode=0660"},
        {"device sg0\nat 1 set sg0 colour=red\n", "f.scn:2: unknown device setting 'colour'"},
        {"device sg0\nat 2 plug sg3 usb_path=1-1\n", "f.scn:2: usb_path 1-1 is taken by sg0"},
        {"host udev=maybe\n", "f.scn:1: a host line takes udev=0 or udev=1, not 'udev'"},
    };
    // A new Scenario and error string per case keep one text's leftovers out of the next. EXPECT
    // lets the loop go on after a mismatch, and the trace prints the text it belongs to.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tqsim::Scenario sc;
        std::string error;
        EXPECT_FALSE(tqsim::ParseScenario(c.text, "f.scn", &sc, &error));
        EXPECT_EQ(error, c.message);
    }
}

// The lines of time: devices that plug in later (their faults wait with
// them), leave and come back elsewhere, or change their settings.
TEST(ScenarioParser, TimelineLines) {
    tqsim::Scenario sc;
    std::string error;
    ASSERT_TRUE(
        tqsim::ParseScenario("device sg0\n"
                             "at 2.5 plug sg3 serial=LATE udev_db_delay=300\n"
                             "fault sg3 status=0x08 on=memwrite count=1\n"
                             "at 4 unplug sg0 back=250 return_as=sg6\n"
                             "at 0.000001 set sg3 node_mode=0600 node_group=\"7\"\n"
                             "host udev=0\n",
                             "t.scn", &sc, &error))
        << error;
    // sg3 is missing from devices because it arrives through its plug event. Its fault line is
    // still accepted, since the plug line above it counts as defining sg3.
    ASSERT_EQ(sc.devices.size(), 1u);
    // Events stay in the order of the file, not of their times: the set at 0.000001 s comes first
    // in time but is entry 2. Code that plays the timeline can't take the vector as sorted.
    ASSERT_EQ(sc.timeline.size(), 3u);
    EXPECT_EQ(sc.timeline[0].kind, tqsim::TimedEvent::kPlug);
    // Seconds in the file become whole microseconds: 2.5 is 2500000.
    EXPECT_EQ(sc.timeline[0].at_us, 2500000u);
    EXPECT_EQ(sc.timeline[0].device.sg, 3);
    EXPECT_EQ(sc.timeline[0].device.identity.serial, "LATE");
    EXPECT_EQ(sc.timeline[0].device.udev_db_delay_ms, 300u);
    EXPECT_EQ(sc.timeline[1].kind, tqsim::TimedEvent::kUnplug);
    EXPECT_EQ(sc.timeline[1].at_us, 4000000u);
    // back is kept in milliseconds as written, unlike at_us, so the two need converting before
    // they can be added.
    EXPECT_EQ(sc.timeline[1].back_ms, 250);
    EXPECT_EQ(sc.timeline[1].return_as, 6);
    EXPECT_EQ(sc.timeline[2].kind, tqsim::TimedEvent::kSet);
    // One microsecond is the smallest step at_us can hold; a conversion that cut the fraction off
    // a value just under 1 would give 0 here.
    EXPECT_EQ(sc.timeline[2].at_us, 1u);
    // A set event keeps its settings as text, with values quoted even where the file had none:
    // node_mode=0600 comes back as node_mode="0600".
    EXPECT_EQ(sc.timeline[2].settings, "node_mode=\"0600\" node_group=\"7\"");
    ASSERT_EQ(sc.faults.size(), 1u);
    EXPECT_EQ(sc.faults[0].type, tqsim::FaultType::kStatus);
    EXPECT_EQ(sc.faults[0].value, 8u);
    EXPECT_FALSE(sc.udev_running);
    tqsim::DeviceConfig back;
    // The stored text must be readable again by ParseDeviceSettings, which is how it turns into
    // fields. The leading zero survives the trip and the mode is still read as octal.
    ASSERT_TRUE(tqsim::ParseDeviceSettings(sc.timeline[2].settings, &back, &error)) << error;
    EXPECT_EQ(back.node_mode, 0600u);
}

// Every number reads as it is written in its field: sense codes and host
// status in hex (as the kernel and sg3_utils print them), with or without
// 0x; a mode in octal, as chmod takes it; everything else decimal, or hex
// after 0x, and a leading zero is no octal prefix.
TEST(ScenarioParser, NumbersReadAsTheirFieldIsWritten) {
    tqsim::Scenario sc;
    std::string error;
    // The inputs are chosen so that a wrong base shows: 030000 would be 12288 as octal, and
    // disk_blocks=010 and delay=010 would be 8.
    ASSERT_TRUE(
        tqsim::ParseScenario("device sg0 node_mode=660 version=030000 timeout=0x10\n"
                             "device sg1 node_mode=0640 disk_blocks=010\n"
                             "fault sg0 check=5/24/00\n"
                             "fault sg0 check=0x05/0x24/0x00\n"
                             "fault sg0 check=b/4e/0\n"
                             "fault sg0 host_status=07\n"
                             "fault sg0 host_status=10\n"
                             "fault sg0 delay=010\n"
                             "fault sg0 short=0x10\n",
                             "n.scn", &sc, &error))
        << error;
    ASSERT_EQ(sc.devices.size(), 2u);
    // 660 without a leading zero must equal the C++ octal literal 0660, which is 432 in decimal; a
    // decimal reading would store 660.
    EXPECT_EQ(sc.devices[0].node_mode, 0660u);
    EXPECT_EQ(sc.devices[0].version_num, 30000u);
    EXPECT_EQ(sc.devices[0].timeout_s, 16u);
    EXPECT_EQ(sc.devices[1].node_mode, 0640u);
    EXPECT_EQ(sc.devices[1].identity.disk_blocks, 10u);
    ASSERT_EQ(sc.faults.size(), 7u);
    // Fixed-format sense: key in byte 2, ASC in byte 12, ASCQ in byte 13.
    struct Sense {
        uint8_t key, asc, ascq;
    };
    // One entry for each of the first three fault lines, in file order. The third has a lower-case
    // digit and a one-digit ASCQ, so neither case nor width matters.
    const Sense senses[] = {{0x05, 0x24, 0x00}, {0x05, 0x24, 0x00}, {0x0B, 0x4E, 0x00}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Byte 13 is the highest one read below, hence at least 14 bytes.
        ASSERT_GE(sc.faults[i].sense.size(), 14u);
        // The mask keeps the sense key; the upper bits of byte 2 are flags in fixed-format sense.
        EXPECT_EQ(sc.faults[i].sense[2] & 0x0F, senses[i].key);
        EXPECT_EQ(sc.faults[i].sense[12], senses[i].asc);
        EXPECT_EQ(sc.faults[i].sense[13], senses[i].ascq);
    }
    EXPECT_EQ(sc.faults[3].value, 0x07u);
    // host_status=10 has no prefix and still means 0x10, which is 16, whereas delay=010 two lines
    // further down is decimal 10.
    EXPECT_EQ(sc.faults[4].value, 0x10u);
    EXPECT_EQ(sc.faults[5].value, 10u);
    EXPECT_EQ(sc.faults[6].value, 16u);
}

TEST(ScenarioParser, UsbIdentityKeysAndTheirDefaults) {
    tqsim::Scenario sc;
    std::string error;
    ASSERT_TRUE(tqsim::ParseScenario(
        "device sg0\n"
        "device sg3 serial=XY-77 usb_id=ABcd:00ef manufacturer=\"Acme Inc\" usb_product=Stick "
        "usb_path=4-2.1.3 timeout=7 timeout_grace=900\n"
        "device sg4 foreign\n",
        "x.scn", &sc, &error))
        << error;
    ASSERT_EQ(sc.devices.size(), 3u);
    const tqsim::DeviceConfig& a = sc.devices[0];
    // The default path and serial both come from the index plus one: sg0 gets bus 1 and a serial
    // ending in 1, sg4 below gets bus 5 and a serial ending in 5.
    EXPECT_EQ(tqsim::UsbPath(a), "1-1");
    EXPECT_EQ(tqsim::EffectiveSerial(a), "TQ0000000001");
    EXPECT_EQ(a.usb_vendor, 0x1d6b);
    EXPECT_EQ(a.usb_product_id, 0x0104);
    EXPECT_EQ(a.timeout_s, 30u);
    EXPECT_EQ(a.timeout_grace_ms, 0u);
    const tqsim::DeviceConfig& b = sc.devices[1];
    EXPECT_EQ(tqsim::UsbPath(b), "4-2.1.3");
    EXPECT_EQ(tqsim::EffectiveSerial(b), "XY-77");
    // usb_id is hex without 0x, in either letter case: "ABcd:00ef" splits at the colon into vendor
    // 0xabcd and product 0x00ef.
    EXPECT_EQ(b.usb_vendor, 0xabcd);
    EXPECT_EQ(b.usb_product_id, 0x00ef);
    EXPECT_EQ(b.manufacturer, "Acme Inc");
    EXPECT_EQ(b.usb_product, "Stick");
    EXPECT_EQ(b.timeout_s, 7u);
    EXPECT_EQ(b.timeout_grace_ms, 900u);
    // Devices without a serial get one of their own, so no two look alike.
    EXPECT_EQ(tqsim::UsbPath(sc.devices[2]), "5-1");
    // A foreign device's default serial starts with GN instead of TQ.
    EXPECT_EQ(tqsim::EffectiveSerial(sc.devices[2]), "GN0000000005");
}

// The kinds of device and what switching between them leaves: each kind
// brings its own identity; "disk" is the one off USB, without vendor
// opcodes.
TEST(ScenarioParser, DeviceKinds) {
    // settings is what follows "device sg2" on the line; the other members are what the parsed
    // device must then show.
    struct Case {
        const char* settings;
        bool supported, usb, vendor_commands;
        const char* vendor;
    };
    // Of two kinds on one line the later wins: "disk foreign" is a USB device from Generic,
    // "foreign disk" is the Linux disk. "disk disk=0" goes back to the default kind with nothing
    // of the disk left. A foreign device has no vendor commands until a tag gives it them, and an
    // explicit vendor replaces the one the kind brings.
    const Case cases[] = {
        {"", true, true, true, "TQCHIP"},
        {"foreign", false, true, false, "Generic"},
        {"foreign tag=MSDC", false, true, true, "Generic"},
        {"disk", false, false, false, "Linux"},
        {"disk=1", false, false, false, "Linux"},
        {"disk disk=0", true, true, true, "TQCHIP"},
        {"disk foreign", false, true, false, "Generic"},
        {"foreign disk", false, false, false, "Linux"},
        {"disk supported", true, true, true, "TQCHIP"},
        {"disk vendor=ACME", false, false, false, "ACME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        tqsim::Scenario sc;
        std::string error;
        ASSERT_TRUE(tqsim::ParseScenario(std::string("device sg2 ") + c.settings + "\n", "k.scn",
                                         &sc, &error))
            << error;
        const tqsim::DeviceConfig& d = sc.devices.at(0);
        EXPECT_EQ(d.supported, c.supported);
        EXPECT_EQ(d.usb, c.usb);
        EXPECT_EQ(d.identity.vendor_commands, c.vendor_commands);
        EXPECT_EQ(d.identity.vendor, c.vendor);
    }
}

// Which of 10 matching commands a fault fires on, as a string of '.' and '*'.
std::string Pattern(const std::string& line, CommandKind kind = CommandKind::kMemRead) {
    // ParseFault takes a fault line without the word "fault", so the index is put in front here
    // and callers pass just the settings.
    tqsim::FaultSpec f;
    std::string error;
    EXPECT_TRUE(tqsim::ParseFault("sg0 " + line, &f, &error)) << error;
    // A new engine for each pattern starts the trigger counts from zero.
    tqsim::FaultEngine engine;
    engine.Add(f);
    std::string s;
    for (int i = 0; i < 10; ++i) {
        // A trigger without on= does match this tag command and counts two commands per round, so
        // a pattern that tests after, count or every needs on=memread. "short=1 after=3" would
        // give ".*********", its fourth match being the second memread.
        engine.OnCommand(CommandKind::kTag);  // never counts for memread triggers
        s += engine.OnCommand(kind).Any() ? '*' : '.';
    }
    return s;
}

// Counting matching commands from 0, a fault fires at after, after + every, and so on, until it
// has fired count times. With after=1 every=3 count=2 that is 1 and 4; 7 would be next but the
// count is used up. The on=lock case stays quiet because Pattern sends memread.
TEST(FaultEngine, TriggerArithmetic) {
    EXPECT_EQ(Pattern("short=1"), "**********");
    EXPECT_EQ(Pattern("short=1 on=memread after=3"), "...*******");
    EXPECT_EQ(Pattern("short=1 on=memread after=3 count=2"), "...**.....");
    EXPECT_EQ(Pattern("short=1 on=memread every=4"), "*...*...*.");
    EXPECT_EQ(Pattern("short=1 on=memread after=1 every=3 count=2"), ".*..*.....");
    EXPECT_EQ(Pattern("short=1 on=lock"), "..........");
    EXPECT_EQ(Pattern("short=1 on=memread disabled"), "..........");
}

TEST(FaultEngine, CombinesFaultsThatFireTogether) {
    tqsim::FaultEngine engine;
    std::string error;
    // The disabled fault is added like the rest and has no effect until it is enabled by name
    // further down.
    for (const char* line : {"sg0 delay=10", "sg0 delay=5 on=memread", "sg0 short=8",
                             "sg0 short=3 name=tight disabled", "sg0 errno=EIO on=lock"}) {
        tqsim::FaultSpec f;
        ASSERT_TRUE(tqsim::ParseFault(line, &f, &error)) << error;
        engine.Add(f);
    }
    tqsim::FaultAction a = engine.OnCommand(CommandKind::kMemRead);
    // Delays add up: 10 from the fault on all kinds and 5 from the one on memread.
    EXPECT_EQ(a.delay_us, 15u);
    EXPECT_TRUE(a.limit);
    EXPECT_EQ(a.limit_bytes, 8u);
    // The errno fault is bound to lock, so a memread isn't failed by it.
    EXPECT_FALSE(a.fail);
    // Enable finds a fault by its name= and returns whether there was one, as the last line of the
    // test checks with "none".
    ASSERT_TRUE(engine.Enable("tight", true));
    // A lock command now meets both short limits, 8 and 3, and the errno fault.
    a = engine.OnCommand(CommandKind::kLock);
    EXPECT_EQ(a.limit_bytes, 3u) << "the smaller limit wins";
    EXPECT_TRUE(a.fail);
    EXPECT_EQ(a.err, EIO);
    EXPECT_FALSE(engine.Enable("none", true));
}

TEST(FaultEngine, ResponsePatches) {
    // The actions are filled in by hand, so ApplyAfterExecute is tested apart from the parser and
    // the engine.
    tqsim::FaultAction a;
    a.patch_tag = true;
    a.tag_reversed = true;
    uint8_t data[16] = {'T', 'Q', 'M', 'B'};
    tqsim::Response r;
    r.delivered = 4;
    tqsim::ApplyAfterExecute(a, CommandKind::kTag, tqsim::Direction::kFromDevice, data, &r);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "BMQT");
    tqsim::FaultAction size;
    size.patch_size = true;
    size.size = 0x01020304;
    uint8_t status[16] = {16};
    // The Response is reused, so its byte count has to be raised from 4 to cover the 16-byte
    // status reply.
    r.delivered = 16;
    tqsim::ApplyAfterExecute(size, CommandKind::kTag, tqsim::Direction::kFromDevice, status, &r);
    EXPECT_EQ(status[0], 16) << "only service status replies carry Size";
    tqsim::ApplyAfterExecute(size, CommandKind::kIsLock, tqsim::Direction::kFromDevice, status, &r);
    // Size is written little-endian: 0x01020304 puts 0x04 in byte 0 and 0x01 in byte 3.
    EXPECT_EQ(status[0], 0x04);
    EXPECT_EQ(status[3], 0x01);
}

}  // namespace
