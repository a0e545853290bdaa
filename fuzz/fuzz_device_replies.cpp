// SPDX-License-Identifier: MIT
// Fuzz target: the library's handling of what a device answers.
//
// The library sources are compiled into this binary and linked with
// --wrap for open, close, ioctl, fstat, fcntl, scandir, usleep, syscall,
// clock_gettime and realpath. A fake node looks like the sg character
// device of this user and takes every file lock. The device semaphore is
// a fresh memory file, free (value 1) or,
// as the input decides, left taken by a holder that is gone (value 0), so
// that service opens run their recovery: the waits for the semaphore, the
// idle checks, the forced open and the rescan after a minute. Time is
// virtual: a futex wait returns at once and moves the monotonic clock on by
// its time-out, so a minute of waiting costs no time. sysfs shows no USB
// identity (realpath of /sys fails), so the rescan takes the rule for
// devices without a serial. The wrapped ioctl is a fake sg driver: every SG_IO
// request gets its result from the fuzz input (ioctl failure, SCSI status, host and driver status,
// sense length, resid, the number of bytes delivered and the reply bytes themselves, e.g. the Size
// and Result words of a service status). The rest of the input picks the operations: memory reads
// and writes at any address and length, function lookup and call, vendor data, the service bracket,
// liveness test, rescan and enumeration.
//
// Besides ASan and UBSan, the fake driver checks each request against what
// the device accepts (the command block against the header, transfer
// lengths, memory alignment), touches the whole data buffer and sense
// buffer so that a buffer shorter than the header says is caught, and the
// memory operations check the bytes they moved whenever every reply of the
// operation was complete: device memory reads as a fixed pattern, a read
// must deliver it, a write must send the caller's bytes and the pattern
// around them.
//
// When the input runs out, every further request fails, which clears the
// object's link latch and ends every polling loop of the library.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/futex.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "fuzz_wrap.h"
#include "tqusb.h"

extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __real_close(int fd);
extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" long __real_syscall(long number, ...);
extern "C" int __real_clock_gettime(clockid_t clock, struct timespec* now);
extern "C" char* __real_realpath(const char* path, char* resolved);
extern "C" int __real_fstat(int fd, struct stat* st);
extern "C" int __real_fcntl(int fd, int cmd, ...);

namespace {

constexpr int kFakeFdBase = 5000;  // descriptors of the fake /dev/sgN nodes
constexpr uint32_t kMaxData = 0x10000;

FuzzedDataProvider* g_input = nullptr;
int g_nOpenNodes = 0;
bool g_bShort = false;                    // a reply of the current operation was incomplete
bool g_bEventTaken = false;               // the semaphore was created taken
int g_nEventFd = -1;                      // the memory file of the last semaphore opened
long long g_nMonotonicNs = 1000000000LL;  // the virtual monotonic clock

// What the current memory operation expects the device to see.
struct MemoryExpectation {
    bool active = false;
    uint32_t address = 0;
    uint32_t length = 0;
    const uint8_t* source = nullptr;  // Write: the caller's bytes
    bool bad = false;
};
MemoryExpectation g_expect;

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "fuzz_device_replies: %s\n", what);
    abort();
}

void Check(bool ok, const char* what) {
    if (!ok) {
        Fail(what);
    }
}

// Device memory: a fixed pattern of the address.
uint8_t Pattern(uint32_t address) {
    return static_cast<uint8_t>((address * 2654435761u) >> 24);
}

uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void CheckRequest(const sg_io_hdr_t* io) {
    Check(io->interface_id == 'S', "interface_id");
    Check(io->cmd_len == 16 && io->cmdp != nullptr, "command block");
    Check(io->mx_sb_len == 32 && io->sbp != nullptr, "sense buffer");
    Check(io->iovec_count == 0 && io->flags == 0, "iovec or flags set");
    Check(io->dxfer_len <= kMaxData, "data phase over 0x10000 bytes");
    Check(io->dxfer_direction == SG_DXFER_FROM_DEV || io->dxfer_direction == SG_DXFER_TO_DEV,
          "direction");
    Check(io->dxfer_len == 0 || io->dxferp != nullptr, "no data buffer");
    const uint8_t* cdb = io->cmdp;
    Check(cdb[1] == 0x07, "command block byte 1");
    Check(Be32(cdb + 6) == io->dxfer_len, "command block length differs from dxfer_len");
    if (cdb[0] == 0xC3) {
        Check(io->dxfer_direction == SG_DXFER_FROM_DEV, "memory read direction");
        Check(io->dxfer_len >= 2, "memory read shorter than 2 bytes");
        Check(Be32(cdb + 2) % 4 == 0, "memory read not word aligned");
    } else if (cdb[0] == 0xC4) {
        Check(io->dxfer_direction == SG_DXFER_TO_DEV, "memory write direction");
        Check(io->dxfer_len >= 3, "memory write shorter than 3 bytes");
        Check(Be32(cdb + 2) % 4 == 0, "memory write not word aligned");
    } else {
        Check(cdb[0] == 0xC5, "unknown operation code");
    }
}

