// SPDX-License-Identifier: MIT
// The preload layer as a client of the sg driver sees it: result fields
// of SG_IO, the driver's error paths, nodes and sysfs entries, the mapped
// trace directory and semaphore names. Each case runs under its own
// tqusb-sim with one supported device at sg0.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "sg_helpers.h"
#include "timing.h"  // tests/support
#include "tqsim_control.h"
#include "trace_file.h"  // tests/support
#include "whole_file.h"  // tests/support

using namespace sgtest;
using tqtest::MillisecondsSince;
using tqtest::ReadFile;

#ifndef SG_FLAG_MMAP_IO
#define SG_FLAG_MMAP_IO 4
#endif

namespace {

class Preload : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tqsim::Control::Available()) << "run under tqusb-sim";
        fd_ = OpenSg(0);
        ASSERT_GE(fd_, 0) << strerror(errno);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }
    tqsim::Control sim_;
    int fd_ = -1;
};

TEST_F(Preload, GoodCommandFillsEveryResultField) {
    Result r = In(fd_, TagQuery(), 4);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(Tag(r), "TQMB");
    EXPECT_EQ(r.hdr.status, 0);
    EXPECT_EQ(r.hdr.masked_status, 0);
    EXPECT_EQ(r.hdr.msg_status, 0);
    EXPECT_EQ(r.hdr.host_status, 0);
    EXPECT_EQ(r.hdr.driver_status, 0);
    EXPECT_EQ(r.hdr.sb_len_wr, 0);
    EXPECT_EQ(r.hdr.resid, 0);
    EXPECT_EQ(r.hdr.info & SG_INFO_OK_MASK, SG_INFO_OK);
    EXPECT_LT(r.hdr.duration, 1000u);
    EXPECT_EQ(r.sense[0], 0xEE) << "no sense is written for a good command";
}

TEST_F(Preload, CheckConditionCopiesSenseBoundedByMxSbLen) {
    // Without the reserve buffer model the data buffer shows whether the
    // layer wrote into it.
    sim_.SetDevice(0, "reserve_buffer=0");
    // Byte 1 must be 0x07: the firmware answers ILLEGAL REQUEST.
    std::vector<uint8_t> bad = TagQuery();
    bad[1] = 0x00;
    // DRIVER_SENSE comes with the sense only: without room for it (or
    // without a sense buffer at all) the driver reports neither.
    struct Case {
        uint8_t mx_sb_len;
        uint8_t expect_written;
        uint8_t driver_status;
    };
    for (Case c : {Case{32, 18, 0x08}, Case{18, 18, 0x08}, Case{5, 5, 0x08}, Case{0, 0, 0}}) {
        SCOPED_TRACE(c.mx_sb_len);
        Result r = Send(fd_, bad, SG_DXFER_FROM_DEV, 4, {}, 20000, c.mx_sb_len, 0x5A);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.hdr.status, 0x02);
        EXPECT_EQ(r.hdr.masked_status, 0x01);
        EXPECT_EQ(r.hdr.host_status, 0);
        EXPECT_EQ(r.hdr.driver_status, c.driver_status);
        EXPECT_EQ(r.hdr.sb_len_wr, c.expect_written);
        EXPECT_EQ(r.hdr.info & SG_INFO_OK_MASK, SG_INFO_CHECK);
        EXPECT_EQ(r.hdr.resid, 4);
        EXPECT_EQ(r.data, std::vector<uint8_t>(4, 0x5A)) << "nothing delivered, buffer untouched";
        if (c.expect_written >= 3) {
            EXPECT_EQ(r.sense[0] & 0x7F, 0x70);
            EXPECT_EQ(r.sense[2] & 0x0F, 0x05);
        }
        EXPECT_EQ(r.sense[c.expect_written], 0xEE) << "sense written past sb_len_wr";
    }
}

TEST_F(Preload, ShortDeliveryKeepsTheCallersBytesBeyondResidWithoutReserveBuffer) {
    sim_.SetDevice(0, "reserve_buffer=0");
    sim_.AddFault("sg0 short=2 on=tag");
    Result r = Send(fd_, TagQuery(), SG_DXFER_FROM_DEV, 4, {}, 20000, 32, 0x11);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.resid, 2);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{'T', 'Q', 0x11, 0x11}));
    auto log = sim_.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().delivered, 2u);
    EXPECT_EQ(log.back().length, 4u);
}

TEST_F(Preload, ReserveBufferModelCopiesTheWholeBufferBackAsTheDriverDoes) {
    // reserve_buffer (the default): the bytes the device did not deliver
    // are zeros on a fresh descriptor and the previous command's data after
    // that, whatever the caller put there.
    sim_.AddFault("sg0 short=2 on=tag");
    Result r = Send(fd_, TagQuery(), SG_DXFER_FROM_DEV, 4, {}, 20000, 32, 0x11);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.resid, 2);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{'T', 'Q', 0, 0}));
    std::vector<uint8_t> word = {'W', 'X', 'Y', 'Z'};
    ASSERT_EQ(Send(fd_, Vendor(0xC4, 0x7000, 4), SG_DXFER_TO_DEV, 4, word).rc, 0);
    EXPECT_EQ(In(fd_, Vendor(0xC3, 0x7000, 4), 4).data, word);
    r = Send(fd_, TagQuery(), SG_DXFER_FROM_DEV, 4, {}, 20000, 32, 0x11);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{'T', 'Q', 'Y', 'Z'}));
    // A request larger than the reserve buffer (32 KiB) gets a fresh one.
    sim_.AddFault("sg0 short=2 on=memread");
    r = Send(fd_, Vendor(0xC3, 0x7000, 0x10000), SG_DXFER_FROM_DEV, 0x10000, {}, 20000, 32, 0x11);
    EXPECT_EQ(r.hdr.resid, 0x10000 - 2);
    EXPECT_EQ(r.data[0], 'W');
    EXPECT_EQ(r.data[2], 0);
    EXPECT_EQ(r.data[0xFFFF], 0);
    // A new descriptor has a new, zeroed reserve buffer.
    int other = OpenSg(0);
    ASSERT_GE(other, 0);
    r = Send(other, TagQuery(), SG_DXFER_FROM_DEV, 4, {}, 20000, 32, 0x11);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{'T', 'Q', 0, 0}));
    close(other);
}

