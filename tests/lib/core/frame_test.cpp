// SPDX-License-Identifier: MIT
// The C interface frame: the handle rule, the time-out accessors and the
// time-out that each request carries.
#include <limits.h>
#include <scsi/sg.h>
#include <string.h>

#include "support.h"

namespace core {
namespace {

using FrameTest = CoreTest;

// Valid handles run from 1 to MAX_DEVICES, so the loop takes both neighbours of that range and the
// int extremes. One device is connected first, so that a bad handle wrongly mapped onto its slot
// would leave a request, a trace line or a changed field to find.
TEST_F(FrameTest, HandlesOutOfRangeReachNothing) {
    ConnectOne();
    uint8_t buffer[16] = {};
    for (int h : {0, 27, -1, INT_MIN, INT_MAX, MAX_DEVICES + 1}) {
        SCOPED_TRACE(h);
        probe::Reset();
        EXPECT_EQ(TqUSB_ConnectToDevice(h), 0);
        EXPECT_EQ(TqUSB_ConnectIsAvailable(h), 0);
        EXPECT_EQ(TqUSB_VenderCmd_GetData(h, 1, buffer, sizeof(buffer)), 0);
        EXPECT_EQ(TqUSB_VenderCmd_SetData(h, 1, buffer, sizeof(buffer)), 0);
        EXPECT_EQ(TqUSB_MemoryWrite(h, 0x100, sizeof(buffer), buffer), 0);
        EXPECT_EQ(TqUSB_MemoryRead(h, 0x100, sizeof(buffer), buffer), 0);
        EXPECT_EQ(TqUSB_GetProcAddress(h, "echo"), 0u);
        EXPECT_EQ(TqUSB_Call(h, tqsim::kProcEcho, buffer, sizeof(buffer)), 0);
        // The slots hold 15 here, so this 0 is the refusal and not a stored time-out.
        EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutGet(h), 0);
        EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutSet(h, 99), 0);
        // No system call, no command, no trace line, no slot changed.
        EXPECT_EQ(probe::EventCount(), 0u);
        EXPECT_EQ(probe::SgCount(), 0u);
    }
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(ReadFile(TracePath()), "");
    for (const _DEVICE_HANDLE_INFO& slot : DeviceHandleList) {
        EXPECT_EQ(slot.Device.m_nTimeOut, 15);
    }
    EXPECT_EQ(DeviceHandleList[0].Device.m_nDevIndex, 0);
    EXPECT_NE(DeviceHandleList[0].Device.m_hDevice, -1);
    EXPECT_EQ(DeviceHandleList[0].Device.m_bOkLastDevCtrl, 1);
    for (int i = 1; i < MAX_DEVICES; ++i) {
        EXPECT_EQ(DeviceHandleList[i].Device.m_hDevice, -1) << i;
    }
}

TEST_F(FrameTest, TimeOutThroughHandles) {
    ConnectOne();
    // The value goes in unsigned and comes back as the same 32 bits read as signed: 3000000000 -
    // 4294967296 = -1294967296. The trace prints the signed form too.
    struct {
        int handle;
        unsigned int set;
        int get;
        const char* line;
    } cases[] = {
        {1, 30, 30, "30"},
        {1, 0, 0, "0"},
        {26, 2, 2, "2"},
        {5, 0x80000000u, INT_MIN, "-2147483648"},
        {5, 3000000000u, -1294967296, "-1294967296"},
        {5, UINT_MAX, -1, "-1"},
        {7, INT_MAX, INT_MAX, "2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        ClearTrace();
        int before[MAX_DEVICES];
        for (int i = 0; i < MAX_DEVICES; ++i) {
            before[i] = TqUSB_Cfg_DeviceTimeOutGet(i + 1);
        }
        // Each getter call above writes a trace line of its own; without this second clearing
        // those lines would come before the two compared below.
        ClearTrace();
        EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutSet(c.handle, c.set), 1);
        EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutGet(c.handle), c.get);
        EXPECT_EQ(DeviceHandleList[c.handle - 1].Device.m_nTimeOut, c.get);
        EXPECT_EQ(TraceMessages(), (std::vector<std::string>{
                                       std::string("   Cfg_DeviceTimeOutSet = ") + c.line,
                                       std::string("   Cfg_DeviceTimeOutGet = ") + c.line,
                                   }));
        // Handle h lives at index h - 1; every other slot must keep the value read before the set.
        for (int i = 0; i < MAX_DEVICES; ++i) {
            if (i != c.handle - 1) {
                EXPECT_EQ(DeviceHandleList[i].Device.m_nTimeOut, before[i]) << "slot " << i;
            }
        }
    }
    EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutGet(2), 15);
    // Fresh slots read 15; a set value survives enumeration and reconnection.
    ASSERT_EQ(TqUSB_Cfg_DeviceTimeOutSet(1, 44), 1);
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutGet(1), 44);
    EXPECT_EQ(TqUSB_Cfg_DeviceTimeOutGet(26), 2);
}

