// SPDX-License-Identifier: MIT
// tqvm-lib: the library's end-to-end scenarios against devices that the real
// usb-storage, SCSI and sg drivers present: enumeration and handles,
// connection and rescan, memory round trips, procedures, vendor data,
// services from several processes, a process killed in a service, a command
// that outlives the time-out, and an unplug with replug and rescan.
//
//   tqvm-lib [TEST]      TEST: one of the names below without "lib."
//
// Ports 0 and 1 carry the device program (control sockets tq0, tq1); port 2
// the kernel's own mass-storage function, which enumeration passes over.
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <vector>

#include "tqusb.h"
#include "tqusb_host.h"
#include "vmlib.h"
#include "vmtest.h"

using namespace tqvm;

namespace {

int EventValueOf(int h);

std::vector<int> g_found;

bool EnumerateAndConnect() {
    Enumerate();
    for (int h : {1, 2}) {
        if (TqUSB_ConnectToDevice(h) != 1) return false;
    }
    return true;
}

// Runs `body` in a child process; its exit status (0 = success). With
// `pid_out`, does not wait: the child's pid goes there and 0 is returned.
int InChild(const std::function<int()>& body, pid_t* pid_out = nullptr) {
    const pid_t pid = tqtest::Spawn(body);
    if (pid_out) {
        *pid_out = pid;
        return 0;
    }
    return tqtest::Reap(pid);
}

void Enumeration() {
    Check c("lib.enumeration");
    int result = 0;
    const std::vector<int> handles = Enumerate(&result);
    c.Expect(result == 1, "TqUSB_EnumAvailableDevice = %d", result);
    c.Expect(handles == std::vector<int>({1, 2}), "callback saw %zu handles", handles.size());
    const int sg0 = SgOfPort(0), sg1 = SgOfPort(1), foreign = SgOfPort(2);
    const int lo = std::min(sg0, sg1), hi = std::max(sg0, sg1);
    c.Expect(DeviceHandleList[0].nHandle == 1 && DeviceHandleList[0].nSgIndex == lo,
             "slot 0: handle %d sg%d, expected sg%d", DeviceHandleList[0].nHandle,
             DeviceHandleList[0].nSgIndex, lo);
    c.Expect(DeviceHandleList[1].nHandle == 2 && DeviceHandleList[1].nSgIndex == hi,
             "slot 1: handle %d sg%d, expected sg%d", DeviceHandleList[1].nHandle,
             DeviceHandleList[1].nSgIndex, hi);
    c.Expect(DeviceHandleList[2].nHandle == 0, "a third device was taken (foreign sg%d)", foreign);
    c.Expect(TqUSB_GetFirstAvailableDevice() == 1, "GetFirstAvailableDevice is not 1");
}

void Connection() {
    Check c("lib.connection");
    Enumerate();
    for (int h : {1, 2}) {
        c.Expect(TqUSB_ConnectToDevice(h) == 1, "ConnectToDevice(%d) failed", h);
        c.Expect(TqUSB_ConnectIsAvailable(h) == 1, "ConnectIsAvailable(%d) = 0", h);
        c.Expect(TqUSB_Cfg_DeviceTimeOutGet(h) == 15, "time-out %d", TqUSB_Cfg_DeviceTimeOutGet(h));
    }
    for (int h : {0, 27, -1}) {
        c.Expect(TqUSB_ConnectToDevice(h) == 0, "ConnectToDevice(%d) succeeded", h);
        c.Expect(TqUSB_ConnectIsAvailable(h) == 0, "ConnectIsAvailable(%d) succeeded", h);
    }
    // A slot that enumeration did not assign has sg index 0: its handle
    // connects /dev/sg0, whatever device that is.
    const bool sg0_supported = PortOfSg(0) == 0 || PortOfSg(0) == 1;
    c.Expect(TqUSB_ConnectToDevice(3) == (sg0_supported ? 1 : 0),
             "ConnectToDevice(3) on the unassigned slot (sg0 %s)",
             sg0_supported ? "supported" : "foreign");
    // Rescan: the object stays with its own device while it is there, even
    // with a supported device at a lower sg index.
    TqUSB& second = DeviceHandleList[1].Device;
    const int own = DeviceHandleList[1].nSgIndex;
    c.Expect(second.ConnectToDevice() == 1, "rescan failed");
    c.Expect(second.m_nDevIndex == own, "rescan connected sg%d, expected its own sg%d",
             second.m_nDevIndex, own);
    c.Expect(second.ConnectIsAvailable() == 1, "no answer after the rescan");
    c.Expect(TqUSB_ConnectToDevice(2) == 1 &&
                 DeviceHandleList[1].Device.m_nDevIndex == std::max(SgOfPort(0), SgOfPort(1)),
             "handle 2 did not go back to its node");
}

void Memory() {
    Check c("lib.memory");
    if (!c.Expect(EnumerateAndConnect(), "connect failed")) return;
    const long long violations0 = Stat(0, "violations"), violations1 = Stat(1, "violations");
    const uint32_t lengths[] = {1,     2,     3,      4,      5,
                                6,     7,     8,      9,      15,
                                16,    17,    255,    256,    257,
                                4095,  4096,  4097,   65535,  65536,
                                65537, 65539, 131075, 200000, 3 * 1048576 + 5};
    uint32_t base = 0x00100000;
    uint32_t seed = 1;
    int cases = 0;
    for (uint32_t len : lengths) {
        for (uint32_t align = 0; align < 4; ++align) {
            const int h = 1 + (cases % 2);
            const uint32_t address = base + align;
            // Background first, so that bytes beside the range can be checked.
            std::vector<uint8_t> background(len + 16), data(len), back(len + 16, 0xEE);
            Fill(&background, seed++);
            Fill(&data, seed++);
            c.Expect(TqUSB_MemoryWrite(h, address - 8, len + 16, background.data()) == 1,
                     "background write %u+%u", len, align);
            c.Expect(TqUSB_MemoryWrite(h, address, len, data.data()) == 1, "write %u at +%u", len,
                     align);
            c.Expect(TqUSB_MemoryRead(h, address - 8, len + 16, back.data()) == 1, "read %u at +%u",
                     len, align);
            std::vector<uint8_t> expect = background;
            std::copy(data.begin(), data.end(), expect.begin() + 8);
            c.Expect(back == expect, "round trip of %u bytes at +%u on handle %d differs", len,
                     align, h);
            std::vector<uint8_t> exact(len, 0xEE);
            c.Expect(TqUSB_MemoryRead(h, address, len, exact.data()) == 1 && exact == data,
                     "exact read of %u bytes at +%u differs", len, align);
            ++cases;
            base += (len + 0x1000) & ~0xFFFu;
        }
    }
    // The device's own view of one small write, apart from the library's read.
    uint8_t word[7] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76};
    c.Expect(TqUSB_MemoryWrite(1, 0x4001, sizeof word, word) == 1, "small write");
    const int port = PortOfSg(DeviceHandleList[0].nSgIndex);
    c.Expect(DeviceControl(port, "mem 4001 7") == "10213243546576", "device holds %s",
             DeviceControl(port, "mem 4001 7").c_str());
    c.Expect(Stat(0, "violations") == violations0 && Stat(1, "violations") == violations1,
             "the devices counted protocol violations");
    Note("memory: %d round trips, lengths 1 to %u at every alignment", cases, 3 * 1048576 + 5);
}

uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Procedures() {
    Check c("lib.procedures");
    if (!c.Expect(EnumerateAndConnect(), "connect failed")) return;
    for (int h : {1, 2}) {
        const unsigned echo = TqUSB_GetProcAddress(h, "echo");
        const unsigned sum = TqUSB_GetProcAddress(h, "sum");
        const unsigned sleep_fn = TqUSB_GetProcAddress(h, "sleep");
        const unsigned fail = TqUSB_GetProcAddress(h, "fail");
        c.Expect(echo && sum && sleep_fn && fail, "lookup: echo %x sum %x sleep %x fail %x", echo,
                 sum, sleep_fn, fail);
        c.Expect(TqUSB_GetProcAddress(h, "nosuch") == 0, "unknown name has an address");
        std::vector<uint8_t> buf(300), orig;
        Fill(&buf, 77);
        orig = buf;
        c.Expect(TqUSB_Call(h, echo, buf.data(), buf.size()) == 1 && buf == orig, "echo");
        uint8_t words[32] = {};
        for (int i = 0; i < 8; ++i) words[i * 4] = static_cast<uint8_t>(i + 1);
        c.Expect(TqUSB_Call(h, sum, words, sizeof words) == 1 && Le32(words) == 36, "sum gave %u",
                 Le32(words));
        uint8_t nap[8] = {0x40, 0x0D, 0x03, 0x00};  // 200000 us
        const uint64_t t0 = NowUs();
        c.Expect(TqUSB_Call(h, sleep_fn, nap, sizeof nap) == 1, "sleep call");
        const uint64_t took = NowUs() - t0;
        c.Expect(took >= 200000, "sleep of 200 ms returned after %llu us",
                 static_cast<unsigned long long>(took));
        uint8_t fbuf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        const int fr = TqUSB_Call(h, fail, fbuf, sizeof fbuf);
        if (h == 1) Note("call of a failing device function: TqUSB_Call = %d", fr);
        c.Expect(TqUSB_Call(h, echo, buf.data(), 16) == 1, "device unusable after a failure");
    }
}

void Vendor() {
    Check c("lib.vendor");
    if (!c.Expect(EnumerateAndConnect(), "connect failed")) return;
    const uint32_t sizes[] = {1, 3, 16, 511, 512, 4096, 65536};
    uint8_t code = 0x10;
    for (uint32_t size : sizes) {
        for (int h : {1, 2}) {
            std::vector<uint8_t> set(size), got(size, 0);
            Fill(&set, size + h);
            c.Expect(TqUSB_VenderCmd_SetData(h, code, set.data(), size) == 1, "set %u", size);
            c.Expect(TqUSB_VenderCmd_GetData(h, code, got.data(), size) == 1, "get %u", size);
            c.Expect(got == set, "vendor code 0x%02x: %u bytes got back differ", code, size);
        }
        ++code;
    }
}

// Services from several processes at once on one device: every call gets its
// own results back, and the device never sees a lock asked for while held.
void Processes() {
    Check c("lib.processes");
    const int kProcs = 4, kRounds = 15;
    const long long granted0 = Stat(0, "locks_granted"), refused0 = Stat(0, "locks_refused");
    const long long violations0 = Stat(0, "violations");
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid;
        InChild(
            [p] {
                Enumerate();
                const int h = HandleOfPort(0);
                if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 10;
                const unsigned echo = TqUSB_GetProcAddress(h, "echo");
                if (echo == 0) return 11;
                for (int r = 0; r < kRounds; ++r) {
                    std::vector<uint8_t> buf(512), orig;
                    Fill(&buf, 1000 * p + r);
                    orig = buf;
                    if (TqUSB_Call(h, echo, buf.data(), buf.size()) != 1) return 12;
                    if (buf != orig) return 13;
                    // Memory bypasses the services: it may run in between.
                    uint8_t m[64];
                    if (TqUSB_MemoryRead(h, 0x2000, sizeof m, m) != 1) return 14;
                }
                return 0;
            },
            &pid);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        const int status = tqtest::Reap(pid);
        c.Expect(status == 0, "process %d ended with %d", static_cast<int>(pid), status);
    }
    const long long granted = Stat(0, "locks_granted") - granted0;
    const long long refused = Stat(0, "locks_refused") - refused0;
    // One lock per service: a lookup and kRounds calls per process.
    c.Expect(granted == kProcs * (kRounds + 1), "%lld locks granted, expected %d", granted,
             kProcs * (kRounds + 1));
    c.Expect(refused == 0, "%lld lock requests refused: services overlapped", refused);
    c.Expect(Stat(0, "violations") == violations0, "protocol violations during the services");
}

