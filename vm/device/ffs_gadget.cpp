// SPDX-License-Identifier: MIT
#include "ffs_gadget.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <stdarg.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace tqvm {
namespace {

// Builds a USB mass-storage gadget through configfs and FunctionFS and gives the transport
// blocking bulk transfers over it. Create prepares the directories, descriptors and endpoint files
// and must succeed before Bind attaches the gadget to a controller. After that two threads meet
// here: Ep0Loop turns control events into enabled_, events_ and resets_, changed under mutex_ and
// announced through changed_, while the transport thread moves data with ReadOut and WriteIn. A
// failed transfer comes back as kReset, and the reset count tells the transport whether the
// command it is answering still belongs to the current session.
constexpr const char* kGadgetRoot = "/sys/kernel/config/usb_gadget/";

bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
    // No O_CREAT: the attribute must already exist, which in configfs means that MakeDir has made
    // its directory first.
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    const ssize_t n = write(fd, text.data(), text.size());
    // close() may overwrite errno, so the value left by write() is kept for the message.
    const int saved = errno;
    close(fd);
    // The text must go out in one write. A short count sets no errno, so it is reported as EIO.
    if (n != static_cast<ssize_t>(text.size())) {
        *error = "write " + path + ": " + std::strerror(n < 0 ? saved : EIO);
        return false;
    }
    return true;
}

bool MakeDir(const std::string& path, std::string* error) {
    // An existing directory counts as success, so a gadget directory left from an earlier run is
    // reused.
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    *error = "mkdir " + path + ": " + std::strerror(errno);
    return false;
}

std::string Hex16(uint16_t v) {
    // Six characters and the terminator fit: 0x0104 becomes "0x0104", with leading zeros kept.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

// Descriptors in the v2 format: full- and high-speed sets of one interface
// with two bulk endpoints (IN first, so it becomes ep1).
struct __attribute__((packed)) InterfaceSet {
    usb_interface_descriptor intf;
    usb_endpoint_descriptor_no_audio in;
    usb_endpoint_descriptor_no_audio out;
};

struct __attribute__((packed)) Descriptors {
    // The kernel reads this block as a plain byte sequence, so it is packed: 12 bytes of header,
    // two counts of 4 and two sets of 23 (9 + 7 + 7) make 66 bytes, the value that goes into
    // header.length.
    usb_functionfs_descs_head_v2 header;
    __le32 fs_count;
    __le32 hs_count;
    InterfaceSet fs;
    InterfaceSet hs;
};

InterfaceSet MakeSet(uint16_t max_packet) {
    // Zero-initialised, so the interface number, the alternate setting and the other fields not
    // set below stay 0.
    InterfaceSet s{};
    s.intf.bLength = sizeof s.intf;
    s.intf.bDescriptorType = USB_DT_INTERFACE;
    s.intf.bNumEndpoints = 2;
    s.intf.bInterfaceClass = USB_CLASS_MASS_STORAGE;
    s.intf.bInterfaceSubClass = 0x06;  // SCSI transparent command set
    s.intf.bInterfaceProtocol = 0x50;  // Bulk-Only Transport
    // Index 1 refers to the first, and only, string in the Strings block that Create writes after
    // the descriptors.
    s.intf.iInterface = 1;
    s.in.bLength = sizeof s.in;
    s.in.bDescriptorType = USB_DT_ENDPOINT;
    // Gives 0x81, and the OUT endpoint below gets 0x02. The names ep1 and ep2 of the endpoint
    // files follow the order of the descriptors, so swapping in and out would swap the files that
    // Create opens.
    s.in.bEndpointAddress = 1 | USB_DIR_IN;
    s.in.bmAttributes = USB_ENDPOINT_XFER_BULK;
    s.in.wMaxPacketSize = max_packet;
    s.out.bLength = sizeof s.out;
    s.out.bDescriptorType = USB_DT_ENDPOINT;
    s.out.bEndpointAddress = 2 | USB_DIR_OUT;
    s.out.bmAttributes = USB_ENDPOINT_XFER_BULK;
    s.out.wMaxPacketSize = max_packet;
    return s;
}

constexpr char kInterfaceName[] = "TQ mass storage";

struct __attribute__((packed)) Strings {
    usb_functionfs_strings_head header;
    __le16 lang;
    // The size includes the terminating zero, which FunctionFS needs to find the end of the
    // string: 15 characters and the zero make 16 bytes.
    char text[sizeof kInterfaceName];
};

// Failures of a transfer that mean the link went away or was reset.
bool IsLinkLoss(int err) {
    // ReadOut and WriteIn return kReset whatever this says; it only decides whether they wait for
    // the host to enable the endpoints again. EAGAIN is absent because both handle it earlier,
    // without logging.
    return err == ESHUTDOWN || err == ECONNRESET || err == ENODEV || err == EIO ||
           err == ECONNABORTED || err == EPIPE;
}

// Link events and transfer failures go to stderr with a time stamp: the
// machine's init script shows them when a test fails.
void LogEvent(const std::string& name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void LogEvent(const std::string& name, const char* fmt, ...) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Longer messages are cut to 199 characters by vsnprintf.
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Seconds and microseconds: 12 s and 345678000 ns print as "[   12.345678]".
    std::fprintf(stderr, "[%5ld.%06ld] %s: %s\n", static_cast<long>(ts.tv_sec),
                 static_cast<long>(ts.tv_nsec / 1000), name.c_str(), text);
}

const char* EventName(uint8_t type) {
    switch (type) {
        case FUNCTIONFS_BIND:
            return "bind";
        case FUNCTIONFS_UNBIND:
            return "unbind";
        case FUNCTIONFS_ENABLE:
            return "enable";
        case FUNCTIONFS_DISABLE:
            return "disable";
        case FUNCTIONFS_SETUP:
            return "setup";
        case FUNCTIONFS_SUSPEND:
            return "suspend";
        case FUNCTIONFS_RESUME:
            return "resume";
        default:
            return "?";
    }
}

}  // namespace

