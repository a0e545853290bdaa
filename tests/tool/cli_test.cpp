// SPDX-License-Identifier: MIT
// The tool's parsers and formatters, without a device.
#include "cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "files.h"
#include "firmware.h"  // sim/firmware: the commands the device knows
#include "progress.h"
#include "sgprobe.h"
#include "whole_file.h"  // tests/support
#include "wire.h"

namespace tqcli {
namespace {

// Checks the tool's text handling by calling it directly: numbers, lengths and hex bytes going in,
// then dumps, JSON, progress lines and decoded wire data coming out, and last the code that reads
// and replaces local files. Several tests walk a table of inputs and expected results and name the
// failing row; this struct is the row shared by the two number tests. The file tests share a
// fixture that gives each case a directory of its own under /tmp and removes it afterwards, so
// cases leave nothing to one another.
struct NumberCase {
    const char* text;
    bool ok;
    uint32_t value;
    const char* why;  // substring of the refusal
};

// The rows put the limit next to the first value past it: 4294967295 is 2^32 - 1 and passes,
// 4294967296 is refused, and the same in hex. Signs and blanks are refused instead of skipped, and
// "010" has a reason of its own because it could mean 8 or 10.
TEST(ToolCliParseU32, StrictDecimalAndHex) {
    const NumberCase cases[] = {
        {"0", true, 0, ""},
        {"4096", true, 4096, ""},
        {"0x1000", true, 0x1000, ""},
        {"0X1000", true, 0x1000, ""},
        {"0xABCDEF01", true, 0xABCDEF01, ""},
        {"0x00000010", true, 0x10, ""},
        {"4294967295", true, 0xFFFFFFFF, ""},
        {"0xffffffff", true, 0xFFFFFFFF, ""},
        {"4294967296", false, 0, "too large"},
        {"0x100000000", false, 0, "too large"},
        {"0x0000000000000001", true, 1, ""},
        {"", false, 0, "empty"},
        {"0x", false, 0, "not a number"},
        {"-1", false, 0, "not a number"},
        {"+1", false, 0, "not a number"},
        {" 1", false, 0, "not a number"},
        {"1 ", false, 0, "not a number"},
        {"1g", false, 0, "not a number"},
        {"0x1g", false, 0, "not a number"},
        {"010", false, 0, "leading zero"},
        {"1K", false, 0, "not a number"},
        {"99999999999999999999999", false, 0, "too large"},
    };
    for (const NumberCase& c : cases) {
        // Starts at a value that no row expects, so a parser that returned true without storing
        // anything would fail the comparison.
        uint32_t v = 12345;
        std::string why;
        EXPECT_EQ(ParseU32(c.text, &v, &why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            // Looks for a part of the reason, so the wording around it can change without touching
            // the table.
            EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
        }
    }
}

// The suffix multiplies by 1024 or 1024 * 1024 and the product must fit 32 bits: 4095M is
// 4293918720 and passes, while 4096M and 4194304K are both exactly 2^32 and are refused. A suffix
// may follow a hex number too: 0x10K is 16 * 1024 = 0x4000.
TEST(ToolCliParseLength, SuffixesAndLimits) {
    // A lone "K" counts as empty because no number stands before the suffix.
    const NumberCase cases[] = {
        {"16", true, 16, ""},
        {"1K", true, 1024, ""},
        {"1k", true, 1024, ""},
        {"64K", true, 65536, ""},
        {"4M", true, 4u << 20, ""},
        {"0x10K", true, 0x4000, ""},
        {"4095M", true, 4095u << 20, ""},
        {"4096M", false, 0, "too large"},
        {"4194304K", false, 0, "too large"},
        {"K", false, 0, "empty"},
        {"1KB", false, 0, "not a length"},
        {"1G", false, 0, "not a length"},
        {"1.5M", false, 0, "not a length"},
        {"01K", false, 0, "leading zero"},
    };
    for (const NumberCase& c : cases) {
        uint32_t v = 0;
        std::string why;
        EXPECT_EQ(ParseLength(c.text, &v, &why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
        }
    }
}

TEST(ToolCliParseU8, VendorCodes) {
    uint8_t v = 0;
    std::string why;
    EXPECT_TRUE(ParseU8("255", &v, &why));
    EXPECT_EQ(v, 255);
    // v still holds 255 here, so finding 0x7f afterwards shows that this call stored its own
    // result.
    EXPECT_TRUE(ParseU8("0x7f", &v, &why));
    EXPECT_EQ(v, 0x7f);
    EXPECT_FALSE(ParseU8("256", &v, &why));
    // Compared whole, since the tool prints this reason behind the quoted argument, as the
    // BadVendorCode and RawBadOpcode rows of tool_e2e_test.cpp expect.
    EXPECT_EQ(why, "out of range (0 to 255)");
    EXPECT_FALSE(ParseU8("0x100", &v, &why));
}

// Bytes from several arguments are joined in order, and one argument may hold a run of bytes in
// either case. A colon may stand between two bytes but not at an end or doubled.
TEST(ToolCliParseHexBytes, FormsAndRefusals) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {{"de", "ad"}, true, {0xde, 0xad}},
        {{"DEADbeef"}, true, {0xde, 0xad, 0xbe, 0xef}},
        {{"de:ad:be:ef"}, true, {0xde, 0xad, 0xbe, 0xef}},
        {{"00"}, true, {0x00}},
        {{"abc"}, false, {}},
        {{"0xde"}, false, {}},
        {{"de:"}, false, {}},
        {{":de"}, false, {}},
        {{"de::ad"}, false, {}},
        {{"d e"}, false, {}},
        {{"zz"}, false, {}},
        {{""}, false, {}},
    };
    for (const Case& c : cases) {
        // A marker byte. After a refusal the vector must still hold exactly this byte; after a
        // success it must be gone, because the parser replaces the contents and does not append to
        // them.
        std::vector<uint8_t> out = {0x55};
        std::string why;
        EXPECT_EQ(ParseHexBytes(c.args, &out, &why), c.ok) << c.args[0];
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.args[0];
        } else {
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(out, std::vector<uint8_t>{0x55})
                << "refused input must leave the output alone";
        }
    }
    std::string why;
    std::vector<uint8_t> out;
    // The result is ignored because a row above already checks it; this call is about the exact
    // message for three digits, one and a half bytes.
    ParseHexBytes({"abc"}, &out, &why);
    EXPECT_EQ(why, "'abc' has an odd number of hex digits (write two per byte)");
}

// A range fits when its last byte, address + length - 1, is at most 0xFFFFFFFF: 0xFFFFFFF0 + 16 -
// 1 just fits, one byte more does not. The sum needs more than 32 bits; 0xFFFFFFF0 + 17 cut to 32
// bits is 1 and would look harmless.
TEST(ToolCliFitsAddressSpace, EndOfSpace) {
    EXPECT_TRUE(FitsAddressSpace(0, 0xFFFFFFFF));
    EXPECT_TRUE(FitsAddressSpace(0xFFFFFFF0, 16));
    EXPECT_FALSE(FitsAddressSpace(0xFFFFFFF0, 17));
    EXPECT_TRUE(FitsAddressSpace(0xFFFFFFFF, 1));
    EXPECT_FALSE(FitsAddressSpace(0xFFFFFFFF, 2));
    EXPECT_TRUE(FitsAddressSpace(1, 0xFFFFFFFF));
    EXPECT_FALSE(FitsAddressSpace(2, 0xFFFFFFFF));
}

TEST(ToolCliHexDump, LinesAddressesAndAscii) {
    // The literal is split because a hex escape takes all the hex digits that follow it: "\xffab"
    // would be one oversized escape instead of the byte ff and the letters a and b.
    const uint8_t data[] =
        "Hello, device!\x01\xff"
        "ab";
    // 18 bytes make a full line of 16 and a rest of 2. The rest is padded so that its text column
    // lines up, and 01 and ff show as dots because they are not printable.
    std::string dump = HexDump(data, 18, 0x1000);
    EXPECT_EQ(dump,
              "00001000  48 65 6c 6c 6f 2c 20 64  65 76 69 63 65 21 01 ff  |Hello, device!..|\n"
              "00001010  61 62                                             |ab|\n");
    // The last line of the address space keeps its address.
    std::string top = HexDump(data, 16, 0xFFFFFFF0);
    // The address after this line would be 0xfffffff0 + 16 = 2^32, which wraps to 0 in 32 bits.
    EXPECT_EQ(top.substr(0, 10), "fffffff0  ");
    EXPECT_EQ(HexDump(data, 0, 0), "");
}

// The 80 bytes are five lines: one with 'A', three of zeros, one ending in 'Z'. The first zero
// line is printed, the two equal ones after it fold into a single "*", and the last line returns
// with its true address 0x100 + 64 = 0x140.
TEST(ToolCliHexDump, PiecesAndRunsOfEqualLines) {
    std::vector<uint8_t> data(80, 0);
    data[0] = 'A';
    data[79] = 'Z';
    // Fed in uneven pieces, the dump is the same as in one piece.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{80}}) {
        HexDumper d(0x100);
        std::string out;
        // With pieces of 7 a line arrives over several calls, so the dumper must hold an
        // incomplete line between them. std::min shortens the last piece: 80 = 11 * 7 + 3.
        for (size_t at = 0; at < data.size(); at += piece) {
            out += d.Feed(data.data() + at, std::min(piece, data.size() - at));
        }
        out += d.Finish();
        EXPECT_EQ(
            out,
            "00000100  41 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |A...............|\n"
            "00000110  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000140  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 5a  |...............Z|\n")
            << "piece " << piece;
    }
    // Ending inside a run: its last line is shown, so the end is visible.
    HexDumper d(0);
    std::vector<uint8_t> zeros(64, 0);
    std::string out = d.Feed(zeros.data(), zeros.size());
    // Only the end of the input tells that the line at 0x30, the last of 64 / 16 = 4, must be
    // shown and not folded, so this call has to bring it out.
    out += d.Finish();
    EXPECT_EQ(out,
              "00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
              "*\n"
              "00000030  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n");
}