// A process killed in the middle of a service: it leaves the semaphore taken
// and the device lock held. The next service forces its way through after
// three idle checks and clears the lock.
void Killed() {
    Check c("lib.killed");
    pid_t pid;
    InChild(
        [] {
            Enumerate();
            const int h = HandleOfPort(0);
            if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 10;
            const unsigned nap = TqUSB_GetProcAddress(h, "sleep");
            uint8_t arg[4] = {0x80, 0x84, 0x1E, 0x00};  // 2 s
            TqUSB_Call(h, nap, arg, sizeof arg);
            return 0;
        },
        &pid);
    // Kill it while its call runs on the device.
    const bool locked = WaitFor(5000, [] { return Stat(0, "lock_held") == 1; });
    usleep(300000);
    kill(pid, SIGKILL);
    tqtest::Reap(pid);
    c.Expect(locked, "the killed process never held the device lock");
    Enumerate();
    const int h = HandleOfPort(0);
    c.Expect(h != 0 && TqUSB_ConnectToDevice(h) == 1, "connect");
    const int value = h != 0 ? EventValueOf(h) : -1;
    Note("killed process: semaphore %s at %d, device lock %s",
         h ? DeviceHandleList[h - 1].Device.m_szEventName : "?", value,
         Stat(0, "lock_held") == 1 ? "held" : "free");
    const uint64_t t0 = NowUs();
    const unsigned echo = TqUSB_GetProcAddress(h, "echo");
    c.Expect(echo != 0, "lookup after the killed service failed");
    const double first_s = (NowUs() - t0) / 1e6;
    uint8_t buf[32];
    for (int i = 0; i < 32; ++i) buf[i] = static_cast<uint8_t>(i);
    const uint64_t t1 = NowUs();
    c.Expect(TqUSB_Call(h, echo, buf, sizeof buf) == 1 && buf[31] == 31, "call after recovery");
    const double second_s = (NowUs() - t1) / 1e6;
    Note("killed process: first service after it took %.1f s (forced open), the next %.3f s",
         first_s, second_s);
    // The kernel dropped the killed holder's locks: the open knows it is
    // gone and goes on as soon as its 2 s function has ended on the device,
    // then waits out the lock left behind (1000 pauses, each after two
    // queries: seconds over USB/IP), well before three idle checks (15 s).
    c.Expect(first_s < 12,
             "recovery took %.1f s, expected the rest of the function and the lock "
             "left behind",
             first_s);
    c.Expect(second_s < 2, "the semaphore was not given back");
    c.Expect(Stat(0, "lock_held") == 0, "device lock still held");
}

// A command that outlives the device time-out: the real driver completes the
// request with host_status DID_TIME_OUT and the ioctl succeeds. The library
// judges the host status: the operation fails, the link latch stays set,
// and the next command works.
void TimeOut() {
    Check c("lib.time_out");
    if (!c.Expect(EnumerateAndConnect(), "connect failed")) return;
    const int h = HandleOfPort(0);
    TqUSB_Cfg_DeviceTimeOutSet(h, 2);
    c.Expect(TqUSB_Cfg_DeviceTimeOutGet(h) == 2, "time-out not set");
    c.Expect(DeviceControl(0, "fault delay=12000000 on=tag count=1") == "ok", "fault refused");
    uint64_t t0 = NowUs();
    const int alive = TqUSB_ConnectIsAvailable(h);
    const double took = (NowUs() - t0) / 1e6;
    Note("time-out: ConnectIsAvailable = %d after %.1f s (2 s time-out, 12 s device delay)", alive,
         took);
    // The sg driver mostly copies its buffer back even for a request that
    // timed out, and that buffer still holds the tag of the last query on
    // this node; the request's host status (DID_TIME_OUT) is what tells.
    // The ioctl itself succeeded: the latch stays set.
    c.Expect(alive == 0, "a timed-out tag query reads as a live device");
    c.Expect(took >= 1.9 && took < 10, "the query took %.1f s", took);
    c.Expect(TqUSB_ConnectIsAvailable(h) == 1, "no answer after the recovery");
    c.Expect(DeviceHandleList[h - 1].Device.m_bOkLastDevCtrl == 1,
             "a time-out cleared the link latch");

    // A memory read that times out: the library reports what the transport knows.
    uint8_t known[16];
    for (int i = 0; i < 16; ++i) known[i] = static_cast<uint8_t>(0xA0 + i);
    c.Expect(TqUSB_MemoryWrite(h, 0x8000, sizeof known, known) == 1, "write");
    c.Expect(DeviceControl(0, "fault delay=12000000 on=memread count=1") == "ok", "fault refused");
    uint8_t buf[16];
    memset(buf, 0x5A, sizeof buf);
    t0 = NowUs();
    const int r = TqUSB_MemoryRead(h, 0x8000, sizeof buf, buf);
    Note("time-out: TqUSB_MemoryRead = %d after %.1f s, buffer starts %02x %02x %02x %02x", r,
         (NowUs() - t0) / 1e6, buf[0], buf[1], buf[2], buf[3]);
    c.Expect(r == 0, "a timed-out read reads as success");
    // Undelivered bytes read as zeros: nothing stale of the node's reserve
    // buffer (which holds the bytes just written) reaches the caller.
    bool stale = false;
    for (uint8_t b : buf) stale |= b != 0 && b != 0x5A;
    c.Expect(!stale, "the failed read left device bytes in the buffer: %02x %02x %02x %02x", buf[0],
             buf[1], buf[2], buf[3]);
    memset(buf, 0, sizeof buf);
    c.Expect(TqUSB_MemoryRead(h, 0x8000, sizeof buf, buf) == 1 && memcmp(buf, known, 16) == 0,
             "read after the recovery differs");
    TqUSB_Cfg_DeviceTimeOutSet(h, 15);
}