FfsGadget::FfsGadget(GadgetConfig config) : config_(std::move(config)) {
    // Uses config_, not config, whose strings have been moved away by now.
    gadget_dir_ = kGadgetRoot + config_.name;
    mount_dir_ = "/dev/ffs-" + config_.name;
}

FfsGadget::~FfsGadget() {
    if (ep0_thread_.joinable()) ep0_thread_.detach();
}

bool FfsGadget::Create(std::string* error) {
    const std::string& g = gadget_dir_;
    const std::string function = g + "/functions/ffs." + config_.name;
    // The || chain stops at the first failure, whose text is then in *error. Its order matters:
    // each directory must be made before the attributes inside it are written, and the function
    // directory must exist before the link and the mount below refer to it.
    if (!MakeDir(g, error) || !WriteFile(g + "/idVendor", Hex16(config_.vendor_id), error) ||
        !WriteFile(g + "/idProduct", Hex16(config_.product_id), error) ||
        !WriteFile(g + "/bcdDevice", Hex16(config_.device_release), error) ||
        !WriteFile(g + "/bcdUSB", "0x0200", error) || !MakeDir(g + "/strings/0x409", error) ||
        !WriteFile(g + "/strings/0x409/serialnumber", config_.serial, error) ||
        !WriteFile(g + "/strings/0x409/manufacturer", config_.manufacturer, error) ||
        !WriteFile(g + "/strings/0x409/product", config_.product, error) ||
        !MakeDir(g + "/configs/c.1", error) || !MakeDir(g + "/configs/c.1/strings/0x409", error) ||
        !WriteFile(g + "/configs/c.1/strings/0x409/configuration", "mass storage", error) ||
        !WriteFile(g + "/configs/c.1/MaxPower", "100", error) || !MakeDir(function, error)) {
        return false;
    }
    const std::string link = g + "/configs/c.1/ffs." + config_.name;
    // The link makes the function part of configuration c.1. One that already exists is accepted.
    if (symlink(function.c_str(), link.c_str()) != 0 && errno != EEXIST) {
        *error = "symlink " + link + ": " + std::strerror(errno);
        return false;
    }
    if (!MakeDir(mount_dir_, error)) return false;
    // The mount source is the instance name, the part after "ffs." in the function directory;
    // FunctionFS uses it to find the function. EBUSY is taken to mean that it is already mounted
    // here.
    if (mount(config_.name.c_str(), mount_dir_.c_str(), "functionfs", 0, nullptr) != 0 &&
        errno != EBUSY) {
        *error = "mount functionfs " + config_.name + ": " + std::strerror(errno);
        return false;
    }

    ep0_ = open((mount_dir_ + "/ep0").c_str(), O_RDWR);
    if (ep0_ < 0) {
        *error = mount_dir_ + "/ep0: " + std::strerror(errno);
        return false;
    }
    Descriptors d{};
    d.header.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
    d.header.length = sizeof d;
    d.header.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC;
    // Descriptors per speed: one interface and two endpoints.
    d.fs_count = 3;
    d.hs_count = 3;
    // Bulk packets hold at most 64 bytes at full speed and exactly 512 at high speed.
    d.fs = MakeSet(64);
    d.hs = MakeSet(512);
    if (write(ep0_, &d, sizeof d) != static_cast<ssize_t>(sizeof d)) {
        *error = "descriptors to ep0: " + std::string(std::strerror(errno));
        return false;
    }
    Strings s{};
    s.header.magic = FUNCTIONFS_STRINGS_MAGIC;
    s.header.length = sizeof s;
    s.header.str_count = 1;
    s.header.lang_count = 1;
    s.lang = 0x0409;
    std::memcpy(s.text, kInterfaceName, sizeof kInterfaceName);
    // The endpoint files opened below appear only once FunctionFS has accepted both descriptors
    // and strings.
    if (write(ep0_, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) {
        *error = "strings to ep0: " + std::string(std::strerror(errno));
        return false;
    }
    // Non-blocking only in one respect: I/O on an endpoint that is not
    // enabled (unplugged, or between a port reset's disable and enable)
    // fails at once with EAGAIN. Without it FunctionFS waits for the next
    // enable and then sends what belonged to the old session, which the
    // host would take as the answer to its next command. Transfers
    // themselves still block until they complete.
    ep_in_ = open((mount_dir_ + "/ep1").c_str(), O_RDWR | O_NONBLOCK);
    ep_out_ = open((mount_dir_ + "/ep2").c_str(), O_RDWR | O_NONBLOCK);
    if (ep_in_ < 0 || ep_out_ < 0) {
        *error = mount_dir_ + "/ep1, ep2: " + std::strerror(errno);
        return false;
    }
    // Started last, when ep0_ is open and the descriptor and string writes are done, so the loop's
    // reads cannot mix with the setup on the same file.
    ep0_thread_ = std::thread([this] { Ep0Loop(); });
    return true;
}

bool FfsGadget::Bind(std::string* error) {
    LogEvent(config_.name, "binding to %s", config_.udc.c_str());
    // Writing the controller's name makes the device visible to the host. bound_ changes only
    // after the write has succeeded.
    if (!WriteFile(gadget_dir_ + "/UDC", config_.udc, error)) return false;
    bound_ = true;
    return true;
}

bool FfsGadget::Unbind(std::string* error) {
    LogEvent(config_.name, "leaving %s", config_.udc.c_str());
    // A lone newline stands for an empty controller name, which detaches the gadget.
    if (!WriteFile(gadget_dir_ + "/UDC", "\n", error)) return false;
    bound_ = false;
    // Counted here as well as in Ep0Loop, so that waiters wake without depending on an ep0 event.
    // One unplug can therefore raise the count by more than one; callers must test whether it
    // differs, not by how much.
    CountReset();
    return true;
}

void FfsGadget::CountReset() {
    // resets_ is atomic for the lock-free ResetCount, yet it is changed under the mutex: otherwise
    // a waiter could test the old value, miss the notification and sleep on.
    std::lock_guard<std::mutex> lock(mutex_);
    ++resets_;
    changed_.notify_all();
}

void FfsGadget::WaitForReset(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The caller takes `seen` before the step that may be interrupted. If it saw 3 and the count
    // is already 4, this returns at once, so a reset that came earlier is not lost.
    changed_.wait(lock, [&] { return resets_.load() != seen; });
}

bool FfsGadget::WaitForResetFor(uint64_t seen, uint64_t timeout_us) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns the condition's final value, so a reset that arrives just at the timeout still
    // counts; a timeout of 0 merely polls.
    return changed_.wait_for(lock, std::chrono::microseconds(timeout_us),
                             [&] { return resets_.load() != seen; });
}

