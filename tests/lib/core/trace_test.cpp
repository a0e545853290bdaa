// SPDX-License-Identifier: MIT
// The debug trace: configuration file, record formats, and the safety of
// opening files in a world-writable directory.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "process.h"  // tests/support
#include "support.h"

namespace core {
namespace {

// Checks the debug trace through the library's own globals and functions: which settings
// InitializeDbg takes from Debug.conf, which bytes WriteDebugLog and DumpData append, and what
// happens when a file name leads to a link, a FIFO, a directory or nowhere. Most cases write the
// configuration, load it, emit records and read the file back. WriteDbgLog and szDbgSavePath carry
// the settings from the loading step to the record functions, so the configuration must be loaded
// before the first record. fpDbg is expected to be null between calls, which means that no record
// leaves the file open.
class TraceTest : public CoreTest {};

// ---- Debug.conf ----

struct ConfCase {
    const char* what;
    std::string conf;  // Debug.conf; "<none>" = no file
    bool on;           // WriteDbgLog after InitializeDbg from the off state
    std::string path;  // szDbgSavePath afterwards
};

// The path that InitializeDbg sets whenever the configuration gives no usable SavePath.
const std::string kDefault = "/tmp/DrvLog/ZOLT.txt";

// Builds the rows in two parts: short literal files first, then computed ones whose lengths sit on
// the limits of the line and token buffers.
std::vector<ConfCase> ConfCases() {
    std::vector<ConfCase> c = {
        {"no file", "<none>", false, kDefault},
        {"empty file", "", false, kDefault},
        {"level 1", "DebugLevel 1\n", false, kDefault},
        {"level 0", "DebugLevel 0\n", false, kDefault},
        {"level -3", "DebugLevel -3\n", false, kDefault},
        {"level word", "DebugLevel high\n", false, kDefault},
        {"level 2", "DebugLevel 2\n", true, kDefault},
        {"level 10", "DebugLevel 10\n", true, kDefault},
        {"level 2 and letters", "DebugLevel 2abc\n", true, kDefault},
        {"level +2", "DebugLevel +2\n", true, kDefault},
        {"level huge", "DebugLevel 99999999999999999999999\n", true, kDefault},
        {"more words after the value", "DebugLevel 2 1 0 off\n", true, kDefault},
        {"leading blanks and tabs", " \t DebugLevel\t\t2\n", true, kDefault},
        {"no newline at the end", "DebugLevel 2", true, kDefault},
        {"key in lower case", "debuglevel 2\n", false, kDefault},
        {"key glued to the value", "DebugLevel2\n", false, kDefault},
        {"longer key", "DebugLevel2 5\n", false, kDefault},
        {"comment", "# DebugLevel 2\n", false, kDefault},
        {"key without value", "DebugLevel\n", false, kDefault},
        {"key without value after blanks", "DebugLevel   \n", false, kDefault},
        {"last level wins (off)", "DebugLevel 2\nDebugLevel 1\n", false, kDefault},
        {"last level wins (on)", "DebugLevel 0\nDebugLevel 3\n", true, kDefault},
        {"carriage returns", "DebugLevel 2\r\nSavePath /var/tmp\r\n", true, "/var/tmp/ZOLT.txt"},
        {"save path", "SavePath /var/tmp\n", false, "/var/tmp/ZOLT.txt"},
        {"save path with slash", "SavePath /var/tmp/\n", false, "/var/tmp/ZOLT.txt"},
        {"save path root", "SavePath /\n", false, "/ZOLT.txt"},
        {"save path relative", "SavePath logs\n", false, "logs/ZOLT.txt"},
        {"two save paths", "SavePath /a\nSavePath /b/c\n", false, "/b/c/ZOLT.txt"},
        {"save path without value", "SavePath\n", false, kDefault},
        {"save path key in lower case", "savepath /a\n", false, kDefault},
        {"other keys", "Level 2\nPath /a\nDebugLevel= 2\n", false, kDefault},
    };
    // A line is read in pieces of 1023 characters, each handled as a line.
    c.push_back({"second piece is a line of its own", std::string(1023, 'x') + "DebugLevel 2\n",
                 true, kDefault});
    // 8 key characters and 1015 blanks fill the first piece of 1023 exactly, so the key has no
    // value there and "/p" opens the next piece, where it is an unknown key.
    c.push_back({"value in the next piece is a key of its own",
                 "SavePath" + std::string(1015, ' ') + "/p\n", false, kDefault});
    // 8 + 1013 + 2 = 1023: the value just fits into the first piece, and only the newline is left
    // for the next one.
    c.push_back({"value at the end of the first piece",
                 "SavePath" + std::string(1013, ' ') + "/p\n", false, "/p/ZOLT.txt"});
    // The first piece ends after "Deb" (1020 + 3), the second starts with "ugLevel 2", and neither
    // holds the key.
    c.push_back(
        {"piece cut inside the key", std::string(1020, ' ') + "DebugLevel 2\n", false, kDefault});
    // Tokens are cut to 255 characters, SavePath values to 246.
    for (size_t n : {245u, 246u, 247u, 255u, 256u, 300u, 1000u, 1100u}) {
        // The leading slash counts, so the value is n characters long. With 1100 the line also
        // exceeds one piece, and the rest of the value is then read as an unknown key.
        std::string value = "/" + std::string(n - 1, 'd');
        // For 247 the last "d" is dropped and the path becomes 246 + 9 = 255 characters, the
        // longest in this table.
        std::string expect = value.substr(0, n < 246 ? n : 246) + "/ZOLT.txt";
        c.push_back({"save path of length", "SavePath " + value + "\n", false, expect});
    }
    // The slash is the last character that survives the cut, so no second one is added: 246 + 8 =
    // 254 characters.
    std::string slashed = std::string(245, 'e') + "/";  // 246 characters ending in "/"
    c.push_back({"save path of 246 ending in slash", "SavePath " + slashed + "\n", false,
                 slashed + "ZOLT.txt"});
    // Here the slash is character 247 and is cut off, so one has to be put back before the file
    // name.
    c.push_back({"slash cut off at 247", "SavePath " + std::string(246, 'f') + "/\n", false,
                 std::string(246, 'f') + "/ZOLT.txt"});
    // The second key has 260 characters. Even cut to 255 it starts with "DebugLevel" but is
    // longer, so a comparison of the prefix alone would wrongly switch the trace on.
    c.push_back({"long key",
                 std::string(300, 'K') + " 2\nDebugLevel" + std::string(250, 'L') + " 2\n", false,
                 kDefault});
    // A "2" with 400 zeros stays far above any integer range after the cut to 255 digits, and
    // still has to count as a level of 2 or more.
    c.push_back({"long value", "DebugLevel 2" + std::string(400, '0') + "\n", true, kDefault});
    return c;
}

TEST_F(TraceTest, ConfigurationFile) {
    for (const ConfCase& c : ConfCases()) {
        SCOPED_TRACE(c.what);
        // A file without a usable DebugLevel leaves the flag as it was, so without this reset a
        // row that switches the trace on would leak into the next one.
        WriteDbgLog = 0;
        // Filler that is no valid path: any byte that InitializeDbg fails to overwrite shows up in
        // the checks below.
        memset(szDbgSavePath, 'Z', sizeof(szDbgSavePath) - 1);
        szDbgSavePath[sizeof(szDbgSavePath) - 1] = '\0';
        unlink(ConfPath().c_str());
        if (c.conf != "<none>") {
            WriteFile(ConfPath(), c.conf);
        }
        InitializeDbg();
        EXPECT_EQ(WriteDbgLog, c.on ? 1 : 0);
        EXPECT_EQ(std::string(szDbgSavePath), c.path);
        EXPECT_LT(strlen(szDbgSavePath), sizeof(szDbgSavePath));
        // Every byte behind the path is cleared.
        for (size_t i = strlen(szDbgSavePath); i < sizeof(szDbgSavePath); ++i) {
            // ASSERT ends the whole test at the first stale byte, rather than reporting each byte
            // of the buffer.
            ASSERT_EQ(szDbgSavePath[i], '\0') << "byte " << i;
        }
        EXPECT_EQ(fpDbg, nullptr);
    }
}

// The two settings persist differently: each InitializeDbg call sets the path anew, falling back
// to the default, while the flag changes only when a DebugLevel value is found.
TEST_F(TraceTest, StaysOnAfterTheConfigurationIsGone) {
    Configure("DebugLevel 2\nSavePath /tmp/DrvLog/x\n");
    ASSERT_EQ(WriteDbgLog, 1);
    EXPECT_STREQ(szDbgSavePath, "/tmp/DrvLog/x/ZOLT.txt");
    unlink(ConfPath().c_str());
    InitializeDbg();
    EXPECT_EQ(WriteDbgLog, 1);
    EXPECT_STREQ(szDbgSavePath, kDefault.c_str());
    Configure("SavePath /var/tmp\n# DebugLevel 0\n");
    EXPECT_EQ(WriteDbgLog, 1);
    // Without a SavePath line this also brings the path back to the default, so the check for an
    // empty file below looks where a record would have gone.
    Configure("DebugLevel 1\n");
    EXPECT_EQ(WriteDbgLog, 0);
    // Off again: nothing reaches the file.
    ClearTrace();
    WriteDebugLog(0, "dropped");
    DumpData(const_cast<char*>("ab"), 2);
    EXPECT_EQ(ReadFile(TracePath()), "");
}

// Makes no InitializeDbg call, so it sees the state after load; this depends on the case having a
// process of its own.
TEST_F(TraceTest, OffAtLoadAndBeforeInitialize) {
    EXPECT_EQ(pExternalClass, nullptr);
    WriteDebugLog(0, "not written");
    DumpData(nullptr, 0);
    // With the trace off the file is not even created, which is stricter than finding it empty.
    EXPECT_FALSE(Exists(TracePath()));
}

// ---- records ----

TEST_F(TraceTest, LineFormatAndLevels) {
    TraceOn();
    WriteDebugLog(0, "level %d", 0);
    WriteDebugLog(1, "level %s", "one");
    WriteDebugLog(2, "%s = %d, %u, 0x%02x", "mix", -5, 7u, 0xab);
    // One tab per level without a cap, up to 255.
    WriteDebugLog(255, "deep");
    // An empty message still makes a record of its own: the time stamp and a newline.
    WriteDebugLog(0, "%s", "");
    std::vector<std::string> m = TraceMessages();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0], "level 0");
    EXPECT_EQ(m[1], "\tlevel one");
    EXPECT_EQ(m[2], "\t\tmix = -5, 7, 0xab");
    EXPECT_EQ(m[3], std::string(255, '\t') + "deep");
    EXPECT_EQ(m[4], "");
    // Every record ends with exactly one newline; the file only grows.
    std::string text = ReadFile(TracePath());
    // Must be fatal, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    WriteDebugLog(0, "more");
    // The old text has to be an unchanged prefix of the new one, which rules out truncating or
    // rewriting the file.
    EXPECT_EQ(ReadFile(TracePath()).substr(0, text.size()), text);
    EXPECT_EQ(fpDbg, nullptr);
}