// SG_SET_RESERVED_SIZE as the driver builds the buffer: clamped to the
// host's largest transfer, at least a page, in whole 512-byte units, and a
// new buffer is zeroed. Requests up to the new size go through it.
TEST_F(Preload, ReserveBufferResizesClampsAndZeroes) {
    struct Case {
        int asked;
        int got;
    };
    for (Case c : {Case{1 << 20, 122880}, Case{0, 4096}, Case{4097, 4608}, Case{100, 4096},
                   Case{65536, 65536}}) {
        SCOPED_TRACE(c.asked);
        int v = c.asked;
        ASSERT_EQ(ioctl(fd_, SG_SET_RESERVED_SIZE, &v), 0);
        v = -1;
        ASSERT_EQ(ioctl(fd_, SG_GET_RESERVED_SIZE, &v), 0);
        EXPECT_EQ(v, c.got);
    }
    int v = -1;
    EXPECT_EQ(ioctl(fd_, SG_SET_RESERVED_SIZE, &v), -1);
    EXPECT_EQ(errno, EINVAL);
    // 64 KiB now pass through the reserve buffer: a read of 0x10000 bytes
    // that delivers all, then one that delivers 2 bytes and shows the
    // first one's bytes beyond them.
    std::vector<uint8_t> pattern(0x10000);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    sim_.WriteMemory(0, 0x20000, pattern);
    Result r = Send(fd_, Vendor(0xC3, 0x20000, 0x10000), SG_DXFER_FROM_DEV, 0x10000);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, pattern);
    sim_.AddFault("sg0 short=2 on=memread count=1");
    r = Send(fd_, Vendor(0xC3, 0x30000, 0x10000), SG_DXFER_FROM_DEV, 0x10000, {}, 20000, 32, 0x55);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.resid, 0x10000 - 2);
    EXPECT_TRUE(std::equal(r.data.begin() + 2, r.data.end(), pattern.begin() + 2));
    // A resize gives a zeroed buffer.
    v = 0x10000 + 512;
    ASSERT_EQ(ioctl(fd_, SG_SET_RESERVED_SIZE, &v), 0);
    sim_.AddFault("sg0 short=2 on=memread count=1");
    r = Send(fd_, Vendor(0xC3, 0x30000, 0x10000), SG_DXFER_FROM_DEV, 0x10000, {}, 20000, 32, 0x55);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, std::vector<uint8_t>(0x10000, 0)) << "memory at 0x30000 is zero";
}

