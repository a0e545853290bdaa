// SPDX-License-Identifier: MIT
// Serving the simulated devices: device table, fake sysfs, device and
// control connections, the command log.
#include "sim.h"

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <thread>

#include "sysfs.h"
#include "tqusb_write_all.h"

namespace tqsim {
namespace {

using tqio::SendAll;

constexpr uint8_t kDidTimeOut = 0x03;
constexpr uint8_t kDidError = 0x07;
constexpr int kSgDxferNone = -1;
constexpr int kSgDxferToDev = -2;

uint64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepUs(uint64_t us) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Reads exactly `len` bytes; picks up one descriptor passed along.
// spin_us > 0: poll without blocking for that long first, so that a
// client sending its next command at once need not wake this thread.
bool RecvAll(int fd, void* buf, size_t len, int* passed_fd, uint64_t spin_us = 0) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    const uint64_t until = spin_us ? MonotonicNs() + spin_us * 1000 : 0;
    bool spinning = until != 0;
    while (done < len) {
        iovec iov{p + done, len - done};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | (spinning ? MSG_DONTWAIT : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && spinning && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            spinning = MonotonicNs() < until;
            // A spinning thread must not keep a client or the thread of
            // another connection off its CPU.
            sched_yield();
            continue;
        }
        if (n <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int got;
                memcpy(&got, CMSG_DATA(c), sizeof(int));
                if (passed_fd != nullptr && *passed_fd < 0) {
                    *passed_fd = got;
                } else {
                    close(got);
                }
            }
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

Direction MapDirection(int32_t sg_dir, uint32_t len) {
    if (len == 0 || sg_dir == kSgDxferNone) return Direction::kNone;
    if (sg_dir == kSgDxferToDev) return Direction::kToDevice;
    // The sg driver moves data from the device for every other value
    // (FROM_DEV, TO_FROM_DEV, UNKNOWN).
    return Direction::kFromDevice;
}

// Whether the host's data phase conflicts with what a vendor command block
// says the device moves (no phase, the other direction, or fewer bytes than
// the command needs). The device answers such a command with a Bulk-Only
// phase error instead of running it, and usb-storage reports DID_ERROR
// after resetting the device.
bool PhaseConflict(const uint8_t* cdb, size_t cdb_len, Direction host, uint32_t host_length) {
    Direction dir = Direction::kNone;
    uint32_t length = 0;
    if (!VendorDataPhase(cdb, cdb_len, &dir, &length) || length == 0) return false;
    return host != dir || length > host_length;
}

// The client's buffer for the data phases, shared with it: nullptr when
// its size is 0 or above the largest transfer, or the map fails.
uint8_t* MapClientBuffer(int fd, uint32_t size) {
    if (size == 0 || size > TQSIM_MAX_DXFER) return nullptr;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

}  // namespace

Sim::Sim(const std::string& run_dir, const std::string& token, const std::string& sem_prefix)
    : run_dir_(run_dir), token_(token), sem_prefix_(sem_prefix) {
    start_ns_ = MonotonicNs();
    control_path_ = run_dir_ + "/control.sock";
    mkdir((run_dir_ + "/sys").c_str(), 0755);
    WriteSysfsBase(run_dir_);
    mkdir((run_dir_ + "/dev").c_str(), 0755);
    // Owned by the simulator's user and writable by nobody else, as a
    // process running as root requires before it reads Debug.conf.
    mkdir((run_dir_ + "/DrvLog").c_str(), 0755);
    chmod((run_dir_ + "/DrvLog").c_str(), 0755);
}

Sim::~Sim() {
    if (listen_fd_ >= 0) close(listen_fd_);
}

uint64_t Sim::NowUs() const {
    return (MonotonicNs() - start_ns_) / 1000;
}

bool Sim::Listen(std::string* error) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (control_path_.size() >= sizeof(addr.sun_path)) {
        *error = "run directory path too long for a socket: " + control_path_;
        return false;
    }
    strcpy(addr.sun_path, control_path_.c_str());
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 128) != 0) {
        *error = "cannot listen on " + control_path_ + ": " + strerror(errno);
        return false;
    }
    chmod(control_path_.c_str(), 0777);
    return true;
}

