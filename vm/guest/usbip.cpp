// SPDX-License-Identifier: MIT
// tqvm-usbip: link faults of the USB/IP topology, on the application host.
// The devices are attached from the device host (10.77.0.1) through
// vhci-hcd; its relay (TQVM_RELAY) takes back or gives again an export and
// stops or starts usbipd.
//
//   tqvm-usbip [TEST...]   TEST: one of the names below without "faults."
//
// faults.usbipd_killed   usbipd dies on the device host: attached devices
//                        live in the kernels and go on serving, every byte
//                        right; a new attach waits for the daemon's return.
// faults.cut_read        the export is taken back while a process reads:
//                        reads fail from then on, and every read that
//                        reported success holds the device's bytes.
// faults.reattach        export again, attach again: an enumeration and a
//                        connection bring the handle back, memory intact; the
//                        process that saw the cut recovers without restarting.
// faults.cut_service     the export is taken back during a service: the call
//                        fails; after the device is back the next service
//                        gets through within the service open's recovery time.
// faults.link_down       the network goes down for 8 s under a reader with a
//                        3 s time-out: failures, never a wrong success, and
//                        the device serves again once the link is back.
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <vector>

#include "tqusb.h"
#include "vmlib.h"
#include "vmtest.h"

using namespace tqvm;