// The asynchronous interface: write() sends a request, poll() reports its
// answer, read() takes it; as the driver answers wrong use of it.
TEST_F(Preload, AsynchronousWritePollRead) {
    int fd = OpenSg(0, O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    uint8_t tag[2][4] = {};
    uint8_t sense[32];
    std::vector<uint8_t> cdb = TagQuery();
    auto request = [&](int pack_id, uint8_t* into) {
        sg_io_hdr_t h = tqtest::SgIoHeader(cdb.data(), 16, SG_DXFER_FROM_DEV, into, 4, 5000, sense,
                                           sizeof(sense));
        h.pack_id = pack_id;
        return h;
    };
    // The kernel (here this machine's, 64-bit) takes its own header size,
    // also from a 32-bit program: the header padded to 88 bytes.
    const size_t size = std::max<size_t>(sizeof(sg_io_hdr_t), 88);
    uint8_t padded[128] = {};
    auto put = [&](const sg_io_hdr_t& h, size_t count) {
        memcpy(padded, &h, sizeof(h));
        return write(fd, padded, count);
    };
    if (sizeof(sg_io_hdr_t) < size) {
        sg_io_hdr_t h = request(1, tag[0]);
        EXPECT_EQ(write(fd, &h, sizeof(h)), -1) << "a 32-bit program's own header size";
        EXPECT_EQ(errno, EINVAL);
    }
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing to read yet";
    sg_io_hdr_t back{};
    EXPECT_EQ(read(fd, &back, sizeof(back)), -1);
    EXPECT_EQ(errno, EAGAIN);
    for (int i = 0; i < 2; ++i) {
        sg_io_hdr_t h = request(10 + i, tag[i]);
        ASSERT_EQ(put(h, size), static_cast<ssize_t>(size)) << strerror(errno);
    }
    int waiting = -1;
    ASSERT_EQ(ioctl(fd, SG_GET_NUM_WAITING, &waiting), 0);
    EXPECT_EQ(waiting, 2);
    p.events = POLLIN | POLLOUT;
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(p.revents, POLLIN | POLLOUT);
    // select() sees the node readable while answers wait, after a poll() too.
    auto readable = [&] {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        timeval tv{0, 0};
        return select(fd + 1, &rd, nullptr, nullptr, &tv) == 1 && FD_ISSET(fd, &rd);
    };
    EXPECT_TRUE(readable());
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(read(fd, &back, sizeof(back)), static_cast<ssize_t>(sizeof(back)));
        EXPECT_EQ(back.pack_id, 10 + i) << "answers come in order";
        EXPECT_EQ(back.status, 0);
        EXPECT_EQ(back.resid, 0);
        EXPECT_EQ(back.dxferp, tag[i]);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(tag[i]), 4), "TQMB");
    }
    EXPECT_FALSE(readable()) << "nothing waits any more";
    // Command queuing off lasts until the next v3 header, which turns it
    // on again: the second request is taken too.
    int off = 0, q = -1;
    ASSERT_EQ(ioctl(fd, SG_SET_COMMAND_Q, &off), 0);
    sg_io_hdr_t h = request(1, tag[0]);
    ASSERT_EQ(put(h, size), static_cast<ssize_t>(size));
    EXPECT_EQ(put(h, size), static_cast<ssize_t>(size));
    ASSERT_EQ(ioctl(fd, SG_GET_COMMAND_Q, &q), 0);
    EXPECT_EQ(q, 1);
    // A buffer too short for the header loses its answer.
    EXPECT_EQ(read(fd, &back, 40), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(read(fd, &back, sizeof(back)), static_cast<ssize_t>(sizeof(back)));
    EXPECT_EQ(read(fd, &back, sizeof(back)), -1);
    EXPECT_EQ(errno, EAGAIN);
    struct Case {
        const char* what;
        size_t count;
        int interface_id;
        int err;
    };
    for (Case c : {Case{"shorter than the old header", 20, 'S', EIO},
                   Case{"shorter than the v3 header", 40, 'S', EINVAL},
                   Case{"the old v2 header", size, 0, ENOSYS}}) {
        SCOPED_TRACE(c.what);
        h = request(1, tag[0]);
        h.interface_id = c.interface_id;
        EXPECT_EQ(put(h, c.count), -1);
        EXPECT_EQ(errno, c.err);
    }
    // A request that fails fails at write(), as SG_IO would.
    h = request(1, tag[0]);
    h.cmd_len = 5;
    EXPECT_EQ(put(h, size), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // F_GETFL shows the descriptor's own flags.
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
    EXPECT_EQ(fcntl(fd_, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR);
    close(fd);
}

// A command block longer than usb-storage carries never reaches the device.
TEST_F(Preload, CommandBlockOver16BytesEndsWithDidAbort) {
    std::vector<uint8_t> cdb(32, 0);
    cdb[0] = 0x7F;
    cdb[7] = 24;
    sim_.ClearLog();
    Result r = Send(fd_, cdb, SG_DXFER_FROM_DEV, 64);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.status, 0);
    EXPECT_EQ(r.hdr.host_status, 0x05);
    EXPECT_EQ(r.hdr.resid, 0);
    EXPECT_EQ(r.hdr.info & SG_INFO_OK_MASK, SG_INFO_CHECK);
    EXPECT_EQ(r.data, std::vector<uint8_t>(64, 0)) << "the fresh reserve buffer";
    EXPECT_TRUE(sim_.Log().empty());
    EXPECT_EQ(sim_.State(0).counters.commands, 0u);
}

TEST_F(Preload, DriverErrorPaths) {
    std::vector<uint8_t> cdb = TagQuery();
    uint8_t data[4];
    uint8_t sense[32];
    auto base = [&]() {
        return tqtest::SgIoHeader(cdb.data(), 16, SG_DXFER_FROM_DEV, data, 4, 1000, sense,
                                  sizeof(sense));
    };
    struct Case {
        const char* what;
        void (*change)(sg_io_hdr_t*);
        int err;
    };
    const Case cases[] = {
        {"interface_id", [](sg_io_hdr_t* h) { h->interface_id = 'Q'; }, ENOSYS},
        {"cmd_len 5", [](sg_io_hdr_t* h) { h->cmd_len = 5; }, EMSGSIZE},
        {"cmd_len 0", [](sg_io_hdr_t* h) { h->cmd_len = 0; }, EMSGSIZE},
        {"no cmdp", [](sg_io_hdr_t* h) { h->cmdp = nullptr; }, EMSGSIZE},
        {"bad cmdp", [](sg_io_hdr_t* h) { h->cmdp = reinterpret_cast<unsigned char*>(8); }, EFAULT},
        {"bad dxferp", [](sg_io_hdr_t* h) { h->dxferp = reinterpret_cast<void*>(8); }, EFAULT},
        {"bad sbp is harmless on success", [](sg_io_hdr_t* h) { h->sbp = nullptr; }, 0},
        // What the driver accepts although it looks wrong:
        {"no sbp on a CHECK CONDITION",
         [](sg_io_hdr_t* h) {
             h->sbp = nullptr;
             h->cmdp[1] = 0;  // the firmware refuses the block
         },
         0},
        {"SG_DXFER_NONE with a length", [](sg_io_hdr_t* h) { h->dxfer_direction = SG_DXFER_NONE; },
         0},
        {"SG_FLAG_MMAP_IO without mmap", [](sg_io_hdr_t* h) { h->flags = SG_FLAG_MMAP_IO; }, 0},
        {"SG_FLAG_MMAP_IO beyond the reserve buffer",
         [](sg_io_hdr_t* h) {
             h->flags = SG_FLAG_MMAP_IO;
             h->dxfer_len = 32769;
         },
         ENOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cdb[1] = 0x07;  // as a case may have changed it
        sg_io_hdr_t h = base();
        c.change(&h);
        errno = 0;
        int rc = ioctl(fd_, SG_IO, &h);
        EXPECT_EQ(rc, c.err ? -1 : 0);
        EXPECT_EQ(errno, c.err);
    }
    errno = 0;
    EXPECT_EQ(ioctl(fd_, SG_IO, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    // Only the bad data pointer, the good case, the refused block and the
    // mmap flag reached the firmware: as in the driver, a data buffer that
    // cannot be written back fails when the command completes, and a tag
    // query without its data phase is a phase error the device does not run.
    EXPECT_EQ(sim_.State(0).counters.commands, 4u);
}

TEST_F(Preload, CommandThatOutlivesItsTimeoutEndsWithDidTimeOut) {
    sim_.SetDevice(0, "exact_timeouts");
    sim_.AddFault("sg0 delay=400000 on=tag count=1");
    auto t0 = std::chrono::steady_clock::now();
    Result r = Send(fd_, TagQuery(), SG_DXFER_FROM_DEV, 4, {}, 100);
    long ms = MillisecondsSince(t0);
    ASSERT_EQ(r.rc, 0) << "a time-out is not an ioctl failure";
    EXPECT_EQ(r.hdr.host_status, 0x03);
    EXPECT_EQ(r.hdr.status, 0);
    EXPECT_EQ(r.hdr.resid, 4);
    EXPECT_EQ(r.hdr.info & SG_INFO_OK_MASK, SG_INFO_CHECK);
    EXPECT_GE(r.hdr.duration, 100u);
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 400);
    // Timeout 0 is the block layer's default, the device's timeout
    // attribute (30 s): a 50 ms command completes.
    sim_.AddFault("sg0 delay=50000 on=tag count=1");
    r = Send(fd_, TagQuery(), SG_DXFER_FROM_DEV, 4, {}, 0);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.host_status, 0);
    EXPECT_EQ(Tag(r), "TQMB");
    EXPECT_GE(r.hdr.duration, 50u);
}

// A time-out of 0 is the SCSI device's timeout attribute, as the scenario
// sets it or as a program writes it into sysfs.
TEST_F(Preload, TimeoutZeroIsTheDevicesTimeoutAttribute) {
    sim_.SetDevice(0, "timeout=1 exact_timeouts");
    const std::string attr = "/sys/class/scsi_generic/sg0/device/timeout";
    EXPECT_EQ(ReadFile(attr), "1\n");
    sim_.AddFault("sg0 delay=1400000 on=tag count=1");
    auto t0 = std::chrono::steady_clock::now();
    Result r = Send(fd_, TagQuery(), SG_DXFER_FROM_DEV, 4, {}, 0);
    long ms = MillisecondsSince(t0);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.host_status, 0x03);
    EXPECT_EQ(r.hdr.resid, 4);
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 1400);
    {
        std::ofstream out(attr);
        out << "2\n";
    }
    sim_.AddFault("sg0 delay=1400000 on=tag count=1");
    r = Send(fd_, TagQuery(), SG_DXFER_FROM_DEV, 4, {}, 0);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hdr.host_status, 0);
    EXPECT_EQ(Tag(r), "TQMB");
    // A time-out given in the request is not affected.
    sim_.AddFault("sg0 delay=300000 on=tag count=1");
    r = Send(fd_, TagQuery(), SG_DXFER_FROM_DEV, 4, {}, 100);
    EXPECT_EQ(r.hdr.host_status, 0x03);
}