TEST_F(TraceTest, TimeStampIsProcessorTicks) {
    TraceOn();
    // Burn some processor time so that the stamps differ.
    WriteDebugLog(0, "a");
    clock_t start = clock();
    // volatile keeps the compiler from dropping the loop, which exists only to use processor time.
    volatile unsigned long spin = 0;
    // POSIX fixes CLOCKS_PER_SEC at one million, so 20000 ticks are 20 ms of processor time.
    while (clock() - start < 20000) {
        ++spin;
    }
    WriteDebugLog(0, "b");
    clock_t after = clock();
    std::vector<std::string> lines = TraceLines();
    ASSERT_EQ(lines.size(), 2u);
    // strtod stops at the blank before the colon, so only the stamp is converted.
    double a = strtod(lines[0].c_str(), nullptr);
    double b = strtod(lines[1].c_str(), nullptr);
    // Ticks of clock(), not seconds or milliseconds.
    EXPECT_GE(b - a, 20000.0);
    EXPECT_LE(b, static_cast<double>(after));
    // Processor time, not wall-clock time: a sleep of 300 ms adds little.
    usleep(300000);
    WriteDebugLog(0, "c");
    lines = TraceLines();
    ASSERT_EQ(lines.size(), 3u);
    double c = strtod(lines[2].c_str(), nullptr);
    // A wall-clock stamp would have grown by about 300000 here. Half of that leaves room for the
    // processor time used by reading the file and writing the record.
    EXPECT_LT(c - b, 150000.0);
}