// Valid UTF-8 stays as it is, with only what JSON demands escaped; each
// maximal ill-formed part of a byte string becomes one \ufffd (as Python's
// bytes.decode("utf-8", "replace") counts them), so the output is valid JSON
// in valid UTF-8 whatever sysfs or a file name holds.
TEST(ToolCliJson, QuotingKeepsUtf8AndReplacesWhatIsNot) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const std::string kBad = "\\ufffd";
    const Case cases[] = {
        {"plain ASCII", "TQCHIP 1.00", "TQCHIP 1.00"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"newline, tab, other controls", std::string("1\n2\t3\x01\x1f\0", 8),
         "1\\n2\\t3\\u0001\\u001f\\u0000"},
        {"DEL needs no escape", "\x7f", "\x7f"},
        {"two-byte letters", "M\xc3\xbcller \xc3\x9c", "M\xc3\xbcller \xc3\x9c"},
        {"three bytes: euro sign, U+FFFD itself", "\xe2\x82\xac \xef\xbf\xbd",
         "\xe2\x82\xac \xef\xbf\xbd"},
        {"four bytes: U+1F600 and U+10FFFF", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        {"Latin-1 byte", "Caf\xe9", "Caf" + kBad},
        {"stray continuation bytes", "\x80\xbf", kBad + kBad},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf", kBad + kBad + kBad + kBad + kBad},
        {"surrogate U+D800", "\xed\xa0\x80", kBad + kBad + kBad},
        {"past U+10FFFF", "\xf4\x90\x80\x80\xf5", kBad + kBad + kBad + kBad + kBad},
        {"truncated at the end", "ok\xe2\x82", "ok" + kBad},
        {"truncated before ASCII", "\xf0\x9f\x98\"x", kBad + "\\\"x"},
        {"bytes 0xfe 0xff", "\xfe\xff", kBad + kBad},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonQuote(c.in), "\"" + c.out + "\"") << c.what;
    }
    EXPECT_EQ(HexString(reinterpret_cast<const uint8_t*>("\x00\xab\x10"), 3), "00ab10");
    EXPECT_EQ(Hex32(0x1000), "0x00001000");
}