// The device goes away while a process reads from it, comes back, and a
// rescan finds it again.
void Unplug() {
    Check c("lib.unplug");
    const int port = 1;
    const int before = SgOfPort(port);
    pid_t pid;
    InChild(
        [port] {
            Enumerate();
            const int h = HandleOfPort(port);
            if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 10;
            std::vector<uint8_t> buf(65536);
            int reads = 0;
            while (TqUSB_MemoryRead(h, 0, buf.size(), buf.data()) == 1) {
                if (++reads > 100000) return 11;
            }
            if (reads == 0) return 12;
            // The library keeps failing on this object: the latch stays clear.
            if (TqUSB_ConnectIsAvailable(h) != 0) return 13;
            if (!WaitFor(20000, [port] { return DeviceReady(port); })) return 14;
            int result = 0;
            const std::vector<int> handles = Enumerate(&result);
            if (result != 1 || handles.size() != 2) return 15;
            // A connection after the replug starts a new link, also on the
            // object that saw the failure.
            const int h2 = HandleOfPort(port);
            if (h2 == 0) return 16;
            if (TqUSB_ConnectToDevice(h2) != 1) return 17;
            uint8_t out[512], in[512];
            for (int i = 0; i < 512; ++i) out[i] = static_cast<uint8_t>(i * 5 + 1);
            if (TqUSB_MemoryWrite(h2, 0x31000, sizeof out, out) != 1) return 18;
            if (TqUSB_MemoryRead(h2, 0x31000, sizeof in, in) != 1) return 19;
            return memcmp(in, out, sizeof in) == 0 ? 0 : 20;
        },
        &pid);
    usleep(800000);
    c.Expect(DeviceControl(port, "unplug 2000") == "ok", "unplug refused");
    const int child = tqtest::Reap(pid);
    c.Expect(child == 0, "reader process ended with %d", child);
    c.Expect(WaitFor(20000, [port] { return DeviceReady(port); }), "device did not come back");
    Note("unplug: device was sg%d, after replug sg%d", before, SgOfPort(port));
    // A fresh process finds and uses the device again.
    const int fresh = InChild([port] {
        int result = 0;
        const std::vector<int> handles = Enumerate(&result);
        if (result != 1 || handles.size() != 2) return 20;
        const int h = HandleOfPort(port);
        if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 21;
        uint8_t out[4096], in[4096];
        for (int i = 0; i < 4096; ++i) out[i] = static_cast<uint8_t>(i * 3);
        if (TqUSB_MemoryWrite(h, 0x30001, sizeof out, out) != 1) return 22;
        if (TqUSB_MemoryRead(h, 0x30001, sizeof in, in) != 1) return 23;
        if (memcmp(in, out, sizeof in) != 0) return 24;
        const unsigned echo = TqUSB_GetProcAddress(h, "echo");
        return echo != 0 ? 0 : 25;
    });
    c.Expect(fresh == 0, "after replug and rescan: step %d failed", fresh);
    // This process still holds objects on the old node: a new enumeration and
    // connection put them on the new one.
    Enumerate();
    const int h = HandleOfPort(port);
    c.Expect(TqUSB_ConnectToDevice(h) == 1, "reconnect after replug");
    // The rescan keeps the object with its own device.
    TqUSB& object = DeviceHandleList[h - 1].Device;
    c.Expect(object.ConnectToDevice() == 1 && object.m_nDevIndex == SgOfPort(port),
             "rescan after replug connected sg%d, the device is sg%d", object.m_nDevIndex,
             SgOfPort(port));
    c.Expect(TqUSB_ConnectToDevice(h) == 1, "handle %d back on its node", h);
}

int Shell(const std::string& command, std::string* out);

// The tool beside this program (the same word size), for the stories that
// a user of the tool meets.
std::string OwnTool() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "tqusb";
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/tqusb";
}

bool Exists(const char* file) {
    return access(file, F_OK) == 0;
}

// ---- transfers cut by an unplug or a time-out ----
// What a program and the tool get when the device goes away in the middle
// of their transfers, or a transfer outlives its time-out: failures, and
// every result that reads as success holds exactly the device's bytes. The
// device on port 1; 64 KiB transfers from 8 MiB on.
constexpr int kCutPort = 1;
constexpr uint32_t kChunk = 0x10000, kBase = 0x00800000;
// The rounds that a cut writer saw succeed, one a line, for the check after
// the replug.
const char kWritesDone[] = "/tmp/unplug-writes";
// Where the tool's cut reads write to.
const char kToolFile[] = "/tmp/unplug-tool.bin";

// The device on the cut port is back within 20 s of its replug.
bool CutPortBack() {
    return WaitFor(20000, [] { return DeviceReady(kCutPort); });
}

// A reader cut by an unplug: every read that returns 1 must hold the
// pattern. False when the device does not connect for the pattern write.
bool UnplugMidRead(Check& c) {
    std::vector<uint8_t> pattern(kChunk);
    Fill(&pattern, 4242);
    {
        Enumerate();
        const int h = HandleOfPort(kCutPort);
        if (!c.Expect(h != 0 && TqUSB_ConnectToDevice(h) == 1, "connect")) return false;
        c.Expect(TqUSB_MemoryWrite(h, kBase, kChunk, pattern.data()) == 1, "pattern write");
    }
    pid_t pid;
    InChild(
        [&] {
            Enumerate();
            const int h = HandleOfPort(kCutPort);
            if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 10;
            std::vector<uint8_t> buf(kChunk);
            int reads = 0;
            for (;;) {
                std::fill(buf.begin(), buf.end(), 0xEE);
                if (TqUSB_MemoryRead(h, kBase, kChunk, buf.data()) != 1) break;
                if (buf != pattern) return 11;  // a success with other bytes
                if (++reads > 100000) return 12;
            }
            return reads > 0 ? 0 : 13;
        },
        &pid);
    usleep(800000);
    c.Expect(DeviceControl(kCutPort, "unplug 1500") == "ok", "unplug refused");
    const int status = tqtest::Reap(pid);
    c.Expect(status == 0, "reader: step %d failed (11: a read returned 1 with other bytes)",
             status);
    c.Expect(CutPortBack(), "device did not come back");
    return true;
}

// A writer cut by an unplug: each round writes its own 64 KiB and, when
// the write returned 1, notes the round in kWritesDone. 0, or the number of
// the step that failed.
int CutWriter() {
    Enumerate();
    const int h = HandleOfPort(kCutPort);
    if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 20;
    std::vector<uint8_t> out(kChunk);
    FILE* done = fopen(kWritesDone, "w");
    if (!done) return 21;
    for (int r = 0; r < 2000; ++r) {
        Fill(&out, 9000 + r);
        if (TqUSB_MemoryWrite(h, kBase + 0x100000 + r * kChunk, kChunk, out.data()) != 1) {
            break;
        }
        fprintf(done, "%d\n", r);
        fflush(done);
    }
    fclose(done);
    return 0;
}

