// SPDX-License-Identifier: MIT
// The host's contract (common/tqusb_host.h), pinned with literal tables:
// every process of a host, of either word size and of every release,
// computes these alike, so a change here splits the host. The numbers
// below are written out, never derived from the header.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "gtest/gtest.h"
#include "tqusb_host.h"
#include "tqusb_sg_result.h"

namespace {

TEST(HostContract, SgEntryNames) {
    const struct {
        const char* entry;
        int index;
    } cases[] = {
        {"sg0", 0},     {"sg1", 1},   {"sg27", 27}, {"sg8191", 8191},
        {"sg8192", -1}, {"sg", -1},   {"sgx", -1},  {"sd0", -1},
        {"Sg1", -1},    {"sg-1", -1}, {"sg12", 12}, {"sg12abc", 12},
        {"sg007", 7},   {"", -1},     {"s", -1},    {"sg99999999999999999999", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tqhost::SgEntryIndex(c.entry), c.index) << c.entry;
    }
    EXPECT_EQ(tqhost::kSgIndexCount, 8192);
}

TEST(HostContract, SemaphoreNamesAndFiles) {
    const struct {
        int sg;
        const char* name;
        const char* file;
    } cases[] = {
        {0, "TQUSB_EVENT_@", "/dev/shm/sem.TQUSB_EVENT_@"},
        {1, "TQUSB_EVENT_A", "/dev/shm/sem.TQUSB_EVENT_A"},
        {26, "TQUSB_EVENT_Z", "/dev/shm/sem.TQUSB_EVENT_Z"},
        {27, "TQUSB_EVENT_[", "/dev/shm/sem.TQUSB_EVENT_["},
        {33, "TQUSB_EVENT_a", "/dev/shm/sem.TQUSB_EVENT_a"},
        {63, "TQUSB_EVENT_\x7f", "/dev/shm/sem.TQUSB_EVENT_\x7f"},
        {191, "TQUSB_EVENT_\xff", "/dev/shm/sem.TQUSB_EVENT_\xff"},
        {192, "TQUSB_EVENT_", "/dev/shm/sem.TQUSB_EVENT_"},
        {239, "TQUSB_EVENT_%2F", "/dev/shm/sem.TQUSB_EVENT_%2F"},
        {256, "TQUSB_EVENT_@", "/dev/shm/sem.TQUSB_EVENT_@"},
        {257, "TQUSB_EVENT_A", "/dev/shm/sem.TQUSB_EVENT_A"},
        {448, "TQUSB_EVENT_", "/dev/shm/sem.TQUSB_EVENT_"},
        {495, "TQUSB_EVENT_%2F", "/dev/shm/sem.TQUSB_EVENT_%2F"},
        {8191, "TQUSB_EVENT_?", "/dev/shm/sem.TQUSB_EVENT_?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sg);
        char name[tqhost::kEventNameSize];
        memset(name, 'x', sizeof(name));
        tqhost::EventName(c.sg, name);
        EXPECT_STREQ(name, c.name);
        char file[64];
        ASSERT_TRUE(tqhost::EventPath(name, file, sizeof(file)));
        EXPECT_STREQ(file, c.file);
    }
    EXPECT_EQ(tqhost::kEventNameSize, 16u);
    EXPECT_STREQ(tqhost::kEventDir, "/dev/shm");
    EXPECT_STREQ(tqhost::kEventFilePrefix, "sem.");
    char file[64];
    EXPECT_FALSE(tqhost::EventPath("", file, sizeof(file)));
    EXPECT_FALSE(tqhost::EventPath("TQUSB/EVENT", file, sizeof(file)));
    // "/dev/shm/sem.TQUSB_EVENT_A" and its zero need 27 bytes (a size the
    // compiler does not see, or it warns of the cut it is asked to check).
    volatile size_t needed = 27;
    EXPECT_FALSE(tqhost::EventPath("TQUSB_EVENT_A", file, needed - 1));
    EXPECT_TRUE(tqhost::EventPath("TQUSB_EVENT_A", file, needed));
}

TEST(HostContract, RecordLayout) {
    using R = tqhost::EventRecord;
    const struct {
        const char* field;
        size_t offset, expected;
    } cases[] = {
        {"nValue", offsetof(R, nValue), 0},
        {"nPrivate", offsetof(R, nPrivate), 4},
        {"nForced", offsetof(R, nForced), 8},
        {"nWaiters", offsetof(R, nWaiters), 12},
        {"nHolderPid", offsetof(R, nHolderPid), 16},
        {"nTakes", offsetof(R, nTakes), 20},
        {"nHolderStartLo", offsetof(R, nHolderStartLo), 24},
        {"nHolderStartHi", offsetof(R, nHolderStartHi), 28},
        {"nNextTicket", offsetof(R, nNextTicket), 32},
        {"nServing", offsetof(R, nServing), 36},
        {"nLockedHolder", offsetof(R, nLockedHolder), 40},
        {"nReserved", offsetof(R, nReserved), 44},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.offset, c.expected) << c.field;
    }
    EXPECT_EQ(sizeof(R), 64u);
    EXPECT_EQ(tqhost::kRecordSize, 64u);
    EXPECT_EQ(tqhost::kGlibcSize, 16u);
    EXPECT_EQ(tqhost::kValueOne, 2u);
    EXPECT_EQ(tqhost::kWaiterBit, 1u);
    EXPECT_EQ(tqhost::kSharedFutex, 128);
    EXPECT_EQ(tqhost::EventCount(0u), 0u);
    EXPECT_EQ(tqhost::EventCount(2u), 1u);
    EXPECT_EQ(tqhost::EventCount(3u), 1u);
}

TEST(HostContract, LockOffsets) {
    EXPECT_EQ(tqhost::kHolderLockOffset, 0);
    EXPECT_EQ(tqhost::kNodeLockOffset, 0);
    EXPECT_EQ(tqhost::kQueueLockBase, 1048576);
    EXPECT_EQ(tqhost::kQueueSlots, 65536u);
    const struct {
        uint32_t ticket;
        long long offset;
    } cases[] = {
        {0, 1048576},     {1, 1048577},     {65535, 1114111},
        {65536, 1048576}, {65537, 1048577}, {0xFFFFFFFFu, 1114111},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tqhost::QueueLockOffset(c.ticket), c.offset) << c.ticket;
    }
}

