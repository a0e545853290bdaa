// SPDX-License-Identifier: MIT
// The tqusb tool against simulated devices. Every case runs under its own
// tqusb-sim (devices at sg0 and sg3, a device of another kind at sg1) and
// drives the tool as a user would: command lines in, exit status, standard
// output and standard error out; the simulator's control channel shows what
// reached the devices.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node_situations.h"  // tests/support
#include "timing.h"           // tests/support
#include "tool_run.h"
#include "tqsim_control.h"
#include "trace_file.h"  // tests/support
#include "whole_file.h"  // tests/support

namespace {

using tooltest::FirstLine;
using tooltest::Json;
using tooltest::ParseJson;
using tooltest::RunOptions;
using tooltest::RunResult;
using tooltest::RunTool;

using tqtest::ReadFile;
using tqtest::WriteFile;

// Builds the string from the iterator pair, so zero bytes stay in it and its size equals the
// vector's. That lets a device's memory be compared with RunResult::out and with file contents,
// which are strings.
std::string Bytes(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// Deterministic test data: the same `n` and `seed` give the same bytes, so tests call it again for
// the expected value instead of keeping a copy. A longer pattern starts with the shorter one of
// the same seed. With seed 7 the first step gives x = 3429651764 (0xcc6c5534), so the first byte
// is 0x6c.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, which this generator relies on; a
        // signed type would overflow with undefined behaviour.
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state. The low bits of such a generator repeat after very few
        // steps, and a short period could hide a chunk that was read from or written to the wrong
        // place.
        v[i] = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// Scratch files of one case, in the run's private directory.
std::string Scratch(const std::string& name) {
    return tqsim::Control::RunDir() + "/" + name;
}

// Parses the run's standard output as JSON. The check is an EXPECT because the function returns a
// value, and gtest's ASSERT macros need a void function. A parse failure therefore marks the test
// failed, but the caller goes on with whatever `j` holds, so further failures after the first may
// just follow from it.
Json MustParse(const RunResult& r) {
    Json j;
    std::string error;
    EXPECT_TRUE(ParseJson(r.out, &j, &error)) << error << "\n" << r.out;
    return j;
}

// Fixture of the tool's tests, and base of the two parameterized ones below. The control object is
// a member, so it is constructed anew for each test and before SetUp runs.
class TqusbTool : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so a run without the simulator ends
    // with this one message and no command goes out.
    void SetUp() override { ASSERT_TRUE(tqsim::Control::Available()) << "run under tqusb-sim"; }
    tqsim::Control sim;
};

// ---------------------------------------------------------------- bad input

// Each row: the command line, the exit status, the one line on standard
// error. "@short" stands for a 10-byte file. No row may reach a device,
// except where `sends` says so.
struct BadCase {
    // Becomes the last part of the gtest name through the generator at the instantiation, so it
    // has to be unique in the table and hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> argv;
    // Expected from the plain run and from the --json run alike, and also as error.status inside
    // the JSON object.
    int status;
    // The line without its newline, which the test appends. It has to start with "tqusb: ",
    // because the JSON check cuts off exactly those seven characters.
    std::string message;
    // Rows with four initializers keep the default, and for them the command log must stay empty.
    // Setting it to true drops that check and nothing more: such a row gets as far as looking for
    // devices, whose tag queries appear in the log.
    bool sends = false;
};

// Several rows sit right at a limit. 0xfffffff0 plus 16 bytes would end exactly on 0xffffffff, so
// 17 is the first length refused; 4096M is 2^32, one more than the largest length; 0x10001 is one
// byte past 64K. In the time-out row, 4294968 seconds are 4294968000 ms, more than 32 bits hold,
// so a product that wrapped round would look like a small, valid value. The rows are independent
// of each other, so their order carries no meaning.
const BadCase kBadCases[] = {
    {"UnknownCommand",
     {"frobnicate"},
     2,
     "tqusb: unknown command 'frobnicate'; see 'tqusb --help'"},
    {"MistypedCommand",
     {"reed", "0", "4"},
     2,
     "tqusb: unknown command 'reed' (did you mean 'read'?); see 'tqusb --help'"},
    {"NoCommand", {}, 2, "tqusb: no command given; see 'tqusb --help'"},
    {"UnknownOption",
     {"--bogus", "list"},
     2,
     "tqusb: unknown option '--bogus'; see 'tqusb --help'"},
    {"OptionOfAnotherCommand",
     {"read", "0", "4", "-i", "x"},
     2,
     "tqusb: option '-i' does not apply to 'read'; see 'tqusb read --help'"},
    {"MissingOptionValue",
     {"read", "0", "4", "-o"},
     2,
     "tqusb: option '-o' needs a value (a file name); see 'tqusb read --help'"},
    {"BadAddress",
     {"read", "0x1g", "4"},
     2,
     "tqusb: bad address '0x1g': not a number (use decimal or 0x hex); see 'tqusb read --help'"},
    {"NegativeAddress",
     {"read", "-1", "4"},
     2,
     "tqusb: unknown option '-1'; see 'tqusb read --help'"},
    {"OctalLooking",
     {"read", "010", "4"},
     2,
     "tqusb: bad address '010': leading zero (octal is not supported; write decimal or 0x hex); "
     "see 'tqusb read --help'"},
    {"AddressTooLarge",
     {"read", "0x100000000", "4"},
     2,
     "tqusb: bad address '0x100000000': too large (the largest is 0xffffffff); see 'tqusb read "
     "--help'"},
    {"BadLengthSuffix",
     {"read", "0", "4G"},
     2,
     "tqusb: bad length '4G': not a length (use decimal or 0x hex, optionally with K or M); see "
     "'tqusb read --help'"},
    {"LengthTooLarge",
     {"read", "0", "4096M"},
     2,
     "tqusb: bad length '4096M': too large (the largest length is 0xffffffff); see 'tqusb read "
     "--help'"},
    {"ReadPastEnd",
     {"read", "0xfffffff0", "17"},
     2,
     "tqusb: address 0xfffffff0 plus length 17 runs past 0xffffffff, the end of the device's "
     "address space"},
    {"WritePastEnd",
     {"write", "0xffffffff", "01", "02"},
     2,
     "tqusb: address 0xffffffff plus length 2 runs past 0xffffffff, the end of the device's "
     "address space"},
    {"MissingArgument",
     {"read", "0"},
     2,
     "tqusb: 'read' needs more arguments (usage: tqusb read ADDR LEN [-o FILE] [--hex|--raw] "
     "[--retries N]); see 'tqusb read --help'"},
    {"ExtraArgument",
     {"read", "0", "4", "5"},
     2,
     "tqusb: unexpected argument '5'; see 'tqusb read --help'"},
    {"OddHexDigits",
     {"write", "0", "abc"},
     2,
     "tqusb: bad data: 'abc' has an odd number of hex digits (write two per byte); see 'tqusb "
     "write --help'"},
    {"HexWithPrefix",
     {"write", "0", "0x12"},
     2,
     "tqusb: bad data: '0x12' is not hex bytes: write them without 0x, such as 12; see 'tqusb "
     "write --help'"},
    {"NotHex",
     {"write", "0", "12", "zz"},
     2,
     "tqusb: bad data: 'zz' is not hex bytes (write two hex digits per byte, such as 0a1b or "
     "0a:1b); see 'tqusb write --help'"},
    {"ShortInputFile",
     {"write", "0", "-i", "@short", "--len", "16"},
     2,
     "tqusb: input file @short has 10 bytes, --len asks for 16; nothing was sent"},
    {"LongInputFile",
     {"write", "0", "-i", "@short", "--len", "8"},
     2,
     "tqusb: input file @short has 10 bytes, --len asks for 8; nothing was sent"},
    {"MissingInputFile",
     {"write", "0", "-i", "/nonexistent/in.bin"},
     2,
     "tqusb: cannot open input file /nonexistent/in.bin: No such file or directory"},
    {"DataTwice",
     {"write", "0", "01", "-i", "@short"},
     2,
     "tqusb: give the data either as hex arguments or with -i, not both; see 'tqusb write --help'"},
    {"EmptyStandardInput", {"write", "0"}, 2, "tqusb: no data to write; see 'tqusb write --help'"},
    {"ShortStandardInput",
     {"vset", "1", "--len", "4"},
     2,
     "tqusb: standard input has 0 bytes, --len asks for 4; nothing was sent"},
    {"HandleOutOfRange",
     {"-d", "27", "read", "0", "4"},
     2,
     "tqusb: bad device '27': handles run from 1 to 26; see 'tqusb read --help'"},
    {"BadDeviceName",
     {"-d", "sda", "read", "0", "4"},
     2,
     "tqusb: bad device 'sda': give a handle (1 to 26), a node (sgN), serial:SERIAL, usb:PATH, a "
     "link such as /dev/tqusb/by-serial/SERIAL, or all; "
     "see 'tqusb read --help'"},
    {"EmptyDevice",
     {"-d", "", "read", "0", "4"},
     2,
     "tqusb: bad device '': give a handle (1 to 26), a node (sgN), serial:SERIAL, usb:PATH, a link "
     "such as /dev/tqusb/by-serial/SERIAL, or all; see "
     "'tqusb read --help'"},
    {"EmptySerial",
     {"-d", "serial:", "list"},
     2,
     "tqusb: bad device 'serial:': serial: needs the serial number, as 'tqusb list' shows it; see "
     "'tqusb list --help'"},
    {"BadUsbPath",
     {"--device=usb:1-", "read", "0", "4"},
     2,
     "tqusb: bad device 'usb:1-': a USB path is the bus and the ports, such as usb:1-2 or "
     "usb:3-1.4, as 'tqusb list' shows it; see 'tqusb read --help'"},
    {"EndlessInputWithLen",
     {"write", "0", "-i", "/dev/zero", "--len", "4"},
     2,
     "tqusb: input file /dev/zero has more than 4 bytes, --len asks for 4; nothing was sent"},
    {"EndlessVendorData",
     {"vset", "1", "-i", "/dev/zero"},
     2,
     "tqusb: input file /dev/zero has more than 65536 bytes; a vendor command carries at most "
     "65536 (64K); nothing was sent"},
    {"EndlessCallBuffer",
     {"call", "echo", "-i", "/dev/zero"},
     2,
     "tqusb: input file /dev/zero has more than 65536 bytes; a call carries at most 65536 (64K); "
     "nothing was sent"},
    {"EndlessWriteImage",
     {"write", "0", "-i", "/dev/zero"},
     2,
     "tqusb: input file /dev/zero has more than 268435456 bytes; data that is not in a file is "
     "held in memory, at most 268435456 (256M); write larger images from a file with -i FILE; "
     "nothing was sent"},
    {"BadTimeout",
     {"--timeout", "0", "read", "0", "4"},
     2,
     "tqusb: bad time-out '0': use 1 to 2147483 seconds; see 'tqusb read --help'"},
    {"BadVendorCode",
     {"vget", "256", "4"},
     2,
     "tqusb: bad vendor code '256': out of range (0 to 255); see 'tqusb vget --help'"},
    {"VendorLengthTooLarge",
     {"vget", "1", "0x10001"},
     2,
     "tqusb: bad length '0x10001': a vendor command carries 1 to 65536 (64K) bytes; see 'tqusb "
     "vget --help'"},
    {"CallWithoutBuffer",
     {"call", "sum"},
     2,
     "tqusb: no argument buffer; give hex bytes, -i FILE or --len N; see 'tqusb call --help'"},
    {"CallLenTooShort",
     {"call", "sum", "--len", "2", "010203"},
     2,
     "tqusb: --len 2 is shorter than the 3 argument bytes; see 'tqusb call --help'"},
    {"CallBufferTooLarge",
     {"call", "echo", "--len", "0x10001"},
     2,
     "tqusb: the argument buffer has 65537 bytes; a call carries at most 65536 (64K); see 'tqusb "
     "call --help'"},
    {"HexAndRaw",
     {"read", "0", "4", "--hex", "--raw"},
     2,
     "tqusb: --hex and --raw exclude each other; see 'tqusb read --help'"},
    {"TraceWord",
     {"trace", "maybe"},
     2,
     "tqusb: 'trace' takes 'on' or 'off', not 'maybe'; see 'tqusb trace --help'"},
    {"TraceRelativeDir",
     {"trace", "on", "--dir", "logs"},
     2,
     "tqusb: bad directory 'logs': give an absolute path; see 'tqusb trace --help'"},
    {"TraceDirWithBlank",
     {"trace", "on", "--dir", "/tmp/my logs"},
     2,
     "tqusb: bad directory '/tmp/my logs': the trace file's path may hold no white space; see "
     "'tqusb trace --help'"},
    {"RawLenWithoutDirection",
     {"raw", "0xc5", "--len", "4"},
     2,
     "tqusb: --len needs --from-device or --to-device; see 'tqusb raw --help'"},
    {"RawReadWithoutLen",
     {"raw", "0xc3", "--from-device"},
     2,
     "tqusb: --from-device needs --len N, the bytes to read; see 'tqusb raw --help'"},
    {"RawBothDirections",
     {"raw", "0xc3", "--from-device", "--to-device", "--len", "4"},
     2,
     "tqusb: --from-device and --to-device exclude each other; see 'tqusb raw --help'"},
    {"RawDataWithoutDirection",
     {"raw", "0xc5", "0102"},
     2,
     "tqusb: data to send needs --to-device; see 'tqusb raw --help'"},
    {"RawTooManyParameters",
     {"raw", "0xc5", "--param", "01020304050607"},
     2,
     "tqusb: bad parameters '01020304050607': at most 6 bytes (command block bytes 10-15); see "
     "'tqusb raw --help'"},
    {"RawBadOpcode",
     {"raw", "0x100"},
     2,
     "tqusb: bad opcode '0x100': out of range (0 to 255); see 'tqusb raw --help'"},
    {"RawReadTooLong",
     {"raw", "0xc3", "--from-device", "--len", "64K1"},
     2,
     "tqusb: bad length '64K1': not a length (use decimal or 0x hex, optionally with K or M); see "
     "'tqusb raw --help'"},
    {"HelpForNothing",
     {"help", "nope"},
     2,
     "tqusb: no help for 'nope': unknown command; see 'tqusb --help'"},
    // Failures past the command line, still with exactly one line.
    {"NoSuchHandle",
     {"-d", "9", "read", "0", "4"},
     3,
     "tqusb: no device with handle 9 (2 found); see 'tqusb list'",
     true},
    {"NoSuchNode",
     {"-d", "sg7", "read", "0", "4"},
     3,
     "tqusb: no device /dev/sg7; see 'tqusb list'",
     true},
    {"ForeignNode",
     {"-d", "/dev/sg1", "read", "0", "4"},
     3,
     "tqusb: /dev/sg1 is not a supported device: the tag query answered CHECK CONDITION: ILLEGAL "
     "REQUEST, asc 0x20 ascq 0x00 (invalid command operation code): it knows no vendor command, a "
     "device of another kind; see 'tqusb list -v'",
     true},
    {"RawToForeignNode",
     {"-d", "sg1", "raw", "0xc5", "--param", "ff02", "--from-device", "--len", "4"},
     3,
     "tqusb: /dev/sg1 is not a supported device: the tag query answered CHECK CONDITION: ILLEGAL "
     "REQUEST, asc 0x20 ascq 0x00 (invalid command operation code): it knows no vendor command, a "
     "device of another kind; add --any-node to send the command to it anyway",
     true},
    {"AnyNodeWithoutNode",
     {"raw", "0xc5", "--any-node"},
     2,
     "tqusb: --any-node needs the node named with -d sgN; see 'tqusb raw --help'"},
    {"AnyNodeOfAnotherCommand",
     {"-d", "sg1", "read", "0", "4", "--any-node"},
     2,
     "tqusb: option '--any-node' does not apply to 'read'; see 'tqusb read --help'"},
    {"TimeoutPastTheLibrarysArithmetic",
     {"--timeout", "4294968", "read", "0", "4"},
     2,
     "tqusb: bad time-out '4294968': use 1 to 2147483 seconds; see 'tqusb read --help'"},
    {"UnknownFunction",
     {"proc", "nosuch"},
     1,
     "tqusb: no device function 'nosuch': the device answered address 0 (it has no function of "
     "that name); check the name",
     true},
    {"OutputDirectoryMissing",
     {"read", "0", "16", "-o", "/nonexistent/out.bin"},
     7,
     "tqusb: cannot create output file /nonexistent/out.bin: No such file or directory",
     true},
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// BadCase. Without it a failing row would be printed as a dump of the struct's bytes.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

// Uses WithParamInterface and not TestWithParam, since the latter brings its own ::testing::Test
// base and TqusbTool already has one. SetUp and `sim` come from TqusbTool.
class TqusbToolBadInput : public TqusbTool, public ::testing::WithParamInterface<BadCase> {};

// Runs each row twice, first as written and then with --json in front, and expects the same status
// and the same line on standard error both times. Only standard output may differ: empty in the
// first run, one JSON object in the second.
TEST_P(TqusbToolBadInput, OneLineAndItsExitStatus) {
    const BadCase& c = GetParam();
    std::string short_file = Scratch("short.bin");
    // Ten bytes, so that --len 16 finds the file too short and --len 8 finds it too long.
    WriteFile(short_file, "0123456789");
    // Puts the real path where a row says "@short"; 6 is the length of that word. Only the first
    // occurrence is replaced, which is enough while no argument or message holds it twice. The
    // same function serves arguments and messages, so "input file @short has 10 bytes" is compared
    // with the path the tool was given.
    auto fill = [&](std::string s) {
        size_t at = s.find("@short");
        if (at != std::string::npos) s.replace(at, 6, short_file);
        return s;
    };
    std::vector<std::string> argv;
    for (const std::string& a : c.argv) argv.push_back(fill(a));
    // Cleared just before the run, so that the emptiness check below judges this command line and
    // not what an earlier step left in the log.
    sim.ClearLog();
    RunResult r = RunTool(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, fill(c.message) + "\n");
    EXPECT_EQ(r.out, "");
    if (!c.sends) {
        EXPECT_TRUE(sim.Log().empty()) << "bad input must not reach a device";
    }
    // The same failure with --json: the line on standard error, and one
    // JSON object with the status on standard output.
    argv.insert(argv.begin(), "--json");
    RunResult j = RunTool(argv);
    EXPECT_EQ(j.status, c.status);
    EXPECT_EQ(j.err, fill(c.message) + "\n");
    Json parsed = MustParse(j);
    EXPECT_EQ(parsed["error"]["status"].number, c.status);
    // substr(7) removes "tqusb: ", five letters, a colon and a blank: the JSON message carries the
    // text without the program's name.
    EXPECT_EQ(parsed["error"]["message"].string, fill(c.message).substr(7));
}

// One test per row, named like Table/TqusbToolBadInput.OneLineAndItsExitStatus/UnknownCommand, so
// a single row can be run with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Table, TqusbToolBadInput, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- memory

TEST_F(TqusbTool, WriteThenReadAsHexDumpRawAndFile) {
    // Three spellings of hex data are joined into one write: 48, then 65 6c, then 6c 6f, which
    // makes the five bytes of "Hello". The address is 0x1001 so that the neighbours at 0x1000 and
    // 0x1006 can show a write that starts too early or runs too long.
    RunResult w = RunTool({"write", "0x1001", "48", "65:6c", "6c6f"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "wrote 5 bytes at 0x00001001\n");
    // The length 8 has to be given: the expected text starts with a zero byte, and a string built
    // from the bare literal would be empty.
    EXPECT_EQ(Bytes(sim.ReadMemory(0, 0x1000, 8)), std::string("\0Hello\0\0", 8));
    EXPECT_EQ(Bytes(sim.ReadMemory(3, 0x1000, 8)), std::string(8, '\0')) << "only the first device";

    // Starts one byte before the data and asks for 20, so the dump has one full line of 16 and a
    // short one of 4. The short line must be padded to keep the text column in place.
    RunResult hex = RunTool({"read", "0x1000", "20", "--hex"});
    ASSERT_EQ(hex.status, 0) << hex.err;
    EXPECT_EQ(hex.out,
              "00001000  00 48 65 6c 6c 6f 00 00  00 00 00 00 00 00 00 00  |.Hello..........|\n"
              "00001010  00 00 00 00                                       |....|\n");
    EXPECT_EQ(hex.err, "");

    // Standard output is a pipe: raw bytes.
    RunResult raw = RunTool({"read", "0x1001", "5"});
    ASSERT_EQ(raw.status, 0);
    EXPECT_EQ(raw.out, "Hello");

    // A terminal gets the dump without being asked.
    RunOptions tty;
    tty.stdout_on_pty = true;
    RunResult term = RunTool({"read", "0x1001", "5"}, tty);
    ASSERT_EQ(term.status, 0);
    // The row is labelled with the start address itself, 0x1001, and not with an address rounded
    // down to a multiple of 16.
    EXPECT_EQ(term.out, "00001001  48 65 6c 6c 6f                                    |Hello|\n");
    // ... unless raw bytes are asked for.
    RunResult term_raw = RunTool({"read", "0x1001", "5", "--raw"}, tty);
    EXPECT_EQ(term_raw.out, "Hello");

    std::string file = Scratch("out.bin");
    RunResult to_file = RunTool({"read", "0x1001", "5", "-o", file});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    // The file holds the raw bytes, not a dump, and the data appears in one place: with -o,
    // standard output stays empty.
    EXPECT_EQ(ReadFile(file), "Hello");
    EXPECT_EQ(to_file.out, "");
}

TEST_F(TqusbTool, LongTransfersCrossChunksIntact) {
    // Unaligned start and an odd length: the transfer crosses several of
    // the tool's 256 KiB pieces and the library's 64 KiB transfers.
    const uint32_t address = 0x3FFFD;
    // 0xC0007 is three pieces of 256 KiB (0xC0000) and 7 bytes. The range starts 3 bytes below
    // 0x40000 and ends at 0x100004, so neither end falls on a boundary, and a slip in counting
    // pieces or in advancing the address shifts data that Pattern makes recognizable.
    const size_t length = 0xC0007;
    std::vector<uint8_t> data = Pattern(length, 7);
    std::string in = Scratch("in.bin");
    WriteFile(in, Bytes(data));
    RunResult w = RunTool({"-d", "sg3", "write", "0x3fffd", "-i", in, "--len", "0xc0007"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(sim.ReadMemory(3, address, length), data);
    // The three bytes on either side, from 0x3FFFA and from 0x100004, must still be zero.
    // Comparing only the range itself would miss a transfer rounded outwards to whole blocks.
    EXPECT_EQ(sim.ReadMemory(3, address - 3, 3), std::vector<uint8_t>(3, 0)) << "bytes before";
    EXPECT_EQ(sim.ReadMemory(3, address + length, 3), std::vector<uint8_t>(3, 0)) << "bytes after";

    // The write named the device by node (sg3), the read names it by handle (2). Both must lead to
    // the same device, or the data would not match.
    RunResult r = RunTool({"-d", "2", "read", "0x3fffd", "0xc0007"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Bytes(data));
    // Standard input works as a source too.
    RunOptions feed;
    // Generated a second time for the comparison below instead of being stored, which works
    // because equal arguments give equal bytes.
    feed.stdin_data = Bytes(Pattern(100, 9));
    ASSERT_EQ(RunTool({"write", "0x20"}, feed).status, 0);
    EXPECT_EQ(sim.ReadMemory(0, 0x20, 100), Pattern(100, 9));
}

TEST_F(TqusbTool, FailedReadKeepsTheOldFile) {
    std::string file = Scratch("keep.bin");
    WriteFile(file, "old contents");
    // The 22nd command of 64 KiB, inside the tool's sixth piece of 256 KiB
    // (0x00140000): the message names the command that failed.
    sim.AddFault("sg0 errno=EIO on=memread after=21 count=1");
    // 2M is 32 commands of 64 KiB. With after=21 the first 21 succeed and cover 0x150000 bytes, so
    // the failing one starts at 0x00150000, the address the message must show. By then a good part
    // of the data has arrived, which is what makes keeping the old file worth testing.
    RunResult r = RunTool({"read", "0", "2M", "-o", file});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err,
              "tqusb: read of 2097152 bytes at 0x00000000 failed in the memory read of 65536 bytes "
              "at 0x00150000: /dev/sg0 (handle 1) stopped answering; check the cable and 'dmesg', "
              "then see 'tqusb list'\n");
    EXPECT_EQ(ReadFile(file), "old contents");
    // No temporary file is left beside it.
    std::string dir = tqsim::Control::RunDir();
    // ls -a also lists names that begin with a dot, and grep -c counts the entries that contain
    // keep.bin. The count is 1 for the file alone; a temporary file whose name contains that of
    // the target would raise it to 2.
    FILE* p = popen(("ls -a '" + dir + "' | grep -c keep.bin").c_str(), "r");
    char buf[16] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    EXPECT_EQ(std::string(buf), "1\n");
}

TEST_F(TqusbTool, UnplugDuringWriteIsALostLink) {
    // after=3 lets three writes of 64 KiB through, so the link is lost at 3 * 0x10000 = 0x30000,
    // which is the address in the message.
    sim.AddFault("sg0 unplug=forever on=memwrite after=3");
    RunOptions feed;
    // 1 MiB is 16 such writes, so the unplug falls well inside the transfer and not at its end.
    feed.stdin_data = std::string(1 << 20, 'x');
    RunResult r = RunTool({"write", "0"}, feed);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err,
              "tqusb: write of 1048576 bytes at 0x00000000 failed in the memory write of 65536 "
              "bytes at 0x00030000: /dev/sg0 (handle 1) stopped answering; check the cable and "
              "'dmesg', then see 'tqusb list'\n");
}

TEST_F(TqusbTool, DeviceThatStopsAnsweringBeforeTheConnection) {
    // Tag queries of sg0: the library's enumeration, then the connection,
    // which fails.
    sim.AddFault("sg0 errno=EIO on=tag after=1 count=1");
    RunResult r = RunTool({"read", "0", "4"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err,
              "tqusb: cannot connect to /dev/sg0 (handle 1): the device does not answer; check the "
              "cable and 'dmesg', then see 'tqusb list'\n");
}

// Ctrl-C or SIGTERM while a service is open: the tool ends the service
// first (the device's lock and the semaphore are given back), then dies of
// the signal as before, so the next user does not wait for a forced open.
TEST_F(TqusbTool, SignalInsideAServiceEndsTheServiceFirst) {
    // Each signal gets a whole run of its own: a new fault, since the last one was used up by its
    // count=1, a new pipe and a new child. The later round also shows that the earlier one left
    // the lock and the semaphore free.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // The device works on the get-data for a second, the service open.
        sim.AddFault("sg0 busy=1000000 on=vget count=1");
        int errpipe[2];
        // Carries the child's standard error to the test. RunTool is not used here because the
        // test must act, and look at the device's state, while the tool is still running.
        ASSERT_EQ(pipe(errpipe), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(errpipe[1], 2);
            execl(TQUSB_TOOL_PATH, TQUSB_TOOL_PATH, "vget", "3", "16", static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit ends the child without running the exit handlers
            // or flushing the stdio buffers copied from the test process; 127 then shows up as a
            // normal exit and fails the WIFSIGNALED check.
            _exit(127);
        }
        // The parent gives up its write end; otherwise the read loop below would never see the end
        // of the stream and would block after the child is gone.
        close(errpipe[1]);
        // Polls for at most 400 * 5 ms = 2 s until the device reports its lock as taken. A fixed
        // sleep could send the signal before the service opens, and then the test would prove
        // nothing.
        for (int i = 0; i < 400 && !sim.State(0).lock_held; ++i) usleep(5000);
        ASSERT_TRUE(sim.State(0).lock_held) << "the service did not open";
        // 0 means the semaphore is taken. Checked before the signal, so that the value 1
        // afterwards shows that the tool gave it back and not that it was never taken.
        ASSERT_EQ(tqsim::Control::SemaphoreValue(0), 0);
        kill(pid, sig);
        int status = 0;
        // The exit is awaited before the pipe is read. The few lines the tool prints fit into the
        // pipe's buffer, so the tool does not block on them meanwhile.
        waitpid(pid, &status, 0);
        std::string err;
        char buf[256];
        ssize_t n;
        while ((n = read(errpipe[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
        close(errpipe[0]);
        // The tool must die of the signal itself, not exit with a number such as 130: a shell or
        // another parent tells an interrupted program from a failed one by this.
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ": " << err;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_NE(err.find("ending the device service first"), std::string::npos) << err;
        EXPECT_EQ(tqsim::Control::SemaphoreValue(0), 1) << "the semaphore was given back";
        EXPECT_EQ(tqsim::Control::SemaphoreHolder(0), 0);
        EXPECT_FALSE(sim.State(0).lock_held) << "the device lock was released";
    }
}

// Reads `fd` into `into` until it holds `text` (empty: until the end of
// the stream), for at most `seconds`; false when that did not come.
bool ReadUntil(int fd, std::string* into, const std::string& text, int seconds) {
    // Counts only the polls that pass 100 ms without data, ten to a second, so `seconds` measures
    // silence; time in which data arrives is not counted.
    for (int waited = 0; waited < seconds * 10;) {
        // Looked at before each read, so text that an earlier call already collected in `into`
        // counts at once, without waiting for more.
        if (!text.empty() && into->find(text) != std::string::npos) return true;
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n == 0) {
            ++waited;
            continue;
        }
        char buf[256];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // End of stream or a read error. That is the awaited result when `text` is empty, and a
        // failure when a text was still being looked for.
        if (got <= 0) return text.empty();
        into->append(buf, static_cast<size_t>(got));
    }
    return false;
}

// A device whose service never ends (it never reports the work finished):
// after SIGINT or SIGTERM the tool gives the service its 5 s, then the
// signal ends it all the same; a second signal ends it at once. An -o file
// is left as it was, and the device saw no command out of order. The
// device's work lasts an hour; this test waits for the tool 60 s at most.
struct EndlessCase {
    const char* name;
    // Sent once the vendor command runs, and expected as the cause of the tool's death in both
    // variants.
    int sig;
    // Sends the same signal again after the tool has said that it is ending the service; the
    // message about the unfinished service must then be missing.
    bool twice;
    // Adds -o with a file that already exists. The file's contents are checked in either case.
    bool to_file;
};

// Same combination of bases as TqusbToolBadInput: one ::testing::Test through TqusbTool, and the
// parameter through the interface.
class TqusbToolEndlessService : public TqusbTool,
                                public ::testing::WithParamInterface<EndlessCase> {};

// The path is: start the tool, wait until its command runs on the device, send the signal, wait
// for the note, perhaps signal again, then wait for the end of its standard error. Each wait has a
// limit, and where one runs out the child is killed before an ASSERT can leave the function, so no
// tool stays behind with an hour of work.
TEST_P(TqusbToolEndlessService, SignalEndsTheToolInBoundedTime) {
    const EndlessCase& c = GetParam();
    const std::string file = Scratch("endless.bin");
    WriteFile(file, "old");
    // 3600000000 microseconds are the hour: far longer than any wait in this test, so the service
    // cannot end by itself and be taken for a reaction to the signal.
    sim.AddFault("sg0 busy=3600000000 on=vget count=1");
    int errpipe[2];
    ASSERT_EQ(pipe(errpipe), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(errpipe[1], 2);
        close(errpipe[0]);
        // Without -o the null pointer in its place ends the argument list, and execl does not look
        // at the file name that follows. One call thus serves both variants.
        execl(TQUSB_TOOL_PATH, TQUSB_TOOL_PATH, "vget", "3", "16", c.to_file ? "-o" : nullptr,
              file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(errpipe[1]);
    // Waits for `running`, not just for the lock: the signal is meant to arrive while the device
    // works on the vendor command, at most 2 s after the start.
    for (int i = 0; i < 400 && !sim.State(0).running; ++i) usleep(5000);
    // Done before the ASSERT, which returns from the test at once and would leave the child
    // running.
    if (!sim.State(0).running) kill(pid, SIGKILL);
    ASSERT_TRUE(sim.State(0).running) << "the vendor command did not start";
    kill(pid, c.sig);
    std::string err;
    // The second signal is held back until this note is read. Standard signals do not queue, so
    // two sent in quick succession could merge into one, and the case would silently turn into the
    // single-signal one.
    bool noted = ReadUntil(errpipe[0], &err, "ending the device service first", 30);
    if (noted && c.twice) kill(pid, c.sig);
    // With an empty text this waits for the end of the stream. The parent has closed its write
    // end, so the stream ends when the tool is gone.
    bool ended = noted && ReadUntil(errpipe[0], &err, "", 60);
    // Makes sure that waitpid below returns even if the tool ignored the signal; `ended` keeps the
    // verdict, which is asserted after the cleanup.
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(errpipe[0]);
    ASSERT_TRUE(ended) << "the tool did not end after the signal: " << err;
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ": " << err;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_NE(err.find("ending the device service first (at most 5 s; press Ctrl-C again to stop "
                       "at once)\n"),
              std::string::npos)
        << err;
    // An equality of two truth values: the line about the 5 s must be there after one signal and
    // must be missing after two. Checking only for its presence would miss a tool that waits out
    // its time after the second signal too.
    EXPECT_EQ(err.find("tqusb: the device service did not end within 5 s; stopping with it "
                       "unfinished\n") != std::string::npos,
              !c.twice)
        << err;
    EXPECT_EQ(ReadFile(file), "old");
    FILE* p =
        popen(("ls -a '" + tqsim::Control::RunDir() + "' | grep -c endless.bin").c_str(), "r");
    char buf[16] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    EXPECT_EQ(std::string(buf), "1\n") << "a temporary file is left";
    tqsim::DeviceState after = sim.State(0);
    // Counters kept by the simulated device. Both must be zero: giving up on the service must not
    // make the tool send commands in an order the device counts as a violation, nor open a second
    // service over the first.
    EXPECT_EQ(after.counters.violations, 0u) << after.last_violation;
    EXPECT_EQ(after.counters.overlapping_services, 0u);
}

// Both signals, each sent once and twice; -o is spread so that each signal and each way of ending
// is seen once with a file and once without.
const EndlessCase kEndlessCases[] = {
    {"TermAfterItsTime", SIGTERM, false, true},
    {"IntAfterItsTime", SIGINT, false, false},
    {"SecondIntAtOnce", SIGINT, true, true},
    {"SecondTermAtOnce", SIGTERM, true, false},
};

INSTANTIATE_TEST_SUITE_P(Table, TqusbToolEndlessService, ::testing::ValuesIn(kEndlessCases),
                         [](const ::testing::TestParamInfo<EndlessCase>& info) {
                             return std::string(info.param.name);
                         });

// A signal the tool was started with ignored (nohup's SIGHUP, SIGINT of a
// script's background job) leaves it running, inside a service and while
// an -o file is written alike.
TEST_F(TqusbTool, IgnoredSignalsStayIgnored) {
    const std::string file = Scratch("ignored.bin");
    const struct {
        const char* what;
        // The signal both ignored by the child before it starts and sent to it while it runs.
        int sig;
        const char* fault;
        // The arguments without the program's path, which is put in front for execv. The checks at
        // the end of the loop choose by the first and the last of them.
        std::vector<std::string> argv;
    } cases[] = {
        {"SIGINT in a service", SIGINT, "sg0 busy=1000000 on=vget count=1", {"vget", "3", "16"}},
        {"SIGTERM in a service with -o",
         SIGTERM,
         "sg0 busy=1000000 on=vget count=1",
         {"vget", "3", "16", "-o", file}},
        {"SIGHUP in a read with -o",
         SIGHUP,
         "sg0 delay=20000 on=memread",
         {"read", "0", "4M", "-o", file}},
    };
    // Only the read case needs this, as a known 4 MiB image. It also shows that a signal in the
    // middle of the transfer cost no data.
    sim.WriteMemory(0, 0, Pattern(4 << 20, 5));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file of the previous case, so what is found afterwards was written by this
        // run.
        unlink(file.c_str());
        sim.AddFault(c.fault);
        std::vector<std::string> args = {TQUSB_TOOL_PATH};
        args.insert(args.end(), c.argv.begin(), c.argv.end());
        std::vector<char*> argv;
        // execv wants pointers to mutable characters, so they point into the strings of `args`.
        // That vector must not change from here on, since growing it would move the strings and
        // leave the pointers dangling.
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // A file and not a pipe: nothing has to be drained while the tool runs, and its contents
        // can be compared in one step after the exit.
        const std::string err_file = Scratch("ignored.err");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // An ignored signal stays ignored across exec, while a caught one goes back to its
            // default. Setting it here, between fork and exec, is therefore how a program gets
            // started with the signal ignored, as nohup does it.
            signal(c.sig, SIG_IGN);
            int null = open("/dev/null", O_WRONLY);
            int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 1);
            dup2(err, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The vendor command takes 1 s. The read is 64 commands of 64 KiB, delayed by 20 ms each,
        // about 1.3 s. After 0.3 s the signal falls inside either.
        usleep(300 * 1000);  // into the service, or into the read
        kill(pid, c.sig);
        int status = 0;
        // Checks every 10 ms whether the child has ended, for at most 3000 rounds or 30 s. waitpid
        // returns 0 while it runs and its pid once it is reaped, and `status` is filled in then.
        for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
        // Signal 0 sends nothing and only asks whether the process exists. A child that was reaped
        // is gone, so this branch is for one that outlived the 30 s; it is killed and its status
        // then fails the check below.
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(ReadFile(err_file), "") << "the signal was heeded";
        if (c.argv[0] == "read") {
            // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both 4 MiB strings
            // when they differ.
            EXPECT_TRUE(ReadFile(file) == Bytes(Pattern(4 << 20, 5)))
                << "the file is not the memory";
        } else if (c.argv.back() == file) {
            // The 16 bytes that vget asked for. The first case has no -o and checks no file.
            EXPECT_EQ(ReadFile(file).size(), 16u);
        }
        // The delay on memory reads has no count, so it would stay in force for whatever runs
        // next.
        sim.ClearFaults();
    }
}

// A read the device does not answer within the time-out: exit 1, the
// message names the time-out, and -o leaves no file.
TEST_F(TqusbTool, TimedOutReadNamesTheTimeOut) {
    std::string file = Scratch("late.bin");
    sim.SetDevice(0, "exact_timeouts");
    // The answer takes 2.5 s and the time-out is 1 s, so the margin is wide on a slow host too.
    // count=1 limits the delay to the first read.
    sim.AddFault("sg0 delay=2500000 on=memread count=1");
    RunResult r = RunTool({"--timeout", "1", "read", "0", "16", "-o", file});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("failed: the device did not answer within its time-out (1 s)"),
              std::string::npos)
        << r.err;
    struct stat st;
    // stat has to fail: the file did not exist before the run, and a failed read must create
    // neither an empty nor a partial one.
    EXPECT_NE(stat(file.c_str(), &st), 0) << "no file is left behind";
}

TEST_F(TqusbTool, InterruptedReadLeavesNoFile) {
    std::string file = Scratch("partial.bin");
    // The file exists beforehand, so the test can tell the old contents kept from a file removed
    // or half overwritten.
    WriteFile(file, "old");
    // Slow the device down so that the signal arrives mid-transfer.
    sim.AddFault("sg0 delay=20000 on=memread");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(TQUSB_TOOL_PATH, TQUSB_TOOL_PATH, "read", "0", "4M", "-o", file.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // 4M is 64 commands of 64 KiB, which take at least 1.28 s at 20 ms each. After 0.3 s some
    // pieces have been read and most are still to come.
    usleep(300 * 1000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // If the tool finished before the signal, status shows a normal exit. The test then stops
    // here, since the checks below would say nothing about an interruption.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the tool ended on its own, status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(ReadFile(file), "old");
    FILE* p =
        popen(("ls -a '" + tqsim::Control::RunDir() + "' | grep -c partial.bin").c_str(), "r");
    char buf[16] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    EXPECT_EQ(std::string(buf), "1\n") << "no temporary file left";
}

// ---------------------------------------------------------------- progress

TEST_F(TqusbTool, ProgressOnATerminalOnly) {
    RunOptions tty;
    // Only standard error is a terminal. Standard output stays a pipe, so the size check on `out`
    // also shows that no progress text got mixed into the data.
    tty.stderr_on_pty = true;
    RunResult big = RunTool({"read", "0", "2M"}, tty);
    ASSERT_EQ(big.status, 0) << big.err;
    EXPECT_EQ(big.out.size(), 2u << 20);
    // Redrawn in place, ending with the full amount and a newline.
    EXPECT_EQ(big.err.front(), '\r');
    // The final newline leaves the cursor on a fresh line for the shell's prompt.
    EXPECT_EQ(big.err.back(), '\n');
    EXPECT_NE(big.err.find("read 2.0 MiB of 2.0 MiB [========================] 100%"),
              std::string::npos)
        << big.err;
    EXPECT_NE(big.err.find("/s  0:00 left"), std::string::npos) << big.err;

    // A copy of `tty` with input added, so standard error is still a terminal. Here the 3 MiB to
    // be written come from standard input.
    RunOptions feed = tty;
    feed.stdin_data = std::string(3 << 20, 'y');
    RunResult write = RunTool({"write", "0"}, feed);
    ASSERT_EQ(write.status, 0) << write.err;
    EXPECT_NE(write.err.find("write 3.0 MiB of 3.0 MiB"), std::string::npos) << write.err;

    // Small transfers draw nothing, and neither does anything that is not a terminal.
    RunResult small = RunTool({"read", "0", "1M"}, tty);
    EXPECT_EQ(small.err, "");
    // The same 2 MiB as above, with standard error on a pipe: the amount alone does not bring up
    // the progress line.
    RunResult piped = RunTool({"read", "0", "2M"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
}

// ---------------------------------------------------------------- services

TEST_F(TqusbTool, LookUpAndCallDeviceFunctions) {
    RunResult proc = RunTool({"proc", "sum"});
    ASSERT_EQ(proc.status, 0) << proc.err;
    // "0x", eight hex digits and the newline make 11 characters. The call by address below takes
    // the first 10 of them.
    ASSERT_EQ(proc.out.size(), 11u) << proc.out;
    EXPECT_EQ(proc.out.substr(0, 2), "0x");

    // The arguments are little-endian 32-bit words: 1, 2 and 3. The function puts the sum, 6, into
    // the first word and leaves the other two, and the whole buffer comes back as the result.
    RunResult sum = RunTool({"call", "sum", "01000000", "02000000", "03000000", "--hex"});
    ASSERT_EQ(sum.status, 0) << sum.err;
    EXPECT_EQ(sum.out,
              "00000000  06 00 00 00 02 00 00 00  03 00 00 00              |............|\n");

    // By address, raw to a pipe, and a result buffer larger than the arguments.
    std::string address = proc.out.substr(0, 10);
    // The five bytes are the word 0x0000000a and a single 05. The result starts with 0x0f, which
    // is 10 + 5, so the odd byte at the end was sent and counted, and it comes back unchanged as
    // the fifth byte.
    RunResult by_address = RunTool({"call", address, "0a000000", "05"});
    ASSERT_EQ(by_address.status, 0) << by_address.err;
    EXPECT_EQ(by_address.out, std::string("\x0f\x00\x00\x00\x05", 5));
    // --len 6 with two bytes of data: the buffer is filled up with zeros, and echo returns all
    // six.
    RunResult echo = RunTool({"call", "echo", "--len", "6", "cafe"});
    ASSERT_EQ(echo.status, 0) << echo.err;
    EXPECT_EQ(echo.out, std::string("\xca\xfe\0\0\0\0", 6));

    std::string args = Scratch("args.bin");
    // The explicit length 8 keeps the zero bytes. The words are 2 and 3, so the result expected
    // below is 5 in the first word and the 3 left in the second.
    WriteFile(args, std::string("\x02\x00\x00\x00\x03\x00\x00\x00", 8));
    RunResult from_file = RunTool({"--json", "call", "sum", "-i", args});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    Json j = MustParse(from_file);
    EXPECT_EQ(j["command"].string, "call");
    EXPECT_EQ(j["name"].string, "sum");
    EXPECT_EQ(j["length"].number, 8);
    EXPECT_EQ(j["data"].string, "0500000003000000");
}

TEST_F(TqusbTool, VendorSetThenGet) {
    RunResult set = RunTool({"vset", "0x10", "01 02 03 04"});
    // A blank inside one argument is no hex byte: refused before sending.
    EXPECT_EQ(set.status, 2);
    // The same bytes as separate arguments. The refused call above sent nothing, so what the
    // device holds afterwards comes from this one.
    set = RunTool({"vset", "0x10", "01", "02", "03", "04"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "sent 4 bytes with vendor code 0x10\n");
    EXPECT_EQ(sim.VendorData(0, 0x10), (std::vector<uint8_t>{1, 2, 3, 4}));
    // The code is written as 16 here and as 0x10 when it was set; both notations must reach the
    // same vendor data.
    RunResult get = RunTool({"vget", "16", "4", "--hex"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "00000000  01 02 03 04                                       |....|\n");
    RunResult raw = RunTool({"-d", "sg0", "vget", "0x10", "4"});
    EXPECT_EQ(raw.out, std::string("\x01\x02\x03\x04", 4));
}

TEST_F(TqusbTool, RefusedLockIsADeviceFailure) {
    // A refused service says so, for every kind of service; a lookup is no
    // "no such function" when the name never reached the device.
    const std::vector<std::string> commands[] = {
        {"vget", "1", "4"}, {"proc", "echo"}, {"call", "echo", "01"}, {"vset", "1", "02"}};
    // Runs parallel to `commands`, index by index. The call is expected to fail as a "lookup of
    // 'echo'", because a call by name first asks the device for the function's address, and that
    // service is the first to meet the refused lock.
    const char* what[] = {"vendor get-data 0x01", "lookup of 'echo'", "lookup of 'echo'",
                          "vendor set-data 0x01"};
    for (size_t k = 0; k < 4; ++k) {
        sim.ClearFaults();
        // The device refuses 5000 times and the tool gives up after 1001 attempts, so the refusals
        // outlast it. Those left over are cleared at the start of the next round.
        sim.AddFault("sg0 refuse_lock=5000 on=lock count=1");
        RunResult r = RunTool(commands[k]);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, std::string("tqusb: ") + what[k] +
                             " failed: the device refused the service: its service lock was not "
                             "granted in 1001 attempts (/dev/sg0 (handle 1) still answers); try "
                             "again, and power-cycle the device if it keeps refusing\n");
        EXPECT_EQ(r.out, "");
    }
}

// A failed operation says what the driver reported of the command that
// failed, and names that command with its address: a refusal with its
// sense, a transport error, a short delivery, a malformed reply. None of
// them reads as "refused" unless the device refused.
TEST_F(TqusbTool, FailuresSayWhatTheDriverReported) {
    struct Case {
        // Without the "sg0 " in front, which the loop adds. Null means that no fault is set: the
        // device function `fail` fails by itself.
        const char* fault;
        std::vector<std::string> argv;
        // Without "tqusb: ", but with the newline at the end, which comes in with the last piece
        // of text in each row.
        std::string message;
    };
    // The parts that several messages share. That the device still answers is expected for each of
    // these faults, in contrast to the lost link of the tests above, which ends with status 5 and
    // not 1.
    const std::string tail = "; /dev/sg0 (handle 1) still answers; ";
    const std::string trace = "'tqusb trace on' records the exchange\n";
    const Case cases[] = {
        {"host_status=0x07 on=memread count=1",
         {"read", "0", "16"},
         "read of 16 bytes at 0x00000000 failed: the memory read of 16 bytes at 0x00000000 ended "
         "with a transport error (host status DID_ERROR)" +
             tail + "check the cable and 'dmesg'; " + trace},
        {"short=8 on=memread count=1",
         {"read", "0", "16"},
         "read of 16 bytes at 0x00000000 failed: the device answered the memory read of 16 bytes "
         "at 0x00000000 with a short delivery (8 of 16 bytes)" +
             tail + trace},
        // The second command of 64 KiB fails: its own address, not the read's.
        {"check=5/24/00 on=memread after=1 count=1",
         {"read", "0", "128K", "-o", "/dev/null"},
         "read of 131072 bytes at 0x00000000 failed: the device refused the memory read of 65536 "
         "bytes at 0x00010000: CHECK CONDITION: ILLEGAL REQUEST, asc 0x24 ascq 0x00 (invalid "
         "field in cdb)" +
             tail + trace},
        {"status_size=12 on=lock",
         {"vget", "1", "4"},
         "vendor get-data 0x01 failed: the device's reply to CMD_LOCK is malformed (Size 12, where "
         "16 belongs), so the library cannot read it; /dev/sg0 (handle 1) still answers; the "
         "device's firmware does not follow the protocol (docs/protocol.md)\n"},
        {"host_status=07 on=vfetch count=1",
         {"vget", "1", "4"},
         "vendor get-data 0x01 failed: the CMD_VENDOR_GET_FETCH 0x01 ended with a transport error "
         "(host status DID_ERROR)" +
             tail + "check the cable and 'dmesg'; " + trace},
        {"short=4 on=callresult count=1",
         {"call", "echo", "0102030405060708"},
         "call of 'echo' failed: the device answered the CMD_CALL_RESULT with a short delivery (4 "
         "of 8 bytes)" +
             tail + trace},
        {nullptr,
         {"call", "fail", "01020304"},
         "call of 'fail' failed: the device refused the CMD_CALL_RESULT: CHECK CONDITION: ABORTED "
         "COMMAND, asc 0x44 ascq 0x00 (internal target failure)" +
             tail + trace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : c.argv[1]);
        // A fault without a count, like the one on the lock reply, stays in force until it is
        // cleared, so each case starts by clearing.
        sim.ClearFaults();
        if (c.fault) sim.AddFault(std::string("sg0 ") + c.fault);
        RunResult r = RunTool(c.argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tqusb: " + c.message);
    }
}

// A host that can neither open nor create the device's semaphore starts
// no service and sends the device nothing: the message says so, and what
// to look at, with the status of a local file that cannot be written.
TEST_F(TqusbTool, SemaphoreThatCannotBeMadeIsNoRefusal) {
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    std::string preload = getenv("LD_PRELOAD") ? getenv("LD_PRELOAD") : "";
    // The tool inherits this environment when it is started; the test process itself was loaded
    // long before and is not affected. The extra library stands first, so the dynamic linker finds
    // its renameat2 before the simulator's, and the blank separates the two entries.
    setenv("LD_PRELOAD", (std::string(TQUSB_NO_SEMAPHORE) + " " + preload).c_str(), 1);
    sim.ClearLog();
    RunResult r = RunTool({"proc", "sum"});
    RunResult j = RunTool({"--json", "vset", "1", "02"});
    // Put back before anything is checked, so that a failing check cannot leave the changed value
    // for later runs.
    setenv("LD_PRELOAD", preload.c_str(), 1);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err,
              "tqusb: lookup of 'sum' failed: the device's semaphore /dev/shm/sem.TQUSB_EVENT_@ "
              "can be neither opened nor created, so no service can start; nothing was sent to "
              "the device; check that /dev/shm is mounted and writable and has room ('df "
              "/dev/shm')\n");
    EXPECT_EQ(j.status, 7);
    EXPECT_EQ(MustParse(j)["error"]["kind"].string, "local-file");
    // The search for devices still takes place and asks for tags. Anything else in the log would
    // mean that a service was started without the semaphore that guards it.
    for (const tqsim::LogEntry& e : sim.Log()) {
        EXPECT_EQ(e.kind, tqsim::CommandKind::kTag) << "only tag queries reach the device";
    }
}

// A service held by another process of the library: the waiting tool
// names the holder by pid and command name.
TEST_F(TqusbTool, HeldServiceNamesItsHolder) {
    // Declared before the thread that fills it, and read only after join(), so the two threads
    // never use it at the same time. The argument 60e31600 is 0x0016e360 read from its lowest
    // byte, which is 1500000.
    RunResult holder;
    // sleep: 1.5 s in microseconds, little-endian.
    std::thread first([&holder] { holder = RunTool({"call", "sleep", "60e31600"}); });
    // Waits until the semaphore has a holder. Started any earlier, the second tool might get the
    // service first and would have nobody to wait for.
    EXPECT_TRUE(tqtest::WaitFor([] { return tqsim::Control::SemaphoreHolder(0) > 0; }, 20.0));
    // Taken while the first tool still holds the service, since the number is gone when it lets
    // go. It is the pid that the waiting tool has to print.
    const int pid = tqsim::Control::SemaphoreHolder(0);
    // Needs the same service, so it waits for the rest of the 1.5 s and then succeeds: being held
    // up is reported but is no failure.
    RunResult waiter = RunTool({"-v", "proc", "sum"});
    first.join();
    EXPECT_EQ(holder.status, 0) << holder.err;
    EXPECT_EQ(waiter.status, 0) << waiter.err;
    EXPECT_NE(waiter.err.find("tqusb: the device's service is held by another process (pid " +
                              std::to_string(pid) + ", tqusb); waiting (Ctrl-C to give up)\n"),
              std::string::npos)
        << waiter.err;
}

// ---------------------------------------------------------------- list and JSON

TEST_F(TqusbTool, ListShowsHandlesNodesAndSysfs) {
    // The narrow table fits 80 columns: the columns that name a device.
    const std::string narrow =
        "HANDLE  NODE      USB-ID     SERIAL        USB-PATH  PRODUCT\n"
        "1       /dev/sg0  1d6b:0104  TQ0000000001  1-1       TQ40517 MSDC\n"
        "2       /dev/sg3  1d6b:0104  TQ0000000004  4-1       TQ40517 MSDC\n";
    const std::string wide =
        "HANDLE  NODE      USB-ID     SERIAL        USB-PATH  BLOCK     VENDOR  MODEL         "
        "REV   MANUFACTURER  PRODUCT\n"
        "1       /dev/sg0  1d6b:0104  TQ0000000001  1-1       /dev/sda  TQCHIP  TQ40517 MSDC  "
        "1.00  TQCHIP        TQ40517 MSDC\n"
        "2       /dev/sg3  1d6b:0104  TQ0000000004  4-1       /dev/sdc  TQCHIP  TQ40517 MSDC  "
        "1.00  TQCHIP        TQ40517 MSDC\n";
    RunResult r = RunTool({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, narrow);
    // Every column on a terminal wide enough, or with -v.
    struct Terminal {
        int columns;
        // A reference to `narrow` or `wide`, both of which outlive the loop.
        const std::string& table;
    };
    for (const Terminal& t : {Terminal{80, narrow}, Terminal{160, wide}}) {
        RunOptions pty;
        pty.stdout_on_pty = true;
        pty.columns = t.columns;
        RunResult on = RunTool({"list"}, pty);
        ASSERT_EQ(on.status, 0) << on.err;
        std::string shown = on.out;
        // A terminal's line discipline by default sends "\r\n" for each newline. The carriage
        // returns are taken out so that the text can be compared with the same tables as the piped
        // output.
        for (size_t at; (at = shown.find('\r')) != std::string::npos;) shown.erase(at, 1);
        EXPECT_EQ(shown, t.table) << t.columns << " columns";
    }
    RunResult v = RunTool({"list", "-v"});
    ASSERT_EQ(v.status, 0);
    // Only the start is compared, because -v goes on after the table with the list of probed
    // nodes, which is looked at next.
    EXPECT_EQ(v.out.substr(0, wide.size()), wide);
    EXPECT_NE(v.out.find("probed 3 SCSI generic nodes:\n"
                         "  /dev/sg0   supported, handle 1\n"
                         "  /dev/sg1   passed over: the tag query answered CHECK CONDITION: "
                         "ILLEGAL REQUEST, asc 0x20 ascq 0x00 (invalid command operation code): "
                         "it knows no vendor command, a device of another kind\n"
                         "  /dev/sg3   supported, handle 2\n"),
              std::string::npos)
        << v.out;

    RunResult j = RunTool({"--json", "list", "-v"});
    ASSERT_EQ(j.status, 0);
    Json parsed = MustParse(j);
    // `devices` holds the supported ones only, so index 1 is handle 2 on sg3. `probed` below holds
    // every node that was looked at, so there index 1 is the foreign sg1.
    ASSERT_EQ(parsed["devices"].array.size(), 2u);
    EXPECT_EQ(parsed["devices"][1]["handle"].number, 2);
    EXPECT_EQ(parsed["devices"][1]["node"].string, "/dev/sg3");
    EXPECT_EQ(parsed["devices"][1]["vendor"].string, "TQCHIP");
    EXPECT_EQ(parsed["devices"][0]["block"].string, "/dev/sda");
    ASSERT_EQ(parsed["probed"].array.size(), 3u);
    EXPECT_FALSE(parsed["probed"][1]["supported"].boolean);
    EXPECT_EQ(parsed["probed"][1]["reason"].string,
              "the tag query answered CHECK CONDITION: ILLEGAL REQUEST, asc 0x20 ascq 0x00 "
              "(invalid command operation code): it knows no vendor command, a device of another "
              "kind");
    // What the enumeration's own tag query got, field by field.
    const Json& q = parsed["probed"][1]["tag_query"];
    // The query was the one made by the library's own enumeration, so showing its result costs the
    // node no second command.
    EXPECT_EQ(q["by"].string, "library");
    // 2 is the SCSI status CHECK CONDITION. The host status is 0 beside it: the transport worked,
    // and the device itself said no.
    EXPECT_EQ(q["status"].number, 2);
    EXPECT_EQ(q["host_status"].number, 0);
    // The first three sense bytes: 0x70 for current sense in the fixed format, 0x00, and the sense
    // key 5, ILLEGAL REQUEST.
    EXPECT_EQ(q["sense"].string.substr(0, 6), "700005") << q["sense"].string;
    // The four tag bytes as hex: 54 51 4d 42 is "TQMB" in ASCII.
    EXPECT_EQ(parsed["probed"][0]["tag_query"]["tag"].string, "54514d42");
}

// Strings of a device reach the terminal padded by the columns they take,
// and without the control characters that would drive it.
TEST_F(TqusbTool, ListPadsByDisplayWidthAndKeepsControlsOffTheTerminal) {
    // The first serial is two Chinese characters: six bytes, but four columns on a terminal. It
    // must therefore be followed by as many blanks as the four letters AB12. Padding by bytes
    // would put no filling after it and shift the rest of the row. In the second device's product,
    // the escape and bell characters must each come out as a question mark.
    sim.LoadScenario(
        "device sg0 serial=\xe6\xb5\x8b\xe8\xaf\x95 usb_product=\"Ger\xc3\xa4t\"\n"
        "device sg1 serial=AB12 usb_product=\"evil\x1b]0;owned\x07\"\n");
    RunResult r = RunTool({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "HANDLE  NODE      USB-ID     SERIAL  USB-PATH  PRODUCT\n"
              "1       /dev/sg0  1d6b:0104  \xe6\xb5\x8b\xe8\xaf\x95    1-1       Ger\xc3\xa4t\n"
              "2       /dev/sg1  1d6b:0104  AB12    2-1       evil?]0;owned?\n");
}

// The USB identity from sysfs, in the list and as -d; looked up anew on
// every run, so a device found by serial or port survives a replug onto
// another sg index.
TEST_F(TqusbTool, DevicesByUsbIdentity) {
    // Handles count the supported devices only: sg0 is 1, and sg5 is 2 because the foreign sg2
    // gets none. The picks below rely on that.
    sim.LoadScenario(
        "device sg0 serial=A17 usb_id=1234:5678 manufacturer=\"Acme Labs\" "
        "usb_product=\"Probe X\" usb_path=1-4.2\n"
        "device sg2 foreign\n"
        "device sg5 serial=B99 usb_path=2-1\n");
    RunResult list = RunTool({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("\n1       /dev/sg0  1234:5678  A17     1-4.2     Probe X\n"),
              std::string::npos)
        << list.out;
    RunResult wide = RunTool({"list", "-v"});
    EXPECT_NE(wide.out.find("Acme Labs     Probe X\n"), std::string::npos) << wide.out;
    RunResult j = RunTool({"--json", "list"});
    ASSERT_EQ(j.status, 0) << j.err;
    Json parsed = MustParse(j);
    ASSERT_EQ(parsed["devices"].array.size(), 2u);
    const Json& first = parsed["devices"][0];
    EXPECT_EQ(first["usb_id"].string, "1234:5678");
    EXPECT_EQ(first["serial"].string, "A17");
    EXPECT_EQ(first["manufacturer"].string, "Acme Labs");
    EXPECT_EQ(first["product"].string, "Probe X");
    EXPECT_EQ(first["usb_path"].string, "1-4.2");
    EXPECT_EQ(parsed["devices"][1]["serial"].string, "B99");
    EXPECT_EQ(parsed["devices"][1]["usb_path"].string, "2-1");

    struct Pick {
        const char* device;
        // The node index the command must end up on, checked both in the tool's own JSON and in
        // the memory of the simulated device.
        int sg;
    };
    for (const Pick& p :
         {Pick{"serial:B99", 5}, Pick{"usb:1-4.2", 0}, Pick{"2", 5}, Pick{"sg0", 0}}) {
        SCOPED_TRACE(p.device);
        RunResult w = RunTool({"-d", p.device, "--json", "write", "0x10", "5a"});
        ASSERT_EQ(w.status, 0) << w.err;
        EXPECT_EQ(MustParse(w)["sg"].number, p.sg);
        EXPECT_EQ(sim.ReadMemory(p.sg, 0x10, 1), std::vector<uint8_t>{0x5a});
        // Set back to zero, because each of the two devices is picked twice. Otherwise the second
        // check would find the byte of the first write and pass without a new one.
        sim.WriteMemory(p.sg, 0x10, {0});
    }
    RunResult none = RunTool({"-d", "serial:C00", "read", "0", "4"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err,
              "tqusb: no supported device with serial 'C00' (found: A17, B99); see 'tqusb list'\n");
    RunResult port = RunTool({"-d", "usb:9-9", "read", "0", "4"});
    EXPECT_EQ(port.status, 3);
    EXPECT_EQ(
        port.err,
        "tqusb: no supported device with USB path 9-9 (found: 1-4.2, 2-1); see 'tqusb list'\n");

    // Replugged as sg7: the serial finds it there, a handle would not.
    sim.Unplug(0, 0, 7);
    // Asking for the state of a node that does not exist yet throws. While the device is moving
    // that is expected, so it counts as "not there yet" and not as an error.
    auto back = [&] {
        try {
            return sim.State(7).present;
        } catch (const std::exception&) {
            return false;
        }
    };
    // At most 200 * 10 ms = 2 s; back() is asked once more below, so the ASSERT judges the state
    // and not the loop counter.
    for (int i = 0; i < 200 && !back(); ++i) usleep(10000);
    ASSERT_TRUE(back());
    RunResult moved = RunTool({"-d", "serial:A17", "--json", "write", "0x20", "77"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    // The serial was given to sg0 at the start of the test and leads to sg7 now, with nothing but
    // the serial on the command line.
    EXPECT_EQ(MustParse(moved)["sg"].number, 7);
    EXPECT_EQ(sim.ReadMemory(7, 0x20, 1), std::vector<uint8_t>{0x77});

    // Two devices with one serial: refused, never a guess.
    sim.LoadScenario("device sg1 serial=SAME\ndevice sg4 serial=SAME\n");
    sim.ClearLog();
    RunResult twice = RunTool({"-d", "serial:SAME", "write", "0", "01"});
    EXPECT_EQ(twice.status, 3);
    EXPECT_EQ(twice.err,
              "tqusb: more than one device has serial 'SAME' (/dev/sg1, /dev/sg4); choose one with "
              "-d usb:PATH or -d sgN\n");
    // Neither of the two may have been written to. Tag queries are allowed, since the tool has to
    // look at the devices to notice that the serial is not unique.
    for (const tqsim::LogEntry& e : sim.Log()) {
        EXPECT_NE(e.kind, tqsim::CommandKind::kMemWrite) << "sg" << e.sg;
    }
}

// USB strings reach sysfs as UTF-8; --json keeps them as they are.
TEST_F(TqusbTool, JsonKeepsUtf8UsbStrings) {
    sim.LoadScenario(
        "device sg0 manufacturer=\"M\xc3\xbcller GmbH\" usb_product=\"Messger\xc3\xa4t "
        "\xe2\x82\xac\"\n");
    RunResult j = RunTool({"--json", "list"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_NE(j.out.find("\"manufacturer\":\"M\xc3\xbcller GmbH\""), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"product\":\"Messger\xc3\xa4t \xe2\x82\xac\""), std::string::npos)
        << j.out;
    EXPECT_EQ(j.out.find("\\u00"), std::string::npos) << j.out;
}

TEST_F(TqusbTool, ListSaysWhyNodesWerePassedOver) {
    // The four devices stand for a failed open, a foreign answer, a driver that is too old and a
    // good node. The good one comes last, so a search that stopped at the first obstacle would not
    // find it.
    sim.LoadScenario(
        "device sg0 unopenable\n"
        "device sg2 foreign\n"
        "device sg4 version=29999\n"
        "device sg5\n");
    RunResult v = RunTool({"list", "-v"});
    ASSERT_EQ(v.status, 0) << v.err;
    // rfind with position 0 can only match at the very start, so this tests that the output begins
    // with the table.
    EXPECT_EQ(v.out.rfind("HANDLE  NODE ", 0), 0u) << v.out;
    // sg5 has handle 1 although it is the fourth node: the nodes passed over use up no handle.
    EXPECT_NE(v.out.find("\n1       /dev/sg5  "), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("  /dev/sg0   passed over: cannot open: Permission denied"),
              std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("  /dev/sg2   passed over: the tag query answered CHECK CONDITION: "
                         "ILLEGAL REQUEST, asc 0x20 ascq 0x00 (invalid command operation code): "
                         "it knows no vendor command, a device of another kind\n"),
              std::string::npos);
    EXPECT_NE(v.out.find("  /dev/sg4   passed over: old sg driver (version 29999, 30000 needed)\n"),
              std::string::npos);
    EXPECT_NE(v.out.find("  /dev/sg5   supported, handle 1\n"), std::string::npos);
    // -d by node finds the handle behind it.
    ASSERT_EQ(RunTool({"-d", "sg5", "write", "0", "aa"}).status, 0);
    EXPECT_EQ(sim.ReadMemory(5, 0, 1), std::vector<uint8_t>{0xaa});
    RunResult denied = RunTool({"-d", "sg0", "read", "0", "1"});
    // Naming the node directly gives its own reason, permission denied with status 4, and not a
    // general "no device" with status 3.
    EXPECT_EQ(denied.status, 4);
    // 38 is the length of the expected start, up to and including the blank after the semicolon.
    // The advice that follows is left open here.
    EXPECT_EQ(denied.err.substr(0, 38), "tqusb: permission denied on /dev/sg0; ");
}

// The tool under a time limit: a run that would wait without end is
// killed and shows as status 137.
RunResult RunBounded(std::vector<std::string> args) {
    // The new arguments go in front of the tool's, so the command becomes timeout -s KILL 60 TOOL
    // ARGS. KILL is chosen because the tool handles SIGINT and SIGTERM itself and could outlast
    // them, and a process cannot catch KILL.
    args.insert(args.begin(), {"-s", "KILL", "60", TQUSB_TOOL_PATH});
    RunOptions o;
    o.program = "/usr/bin/timeout";
    return RunTool(args, o);
}

// Every situation a node can be in, as list -v tells it, and what reached
// each node: nodes off USB mass storage are never asked, a node another
// process holds with O_EXCL holds up nothing, and -d names each reason.
TEST_F(TqusbTool, ListVerboseNamesEveryNodeSituation) {
    sim.LoadScenario(
        "device sg0\n"
        "device sg1 disk\n"
        "device sg2\n"
        "device sg3\n"
        "device sg4\n"
        "device sg5\n"
        "device sg6 unopenable\n");
    // The next lines change how the nodes look in sysfs and must come before the tool starts. sg2
    // gets a driver the tool does not accept, sg3 one that it does, and sg4 loses its device link,
    // which by itself must not rule it out: the list below still shows it as supported.
    ASSERT_TRUE(tqtest::BindUsbInterface(2, "ums-realtek"));
    ASSERT_TRUE(tqtest::BindUsbInterface(3, "uas"));
    ASSERT_TRUE(tqtest::DropDeviceLink(4));
    // Holds sg5 with O_EXCL until the end of the test, so all the runs below meet it held.
    tqtest::ExclusiveHolder holder(5);
    ASSERT_TRUE(holder.held());
    sim.ClearLog();
    RunResult v = RunBounded({"list", "-v"});
    ASSERT_EQ(v.status, 0) << v.err;
    const std::string probes = v.out.substr(v.out.find("probed "));
    const std::string expected =
        "probed 7 SCSI generic nodes:\n"
        "  /dev/sg0   supported, handle 1\n"
        "  /dev/sg1   passed over: not on a USB mass-storage interface (SCSI host scsi_debug); "
        "not probed\n"
        "  /dev/sg2   passed over: its USB interface is driven by ums-realtek, not usb-storage or "
        "uas; not probed\n"
        "  /dev/sg3   supported, handle 2\n"
        "  /dev/sg4   supported, handle 3\n"
        "  /dev/sg5   passed over: held exclusively by another process (O_EXCL); 'lsof /dev/sg5' "
        "shows which; try again when it is closed\n"
        "  /dev/sg6   passed over: cannot open: Permission denied";
    // Compared up to the end of the expected text only, since more may follow the last line's
    // "Permission denied".
    EXPECT_EQ(probes.substr(0, expected.size()), expected) << v.out;
    // Three nodes may show up in the log. sg1 and sg2 are ruled out by what sysfs says of them,
    // sg5 is held and sg6 cannot be opened, so none of those four may see even a tag query.
    for (const tqsim::LogEntry& e : sim.Log()) {
        EXPECT_TRUE(e.sg == 0 || e.sg == 3 || e.sg == 4)
            << tqsim::KindName(e.kind) << " reached sg" << e.sg;
    }
    RunResult j = RunBounded({"--json", "list", "-v"});
    ASSERT_EQ(j.status, 0) << j.err;
    Json parsed = MustParse(j);
    ASSERT_EQ(parsed["devices"].array.size(), 3u);
    ASSERT_EQ(parsed["probed"].array.size(), 7u);
    EXPECT_EQ(parsed["probed"][1]["reason"].string,
              "not on a USB mass-storage interface (SCSI host scsi_debug); not probed");
    // The JSON reason is the bare fact. The advice about lsof is part of the text output and would
    // not belong in a field meant for programs.
    EXPECT_EQ(parsed["probed"][5]["reason"].string, "held exclusively by another process (O_EXCL)");
    EXPECT_FALSE(parsed["probed"][5]["supported"].boolean);

    // A command for another device goes through; one for the held node or
    // the disk says why not.
    ASSERT_EQ(RunBounded({"-d", "sg0", "write", "0x10", "5a"}).status, 0);
    EXPECT_EQ(sim.ReadMemory(0, 0x10, 1), std::vector<uint8_t>{0x5a});
    RunResult held = RunBounded({"-d", "sg5", "read", "0", "4"});
    // 6 says "busy, try again later", while the disk below gets 3, "not a device for this tool". A
    // script can thus tell a passing state from a lasting one.
    EXPECT_EQ(held.status, 6);
    EXPECT_EQ(held.err,
              "tqusb: /dev/sg5 is held exclusively by another process (O_EXCL); 'lsof /dev/sg5' "
              "shows which; try again when it is closed\n");
    RunResult disk = RunBounded({"-d", "sg1", "read", "0", "4"});
    EXPECT_EQ(disk.status, 3);
    EXPECT_EQ(disk.err,
              "tqusb: /dev/sg1 is not a supported device: not on a USB mass-storage interface "
              "(SCSI host scsi_debug); not probed; see 'tqusb list -v'\n");
    tqtest::UndropDeviceLink(4);
}

// What a node answered the enumeration's tag query, as list -v names it:
// the status with the sense, a time-out, a transport error, a short
// delivery, a failed request or a clean wrong tag. The tool asks no node
// again that the enumeration asked.
TEST_F(TqusbTool, ListVerboseNamesTheOutcomeOfTheTagQuery) {
    // One device per outcome, with the faults as further lines of the same text, so that they are
    // already in place when the tool first asks. sg5 and sg6 get a second fault that changes the
    // tag: when the transport failed, the tool must report that failure and not judge the bytes
    // that came along.
    sim.LoadScenario(
        "device sg0\n"
        "device sg1 foreign\n"
        "device sg2 foreign tag=MSDC\n"
        "device sg3 foreign tag=0x00000000\n"
        "device sg4\n"
        "fault sg4 check=2/4/1 on=tag\n"
        "device sg5\n"
        "fault sg5 host_status=0x03 on=tag\n"
        "fault sg5 tag=ABCD on=tag\n"
        "device sg6\n"
        "fault sg6 host_status=0x07 on=tag\n"
        "fault sg6 tag=reversed on=tag\n"
        "device sg7\n"
        "fault sg7 short=2 on=tag\n"
        "device sg8\n"
        "fault sg8 errno=EIO on=tag\n");
    sim.ClearLog();
    RunResult v = RunTool({"list", "-v"});
    ASSERT_EQ(v.status, 0) << v.err;
    const char* const lines[] = {
        "  /dev/sg0   supported, handle 1\n",
        "  /dev/sg1   passed over: the tag query answered CHECK CONDITION: ILLEGAL REQUEST, asc "
        "0x20 ascq 0x00 (invalid command operation code): it knows no vendor command, a device of "
        "another kind\n",
        "  /dev/sg2   passed over: the tag query answered GOOD with another tag (\"MSDC\")\n",
        "  /dev/sg3   passed over: the tag query answered GOOD with another tag (00 00 00 00)\n",
        "  /dev/sg4   passed over: the tag query answered CHECK CONDITION: NOT READY, asc 0x04 "
        "ascq 0x01 (logical unit is in process of becoming ready)\n",
        "  /dev/sg5   passed over: the tag query got no answer within the library's 20 s "
        "(DID_TIME_OUT)\n",
        "  /dev/sg6   passed over: the tag query ended with a transport error (host status "
        "DID_ERROR)\n",
        "  /dev/sg7   passed over: the tag query answered GOOD with 2 of its 4 bytes (\"TQ\")\n",
        "  /dev/sg8   passed over: the tag query failed: Input/output error\n",
    };
    for (const char* line : lines) EXPECT_NE(v.out.find(line), std::string::npos) << line << v.out;
    for (int sg = 0; sg <= 8; ++sg) {
        size_t tags = 0;
        for (const tqsim::LogEntry& e : sim.Log()) {
            // The conditional operator binds more loosely than &&, so the whole comparison decides
            // between 1 and 0.
            tags += e.sg == sg && e.kind == tqsim::CommandKind::kTag ? 1 : 0;
        }
        // sg8's request fails before the device: the log counts it all the same.
        EXPECT_EQ(tags, 1u) << "sg" << sg << ": the enumeration's query, and no second one";
    }
}

// raw names any node with -d sgN and --any-node: a warning says what the
// node answered, and the one command goes to it, nothing else.
TEST_F(TqusbTool, RawGoesToAnyNodeNamedWithAnyNode) {
    // One supported node, one that refuses the command and one that answers it with other data:
    // the three cases in which --any-node behaves differently.
    sim.LoadScenario("device sg0\ndevice sg1 foreign\ndevice sg2 foreign tag=MSDC\n");
    sim.ClearLog();
    RunResult refused = RunTool({"-d", "sg1", "raw", "0xc5", "--param", "ff02", "--from-device",
                                 "--len", "4", "--hex", "--any-node"});
    EXPECT_EQ(refused.status, 1);
    // Only the first line is compared, because the command itself fails too and reports that after
    // the warning.
    EXPECT_EQ(FirstLine(refused.err),
              "tqusb: warning: /dev/sg1 is not a supported device (the tag query answered CHECK "
              "CONDITION: ILLEGAL REQUEST, asc 0x20 ascq 0x00 (invalid command operation code): it "
              "knows no vendor command, a device of another kind); sending the command to it "
              "anyway (--any-node)");
    EXPECT_NE(refused.out.find("status    0x02 CHECK CONDITION\n"), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("fixed, current, ILLEGAL REQUEST, asc 0x20 ascq 0x00"),
              std::string::npos)
        << refused.out;
    // Counts what sg1 received. Two entries leave no room for a second tag query before the raw
    // command.
    size_t to_sg1 = 0;
    for (const tqsim::LogEntry& e : sim.Log()) to_sg1 += e.sg == 1 ? 1 : 0;
    EXPECT_EQ(to_sg1, 2u) << "the enumeration's tag query and the raw command";

    RunResult clean = RunTool({"--json", "-d", "/dev/sg2", "raw", "0xc5", "--param", "ff02",
                               "--from-device", "--len", "4", "--any-node"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    Json j = MustParse(clean);
    // Handles start at 1, so 0 stands for a node that has none; `sg` is then what identifies it.
    EXPECT_EQ(j["handle"].number, 0);
    EXPECT_EQ(j["sg"].number, 2);
    // 4d 53 44 43 is "MSDC", the tag this foreign device was set up with. The answer is handed on
    // as it is, although it is not the one a supported device gives.
    EXPECT_EQ(j["data"].string, "4d534443");
    EXPECT_NE(clean.err.find("tqusb: warning: /dev/sg2 is not a supported device (the tag query "
                             "answered GOOD with another tag (\"MSDC\"))"),
              std::string::npos)
        << clean.err;
    // A supported node needs no warning.
    RunResult ours = RunTool({"-d", "sg0", "raw", "0xc5", "--param", "ff02", "--from-device",
                              "--len", "4", "--hex", "--any-node"});
    EXPECT_EQ(ours.status, 0);
    EXPECT_EQ(ours.err, "");
    // A node that is not there is still no device.
    RunResult none = RunTool({"-d", "sg9", "raw", "0xc5", "--any-node"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err, "tqusb: no device /dev/sg9; see 'tqusb list'\n");
}

// With the only device held by another process, "no device" would mislead:
// the held node may be it.
TEST_F(TqusbTool, OnlyDeviceHeldExclusivelyIsBusy) {
    // The disk on sg3 is ruled out without being asked, which leaves the held sg2 as the only node
    // that could be the device.
    sim.LoadScenario("device sg2\ndevice sg3 disk\n");
    tqtest::ExclusiveHolder holder(2);
    ASSERT_TRUE(holder.held());
    RunResult r = RunBounded({"read", "0", "4"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err,
              "tqusb: no supported device found; /dev/sg2 could not be probed: it is held "
              "exclusively by another process (O_EXCL); 'lsof /dev/sg2' shows which; try again "
              "when it is closed\n");
    // The held node cannot be opened and the disk is not probed, so no command may reach either of
    // them.
    EXPECT_TRUE(sim.Log().empty());
}

TEST_F(TqusbTool, NoDeviceAndPermissionDenied) {
    // Three scenarios follow one another: a foreign node only, no node at all, and a node that may
    // not be opened. The first two end with status 3 but with different advice, the last one with
    // status 4.
    sim.LoadScenario("device sg1 foreign\n");
    RunResult none = RunTool({"read", "0", "4"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err,
              "tqusb: no supported device found among 1 SCSI generic node; check that the device "
              "is attached, and see 'tqusb list -v'\n");
    EXPECT_EQ(RunTool({"list"}).status, 3);
    // --json list: the list, empty, with the reason beside it.
    RunResult json = RunTool({"--json", "list"});
    EXPECT_EQ(json.status, 3);
    Json list = MustParse(json);
    EXPECT_EQ(list["command"].string, "list");
    // The type is checked as well as the emptiness, so that a null in place of the list would not
    // pass. A reader of the JSON can go through `devices` without a special case for "none".
    EXPECT_EQ(list["devices"].type, Json::kArray);
    EXPECT_TRUE(list["devices"].array.empty());
    EXPECT_EQ(list["error"]["status"].number, 3);
    EXPECT_EQ(list["error"]["kind"].string, "no-device");
    // The JSON message is the plain one without the program's name and the newline, which are
    // added here for the comparison.
    EXPECT_EQ("tqusb: " + list["error"]["message"].string + "\n", none.err);
    EXPECT_EQ(json.err, none.err);
    RunResult json_v = RunTool({"--json", "list", "-v"});
    EXPECT_EQ(json_v.status, 3);
    EXPECT_EQ(MustParse(json_v)["probed"].array.size(), 1u);

    sim.LoadScenario("");
    RunResult empty = RunTool({"list"});
    EXPECT_EQ(empty.status, 3);
    EXPECT_EQ(FirstLine(empty.err),
              "tqusb: no supported device found: no SCSI generic nodes in /sys/class/scsi_generic; "
              "attach the device, and check that the sg driver is loaded ('modprobe sg')");

    sim.LoadScenario("device sg2 unopenable\n");
    RunResult denied = RunTool({"proc", "sum"});
    EXPECT_EQ(denied.status, 4);
    EXPECT_EQ(denied.err.substr(0, 38), "tqusb: permission denied on /dev/sg2; ");
    EXPECT_NE(denied.err.find("udev rule"), std::string::npos) << denied.err;
    // The first newline is also the last character, so the message is a single line even with the
    // advice about the udev rule in it.
    EXPECT_EQ(denied.err.find('\n'), denied.err.size() - 1) << "one line";
}

TEST_F(TqusbTool, JsonForEveryCommand) {
    struct Case {
        std::vector<std::string> argv;
        const char* command;
    };
    // The order matters: the write comes before the read of 0x40 and vset before vget, so that
    // both find the bytes 01 02. Echo returns its argument. Each command that reports data can
    // then be checked against the same "0102".
    const Case cases[] = {
        {{"--json", "write", "0x40", "0102"}, "write"},
        {{"--json", "read", "0x40", "2"}, "read"},
        {{"--json", "proc", "echo"}, "proc"},
        {{"--json", "call", "echo", "0102"}, "call"},
        {{"--json", "vset", "7", "0102"}, "vset"},
        {{"--json", "vget", "7", "2"}, "vget"},
        {{"--json", "list"}, "list"},
        {{"--json", "trace"}, "trace"},
    };
    for (const Case& c : cases) {
        RunResult r = RunTool(c.argv);
        ASSERT_EQ(r.status, 0) << c.command << ": " << r.err;
        Json j = MustParse(r);
        EXPECT_EQ(j["command"].string, c.command);
        // Not every command has these fields: list and trace, for example, are not about one
        // device. What is there must be right, and what is missing is no failure here.
        if (j.Has("data")) {
            EXPECT_EQ(j["data"].string, "0102") << c.command;
        }
        if (j.Has("handle")) {
            // No command names a device, so those that use one must report the first, handle 1.
            EXPECT_EQ(j["handle"].number, 1) << c.command;
        }
    }
    RunResult read = RunTool({"--json", "read", "0x40", "2"});
    Json j = MustParse(read);
    EXPECT_EQ(j["address"].number, 0x40);
    EXPECT_EQ(j["sg"].number, 0);
}

// ---------------------------------------------------------------- trace

TEST_F(TqusbTool, TraceOnOffWritesTheConfiguration) {
    const std::string conf = tqtest::ConfPath();
    RunResult on = RunTool({"trace", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(
        on.out,
        "trace on (DebugLevel 2 in /tmp/DrvLog/Debug.conf)\nlog file: /tmp/DrvLog/ZOLT.txt\n");
    EXPECT_EQ(ReadFile(conf), "DebugLevel 2\n");

    // The next command is traced, and its time-out shows in the trace.
    ASSERT_EQ(RunTool({"--timeout", "7", "read", "0", "4"}).status, 0);
    // --timeout must reach the library, and the library's own trace is where that can be seen: the
    // value 7 appears there and nowhere in the tool's output.
    std::string trace = ReadFile(tqtest::TracePath());
    EXPECT_NE(trace.find("Cfg_DeviceTimeOutSet = 7"), std::string::npos) << trace;
    EXPECT_NE(trace.find("=> Read"), std::string::npos);

    // Other lines stay; a new directory replaces SavePath.
    WriteFile(conf, "# bench 3\nDebugLevel 2\nSavePath /old\n");
    std::string dir = Scratch("tqtrace");
    RunResult moved = RunTool({"trace", "on", "--dir", dir});
    ASSERT_EQ(moved.status, 0) << moved.err;
    // The comment line and DebugLevel are kept, and /old is gone: there must be one SavePath line
    // and not a second one after the first.
    EXPECT_EQ(ReadFile(conf), "# bench 3\nDebugLevel 2\nSavePath " + dir + "\n");
    struct stat st;
    EXPECT_EQ(stat(dir.c_str(), &st), 0) << "the log directory is made";

    RunResult off = RunTool({"trace", "off"});
    ASSERT_EQ(off.status, 0);
    EXPECT_EQ(off.out, "trace off (DebugLevel 0 in /tmp/DrvLog/Debug.conf)\n");
    // The line that was rewritten now stands last, after SavePath, and the old "DebugLevel 2" is
    // gone. SavePath survives switching off, so the status below still names the log file in that
    // directory.
    EXPECT_EQ(ReadFile(conf), "# bench 3\nSavePath " + dir + "\nDebugLevel 0\n");
    RunResult status = RunTool({"trace"});
    EXPECT_EQ(status.out, "trace off (DebugLevel 0 in /tmp/DrvLog/Debug.conf)\nlog file: " + dir +
                              "/ZOLT.txt\n");
}

TEST_F(TqusbTool, TraceRefusesAPlantedLink) {
    const std::string conf = tqtest::ConfPath();
    std::string victim = Scratch("victim");
    WriteFile(victim, "precious\n");
    // symlink fails if the name exists already, so a configuration that may be there has to go
    // first.
    unlink(conf.c_str());
    ASSERT_EQ(symlink(victim.c_str(), conf.c_str()), 0);
    RunResult r = RunTool({"trace", "on"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err,
              "tqusb: /tmp/DrvLog/Debug.conf is a symbolic link; not following it (remove it and "
              "try again)\n");
    // Had the tool opened the name for writing in the ordinary way, the link would have led it to
    // this file and replaced its contents.
    EXPECT_EQ(ReadFile(victim), "precious\n");
}

// `trace on` keeps the other lines of Debug.conf, so it reads the file: up
// to 64 KiB, and a larger one (here up to a sparse 64 GiB, which read whole
// ran out of memory) is refused and left as it was.
TEST_F(TqusbTool, TraceOnReadsTheConfigurationUpToItsCap) {
    const std::string conf = tqtest::ConfPath();
    // One '#', 62 letters and a newline are 64 bytes, so 1024 lines make exactly 65536, the
    // largest size accepted. As comment lines they have to be kept by trace on.
    const std::string line = "#" + std::string(62, 'x') + "\n";  // 64 bytes
    std::string full;
    for (int i = 0; i < 1024; ++i) full += line;
    ASSERT_EQ(full.size(), 65536u);
    const struct {
        const char* what;
        std::string text;
        off_t sparse;  // the file's size, past the text, in a hole
        // Whether trace on accepts the file, keeps its text and adds its line; otherwise it must
        // refuse with status 7 and leave the file alone.
        bool kept;
    } cases[] = {
        {"at the cap", full, 0, true},
        {"one byte past it", full + "\n", 0, false},
        {"a sparse 64 GiB", "DebugLevel 0\n", off_t{64} << 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(conf, c.text);
        if (c.sparse) {
            // Extends the file without writing data. It reports 64 GiB but takes up next to no
            // disk space, while a program that read it whole would get 64 GiB of zeros.
            ASSERT_EQ(truncate(conf.c_str(), c.sparse), 0);
        }
        struct stat before;
        ASSERT_EQ(stat(conf.c_str(), &before), 0);
        RunResult r = RunTool({"trace", "on"});
        if (c.kept) {
            EXPECT_EQ(r.status, 0) << r.err;
            // The limit applies to what is read, not to what is written: this file is now 65536 +
            // 13 bytes long. The next case writes it afresh, so that has no effect on it.
            EXPECT_EQ(ReadFile(conf), c.text + "DebugLevel 2\n");
            continue;
        }
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.err,
                  "tqusb: /tmp/DrvLog/Debug.conf has more than 65536 bytes, far more than a trace "
                  "configuration holds; remove it (or cut it down) and try again\n");
        struct stat after;
        ASSERT_EQ(stat(conf.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        // A new file renamed over the old one would have another inode number. Size and number
        // together show an untouched file without reading 64 GiB.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    }
    // The last case leaves the sparse file behind; it is removed so that nothing that reads the
    // configuration later meets it.
    unlink(conf.c_str());
}

// --json holds the data as text in memory: a length past its cap is refused
// before the device is touched.
TEST_F(TqusbTool, JsonReadPastItsCapIsRefused) {
    sim.ClearLog();
    // 3072M is 3221225472 bytes. That is a valid length for the device, below 0xffffffff, so it is
    // the limit of --json and not the general length check that refuses it.
    RunResult r = RunTool({"--json", "read", "0", "3072M"});
    EXPECT_EQ(r.status, 2);
    const std::string message =
        "--json carries at most 16777216 bytes (16M) of data; read 3221225472 bytes with -o FILE, "
        "which --json then names; see 'tqusb read --help'";
    EXPECT_EQ(r.err, "tqusb: " + message + "\n");
    EXPECT_EQ(MustParse(r)["error"]["message"].string, message);
    EXPECT_TRUE(sim.Log().empty());
    // At the cap it is read, and every byte arrives.
    std::vector<uint8_t> image = Pattern(16 << 20, 7);
    sim.WriteMemory(0, 0x1000, image);
    RunResult full = RunTool({"--json", "read", "0x1000", "16M"});
    ASSERT_EQ(full.status, 0) << full.err;
    std::string hex = MustParse(full)["data"].string;
    // Two hex digits per byte, so 16 MiB of data make a string of 32 MiB.
    ASSERT_EQ(hex.size(), image.size() * 2);
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < image.size(); ++i) {
        // High half first: the byte 0xa1 must appear as 'a' and then '1'. ASSERT stops at the
        // first wrong digit, where EXPECT could produce millions of messages.
        ASSERT_EQ(hex[2 * i], kDigits[image[i] >> 4]) << i;
        ASSERT_EQ(hex[2 * i + 1], kDigits[image[i] & 15]) << i;
    }
}

// ---------------------------------------------------------------- streams

// A tool started with a standard stream closed: whatever it prints must not
// reach the device node that would otherwise take the free descriptor, and
// the device sees only the commands of the operation.
TEST_F(TqusbTool, ClosedStandardStreamsNeverReachTheDevice) {
    // open() returns the lowest free descriptor. If 1 or 2 is closed at the start, the device node
    // could get that number, and whatever the tool prints would be written into the device.
    for (int fd : {0, 1, 2}) {
        SCOPED_TRACE(fd);
        sim.ClearLog();
        RunOptions o;
        o.closed = {fd};
        RunResult r = RunTool({"-d", "sg3", "write", "0x20", "a1b2c3d4"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sim.ReadMemory(3, 0x20, 4), (std::vector<uint8_t>{0xa1, 0xb2, 0xc3, 0xd4}));
        // Text that ended up on the node would appear here as a command of another kind, so only
        // the tag queries and the write are allowed.
        for (const tqsim::LogEntry& e : sim.Log()) {
            EXPECT_TRUE(e.kind == tqsim::CommandKind::kTag ||
                        e.kind == tqsim::CommandKind::kMemWrite)
                << "unexpected command on sg" << e.sg;
        }
        // A failure with standard error closed exits with its status all the same.
        RunResult bad = RunTool({"-d", "sg7", "read", "0", "4"}, o);
        // sg7 does not exist, so the tool has something to report. With descriptor 2 closed there
        // is nowhere to put the message, and the status alone has to carry the failure.
        EXPECT_EQ(bad.status, 3);
    }
}

// Output that cannot be written is a failure (exit 7), never a success,
// and one line says so.
TEST_F(TqusbTool, LostStandardOutputIsExitSeven) {
    // One command for each way of producing output: a short confirmation, JSON, raw bytes, a dump,
    // a table and the version. Each has to notice the failed write.
    const std::vector<std::string> commands[] = {
        {"write", "0", "0102"},
        {"proc", "echo"},
        {"--json", "read", "0", "4"},
        {"read", "0", "4"},
        {"read", "0", "4", "--hex"},
        {"list"},
        {"list", "-v"},
        {"--json", "list"},
        {"vset", "1", "02"},
        {"vget", "1", "2"},
        {"--json", "vget", "1", "2"},
        {"--json", "raw", "0xc5", "--param", "ff02", "--from-device", "--len", "4"},
        {"raw", "0xc5", "--param", "ff02", "--from-device", "--len", "4", "--hex"},
        {"--version", "--json"},
        {"trace"},
    };
    for (const auto& argv : commands) {
        SCOPED_TRACE(argv[0] + " " + argv.back());
        RunOptions o;
        // Every write to /dev/full fails with ENOSPC. With buffered output the error may not
        // appear until the buffer is flushed, so a tool that ignored the result of the last flush
        // would exit with 0 here.
        o.stdout_path = "/dev/full";
        RunResult r = RunTool(argv, o);
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(FirstLine(r.err).rfind(
                      "tqusb: cannot write standard output: No space left on device", 0),
                  0u)
            << r.err;
        // One line only, even where the output consists of several writes that would each fail.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
    }
}

// Started with standard output closed (/dev/null takes its place), a
// command whose result is its output fails instead of dropping it: one
// that reads data fails before it asks the device for them, the others at
// the end. What only confirms a change (write, vset, trace on) may go.
TEST_F(TqusbTool, ClosedStandardOutputFailsACommandWhoseResultIsItsOutput) {
    const std::string data_lost =
        "tqusb: standard output is closed, so the data would be lost; give -o FILE, or run tqusb "
        "with standard output open\n";
    const std::string output_lost =
        "tqusb: standard output is closed, so the output is lost; run tqusb with standard output "
        "open\n";
    const struct {
        std::vector<std::string> argv;
        int status;
        // A reference, not a copy, because the test below asks by address whether a row uses
        // data_lost. The strings made from "" are bound in this aggregate initialization and so
        // live as long as the array.
        const std::string& err;
    } cases[] = {
        {{"read", "0", "4", "--raw"}, 7, data_lost},
        {{"read", "0", "4", "--hex"}, 7, data_lost},
        {{"--json", "read", "0", "4"}, 7, data_lost},
        {{"vget", "1", "2"}, 7, data_lost},
        {{"--json", "vget", "1", "2"}, 7, data_lost},
        {{"call", "sum", "01000000"}, 7, data_lost},
        {{"raw", "0xc3", "--from-device", "--len", "4"}, 7, data_lost},
        {{"list"}, 7, output_lost},
        {{"--json", "list"}, 7, output_lost},
        {{"proc", "sum"}, 7, output_lost},
        {{"raw", "0xc5", "--param", "ff02"}, 1, ""},  // CHECK CONDITION: its own failure
        {{"--json", "write", "0", "01"}, 7, output_lost},
        {{"--version"}, 7, output_lost},
        {{"trace"}, 7, output_lost},
        {{"write", "0", "01"}, 0, ""},
        {{"vset", "1", "02"}, 0, ""},
        {{"read", "0", "4", "-o", Scratch("closed.bin")}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv.back());
        sim.ClearLog();
        RunOptions o;
        o.closed = {1};
        RunResult r = RunTool(c.argv, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The row with status 1 is the raw command that the device refuses. Its message is about
        // that refusal and is covered by the raw tests, so only its status matters here.
        if (c.status != 1) {
            EXPECT_EQ(r.err, c.err);
        }
        // Compares addresses: only the rows that named data_lost itself go on to the check of the
        // log. The others may have talked to the device before they noticed that their output was
        // lost.
        if (&c.err != &data_lost) continue;
        for (const tqsim::LogEntry& e : sim.Log()) {
            EXPECT_TRUE(e.kind != tqsim::CommandKind::kMemRead &&
                        e.kind != tqsim::CommandKind::kCall &&
                        e.kind != tqsim::CommandKind::kVendorGetRequest)
                << "the device was asked for data that had nowhere to go: "
                << tqsim::KindName(e.kind);
        }
    }
}

// ---------------------------------------------------------------- terminal

TEST_F(TqusbTool, ProgressFitsTheTerminalAndEndsItsLineOnCtrlC) {
    for (int columns : {50, 80, 132}) {
        SCOPED_TRACE(columns);
        RunOptions tty;
        tty.stderr_on_pty = true;
        tty.columns = columns;
        RunResult r = RunTool({"read", "0", "2M"}, tty);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text = r.err;
        size_t drawn = 0;
        // Each redraw starts with a carriage return and ends with ESC [ K, which erases the rest
        // of the line, so the text between the two is what takes up columns.
        for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
            size_t end = text.find("\033[K", at);
            ASSERT_NE(end, std::string::npos);
            // Subtracting `at` and 1 leaves the text without the carriage return. It may fill all
            // columns but the last, 49 of 50 for instance: a line that reached the edge could
            // wrap, and the next redraw would then start on a new line.
            EXPECT_LE(end - at - 1, static_cast<size_t>(columns - 1)) << text.substr(at, end - at);
            ++drawn;
        }
        // Without this the loop above would pass when nothing was drawn at all.
        EXPECT_GT(drawn, 0u);
        EXPECT_NE(text.find("100%"), std::string::npos) << text;
        EXPECT_EQ(text.back(), '\n');
    }
    // Ctrl-C in the middle: the line ends before the tool dies of the signal,
    // and the output file is not left behind.
    sim.AddFault("sg0 delay=20000 on=memread");
    RunOptions tty;
    tty.stderr_on_pty = true;
    tty.columns = 80;
    tty.interrupt_when = "\r";  // as soon as the progress line is drawn
    std::string file = Scratch("cut.bin");
    RunResult cut = RunTool({"read", "0", "4M", "-o", file}, tty);
    // 128 + 2 = 130. RunTool reports a death by signal in the way a shell does.
    EXPECT_EQ(cut.status, 128 + SIGINT);
    ASSERT_FALSE(cut.err.empty());
    EXPECT_EQ(cut.err.front(), '\r');
    EXPECT_EQ(cut.err.back(), '\n') << cut.err;
    // Makes sure that the signal really came in the middle and the transfer was not already
    // complete.
    EXPECT_EQ(cut.err.find("100%"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0);
}

// ---------------------------------------------------------------- wire

TEST_F(TqusbTool, VeryVerboseShowsEveryCommandBlockAndOutcome) {
    // The bytes of the command block can be followed in the expected text. Bytes 6 to 9 hold the
    // length with the highest byte first, here 00 00 00 02, and the parameters start at byte 10,
    // with the vendor code 0x10 at byte 12.
    RunResult set = RunTool({"-vv", "vset", "0x10", "0102"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.err.find("tqusb: sg0 > c5 07 00 00 00 00 00 00 00 02 02 03 10 00 00 00  "
                           "CMD_VENDOR_SET 0x10, 2 bytes to the device\n"
                           "tqusb: sg0 < status 0x00 GOOD, host 0x00 DID_OK, driver 0x00 "
                           "DRIVER_OK, resid 0, data 01 02\n"),
              std::string::npos)
        << set.err;
    EXPECT_NE(set.err.find("tqusb: sg0 > c5 07 00 00 00 00 00 00 00 10 ff 05 00 00 00 00  "
                           "CMD_LOCK, 16 bytes from the device\n"),
              std::string::npos);
    // -v alone shows no command blocks.
    RunResult quiet = RunTool({"-v", "vset", "0x10", "0102"});
    EXPECT_EQ(quiet.err.find(" > c5 07"), std::string::npos) << quiet.err;

    // Sense data, decoded; a failed request with its error.
    sim.AddFault("sg0 check=5/24/0 on=memread count=1");
    // Bytes 2 to 5 are the address, 00 00 01 00 for 0x100, and bytes 6 to 9 the length 4. In the
    // sense data the key is byte 2 (05) and the code byte 12 (24), which match the 5/24/0 of the
    // fault. resid 4 of 4 means that nothing was delivered.
    RunResult check = RunTool({"-vv", "read", "0x100", "4"});
    EXPECT_NE(check.err.find("tqusb: sg0 > c3 07 00 00 01 00 00 00 00 04 00 00 00 00 00 00  "
                             "memory read at 0x00000100, 4 bytes from the device\n"
                             "tqusb: sg0 < status 0x02 CHECK CONDITION, host 0x00 DID_OK, driver "
                             "0x08 DRIVER_SENSE, resid 4, sense 70 00 05 00 00 00 00 0a 00 00 00 "
                             "00 24 00 00 00 00 00 (fixed, current, ILLEGAL REQUEST, asc 0x24 "
                             "ascq 0x00 (invalid field in cdb)), data (none)\n"),
              std::string::npos)
        << check.err;
    // Unlike the fault before, this one leaves no SCSI status at all: the request itself fails, so
    // the trace shows the system's error in place of the status line, and the exit status is 5.
    sim.AddFault("sg0 errno=EIO on=memread count=1");
    RunResult failed = RunTool({"-vv", "read", "0x100", "4"});
    EXPECT_EQ(failed.status, 5);
    EXPECT_NE(failed.err.find("tqusb: sg0 < request failed: Input/output error\n"),
              std::string::npos)
        << failed.err;
}

// ---------------------------------------------------------------- raw

TEST_F(TqusbTool, RawSendsOneCommandBlockAndReportsEverything) {
    const std::string good =
        "status    0x00 GOOD\n"
        "host      0x00 DID_OK\n"
        "driver    0x00 DRIVER_OK\n";
    sim.ClearLog();
    RunResult tag =
        RunTool({"raw", "0xc5", "--param", "ff02", "--from-device", "--len", "4", "--hex"});
    ASSERT_EQ(tag.status, 0) << tag.err;
    std::string text = tag.out;
    // The duration differs from run to run. Its line is cut out, including the newline, and the
    // rest can then be compared exactly.
    size_t duration = text.find("duration  ");
    ASSERT_NE(duration, std::string::npos) << text;
    text.erase(duration, text.find('\n', duration) + 1 - duration);
    EXPECT_EQ(text,
              "command   c5 07 00 00 00 00 00 00 00 04 ff 02 00 00 00 00  CMD_GET_TAG\n"
              "data      4 bytes from the device, 4 delivered (resid 0)\n" +
                  good +
                  "sense     none\n"
                  "00000000  54 51 4d 42                                       |TQMB|\n");
    // Exactly one command reached the device besides the enumeration's tag queries.
    std::vector<tqsim::LogEntry> log = sim.Log();
    ASSERT_FALSE(log.empty());
    // The enumeration's queries and the raw command are of the same kind here, so the log must end
    // with a tag query to sg0, the device chosen when none is named.
    EXPECT_EQ(log.back().kind, tqsim::CommandKind::kTag);
    EXPECT_EQ(log.back().sg, 0);

    // To the device: the data lands where the command names it.
    RunResult set =
        RunTool({"-d", "sg3", "raw", "0xc5", "--param", "020310", "--to-device", "01020304"});
    // The parameters 02 03 10 go into bytes 10 to 12, which gives the same block that vset 0x10
    // sends. The four bytes therefore turn up as vendor data 0x10, this time on sg3.
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find("command   c5 07 00 00 00 00 00 00 00 04 02 03 10 00 00 00  "
                           "CMD_VENDOR_SET 0x10\n"
                           "data      4 bytes to the device (resid 0)\n" +
                           good),
              std::string::npos)
        << set.out;
    EXPECT_EQ(sim.VendorData(3, 0x10), (std::vector<uint8_t>{1, 2, 3, 4}));

    // Raw data to a pipe, the report then on standard error.
    std::vector<uint8_t> image = Pattern(64, 3);
    sim.WriteMemory(0, 0x1000, image);
    RunResult mem = RunTool({"raw", "0xc3", "--addr", "0x1000", "--from-device", "--len", "64"});
    ASSERT_EQ(mem.status, 0) << mem.err;
    EXPECT_EQ(mem.out, Bytes(image));
    // With raw bytes on standard output the report has to go elsewhere, or it would end up in the
    // data. The address 0x1000 and the length 64 (0x40) can be read off the block.
    EXPECT_EQ(mem.err.rfind("command   c3 07 00 00 10 00 00 00 00 40 00 00 00 00 00 00  memory "
                            "read at 0x00001000\n",
                            0),
              0u)
        << mem.err;

    // A short delivery shows only the bytes that came.
    sim.AddFault("sg0 short=3 on=memread count=1");
    RunResult brief =
        RunTool({"--json", "raw", "0xc3", "--addr", "0x1000", "--from-device", "--len", "8"});
    // Status 0, although only part of the data came: raw reports what happened, and a short
    // delivery with status GOOD is no failed command. The read command treats the same fault as a
    // failure with status 1.
    ASSERT_EQ(brief.status, 0) << brief.err;
    Json j = MustParse(brief);
    // 8 bytes were asked for and 3 arrived, so resid is 5. The data field holds six digits,
    // without filling for the missing bytes.
    EXPECT_EQ(j["moved"].number, 3);
    EXPECT_EQ(j["resid"].number, 5);
    // Six hex digits and the terminating zero take 7 of the 8 bytes.
    char first[8];
    std::snprintf(first, sizeof first, "%02x%02x%02x", image[0], image[1], image[2]);
    EXPECT_EQ(j["data"].string, first);
    EXPECT_TRUE(j["good"].boolean);
}

TEST_F(TqusbTool, RawFailuresShowStatusSenseAndTheDriversVerdict) {
    sim.AddFault("sg0 check=5/20/0 on=memread count=1");
    RunResult check = RunTool({"raw", "0xc3", "--from-device", "--len", "4", "--hex"});
    // The command did reach the device, so the full report is still printed to standard output,
    // and a line on standard error sums up the failure.
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("status    0x02 CHECK CONDITION\n"
                             "host      0x00 DID_OK\n"
                             "driver    0x08 DRIVER_SENSE\n"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("sense     70 00 05 00 00 00 00 0a 00 00 00 00 20 00 00 00 00 00\n"
                             "          fixed, current, ILLEGAL REQUEST, asc 0x20 ascq 0x00 "
                             "(invalid command operation code)\n"),
              std::string::npos)
        << check.out;
    EXPECT_EQ(check.err,
              "tqusb: the command to /dev/sg0 ended with status 0x02 CHECK CONDITION (fixed, "
              "current, ILLEGAL REQUEST, asc 0x20 ascq 0x00 (invalid command operation code))\n");

    // after=1 lets the enumeration's tag query pass. The raw command is the second query and meets
    // the fault; without the skip, the device would not be recognized and the command never sent.
    sim.AddFault("sg0 host_status=0x07 on=tag after=1 count=1");
    RunResult host =
        RunTool({"--json", "raw", "0xc5", "--param", "ff02", "--from-device", "--len", "4"});
    EXPECT_EQ(host.status, 1);
    Json j = MustParse(host);
    EXPECT_EQ(j["host_status"].number, 7);
    EXPECT_EQ(j["host_status_name"].string, "DID_ERROR");
    EXPECT_FALSE(j["good"].boolean);
    EXPECT_EQ(j["error"]["message"].string,
              "the command to /dev/sg0 ended with host status DID_ERROR");

    sim.AddFault("sg0 errno=EIO on=memwrite count=1");
    RunResult failed = RunTool({"raw", "0xc4", "--to-device", "00112233"});
    // 5 and not 1: the driver did not carry out the request, so there is no status or sense to
    // show. The message gives the command block instead, and standard output stays empty.
    EXPECT_EQ(failed.status, 5);
    EXPECT_EQ(
        failed.err,
        "tqusb: the request to /dev/sg0 failed: Input/output error (command c4 07 00 00 00 00 "
        "00 00 00 04 00 00 00 00 00 00); the driver did not carry it out\n");
    EXPECT_EQ(failed.out, "");
}

// raw -o replaces its file only with the data of a command that succeeded,
// and leaves no temporary file beside it.
TEST_F(TqusbTool, RawFailureLeavesTheOutputFileAsItWas) {
    const std::string file = Scratch("raw.bin");
    // The same arguments for each case. The path goes last, and --json is put in front where the
    // case asks for it.
    const std::vector<std::string> tag = {"raw",   "0xc5", "--param", "ff02", "--from-device",
                                          "--len", "4",    "-o",      file};
    const struct {
        const char* fault;
        bool json;
        int status;
    } cases[] = {
        {"sg0 check=5/24/0 on=tag after=1 count=1", false, 1},
        {"sg0 check=5/24/0 on=tag after=1 count=1", true, 1},
        {"sg0 host_status=0x07 on=tag after=1 count=1", false, 1},
        {"sg0 host_status=0x07 on=tag after=1 count=1", true, 1},
        {"sg0 errno=EIO on=tag after=1 count=1", false, 5},
        {nullptr, false, 0},
        {nullptr, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault ? c.fault : "no fault") + (c.json ? ", --json" : ""));
        // Written anew for each case, since a successful one replaces it with the four bytes of
        // the tag.
        WriteFile(file, "old contents");
        if (c.fault) sim.AddFault(c.fault);
        std::vector<std::string> argv = tag;
        if (c.json) argv.insert(argv.begin(), "--json");
        RunResult r = RunTool(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(ReadFile(file), c.status == 0 ? "TQMB" : "old contents");
        if (c.json) {
            Json j = MustParse(r);
            // The JSON names a file only when it was written, so a script cannot take the old
            // contents for the result of a failed command.
            EXPECT_EQ(j.Has("file"), c.status == 0) << r.out;
        } else if (c.status == 1) {
            EXPECT_NE(r.out.find("data to   " + file + ": not written, the command failed\n"),
                      std::string::npos)
                << r.out;
        }
        FILE* p =
            popen(("ls -a '" + tqsim::Control::RunDir() + "' | grep -c raw.bin").c_str(), "r");
        char buf[16] = {};
        ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
        pclose(p);
        EXPECT_EQ(std::string(buf), "1\n") << "a temporary file is left";
        // The cases without a fault come last and need a device that answers normally.
        sim.ClearFaults();
    }
}

TEST_F(TqusbTool, TraceOnRefusesALinkedOrForeignDirectory) {
    const std::string conf = tqtest::ConfPath();
    std::string real = Scratch("real-logs");
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    std::string link = Scratch("linked-logs");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string foreign = Scratch("foreign-logs");
    ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
    // Giving a directory to another user takes root. For other users that case is skipped below,
    // while the one with the link is still tested.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    WriteFile(conf, "DebugLevel 0\n");
    struct {
        std::string dir;
        std::string err;
    } cases[] = {
        {link, "tqusb: not using --dir " + link + ": " + link +
                   " is a symbolic link; give the directory itself (a link can be turned to "
                   "another place later)\n"},
        {foreign, "tqusb: not using --dir " + foreign + ": " + foreign +
                      " belongs to uid 65534, another user, who could read or redirect the "
                      "trace; give a directory of your own or of root\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        if (c.dir == foreign && !root) {
            continue;  // only root can give the directory away
        }
        RunResult r = RunTool({"trace", "on", "--dir", c.dir});
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.err, c.err);
        // The directory has to be judged before the configuration is touched, or a refused command
        // would already have switched tracing on.
        EXPECT_EQ(ReadFile(conf), "DebugLevel 0\n") << "the configuration was changed";
    }
    // The directory itself is taken.
    RunResult r = RunTool({"trace", "on", "--dir", real});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(conf), "DebugLevel 2\nSavePath " + real + "\n");
}

TEST_F(TqusbTool, TraceAsRootRefusesAConfigurationDirectoryOthersCanChange) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const std::string dir = tqtest::DrvLog();
    // Two ways in which others could change the directory: it belongs to another user, or it
    // belongs to root but everyone may write to it. The sticky bit in 01777 does not make it
    // acceptable.
    struct {
        uid_t owner;
        mode_t mode;
        std::string err;
    } cases[] = {
        {65534, 0755,
         "tqusb: /tmp/DrvLog can be changed by other users (owner uid 65534, mode 0755), so "
         "programs running as root ignore it; remove it and try again, and tqusb makes a "
         "private one\n"},
        {0, 01777,
         "tqusb: /tmp/DrvLog can be changed by other users (owner uid 0, mode 1777), so programs "
         "running as root ignore it; remove it and try again, and tqusb makes a private one\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        RunResult r = RunTool({"trace", "on"});
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.err, c.err);
        // An empty result stands for "no configuration written": the refusal has to come before
        // the file is made.
        EXPECT_EQ(ReadFile(dir + "/Debug.conf"), "");
    }
    // Ownership and mode are put back, and the run below then succeeds in the same directory, so
    // it was those two that caused the refusals.
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    RunResult r = RunTool({"trace", "on"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A configuration that programs running as root would ignore, or a trace
// directory they would not write to, is said at once: run by another
// user, trace on says what root's programs make of it and what to do; run
// as root, a --dir below another user's directory is refused.
TEST_F(TqusbTool, TraceOnSaysWhatRootsProgramsIgnore) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const std::string home = Scratch("home-of-nobody");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    // Whether uid 65534 has a name, and which, depends on the host, and getpwuid returns null when
    // it has none. The expected text is built from what this host says.
    const passwd* pw = getpwuid(65534);
    const std::string owner =
        std::string("uid 65534") + (pw ? " (" + std::string(pw->pw_name) + ")" : "");
    // The logs directory itself does not exist. It is the parent that counts, because its owner
    // could replace anything created inside it.
    RunResult refused = RunTool({"trace", "on", "--dir", home + "/logs"});
    EXPECT_EQ(refused.status, 7);
    EXPECT_EQ(refused.err, "tqusb: not using --dir " + home + "/logs: " + home + " belongs to " +
                               owner +
                               ", not root, so programs running as root would write no trace "
                               "there; choose a directory that only root can change, such as "
                               "/var/log/tqusb\n");
    EXPECT_EQ(ReadFile(tqtest::ConfPath()), "") << "nothing is written";

    // The same user, not root: the configuration is written, and the note
    // says that root's programs ignore it.
    const std::string dir = tqtest::DrvLog();
    // Now the other user owns the configuration directory, so the tool running as that user may
    // write there.
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    RunOptions as_nobody;
    // setpriv changes the user and group ids and then runs the tool. --clear-groups also drops the
    // supplementary groups of root, which the tool would otherwise keep.
    as_nobody.program = "/usr/bin/setpriv";
    const std::vector<std::string> nobody = {"--reuid", "65534",          "--regid",
                                             "65534",   "--clear-groups", TQUSB_TOOL_PATH};
    std::vector<std::string> argv = nobody;
    argv.insert(argv.end(), {"trace", "on"});
    RunResult on = RunTool(argv, as_nobody);
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out.rfind("trace on (DebugLevel 2 in /tmp/DrvLog/Debug.conf)\n", 0), 0u);
    EXPECT_EQ(on.err.rfind("tqusb: note: programs running as root or set-uid ignore this "
                           "configuration: /tmp/DrvLog belongs to uid 65534",
                           0),
              0u)
        << on.err;
    EXPECT_NE(on.err.find("; to trace them too, remove /tmp/DrvLog ('sudo rm -r /tmp/DrvLog') and "
                          "run 'sudo tqusb trace on'\n"),
              std::string::npos)
        << on.err;
    argv = nobody;
    argv.insert(argv.end(), {"--json", "trace", "on"});
    RunResult json = RunTool(argv, as_nobody);
    EXPECT_EQ(json.status, 0) << json.err;
    // "tqusb: note: " is 13 characters long, and one more is the newline at the end, so size - 14
    // characters remain: the JSON field holds the note without prefix and newline.
    EXPECT_EQ(MustParse(json)["note"].string, on.err.substr(13, on.err.size() - 14));

    // Root's own configuration with a trace directory root trusts: no note.
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    // The file was written by uid 65534 above. It is removed so that root's run makes its own,
    // with nothing left over that could bring up the note.
    ASSERT_EQ(unlink(tqtest::ConfPath().c_str()), 0);
    RunResult plain = RunTool({"trace", "on", "--dir", Scratch("root-logs")});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
}

TEST_F(TqusbTool, TraceDoesNotWaitForAFifo) {
    const std::string conf = tqtest::ConfPath();
    unlink(conf.c_str());
    // Opening a FIFO for reading blocks until there is a writer, unless the open is non-blocking.
    // That makes it the sharpest test of a tool that should look only at regular files.
    ASSERT_EQ(mkfifo(conf.c_str(), 0644), 0);
    // A blocked open would wait for a writer that never comes, until the
    // test times out.
    RunResult show = RunTool({"trace"});
    // Showing the state is no failure: the file is of no use to the library, so the answer is
    // "off" with the reason. Changing it, further down, is refused with 7.
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out,
              "trace off: /tmp/DrvLog/Debug.conf is not a regular file, which the library "
              "ignores\n");
    RunResult on = RunTool({"trace", "on"});
    EXPECT_EQ(on.status, 7);
    EXPECT_EQ(on.err,
              "tqusb: /tmp/DrvLog/Debug.conf is not a regular file (remove it and try again)\n");
    struct stat st;
    ASSERT_EQ(lstat(conf.c_str(), &st), 0);
    // lstat looks at the name itself. It must still be the FIFO, neither removed nor replaced by a
    // regular file.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// ---------------------------------------------------------------- udev probe

// The program the udev rule imports: TQUSB_DEVICE=1 for a supported device
// that answers cleanly, nothing for anything else, and never a long wait.
// The udev probe: TQUSB_DEVICE=1 for a supported device only. Status 0
// when the node is judged (an answer, no usable sg node, no node), 1 with
// one line on standard error when the question got no answer.
TEST_F(TqusbTool, UdevProbeNamesOnlySupportedDevices) {
    sim.LoadScenario(
        "device sg0\n"
        "device sg1 foreign\n"
        "device sg2 unopenable\n"
        "device sg3 version=29999\n"
        "device sg4 exact_timeouts\n"
        "device sg5\n"
        "device sg6\n"
        "device sg7\n"
        "device sg8 foreign tag=MSDC\n"
        "fault sg4 delay=3000000 on=tag\n"
        "fault sg5 host_status=0x07 on=tag\n"
        "fault sg6 short=3 on=tag\n"
        "fault sg7 check=2/4/0 on=tag\n");
    struct Case {
        // Passed to the probe as its only argument, as a full path.
        const char* node;
        int status;
        // Non-empty for sg0 alone. A line printed for any other node would make udev set a
        // property on a device that is not a supported one.
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"/dev/sg0", 0, "TQUSB_DEVICE=1\nTQUSB_SERIAL=TQ0000000001\nTQUSB_USB_PATH=1-1\n", ""},
        {"/dev/sg1", 0, "", ""},  // refuses the vendor opcode
        {"/dev/sg2", 1, "",
         "tqusb-probe: /dev/sg2 cannot be opened: Permission denied; left as it is\n"},
        {"/dev/sg3", 0, "", ""},  // old driver
        {"/dev/sg4", 1, "",       // answers after 3 s: past the request's time-out
         "tqusb-probe: /dev/sg4 did not answer the tag query in time: host status 0x03, driver "
         "status 0x00; left as it is\n"},
        {"/dev/sg5", 1, "",
         "tqusb-probe: /dev/sg5 answered the tag query with a transport error: host status 0x07, "
         "driver status 0x00; left as it is\n"},
        {"/dev/sg6", 1, "", "tqusb-probe: /dev/sg6 answered the tag query short; left as it is\n"},
        {"/dev/sg7", 0, "", ""},  // CHECK CONDITION: an answer
        {"/dev/sg8", 0, "", ""},  // another tag
        {"/dev/sg9", 0, "", ""},  // no such node
    };
    RunOptions o;
    // Runs the probe in place of the tool; RunTool otherwise works the same way and returns its
    // status and both outputs.
    o.program = TQUSB_PROBE_PATH;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        RunResult r = RunTool({c.node}, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // The name of a block device is a wrong command line and not a node that was judged, so it
    // gets status 2, apart from the 0 and 1 of the table.
    RunResult usage = RunTool({"/dev/sda"}, o);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    // One tag query per probe, nothing else.
    sim.ClearLog();
    // The log is cleared first because the cases above have filled it. The probe runs whenever
    // such a node appears, so it must ask for no more than it needs.
    ASSERT_EQ(RunTool({"/dev/sg0"}, o).out.rfind("TQUSB_DEVICE=1\n", 0), 0u);
    std::vector<tqsim::LogEntry> log = sim.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, tqsim::CommandKind::kTag);
}

// A node held with O_EXCL at plug time: the probe does not wait for it
// (udev's worker would hang with it), but tries again for 2 s, so that a
// short hold costs the device nothing; one that stays held is left as it
// is, with a line that says how to probe it again.
TEST_F(TqusbTool, UdevProbeTriesAHeldNodeAgainForAWhile) {
    RunOptions bounded;
    bounded.program = "/usr/bin/timeout";
    // Run under timeout, so that a probe that did wait for the holder would be killed after 60 s
    // and show up as a wrong status instead of hanging the test.
    const std::vector<std::string> probe = {"-s", "KILL", "60", TQUSB_PROBE_PATH, "/dev/sg0"};
    {
        // Lives in a block of its own: the hold lasts for the whole first run and ends at the
        // closing brace, before the second part takes a new one.
        tqtest::ExclusiveHolder holder(0);
        ASSERT_TRUE(holder.held());
        sim.ClearLog();
        RunResult held = RunTool(probe, bounded);
        EXPECT_EQ(held.status, 1);
        EXPECT_EQ(held.out, "");
        EXPECT_EQ(held.err,
                  "tqusb-probe: /dev/sg0 stayed held exclusively by another process (O_EXCL) for "
                  "2 s; left as it is; once it is free, 'udevadm trigger --action=change "
                  "/dev/sg0' probes it again\n");
        // The probe could not open the node, so the device must not have seen any command.
        EXPECT_TRUE(sim.Log().empty());
    }
    // On the heap this time, so that it can be let go in the middle of the run and not at the end
    // of a scope.
    auto holder = std::make_unique<tqtest::ExclusiveHolder>(0);
    ASSERT_TRUE(holder->held());
    RunResult tagged;
    std::thread run([&] { tagged = RunTool(probe, bounded); });
    // 0.8 s is well inside the 2 s of retries: late enough for the probe to have met the held
    // node, and with more than a second left for it to try again.
    usleep(800000);
    holder.reset();  // let go while the probe tries again
    // `tagged` is written by the other thread and may be read only after this.
    run.join();
    EXPECT_EQ(tagged.status, 0) << tagged.err;
    EXPECT_EQ(tagged.out.rfind("TQUSB_DEVICE=1\n", 0), 0u) << tagged.out;
}

// ---------------------------------------------------------------- help

TEST_F(TqusbTool, HelpAndVersion) {
    RunResult help = RunTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status:\n  0  success\n"), std::string::npos);
    EXPECT_NE(help.out.find("  6  the device's service, or its node, is held by another process\n"),
              std::string::npos);
    // Both ways of asking must print the same text, and that text must begin with the usage line
    // of the command in question, so a page filed under the wrong name would be noticed.
    for (const char* command :
         {"list", "wait", "read", "write", "proc", "call", "vget", "vset", "raw", "trace"}) {
        RunResult a = RunTool({"help", command});
        RunResult b = RunTool({command, "--help"});
        EXPECT_EQ(a.status, 0) << command;
        EXPECT_EQ(a.out, b.out) << command;
        EXPECT_EQ(a.out.rfind(std::string("usage: tqusb [GLOBAL OPTIONS] ") + command, 0), 0u)
            << a.out;
    }
    RunResult version = RunTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tqusb ", 0), 0u);
    RunResult json = RunTool({"--version", "--json"});
    EXPECT_EQ(json.status, 0);
    Json j = MustParse(json);
    EXPECT_EQ(j["command"].string, "version");
    // The plain line is the JSON version with "tqusb " in front, so the two outputs cannot name
    // different versions.
    EXPECT_EQ("tqusb " + j["version"].string + "\n", version.out);
    // 141 is 128 + 13, the number of SIGPIPE: what a shell shows when the reader of a pipe goes
    // away first, as with `| head`.
    EXPECT_NE(help.out.find("141"), std::string::npos) << "SIGPIPE's exit status is documented";
}

}  // namespace