// A memory write of the current operation: each byte must be the caller's
// byte when it lies inside the span, else the device's own byte.
void CheckMemoryWrite(const sg_io_hdr_t* io) {
    if (!g_expect.active || g_expect.source == nullptr) {
        return;
    }
    uint32_t base = Be32(io->cmdp + 2);
    const uint8_t* data = static_cast<const uint8_t*>(io->dxferp);
    for (uint32_t i = 0; i < io->dxfer_len; ++i) {
        uint32_t a = base + i;
        uint32_t k = a - g_expect.address;
        uint8_t want = k < g_expect.length ? g_expect.source[k] : Pattern(a);
        if (data[i] != want) {
            g_expect.bad = true;
        }
    }
}

int FakeSgIo(sg_io_hdr_t* io) {
    CheckRequest(io);
    FuzzedDataProvider& in = *g_input;
    if (in.remaining_bytes() == 0) {
        errno = EIO;
        return -1;
    }
    uint8_t control = in.ConsumeIntegral<uint8_t>();
    if ((control & 0x1F) == 0x1F) {
        errno = (control & 0x20) ? ENODEV : EIO;
        return -1;
    }

    // Every byte of both buffers must be there.
    volatile uint8_t sink = 0;
    if (io->dxfer_len > 0) {
        const uint8_t* p = static_cast<const uint8_t*>(io->dxferp);
        sink = sink + p[0] + p[io->dxfer_len - 1];
    }
    memset(io->sbp, 0, io->mx_sb_len);

    uint32_t delivered = io->dxfer_len;
    if (control & 0x40) {
        delivered = in.ConsumeIntegralInRange<uint32_t>(0, io->dxfer_len);
        if (delivered < io->dxfer_len) {
            g_bShort = true;
        }
    }
    if (control & 0x80) {
        io->status = in.ConsumeIntegral<uint8_t>();
        io->masked_status = static_cast<uint8_t>(io->status >> 1);
        io->host_status = in.ConsumeIntegral<uint8_t>();
        io->driver_status = in.ConsumeIntegral<uint8_t>();
        io->sb_len_wr = in.ConsumeIntegralInRange<uint8_t>(0, io->mx_sb_len);
        memset(io->sbp, 0x70, io->sb_len_wr);
    }
    io->resid = static_cast<int>(io->dxfer_len - delivered);

    const uint8_t* cdb = io->cmdp;
    uint8_t* data = static_cast<uint8_t*>(io->dxferp);
    if (io->dxfer_direction == SG_DXFER_TO_DEV) {
        for (uint32_t i = 0; i < io->dxfer_len; ++i) {
            sink = sink + data[i];
        }
        if (cdb[0] == 0xC4) {
            CheckMemoryWrite(io);
        }
        return 0;
    }
    if (cdb[0] == 0xC3) {
        uint32_t base = Be32(cdb + 2);
        for (uint32_t i = 0; i < delivered; ++i) {
            data[i] = Pattern(base + i);
        }
    } else if (cdb[10] == 0xFF && cdb[11] != 0x02 && (control & 0x10) && delivered >= 12) {
        // A well-formed service status: Size 16 and a fuzzed Result.
        memset(data, 0, delivered);
        data[0] = 16;
        data[8] = in.ConsumeIntegral<uint8_t>();
    } else if (cdb[10] == 0xFF && cdb[11] == 0x02 && (control & 0x10) && delivered == 4) {
        memcpy(data, "TQMB", 4);
    } else {
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(delivered);
        if (!bytes.empty()) {
            memcpy(data, bytes.data(), bytes.size());
        }
    }
    return 0;
}

