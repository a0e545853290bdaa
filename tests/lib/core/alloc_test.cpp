// SPDX-License-Identifier: MIT
// The library allocates nothing of its own: the heap blocks taken while it
// runs belong to scandir (freed before the scan goes on) and to the stdio
// stream that reads the trace configuration; trace records are written
// without the heap. What the
// simulator's preload layer allocates while it serves a system call is
// counted apart, as "platform".
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>

#include "support.h"

namespace core {
namespace {

int g_handles[MAX_DEVICES];
int g_handle_count = 0;

unsigned char Keep(void*, int handle) {
    g_handles[g_handle_count++ % MAX_DEVICES] = handle;
    return 1;
}

class AllocTest : public CoreTest {
  protected:
    void Report(const char* what, const probe::HeapCounts& h) {
        RecordProperty(std::string(what) + ".platform", static_cast<int>(h.platform));
        RecordProperty(std::string(what) + ".scandir", static_cast<int>(h.scandir));
        RecordProperty(std::string(what) + ".stdio", static_cast<int>(h.stdio));
    }
};

TEST_F(AllocTest, Enumeration) {
    Load("device sg0\ndevice sg1 foreign\ndevice sg2\ndevice sg4 version=29999\n");
    // Once before, so that first-use set-up of the C library is not counted.
    ASSERT_EQ(TqUSB::EnumAvailableDevice(nullptr, Keep), 1);
    probe::Reset();
    EXPECT_EQ(TqUSB::EnumAvailableDevice(nullptr, Keep), 1);
    probe::HeapCounts h = probe::Heap();
    Report("enumeration", h);
    EXPECT_EQ(h.own, 0u);
    EXPECT_EQ(h.stdio, 0u);
    EXPECT_EQ(h.platform, 0u);  // the preload layer serves nodes without the heap
    EXPECT_GE(h.scandir, 1u) << "scandir's list was not seen: the count is not working";
    EXPECT_EQ(h.live, 0);
    EXPECT_EQ(Events(probe::Call::kScandir).size(), 1u);

    probe::Reset();
    EXPECT_EQ(TqUSB_GetFirstAvailableDevice(), 1);
    h = probe::Heap();
    EXPECT_EQ(h.own, 0u);
    EXPECT_EQ(h.live, 0);
}

TEST_F(AllocTest, ConnectionWithoutTrace) {
    Load("device sg0\ndevice sg3\n");
    TqUSB warm;
    ASSERT_EQ(warm.ConnectToDevice(0), 1);
    TqUSB own;
    // Opening a semaphore for the first time in the process costs the C
    // library's own bookkeeping of open semaphores (counted as platform);
    // everything else is free of heap use altogether.
    struct {
        const char* what;
        bool first_sem_open;
        std::function<unsigned char()> run;
    } steps[] = {
        {"first connection", true, [&] { return own.ConnectToDevice(3); }},
        {"same index again", false, [&] { return own.ConnectToDevice(3); }},
        {"liveness test", false, [&] { return own.ConnectIsAvailable(); }},
        {"other index, semaphore open in the process", false,
         [&] { return own.ConnectToDevice(0); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        probe::Reset();
        EXPECT_EQ(s.run(), 1);
        probe::HeapCounts h = probe::Heap();
        Report(s.what, h);
        EXPECT_EQ(h.own, 0u);
        EXPECT_EQ(h.scandir, 0u);
        EXPECT_EQ(h.stdio, 0u);
        if (!s.first_sem_open) {
            EXPECT_EQ(h.Total(), 0u);
        }
    }
    probe::Reset();
    EXPECT_EQ(own.ConnectToDevice(), 1);  // the rescan lists the directory
    probe::HeapCounts h = probe::Heap();
    EXPECT_EQ(h.own, 0u);
    EXPECT_EQ(h.stdio, 0u);
    EXPECT_GE(h.scandir, 1u);
}

TEST_F(AllocTest, TraceRecords) {
    TraceOn();
    WriteDebugLog(0, "warm-up");
    // A stdio stream is seen by the count: records must not need one.
    probe::Reset();
    int fd = open("/tmp/DrvLog/ZOLT.txt", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    FILE* fp = fdopen(fd, "a");
    ASSERT_NE(fp, nullptr);
    fprintf(fp, "%.3f : baseline %d\n", 1.0, 1);
    fclose(fp);
    probe::HeapCounts stream = probe::Heap();
    ASSERT_EQ(stream.live, 0);
    ASSERT_GE(stream.stdio, 1u) << "a stream's buffer was not seen: the count is not working";

    struct {
        const char* what;
        std::function<void()> run;
    } records[] = {
        {"line", [] { WriteDebugLog(2, "value %d %s", 42, "text"); }},
        {"dump",
         [] {
             static unsigned char data[25] = {1, 2, 3};
             DumpData(data, sizeof(data));
         }},
        {"empty dump", [] { DumpData(nullptr, 0); }},
    };
    for (const auto& r : records) {
        SCOPED_TRACE(r.what);
        probe::Reset();
        r.run();
        probe::HeapCounts h = probe::Heap();
        Report(r.what, h);
        EXPECT_EQ(h.own, 0u);
        EXPECT_EQ(h.scandir, 0u);
        EXPECT_EQ(h.stdio, 0u);
        EXPECT_EQ(h.live, 0);
    }
    // A traced connection: no heap for its records either.
    Load("device sg0\n");
    TqUSB own;
    ASSERT_EQ(own.ConnectToDevice(0), 1);
    probe::Reset();
    ASSERT_EQ(own.ConnectToDevice(0), 1);
    probe::HeapCounts h = probe::Heap();
    EXPECT_EQ(h.own, 0u);
    EXPECT_EQ(h.live, 0);
    EXPECT_EQ(h.stdio, 0u);
    EXPECT_FALSE(TraceLines().empty());
}

}  // namespace
}  // namespace core