void Sim::Start() {
    std::thread([this] { AcceptLoop(); }).detach();
    std::thread([this] { TimerLoop(); }).detach();
}

void Sim::AcceptLoop() {
    while (true) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno == EMFILE || errno == ENFILE) SleepUs(1000);
                continue;
            }
            return;
        }
        std::thread([this, fd] {
            Serve(fd);
            close(fd);
        }).detach();
    }
}

void Sim::TimerLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
        uint64_t now = NowUs();
        uint64_t next = UINT64_MAX;
        for (size_t i = 0; i < replugs_.size();) {
            if (replugs_[i].due_us <= now) {
                Replug r = replugs_[i];
                replugs_.erase(replugs_.begin() + static_cast<long>(i));
                if (r.epoch == epoch_ && !r.dev->present) {
                    r.dev->config.sg = r.sg;
                    PlugLocked(r.dev);
                }
                continue;
            }
            next = std::min(next, replugs_[i].due_us);
            ++i;
        }
        bool ran = false;
        for (size_t i = 0; i < timed_.size();) {
            if (timed_[i].due_us <= now) {
                Timed t = timed_[i];
                timed_.erase(timed_.begin() + static_cast<long>(i));
                if (t.epoch == epoch_) RunTimedLocked(t);
                ran = true;
                continue;
            }
            next = std::min(next, timed_[i].due_us);
            ++i;
        }
        if (ran) continue;  // it may have scheduled a replug
        if (next == UINT64_MAX) {
            timer_cv_.wait(lock);
        } else {
            timer_cv_.wait_for(lock, std::chrono::microseconds(next - now));
        }
    }
}

// One "at" line of the scenario, when it is due.
void Sim::RunTimedLocked(const Timed& t) {
    const TimedEvent& e = t.event;
    if (e.kind == TimedEvent::kPlug) {
        if (!t.dev->present) PlugLocked(t.dev);
        return;
    }
    std::shared_ptr<SimDevice> dev = Find(e.sg);
    if (!dev) {
        fprintf(stderr, "tqusb-sim: no device at sg%d for the line 'at %.6g'; nothing happens\n",
                e.sg, static_cast<double>(e.at_us) / 1e6);
        return;
    }
    if (e.kind == TimedEvent::kUnplug) {
        UnplugLocked(dev, e.back_ms, e.return_as);
    } else {
        std::string error = SetLocked(dev, e.settings);
        if (!error.empty()) fprintf(stderr, "tqusb-sim: %s\n", error.c_str());
    }
}

// ---- devices and the fake sysfs ----

std::string Sim::NextBlockName() {
    unsigned n = next_block_++;
    std::string name;
    // sda .. sdz, sdaa .. as the kernel names disks
    do {
        name.insert(name.begin(), static_cast<char>('a' + n % 26));
        n = n / 26;
    } while (n-- > 0);
    return "sd" + name;
}

void Sim::WriteSysfsLocked(SimDevice& dev) {
    // A device that moved to another USB path, or off USB, leaves its old
    // tree.
    if (dev.sysfs_written && (UsbPath(dev.sysfs_config) != UsbPath(dev.config) ||
                              dev.sysfs_config.usb != dev.config.usb)) {
        RemoveSysfs(run_dir_, dev.sysfs_config);
    }
    SysfsEntry entry;
    entry.host = dev.host;
    entry.devnum = dev.devnum;
    entry.block = dev.block;
    entry.inquiry = dev.inquiry;
    entry.kernel_bits = kernel_bits_;
    WriteSysfs(run_dir_, dev.config, entry);
    dev.sysfs_config = dev.config;
    dev.sysfs_written = true;
}

void Sim::RemoveSysfsLocked(SimDevice& dev) {
    if (dev.sysfs_written) RemoveSysfs(run_dir_, dev.sysfs_config);
    dev.sysfs_written = false;
}