bool IsFake(int fd) {
    return fd >= kFakeFdBase && fd < kFakeFdBase + 64;
}

}  // namespace

// ---- the wrapped system interface ----

extern "C" int __wrap_open(const char* path, int flags, ...) {
    TQFUZZ_OPEN_MODE(flags);
    if (strncmp(path, "/dev/sg", 7) == 0) {
        if (g_input->remaining_bytes() > 0 && g_input->ConsumeIntegral<uint8_t>() == 0xEE) {
            errno = ENOENT;
            return -1;
        }
        ++g_nOpenNodes;
        return kFakeFdBase + atoi(path + 7) % 64;
    }
    if (strncmp(path, "/dev/shm/sem.", 13) == 0) {
        // The 32-bit glibc layout with the count 1 (free), or 0: left taken
        // by a process that is gone and wrote no holder record.
        g_bEventTaken =
            g_input->remaining_bytes() > 0 && g_input->ConsumeIntegral<uint8_t>() < 0x40;
        int fd = memfd_create("tqusb-fuzz-event", MFD_CLOEXEC);
        if (fd >= 0) {
            fchmod(fd, 0600);  // this user's alone, as a trusted semaphore file
        }
        const uint32_t record[8] = {g_bEventTaken ? 0u : 2u, 128, 0, 0, 0, 0, 0, 0};
        if (fd >= 0 && pwrite(fd, record, sizeof(record), 0) != sizeof(record)) {
            __real_close(fd);
            fd = -1;
        }
        g_nEventFd = fd;
        return fd;
    }
    if (strncmp(path, "/tmp/DrvLog/", 12) == 0 || strcmp(path, "/") == 0) {
        // No configuration, whether it is opened by its path or, as root,
        // by a walk from "/": the trace stays off.
        errno = ENOENT;
        return -1;
    }
    return __real_open(path, flags, mode);
}

extern "C" int __wrap_close(int fd) {
    if (IsFake(fd)) {
        --g_nOpenNodes;
        return 0;
    }
    return __real_close(fd);
}

extern "C" int __wrap_fstat(int fd, struct stat* st) {
    if (!IsFake(fd)) {
        return __real_fstat(fd, st);
    }
    memset(st, 0, sizeof(*st));
    st->st_mode = S_IFCHR | 0660;
    st->st_uid = geteuid();
    st->st_gid = getegid();
    return 0;
}

// File locks on a fake node are always granted, and no other holder shows.
extern "C" int __wrap_fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (!IsFake(fd)) {
        return __real_fcntl(fd, cmd, arg);
    }
    if (cmd == F_OFD_GETLK || cmd == F_GETLK) {
        static_cast<struct flock*>(arg)->l_type = F_UNLCK;
    }
    return 0;
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (!IsFake(fd)) {
        return __real_ioctl(fd, request, arg);
    }
    if (request == SG_GET_VERSION_NUM) {
        int version = 30536;
        if (g_input->remaining_bytes() > 0 && g_input->ConsumeBool()) {
            version = g_input->ConsumeIntegral<int>();
        }
        *static_cast<int*>(arg) = version;
        return 0;
    }
    Check(request == SG_IO, "unexpected ioctl request");
    return FakeSgIo(static_cast<sg_io_hdr_t*>(arg));
}

extern "C" int __wrap_scandir(const char*, struct dirent*** list,
                              int (*filter)(const struct dirent*),
                              int (*)(const struct dirent**, const struct dirent**)) {
    // A few entries, some of them not sg nodes at all.
    std::vector<std::string> names = {".", "..", "sg0", "sg1", "sgx", "sg8191", "sg8192", "sg-1"};
    if (g_input->remaining_bytes() > 0) {
        names.push_back("sg" + std::to_string(g_input->ConsumeIntegralInRange<int>(0, 40)));
    }
    auto** out = static_cast<struct dirent**>(malloc(sizeof(struct dirent*) * names.size()));
    int n = 0;
    for (const std::string& name : names) {
        auto* entry = static_cast<struct dirent*>(calloc(1, sizeof(struct dirent)));
        snprintf(entry->d_name, sizeof(entry->d_name), "%s", name.c_str());
        if (filter == nullptr || filter(entry)) {
            out[n++] = entry;
        } else {
            free(entry);
        }
    }
    *list = out;
    return n;
}