// With a grace the time-out fires late by a random amount within it; a
// command that ends before it is due completes normally.
TEST_F(Preload, TimeoutGraceMakesTheTimeOutFireLateAtRandom) {
    sim_.SetDevice(0, "timeout_grace=400 exact_timeouts");
    long lo = 100000, hi = 0;
    for (int i = 0; i < 8; ++i) {
        sim_.AddFault("sg0 delay=2000000 on=tag count=1");
        auto t0 = std::chrono::steady_clock::now();
        Result r = Send(fd_, TagQuery(), SG_DXFER_FROM_DEV, 4, {}, 50);
        long ms = MillisecondsSince(t0);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.hdr.host_status, 0x03);
        EXPECT_GE(ms, 50);
        EXPECT_LT(ms, 1000);
        lo = std::min(lo, ms);
        hi = std::max(hi, ms);
    }
    EXPECT_GT(hi - lo, 50) << "the time-outs fire at different moments";
    sim_.AddFault("sg0 delay=30000 on=tag count=1");
    Result r = Send(fd_, TagQuery(), SG_DXFER_FROM_DEV, 4, {}, 50);
    EXPECT_EQ(r.hdr.host_status, 0);
    EXPECT_EQ(Tag(r), "TQMB");
}

TEST_F(Preload, DeviceThatWentAwayAnswersEnodevAndNewOpensFail) {
    sim_.Unplug(0, 300);
    Result r = In(fd_, TagQuery(), 4);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, ENODEV);
    EXPECT_EQ(OpenSg(0), -1);
    EXPECT_EQ(errno, ENOENT);
    struct stat st;
    EXPECT_NE(stat("/dev/sg0", &st), 0);
    EXPECT_NE(stat("/sys/class/scsi_generic/sg0", &st), 0);
    // It comes back as the same index; the old descriptor stays dead.
    int again = -1;
    for (int i = 0; i < 200 && again < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        again = OpenSg(0);
    }
    ASSERT_GE(again, 0);
    EXPECT_EQ(Tag(In(again, TagQuery(), 4)), "TQMB");
    EXPECT_EQ(In(fd_, TagQuery(), 4).err, ENODEV);
    close(again);
}