// Builds the expected dump block for any length, as a second source beside the texts written out
// by hand in DumpBlocks.
std::string DumpText(unsigned n, const uint8_t* data) {
    std::string out =
        "========================================== Bytes = " + std::to_string(n) + "\n";
    char buf[8];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(buf, sizeof(buf), "0x%02x ", data[i]);
        out += buf;
        // Both conditions share one newline: 20 bytes end after the second full line without an
        // empty third one, and 11 bytes close a line of one. With n = 0 there is no byte line at
        // all.
        if ((i + 1) % 10 == 0 || i + 1 == n) {
            out += "\n";
        }
    }
    return out + std::string(42, '=') + "\n";
}

TEST_F(TraceTest, DumpBlocks) {
    uint8_t data[20];
    for (unsigned i = 0; i < sizeof(data); ++i) {
        // The values wrap past 0xFF (0xF0 + 21 becomes 0x05), so the rows also cover bytes that
        // need a leading zero.
        data[i] = static_cast<uint8_t>(0xF0 + i * 7);
    }
    const std::string header = "========================================== Bytes = ";
    const std::string footer = std::string(42, '=') + "\n";
    ASSERT_EQ(footer.size(), 43u);
    struct {
        unsigned n;
        std::string expect;
    } cases[] = {
        {0, header + "0\n" + footer},
        {1, header + "1\n0xf0 \n" + footer},
        {10, header + "10\n0xf0 0xf7 0xfe 0x05 0x0c 0x13 0x1a 0x21 0x28 0x2f \n" + footer},
        {11, header + "11\n0xf0 0xf7 0xfe 0x05 0x0c 0x13 0x1a 0x21 0x28 0x2f \n0x36 \n" + footer},
        {20, header +
                 "20\n0xf0 0xf7 0xfe 0x05 0x0c 0x13 0x1a 0x21 0x28 0x2f \n"
                 "0x36 0x3d 0x44 0x4b 0x52 0x59 0x60 0x67 0x6e 0x75 \n" +
                 footer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        // Empties the file for each row, so that the whole content can be compared with a single
        // block.
        TraceOn();
        DumpData(data, c.n);
        EXPECT_EQ(ReadFile(TracePath()), c.expect);
        EXPECT_EQ(c.expect, DumpText(c.n, data));
        EXPECT_EQ(fpDbg, nullptr);
    }
    // The count is printed as a signed number.
    TraceOn();
    WriteDebugLog(3, "before");
    DumpData(data, 0);
    std::vector<std::string> lines = TraceLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], header + "0");  // no time stamp, no indentation
}