extern "C" int __wrap_usleep(useconds_t) {
    return 0;
}

// A futex wait times out at once, and the virtual clock moves on by its
// time-out; a wake wakes nobody. Every other system call goes through.
extern "C" long __wrap_syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& v : a) {
        v = va_arg(args, long);
    }
    va_end(args);
    if (number == SYS_futex) {
        const int op = static_cast<int>(a[1]) & 0x7F;
        if (op == FUTEX_WAIT_BITSET) {
            // An absolute deadline on the monotonic clock: it has come.
            const struct {
                long tv_sec;
                long tv_nsec;
            }* deadline = reinterpret_cast<decltype(deadline)>(a[3]);
            if (deadline != nullptr) {
                const long long ns = deadline->tv_sec * 1000000000LL + deadline->tv_nsec;
                g_nMonotonicNs = ns > g_nMonotonicNs ? ns : g_nMonotonicNs;
            }
            errno = ETIMEDOUT;
            return -1;
        }
        if (op == FUTEX_WAIT) {
            const struct {
                long tv_sec;
                long tv_nsec;
            }* timeout = reinterpret_cast<decltype(timeout)>(a[3]);
            if (timeout != nullptr) {
                g_nMonotonicNs += timeout->tv_sec * 1000000000LL + timeout->tv_nsec;
            }
            errno = ETIMEDOUT;
            return -1;
        }
        return 0;
    }
    return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec* now) {
    if (clock != CLOCK_MONOTONIC) {
        return __real_clock_gettime(clock, now);
    }
    now->tv_sec = static_cast<time_t>(g_nMonotonicNs / 1000000000LL);
    now->tv_nsec = static_cast<long>(g_nMonotonicNs % 1000000000LL);
    return 0;
}

// No sysfs of the host reaches the library: no node has a USB identity.
extern "C" char* __wrap_realpath(const char* path, char* resolved) {
    if (strncmp(path, "/sys/", 5) == 0) {
        errno = ENOENT;
        return nullptr;
    }
    return __real_realpath(path, resolved);
}

// ---- the operations ----