// Devices that come and go on the scenario's timeline, as a program that
// waits for them sees it: an inotify watch of /dev hears the node, one of
// udev's database its entry, which comes after the node; the links of
// tqusb's rule follow the device to its new index; udev's control socket
// says whether udev runs.
TEST_F(Preload, DevicesComeAndGoOnTheTimelineAndWatchesHearThem) {
    close(fd_);
    fd_ = -1;
    sim_.LoadScenario(
        "device sg0\n"
        "at 0.3 plug sg3 serial=LATE udev_db_delay=200\n"
        "at 0.8 unplug sg3 back=200 return_as=sg5\n");
    struct stat st;
    EXPECT_EQ(access("/run/udev/control", F_OK), 0);
    EXPECT_NE(stat("/dev/sg3", &st), 0);
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, "/dev", IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);
    ASSERT_GE(inotify_add_watch(in, "/run/udev/data", IN_CREATE | IN_MOVED_TO | IN_DELETE), 0);
    // What the watches heard, in order, as "node sg3", "udev c21:3", ...
    std::vector<std::string> heard;
    auto listen = [&](double seconds) {
        auto start = std::chrono::steady_clock::now();
        while (tqtest::SecondsSince(start) < seconds) {
            struct pollfd p = {in, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            alignas(struct inotify_event) char buf[4096];
            ssize_t n = read(in, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const struct inotify_event* e = reinterpret_cast<inotify_event*>(buf + at);
                std::string name = e->len ? e->name : "";
                const char* what = (e->mask & IN_DELETE) ? "-" : "+";
                if (name.rfind("sg", 0) == 0) heard.push_back(what + name);
                // udev writes its entry aside and renames it into place
                if (name.rfind("c21:", 0) == 0 && name.find('.') == std::string::npos) {
                    heard.push_back(what + name);
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            }
        }
    };
    listen(0.65);
    EXPECT_EQ(stat("/dev/sg3", &st), 0);
    EXPECT_EQ(access("/run/udev/data/c21:3", F_OK), 0);
    char link[64] = {};
    ASSERT_GT(readlink("/dev/tqusb/by-serial/LATE", link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "../../sg3");
    listen(0.6);
    close(in);
    // sg3 came, then its udev entry (200 ms later); it left and came back
    // as sg5, where the entry follows the node again.
    std::vector<std::string> want = {"+sg3", "+c21:3", "-sg3", "-c21:3", "+sg5", "+c21:5"};
    std::vector<std::string> got;
    for (const std::string& h : heard) {
        if (got.empty() || got.back() != h) got.push_back(h);
    }
    EXPECT_EQ(got, want);
    memset(link, 0, sizeof link);
    ASSERT_GT(readlink("/dev/tqusb/by-path/4-1", link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "../../sg5");
    char real[PATH_MAX];
    ASSERT_NE(realpath("/dev/tqusb/by-serial/LATE", real), nullptr);
    EXPECT_STREQ(real, "/dev/sg5");
    EXPECT_NE(stat("/dev/sg3", &st), 0);
    sim_.LoadScenario("host udev=0\ndevice sg0\n");
    EXPECT_NE(access("/run/udev/control", F_OK), 0);
}

TEST_F(Preload, UnopenableNodeAndOldDriverVersion) {
    sim_.LoadScenario("device sg0\ndevice sg1 unopenable\ndevice sg2 version=29999\n");
    EXPECT_EQ(OpenSg(1), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(access("/dev/sg1", R_OK | W_OK), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(access("/dev/sg2", R_OK | W_OK), 0);
    int fd2 = OpenSg(2);
    ASSERT_GE(fd2, 0);
    int version = 0;
    ASSERT_EQ(ioctl(fd2, SG_GET_VERSION_NUM, &version), 0);
    EXPECT_EQ(version, 29999);
    // The old descriptor of sg0 belonged to the replaced device.
    EXPECT_EQ(In(fd_, TagQuery(), 4).err, ENODEV);
    int fd0 = OpenSg(0);
    ASSERT_GE(fd0, 0);
    ASSERT_EQ(ioctl(fd0, SG_GET_VERSION_NUM, &version), 0);
    EXPECT_EQ(version, 30536);
    // Switched at run time.
    sim_.SetDevice(0, "version=20000");
    ASSERT_EQ(ioctl(fd0, SG_GET_VERSION_NUM, &version), 0);
    EXPECT_EQ(version, 20000);
    sim_.SetDevice(1, "unopenable=0");
    int fd1 = OpenSg(1);
    EXPECT_GE(fd1, 0);
    close(fd0);
    close(fd1);
    close(fd2);
}

TEST_F(Preload, NodesLookLikeSgCharacterDevices) {
    struct stat st;
    ASSERT_EQ(stat("/dev/sg0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 21u);
    EXPECT_EQ(minor(st.st_rdev), 0u);
    ASSERT_EQ(fstat(fd_, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 21u);
    EXPECT_NE(stat("/dev/sg1", &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(OpenSg(1), -1);
    EXPECT_EQ(errno, ENOENT);
    int unknown = 0;
    EXPECT_EQ(ioctl(fd_, 0x22FE, &unknown), -1);
    EXPECT_EQ(errno, EINVAL);
}

int KeepSg(const struct dirent* e) {
    return strncmp(e->d_name, "sg", 2) == 0;
}

TEST_F(Preload, SysfsListsTheScenarioDevices) {
    sim_.LoadScenario(
        "device sg10\ndevice sg2 block=none\n"
        "device sg5 foreign vendor=ACME product=\"Stick 2000\"\n");
    dirent** list = nullptr;
    int n = scandir("/sys/class/scsi_generic", &list, KeepSg, nullptr);
    ASSERT_EQ(n, 3);
    std::set<std::string> names;
    for (int i = 0; i < n; ++i) {
        names.insert(list[i]->d_name);
        free(list[i]);
    }
    free(list);
    EXPECT_EQ(names, (std::set<std::string>{"sg10", "sg2", "sg5"}));
    EXPECT_EQ(ReadFile("/sys/class/scsi_generic/sg10/device/vendor"), "TQCHIP  \n");
    EXPECT_EQ(ReadFile("/sys/class/scsi_generic/sg10/device/model"), "TQ40517 MSDC    \n");
    EXPECT_EQ(ReadFile("/sys/class/scsi_generic/sg5/device/vendor"), "ACME    \n");
    EXPECT_EQ(ReadFile("/sys/class/scsi_generic/sg5/device/model"), "Stick 2000      \n");
    struct stat st;
    // Disks are named in sg order among the devices that have one.
    EXPECT_EQ(stat("/sys/class/scsi_generic/sg5/device/block/sda", &st), 0);
    EXPECT_EQ(stat("/sys/class/scsi_generic/sg10/device/block/sdb", &st), 0);
    EXPECT_NE(stat("/sys/class/scsi_generic/sg2/device/block", &st), 0);
    DIR* d = opendir("/sys/class/scsi_generic/sg5/device/block");
    ASSERT_NE(d, nullptr);
    closedir(d);
    // Settings changed at run time show at once, and nothing is left over.
    sim_.SetDevice(10, "vendor=NEWCO");
    EXPECT_EQ(ReadFile("/sys/class/scsi_generic/sg10/device/vendor"), "NEWCO   \n");
    DIR* all = opendir("/sys/class/scsi_generic");
    ASSERT_NE(all, nullptr);
    int entries = 0;
    while (dirent* e = readdir(all)) entries += e->d_name[0] != '.' || strlen(e->d_name) > 2;
    closedir(all);
    EXPECT_EQ(entries, 3);
    int fd5 = OpenSg(5);
    ASSERT_GE(fd5, 0);
    EXPECT_NE(Tag(In(fd5, TagQuery(), 4)), "TQMB");
    close(fd5);
}

std::string UsbName(const std::string& dir) {
    return dir.substr(dir.rfind('/') + 1);
}

std::string RealPath(const std::string& path) {
    char out[PATH_MAX];
    return realpath(path.c_str(), out) ? out : "";
}

std::string Link(const std::string& path) {
    char out[PATH_MAX];
    ssize_t n = readlink(path.c_str(), out, sizeof out);
    return n > 0 ? std::string(out, static_cast<size_t>(n)) : "";
}

// The class entry and `device` are symlinks into a USB device tree, as the
// kernel lays it out; walking up from the SCSI device reaches the USB
// device with its identity.
TEST_F(Preload, SysfsIsATreeOfUsbDevicesWithTheirIdentity) {
    sim_.LoadScenario(
        "device sg0\n"
        "device sg3 serial=XY-77 usb_id=abcd:00ef manufacturer=\"Acme Inc\" usb_product=Stick "
        "usb_path=4-2.3 timeout=7\n");
    struct Case {
        int sg;
        const char* usb;  // USB device directory
        const char* scsi;
        const char* id_vendor;
        const char* id_product;
        const char* serial;
        const char* manufacturer;
        const char* product;
        const char* busnum;
        const char* devpath;
        const char* timeout;
    };
    const Case cases[] = {
        {0, "/sys/devices/platform/dummy_hcd.0/usb1/1-1", "1-1:1.0/host0/target0:0:0/0:0:0:0",
         "1d6b", "0104", "TQ0000000001", "TQCHIP", "TQ40517 MSDC", "1", "1", "30"},
        {3, "/sys/devices/platform/dummy_hcd.3/usb4/4-2/4-2.3",
         "4-2.3:1.0/host1/target1:0:0/1:0:0:0", "abcd", "00ef", "XY-77", "Acme Inc", "Stick", "4",
         "2.3", "7"},
    };
    std::map<int, int> devnums;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sg);
        const std::string cls = "/sys/class/scsi_generic/sg" + std::to_string(c.sg);
        const std::string scsi = std::string(c.usb) + "/" + c.scsi;
        struct stat st;
        ASSERT_EQ(lstat(cls.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(Link(cls), "../.." + scsi.substr(4) + "/scsi_generic/sg" + std::to_string(c.sg));
        EXPECT_EQ(Link(cls + "/device"), "../../../" + scsi.substr(scsi.rfind('/') + 1));
        EXPECT_EQ(RealPath(cls + "/device"), scsi);
        EXPECT_EQ(ReadFile(cls + "/dev"), "21:" + std::to_string(c.sg) + "\n");
        const std::string up = cls + "/device/../../../../";
        EXPECT_EQ(ReadFile(up + "idVendor"), std::string(c.id_vendor) + "\n");
        EXPECT_EQ(ReadFile(up + "idProduct"), std::string(c.id_product) + "\n");
        EXPECT_EQ(ReadFile(up + "serial"), std::string(c.serial) + "\n");
        EXPECT_EQ(ReadFile(up + "manufacturer"), std::string(c.manufacturer) + "\n");
        EXPECT_EQ(ReadFile(up + "product"), std::string(c.product) + "\n");
        EXPECT_EQ(ReadFile(up + "busnum"), std::string(c.busnum) + "\n");
        const int devnum = atoi(ReadFile(up + "devnum").c_str());
        EXPECT_GE(devnum, 2) << "1 is the root hub's";
        EXPECT_LE(devnum, 127);
        devnums[c.sg] = devnum;
        EXPECT_EQ(ReadFile(up + "devpath"), std::string(c.devpath) + "\n");
        EXPECT_EQ(ReadFile(scsi + "/timeout"), std::string(c.timeout) + "\n");
        EXPECT_EQ(ReadFile(scsi + "/queue_depth"), "1\n");
        EXPECT_EQ(ReadFile(scsi + "/max_sectors"), "240\n");
        EXPECT_EQ(ReadFile(scsi + "/state"), "running\n");
        EXPECT_EQ(ReadFile(std::string(c.usb) + "/" + UsbName(c.usb) + ":1.0/bInterfaceClass"),
                  "08\n");
        // The inquiry attribute holds what INQUIRY answers.
        std::string inquiry = ReadFile(scsi + "/inquiry");
        ASSERT_EQ(inquiry.size(), 36u);
        EXPECT_EQ(inquiry.substr(8, 8), "TQCHIP  ");
    }
    // A device that goes away takes its tree along; back after a replug,
    // it is a new SCSI host and a new USB device number, with its serial.
    sim_.Unplug(3, 50, 7);
    struct stat st;
    for (int i = 0; i < 200 && stat("/sys/class/scsi_generic/sg7", &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(lstat("/sys/class/scsi_generic/sg3", &st), 0);
    EXPECT_EQ(RealPath("/sys/class/scsi_generic/sg7/device"),
              "/sys/devices/platform/dummy_hcd.3/usb4/4-2/4-2.3/4-2.3:1.0/host2/target2:0:0/"
              "2:0:0:0");
    EXPECT_EQ(ReadFile("/sys/class/scsi_generic/sg7/device/../../../../serial"), "XY-77\n");
    EXPECT_EQ(ReadFile("/sys/class/scsi_generic/sg7/device/../../../../devnum"),
              std::to_string(devnums[3] + 1) + "\n");
    EXPECT_EQ(ReadFile("/sys/class/scsi_generic/sg7/device/../../../../devpath"), "2.3\n");
    EXPECT_NE(stat("/sys/devices/platform/dummy_hcd.3/usb4/4-2/4-2.3/4-2.3:1.0/host1", &st), 0);
    // A device on the default port keeps that port too.
    sim_.Unplug(0, 50, 5);
    for (int i = 0; i < 200 && stat("/sys/class/scsi_generic/sg5", &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(RealPath("/sys/class/scsi_generic/sg5/device"),
              "/sys/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/host3/target3:0:0/3:0:0:0");
    EXPECT_EQ(ReadFile("/sys/class/scsi_generic/sg5/device/../../../../devnum"),
              std::to_string(devnums[0] + 1) + "\n");
}

// A disk that is not on USB: its tree hangs below the pseudo bus as
// scsi_debug's, with no USB directory on the way, and it refuses every
// vendor opcode as an unknown operation code, as a real disk does, while
// its mass-storage commands work. Switched at run time, the tree and the
// answers follow.
TEST_F(Preload, DiskOffUsbHasNoUsbAboveItAndRefusesVendorOpcodes) {
    sim_.LoadScenario("device sg0\ndevice sg2 disk\n");
    const std::string scsi = "/sys/devices/pseudo_0/adapter2/host1/target1:0:0/1:0:0:0";
    EXPECT_EQ(RealPath("/sys/class/scsi_generic/sg2/device"), scsi);
    EXPECT_EQ(ReadFile("/sys/class/scsi_generic/sg2/device/vendor"), "Linux   \n");
    EXPECT_EQ(ReadFile("/sys/devices/pseudo_0/adapter2/host1/scsi_host/host1/proc_name"),
              "scsi_debug\n");
    EXPECT_EQ(Link("/sys/devices/pseudo_0/adapter2/driver"),
              "../../../bus/pseudo/drivers/scsi_debug");
    struct stat st;
    for (std::string dir = scsi; dir != "/sys/devices"; dir.erase(dir.rfind('/'))) {
        EXPECT_NE(stat((dir + "/bInterfaceClass").c_str(), &st), 0) << dir;
        EXPECT_NE(stat((dir + "/idVendor").c_str(), &st), 0) << dir;
    }
    int fd = OpenSg(2);
    ASSERT_GE(fd, 0);
    const std::vector<std::vector<uint8_t>> vendor = {TagQuery(), Service(kLock),
                                                      Vendor(0xC3, 0, 16), Vendor(0xC4, 0, 16)};
    for (const std::vector<uint8_t>& cdb : vendor) {
        SCOPED_TRACE("opcode " + std::to_string(cdb[0]) + " group byte " + std::to_string(cdb[10]));
        const uint32_t length = cdb[9];
        Result r = cdb[0] == 0xC4
                       ? Send(fd, cdb, SG_DXFER_TO_DEV, length, std::vector<uint8_t>(length))
                       : In(fd, cdb, length);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.hdr.status, 0x02);
        EXPECT_EQ(r.hdr.host_status, 0);
        ASSERT_GE(r.hdr.sb_len_wr, 14);
        EXPECT_EQ(r.sense[2] & 0x0F, 0x05);  // ILLEGAL REQUEST
        EXPECT_EQ(r.sense[12], 0x20);        // invalid command operation code
        EXPECT_EQ(r.hdr.resid, static_cast<int>(r.data.size()));
    }
    Result inquiry = In(fd, {0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_EQ(inquiry.hdr.status, 0);
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 32),
              "Linux   scsi_debug      ");
    EXPECT_EQ(sim_.State(2).counters.violations, 0u);
    close(fd);
    // Switched to a supported device on USB and back.
    sim_.SetDevice(2, "supported");
    EXPECT_EQ(RealPath("/sys/class/scsi_generic/sg2/device"),
              "/sys/devices/platform/dummy_hcd.2/usb3/3-1/3-1:1.0/host1/target1:0:0/1:0:0:0");
    EXPECT_NE(stat("/sys/devices/pseudo_0/adapter2", &st), 0);
    fd = OpenSg(2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Tag(In(fd, TagQuery(), 4)), "TQMB");
    sim_.SetDevice(2, "disk");
    EXPECT_EQ(RealPath("/sys/class/scsi_generic/sg2/device"), scsi);
    EXPECT_NE(stat("/sys/devices/platform/dummy_hcd.2/usb3/3-1", &st), 0);
    EXPECT_EQ(In(fd, TagQuery(), 4).hdr.status, 0x02);
    close(fd);
}

TEST_F(Preload, TraceDirectoryAndSemaphoresAreMappedIntoTheRun) {
    {
        std::ofstream conf("/tmp/DrvLog/Debug.conf");
        conf << "DebugLevel 2\n";
    }
    EXPECT_EQ(ReadFile(tqtest::ConfPath()), "DebugLevel 2\n");
    FILE* f = fopen("/tmp/DrvLog/ZOLT.txt", "a");
    ASSERT_NE(f, nullptr);
    fputs("trace line\n", f);
    fclose(f);
    EXPECT_EQ(ReadFile(tqtest::TracePath()), "trace line\n");
    EXPECT_EQ(unlink("/tmp/DrvLog/ZOLT.txt"), 0);
    struct stat st;
    EXPECT_NE(stat(tqtest::TracePath().c_str(), &st), 0);

    const std::string name = tqsim::Control::SemaphoreName(1);
    EXPECT_EQ(name, "TQUSB_EVENT_A");
    EXPECT_EQ(tqsim::Control::SemaphoreValue(1), -1);
    sem_t* s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, 1);
    ASSERT_NE(s, SEM_FAILED) << strerror(errno);
    const std::string real = "/dev/shm/sem." + tqsim::Control::SemaphorePrefix() + name;
    EXPECT_EQ(stat(real.c_str(), &st), 0) << real;
    EXPECT_EQ(tqsim::Control::SemaphoreFile(1), real);
    // The file itself, opened under its unprefixed path, is the same one.
    int fd = open(("/dev/shm/sem." + name).c_str(), O_RDONLY | O_NOFOLLOW);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat mapped;
    EXPECT_EQ(fstat(fd, &mapped), 0);
    EXPECT_EQ(mapped.st_ino, st.st_ino);
    close(fd);
    ASSERT_EQ(sem_wait(s), 0);
    int value = -1;
    EXPECT_EQ(sem_getvalue(s, &value), 0);
    EXPECT_EQ(value, 0);
    sem_close(s);
    EXPECT_EQ(sem_unlink(("/" + name).c_str()), 0);
    EXPECT_NE(stat(real.c_str(), &st), 0);
}

TEST_F(Preload, CommandLogHasOneEntryPerCommand) {
    sim_.ClearLog();
    In(fd_, TagQuery(), 4);
    std::vector<uint8_t> word = {1, 2, 3, 4};
    Send(fd_, Vendor(0xC4, 0x100, 4), SG_DXFER_TO_DEV, 4, word);
    Result rd = In(fd_, Vendor(0xC3, 0x100, 4), 4);
    EXPECT_EQ(rd.data, word);
    auto log = sim_.Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].kind, tqsim::CommandKind::kTag);
    EXPECT_EQ(log[0].cdb, TagQuery());
    EXPECT_EQ(log[0].dir, tqsim::Direction::kFromDevice);
    EXPECT_EQ(log[1].kind, tqsim::CommandKind::kMemWrite);
    EXPECT_EQ(log[1].dir, tqsim::Direction::kToDevice);
    EXPECT_EQ(log[2].kind, tqsim::CommandKind::kMemRead);
    for (const auto& e : log) {
        EXPECT_EQ(e.pid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(e.sg, 0);
        EXPECT_EQ(e.length, 4u);
        EXPECT_EQ(e.delivered, 4u);
        EXPECT_EQ(e.status, 0);
    }
    EXPECT_LE(log[0].time_us, log[2].time_us);
    EXPECT_EQ(sim_.ReadMemory(0, 0x100, 4), word);
    sim_.ClearLog();
    EXPECT_TRUE(sim_.Log().empty());
}

TEST_F(Preload, TransfersUpToTheHostLimitOf120KiB) {
    // usb-storage takes max_sectors 240 (120 KiB) per request; the block
    // layer refuses a larger one before the device sees it.
    for (uint32_t blocks : {240u, 241u}) {
        SCOPED_TRACE(blocks);
        std::vector<uint8_t> out(blocks * 512);
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 512);
        std::vector<uint8_t> w = {
            0x2A, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks),
            0};
        Result wr = Send(fd_, w, SG_DXFER_TO_DEV, static_cast<uint32_t>(out.size()), out);
        std::vector<uint8_t> rcdb = w;
        rcdb[0] = 0x28;
        Result rd = In(fd_, rcdb, static_cast<uint32_t>(out.size()));
        if (blocks == 240) {
            ASSERT_EQ(wr.rc, 0);
            EXPECT_EQ(wr.hdr.status, 0);
            ASSERT_EQ(rd.rc, 0);
            EXPECT_EQ(rd.hdr.status, 0);
            EXPECT_EQ(rd.data, out);
        } else {
            EXPECT_EQ(wr.err, EINVAL);
            EXPECT_EQ(rd.err, EINVAL);
        }
    }
    int max = 0;
    ASSERT_EQ(ioctl(fd_, 0x1267 /* BLKSECTGET */, &max), 0);
    EXPECT_EQ(max, 240 * 512);
}

}  // namespace