void Sim::NewPlugInLocked(SimDevice& dev) {
    // Each plug-in is a new SCSI host and a new USB device number, as the
    // kernel numbers them.
    dev.host = next_host_++;
    dev.opens = 0;
    dev.exclusive = false;
    // device numbers count up per bus from 2 to 127 and start again; the
    // root hub is 1
    int& last = devnums_[atoi(UsbPath(dev.config).c_str())];
    if (last < 1 || last >= 127) last = 1;
    dev.devnum = ++last;
    // What the `inquiry` attribute holds: the standard INQUIRY data, asked
    // of a copy of the device so that its counters stay as they were.
    Firmware probe(dev.config.identity);
    uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36] = {};
    Command cmd;
    cmd.cdb = cdb;
    cmd.cdb_len = sizeof cdb;
    cmd.dir = Direction::kFromDevice;
    cmd.length = sizeof data;
    cmd.data_in = data;
    Response r = probe.Execute(cmd);
    dev.inquiry.assign(reinterpret_cast<const char*>(data), r.delivered);
    if (source_) source_->PlugIn(dev.config.sg, &dev.host, &dev.devnum, &dev.inquiry);
}

// When the host gives up on a command. A time-out of 0 is the block
// layer's default, which is the SCSI device's `timeout` attribute (a
// program may have written it).
//
// The kernel's time-out fires late: the block layer's timer runs in whole
// steps and on what earlier requests left armed, and usb-storage's abort
// and reset follow. Measured on the system tier (i386 and amd64 kernels,
// the device delaying its answer): the command ends 0.29 s after its
// time-out at the earliest and about 1.9 s after it at the latest, and not
// within half a second of its start (1 ms ended at 0.5 or 0.82 s or later,
// 100 ms at 0.9 s, 300 ms at 1.04 s, 1 s at 1.31 s or past 2 s, 2 s at 2.29
// to 3.9 s, 30 s at 30.7 s). That is the default: a time-out between those
// bounds, at random. With exact_timeouts it fires when due. A grace adds a
// random amount on top.
uint64_t Sim::TimeoutUs(const SimDevice& dev, uint32_t timeout_ms) {
    uint64_t us = static_cast<uint64_t>(timeout_ms) * 1000;
    if (timeout_ms == 0) {
        us = static_cast<uint64_t>(
                 ReadSysfsTimeout(run_dir_, dev.sysfs_config, dev.host, dev.config.timeout_s)) *
             1000000;
    }
    thread_local std::mt19937_64 random(MonotonicNs());
    if (!dev.config.exact_timeouts) {
        constexpr uint64_t kLateAtLeastUs = 290000, kSpreadUs = 1600000, kNeverBeforeUs = 500000;
        us = std::max(us + kLateAtLeastUs, kNeverBeforeUs) + random() % (kSpreadUs + 1);
    }
    if (dev.config.timeout_grace_ms > 0) {
        us += random() % (static_cast<uint64_t>(dev.config.timeout_grace_ms) * 1000 + 1);
    }
    return us;
}

std::shared_ptr<SimDevice> Sim::Find(int sg) {
    auto it = present_.find(sg);
    return it == present_.end() ? nullptr : it->second;
}

void Sim::AddDeviceLocked(const DeviceConfig& config, uint64_t epoch, bool plugged) {
    auto dev = std::make_shared<SimDevice>();
    dev->config = config;
    // The serial and the USB port belong to the device: it keeps them when
    // it comes back at another index.
    dev->config.identity.serial = EffectiveSerial(config);
    dev->config.serial_set = true;
    dev->config.usb_path = UsbPath(config);
    dev->firmware.reset(new Firmware(dev->config.identity));
    if (config.lock_holder != 0) dev->firmware->HoldLock(config.lock_holder);
    if (config.vendor_work_set) {
        dev->firmware->SetVendorWork(config.vendor_get_us, config.vendor_set_us);
    }
    dev->epoch = epoch;
    if (config.has_block) dev->block = config.block.empty() ? NextBlockName() : config.block;
    all_.push_back(dev);
    if (!plugged) return;  // PlugLocked() brings it
    dev->generation = next_generation_++;
    dev->present = true;
    present_[config.sg] = dev;
    NewPlugInLocked(*dev);
    WriteSysfsLocked(*dev);
}

void Sim::PlugLocked(const std::shared_ptr<SimDevice>& dev) {
    if (present_.count(dev->config.sg) != 0) {
        fprintf(stderr, "tqusb-sim: sg%d is taken; the unplugged device stays away\n",
                dev->config.sg);
        return;
    }
    std::lock_guard<std::mutex> serve(dev->serve);
    dev->firmware->Reset();
    dev->generation = next_generation_++;
    dev->present = true;
    present_[dev->config.sg] = dev;
    NewPlugInLocked(*dev);
    WriteSysfsLocked(*dev);
}