namespace {

void RunMemoryRead(TqUSB& device, FuzzedDataProvider& in) {
    uint32_t address = in.ConsumeIntegral<uint32_t>();
    uint32_t length = in.ConsumeIntegralInRange<uint32_t>(0, 3 * kMaxData + 7);
    std::vector<uint8_t> buffer(length);
    g_bShort = false;
    int result = device.Read(address, length, buffer.data());
    Check(result == 0 || result == 1, "Read result");
    if (result == 1 && !g_bShort) {
        for (uint32_t i = 0; i < length; ++i) {
            Check(buffer[i] == Pattern(address + i), "Read delivered wrong bytes");
        }
    }
}

void RunMemoryWrite(TqUSB& device, FuzzedDataProvider& in) {
    uint32_t address = in.ConsumeIntegral<uint32_t>();
    uint32_t length = in.ConsumeIntegralInRange<uint32_t>(0, 3 * kMaxData + 7);
    std::vector<uint8_t> buffer(length);
    for (uint32_t i = 0; i < length; ++i) {
        buffer[i] = static_cast<uint8_t>(~Pattern(address + i) ^ i);
    }
    g_bShort = false;
    g_expect = MemoryExpectation{true, address, length, buffer.data(), false};
    int result = device.Write(address, length, buffer.data());
    g_expect.active = false;
    Check(result == 0 || result == 1, "Write result");
    // A merge read that came back short legitimately leaves stale bytes.
    Check(g_bShort || !g_expect.bad, "Write sent wrong bytes");
}

void RunProcAddress(TqUSB& device, FuzzedDataProvider& in) {
    std::string name = in.ConsumeRandomLengthString(300);
    if (in.ConsumeBool() && in.ConsumeBool()) {
        name.assign(kMaxData, 'n');  // one byte over the limit with its zero
    }
    device.GetProcAddress(name.c_str());
}

void RunCall(TqUSB& device, FuzzedDataProvider& in) {
    uint32_t address = in.ConsumeIntegral<uint32_t>();
    std::vector<uint8_t> buffer(in.ConsumeIntegralInRange<uint32_t>(0, kMaxData + 1));
    Check(device.Call(address, buffer.data(), static_cast<unsigned int>(buffer.size())) <= 1,
          "Call result");
}

void RunVendorGet(TqUSB& device, FuzzedDataProvider& in) {
    std::vector<uint8_t> buffer(in.ConsumeIntegralInRange<uint32_t>(0, kMaxData + 1));
    uint8_t code = in.ConsumeIntegral<uint8_t>();
    Check(device.VenderCmd_GetData(code, buffer.data(), static_cast<unsigned int>(buffer.size())) <=
              1,
          "VenderCmd_GetData result");
}

void RunVendorSet(TqUSB& device, FuzzedDataProvider& in) {
    std::vector<uint8_t> buffer(in.ConsumeIntegralInRange<uint32_t>(0, kMaxData + 1));
    uint8_t code = in.ConsumeIntegral<uint8_t>();
    Check(device.VenderCmd_SetData(code, buffer.data(), static_cast<unsigned int>(buffer.size())) <=
              1,
          "VenderCmd_SetData result");
}

void RunService(TqUSB& device, FuzzedDataProvider&) {
    if (device.xServiceOpen()) {
        device.xServiceClose();
    }
}

void RunLiveness(TqUSB& device, FuzzedDataProvider&) {
    Check(device.ConnectIsAvailable() <= 1, "ConnectIsAvailable result");
}

void RunTimeOut(TqUSB& device, FuzzedDataProvider& in) {
    device.Cfg_DeviceTimeOutSet(in.ConsumeIntegral<unsigned int>());
}

void RunRescan(TqUSB& device, FuzzedDataProvider&) {
    Check(device.ConnectToDevice() <= 1, "rescan result");
}

void RunFirstDevice(TqUSB&, FuzzedDataProvider&) {
    int found = TqUSB_GetFirstAvailableDevice();
    Check(found >= 0 && found <= MAX_DEVICES, "first handle out of range");
}

void RunHandleRead(TqUSB&, FuzzedDataProvider& in) {
    uint8_t buffer[8];
    int handle = in.ConsumeIntegralInRange<int>(-1, MAX_DEVICES + 1);
    TqUSB_MemoryRead(handle, 0, sizeof(buffer), buffer);
}

// The operations the input picks from, by their place here (the seed
// corpus depends on the order): a new operation is one more entry, and the
// range of the pick follows.
using Operation = void (*)(TqUSB&, FuzzedDataProvider&);
constexpr Operation kOperations[] = {
    RunMemoryRead, RunMemoryWrite, RunProcAddress, RunCall,   RunVendorGet,   RunVendorSet,
    RunService,    RunLiveness,    RunTimeOut,     RunRescan, RunFirstDevice, RunHandleRead,
};
constexpr int kLastOperation = static_cast<int>(sizeof(kOperations) / sizeof(kOperations[0])) - 1;

void RunOperation(TqUSB& device, FuzzedDataProvider& in) {
    kOperations[in.ConsumeIntegralInRange<int>(0, kLastOperation)](device, in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    g_input = &in;
    g_bEventTaken = false;
    g_nEventFd = -1;
    {
        TqUSB device;
        int sg = in.ConsumeIntegralInRange<int>(0, 3);
        if (device.ConnectToDevice(sg)) {
            Check(device.m_hDevice != -1 && device.m_hEvent != nullptr, "connected without node");
        }
        for (int i = 0; i < 12 && in.remaining_bytes() > 0; ++i) {
            RunOperation(device, in);
            Check(device.m_bOkLastDevCtrl <= 1, "link latch not 0 or 1");
        }
        // Every service gave back what it took, and nothing raised the
        // semaphore above 1 (a forced open takes nothing, so a semaphore
        // created taken may stay taken).
        uint32_t word = 0;
        if (device.m_hEvent != nullptr && g_nEventFd >= 0 &&
            pread(g_nEventFd, &word, sizeof(word), 0) == sizeof(word)) {
            Check(word >> 1 <= 1, "a service raised the semaphore above 1");
            Check(g_bEventTaken || word >> 1 == 1, "a service left a free semaphore taken");
        }
    }
    // The enumeration closes what it probes; the device object its node.
    Check(g_nOpenNodes == 0, "a device node was left open");
    g_input = nullptr;
    return 0;
}