TEST(ToolCliProgress, LineShowsAmountBarRateAndTimeLeft) {
    // The numbers are bytes done, bytes in all and seconds passed. With nothing done there is no
    // rate, and so no time left to work out; both show as "--".
    std::string start = FormatProgress("read", 0, 4 << 20, 0);
    EXPECT_EQ(start, "read 0 B of 4.0 MiB [>                       ]   0%  --  -- left");
    // 2 MiB in 1 s is 2.0 MiB/s, and the 2 MiB still missing take another second. The bar has 24
    // columns: 12 '=' for one half, the head '>' and 11 blanks.
    std::string half = FormatProgress("read", 2 << 20, 4 << 20, 1.0);
    EXPECT_EQ(half,
              "read 2.0 MiB of 4.0 MiB [============>           ]  50%  2.0 MiB/s  0:01 left");
    std::string done = FormatProgress("write", 4 << 20, 4 << 20, 2.0);
    EXPECT_EQ(done,
              "write 4.0 MiB of 4.0 MiB [========================] 100%  2.0 MiB/s  0:00 left");
}

TEST(ToolCliProgress, LineFitsTheTerminal) {
    // At every width the line stays one column short of the edge; the bar
    // narrows first, then the rate and time left go, then the line is cut.
    for (int columns : {20, 40, 50, 60, 80, 200}) {
        for (uint64_t done : {uint64_t{0}, uint64_t{1} << 20, uint64_t{4} << 20}) {
            std::string line = FormatProgress("write", done, 4 << 20, 1.0, columns);
            EXPECT_LE(line.size(), static_cast<size_t>(columns - 1)) << columns << ": " << line;
        }
    }
    // The text around the bar takes 53 columns, so a line of 79 leaves a bar of 26: 13 '=', the
    // head and 12 blanks.
    EXPECT_EQ(FormatProgress("read", 2 << 20, 4 << 20, 1.0, 80),
              "read 2.0 MiB of 4.0 MiB [=============>            ]  50%  2.0 MiB/s  0:01 left");
    // Too narrow for a bar of 10 beside the rate: the rate and time go.
    EXPECT_EQ(FormatProgress("read", 2 << 20, 4 << 20, 1.0, 60),
              "read 2.0 MiB of 4.0 MiB [==============>             ]  50%");
    // Without rate and time 31 columns of text remain, so the bar gets 59 - 31 = 28 columns in the
    // case above and 49 - 31 = 18 here.
    EXPECT_EQ(FormatProgress("read", 2 << 20, 4 << 20, 1.0, 50),
              "read 2.0 MiB of 4.0 MiB [=========>        ]  50%");
    // 199 - 53 would leave 146 columns for the bar; it stops growing at 60.
    std::string wide = FormatProgress("read", 4 << 20, 4 << 20, 1.0, 200);
    EXPECT_NE(wide.find("[" + std::string(60, '=') + "] 100%"), std::string::npos) << wide;
}