void Sim::UnplugLocked(const std::shared_ptr<SimDevice>& dev, int64_t back_ms, int return_as) {
    if (dev->present) {
        {
            std::lock_guard<std::mutex> gone(gone_mu_);
            dev->present = false;
        }
        gone_cv_.notify_all();  // commands in flight end
        present_.erase(dev->config.sg);
        RemoveSysfsLocked(*dev);
        open_cv_.notify_all();  // opens waiting for it fail
    }
    if (back_ms >= 0) {
        Replug r{NowUs() + static_cast<uint64_t>(back_ms) * 1000, dev,
                 return_as >= 0 ? return_as : dev->config.sg, dev->epoch};
        replugs_.push_back(r);
        timer_cv_.notify_all();
    }
}

void Sim::Load(const Scenario& scenario) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& kv : present_) {
        kv.second->present = false;
        RemoveSysfsLocked(*kv.second);
    }
    open_cv_.notify_all();
    present_.clear();
    all_.clear();
    replugs_.clear();
    ++epoch_;
    next_block_ = 0;
    // Device numbers go on counting: the devices of the new scenario are new
    // plug-ins, as a kernel would number them, not the old ones again.
    std::vector<DeviceConfig> devices = scenario.devices;
    std::sort(devices.begin(), devices.end(),
              [](const DeviceConfig& a, const DeviceConfig& b) { return a.sg < b.sg; });
    // Hosts are numbered as the devices were found, in sg order; later
    // plug-ins get the next numbers.
    next_host_ = 0;
    for (const DeviceConfig& d : devices) AddDeviceLocked(d, epoch_);
    // The devices that plug in later exist from now on, away until their
    // time; their faults wait with them.
    timed_.clear();
    const uint64_t now = NowUs();
    std::vector<std::shared_ptr<SimDevice>> later;
    for (const TimedEvent& e : scenario.timeline) {
        Timed t{e, nullptr, now + e.at_us, epoch_};
        if (e.kind == TimedEvent::kPlug) {
            AddDeviceLocked(e.device, epoch_, false);
            t.dev = all_.back();
            later.push_back(t.dev);
        }
        timed_.push_back(t);
    }
    for (const FaultSpec& f : scenario.faults) {
        std::shared_ptr<SimDevice> dev = Find(f.sg);
        for (auto it = later.rbegin(); !dev && it != later.rend(); ++it) {
            if ((*it)->config.sg == f.sg) dev = *it;
        }
        if (dev) dev->faults.Add(f);
    }
    SetUdevRunning(run_dir_, scenario.udev_running);
    timer_cv_.notify_all();
}

// ---- command log ----

void Sim::Record(const tqsim_log_record& rec) {
    std::lock_guard<std::mutex> lock(log_mu_);
    constexpr size_t kMax = 1u << 20;
    if (log_.size() < kMax) {
        log_.push_back(rec);
    } else {
        log_[log_head_] = rec;
        log_head_ = (log_head_ + 1) % kMax;
    }
    if (log_file_ != nullptr) {
        char hex[33];
        for (int i = 0; i < 16; ++i)
            snprintf(hex + 2 * i, 3, "%02x", i < rec.cdb_len ? rec.cdb[i] : 0);
        fprintf(log_file_, "%llu %u sg%d %s %s %u %u %02x %02x\n",
                static_cast<unsigned long long>(rec.time_us), rec.pid, rec.sg, hex,
                DirectionWord(static_cast<Direction>(rec.dir)), rec.length, rec.delivered,
                rec.status, rec.host_status);
    }
}

void Sim::FlushLog() {
    std::lock_guard<std::mutex> lock(log_mu_);
    if (log_file_ != nullptr) fflush(log_file_);
}

// ---- connections ----