// After the replug every round that returned 1 must be in the device's
// memory.
void UnplugMidWrite(Check& c) {
    pid_t pid;
    InChild(CutWriter, &pid);
    usleep(800000);
    c.Expect(DeviceControl(kCutPort, "unplug 1500") == "ok", "unplug refused");
    const int status = tqtest::Reap(pid);
    c.Expect(status == 0, "writer: step %d failed", status);
    c.Expect(CutPortBack(), "device did not come back");
    int rounds = 0, missing = 0;
    {
        Enumerate();
        const int h = HandleOfPort(kCutPort);
        c.Expect(h != 0 && TqUSB_ConnectToDevice(h) == 1, "connect after the replug");
        FILE* done = fopen(kWritesDone, "r");
        int r;
        std::vector<uint8_t> want(kChunk), got(kChunk);
        while (done && fscanf(done, "%d", &r) == 1) {
            Fill(&want, 9000 + r);
            ++rounds;
            if (TqUSB_MemoryRead(h, kBase + 0x100000 + r * kChunk, kChunk, got.data()) != 1 ||
                got != want) {
                ++missing;
            }
        }
        if (done) fclose(done);
        unlink(kWritesDone);
    }
    c.Expect(rounds > 0, "no write succeeded before the unplug");
    c.Expect(missing == 0, "%d of %d writes that returned 1 are not in the device", missing,
             rounds);
    Note("unplug mid-write: %d writes of 64 KiB reported done, all in the device", rounds);
}