void FfsGadget::WaitEnabled() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns after 100 ms even if the endpoints are still off, and at once if they are on. The
    // transfer functions then report kReset, so a caller that retries while unplugged is slowed
    // down instead of spinning.
    changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return enabled_; });
}

FfsGadget::Events FfsGadget::events() const {
    // Returns a copy taken under the lock, since the ep0 thread keeps changing the counters.
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

void FfsGadget::Ep0Loop() {
    usb_functionfs_event ev[4];
    for (;;) {
        const ssize_t n = read(ep0_, ev, sizeof ev);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // Pause before the retry, so that a lasting error does not keep the processor busy.
            usleep(1000);
            continue;
        }
        // One read can deliver up to four events; the byte count divided by the event size tells
        // how many are valid.
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof ev[0]; ++i) {
            if (ev[i].type == FUNCTIONFS_SETUP) {
                const usb_ctrlrequest& r = ev[i].u.setup;
                LogEvent(config_.name, "setup %02x %02x value %04x index %04x length %u",
                         r.bRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength);
            } else {
                LogEvent(config_.name, "%s", EventName(ev[i].type));
            }
            switch (ev[i].type) {
                case FUNCTIONFS_ENABLE: {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Wakes WaitEnabled. Enabling is not a reset: the disable before it has
                    // already been counted.
                    enabled_ = true;
                    ++events_.enable;
                    changed_.notify_all();
                    break;
                }
                case FUNCTIONFS_DISABLE:
                case FUNCTIONFS_UNBIND: {
                    std::lock_guard<std::mutex> lock(mutex_);
                    enabled_ = false;
                    // Both events end the session and raise resets_, but only a real disable
                    // enters the statistics. A port reset thus shows as one disable followed by
                    // one enable.
                    if (ev[i].type == FUNCTIONFS_DISABLE) ++events_.disable;
                    ++resets_;
                    changed_.notify_all();
                    break;
                }
                case FUNCTIONFS_SETUP: {
                    const usb_ctrlrequest& r = ev[i].u.setup;
                    // The request type byte holds direction and type: 0xA1 is a class request
                    // towards the host, 0x21 a class request towards the device.
                    const bool in = (r.bRequestType & USB_DIR_IN) != 0;
                    const bool klass = (r.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;
                    {
                        // The inner block releases the lock before the ep0 I/O below, which may
                        // block; the transport thread needs the same mutex for its waits.
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++events_.setup;
                    }
                    if (klass && r.bRequest == 0xFE && in) {
                        // GET MAX LUN: one logical unit.
                        const uint8_t zero = 0;
                        // The byte is the highest unit number, so 0 means one unit. A host that
                        // asked for no data gets an empty reply, since a device must not send more
                        // than wLength.
                        if (write(ep0_, &zero, r.wLength ? 1 : 0) < 0) {
                        }
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++events_.get_max_lun;
                    } else if (klass && r.bRequest == 0xFF && !in) {
                        // Bulk-Only Mass Storage Reset: acknowledge, drop
                        // the command in flight, wait for the next CBW.
                        if (read(ep0_, nullptr, 0) < 0) {
                        }
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++events_.bot_reset;
                        // Releases a transport thread that stalled both pipes after an invalid
                        // CBW, and makes SendCsw drop the status of a command that began before
                        // the reset.
                        ++resets_;
                        changed_.notify_all();
                    } else {
                        // Unknown request: I/O against its direction stalls ep0.
                        uint8_t dummy = 0;
                        if (in) {
                            if (read(ep0_, &dummy, 0) < 0) {
                            }
                        } else {
                            if (write(ep0_, &dummy, 0) < 0) {
                            }
                        }
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }
}

EpResult FfsGadget::ReadOut(uint8_t* data, size_t size, size_t* got) {
    for (;;) {
        const ssize_t n = read(ep_out_, data, size);
        // Zero bytes is a valid result, a zero-length packet, and is returned as kOk. *got is set
        // only on this path.
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            return EpResult::kOk;
        }
        if (errno == EINTR) continue;
        // Not logged, because this repeats for as long as the host is away.
        if (errno == EAGAIN) {  // not enabled: wait for the host
            WaitEnabled();
            return EpResult::kReset;
        }
        if (IsLinkLoss(errno)) {
            LogEvent(config_.name, "bulk OUT read of %zu: %s", size, std::strerror(errno));
            WaitEnabled();
            return EpResult::kReset;
        }
        LogEvent(config_.name, "bulk OUT read of %zu: %s", size, std::strerror(errno));
        // Other errors can occur while the endpoint is enabled, when WaitEnabled would return at
        // once, so a fixed pause limits the retry rate.
        usleep(1000);
        return EpResult::kReset;
    }
}

EpResult FfsGadget::WriteIn(const uint8_t* data, size_t size) {
    // Without this check a write of size 0 would queue a zero-length packet, which the host could
    // take for the end of its data or for a bad status.
    if (size == 0) return EpResult::kOk;
    for (;;) {
        const ssize_t n = write(ep_in_, data, size);
        // Only a complete write succeeds. A short one is not resumed but ends below as kReset, so
        // the command is dropped.
        if (n == static_cast<ssize_t>(size)) return EpResult::kOk;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {  // not enabled: this session is gone
            WaitEnabled();
            return EpResult::kReset;
        }
        LogEvent(config_.name, "bulk IN write of %zu: %s", size,
                 n < 0 ? std::strerror(errno) : "short");
        if (n < 0 && IsLinkLoss(errno)) WaitEnabled();
        return EpResult::kReset;
    }
}

void FfsGadget::HaltIn() {
    // FunctionFS halts an endpoint on I/O against its direction.
    uint8_t dummy = 0;
    // The read moves no data and its result is ignored. The transport writes the CSW to this same
    // endpoint afterwards; the host collects it once it has cleared the halt.
    if (read(ep_in_, &dummy, 1) < 0) {
    }
}

void FfsGadget::HaltOut() {
    uint8_t dummy = 0;
    // The mirror case: a write on the OUT endpoint halts it, which tells the host to stop sending
    // data that the device refuses.
    if (write(ep_out_, &dummy, 1) < 0) {
    }
}

}  // namespace tqvm
