// SPDX-License-Identifier: MIT
// The recording format: every field read as written, the writer's own
// output read back the same, a large data run within its size bound, and
// every kind of malformed line answered with its line number.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>

#include "recording.h"

namespace tqsim {
namespace {

const char kHeader[] = "tqusb-recording 1\n";

const char kEveryField[] =
    "tqusb-recording 1\n"
    "# a comment, and a blank line\n"
    "\n"
    "device sg0 kind=supported usb=1-2.3 devnum=5 host=7 id=1d6b:0104 "
    "serial=\"A \\\"q\\\" \\\\ \\x01\" manufacturer=\"TQCHIP\" product=\"TQ40517 MSDC\" "
    "block=sdb timeout=30 version=30536\n"
    "inquiry sg0 008004021f000000545143484950202054513430353137204d53444320202020312e3030\n"
    "device sg3 kind=disk\n"
    "open 1 sg0 rdwr,nonblock\n"
    "open 2 sg0 rdwr,excl,nonblock error=EBUSY\n"
    "open 3 sg3 rdonly\n"
    "request sg0 open=1 cdb=c5070000000000000004ff0200000000 dir=in len=4 timeout=20000\n"
    "result status=00 host=00 driver=00 resid=0 duration=3 us=3120\n"
    "in hex 54514d42\n"
    "request sg0 open=1 cdb=c4070000500000000008000000000000 dir=out len=8 timeout=15000\n"
    "out hex 0102030405060708\n"
    "result status=02 host=00 driver=08 resid=8 "
    "sense=700007000000000a00000000270000000000 duration=4 us=4012\n"
    "request sg0 open=0 cdb=280000000000000001000000 dir=in len=131072\n"
    "result error=EINVAL us=5\n"
    "request sg3 open=3 cdb=000000000000 dir=none len=0\n"
    "result status=00 host=07 driver=00 resid=0\n"
    "request sg3 open=3 cdb=12000000ff00 dir=-7 len=255\n"
    "result status=00 host=0100 driver=00 resid=-3\n"
    "close 1\n"
    "close 3\n";

TEST(RecordingFormat, EveryFieldReadsAsWritten) {
    Recording rec;
    std::string error;
    ASSERT_TRUE(ParseRecording(kEveryField, "t.rec", &rec, &error)) << error;
    ASSERT_EQ(rec.devices.size(), 2u);
    const RecordedDevice& d = rec.devices[0];
    EXPECT_EQ(d.sg, 0);
    EXPECT_EQ(d.kind, RecordedKind::kSupported);
    EXPECT_EQ(d.usb_path, std::string("1-2.3"));
    EXPECT_EQ(d.devnum, 5);
    EXPECT_EQ(d.host, 7);
    EXPECT_EQ(d.vendor_id, 0x1d6b);
    EXPECT_EQ(d.product_id, 0x0104);
    EXPECT_EQ(d.serial, std::string("A \"q\" \\ \x01"));
    EXPECT_EQ(d.manufacturer, std::string("TQCHIP"));
    EXPECT_EQ(d.product, std::string("TQ40517 MSDC"));
    EXPECT_EQ(d.block, std::string("sdb"));
    EXPECT_EQ(d.timeout_s, 30u);
    EXPECT_EQ(d.version, 30536u);
    ASSERT_TRUE(d.inquiry.has_value());
    EXPECT_EQ(d.inquiry->size(), 36u);
    EXPECT_EQ(std::string(d.inquiry->begin() + 8, d.inquiry->begin() + 14), "TQCHIP");
    const RecordedDevice& disk = rec.devices[1];
    EXPECT_EQ(disk.kind, RecordedKind::kDisk);
    EXPECT_FALSE(disk.usb_path.has_value());
    EXPECT_FALSE(disk.serial.has_value());

    ASSERT_EQ(rec.opens.size(), 3u);
    EXPECT_EQ(rec.opens[0].flags, kOpenReadWrite | kOpenNonBlock);
    EXPECT_EQ(rec.opens[1].flags, kOpenReadWrite | kOpenExcl | kOpenNonBlock);
    EXPECT_EQ(rec.opens[1].error, EBUSY);
    EXPECT_EQ(rec.opens[2].flags, kOpenReadOnly);
    ASSERT_EQ(rec.closes.size(), 2u);
    EXPECT_EQ(rec.closes[1], 3u);

    ASSERT_EQ(rec.requests.size(), 5u);
    const RecordedRequest& tag = rec.requests[0];
    EXPECT_EQ(tag.number, 1);
    EXPECT_EQ(tag.line, 10);
    EXPECT_EQ(tag.open_id, 1u);
    EXPECT_EQ(tag.cdb.size(), 16u);
    EXPECT_EQ(tag.direction, kDirIn);
    EXPECT_EQ(tag.length, 4u);
    EXPECT_EQ(tag.timeout_ms, 20000u);
    EXPECT_EQ(tag.duration_ms, 3u);
    EXPECT_EQ(tag.elapsed_us, 3120u);
    EXPECT_EQ(tag.data_in, (std::vector<uint8_t>{'T', 'Q', 'M', 'B'}));
    const RecordedRequest& refused = rec.requests[1];
    EXPECT_EQ(refused.direction, kDirOut);
    EXPECT_EQ(refused.data_out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(refused.status, 0x02);
    EXPECT_EQ(refused.driver_status, 0x08);
    EXPECT_EQ(refused.resid, 8);
    EXPECT_EQ(refused.sense.size(), 18u);
    EXPECT_EQ(refused.sense[12], 0x27);
    EXPECT_TRUE(ReachesDevice(refused));
    const RecordedRequest& too_long = rec.requests[2];
    EXPECT_EQ(too_long.error, EINVAL);
    EXPECT_FALSE(too_long.timeout_ms.has_value());
    EXPECT_FALSE(ReachesDevice(too_long));
    EXPECT_EQ(Moved(too_long), 0u);
    EXPECT_EQ(rec.requests[3].host_status, 0x07);
    EXPECT_EQ(rec.requests[3].direction, kDirNone);
    EXPECT_EQ(rec.requests[4].direction, -7);
    EXPECT_EQ(rec.requests[4].host_status, 0x100);
    EXPECT_EQ(rec.requests[4].resid, -3);
    EXPECT_EQ(Moved(rec.requests[4]), 255u);

    ASSERT_EQ(rec.events.size(), 10u);
    EXPECT_EQ(rec.events[0].kind, RecordedEvent::kOpen);
    EXPECT_EQ(rec.events[3].kind, RecordedEvent::kRequest);
    EXPECT_EQ(rec.events[8].kind, RecordedEvent::kClose);
}

// What the writer makes of a recording reads back to the same recording,
// and is written the same again.
TEST(RecordingFormat, TheWritersTextReadsBackTheSame) {
    Recording rec;
    std::string error;
    ASSERT_TRUE(ParseRecording(kEveryField, "t.rec", &rec, &error)) << error;
    std::string once;
    RecordingWriter(&once).All(rec);
    Recording again;
    ASSERT_TRUE(ParseRecording(once, "once.rec", &again, &error)) << error << "\n" << once;
    std::string twice;
    RecordingWriter(&twice).All(again);
    EXPECT_EQ(once, twice);
    ASSERT_EQ(again.requests.size(), rec.requests.size());
    for (size_t i = 0; i < rec.requests.size(); ++i) {
        EXPECT_EQ(again.requests[i].cdb, rec.requests[i].cdb);
        EXPECT_EQ(again.requests[i].data_in, rec.requests[i].data_in);
        EXPECT_EQ(again.requests[i].sense, rec.requests[i].sense);
        EXPECT_EQ(again.requests[i].resid, rec.requests[i].resid);
    }
    EXPECT_EQ(again.devices[0].serial, rec.devices[0].serial);
}

// A memory dump: random bytes with runs of one byte between them, which
// come back exactly and take at most 2.5 times their size (about 1.5 in
// base64; runs take one line each).
TEST(RecordingFormat, ALargeDataRunComesBackWithinItsSize) {
    std::mt19937 random(24);
    std::vector<uint8_t> data(8u << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(random());
    for (size_t at = 4096; at + 70000 < data.size(); at += 1u << 20) {
        std::fill(data.begin() + static_cast<long>(at),
                  data.begin() + static_cast<long>(at) + 70000, at % 3 == 0 ? 0x00 : 0xff);
    }
    Recording rec;
    RecordedDevice d;
    d.sg = 0;
    rec.devices.push_back(d);
    RecordedRequest r;
    r.sg = 0;
    r.cdb = {0xc3, 0x07, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
    r.direction = kDirIn;
    r.length = static_cast<uint32_t>(data.size());
    r.data_in = data;
    rec.requests.push_back(r);
    rec.events.push_back({RecordedEvent::kRequest, 0, 0});
    std::string text;
    RecordingWriter(&text).All(rec);
    EXPECT_LT(text.size(), data.size() * 3 / 2);
    Recording back;
    std::string error;
    ASSERT_TRUE(ParseRecording(text, "big.rec", &back, &error)) << error.substr(0, 300);
    ASSERT_EQ(back.requests.size(), 1u);
    EXPECT_TRUE(back.requests[0].data_in == data);
    EXPECT_NE(text.find("\nin fill 00 70000\n"), std::string::npos);
    EXPECT_NE(text.find("\nin fill ff 70000\n"), std::string::npos);
}

struct Malformed {
    const char* name;
    std::string text;
    int line;
    const char* says;
};

const std::string kDev = std::string(kHeader) + "device sg0\n";
const std::string kReq =
    kDev + "request sg0 open=0 cdb=c5070000000000000004ff0200000000 dir=in len=4\n";

class RecordingMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(RecordingMalformed, NamesTheLineAndTheProblem) {
    const Malformed& c = GetParam();
    Recording rec;
    std::string error;
    ParseLimits limits;
    limits.max_data = 1000;
    ASSERT_FALSE(ParseRecording(c.text, "bad.rec", &rec, &error, limits));
    EXPECT_EQ(error.rfind("bad.rec:" + std::to_string(c.line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Lines, RecordingMalformed, ::testing::Values(
    Malformed{"empty", "", 1, "the file is empty"},
    Malformed{"no_header", "device sg0\n", 1, "not a recording"},
    Malformed{"newer", "tqusb-recording 2\n", 1, "version 2 is newer"},
    Malformed{"control_char", kDev + "device sg1\tkind=disk\n", 3, "control character"},
    Malformed{"no_node", std::string(kHeader) + "device sgX\n", 2, "needs a node"},
    Malformed{"twice", kDev + "device sg0\n", 3, "sg0 twice"},
    Malformed{"bad_path", std::string(kHeader) + "device sg0 usb=1-0\n", 2, "USB path"},
    Malformed{"bad_id", std::string(kHeader) + "device sg0 id=1d6b\n", 2, "VVVV:PPPP"},
    Malformed{"unquoted", std::string(kHeader) + "device sg0 serial=abc\n", 2, "quoted"},
    Malformed{"open_quote", std::string(kHeader) + "device sg0 serial=\"abc\n", 2, "has no end"},
    Malformed{"bad_escape", std::string(kHeader) + "device sg0 serial=\"a\\q\"\n", 2, "bad escape"},
    Malformed{"bad_kind", std::string(kHeader) + "device sg0 kind=ours\n", 2, "'kind'"},
    Malformed{"unknown_setting", std::string(kHeader) + "device sg0 colour=red\n", 2, "unknown device setting"},
    Malformed{"unknown_line", kDev + "frob sg0\n", 3, "unknown line"},
    Malformed{"no_device", kDev + "request sg1 open=0 cdb=00 dir=none len=0\n", 3, "no device"},
    Malformed{"device_late", kReq + "result status=00 host=00 driver=00 resid=0\ndevice sg1\n", 5, "after the first"},
    Malformed{"no_result", kReq + "open 1 sg0 rdwr\n", 4, "of line 3 has no result"},
    Malformed{"no_result_at_end", kReq, 4, "of line 3 has no result"},
    Malformed{"lacks_cdb", kDev + "request sg0 open=0 dir=none len=0\n", 3, "lacks 'cdb'"},
    Malformed{"bad_cdb", kDev + "request sg0 open=0 cdb=zz dir=none len=0\n", 3, "'cdb' needs"},
    Malformed{"bad_dir", kDev + "request sg0 open=0 cdb=00 dir=sideways len=0\n", 3, "'dir'"},
    Malformed{"huge_len", kDev + "request sg0 open=0 cdb=00 dir=in len=99999999999\n", 3, "'len' needs a number"},
    Malformed{"result_first", kDev + "result status=00\n", 3, "without a request"},
    Malformed{"lacks_resid", kReq + "result status=00 host=00 driver=00\n", 4, "lacks 'resid'"},
    Malformed{"error_and_status", kReq + "result error=EIO status=00\n", 4, "has no status"},
    Malformed{"bad_errno", kReq + "result error=ESOMETHING\n", 4, "errno name"},
    Malformed{"two_results", kReq + "result error=EIO\nresult error=EIO\n", 5, "second result"},
    Malformed{"in_first", kDev + "in hex 00\n", 3, "without a request"},
    Malformed{"in_before_result", kReq + "in hex 00\n", 4, "data in before the result"},
    Malformed{"odd_hex", kReq + "result status=00 host=00 driver=00 resid=0\nin hex 0\n", 5, "bad hex"},
    Malformed{"bad_b64", kReq + "result status=00 host=00 driver=00 resid=0\nin b64 AAA\n", 5, "bad b64"},
    Malformed{"fill_zero", kReq + "result status=00 host=00 driver=00 resid=0\nin fill 00 0\n", 5, "count from 1"},
    Malformed{"more_than_len", kReq + "result status=00 host=00 driver=00 resid=0\nin hex 0102030405\n", 5, "more data in than"},
    Malformed{"more_than_moved", kReq + "result status=00 host=00 driver=00 resid=2\nin hex 01020304\n", 6, "more than len - resid"},
    Malformed{"out_on_in", kReq + "out hex 01\nresult status=00 host=00 driver=00 resid=0\n", 5, "data out on a request with dir=in"},
    Malformed{"in_after_error", kReq + "result error=EIO\nin hex 01\n", 5, "failed"},
    Malformed{"close_unknown", kDev + "close 4\n", 3, "never opened"},
    Malformed{"close_twice", kDev + "open 1 sg0 rdwr\nclose 1\nclose 1\n", 5, "closed already"},
    Malformed{"close_failed", kDev + "open 1 sg0 rdwr error=EBUSY\nclose 1\n", 4, "open failed"},
    Malformed{"open_twice", kDev + "open 1 sg0 rdwr\nopen 1 sg0 rdwr\n", 4, "open 1 twice"},
    Malformed{"bad_flags", kDev + "open 1 sg0 rdwr,rdonly\n", 3, "open flags"},
    Malformed{"request_on_closed", kDev + "open 1 sg0 rdwr\nclose 1\nrequest sg0 open=1 cdb=00 dir=none len=0\n", 5, "no open descriptor"},
    Malformed{"too_much_data", kDev + "request sg0 open=0 cdb=00 dir=in len=4000\nresult status=00 host=00 driver=00 resid=0\nin fill 00 2000\n", 5, "more than 1000 bytes"}),
    [](const ::testing::TestParamInfo<Malformed>& i) { return std::string(i.param.name); });
// clang-format on

}  // namespace
}  // namespace tqsim