// The tool: a read to a file that the unplug cuts short fails and leaves no
// file.
void ToolUnplugMidRead(Check& c) {
    const std::string tool = OwnTool();
    const std::string dev = " -d sg" + std::to_string(SgOfPort(kCutPort));
    const char* file = kToolFile;
    unlink(file);
    const long long commands0 = Stat(kCutPort, "commands");
    fflush(stdout);
    FILE* p = popen((tool + dev + " read 0 32M -o " + file + " 2>&1").c_str(), "r");
    c.Expect(WaitFor(10000, [&] { return Stat(kCutPort, "commands") > commands0 + 20; }),
             "the tool's read did not start");
    c.Expect(DeviceControl(kCutPort, "unplug 1500") == "ok", "unplug refused");
    std::string out;
    char chunk[256];
    size_t n;
    while (p && (n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    const int st = p ? pclose(p) : -1;
    const int tool_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    c.Expect(tool_status != 0, "the tool's cut read exited 0");
    c.Expect(!Exists(file), "the tool's cut read left %s behind", file);
    Note("unplug mid-read, tool: exit %d: %.100s", tool_status, out.c_str());
    c.Expect(CutPortBack(), "device did not come back");
}

// The tool: a read that outlives its time-out fails and leaves no file.
void ToolTimedOutRead(Check& c) {
    const char* file = kToolFile;
    c.Expect(DeviceControl(kCutPort, "fault delay=12000000 on=memread count=1") == "ok",
             "fault refused");
    char args[96];
    snprintf(args, sizeof args, " -d sg%d --timeout 2 read 0x%x 64K -o %s", SgOfPort(kCutPort),
             kBase, file);
    std::string out;
    const int timed = Shell(OwnTool() + args, &out);
    c.Expect(timed != 0, "the tool's timed-out read exited 0");
    c.Expect(!Exists(file), "the tool's timed-out read left %s behind", file);
    Note("timed-out read, tool: exit %d: %.100s", timed, out.c_str());
    DeviceControl(kCutPort, "clear");
}

void UnplugIo() {
    Check c("lib.unplug_io");
    if (!UnplugMidRead(c)) return;
    UnplugMidWrite(c);
    ToolUnplugMidRead(c);
    ToolTimedOutRead(c);
}

// Starts a device program on port 3 with a scenario file; its pid.
pid_t StartScenarioDevice(const char* name, const char* scenario, int sg) {
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string file = std::string("/tqvm/scenarios/") + scenario;
        const std::string index = std::to_string(sg);
        const std::string log = std::string("/tmp/") + name + ".log";
        if (!freopen(log.c_str(), "w", stderr)) _exit(126);
        execlp("tqvm-device", "tqvm-device", "--name", name, "--udc", "dummy_udc.3", "--scenario",
               file.c_str(), "--sg", index.c_str(), "--control", "/run/tqvm/tq3.sock", nullptr);
        _exit(127);
    }
    return pid;
}

void StopScenarioDevice(pid_t pid) {
    DeviceControl(3, "unplug forever");
    WaitFor(5000, [] { return SgOfPort(3) < 0; });
    kill(pid, SIGTERM);
    tqtest::Reap(pid);
}

// Starts the scenario device of StartScenarioDevice and waits until it
// answers; its pid, or 0 (the check failed, the program is gone) when it
// does not come up.
pid_t ScenarioDeviceUp(Check& c, const char* name, const char* scenario, int sg) {
    const pid_t pid = StartScenarioDevice(name, scenario, sg);
    if (c.Expect(WaitFor(15000, [] { return DeviceReady(3); }), "%s device absent", scenario)) {
        return pid;
    }
    kill(pid, SIGTERM);
    tqtest::Reap(pid);
    return 0;
}

// The services of one process on busy.scn's device: the lookup clears the
// stale lock, the first call is kept busy 2 s, a vendor get works 200 ms.
// 0, or the number of the step that failed.
int BusyServices() {
    Enumerate();
    const int h = HandleOfPort(3);
    if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 10;
    const unsigned echo = TqUSB_GetProcAddress(h, "echo");  // clears the stale lock
    if (echo == 0) return 11;
    uint8_t buf[16] = {1, 2, 3};
    uint64_t t0 = NowUs();
    if (TqUSB_Call(h, echo, buf, sizeof buf) != 1 || buf[2] != 3) return 12;
    if (NowUs() - t0 < 2000000) return 13;  // the busy fault of the first call
    uint8_t data[32] = {9, 8, 7}, got[32] = {};
    if (TqUSB_VenderCmd_SetData(h, 0x44, data, sizeof data) != 1) return 14;
    t0 = NowUs();
    if (TqUSB_VenderCmd_GetData(h, 0x44, got, sizeof got) != 1) return 15;
    if (NowUs() - t0 < 200000) return 16;  // vendor get work
    if (memcmp(got, data, sizeof got) != 0) return 17;
    return 0;
}

// busy.scn: lock held from the start by a gone holder; vendor get work
// 200 ms, set work 50 ms; the first call keeps it busy 2 s. Then refused
// locks, switched on at run time. False when the device does not come up.
bool BusyScenario(Check& c) {
    const pid_t pid = ScenarioDeviceUp(c, "sbusy", "busy.scn", 0);
    if (pid == 0) return false;
    c.Expect(Stat(3, "lock_held") == 1, "the scenario's stale lock is not held");
    const int status = InChild(BusyServices);
    c.Expect(status == 0, "busy.scn: step %d failed", status);
    c.Expect(Stat(3, "lock_held") == 0, "lock held after the services");
    // Refused locks, switched on at run time: the open retries.
    const long long refused0 = Stat(3, "locks_refused");
    c.Expect(DeviceControl(3, "fault refuse_lock=5 on=lock count=1") == "ok", "fault refused");
    const int again = InChild([] {
        Enumerate();
        const int h = HandleOfPort(3);
        if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 20;
        return TqUSB_GetProcAddress(h, "sum") != 0 ? 0 : 21;
    });
    c.Expect(again == 0, "refused locks: step %d failed", again);
    c.Expect(Stat(3, "locks_refused") - refused0 == 5, "%lld locks refused, expected 5",
             Stat(3, "locks_refused") - refused0);
    StopScenarioDevice(pid);
    return true;
}

// Memory reads of one process on unplug.scn's device until they fail; 0
// when at least the ten that the scenario serves were done, else 30 or 31.
int ReadsUntilScenarioUnplug() {
    Enumerate();
    const int h = HandleOfPort(3);
    if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 30;
    uint8_t buf[256];
    int reads = 0;
    while (reads < 5000 && TqUSB_MemoryRead(h, 0, sizeof buf, buf) == 1) ++reads;
    // Ten reads are served; the device leaves with the eleventh
    // unanswered. Requests that reach the node while the kernel
    // takes the device down complete with a host status and read as
    // done, and when the device is back before usb-storage's port
    // reset gives up, the kernel keeps the node: the reads go on.
    printf("TQVM NOTE unplug.scn: %d memory reads reported done%s\n", reads,
           reads == 5000 ? " (the node survived the unplug)" : " before the failure");
    return reads >= 10 ? 0 : 31;
}

// unplug.scn, its device sg3: gone after ten memory reads, back after
// 500 ms, and then serving a fresh process.
void UnplugScenario(Check& c) {
    const pid_t pid = ScenarioDeviceUp(c, "sunplug", "unplug.scn", 3);
    if (pid == 0) return;
    const int status = InChild(ReadsUntilScenarioUnplug);
    c.Expect(status == 0, "unplug.scn: step %d failed", status);
    c.Expect(WaitFor(15000, [] { return DeviceReady(3); }), "unplug.scn device not back");
    c.Expect(Stat(3, "enables") >= 2, "the device never left its port: %s",
             DeviceControl(3, "stats").c_str());

    const int fresh = InChild([] {
        Enumerate();
        const int h = HandleOfPort(3);
        uint8_t buf[256];
        return h != 0 && TqUSB_ConnectToDevice(h) == 1 &&
                       TqUSB_MemoryRead(h, 0, sizeof buf, buf) == 1
                   ? 0
                   : 40;
    });
    c.Expect(fresh == 0, "the device that came back does not serve");
    StopScenarioDevice(pid);
}

// The simulator's scenario files served over USB: busy device work, a lock
// left held by a holder that is gone, refused locks, and an unplug after a
// number of commands with the return of the device.
void ScenarioFiles() {
    Check c("lib.scenario_files");
    if (BusyScenario(c)) UnplugScenario(c);
}

// ---- programs of both word sizes on the 64-bit kernel ----

// The directory of the other word size's programs (/tqvm/bin32 or
// /tqvm/bin64), or null on the 32-bit kernel.
const char* OtherBin() {
    const char* dir = getenv("TQVM_OTHER_BIN");
    return dir && *dir ? dir : nullptr;
}

// Runs a shell command; its exit status and, in *out, what it printed.
int Shell(const std::string& command, std::string* out) {
    fflush(stdout);
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    out->clear();
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out->append(chunk, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

// True when FILE holds exactly the n bytes at p.
bool FileIs(const char* file, const uint8_t* p, size_t n) {
    std::vector<uint8_t> got(n + 1);
    FILE* f = fopen(file, "rb");
    if (!f) return false;
    const size_t len = fread(got.data(), 1, got.size(), f);
    fclose(f);
    unlink(file);
    return len == n && memcmp(got.data(), p, n) == 0;
}

// The semaphore value of handle h, read from its file (the host's record:
// the 32-bit glibc sem_t first, in both builds), or -1.
int EventValueOf(int h) {
    if (h <= 0 || DeviceHandleList[h - 1].Device.m_szEventName[0] == '\0') return -1;
    char path[96];
    tqhost::EventRecord record;
    if (!tqhost::EventPath(DeviceHandleList[h - 1].Device.m_szEventName, path, sizeof(path)) ||
        !tqhost::ReadEventFile(path, &record)) {
        return -1;
    }
    return static_cast<int>(tqhost::EventCount(record.nValue));
}

// The tool of the other word size against the device that this program
// holds: memory goes past the service this program's child runs, a service
// of the tool waits for it and then gets its own result, and the holder's
// next service works.
void OtherTool() {
    Check c("lib.other_tool");
    const std::string tool = std::string(OtherBin()) + "/tqusb";
    Enumerate();
    const int h = HandleOfPort(0);
    if (!c.Expect(h != 0 && TqUSB_ConnectToDevice(h) == 1, "connect")) return;
    const std::string dev = " -d sg" + std::to_string(SgOfPort(0));
    uint8_t mine[64];
    for (int i = 0; i < 64; ++i) mine[i] = static_cast<uint8_t>(0x3C ^ (i * 7));
    c.Expect(TqUSB_MemoryWrite(h, 0x7100, sizeof mine, mine) == 1, "write");
    std::string out;
    int st = Shell(tool + dev + " read 0x7100 64 -o /tmp/other-read.bin", &out);
    c.Expect(st == 0 && FileIs("/tmp/other-read.bin", mine, sizeof mine),
             "tool read while idle: status %d, '%.60s'", st, out.c_str());
    const long long overlapping0 = Stat(0, "overlapping");

    // The holder's child runs a 3 s service.
    pid_t holder;
    InChild(
        [h] {
            const unsigned nap = TqUSB_GetProcAddress(h, "sleep");
            uint8_t arg[4] = {0xC0, 0xC6, 0x2D, 0x00};  // 3 s
            return nap != 0 && TqUSB_Call(h, nap, arg, sizeof arg) == 1 ? 0 : 1;
        },
        &holder);
    c.Expect(WaitFor(5000, [] { return Stat(0, "lock_held") == 1; }), "the holder took no lock");
    const uint64_t t0 = NowUs();
    st = Shell(tool + dev + " read 0x7100 64 -o /tmp/other-read.bin", &out);
    const double read_s = (NowUs() - t0) / 1e6;
    c.Expect(st == 0 && FileIs("/tmp/other-read.bin", mine, sizeof mine),
             "tool read during the service: status %d, '%.60s'", st, out.c_str());
    c.Expect(Stat(0, "lock_held") == 1, "the service ended before the tool's memory read did");
    st = Shell(tool + dev + " write 0x7200 0a 1b 2c 3d 4e", &out);
    c.Expect(st == 0, "tool write during the service: status %d, '%.60s'", st, out.c_str());
    uint8_t back[5] = {};
    c.Expect(
        TqUSB_MemoryRead(h, 0x7200, sizeof back, back) == 1 && Hex(back, 5) == "0a 1b 2c 3d 4e",
        "the holder reads %s", Hex(back, 5).c_str());
    st = Shell(tool + dev + " call sum 01000000 02000000 03000000 --hex", &out);
    const double call_s = (NowUs() - t0) / 1e6;
    c.Expect(st == 0 && out.find("06 00 00 00") != std::string::npos,
             "tool call after the service: status %d, '%.60s'", st, out.c_str());
    const int held = tqtest::Reap(holder);
    c.Expect(held == 0, "the holder's service ended with %d", held);
    c.Expect(call_s > 1.5, "the tool's service did not wait for the holder's (%.1f s)", call_s);
    Note(
        "other-size tool: memory read in %.2f s during the holder's service, its call done after "
        "%.1f s",
        read_s, call_s);
    uint8_t words[8] = {5, 0, 0, 0, 6, 0, 0, 0};
    const unsigned sum = TqUSB_GetProcAddress(h, "sum");
    c.Expect(sum != 0 && TqUSB_Call(h, sum, words, sizeof words) == 1 && Le32(words) == 11,
             "the holder's next service gave %u", Le32(words));
    c.Expect(Stat(0, "overlapping") == overlapping0, "the device saw overlapping services");
    Note("other-size tool: semaphore %s at %d as this program reads it",
         DeviceHandleList[h - 1].Device.m_szEventName, EventValueOf(h));
}

// One worker of the mixed scenario: services and memory on the device on
// port 0, each checked against what this worker alone sent. Exit status 0,
// or the step that failed.
int MixedWorker(int id, int rounds) {
    Enumerate();
    const int h = HandleOfPort(0);
    if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 10;
    const unsigned echo = TqUSB_GetProcAddress(h, "echo");
    const unsigned sum = TqUSB_GetProcAddress(h, "sum");
    if (echo == 0 || sum == 0) return 11;
    const uint32_t region = 0x00400000 + static_cast<uint32_t>(id) * 0x10000;
    for (int r = 0; r < rounds; ++r) {
        std::vector<uint8_t> buf(256 + 64 * id), orig;
        Fill(&buf, 7919 * id + r);
        orig = buf;
        if (TqUSB_Call(h, echo, buf.data(), buf.size()) != 1) return 12;
        if (buf != orig) return 13;
        uint8_t words[8] = {static_cast<uint8_t>(id), 0, 0, 0, static_cast<uint8_t>(r), 0, 0, 0};
        if (TqUSB_Call(h, sum, words, sizeof words) != 1) return 14;
        if (Le32(words) != static_cast<uint32_t>(id + r)) return 15;
        std::vector<uint8_t> set(48 + id), got(48 + id, 0);
        Fill(&set, 104729 * id + r);
        const uint8_t code = static_cast<uint8_t>(0x60 + id);
        if (TqUSB_VenderCmd_SetData(h, code, set.data(), set.size()) != 1) return 16;
        if (TqUSB_VenderCmd_GetData(h, code, got.data(), got.size()) != 1) return 17;
        if (got != set) return 18;
        // Memory bypasses the services.
        std::vector<uint8_t> out(4096 + 3 * id), in(4096 + 3 * id, 0);
        Fill(&out, 15485863u * id + r);
        if (TqUSB_MemoryWrite(h, region + r, out.size(), out.data()) != 1) return 19;
        if (TqUSB_MemoryRead(h, region + r, in.size(), in.data()) != 1) return 20;
        if (in != out) return 21;
    }
    return 0;
}

// Samples the semaphore value as this process's library reads it until its
// standard input ends, then once more with the device idle; writes
// "max final" to FILE.
int SemaphoreReader(const char* file) {
    Enumerate();
    const int h = HandleOfPort(0);
    if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 10;
    int max = EventValueOf(h);
    char ch;
    fcntl(0, F_SETFL, O_NONBLOCK);
    for (;;) {
        const ssize_t n = read(0, &ch, 1);
        if (n == 0) break;
        max = std::max(max, EventValueOf(h));
        usleep(20000);
    }
    usleep(300000);
    const int final_value = EventValueOf(h);
    FILE* f = fopen(file, "w");
    if (!f) return 11;
    fprintf(f, "%d %d\n", max, final_value);
    fclose(f);
    return 0;
}

// Waits at most `ms` for a child; its exit status, or -1 when it had to be
// killed.
int WaitChildFor(pid_t pid, unsigned ms) {
    int status = 0;
    if (WaitFor(ms, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Starts PROGRAM ARGS... as a child, its standard input from `in` (-1: as ours).
pid_t Spawn(const std::vector<std::string>& argv, int in = -1) {
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (in >= 0) dup2(in, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// 32-bit and 64-bit processes at once on one device: services and memory,
// one of them killed in the middle of a service. No two services overlap on
// the device, every worker gets its own results, and the semaphore value,
// as a 32-bit and a 64-bit process read it, never goes above 1 and is 1
// when the device is idle again.
void Mixed() {
    Check c("lib.mixed");
    const std::string bins[2] = {"/tqvm/bin32/tqvm-lib", "/tqvm/bin64/tqvm-lib"};
    const long long overlapping0 = Stat(0, "overlapping");
    const long long violations0 = Stat(0, "violations");
    int pipefd[2];
    // Close-on-exec: only the readers' standard input keeps the read end,
    // and only this process the write end, so the readers see its close.
    if (!c.Expect(pipe2(pipefd, O_CLOEXEC) == 0, "pipe")) return;
    pid_t readers[2];
    for (int w = 0; w < 2; ++w) {
        readers[w] =
            Spawn({bins[w], "--semaphore-reader", "/tmp/semvalue." + std::to_string(w)}, pipefd[0]);
    }
    close(pipefd[0]);
    usleep(500000);
    // The victim, a 32-bit process, takes the service first and is killed
    // in the middle of it while the workers wait.
    const pid_t victim = Spawn({bins[0], "--sleeper"});
    c.Expect(WaitFor(10000, [] { return Stat(0, "lock_held") == 1; }), "the victim took no lock");
    const int kWorkers = 8, kRounds = 12;
    std::vector<pid_t> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.push_back(
            Spawn({bins[i % 2], "--worker", std::to_string(i + 1), std::to_string(kRounds)}));
    }
    usleep(800000);
    kill(victim, SIGKILL);
    tqtest::Reap(victim);
    const uint64_t t0 = NowUs();
    for (int i = 0; i < kWorkers; ++i) {
        const int status = WaitChildFor(workers[i], 180000);
        c.Expect(status == 0, "%d-bit worker %d ended with %d", i % 2 ? 64 : 32, i + 1, status);
    }
    Note("mixed: %d workers of both word sizes done %.1f s after the kill", kWorkers,
         (NowUs() - t0) / 1e6);
    close(pipefd[1]);
    for (int w = 0; w < 2; ++w) {
        const int status = WaitChildFor(readers[w], 10000);
        int max = -1, final_value = -1;
        FILE* f = fopen(("/tmp/semvalue." + std::to_string(w)).c_str(), "r");
        if (f) {
            if (fscanf(f, "%d %d", &max, &final_value) != 2) max = final_value = -1;
            fclose(f);
        }
        Note("mixed: the %d-bit reader saw the semaphore at most %d, at the end %d", w ? 64 : 32,
             max, final_value);
        c.Expect(status == 0 && max <= 1 && final_value == 1,
                 "%d-bit reader: status %d, semaphore at most %d, at the end %d", w ? 64 : 32,
                 status, max, final_value);
    }
    c.Expect(Stat(0, "overlapping") == overlapping0, "%lld overlapping services",
             Stat(0, "overlapping") - overlapping0);
    c.Expect(Stat(0, "violations") == violations0, "protocol violations");
    c.Expect(Stat(0, "lock_held") == 0, "device lock still held");
}

// The victim of the mixed scenario: a 2 s service, killed while it runs.
int Sleeper() {
    Enumerate();
    const int h = HandleOfPort(0);
    if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 10;
    const unsigned nap = TqUSB_GetProcAddress(h, "sleep");
    for (;;) {
        uint8_t arg[4] = {0x80, 0x84, 0x1E, 0x00};  // 2 s
        if (TqUSB_Call(h, nap, arg, sizeof arg) != 1) return 11;
    }
}

}  // namespace

// tqvm-lib [TEST...]: the named tests, or all.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--worker" && argc == 4) return MixedWorker(atoi(argv[2]), atoi(argv[3]));
    if (mode == "--semaphore-reader" && argc == 3) return SemaphoreReader(argv[2]);
    if (mode == "--sleeper") return Sleeper();
    const std::vector<std::string> only(argv + 1, argv + argc);
    std::vector<std::pair<const char*, void (*)()>> tests = {
        {"enumeration", Enumeration},
        {"connection", Connection},
        {"memory", Memory},
        {"procedures", Procedures},
        {"vendor", Vendor},
        {"processes", Processes},
        {"killed", Killed},
        {"time_out", TimeOut},
        {"unplug", Unplug},
        {"unplug_io", UnplugIo},
        {"scenario_files", ScenarioFiles},
    };
    // On the 64-bit kernel, beside the programs of the other word size.
    if (OtherBin()) tests.push_back({"other_tool", OtherTool});
    // Run only when named.
    const std::vector<std::pair<const char*, void (*)()>> named = {{"mixed", Mixed}};
    for (const auto& t : named) {
        if (std::find(only.begin(), only.end(), t.first) != only.end()) tests.push_back(t);
    }
    for (const auto& t : tests) {
        if (!only.empty() && std::find(only.begin(), only.end(), t.first) == only.end()) continue;
        const uint64_t t0 = NowUs();
        t.second();
        fprintf(stderr, "  lib.%s: %.1f s\n", t.first, (NowUs() - t0) / 1e6);
    }
    for (const std::string& name : only) {
        if (std::none_of(tests.begin(), tests.end(),
                         [&](const auto& t) { return name == t.first; })) {
            Fail("lib", "no test named '%s'", name.c_str());
        }
    }
    for (int port : {0, 1}) printf("device tq%d: %s\n", port, DeviceControl(port, "stats").c_str());
    return FailCount() == 0 ? 0 : 1;
}