// The worked example: a time-out of 30 s, a service query at level 2 and
// a dump of a 12-byte buffer.
TEST_F(TraceTest, WorkedExample) {
    // A fatal failure inside ConnectOne only returns from ConnectOne; the wrapper makes it end
    // this case too.
    ASSERT_NO_FATAL_FAILURE(ConnectOne());
    EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutSet(1, 30), 1);
    DeviceHandleList[0].Device.xxServiceIsLock();
    uint8_t buffer[12] = {0x01, 0, 0, 0, 0x10, 0, 0, 0, 0xff, 0x7f, 0x3a, 0};
    DumpData(buffer, sizeof(buffer));

    std::vector<std::string> lines = TraceLines();
    // At least six: the time-out line, the query's line, and four for the dump (header, 10 bytes,
    // 2 bytes, footer).
    ASSERT_GE(lines.size(), 6u);
    const std::regex stamp("^[0-9]+\\.000 : ");
    EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], stamp)) << lines[1];
    std::vector<std::string> m = TraceMessages();
    EXPECT_EQ(m[0], "   Cfg_DeviceTimeOutSet = 30");
    EXPECT_EQ(m[1], "\t\t=> xxServiceIsLock");
    std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "========================================== Bytes = 12",
                        "0x01 0x00 0x00 0x00 0x10 0x00 0x00 0x00 0xff 0x7f ",
                        "0x3a 0x00 ",
                        "==========================================",
                    }));
    // The query's own lines in between are at level 2 as well.
    for (size_t i = 1; i + 4 < lines.size(); ++i) {
        // lines and m share their indexes, because a line with a malformed stamp is kept in m
        // rather than dropped. The loop leaves out the time-out line and the last four lines,
        // which are the dump.
        EXPECT_EQ(m[i].compare(0, 2, "\t\t"), 0) << m[i];
    }
}