// The request's time-out is m_nTimeOut x 1000 in unsigned 32-bit arithmetic,
// read at each request; the enumeration probe always waits 20000 ms.
TEST_F(FrameTest, TimeOutOfEachRequest) {
    ConnectOne();
    struct {
        // False only in the first case, which must stay first: it measures the fresh time-out of
        // 15, and the later cases overwrite that in the same slot.
        bool set;
        unsigned int seconds;
        // The product wraps at 4294967296: 4294967 x 1000 = 4294967000 still fits, 4294968 x 1000
        // = 4294968000 leaves 704, and 0x80000000 x 1000 is 500 x 2^32, which leaves 0.
        unsigned int ms;
    } cases[] = {
        {false, 0, 15000},
        {true, 2, 2000},
        {true, 0, 0},
        {true, 4294967u, 4294967000u},
        {true, 4294968u, 704u},
        {true, 3000000000u, static_cast<unsigned int>(3000000000ull * 1000u % 4294967296ull)},
        {true, 0x80000000u, 0u},
        {true, UINT_MAX, static_cast<unsigned int>(4294967295ull * 1000u % 4294967296ull)},
        {true, 15, 15000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        if (c.set) {
            ASSERT_EQ(TqUSB_Cfg_DeviceTimeOutSet(1, c.seconds), 1);
        }
        // Resetting after the set means that the one request counted below belongs to
        // ConnectIsAvailable.
        probe::Reset();
        EXPECT_EQ(TqUSB_ConnectIsAvailable(1), 1);
        // A failure has to stop the test here: Reset only zeroes the count and SgAt does not check
        // its index, so with nothing recorded it could return a request of an earlier case.
        ASSERT_EQ(probe::SgCount(), 1u);
        EXPECT_EQ(probe::SgAt(0).timeout, c.ms);
    }
    // The probe of an enumeration does not use the object's time-out.
    ASSERT_EQ(TqUSB_Cfg_DeviceTimeOutSet(1, 3), 1);
    probe::Reset();
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    ASSERT_EQ(probe::SgCount(), 1u);
    EXPECT_EQ(probe::SgAt(0).timeout, 20000u);
    probe::Reset();
    ASSERT_EQ(TqUSB_ConnectToDevice(1), 1);
    ASSERT_EQ(probe::SgCount(), 1u);
    EXPECT_EQ(probe::SgAt(0).timeout, 3000u);
}

// The first loop reads the table before this test enumerates or connects anything. Each later step
// builds on the state the one before it left (handle 9 connected, then enumeration, flush and
// filling), so reordering them changes the expected values.
TEST_F(FrameTest, FreshObjectsAndTheirTable) {
    for (int i = 0; i < MAX_DEVICES; ++i) {
        const _DEVICE_HANDLE_INFO& slot = DeviceHandleList[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(slot.nHandle, 0);
        EXPECT_EQ(slot.nSgIndex, 0);
        EXPECT_EQ(slot.Device.m_nDevIndex, -1);
        EXPECT_EQ(slot.Device.m_hDevice, -1);
        EXPECT_EQ(slot.Device.m_hEvent, nullptr);
        EXPECT_EQ(slot.Device.m_nTimeOut, 15);
        EXPECT_EQ(slot.Device.m_bOkLastDevCtrl, 1);
        // Building the string with the array's full size compares every byte, not just those up to
        // the first NUL, and also fails unless the array is 30 bytes long.
        EXPECT_EQ(std::string(slot.Device.m_szEventName, sizeof(slot.Device.m_szEventName)),
                  std::string(30, '\0'));
    }
    // A slot that no enumeration filled connects sg0; FindInHandleList
    // answers 0 for a handle nobody holds and for sg0.
    Load("device sg0\ndevice sg4\n");
    EXPECT_EQ(TqUSB_ConnectToDevice(9), 1);
    EXPECT_EQ(DeviceHandleList[8].Device.m_nDevIndex, 0);
    // The two devices take the two lowest slots, sg0 as handle 1 and sg4 as handle 2. The 1
    // returned is a success flag, not the number of devices.
    ASSERT_EQ(TqUSB_EnumAvailableDevice(nullptr, nullptr), 1);
    EXPECT_EQ(TqUSB::FindInHandleList(1), 0);
    EXPECT_EQ(TqUSB::FindInHandleList(2), 4);
    EXPECT_EQ(TqUSB::FindInHandleList(3), 0);
    EXPECT_EQ(TqUSB::FindInHandleList(0), 0);
    // Flushing leaves connected objects connected and reachable.
    int fd = DeviceHandleList[8].Device.m_hDevice;
    TqUSB::FlushDeviceHandleList();
    EXPECT_EQ(Slots(), (std::vector<std::pair<int, int>>(MAX_DEVICES, {0, 0})));
    EXPECT_EQ(DeviceHandleList[8].Device.m_hDevice, fd);
    EXPECT_EQ(TqUSB_ConnectIsAvailable(9), 1);
    // The lowest free slot is claimed, the out handle is untouched when full.
    int handle = 0;
    // The flush emptied the table, so the handles come out as 1, 2, 3 and so on, up to
    // MAX_DEVICES.
    for (int i = 0; i < MAX_DEVICES; ++i) {
        ASSERT_EQ(TqUSB::AddInfoToDeviceHandleList(100 + i, &handle), 1);
        EXPECT_EQ(handle, i + 1);
    }
    // No slot could yield -5, so any write to the out parameter would show.
    handle = -5;
    EXPECT_EQ(TqUSB::AddInfoToDeviceHandleList(7, &handle), 0);
    EXPECT_EQ(handle, -5);
    // The last slot was filled with 100 + 25 = 125, and the refused 7 did not replace it.
    EXPECT_EQ(TqUSB::FindInHandleList(26), 125);
}

}  // namespace
}  // namespace core