TEST(ToolCliWire, SenseAndStatusInWords) {
    struct Case {
        std::vector<uint8_t> sense;
        const char* text;
    };
    // 0x70 and 0x71 start the fixed format, with the key in byte 2 and the codes in bytes 12 and
    // 13; 0x72 and 0x73 start the descriptor format, with them in bytes 1 to 3. 0xF0 is 0x70 with
    // the top bit set and reads the same. A code pair without a known text, such as 11 01, is
    // shown as numbers alone.
    const Case cases[] = {
        {{0x70, 0, 0x05, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x20, 0x00},
         "fixed, current, ILLEGAL REQUEST, asc 0x20 ascq 0x00 (invalid command operation code)"},
        {{0xF0, 0, 0x02, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x3a, 0x00},
         "fixed, current, NOT READY, asc 0x3a ascq 0x00 (medium not present)"},
        {{0x71, 0, 0x06, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x29, 0x00},
         "fixed, deferred, UNIT ATTENTION, asc 0x29 ascq 0x00 (power on, reset, or bus device "
         "reset occurred)"},
        {{0x72, 0x0b, 0x44, 0x00, 0, 0, 0, 0},
         "descriptor, current, ABORTED COMMAND, asc 0x44 ascq 0x00 (internal target failure)"},
        {{0x73, 0x03, 0x11, 0x01}, "descriptor, deferred, MEDIUM ERROR, asc 0x11 ascq 0x01"},
        // A fixed block cut before its code bytes reads them as 0.
        {{0x70, 0, 0x04},
         "fixed, current, HARDWARE ERROR, asc 0x00 ascq 0x00 (no additional sense "
         "information)"},
        {{0x7f, 0, 0}, "response code 0x7f, not a sense format this tool reads"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        // For the empty row data() may be null, so the size has to be looked at before the first
        // byte.
        EXPECT_EQ(DecodeSense(c.sense.data(), c.sense.size()), c.text);
    }
    EXPECT_EQ(ScsiStatusName(0x02), "CHECK CONDITION");
    EXPECT_EQ(ScsiStatusName(0x18), "RESERVATION CONFLICT");
    EXPECT_EQ(ScsiStatusName(0x7e), "0x7e");
    EXPECT_EQ(HostStatusName(0x03), "DID_TIME_OUT");
    EXPECT_EQ(HostStatusName(0x0f), "DID_TRANSPORT_FAILFAST");
    EXPECT_EQ(HostStatusName(0x42), "0x42");
    EXPECT_EQ(DriverStatusName(0x08), "DRIVER_SENSE");
    // The driver status is two half bytes: 0x28 is 0x08, DRIVER_SENSE, with the suggestion 0x20,
    // SUGGEST_ABORT.
    EXPECT_EQ(DriverStatusName(0x28), "DRIVER_SENSE+SUGGEST_ABORT");
    EXPECT_EQ(DriverStatusName(0x86), "DRIVER_TIMEOUT+SUGGEST_SENSE");
}

TEST(ToolCliWire, CommandBlocksByName) {
    struct Case {
        std::vector<uint8_t> cdb;
        const char* name;
    };
    // Opcodes c3 and c4 are named by themselves, c5 by the parameters in bytes 10 and 11. An
    // unlisted pair such as 03 01 still reads as a service command, but a second byte other than
    // 07, or a shorter block, leaves just the opcode.
    const Case cases[] = {
        {{0xC5, 7, 0, 0, 0, 0, 0, 0, 0, 4, 0xFF, 2, 0, 0, 0, 0}, "CMD_GET_TAG"},
        {{0xC5, 7, 0, 0, 0, 0, 0, 0, 0, 16, 0xFF, 6, 0, 0, 0, 0}, "CMD_UNLOCK"},
        {{0xC5, 7, 0x10, 0, 2, 0, 0, 0, 0, 8, 0x01, 3, 0, 0, 0, 0}, "CMD_CALL at 0x10000200"},
        {{0xC5, 7, 0, 0, 0, 0, 0, 0, 0, 8, 0x02, 2, 0x7F, 0, 0, 0}, "CMD_VENDOR_GET_FETCH 0x7f"},
        {{0xC3, 7, 0xFF, 0xFF, 0xFF, 0xFC, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0},
         "memory read at 0xfffffffc"},
        {{0xC4, 7, 0, 0, 0x10, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}, "memory write at 0x00001000"},
        {{0xC5, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 1, 0, 0, 0, 0}, "service command 0x03 0x01"},
        {{0xC5, 6, 0, 0, 0, 0, 0, 0, 0, 4, 0xFF, 2, 0, 0, 0, 0}, "opcode 0xc5"},
        {{0x12, 0, 0, 0, 36, 0}, "opcode 0x12"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CommandName(c.cdb.data(), c.cdb.size()), c.name)
            << HexBytes(c.cdb.data(), c.cdb.size());
    }
}

// The last letter is the character 64 + number, cut to one byte: 1 gives 65, 'A'; 33 gives 97,
// 'a'; 257 gives 321, cut to 65 again. 192 gives 256, cut to 0, which ends the name early.
TEST(ToolCliEventName, MatchesTheLibrarysNaming) {
    EXPECT_EQ(EventName(1), "TQUSB_EVENT_A");
    EXPECT_EQ(EventName(26), "TQUSB_EVENT_Z");
    EXPECT_EQ(EventName(33), "TQUSB_EVENT_a");
    EXPECT_EQ(EventName(0), "TQUSB_EVENT_@");
    EXPECT_EQ(EventName(257), "TQUSB_EVENT_A");
    EXPECT_EQ(EventName(192), "TQUSB_EVENT_");
}

// ---- local files ----

using tqtest::ReadFile;
using tqtest::WriteFile;

class ToolCliFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tqusb-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    std::string dir_;
};