// A reader such as tqusb list sees the record as the library wrote it, and
// the zeros of a file that a glibc peer left at its 16 bytes.
TEST(HostContract, RecordFileReader) {
    char dir[] = "/tmp/tqusb-contract.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/sem.TQUSB_EVENT_A";
    const struct {
        size_t size;
        bool readable;
    } cases[] = {{64, true}, {40, true}, {16, true}, {15, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        unsigned char bytes[64];
        for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<unsigned char>(i + 1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes, c.size), static_cast<ssize_t>(c.size));
        close(fd);
        tqhost::EventRecord record;
        ASSERT_EQ(tqhost::ReadEventFile(path.c_str(), &record), c.readable);
        if (c.readable) {
            // Little-endian words of bytes 1, 2, 3, ...: byte 0 is 1.
            EXPECT_EQ(record.nValue, 0x04030201u);
            EXPECT_EQ(record.nWaiters, 0x100F0E0Du);
            EXPECT_EQ(record.nHolderPid, c.size > 16 ? 0x14131211u : 0u);
            EXPECT_EQ(record.nServing, c.size > 36 ? 0x28272625u : 0u);
            EXPECT_EQ(record.nReserved[4], c.size == 64 ? 0x403F3E3Du : 0u);
        }
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
    tqhost::EventRecord record;
    EXPECT_FALSE(tqhost::ReadEventFile(path.c_str(), &record));
    // Never through a link.
    ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
    EXPECT_FALSE(tqhost::ReadEventFile(path.c_str(), &record));
    unlink(path.c_str());
    rmdir(dir);
}

// The one judgement of a request that the library's transport and probe
// and the tool's raw, probe and -vv share.
TEST(HostContract, RequestCategories) {
    using tqhost::SgCategory;
    const struct {
        const char* what;
        bool completed;
        unsigned status, masked, host, driver;
        SgCategory category;
    } cases[] = {
        {"clean", true, 0x00, 0x00, 0x00, 0x00, tqhost::kSgGood},
        {"a suggestion alone", true, 0x00, 0x00, 0x00, 0x10, tqhost::kSgGood},
        {"ioctl failed", false, 0x00, 0x00, 0x00, 0x00, tqhost::kSgOsError},
        {"check condition with sense", true, 0x02, 0x01, 0x00, 0x08, tqhost::kSgSense},
        {"check condition alone", true, 0x02, 0x01, 0x00, 0x00, tqhost::kSgSense},
        {"command terminated", true, 0x22, 0x11, 0x00, 0x00, tqhost::kSgSense},
        {"driver sense, suggestion", true, 0x00, 0x00, 0x00, 0x18, tqhost::kSgSense},
        {"busy", true, 0x08, 0x04, 0x00, 0x00, tqhost::kSgStatus},
        {"reservation conflict", true, 0x18, 0x0C, 0x00, 0x00, tqhost::kSgStatus},
        {"a reserved status bit", true, 0x01, 0x00, 0x00, 0x00, tqhost::kSgStatus},
        {"masked status alone", true, 0x00, 0x01, 0x00, 0x00, tqhost::kSgStatus},
        {"host error", true, 0x00, 0x00, 0x07, 0x00, tqhost::kSgTransport},
        {"host time-out over sense", true, 0x02, 0x01, 0x03, 0x08, tqhost::kSgTransport},
        {"host status of 16 bits", true, 0x00, 0x00, 0x100, 0x00, tqhost::kSgTransport},
        {"driver time-out", true, 0x00, 0x00, 0x00, 0x06, tqhost::kSgTransport},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tqhost::SgCategoryOf(c.completed, c.status, c.masked, c.host, c.driver),
                  c.category)
            << c.what;
    }
    EXPECT_TRUE(tqhost::SgMovedAll(0, 7));  // no data phase: resid says nothing
    EXPECT_TRUE(tqhost::SgMovedAll(4, 0));
    EXPECT_FALSE(tqhost::SgMovedAll(4, 1));
    EXPECT_FALSE(tqhost::SgMovedAll(4, -1));
    EXPECT_STREQ(tqhost::SgCategoryName(tqhost::kSgGood), "good");
    EXPECT_STREQ(tqhost::SgCategoryName(tqhost::kSgOsError), "OS error");
}

}  // namespace