namespace {

const char kDeviceHost[] = "10.77.0.1";

int Shell(const std::string& command) {
    return system((command + " > /tmp/usbip-cmd.log 2>&1").c_str());
}

// Attaches the export of `port` again and waits until it answers.
bool Attach(int port) {
    const std::string busid = Relay("busid " + std::to_string(port));
    if (busid.empty() || busid == "none") return false;
    bool attached = false;
    for (int i = 0; i < 20 && !attached; ++i) {
        attached = Shell(std::string("usbip attach -r ") + kDeviceHost + " -b " + busid) == 0;
        if (!attached) usleep(250000);
    }
    return attached && WaitFor(20000, [port] { return DeviceReady(port); });
}

constexpr uint32_t kBase = 0x00200000;
constexpr uint32_t kChunk = 65536;
constexpr int kChunks = 16;

// Writes the pattern region of `port` through the library; true when done.
bool WriteRegion(int h) {
    std::vector<uint8_t> data(kChunk);
    for (int i = 0; i < kChunks; ++i) {
        Fill(data.data(), data.size(), static_cast<uint32_t>(i));
        if (TqUSB_MemoryWrite(h, kBase + static_cast<uint32_t>(i) * kChunk, kChunk, data.data()) !=
            1) {
            return false;
        }
    }
    return true;
}

void UsbipdKilled() {
    Check c("faults.usbipd_killed");
    Enumerate();
    const int h = HandleOfPort(1);
    if (!c.Expect(h != 0 && TqUSB_ConnectToDevice(h) == 1, "connect")) return;
    c.Expect(Relay("usbipd stop") == "ok", "usbipd did not stop");
    std::vector<uint8_t> out(kChunk), in(kChunk);
    Fill(out.data(), out.size(), 99);
    c.Expect(TqUSB_MemoryWrite(h, kBase, kChunk, out.data()) == 1 &&
                 TqUSB_MemoryRead(h, kBase, kChunk, in.data()) == 1 && in == out,
             "an attached device stopped serving when usbipd died");
    const unsigned echo = TqUSB_GetProcAddress(h, "echo");
    uint8_t buf[64];
    for (int i = 0; i < 64; ++i) buf[i] = static_cast<uint8_t>(i * 5);
    c.Expect(echo != 0 && TqUSB_Call(h, echo, buf, sizeof buf) == 1 && buf[63] == 63 * 5 % 256,
             "a service failed without usbipd");
    const std::string list = Shell(std::string("usbip list -r ") + kDeviceHost) == 0 ? "up" : "";
    c.Expect(list.empty(), "the device host still answers usbip list without usbipd");
    c.Expect(Relay("usbipd start") == "ok", "usbipd did not start again");
    c.Expect(WaitFor(10000, [] { return Shell(std::string("usbip list -r ") + kDeviceHost) == 0; }),
             "usbip list fails after usbipd is back");
}

// Reads the region chunk by chunk until a read fails; the number of reads
// that reported success with wrong bytes is the exit status (0 = none),
// 100 + step when something else went wrong.
int ReadUntilCut(int port, const char* started) {
    Enumerate();
    const int h = HandleOfPort(port);
    if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 101;
    std::vector<uint8_t> want(kChunk), got(kChunk);
    int wrong = 0, done = 0;
    FILE* f = fopen(started, "w");
    if (f) fclose(f);
    for (int n = 0; n < 20000; ++n) {
        const int i = n % kChunks;
        Fill(want.data(), want.size(), static_cast<uint32_t>(i));
        memset(got.data(), 0xEE, got.size());
        if (TqUSB_MemoryRead(h, kBase + static_cast<uint32_t>(i) * kChunk, kChunk, got.data()) !=
            1) {
            printf("TQVM NOTE cut_read: %d reads done before the first failure, %d wrong\n", done,
                   wrong);
            // The object that saw the failure keeps failing until reconnected.
            if (TqUSB_MemoryRead(h, kBase, 16, got.data()) == 1) return 102;
            return wrong > 99 ? 99 : wrong;
        }
        ++done;
        if (got != want) ++wrong;
    }
    return 103;  // the cut never reached the reader
}

int g_cut_port = 1;

void CutRead() {
    Check c("faults.cut_read");
    Enumerate();
    const int h = HandleOfPort(g_cut_port);
    if (!c.Expect(h != 0 && TqUSB_ConnectToDevice(h) == 1 && WriteRegion(h), "set-up")) return;
    unlink("/tmp/cut-started");
    const pid_t pid = tqtest::Spawn([] { return ReadUntilCut(g_cut_port, "/tmp/cut-started"); });
    WaitFor(10000, [] { return access("/tmp/cut-started", F_OK) == 0; });
    usleep(1500000);
    c.Expect(Relay("unbind " + std::to_string(g_cut_port)) == "ok", "unbind refused");
    const int status = tqtest::Reap(pid);
    c.Expect(
        status == 0,
        status < 100 ? "%d reads reported success with wrong bytes" : "reader failed at step %d",
        status);
}

void Reattach() {
    Check c("faults.reattach");
    const int port = g_cut_port;
    // The process that saw the cut: keeps its objects, and comes back with
    // a new enumeration and connection.
    Enumerate();
    const int old = HandleOfPort(port);
    if (old != 0) TqUSB_ConnectToDevice(old);
    c.Expect(Relay("bind " + std::to_string(port)) == "ok", "export again refused");
    // vhci-hcd frees the port of a connection that broke: attach again.
    c.Expect(Attach(port), "attach again failed");
    c.Expect(DeviceReady(port) && DeviceReady(1 - port), "a device does not answer");
    int result = 0;
    const std::vector<int> handles = Enumerate(&result);
    c.Expect(result == 1 && handles.size() == 2, "enumeration: %d, %zu handles", result,
             handles.size());
    const int h = HandleOfPort(port);
    c.Expect(h != 0 && TqUSB_ConnectToDevice(h) == 1, "connect after re-attach");
    std::vector<uint8_t> want(kChunk), got(kChunk);
    bool same = true;
    for (int i = 0; i < kChunks && h != 0; ++i) {
        Fill(want.data(), want.size(), static_cast<uint32_t>(i));
        same &= TqUSB_MemoryRead(h, kBase + static_cast<uint32_t>(i) * kChunk, kChunk,
                                 got.data()) == 1 &&
                got == want;
    }
    c.Expect(same, "device memory differs after re-attach");
    // The rescan of the object finds its device again.
    if (h != 0) {
        TqUSB& object = DeviceHandleList[h - 1].Device;
        c.Expect(object.ConnectToDevice() == 1 && TqUSB_ConnectToDevice(h) == 1 &&
                     TqUSB_GetProcAddress(h, "echo") != 0,
                 "rescan and service after re-attach");
    }
}

void CutService() {
    Check c("faults.cut_service");
    const int port = 0;
    unlink("/tmp/cut-started");
    const pid_t pid = tqtest::Spawn([port] {
        Enumerate();
        const int h = HandleOfPort(port);
        if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 10;
        const unsigned nap = TqUSB_GetProcAddress(h, "sleep");
        if (nap == 0) return 11;
        FILE* f = fopen("/tmp/cut-started", "w");
        if (f) fclose(f);
        uint8_t arg[4] = {0x80, 0x84, 0x1E, 0x00};  // 2 s
        return TqUSB_Call(h, nap, arg, sizeof arg) == 1 ? 12 : 0;
    });
    const bool locked = WaitFor(10000, [port] { return Stat(port, "lock_held") == 1; });
    usleep(300000);
    c.Expect(locked, "the service never held the device lock");
    c.Expect(Relay("unbind " + std::to_string(port)) == "ok", "unbind refused");
    const int status = tqtest::Reap(pid);
    c.Expect(status == 0, status == 12 ? "the cut call reported success" : "caller step %d",
             status);
    c.Expect(Relay("bind " + std::to_string(port)) == "ok", "export again refused");
    if (!c.Expect(Attach(port), "attach again failed")) return;
    const uint64_t t0 = NowUs();
    const int next = tqtest::Reap(tqtest::Spawn([port] {
        Enumerate();
        const int h = HandleOfPort(port);
        if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 20;
        const unsigned echo = TqUSB_GetProcAddress(h, "echo");
        uint8_t buf[48];
        for (int i = 0; i < 48; ++i) buf[i] = static_cast<uint8_t>(200 - i);
        if (echo == 0 || TqUSB_Call(h, echo, buf, sizeof buf) != 1) return 21;
        for (int i = 0; i < 48; ++i) {
            if (buf[i] != static_cast<uint8_t>(200 - i)) return 22;
        }
        return 0;
    }));
    const double took = (NowUs() - t0) / 1e6;
    Note("cut_service: first services after the device came back took %.1f s", took);
    c.Expect(next == 0, "service after the cut: step %d failed", next);
    // Three idle checks force a semaphore left taken (about 15 s); the
    // minute's rescan must not be what got it through.
    c.Expect(took < 25, "recovery took %.1f s", took);
    c.Expect(Stat(port, "lock_held") == 0, "device lock still held");
}

// The network goes down under a process that reads with a 3 s time-out,
// and comes back after 8 s. The read in flight times out and fails; no read
// reports success with other bytes than the device's; afterwards the
// device serves again (the kernel may have kept it, or dropped it, when it
// is attached anew), its memory intact.
void LinkDown() {
    Check c("faults.link_down");
    const int port = 1;
    Enumerate();
    const int h0 = HandleOfPort(port);
    if (!c.Expect(h0 != 0 && TqUSB_ConnectToDevice(h0) == 1 && WriteRegion(h0), "set-up")) return;
    unlink("/tmp/cut-started");
    const pid_t pid = tqtest::Spawn([port] {
        Enumerate();
        const int h = HandleOfPort(port);
        if (h == 0 || TqUSB_ConnectToDevice(h) != 1) return 101;
        TqUSB_Cfg_DeviceTimeOutSet(h, 3);
        std::vector<uint8_t> want(kChunk), got(kChunk);
        int wrong = 0, failed = 0, done = 0;
        FILE* f = fopen("/tmp/cut-started", "w");
        if (f) fclose(f);
        const uint64_t end = NowUs() + 25000000;
        for (int n = 0; NowUs() < end; ++n) {
            const int i = n % kChunks;
            Fill(want.data(), want.size(), static_cast<uint32_t>(i));
            memset(got.data(), 0xEE, got.size());
            if (TqUSB_MemoryRead(h, kBase + static_cast<uint32_t>(i) * kChunk, kChunk,
                                 got.data()) != 1) {
                ++failed;
                if (failed == 1) {
                    printf("TQVM NOTE link_down: first failure after %d good reads\n", done);
                }
                usleep(200000);
                continue;
            }
            ++done;
            if (got != want) ++wrong;
        }
        printf("TQVM NOTE link_down: %d reads done, %d failed, %d wrong\n", done, failed, wrong);
        if (wrong) return wrong > 99 ? 99 : wrong;
        return failed > 0 ? 0 : 100;
    });
    WaitFor(10000, [] { return access("/tmp/cut-started", F_OK) == 0; });
    usleep(1000000);
    c.Expect(Relay("link cut 8000") == "ok", "link cut refused");
    const int status = tqtest::Reap(pid);
    c.Expect(status == 0,
             status == 100  ? "no read failed while the link was down"
             : status < 100 ? "%d reads reported success with wrong bytes"
                            : "reader failed at step %d",
             status);
    const bool kept = WaitFor(30000, [port] { return DeviceReady(port); });
    if (!kept) c.Expect(Attach(port), "the device did not come back, nor could it be attached");
    Note("link_down: after the link came back the kernel %s the device",
         kept ? "kept" : "had dropped");
    Enumerate();
    const int h = HandleOfPort(port);
    std::vector<uint8_t> want(kChunk), got(kChunk);
    bool same = h != 0 && TqUSB_ConnectToDevice(h) == 1;
    for (int i = 0; i < kChunks && same; ++i) {
        Fill(want.data(), want.size(), static_cast<uint32_t>(i));
        same = TqUSB_MemoryRead(h, kBase + static_cast<uint32_t>(i) * kChunk, kChunk, got.data()) ==
                   1 &&
               got == want;
    }
    c.Expect(same, "the device does not serve its memory after the link came back");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::pair<const char*, void (*)()>> tests = {
        {"usbipd_killed", UsbipdKilled}, {"cut_read", CutRead},   {"reattach", Reattach},
        {"cut_service", CutService},     {"link_down", LinkDown},
    };
    bool ran = false;
    for (const auto& t : tests) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; ++i) wanted |= std::string(argv[i]) == t.first;
        if (!wanted) continue;
        ran = true;
        const uint64_t t0 = NowUs();
        t.second();
        fprintf(stderr, "  faults.%s: %.1f s\n", t.first, (NowUs() - t0) / 1e6);
    }
    if (!ran) Fail("faults", "no test named '%s'", argc > 1 ? argv[1] : "");
    return FailCount() == 0 ? 0 : 1;
}