// ---- opening the trace files ----

// Runs `fn` in a child process and reports whether it finished within
// `seconds` (a blocked open would keep it waiting).
bool FinishesWithin(int seconds, const std::function<void()>& fn) {
    // A child process can be given up on when an open blocks, while a blocked call in this process
    // would hang the run. gtest failures in the child would not reach the parent, so `fn` reports
    // its own checks by calling _exit with a nonzero status.
    pid_t pid = tqtest::Spawn([&fn] {
        fn();
        return 0;
    });
    return tqtest::ReapWithin(pid, seconds) == 0;
}

TEST_F(TraceTest, PlantedLinksAreNotFollowed) {
    // The hard link row needs this file and the trace file on one file system, since link() cannot
    // cross two.
    const std::string victim = tqsim::Control::RunDir() + "/victim.txt";
    const std::string original = "untouched\n";
    struct {
        const char* what;
        std::function<void()> plant;
    } plants[] = {
        {"symlink", [&] { ASSERT_EQ(symlink(victim.c_str(), TracePath().c_str()), 0); }},
        {"dangling symlink",
         [&] {
             unlink(victim.c_str());
             ASSERT_EQ(symlink(victim.c_str(), TracePath().c_str()), 0);
         }},
        {"hard link", [&] { ASSERT_EQ(link(victim.c_str(), TracePath().c_str()), 0); }},
    };
    for (const auto& p : plants) {
        SCOPED_TRACE(p.what);
        Configure("DebugLevel 2\n");
        ASSERT_EQ(WriteDbgLog, 1);
        // symlink() and link() fail when the name already exists.
        unlink(TracePath().c_str());
        WriteFile(victim, original);
        p.plant();
        // Read after planting, because the dangling row removes the victim; it decides between
        // "content unchanged" and "not created".
        bool existed = Exists(victim);
        WriteDebugLog(0, "must not arrive");
        DumpData(const_cast<char*>("xyz"), 3);
        EXPECT_EQ(fpDbg, nullptr);
        if (existed) {
            EXPECT_EQ(ReadFile(victim), original);
        } else {
            EXPECT_FALSE(Exists(victim)) << "the link's target was created";
        }
        struct stat st;
        // lstat looks at the link itself. Together with the checks below it shows that the plant
        // is still in place and was not replaced by a new file.
        ASSERT_EQ(lstat(TracePath().c_str(), &st), 0);
        if (std::string(p.what) != "hard link") {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        } else {
            EXPECT_EQ(st.st_nlink, 2u);
        }
        unlink(TracePath().c_str());
        unlink(victim.c_str());
    }
    // With the plant gone the file is created and appended to again.
    WriteDebugLog(0, "arrives");
    // Exactly one message: the records refused during the loop are lost, not kept for later.
    EXPECT_EQ(TraceMessages(), std::vector<std::string>{"arrives"});
}

TEST_F(TraceTest, PlantedConfigurationLinkCountsAsMissing) {
    const std::string real = tqsim::Control::RunDir() + "/real.conf";
    // Both settings differ from the expected result, so following the link would show in the flag
    // as well as in the path.
    WriteFile(real, "DebugLevel 2\nSavePath /var/tmp\n");
    ASSERT_EQ(symlink(real.c_str(), ConfPath().c_str()), 0);
    WriteDbgLog = 0;
    InitializeDbg();
    EXPECT_EQ(WriteDbgLog, 0);
    EXPECT_STREQ(szDbgSavePath, kDefault.c_str());
    EXPECT_EQ(ReadFile(real), "DebugLevel 2\nSavePath /var/tmp\n");
    unlink(ConfPath().c_str());
    // A directory in its place counts as missing as well.
    ASSERT_EQ(mkdir(ConfPath().c_str(), 0755), 0);
    InitializeDbg();
    EXPECT_EQ(WriteDbgLog, 0);
    rmdir(ConfPath().c_str());
}

