// SPDX-License-Identifier: MIT
// tqvm-raw: the device program proven through the real usb-storage, SCSI
// and sg drivers with plain SG_IO, before and apart from the library: tag
// query, service lock commands, memory round trips, and how the drivers
// report a CHECK CONDITION, a short delivery, a transport phase error, a
// command that outlives its time-out and a device that goes away.
//
// Ports: 0 and 1 carry the device program, 2 the kernel's own mass-storage
// function (a device of another kind).
#include <sys/wait.h>

#include <vector>

#include "vmtest.h"

using namespace tqvm;

namespace {

// The same 16 bytes go out for every tag query, whatever length the host gives its data phase.
// PhaseError depends on that: it sends them with a 2-byte phase while the device still has 4 bytes
// to deliver.
constexpr uint8_t kTagCdb[16] = {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0};

// The caller's buffer is cleared first, so a query that brings nothing back cannot pass IsTqmb on
// an older tag. The clearing does not reach the driver's own buffer, which is what StaleBuffer
// shows.
SgResult TagQuery(int fd, uint8_t tag[4], unsigned timeout_ms = 15000) {
    memset(tag, 0, 4);
    return SgIo(fd, kTagCdb, 16, SG_DXFER_FROM_DEV, tag, 4, timeout_ms);
}

bool IsTqmb(const uint8_t tag[4]) {
    return memcmp(tag, "TQMB", 4) == 0;
}

// Returns byte 8 of the 16-byte status block, but only when the block's own size field says 16;
// otherwise 0xEE. A block left at its zeros has size 0 and so gives 0xEE.
uint8_t ServiceQuery(int fd, uint8_t command, SgResult* out = nullptr) {
    uint8_t cdb[16], status[16] = {};
    VendorCdb(cdb, 0xC5, 0, 16, 0xFF, command);
    SgResult r = SgIo(fd, cdb, 16, SG_DXFER_FROM_DEV, status, 16);
    if (out) *out = r;
    // Little-endian: 10 00 00 00 gives 16. The top byte is widened to unsigned before the shift,
    // since a value of 0x80 or more would not fit a signed int.
    uint32_t size = status[0] | status[1] << 8 | status[2] << 16 | uint32_t{status[3]} << 24;
    return size == 16 ? status[8] : 0xEE;
}

// The opcode and the sg transfer direction both follow `write` and must agree. True needs a good
// ioctl, SCSI status, host status and driver status; resid is not part of it, so a caller who
// cares about a short transfer checks out->hdr.resid. `out` is filled on failure too and must not
// be null.
bool MemIo(int fd, bool write, uint32_t address, uint8_t* data, uint32_t length, SgResult* out) {
    uint8_t cdb[16];
    VendorCdb(cdb, write ? 0xC4 : 0xC3, address, length, 0, 0);
    *out = SgIo(fd, cdb, 16, write ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV, data, length);
    return out->ret == 0 && out->hdr.status == 0 && out->hdr.host_status == 0 &&
           out->hdr.driver_status == 0;
}

// Read-write, because the sg driver restricts the commands a read-only descriptor may send. The
// caller closes the descriptor; a negative result leaves the reason in errno.
int OpenSg(int sg) {
    return open(SgPath(sg).c_str(), O_RDWR);
}

void Enumeration() {
    Check c("raw.enumeration");
    const std::vector<int> nodes = SgIndexes();
    c.Expect(nodes.size() == 3, "%zu sg nodes, expected 3", nodes.size());
    int supported = 0, foreign = 0;
    for (int sg : nodes) {
        const int fd = OpenSg(sg);
        // A node that does not open is skipped, so it is missing from the counts checked at the
        // end as well.
        if (!c.Expect(fd >= 0, "open sg%d: %s", sg, strerror(errno))) continue;
        int version = 0;
        // 30000 stands for sg 3.0.0, the first version with the SG_IO interface used here.
        c.Expect(ioctl(fd, SG_GET_VERSION_NUM, &version) == 0 && version >= 30000,
                 "sg%d version %d", sg, version);
        if (sg == nodes.front()) Note("SG_GET_VERSION_NUM answers %d", version);
        uint8_t tag[4];
        const SgResult r = TagQuery(fd, tag);
        const int port = PortOfSg(sg);
        if (port == 2) {
            ++foreign;
            c.Expect(!IsTqmb(tag), "the kernel's mass-storage function answered the tag");
            Note("tag query to the kernel's mass-storage function: %s", r.Describe().c_str());
            // The first answer is only noted: a pending unit attention can take the place of the
            // real reply, and it is reported once. The second answer is the one judged.
            const SgResult again = TagQuery(fd, tag);
            Note("second tag query to it: %s", again.Describe().c_str());
            // Status 0x02 is CHECK CONDITION. In fixed-format sense data the key is the low half
            // of byte 2, hence the mask; key 0x05 is ILLEGAL REQUEST.
            c.Expect(again.ret == 0 && again.hdr.status == 0x02 && (again.sense[2] & 0x0F) == 0x05,
                     "the foreign device did not refuse the vendor command: %s",
                     again.Describe().c_str());
        } else {
            supported += IsTqmb(tag);
            c.Expect(IsTqmb(tag) && r.ret == 0 && r.hdr.status == 0 && r.hdr.resid == 0,
                     "sg%d (port %d): %s", sg, port, r.Describe().c_str());
        }
        close(fd);
    }
    // Three nodes alone prove little; this also demands the split of two that gave the tag and one
    // on port 2.
    c.Expect(supported == 2 && foreign == 1, "%d supported, %d foreign", supported, foreign);
}

// The steps build on each other: the lock must be free on entry, and each query checks the state
// the one before it left. The lock is released at the end because later tests use the same device.
void ServiceLock(int fd) {
    Check c("raw.service_lock");
    c.Expect(ServiceQuery(fd, 0x03) == 0, "lock held at start");
    c.Expect(ServiceQuery(fd, 0x05) != 0, "lock not granted");
    c.Expect(ServiceQuery(fd, 0x03) != 0, "lock not reported held");
    // The same descriptor asks again while it holds the lock and must be refused: the lock does
    // not nest.
    c.Expect(ServiceQuery(fd, 0x05) == 0, "second lock granted");
    c.Expect(ServiceQuery(fd, 0x04) != 0, "device not idle");
    // The answer is not looked at; the state query that follows shows whether the unlock worked.
    ServiceQuery(fd, 0x06);
    c.Expect(ServiceQuery(fd, 0x03) == 0, "lock still held after unlock");
}

void MemoryRoundTrip(int fd) {
    Check c("raw.memory_round_trip");
    // Lengths around packet and chunk boundaries, up to the vendor maximum.
    const uint32_t lengths[] = {4, 8, 508, 512, 516, 4096, 65532, 65536};
    // Each length gets its own region. The step of 0x20000 is twice the longest transfer, so
    // regions never overlap; the eighth starts at 0xF0000 and ends at 0x100000.
    uint32_t address = 0x10000;
    for (uint32_t len : lengths) {
        std::vector<uint8_t> out(len), in(len, 0xAA);
        // The pattern depends on position and length: for 516 bytes it starts 4, 11, 18, for 8
        // bytes 8, 15, 22. Shifted data or data of another length is thus likely to show.
        for (uint32_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(i * 7 + len);
        SgResult r;
        c.Expect(MemIo(fd, true, address, out.data(), len, &r), "write %u: %s", len,
                 r.Describe().c_str());
        c.Expect(MemIo(fd, false, address, in.data(), len, &r), "read %u: %s", len,
                 r.Describe().c_str());
        c.Expect(in == out, "read back of %u bytes differs", len);
        // `r` was overwritten by the read, so this is the read's resid, which MemIo does not
        // judge.
        c.Expect(r.hdr.resid == 0, "resid %d after a full read", r.hdr.resid);
        address += 0x20000;
    }
}

// What the drivers report when the device answers CHECK CONDITION.
void CheckCondition(int fd) {
    Check c("raw.check_condition");
    uint8_t cdb[16], buf[8];
    VendorCdb(cdb, 0xC3, 0x1002, 8, 0, 0);  // address not a multiple of 4
    memset(buf, 0x5A, sizeof buf);
    const SgResult r = SgIo(fd, cdb, 16, SG_DXFER_FROM_DEV, buf, sizeof buf);
    Note("CHECK CONDITION (misaligned memory read): %s", r.Describe().c_str());
    // SG_IO itself succeeds even when the SCSI command fails; the failure is in the header, which
    // means something only if the ioctl returned 0.
    c.Expect(r.ret == 0, "ioctl failed: %s", strerror(r.err));
    // masked_status is the status byte shifted right by one, so 0x02 appears as 0x01.
    c.Expect(r.hdr.status == 0x02 && r.hdr.masked_status == 0x01, "status 0x%02x", r.hdr.status);
    c.Expect(r.hdr.host_status == 0, "host_status 0x%02x", r.hdr.host_status);
    c.Expect(r.hdr.driver_status == 0x08, "driver_status 0x%02x (expected DRIVER_SENSE)",
             r.hdr.driver_status);
    // 14 bytes of fixed-format sense reach through bytes 12 and 13, the additional sense code and
    // its qualifier.
    c.Expect(r.hdr.sb_len_wr >= 14 && (r.sense[2] & 0x0F) == 0x05, "sense %u bytes, key 0x%x",
             r.hdr.sb_len_wr, r.sense[2] & 0x0F);
    // All 8 requested bytes are left over: the refused read moved no data.
    c.Expect(r.hdr.resid == 8, "resid %d, expected 8", r.hdr.resid);
    uint8_t tag[4];
    TagQuery(fd, tag);
    c.Expect(IsTqmb(tag), "device lost after the failure");
}

// A short delivery by the device: resid and what stands in the buffer.
void ShortDelivery(int fd, int port) {
    Check c("raw.short_delivery");
    // count=1 spends the fault on the first tag query, so the closing query below gets a full
    // answer.
    c.Expect(DeviceControl(port, "fault short=2 on=tag count=1") == "ok", "fault refused");
    uint8_t tag[4];
    memset(tag, 0, sizeof tag);
    const SgResult r = TagQuery(fd, tag);
    Note("short delivery (2 of 4 tag bytes): %s, buffer %02x %02x %02x %02x", r.Describe().c_str(),
         tag[0], tag[1], tag[2], tag[3]);
    // A short delivery is no error at any level; resid is the sole sign of it, 4 requested less 2
    // delivered.
    c.Expect(r.ret == 0 && r.hdr.status == 0 && r.hdr.host_status == 0, "%s", r.Describe().c_str());
    c.Expect(r.hdr.resid == 2, "resid %d, expected 2", r.hdr.resid);
    c.Expect(tag[0] == 'T' && tag[1] == 'Q', "delivered bytes %02x %02x", tag[0], tag[1]);
    c.Expect(TagQuery(fd, tag).ret == 0 && IsTqmb(tag), "device lost after the short delivery");
}

// Bytes the device did not deliver: the sg driver copies its whole buffer
// back, and the node's reserve buffer still holds the data of the previous
// command on the same descriptor (zeros on a fresh descriptor).
void StaleBuffer(int sg, int port) {
    Check c("raw.stale_buffer");
    // The test needs a descriptor of its own, since one that has already carried commands would
    // not start with zeros in its reserve buffer.
    const int fd = OpenSg(sg);
    if (!c.Expect(fd >= 0, "open")) return;
    // Two firings: one for the fresh descriptor, one after the WXYZ transfer. The memory commands
    // between them do not use one up, as the fault is tied to the tag query.
    c.Expect(DeviceControl(port, "fault short=2 on=tag count=2") == "ok", "fault refused");
    uint8_t tag[4];
    SgResult r = TagQuery(fd, tag);
    Note("short delivery on a fresh descriptor: buffer %02x %02x %02x %02x", tag[0], tag[1], tag[2],
         tag[3]);
    c.Expect(r.hdr.resid == 2 && tag[0] == 'T' && tag[1] == 'Q' && tag[2] == 0 && tag[3] == 0,
             "fresh descriptor: %s, buffer %02x %02x %02x %02x", r.Describe().c_str(), tag[0],
             tag[1], tag[2], tag[3]);
    uint8_t word[4] = {'W', 'X', 'Y', 'Z'};
    SgResult w;
    MemIo(fd, true, 0x7000, word, 4, &w);
    uint8_t back[4] = {};
    MemIo(fd, false, 0x7000, back, 4, &w);
    // The two delivered bytes replace W and X in the driver's buffer, and Y and Z stay behind
    // them, so the caller receives TQYZ.
    r = TagQuery(fd, tag);
    Note("short delivery after a read of WXYZ on the same descriptor: buffer %02x %02x %02x %02x",
         tag[0], tag[1], tag[2], tag[3]);
    c.Expect(r.hdr.resid == 2 && tag[0] == 'T' && tag[1] == 'Q' && tag[2] == 'Y' && tag[3] == 'Z',
             "after WXYZ: buffer %02x %02x %02x %02x", tag[0], tag[1], tag[2], tag[3]);
    close(fd);
}

// Sends tag queries on `fd` until one fails; the kinds of results in order,
// as "N x host_status 0xHH" or "N x errno E". *last gets the final kind
// (-errno or host_status).
std::string ResultsUntilGone(int fd, int* last_kind, int limit = 2000) {
    std::string seen;
    // -2000 is a starting mark that no result is expected to equal, so the first one opens a new
    // run; run == 0 keeps flush from printing the mark.
    int last = -2000, run = 0;
    auto flush = [&] {
        if (run == 0) return;
        char part[64];
        if (last < 0) {
            snprintf(part, sizeof part, "%s%d x errno %d", seen.empty() ? "" : ", ", run, -last);
        } else {
            snprintf(part, sizeof part, "%s%d x host_status 0x%02x", seen.empty() ? "" : ", ", run,
                     last);
        }
        seen += part;
    };
    uint8_t tag[4];
    for (int sent = 0; sent < limit; ++sent) {
        const SgResult n = TagQuery(fd, tag);
        // The sign tells the two kinds apart: negative for an errno, zero or above for a
        // host_status.
        const int kind = n.ret < 0 ? -n.err : n.hdr.host_status;
        if (kind != last) {
            // flush prints `last` and `run`, so it must come before both are reset.
            flush();
            last = kind;
            run = 0;
        }
        ++run;
        if (n.ret < 0) break;
    }
    // The final run has no change of kind after it to write it out.
    flush();
    *last_kind = last;
    return seen;
}

// A device that goes away while a command is in flight.
void UnplugInFlight(int port) {
    Check c("raw.unplug_in_flight");
    const int sg = SgOfPort(port);
    const int fd = OpenSg(sg);
    if (!c.Expect(fd >= 0, "open sg%d", sg)) return;
    // The delay of 8 s is shorter than the 15 s time-out of TagQuery and longer than the 6 s
    // allowed below, so a quick end can come from neither the late answer nor the time-out.
    c.Expect(DeviceControl(port, "fault delay=8000000 on=tag count=1") == "ok", "fault refused");
    // The parent blocks inside SG_IO, so another process has to pull the device.
    const pid_t pid = fork();
    if (pid == 0) {
        // Half a second lets the parent's query reach the device first.
        usleep(500000);
        DeviceControl(port, "unplug 1500");
        // _exit leaves out the exit handlers and the flush of stdio buffers copied from the
        // parent.
        _exit(0);
    }
    uint8_t tag[4];
    const SgResult r = TagQuery(fd, tag);
    waitpid(pid, nullptr, 0);
    Note("SG_IO in flight when the device is unplugged: %s (%s), after %llu ms",
         r.Describe().c_str(), r.ret < 0 ? strerror(r.err) : "no error",
         static_cast<unsigned long long>(r.elapsed_us / 1000));
    c.Expect(r.ret < 0 || r.hdr.host_status != 0, "the command read as done");
    c.Expect(r.elapsed_us < 6000000, "the request waited %llu ms for a gone device",
             static_cast<unsigned long long>(r.elapsed_us / 1000));
    // Requests sent while the kernel takes the device down, until the node goes.
    int last = 0;
    // `fd` still refers to the old node, so the queries follow its removal and not the device that
    // returns.
    const std::string seen = ResultsUntilGone(fd, &last);
    Note("requests after that, until the node is gone: %s", seen.c_str());
    c.Expect(last == -ENODEV, "the node kept answering");
    close(fd);
    // No plug request is sent: after this kind of unplug the device is expected back by itself.
    c.Expect(WaitFor(10000, [&] { return DeviceReady(port); }), "device did not come back");
    DeviceControl(port, "clear");
}

// An unplug fault: the device leaves with the firing command unanswered.
void UnplugFault(int port) {
    Check c("raw.unplug_fault");
    const int fd = OpenSg(SgOfPort(port));
    if (!c.Expect(fd >= 0, "open")) return;
    // after=3 lets three queries through, and the fourth fires the fault.
    c.Expect(DeviceControl(port, "fault unplug=1500 on=tag after=3 count=1") == "ok",
             "fault refused");
    int last = 0;
    const std::string seen = ResultsUntilGone(fd, &last);
    Note("tag queries with an unplug fault on the fourth: %s", seen.c_str());
    // The text must start with this entry: a fourth good answer would make it "4 x", an early
    // failure a smaller count.
    c.Expect(seen.find("3 x host_status 0x00") == 0, "the first three were not served: %s",
             seen.c_str());
    c.Expect(last == -ENODEV, "the node kept answering");
    close(fd);
    c.Expect(WaitFor(10000, [&] { return DeviceReady(port); }), "device did not come back");
    DeviceControl(port, "clear");
}

// A data phase that conflicts with the command: the host asks for 2 bytes of
// a 4-byte tag. The device answers phase error and the host resets it.
void PhaseError(int fd, int port) {
    Check c("raw.phase_error");
    uint8_t tag[4] = {};
    // SgIo is called directly because TagQuery always asks for 4 bytes.
    const SgResult r = SgIo(fd, kTagCdb, 16, SG_DXFER_FROM_DEV, tag, 2);
    Note("phase error (2-byte data phase for the 4-byte tag): %s", r.Describe().c_str());
    // Either level may carry the error, so a nonzero host status or SCSI status will do, but the
    // ioctl must have completed.
    c.Expect(r.ret == 0 && (r.hdr.host_status != 0 || r.hdr.status != 0),
             "the conflict went unnoticed: %s", r.Describe().c_str());
    const std::string stats = DeviceControl(port, "stats");
    // The counter is not reset here, so earlier phase errors may be in it; hence at least 1.
    c.Expect(StatOf(stats, "phase_errors") >= 1, "device counted no phase error: %s",
             stats.c_str());
    c.Expect(TagQuery(fd, tag).ret == 0 && IsTqmb(tag), "device lost after the phase error");
}

// A command that outlives its time-out, then the recovery.
void TimeOut(int fd, int port) {
    Check c("raw.time_out");
    c.Expect(DeviceControl(port, "fault delay=12000000 on=tag count=1") == "ok", "fault refused");
    uint8_t tag[4];
    // The host gives up at 2 s while the device holds its answer for 12 s.
    const SgResult r = TagQuery(fd, tag, 2000);
    Note("time-out (2 s time-out, 12 s device delay): %s, after %llu ms", r.Describe().c_str(),
         static_cast<unsigned long long>(r.elapsed_us / 1000));
    c.Expect(r.ret == 0, "ioctl failed: %s", strerror(r.err));
    c.Expect(r.hdr.host_status == 0x03, "host_status 0x%02x, expected DID_TIME_OUT",
             r.hdr.host_status);
    // A wait under 10 s shows that the time-out ended the request and not the device's answer at
    // 12 s.
    c.Expect(r.elapsed_us < 10000000, "the request waited %llu ms",
             static_cast<unsigned long long>(r.elapsed_us / 1000));
    const uint64_t t0 = NowUs();
    // The default 15 s is longer than the roughly 10 s that can remain of the device's delay.
    const SgResult again = TagQuery(fd, tag);
    Note("first command after the time-out: %s, after %llu ms", again.Describe().c_str(),
         static_cast<unsigned long long>((NowUs() - t0) / 1000));
    c.Expect(again.ret == 0 && IsTqmb(tag), "no recovery: %s", again.Describe().c_str());
}

// The largest request the drivers pass.
void TransferLimit(int fd) {
    Check c("raw.transfer_limit");
    // Room for the largest request of the loop, 512 blocks of 512 bytes.
    std::vector<uint8_t> buf(256 * 1024);
    uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // READ(10) of the RAM disk
    unsigned largest = 0;
    int err_above = 0;
    for (unsigned blocks = 8; blocks <= 512; blocks *= 2) {
        // READ(10) takes the block count big-endian in bytes 7 and 8: 256 blocks are 01 00, 8
        // blocks 00 08.
        cdb[7] = static_cast<uint8_t>(blocks >> 8);
        cdb[8] = static_cast<uint8_t>(blocks);
        const SgResult r = SgIo(fd, cdb, 10, SG_DXFER_FROM_DEV, buf.data(), blocks * 512);
        if (r.ret == 0 && r.hdr.status == 0 && r.hdr.host_status == 0) {
            largest = blocks * 512;
        } else {
            // Stays 0 when the ioctl completed but the command failed; an errno here means the
            // request was refused before that.
            err_above = r.ret < 0 ? r.err : 0;
            Note("READ(10) of %u bytes: %s", blocks * 512, r.Describe().c_str());
            break;
        }
    }
    // One more at the 240-sector limit of usb-storage.
    cdb[7] = 0;
    // 240 fits in the low byte, and the high byte is cleared above because the loop may have left
    // it set. The request is 122880 bytes.
    cdb[8] = 240;
    const SgResult r = SgIo(fd, cdb, 10, SG_DXFER_FROM_DEV, buf.data(), 240 * 512);
    Note("largest power-of-two request %u bytes, then errno %d; 240 sectors: %s", largest,
         err_above, r.Describe().c_str());
    // Only 64 KiB is required, the longest transfer of MemoryRoundTrip; anything beyond is noted.
    c.Expect(largest >= 65536, "a 64 KiB request does not pass");
}

// A device that goes away under an open node, and its return.
void Unplug(int port) {
    Check c("raw.unplug");
    const int sg = SgOfPort(port);
    const int fd = OpenSg(sg);
    if (!c.Expect(fd >= 0, "open sg%d", sg)) return;
    // The device stays away until the plug request below, so the checks on the dead node have no
    // race with its return.
    c.Expect(DeviceControl(port, "unplug forever") == "ok", "unplug refused");
    c.Expect(WaitFor(5000, [&] { return SgOfPort(port) < 0; }), "sg node stays");
    uint8_t tag[4];
    const SgResult r = TagQuery(fd, tag);
    Note("SG_IO on an open node after unplug: %s (%s)", r.Describe().c_str(),
         r.ret < 0 ? strerror(r.err) : "no error");
    c.Expect(r.ret < 0 || r.hdr.host_status != 0, "a command to the gone device succeeded");
    // Whether the old path still opens is noted and not judged.
    const int fd2 = OpenSg(sg);
    Note("open of /dev/sg%d after unplug: %s", sg, fd2 < 0 ? strerror(errno) : "succeeded");
    if (fd2 >= 0) close(fd2);
    close(fd);
    c.Expect(DeviceControl(port, "plug") == "ok", "plug refused");
    c.Expect(WaitFor(10000, [&] { return DeviceReady(port); }), "device did not come back");
    // The index is looked up again because the returning device may get another number.
    const int back = SgOfPort(port);
    Note("after replug the device is sg%d (was sg%d)", back, sg);
    const int fd3 = OpenSg(back);
    c.Expect(fd3 >= 0 && TagQuery(fd3, tag).ret == 0 && IsTqmb(tag), "replugged device mute");
    if (fd3 >= 0) close(fd3);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    // With no argument every test runs. A name that matches none runs no test and is not reported
    // as a failure.
    auto want = [&](const char* name) { return only.empty() || only == name; };
    if (want("enumeration")) Enumeration();
    const int port = 0;
    // This one descriptor serves the tests up to the time-out test, so they run in sequence on the
    // same node, and each has to leave the device answering.
    const int fd = OpenSg(SgOfPort(port));
    if (fd < 0) {
        Fail("raw.open", "no node for port %d: %s", port, strerror(errno));
        return 1;
    }
    if (want("service_lock")) ServiceLock(fd);
    if (want("memory")) MemoryRoundTrip(fd);
    if (want("check_condition")) CheckCondition(fd);
    if (want("short")) ShortDelivery(fd, port);
    if (want("transfer_limit")) TransferLimit(fd);
    if (want("phase_error")) PhaseError(fd, port);
    if (want("time_out")) TimeOut(fd, port);
    // Closed before StaleBuffer, which opens a fresh descriptor on the same node.
    close(fd);
    if (want("stale_buffer")) StaleBuffer(SgOfPort(port), port);
    // The unplug tests use port 1, so port 0 keeps its node and its counters for the closing
    // statistics.
    if (want("unplug")) Unplug(1);
    if (want("unplug_in_flight")) UnplugInFlight(1);
    if (want("unplug_fault")) UnplugFault(1);
    const std::string stats0 = DeviceControl(0, "stats");
    printf("device tq0: %s\n", stats0.c_str());
    return FailCount() == 0 ? 0 : 1;
}