void Sim::Serve(int fd) {
    tqsim_hello hello{};
    int shm_fd = -1;
    if (!RecvAll(fd, &hello, sizeof(hello), &shm_fd) || hello.magic != TQSIM_MAGIC ||
        hello.version != TQSIM_WIRE_VERSION) {
        if (shm_fd >= 0) close(shm_fd);
        return;
    }
    if (hello.kind == TQSIM_HELLO_DEVICE) {
        ServeDevice(fd, hello, shm_fd);
    } else if (hello.kind == TQSIM_HELLO_CONTROL) {
        if (shm_fd >= 0) close(shm_fd);
        ServeControl(fd);
    } else if (shm_fd >= 0) {
        close(shm_fd);
    }
}

// The open of a device connection: which device, which plug-in of it, and
// the sg driver's O_EXCL rules. Sets reply->error when the open fails.
std::shared_ptr<SimDevice> Sim::OpenDevice(const tqsim_hello& hello, tqsim_hello_reply* reply,
                                           OpenHold* hold) {
    std::unique_lock<std::mutex> lock(mu_);
    std::shared_ptr<SimDevice> dev = Find(hello.sg);
    if (hello.generation != 0) {
        hold->generation = hello.generation;
        // A descriptor inherited from before the device went away: it
        // stays open and answers ENODEV, as the sg driver does.
        if (!dev || dev->generation != hello.generation) dev.reset();
        return dev;
    }
    const int flags = static_cast<int>(hello.open_flags);
    if (!dev) {
        reply->error = ENOENT;
        return dev;
    }
    if ((flags & O_EXCL) && (flags & O_ACCMODE) == O_RDONLY) {
        reply->error = EPERM;  // an exclusive open needs write access
        return dev;
    }
    if (dev->config.unopenable) {
        reply->error = EACCES;
        return dev;
    }
    if (source_ && (reply->error = source_->Open(hello.sg, hello.open_flags)) != 0) return dev;
    // O_EXCL as the sg driver keeps it: an exclusive open waits (or with
    // O_NONBLOCK fails with EBUSY) while the node is open; any open waits
    // while an exclusive one holds it.
    const uint32_t generation = hold->generation = dev->generation;
    const bool excl = (flags & O_EXCL) != 0;
    auto blocked = [&] { return excl ? dev->opens > 0 : dev->exclusive; };
    auto gone = [&] { return !dev->present || dev->generation != generation; };
    if (blocked() && (flags & O_NONBLOCK)) {
        reply->error = EBUSY;
        return dev;
    }
    open_cv_.wait(lock, [&] { return gone() || !blocked(); });
    if (gone()) {
        reply->error = ENODEV;
        return dev;
    }
    ++dev->opens;
    hold->counted = true;
    if (excl) dev->exclusive = hold->exclusive = true;
    return dev;
}

// The open ends with the connection: it no longer counts, and an
// exclusive hold ends.
void Sim::ReleaseOpen(const std::shared_ptr<SimDevice>& dev, OpenHold* hold) {
    if (!hold->counted) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (dev->generation == hold->generation) {
        --dev->opens;
        if (hold->exclusive) dev->exclusive = false;
    }
    hold->counted = false;
    open_cv_.notify_all();
}

// A request that no fault fails at once: its time-out, the driver's phase
// check, a CHECK CONDITION fault or the firmware. Under the device's lock.
void Sim::RunCommand(const SimDevice& dev, const tqsim_request& req, const FaultAction& action,
                     CommandKind kind, Direction dir, uint32_t length, uint8_t* shm,
                     tqsim_response* resp) {
    const uint64_t timeout_us = TimeoutUs(dev, req.timeout_ms);
    if (action.delay_us > timeout_us) {
        // The host gives up on the command: nothing reaches the device's
        // memory, and the driver reports the time-out as host_status. The
        // data out had gone over the bus (resid 0); none came in.
        if (!WaitWhilePresent(dev, timeout_us)) {
            resp->host_status = kDidError;
            return;
        }
        resp->host_status = kDidTimeOut;
        if (dir == Direction::kToDevice) resp->delivered = length;
        return;
    }
    // The phases of the vendor commands are those of USB mass-storage
    // devices that know them; a disk that does not refuses them whole.
    if (dev.config.identity.vendor_commands && PhaseConflict(req.cdb, req.cmd_len, dir, length)) {
        resp->host_status = kDidError;
        return;
    }
    Command cmd;
    cmd.cdb = req.cdb;
    cmd.cdb_len = req.cmd_len;
    cmd.dir = dir;
    cmd.length = length;
    cmd.data_out = dir == Direction::kToDevice ? shm : nullptr;
    cmd.data_in = dir == Direction::kFromDevice ? shm : nullptr;
    cmd.now_us = NowUs();
    cmd.client = req.pid;
    Response r = ExecuteUnderFaults(action, kind, dev.firmware.get(), cmd);
    resp->status = r.status;
    resp->delivered = std::min(r.delivered, length);
    resp->sense_len = std::min<uint8_t>(r.sense_len, sizeof(r.sense));
    memcpy(resp->sense, r.sense, resp->sense_len);
    if (action.set_host_status) resp->host_status = action.host_status;
    if (action.delay_us && !WaitWhilePresent(dev, action.delay_us)) {
        // As usb-storage reports a command whose device went away under it.
        resp->status = 0;
        resp->delivered = 0;
        resp->sense_len = 0;
        resp->host_status = kDidError;
    }
}