TEST_F(TraceTest, FifosDoNotBlock) {
    // A FIFO as the configuration: read as missing, without waiting for a writer.
    ASSERT_EQ(mkfifo(ConfPath().c_str(), 0666), 0);
    // Opening a FIFO normally blocks until the other end is opened, and nobody opens it here.
    EXPECT_TRUE(FinishesWithin(10, [] {
        // Set in the child's copy only. With the trace already on, the result rests on the path
        // alone, which must fall back to the default.
        WriteDbgLog = 1;
        InitializeDbg();
        _exit(strcmp(szDbgSavePath, "/tmp/DrvLog/ZOLT.txt") == 0 ? 0 : 1);
    }));
    unlink(ConfPath().c_str());
    // A FIFO as the trace file: the record is dropped, without waiting for a reader.
    Configure("DebugLevel 2\n");
    // Works only because Configure, unlike TraceOn, leaves no ZOLT.txt behind; mkfifo fails on an
    // existing name.
    ASSERT_EQ(mkfifo(TracePath().c_str(), 0666), 0);
    EXPECT_TRUE(FinishesWithin(10, [] {
        WriteDebugLog(0, "to nowhere");
        DumpData(const_cast<char*>("q"), 1);
        _exit(fpDbg == nullptr ? 0 : 1);
    }));
}

TEST_F(TraceTest, MissingDirectoryDropsLinesAndChangesNoResult) {
    Load("device sg0\n");
    // Only written, not loaded: the enumeration below runs InitializeDbg itself, as the flag and
    // path checked after it show.
    WriteFile(ConfPath(), "DebugLevel 2\nSavePath /tmp/DrvLog/missing\n");
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    EXPECT_EQ(WriteDbgLog, 1);
    EXPECT_STREQ(szDbgSavePath, "/tmp/DrvLog/missing/ZOLT.txt");
    EXPECT_EQ(TqUSB_ConnectToDevice(1), 1);
    EXPECT_EQ(TqUSB_ConnectIsAvailable(1), 1);
    EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutSet(1, 7), 1);
    EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutGet(1), 7);
    EXPECT_EQ(TqUSB_GetFirstAvailableDevice(), 1);
    DumpData(const_cast<char*>("abc"), 3);
    EXPECT_EQ(fpDbg, nullptr);
    // The missing directory is not created, and the next check shows that the records do not fall
    // back to the default file either.
    EXPECT_FALSE(Exists(DrvLog() + "/missing"));
    EXPECT_FALSE(Exists(TracePath()));
    // Enumeration, connection, liveness test and the second enumeration.
    EXPECT_EQ(Commands(tqsim::CommandKind::kTag).size(), 4u);
}

TEST_F(TraceTest, AppendsPastTwoGibibytes) {
    // A sparse trace file of 2 GiB and a little: the next records go after
    // its end, in the 32-bit build as in the 64-bit one.
    TraceOn();
    // The 1 is widened before the shift, as 1 << 31 does not fit an int. The result, 2147483655,
    // is beyond the largest signed 32-bit offset, 2147483647.
    const off_t kBig = (off_t{1} << 31) + 7;
    static_assert(sizeof(off_t) == 8, "the tests use a 64-bit off_t too");
    ASSERT_EQ(truncate(TracePath().c_str(), kBig), 0);
    WriteDebugLog(1, "past the end %d", 2);
    DumpData(const_cast<char*>("\x01\xfe"), 2);
    int fd = open(TracePath().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    char tail[256] = {};
    // Reads one byte less than the buffer holds, so the zeroed last byte ends the string. Both
    // records together take well under 255 bytes.
    ssize_t n = pread(fd, tail, sizeof(tail) - 1, kBig);
    close(fd);
    ASSERT_GT(n, 0);
    // The file ends where the read text ends, so the match below covers everything that was
    // appended.
    EXPECT_EQ(st.st_size, kBig + n);
    EXPECT_TRUE(std::regex_match(std::string(tail, static_cast<size_t>(n)),
                                 std::regex("[0-9]+\\.000 : \tpast the end 2\n"
                                            "={42} Bytes = 2\n0x01 0xfe \n={42}\n")))
        << tail;
    unlink(TracePath().c_str());
}

}  // namespace
}  // namespace core