TEST_F(ToolCliFiles, OutputReplacesOnlyOnCommit) {
    std::string path = dir_ + "/out.bin";
    WriteFile(path, "old contents");
    {
        OutputSink sink;
        std::string why;
        ASSERT_TRUE(sink.Open(path, &why)) << why;
        ASSERT_TRUE(sink.Write("new", 3, &why));
        EXPECT_EQ(ReadFile(path), "old contents") << "visible before the commit";
        // No commit: a failed transfer leaves the old file and no temporary.
    }
    EXPECT_EQ(ReadFile(path), "old contents");
    // Counts the directory's entries: out.bin is the only one allowed, so a temporary file left
    // behind makes it 2.
    EXPECT_EQ(std::system(("test $(ls '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
    {
        OutputSink sink;
        std::string why;
        ASSERT_TRUE(sink.Open(path, &why));
        ASSERT_TRUE(sink.Write("new", 3, &why));
        ASSERT_TRUE(sink.Commit(&why)) << why;
    }
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(std::system(("test $(ls '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);
}

// The refusal comes from Open and not from Write or Commit, so a bad output path shows before data
// has been moved.
TEST_F(ToolCliFiles, OutputIntoMissingDirectoryIsRefused) {
    OutputSink sink;
    std::string why;
    EXPECT_FALSE(sink.Open(dir_ + "/no/such/out.bin", &why));
    EXPECT_NE(why.find("cannot create output file"), std::string::npos) << why;
}

TEST_F(ToolCliFiles, InputFileErrorsNameTheFile) {
    std::vector<uint8_t> bytes;
    std::string why;
    EXPECT_FALSE(ReadWholeInput(dir_ + "/missing", &bytes, &why));
    EXPECT_EQ(why, "cannot open input file " + dir_ + "/missing: No such file or directory");
    // On Linux a directory can be opened for reading but not read like a file, so a successful
    // open alone must not count as success.
    EXPECT_FALSE(ReadWholeInput(dir_, &bytes, &why));
    WriteFile(dir_ + "/in", std::string("\x00\x01\x02", 3));
    ASSERT_TRUE(ReadWholeInput(dir_ + "/in", &bytes, &why));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 2}));
}

TEST_F(ToolCliFiles, TraceConfKeepsOtherLinesAndReplacesKeys) {
    std::string conf_dir = dir_ + "/DrvLog";
    mkdir(conf_dir.c_str(), 0755);
    // DebugLevel stands here twice, the second time indented and with a word behind its value.
    // Both lines must give way to the single new one, while the comment and the unknown key stay.
    WriteFile(conf_dir + "/Debug.conf",
              "# site settings\nDebugLevel 5\nSavePath /old\nOther 1\n  DebugLevel 7 trailing\n");
    TraceConf conf;
    conf.dir = conf_dir;
    // No save_path is set for this round, so the SavePath line is left alone and /old still
    // decides where the log is.
    conf.on = false;
    std::string written, why;
    ASSERT_TRUE(WriteTraceConf(conf, &written, &why)) << why;
    EXPECT_EQ(written, conf_dir + "/Debug.conf");
    EXPECT_EQ(ReadFile(written), "# site settings\nSavePath /old\nOther 1\nDebugLevel 0\n");
    TraceState s = ReadTraceState(written);
    EXPECT_FALSE(s.on);
    EXPECT_EQ(s.log_path, "/old/ZOLT.txt");

    conf.on = true;
    conf.save_path = "/var/tmp/";
    ASSERT_TRUE(WriteTraceConf(conf, &written, &why)) << why;
    // Keys being set are taken out of their old places and added at the end, so the order is now
    // Other, DebugLevel, SavePath.
    EXPECT_EQ(ReadFile(written), "# site settings\nOther 1\nDebugLevel 2\nSavePath /var/tmp/\n");
    s = ReadTraceState(written);
    EXPECT_TRUE(s.on);
    // The slash at the end of save_path stays in the file but is not doubled in the path built
    // from it.
    EXPECT_EQ(s.log_path, "/var/tmp/ZOLT.txt");
    struct stat st;
    ASSERT_EQ(stat(written.c_str(), &st), 0);
    // 0777 masks off the file type bits. 0644 lets programs of other users read the configuration
    // while only its owner can change it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ToolCliFiles, TraceConfMakesTheDirectoryAndFollowsNoLink) {
    TraceConf conf;
    conf.dir = dir_ + "/DrvLog";
    conf.on = true;
    std::string written, why;
    ASSERT_TRUE(WriteTraceConf(conf, &written, &why)) << why;
    EXPECT_EQ(ReadFile(written), "DebugLevel 2\n");

    // A link planted in place of the directory is not followed.
    std::string target = dir_ + "/elsewhere";
    mkdir(target.c_str(), 0755);
    std::string link_dir = dir_ + "/LinkedDrvLog";
    ASSERT_EQ(symlink(target.c_str(), link_dir.c_str()), 0);
    conf.dir = link_dir;
    // The link leads to a real directory, where a plain open would succeed, so the refusal has to
    // come from looking at the link itself.
    EXPECT_FALSE(WriteTraceConf(conf, &written, &why));
    EXPECT_EQ(why, link_dir + " is a symbolic link; not following it (remove it and try again)");

    // Nor one in place of the file.
    std::string victim = dir_ + "/victim";
    WriteFile(victim, "precious\n");
    // Debug.conf exists from the first write and symlink does not replace a name, so the link is
    // made beside it and renamed over it.
    ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/DrvLog/Debug.conf.new").c_str()), 0);
    ASSERT_EQ(
        rename((dir_ + "/DrvLog/Debug.conf.new").c_str(), (dir_ + "/DrvLog/Debug.conf").c_str()),
        0);
    conf.dir = dir_ + "/DrvLog";
    EXPECT_FALSE(WriteTraceConf(conf, &written, &why));
    EXPECT_NE(why.find("is a symbolic link"), std::string::npos) << why;
    EXPECT_EQ(ReadFile(victim), "precious\n");
}

// Every vendor command block that the device model knows has a name of the
// tool's, and the tool names no block the device does not know, so that
// -vv and raw say what went over the wire: a command added to the device
// and forgotten in tools/tqusb/wire.cpp fails here.
TEST(ToolCliCommandNames, NameExactlyTheCommandsOfTheDevice) {
    int mismatches = 0;
    for (int op : {0xC3, 0xC4, 0xC5}) {
        for (int group = 0; group < 256; ++group) {
            for (int sub = 0; sub < 256; ++sub) {
                uint8_t cdb[16] = {static_cast<uint8_t>(op), 0x07};
                cdb[10] = static_cast<uint8_t>(group);
                cdb[11] = static_cast<uint8_t>(sub);
                const tqsim::CommandKind kind = tqsim::Classify(cdb, sizeof cdb);
                const std::string name = CommandName(cdb, sizeof cdb);
                const bool device_knows =
                    kind != tqsim::CommandKind::kUnknown && kind != tqsim::CommandKind::kStorage;
                const bool tool_names =
                    name.rfind("service command", 0) != 0 && name.rfind("opcode", 0) != 0;
                if (device_knows != tool_names && ++mismatches <= 5) {
                    ADD_FAILURE() << HexBytes(cdb, sizeof cdb) << ": the device knows it as "
                                  << tqsim::KindName(kind) << ", the tool names it '" << name
                                  << "'";
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tqcli