// Sleeps `us`, or less when the device goes away meanwhile: false then.
bool Sim::WaitWhilePresent(const SimDevice& dev, uint64_t us) {
    const uint32_t generation = dev.generation;
    std::unique_lock<std::mutex> lock(gone_mu_);
    return !gone_cv_.wait_for(lock, std::chrono::microseconds(us),
                              [&] { return !dev.present || dev.generation != generation; });
}

// One SG_IO request of a connection to a present device: faults, the
// firmware, the command log.
void Sim::ServeSgIo(const std::shared_ptr<SimDevice>& dev, int sg, const tqsim_request& req,
                    uint8_t* shm, tqsim_response* resp) {
    const uint64_t started = NowUs();
    const Direction dir = MapDirection(req.dxfer_direction, req.dxfer_len);
    const uint32_t length = dir == Direction::kNone ? 0 : req.dxfer_len;
    const CommandKind kind = Classify(req.cdb, req.cmd_len);
    tqsim_log_record rec{};
    rec.pid = req.pid;
    rec.sg = sg;
    rec.length = req.dxfer_len;
    rec.cdb_len = static_cast<uint8_t>(std::min<uint32_t>(req.cmd_len, sizeof(rec.cdb)));
    memcpy(rec.cdb, req.cdb, rec.cdb_len);
    rec.dir = static_cast<uint8_t>(dir);
    rec.kind = static_cast<uint8_t>(kind);
    if (source_) {
        // the answer of the device's source, in the command log as well
        std::unique_lock<std::mutex> serve(dev->serve);
        rec.time_us = NowUs();
        if (dev->config.reserve_buffer) resp->value = TQSIM_IO_RESERVE_BUFFER;
        source_->Serve(sg, req, shm, resp);
        rec.error = resp->error;
        rec.delivered = resp->error ? 0 : resp->delivered;
        rec.status = resp->status;
        rec.host_status = resp->host_status;
        Record(rec);
        return;
    }
    FaultAction action;
    {
        std::unique_lock<std::mutex> serve(dev->serve);
        rec.time_us = NowUs();
        if (dev->config.reserve_buffer) resp->value = TQSIM_IO_RESERVE_BUFFER;
        action = dev->faults.OnCommand(kind);
        if (!action.unplug && action.fail && !action.fail_executed) {
            resp->error = action.err;
        } else if (!action.unplug) {
            RunCommand(*dev, req, action, kind, dir, length, shm, resp);
            // The command ran, but its answer is lost on the way back, as
            // when the link fails after the device has taken the command.
            if (action.fail) resp->error = action.err;
        }
    }
    if (action.unplug) {
        std::lock_guard<std::mutex> lock(mu_);
        UnplugLocked(dev, action.unplug_ms, action.return_as);
        if (action.in_flight) {
            // As usb-storage reports a command whose device went away
            // under it: completed, no data, DID_ERROR.
            resp->host_status = kDidError;
        } else {
            resp->error = ENODEV;
        }
    }
    rec.error = resp->error;
    rec.delivered = resp->error ? 0 : resp->delivered;
    rec.status = resp->status;
    rec.host_status = resp->host_status;
    Record(rec);
    resp->service_us = static_cast<uint32_t>(NowUs() - started);
}

void Sim::ServeDevice(int fd, const tqsim_hello& hello, int shm_fd) {
    tqsim_hello_reply reply{};
    OpenHold hold;
    std::shared_ptr<SimDevice> dev = OpenDevice(hello, &reply, &hold);
    uint8_t* shm = nullptr;
    size_t shm_size = 0;
    if (reply.error == 0) {
        if (shm_fd < 0 || hello.shm_size == 0 || hello.shm_size > TQSIM_MAX_DXFER) {
            reply.error = EINVAL;
        } else if ((shm = MapClientBuffer(shm_fd, hello.shm_size)) == nullptr) {
            reply.error = ENOMEM;
        } else {
            shm_size = hello.shm_size;
        }
    }
    if (shm_fd >= 0) close(shm_fd);
    reply.generation = hold.generation;
    if (dev) {
        std::lock_guard<std::mutex> lock(mu_);
        reply.host = static_cast<uint32_t>(dev->host);
    }
    reply.kernel_bits = static_cast<uint32_t>(kernel_bits_);
    if (!SendAll(fd, &reply, sizeof(reply)) || reply.error != 0) {
        if (shm != nullptr) munmap(shm, shm_size);
        ReleaseOpen(dev, &hold);
        return;
    }
    while (true) {
        tqsim_request req{};
        int new_fd = -1;
        if (!RecvAll(fd, &req, sizeof(req), &new_fd, 100) || req.magic != TQSIM_MAGIC) {
            if (new_fd >= 0) close(new_fd);
            break;
        }
        tqsim_response resp{};
        if (new_fd >= 0) {
            uint8_t* p = MapClientBuffer(new_fd, req.new_shm_size);
            close(new_fd);
            if (p != nullptr) {
                munmap(shm, shm_size);
                shm = p;
                shm_size = req.new_shm_size;
            }
        }
        const bool alive = dev && dev->present && dev->generation == hold.generation;
        bool mark = false;
        if (req.op == TQSIM_OP_STATE) {
            resp.error = alive ? 0 : ENODEV;
        } else if (req.op == TQSIM_OP_MARK) {
            mark = true;
        } else if (req.op == TQSIM_OP_VERSION) {
            if (dev) {
                std::lock_guard<std::mutex> serve(dev->serve);
                resp.value = dev->config.version_num;
            } else {
                resp.value = kDefaultVersionNum;
            }
        } else if (req.op == TQSIM_OP_RELEASE) {
            ReleaseOpen(dev, &hold);
        } else if (req.op != TQSIM_OP_SG_IO) {
            resp.error = EINVAL;
        } else if (!alive) {
            resp.error = ENODEV;
        } else if (req.cmd_len < 1 || req.cmd_len > TQSIM_MAX_CDB) {
            resp.error = EMSGSIZE;
        } else if (req.dxfer_len > shm_size) {
            resp.error = EINVAL;
        } else {
            ServeSgIo(dev, hello.sg, req, shm, &resp);
        }
        if (!SendAll(fd, &resp, sizeof(resp))) break;
        const char byte = 0;
        if (mark && !SendAll(fd, &byte, 1)) break;
    }
    if (shm != nullptr) munmap(shm, shm_size);
    ReleaseOpen(dev, &hold);
}

// ---- control channel ----

void Sim::ServeControl(int fd) {
    while (true) {
        tqsim_frame frame{};
        if (!RecvAll(fd, &frame, sizeof(frame), nullptr) || frame.magic != TQSIM_MAGIC ||
            frame.length > (64u << 20)) {
            return;
        }
        std::string request(frame.length, '\0');
        if (frame.length > 0 && !RecvAll(fd, &request[0], frame.length, nullptr)) return;
        std::string data;
        int status = 0;
        std::string text = Control(request, &data, &status);
        const std::string& payload = status == 0 ? data : text;
        tqsim_frame out{TQSIM_MAGIC, status, static_cast<uint32_t>(payload.size()), 0};
        if (!SendAll(fd, &out, sizeof(out)) || !SendAll(fd, payload.data(), payload.size())) return;
    }
}

}  // namespace tqsim
