// SPDX-License-Identifier: MIT
// The fake sysfs tree of the simulated devices (see sysfs.h).
#include "sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "tqusb_stable_names.h"

namespace tqsim {
namespace {

// An attribute whose read fails on the kernel is a file with the sticky bit
// holding the errno: the preload layer opens it as the attribute and fails
// the read (sim/preload/paths.c).
constexpr mode_t kFailsOnRead = S_ISVTX;

bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0444,
               int fails = 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
    if (fd < 0) return false;
    const std::string body = fails ? std::to_string(fails) : text;
    bool ok = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    fchmod(fd, fails ? (mode | kFailsOnRead) : mode);
    close(fd);
    return ok;
}

// Callback for nftw. FTW_DP marks a directory whose contents have already been visited, so rmdir
// finds it empty; anything else, symlinks included, is unlinked. A non-zero result stops the walk.
int RemoveEntry(const char* path, const struct stat*, int type, FTW*) {
    if (type == FTW_DP) return rmdir(path);
    return unlink(path);
}

void RemoveTree(const std::string& path) {
    // FTW_DEPTH visits children before their directory. FTW_PHYS keeps the walk from following
    // symlinks, which matters because the tree has links such as "device" and "subsystem" that
    // lead out of the part being removed. A path that does not exist makes this a no-op.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void MakeDirs(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        // Each pass makes the prefix up to the next slash: "/run/sys" gives "/run", then
        // "/run/sys". When no slash is left, pos becomes npos, substr takes the whole path, and
        // the loop ends after that mkdir. Directories that already exist just make mkdir fail,
        // which is harmless.
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

// Gives exactly n characters, cutting longer text and filling shorter text with spaces, as the
// fixed-width SCSI INQUIRY strings are: ("AB", 4) becomes "AB" and two spaces.
std::string Padded(const std::string& s, size_t n) {
    std::string r = s.substr(0, n);
    r.resize(n, ' ');
    return r;
}

std::string Hex4(unsigned v) {
    char t[8];
    // Only the low 16 bits are kept, so the result always has four lower-case digits: 0x5e3 gives
    // "05e3".
    snprintf(t, sizeof t, "%04x", v & 0xFFFF);
    return t;
}

// Bus number and the ports of a USB path "B-P.P.P".
int BusOf(const std::string& usb_path) {
    // atoi stops at the dash, so "1-2.3" gives 1.
    return atoi(usb_path.c_str());
}

std::string Parent(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

std::string Base(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// "../" once per directory of `rel` (a path below sys/), to reach sys/.
std::string UpToSys(const std::string& rel) {
    // One step up for the first directory, which has no slash before it, and one more per slash:
    // "a/b" gives "../../". `rel` must therefore have no leading or trailing slash.
    std::string up = "../";
    for (char c : rel)
        if (c == '/') up += "../";
    return up;
}

void Link(const std::string& target, const std::string& at) {
    // symlink does not replace an existing entry, so an old link has to go first.
    unlink(at.c_str());
    if (symlink(target.c_str(), at.c_str()) != 0 && errno != EEXIST) return;
}

// A link at sys/`at` to sys/`to`, relative as the kernel makes them. A
// device's tree is built aside (".new-NAME") and then swapped into place:
// links into it name the place it will have.
void SysLink(const std::string& sys, const std::string& to, const std::string& at) {
    std::string final_to = to;
    for (size_t pos; (pos = final_to.find("/.new-")) != std::string::npos;) {
        final_to.erase(pos + 1, 5);
    }
    Link(UpToSys(Parent(at)) + final_to, sys + at);
}

// One attribute file of a sysfs directory; `fails`: the errno of its read.
struct Attr {
    const char* name;
    std::string text;
    mode_t mode = 0444;
    int fails = 0;
};

void WriteAttrs(const std::string& dir, std::initializer_list<Attr> attrs) {
    for (const Attr& a : attrs) WriteFile(dir + "/" + a.name, a.text, a.mode, a.fails);
}

void MakeSubdirs(const std::string& dir, std::initializer_list<const char*> names) {
    for (const char* name : names) mkdir((dir + "/" + name).c_str(), 0755);
}

// The power/ directory of a device, as runtime PM shows each kind: most
// class devices have runtime PM unsupported; the SCSI device, its target
// and host, the USB devices, their interfaces and the hub's port their own.
enum class Power {
    kPlain,       // class devices, endpoints: unsupported, async off
    kPlainAsync,  // the same with async on (scsi_device/, scsi_host/, endpoints)
    kScsiDevice,  // forbidden, active
    kScsiParent,  // a target or host: enabled, active, one active child
    kInterface,   // a USB interface: no delay, no times
    kHubInterface,
    kUsbDevice,
    kRootHub,
    kPort,
    kController,  // the host controller or adapter below platform/pseudo: one child
};

void WritePower(const std::string& dev, Power kind, int usage = 0) {
    const std::string d = dev + "/power";
    mkdir(d.c_str(), 0755);
    const bool async_on = kind != Power::kPlain && kind != Power::kController;
    const char* status = "unsupported\n";
    const char* enabled = "disabled\n";
    int kids = 0;
    switch (kind) {
        case Power::kScsiDevice:
            status = "active\n", enabled = "forbidden\n";
            break;
        case Power::kScsiParent:
            status = "active\n", enabled = "enabled\n", kids = 1;
            break;
        case Power::kInterface:
            status = "active\n", enabled = "enabled\n", kids = 1;
            break;
        case Power::kHubInterface:
            status = "suspended\n", enabled = "enabled\n";
            break;
        case Power::kUsbDevice:
            status = "active\n", enabled = "forbidden\n", kids = 1;
            break;
        case Power::kRootHub:
            status = "active\n", enabled = "enabled\n", kids = 1;
            break;
        case Power::kPort:
            status = "active\n", enabled = "enabled\n";
            break;
        case Power::kController:
            kids = 1;
            break;
        default:
            break;
    }
    WriteAttrs(d, {{"async", async_on ? "enabled\n" : "disabled\n", 0644},
                   {"runtime_active_kids", std::to_string(kids) + "\n"},
                   {"runtime_enabled", enabled},
                   {"runtime_status", status},
                   {"runtime_usage", std::to_string(usage) + "\n"}});
    if (kind == Power::kInterface || kind == Power::kHubInterface) return;
    WriteAttrs(d, {{"runtime_active_time", "0\n"}, {"runtime_suspended_time", "0\n"}});
    if (kind == Power::kUsbDevice || kind == Power::kRootHub) {
        const bool dev_on = kind == Power::kUsbDevice;
        WriteAttrs(d, {{"active_duration", "0\n"},
                       {"connected_duration", "0\n"},
                       {"autosuspend", dev_on ? "2\n" : "0\n", 0644},
                       {"autosuspend_delay_ms", dev_on ? "2000\n" : "0\n", 0644},
                       {"control", dev_on ? "on\n" : "auto\n", 0644},
                       {"level", dev_on ? "on\n" : "auto\n", 0644}});
        if (dev_on) WriteFile(d + "/persist", "1\n", 0644);
        if (!dev_on) {
            WriteFile(d + "/wakeup", "disabled\n", 0644);
            for (const char* w : {"wakeup_abort_count", "wakeup_active", "wakeup_active_count",
                                  "wakeup_count", "wakeup_expire_count", "wakeup_last_time_ms",
                                  "wakeup_max_time_ms", "wakeup_total_time_ms"}) {
                WriteFile(d + "/" + w, "\n");
            }
        }
        return;
    }
    WriteAttrs(d, {{"autosuspend_delay_ms", "", 0644, EIO},
                   {"control", kind == Power::kScsiDevice ? "on\n" : "auto\n", 0644}});
    if (kind == Power::kPort) WriteFile(d + "/pm_qos_no_power_off", "1\n", 0644);
}

// An endpoint directory (ep_XX) of a USB device or interface.
void WriteEndpoint(const std::string& parent, unsigned address, const char* type,
                   unsigned attributes, unsigned max_packet, unsigned interval,
                   const char* interval_text) {
    char name[16];
    snprintf(name, sizeof name, "ep_%02x", address);
    const std::string e = parent + "/" + name;
    mkdir(e.c_str(), 0755);
    char hex[8];
    auto h2 = [&hex](unsigned v) {
        snprintf(hex, sizeof hex, "%02x\n", v);
        return std::string(hex);
    };
    WriteAttrs(e, {{"bEndpointAddress", h2(address)},
                   {"bInterval", h2(interval)},
                   {"bLength", "07\n"},
                   {"bmAttributes", h2(attributes)},
                   {"direction", address == 0     ? "both\n"
                                 : address & 0x80 ? "in\n"
                                                  : "out\n"},
                   {"interval", std::string(interval_text) + "\n"},
                   {"type", std::string(type) + "\n"},
                   {"wMaxPacketSize", Hex4(max_packet) + "\n"},
                   {"uevent", "", 0644}});
    WritePower(e, Power::kPlainAsync);
}

// What a USB device directory shows of the device.
struct UsbDevice {
    int bus;
    int devnum;
    std::string devpath;  // the ports: "2.3" of "1-2.3"; "0" for a root hub
    unsigned vendor;
    unsigned product;
    unsigned bcd_device;
    std::string manufacturer;
    std::string product_name;
    std::string serial;  // "" = no serial attribute
    bool hub;
    bool root;  // the controller's root hub
};

// The root hub's bcdDevice is the kernel's version, 6.1 on the kernels the
// tree is compared with.
constexpr unsigned kRootHubBcd = 0x0601;

// The descriptors attribute: the device descriptor and the configuration,
// as the kernel keeps them (a mass-storage function with a bulk pair of
// 512-byte endpoints at high speed, or a hub with its status endpoint).
std::string Descriptors(const UsbDevice& u) {
    std::vector<uint8_t> d = {18,
                              1,
                              0x00,
                              0x02,
                              static_cast<uint8_t>(u.hub ? 9 : 0),
                              0,
                              static_cast<uint8_t>(u.hub ? 1 : 0),
                              64,
                              static_cast<uint8_t>(u.vendor),
                              static_cast<uint8_t>(u.vendor >> 8),
                              static_cast<uint8_t>(u.product),
                              static_cast<uint8_t>(u.product >> 8),
                              static_cast<uint8_t>(u.bcd_device),
                              static_cast<uint8_t>(u.bcd_device >> 8),
                              static_cast<uint8_t>(u.root ? 3 : 1),
                              static_cast<uint8_t>(u.root ? 2 : 2),
                              static_cast<uint8_t>(u.serial.empty() ? 0
                                                   : u.root         ? 1
                                                                    : 3),
                              1};
    if (u.hub) {
        const uint8_t config[] = {9, 2, 0x19, 0, 1, 1, 0, 0xe0, 0,    9,    4, 0,   0,
                                  1, 9, 0,    0, 0, 7, 5, 0x81, 0x03, 0x04, 0, 0x0c};
        d.insert(d.end(), config, config + sizeof config);
    } else {
        const uint8_t config[] = {9,    2, 0x20, 0, 1,    1, 4, 0x80, 50, 9, 4, 0, 0, 2, 8, 6,
                                  0x50, 5, 7,    5, 0x81, 2, 0, 2,    0,  7, 5, 2, 2, 0, 2, 0};
        d.insert(d.end(), config, config + sizeof config);
    }
    return std::string(d.begin(), d.end());
}

// The uevent of a USB device, and its char device number (major 189).
void WriteUsbDeviceNode(const std::string& d, const UsbDevice& u) {
    const std::string minor = std::to_string((u.bus - 1) * 128 + u.devnum - 1);
    char nums[64], product_line[64];
    snprintf(nums, sizeof nums, "%03d/%03d", u.bus, u.devnum);
    snprintf(product_line, sizeof product_line, "%x/%x/%x", u.vendor, u.product, u.bcd_device);
    WriteFile(d + "/dev", "189:" + minor + "\n");
    WriteFile(d + "/uevent",
              "MAJOR=189\nMINOR=" + minor + "\nDEVNAME=bus/usb/" + nums +
                  "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=" + product_line +
                  "\nTYPE=" + (u.hub ? "9/0/1" : "0/0/0") + "\nBUSNUM=" + std::string(nums, 3) +
                  "\nDEVNUM=" + (nums + 4) + "\n",
              0644);
}

// Attributes every USB device directory has; a hub has a hub's.
void WriteUsbDevice(const std::string& d, const UsbDevice& u) {
    const bool hub = u.hub;
    mkdir(d.c_str(), 0755);
    WriteAttrs(d, {{"idVendor", Hex4(u.vendor) + "\n"},
                   {"idProduct", Hex4(u.product) + "\n"},
                   {"bcdDevice", Hex4(u.bcd_device) + "\n"},
                   {"manufacturer", u.manufacturer + "\n"},
                   {"product", u.product_name + "\n"}});
    if (!u.serial.empty()) WriteFile(d + "/serial", u.serial + "\n");
    WriteAttrs(d, {{"busnum", std::to_string(u.bus) + "\n"},
                   {"devnum", std::to_string(u.devnum) + "\n"},
                   {"devpath", u.devpath + "\n"},
                   {"speed", "480\n"},
                   {"version", " 2.00\n"},
                   {"maxchild", hub ? "1\n" : "0\n"},
                   {"bDeviceClass", hub ? "09\n" : "00\n"},
                   {"bDeviceSubClass", "00\n"},
                   {"bDeviceProtocol", hub ? "01\n" : "00\n"},
                   {"bMaxPacketSize0", "64\n"},
                   {"bNumConfigurations", "1\n"},
                   {"bNumInterfaces", " 1\n"},
                   {"bConfigurationValue", "1\n", 0644},
                   {"bmAttributes", hub ? "e0\n" : "80\n"},
                   {"bMaxPower", hub ? "0mA\n" : "100mA\n"},
                   {"authorized", "1\n", 0644},
                   {"avoid_reset_quirk", "0\n", 0644},
                   {"quirks", "0x0\n"},
                   {"removable", "unknown\n"},
                   {"urbnum", "0\n"},
                   {"ltm_capable", "no\n"},
                   {"rx_lanes", "1\n"},
                   {"tx_lanes", "1\n"},
                   {"configuration", u.root ? ""
                                     : hub  ? "\n"
                                            : "mass storage\n"},
                   {"descriptors", Descriptors(u)},
                   {"devspec", "(null)\n"},
                   {"remove", "", 0200}});
    if (u.root) {
        WriteAttrs(d, {{"authorized_default", "1\n", 0644},
                       {"interface_authorized_default", "1\n", 0644}});
    }
    WriteEndpoint(d, 0x00, "Control", 0x00, 64, 0, "0ms");
    WritePower(d, u.root ? Power::kRootHub : Power::kUsbDevice, u.root ? 0 : 1);
    WriteUsbDeviceNode(d, u);
}

// Directory names of a USB path: "1-2.3" -> {"1-2", "1-2.3"}.
std::vector<std::string> UsbChain(const std::string& usb_path) {
    std::vector<std::string> chain;
    size_t pos = usb_path.find('-');
    while (true) {
        // For "1-2.3" the first pass finds the dot and adds "1-2"; the second finds none, adds the
        // whole path and stops. The last element is therefore the device itself and those before
        // it are its hubs. A path without a dot gives one element.
        size_t dot = usb_path.find('.', pos + 1);
        chain.push_back(usb_path.substr(0, dot));
        if (dot == std::string::npos) break;
        pos = dot;
    }
    return chain;
}

std::string ControllerPath(int bus) {
    // Controllers count from 0 and buses from 1: bus 1 is "devices/platform/dummy_hcd.0/usb1".
    return "devices/platform/dummy_hcd." + std::to_string(bus - 1) + "/usb" + std::to_string(bus);
}

// The hub a USB device hangs on ("usbB" for the root hub) and its port.
struct HubPort {
    std::string hub_intf;  // the hub's interface, as a directory name: "1-0:1.0", "1-2:1.0"
    std::string port;      // the port's directory there: "usb1-port1", "1-2-port3"
};

HubPort PortOf(const std::string& usb) {
    const size_t cut = usb.find_last_of("-.");
    const std::string number = usb.substr(cut + 1);
    const int bus = BusOf(usb);
    if (usb[cut] == '-') {
        return {std::to_string(bus) + "-0:1.0", "usb" + std::to_string(bus) + "-port" + number};
    }
    const std::string hub = usb.substr(0, cut);
    return {hub + ":1.0", hub + "-port" + number};
}

// The SCSI host number of a tree's host directory below `dir` ("hostH").
std::string KernelRelease() {
    struct utsname u;
    return uname(&u) == 0 ? u.release : "";
}

}  // namespace

// The result is relative to sys/: "1-2.3" gives "devices/platform/dummy_hcd.0/usb1/1-2/1-2.3". It
// must name the same directory that WriteHubs and WriteSysfs create, as links and removal are
// worked out from it.
std::string SysfsUsbDevicePath(const DeviceConfig& config) {
    const std::string usb = UsbPath(config);
    std::string path = ControllerPath(BusOf(usb));
    for (const std::string& step : UsbChain(usb)) path += "/" + step;
    return path;
}

// A disk that is not on USB: an adapter of its own on the pseudo bus, as
// scsi_debug registers its hosts.
std::string DiskAdapterPath(const DeviceConfig& config) {
    return "devices/pseudo_0/adapter" + std::to_string(config.sg);
}

std::string SysfsScsiDevicePath(const DeviceConfig& config, int host) {
    const std::string h = std::to_string(host);
    const std::string above = config.usb
                                  ? SysfsUsbDevicePath(config) + "/" + UsbPath(config) + ":1.0"
                                  : DiskAdapterPath(config);
    return above + "/host" + h + "/target" + h + ":0:0/" + h + ":0:0:0";
}

namespace {

// A hub's interface (class 09) with its status endpoint and the port
// directory `port`; a device on that port gets its `device` link there.
void WriteHubInterface(const std::string& hub_dir, const UsbDevice& hub, const std::string& intf,
                       const std::string& sys) {
    const std::string i = hub_dir + "/" + intf;
    struct stat st;
    if (stat(i.c_str(), &st) == 0) return;
    mkdir(i.c_str(), 0755);
    char alias[96];
    snprintf(alias, sizeof alias, "usb:v%04Xp%04Xd%04Xdc09dsc00dp01ic09isc00ip00in00", hub.vendor,
             hub.product, hub.bcd_device);
    char product_line[64];
    snprintf(product_line, sizeof product_line, "%x/%x/%x", hub.vendor, hub.product,
             hub.bcd_device);
    WriteAttrs(i, {{"authorized", "1\n", 0644},
                   {"bAlternateSetting", " 0\n"},
                   {"bInterfaceClass", "09\n"},
                   {"bInterfaceNumber", "00\n"},
                   {"bInterfaceProtocol", "00\n"},
                   {"bInterfaceSubClass", "00\n"},
                   {"bNumEndpoints", "01\n"},
                   {"modalias", std::string(alias) + "\n"},
                   {"supports_autosuspend", "1\n"},
                   {"uevent",
                    std::string("DEVTYPE=usb_interface\nDRIVER=hub\nPRODUCT=") + product_line +
                        "\nTYPE=9/0/1\nINTERFACE=9/0/0\nMODALIAS=" + alias + "\n",
                    0644}});
    WriteEndpoint(i, 0x81, "Interrupt", 0x03, 4, 0x0c, "256ms");
    WritePower(i, Power::kHubInterface);
    const std::string rel = i.substr(sys.size());
    SysLink(sys, "bus/usb", rel + "/subsystem");
    SysLink(sys, "bus/usb/drivers/hub", rel + "/driver");
    SysLink(sys, rel, "bus/usb/devices/" + intf);
    SysLink(sys, rel, "bus/usb/drivers/hub/" + intf);
}

// The port directory of a hub interface; `device`: the USB device's
// directory name on it.
void WritePort(const std::string& sys, const std::string& intf_dir, const std::string& port,
               const std::string& device) {
    const std::string p = intf_dir + "/" + port;
    mkdir(p.c_str(), 0755);
    WriteAttrs(p, {{"connect_type", "unknown\n"},
                   {"disable", "0\n", 0644},
                   {"location", "0x00000000\n"},
                   {"over_current_count", "0\n"},
                   {"quirks", "00000000\n", 0644},
                   {"uevent", "", 0644}});
    WritePower(p, Power::kPort, 1);
    (void)sys;
    Link("../../" + device, p + "/device");
}

// The links of a USB device (`rel`, below sys/) in its bus, and its own
// subsystem and driver links.
void LinkUsb(const std::string& sys, const std::string& rel, const std::string& name,
             const char* driver) {
    SysLink(sys, "bus/usb", rel + "/subsystem");
    SysLink(sys, std::string("bus/usb/drivers/") + driver, rel + "/driver");
    SysLink(sys, rel, "bus/usb/devices/" + name);
    SysLink(sys, rel, std::string("bus/usb/drivers/") + driver + "/" + name);
}

// The controller, its root hub and the hubs on the way to the device, each
// made once. Returns the directory of the device's parent hub.
std::string WriteHubs(const std::string& sys, const std::string& usb) {
    const int bus = BusOf(usb);
    const std::string root = sys + ControllerPath(bus);
    struct stat st;
    const UsbDevice root_hub = {bus,
                                1,
                                "0",
                                0x1d6b,
                                0x0002,
                                kRootHubBcd,
                                "Linux " + KernelRelease() + " dummy_hcd",
                                "Dummy host controller",
                                "dummy_hcd." + std::to_string(bus - 1),
                                true,
                                true};
    if (stat(root.c_str(), &st) != 0) {
        const std::string hcd = Parent(root);
        MakeDirs(hcd);
        WriteAttrs(hcd, {{"driver_override", "(null)\n", 0644},
                         {"modalias", "platform:dummy_hcd\n"},
                         {"urbs", ""},
                         {"uevent", "DRIVER=dummy_hcd\nMODALIAS=platform:dummy_hcd\n", 0644}});
        WritePower(hcd, Power::kController);
        const std::string hcd_rel = hcd.substr(sys.size());
        SysLink(sys, "bus/platform", hcd_rel + "/subsystem");
        SysLink(sys, "bus/platform/drivers/dummy_hcd", hcd_rel + "/driver");
        WriteUsbDevice(root, root_hub);
        LinkUsb(sys, ControllerPath(bus), "usb" + std::to_string(bus), "usb");
    }
    WriteHubInterface(root, root_hub, std::to_string(bus) + "-0:1.0", sys);
    const std::vector<std::string> chain = UsbChain(usb);
    std::string at = root;
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        const std::string parent = at;
        at += "/" + chain[i];
        const UsbDevice hub = {bus,
                               2 + static_cast<int>(i),
                               chain[i].substr(chain[i].find('-') + 1),
                               0x05e3,
                               0x0608,
                               0x6060,
                               "",
                               "USB2.0 Hub",
                               "",
                               true,
                               false};
        if (stat(at.c_str(), &st) != 0) {
            WriteUsbDevice(at, hub);
            LinkUsb(sys, at.substr(sys.size()), chain[i], "usb");
            const HubPort hp = PortOf(chain[i]);
            WritePort(sys, parent + "/" + hp.hub_intf, hp.port, chain[i]);
        }
        WriteHubInterface(at, hub, chain[i] + ":1.0", sys);
    }
    return at;
}

// The mass-storage interface (class 08, SCSI transparent, bulk-only).
void WriteInterface(const std::string& intf, const DeviceConfig& config) {
    mkdir(intf.c_str(), 0755);
    WriteAttrs(intf, {{"bInterfaceClass", "08\n"},
                      {"bInterfaceSubClass", "06\n"},
                      {"bInterfaceProtocol", "50\n"},
                      {"bInterfaceNumber", "00\n"},
                      {"bAlternateSetting", " 0\n"},
                      {"bNumEndpoints", "02\n"},
                      {"authorized", "1\n", 0644},
                      {"supports_autosuspend", "1\n"},
                      {"interface", "TQ mass storage\n"}});
    WriteEndpoint(intf, 0x81, "Bulk", 0x02, 512, 0, "0ms");
    WriteEndpoint(intf, 0x02, "Bulk", 0x02, 512, 0, "0ms");
    WritePower(intf, Power::kInterface);
    char upper[80], product_line[48];
    snprintf(upper, sizeof upper, "usb:v%04Xp%04Xd0100dc00dsc00dp00ic08isc06ip50in00",
             config.usb_vendor, config.usb_product_id);
    snprintf(product_line, sizeof product_line, "%x/%x/100", config.usb_vendor,
             config.usb_product_id);
    WriteFile(intf + "/modalias", std::string(upper) + "\n");
    WriteFile(intf + "/uevent",
              std::string("DEVTYPE=usb_interface\nDRIVER=usb-storage\nPRODUCT=") + product_line +
                  "\nTYPE=0/0/0\nINTERFACE=8/6/80\nMODALIAS=" + upper + "\n",
              0644);
}

// The SCSI host a driver (usb-storage, scsi_debug) registers and its one
// target. Returns the target's directory.
std::string WriteScsiHost(const std::string& sys, const std::string& parent, const std::string& h,
                          bool usb, const std::string& queue) {
    const std::string host = parent + "/host" + h;
    mkdir(host.c_str(), 0755);
    WriteFile(host + "/uevent", "DEVTYPE=scsi_host\n", 0644);
    WritePower(host, Power::kScsiParent);
    const std::string host_rel = host.substr(sys.size());
    SysLink(sys, "bus/scsi", host_rel + "/subsystem");
    const std::string sh = host + "/scsi_host/host" + h;
    MakeDirs(sh);
    WriteAttrs(sh, {{"active_mode", "Initiator\n"},
                    {"can_queue", usb ? "1\n" : queue},
                    {"cmd_per_lun", usb ? "0\n" : queue},
                    {"eh_deadline", "off\n", 0644},
                    {"host_busy", "0\n"},
                    {"host_reset", "", 0200},
                    {"nr_hw_queues", "1\n"},
                    {"proc_name", usb ? "usb-storage\n" : "scsi_debug\n"},
                    {"prot_capabilities", "0\n"},
                    {"prot_guard_type", usb ? "0\n" : "1\n"},
                    {"scan", "", 0200},
                    {"sg_prot_tablesize", "0\n"},
                    {"sg_tablesize", usb ? "65535\n" : "2048\n"},
                    {"state", "running\n", 0644},
                    {"supported_mode", "Initiator\n"},
                    {"unique_id", "0\n"},
                    {"use_blk_mq", "1\n"},
                    {"uevent", "", 0644}});
    WritePower(sh, Power::kPlainAsync);
    Link("../../../host" + h, sh + "/device");
    const std::string sh_rel = sh.substr(sys.size());
    SysLink(sys, "class/scsi_host", sh_rel + "/subsystem");
    SysLink(sys, sh_rel, "class/scsi_host/host" + h);
    SysLink(sys, host_rel, "bus/scsi/devices/host" + h);
    const std::string target = host + "/target" + h + ":0:0";
    mkdir(target.c_str(), 0755);
    WriteFile(target + "/uevent", "DEVTYPE=scsi_target\n", 0644);
    WritePower(target, Power::kScsiParent);
    const std::string target_rel = target.substr(sys.size());
    SysLink(sys, "bus/scsi", target_rel + "/subsystem");
    SysLink(sys, target_rel, "bus/scsi/devices/target" + h + ":0:0");
    return target;
}

// scsi_debug queues as many commands as three words have bits.
std::string DebugQueue(const SysfsEntry& entry) {
    return entry.kernel_bits == 32 ? "96\n" : "192\n";
}

// bsg's char major is given out at boot; this is the one a simulated device
// shows.
constexpr int kBsgMajor = 253;

// The attributes of the SCSI device H:0:0:0 in `s`, and its class devices
// scsi_device/H:0:0:0 and bsg/H:0:0:0.
void WriteScsiDevice(const std::string& sys, const std::string& s, const DeviceConfig& config,
                     const SysfsEntry& entry) {
    const Identity& id = config.identity;
    const std::string hctl = std::to_string(entry.host) + ":0:0:0";
    const bool usb = config.usb;
    mkdir(s.c_str(), 0755);
    WriteAttrs(s, {{"vendor", Padded(id.vendor, 8) + "\n"},
                   {"model", Padded(id.product, 16) + "\n"},
                   {"rev", Padded(id.revision, 4) + "\n"},
                   {"type", "0\n"},
                   {"state", "running\n", 0644},
                   {"timeout", std::to_string(config.timeout_s) + "\n", 0644},
                   {"eh_timeout", "10\n", 0644},
                   {"queue_depth", usb ? "1\n" : DebugQueue(entry),
                    static_cast<mode_t>(usb ? 0444 : 0644)},
                   {"queue_type", usb ? "none\n" : "simple\n", 0644},
                   {"scsi_level", "5\n"},  // SPC-2 devices, as the kernel numbers them
                   {"device_blocked", "0\n"},
                   {"device_busy", "0\n"},
                   {"iocounterbits", "32\n"},
                   {"iodone_cnt", "0x0\n"},
                   {"ioerr_cnt", "0x0\n"},
                   {"iorequest_cnt", "0x0\n"},
                   {"blacklist", ""},
                   {"dh_state", "detached\n", 0644},
                   {"modalias", "scsi:t-0x00\n"},
                   {"inquiry", entry.inquiry},
                   {"iotmo_cnt", "0x0\n"},
                   // no device handler: the kernel refuses to show these
                   {"access_state", "", 0444, EINVAL},
                   {"preferred_path", "", 0444, EINVAL},
                   {"delete", "", 0200},
                   {"rescan", "", 0200},
                   // usb-storage reads no VPD pages, so there is no identifier
                   {"wwid", "", 0444, ENXIO},
                   {"evt_media_change", "0\n"},
                   {"evt_inquiry_change_reported", "0\n"},
                   {"evt_capacity_change_reported", "0\n"},
                   {"evt_soft_threshold_reached", "0\n"},
                   {"evt_mode_parameter_change_reported", "0\n"},
                   {"evt_lun_change_reported", "0\n"},
                   {"uevent", "DEVTYPE=scsi_device\nMODALIAS=scsi:t-0x00\n", 0644}});
    // usb-storage sets its hosts' transfer limit, which the device shows
    if (usb) WriteFile(s + "/max_sectors", "240\n", 0644);
    if (!usb) WriteFile(s + "/queue_ramp_up_period", "120000\n", 0644);
    WritePower(s, Power::kScsiDevice, usb ? 2 : 1);
    const std::string rel = s.substr(sys.size());
    SysLink(sys, "bus/scsi", rel + "/subsystem");
    SysLink(sys, rel, "bus/scsi/devices/" + hctl);

    const std::string sd = s + "/scsi_device/" + hctl;
    MakeDirs(sd);
    WriteFile(sd + "/uevent", "", 0644);
    WritePower(sd, Power::kPlainAsync);
    Link("../../../" + hctl, sd + "/device");
    SysLink(sys, "class/scsi_device", rel + "/scsi_device/" + hctl + "/subsystem");
    SysLink(sys, rel + "/scsi_device/" + hctl, "class/scsi_device/" + hctl);

    const std::string bsg = s + "/bsg/" + hctl;
    MakeDirs(bsg);
    const std::string bsg_dev = std::to_string(kBsgMajor) + ":" + std::to_string(entry.host);
    WriteFile(bsg + "/dev", bsg_dev + "\n");
    WriteFile(bsg + "/uevent",
              "MAJOR=" + std::to_string(kBsgMajor) + "\nMINOR=" + std::to_string(entry.host) +
                  "\nDEVNAME=bsg/" + hctl + "\n",
              0644);
    WritePower(bsg, Power::kPlain);
    Link("../../../" + hctl, bsg + "/device");
    SysLink(sys, "class/bsg", rel + "/bsg/" + hctl + "/subsystem");
    SysLink(sys, rel + "/bsg/" + hctl, "class/bsg/" + hctl);
}

// The subsystem, driver and port links of the USB device (`d`, built aside
// from its place) and its interface, relative as the kernel makes them, and
// their entries in /sys/bus/usb.
void LinkDevice(const std::string& sys, const std::string& d, const std::string& intf,
                const DeviceConfig& config) {
    const std::string usb = UsbPath(config);
    const std::string rel = SysfsUsbDevicePath(config);
    const std::string up = UpToSys(rel);
    Link(up + "bus/usb", d + "/subsystem");
    Link(up + "bus/usb/drivers/usb", d + "/driver");
    const HubPort hp = PortOf(usb);
    Link("../" + hp.hub_intf + "/" + hp.port, d + "/port");
    Link(up + "../bus/usb", intf + "/subsystem");
    Link(up + "../bus/usb/drivers/usb-storage", intf + "/driver");
    SysLink(sys, rel, "bus/usb/devices/" + usb);
    SysLink(sys, rel, "bus/usb/drivers/usb/" + usb);
    SysLink(sys, rel + "/" + usb + ":1.0", "bus/usb/devices/" + usb + ":1.0");
    SysLink(sys, rel + "/" + usb + ":1.0", "bus/usb/drivers/usb-storage/" + usb + ":1.0");
}

// The sg node's directory below the SCSI device, its entry in /sys/dev/char,
// and the disk when there is one.
void WriteGenericAndBlock(const std::string& sys, const std::string& s, const DeviceConfig& config,
                          const SysfsEntry& entry, const std::string& name) {
    const std::string hctl = std::to_string(entry.host) + ":0:0:0";
    const std::string g = s + "/scsi_generic/" + name;
    MakeDirs(g);
    WriteFile(g + "/dev", "21:" + std::to_string(config.sg) + "\n");
    WriteFile(g + "/uevent",
              "MAJOR=21\nMINOR=" + std::to_string(config.sg) + "\nDEVNAME=" + name + "\n", 0644);
    WritePower(g, Power::kPlain);
    Link("../../../" + hctl, g + "/device");
    Link("scsi_generic/" + name, s + "/generic");
    SysLink(sys, "class/scsi_generic", g.substr(sys.size()) + "/subsystem");
    if (entry.block.empty()) return;
    const std::string b = s + "/block/" + entry.block;
    MakeDirs(b);
    const Identity& id = config.identity;
    uint64_t sectors = static_cast<uint64_t>(id.disk_blocks) * id.block_size / 512;
    WriteFile(b + "/size", std::to_string(sectors) + "\n");
    WriteFile(b + "/removable", "1\n");
    Link("../../../../" + hctl, b + "/device");
}

// Puts the tree built in `aside` at `dir` in one step; an older tree there
// goes.
void SwapIntoPlace(const std::string& aside, const std::string& dir) {
    // The exchange needs both paths to exist. If it works, `aside` now names the old tree, which
    // is then deleted out of sight. On a first plug-in `dir` is missing, the exchange fails, and a
    // plain rename does the job.
    if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
        RemoveTree(aside);
    } else {
        rename(aside.c_str(), dir.c_str());
    }
}

// The directories of /sys/class and /sys/bus, and of the sg module, that
// hold the entries of simulated devices.
const char* const kClassDirs[] = {"class/scsi_generic", "class/scsi_host", "class/scsi_device",
                                  "class/bsg"};
const char* const kLinkDirs[] = {
    "class/scsi_generic",  "class/scsi_host", "class/scsi_device",   "class/bsg",
    "bus/scsi/devices",    "bus/usb/devices", "bus/usb/drivers/usb", "bus/usb/drivers/usb-storage",
    "bus/usb/drivers/hub", "dev/char"};

// Takes away the links of the global directories that lead into `rel`
// (a device's directory below sys/), and its udev entry.
void UnlinkInto(const std::string& run_dir, const std::string& rel) {
    const std::string sys = run_dir + "/sys/";
    for (const char* dir : kLinkDirs) {
        const std::string d = sys + dir;
        DIR* dp = opendir(d.c_str());
        if (!dp) continue;
        std::vector<std::string> gone;
        while (struct dirent* e = readdir(dp)) {
            char target[PATH_MAX];
            const std::string at = d + "/" + e->d_name;
            ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string t(target, static_cast<size_t>(n));
            const size_t pos = t.find(rel);
            if (pos != std::string::npos &&
                (pos + rel.size() == t.size() || t[pos + rel.size()] == '/')) {
                gone.push_back(at);
            }
        }
        closedir(dp);
        for (const std::string& g : gone) unlink(g.c_str());
    }
}

// udev's database entry of node sgN.
std::string UdevDbPath(const std::string& run_dir, int sg) {
    return run_dir + "/udev/data/c21:" + std::to_string(sg);
}

bool OursByRule(const DeviceConfig& config) {
    return config.usb && memcmp(config.identity.tag, "TQMB", 4) == 0 && !config.unopenable;
}

// The links below dev/tqusb that lead to node sgN, as udev's "../../sgN".
void RemoveStableLinks(const std::string& run_dir, int sg) {
    const std::string target = "../../sg" + std::to_string(sg);
    for (const char* sub : {"/dev/tqusb/by-serial", "/dev/tqusb/by-path"}) {
        const std::string dir = run_dir + sub;
        DIR* dp = opendir(dir.c_str());
        if (!dp) continue;
        std::vector<std::string> gone;
        while (struct dirent* e = readdir(dp)) {
            char link[PATH_MAX];
            const std::string at = dir + "/" + e->d_name;
            ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
            if (n > 0 && std::string(link, static_cast<size_t>(n)) == target) gone.push_back(at);
        }
        closedir(dp);
        for (const std::string& g : gone) unlink(g.c_str());
    }
}

// The names tqusb's rule gives a node of ours: its serial and its USB path,
// each made safe as the probe makes them (empty when there is none), in
// the order udev lists the links.
struct StableName {
    const char* dir;  // below dev/
    const char* property;
    std::string name;
};

std::vector<StableName> StableNames(const DeviceConfig& config) {
    const std::string serial = config.usb_serial ? EffectiveSerial(config) : std::string();
    std::vector<StableName> names = {{"tqusb/by-serial/", "TQUSB_SERIAL", serial},
                                     {"tqusb/by-path/", "TQUSB_USB_PATH", UsbPath(config)}};
    for (StableName& n : names) {
        char safe[256];
        tqusb_name_part(n.name.c_str(), safe, sizeof safe);
        n.name = safe;
    }
    return names;
}

// The links as udev makes them: relative, to "../../sgN", made before
// udev's entry says it is done.
void WriteStableLinks(const std::string& run_dir, const DeviceConfig& config) {
    RemoveStableLinks(run_dir, config.sg);
    const std::string target = "../../sg" + std::to_string(config.sg);
    for (const StableName& n : StableNames(config)) {
        if (n.name.empty()) continue;
        const std::string dir = run_dir + "/dev/" + n.dir;
        MakeDirs(dir.substr(0, dir.size() - 1));
        const std::string at = dir + n.name;
        const std::string tmp = dir + ".new-" + n.name;
        unlink(tmp.c_str());
        if (symlink(target.c_str(), tmp.c_str()) == 0) rename(tmp.c_str(), at.c_str());
    }
}

// What udev writes for a node of ours once it has handled it: the links
// of tqusb's rule, the time, the rule's properties and its uaccess tag. A
// node no rule gave a property or tag gets an empty entry, which still
// says udev is done.
void WriteUdevDb(const std::string& run_dir, const DeviceConfig& config) {
    const std::string path = UdevDbPath(run_dir, config.sg);
    std::string text;
    if (OursByRule(config)) {
        WriteStableLinks(run_dir, config);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const unsigned long long us =
            static_cast<unsigned long long>(now.tv_sec) * 1000000ull + now.tv_nsec / 1000;
        const std::vector<StableName> names = StableNames(config);
        for (const StableName& n : names) {
            if (!n.name.empty()) text += std::string("S:") + n.dir + n.name + "\n";
        }
        text += "I:" + std::to_string(us) + "\nE:TQUSB_DEVICE=1\n";
        for (const StableName& n : names) {
            if (!n.name.empty()) text += std::string("E:") + n.property + "=" + n.name + "\n";
        }
        text += "G:uaccess\nQ:uaccess\nV:1\n";
    }
    const std::string tmp = path + ".new";
    if (WriteFile(tmp, text, 0644)) rename(tmp.c_str(), path.c_str());
}

// The node as udev leaves it on a host with tqusb's rule: root's, group
// plugdev for a device of ours, disk for any other (Debian's rule), mode
// 0660. A simulator that is not root cannot give its files away; the node
// stays its user's then, which keeps it usable.
void DefaultOwner(const DeviceConfig& config, uid_t* uid, gid_t* gid) {
    *uid = static_cast<uid_t>(-1);
    *gid = static_cast<gid_t>(-1);
    if (geteuid() != 0) return;
    *uid = 0;
    const char* name = OursByRule(config) ? "plugdev" : "disk";
    struct group g, *found = nullptr;
    char buf[1024];
    if (getgrnam_r(name, &g, buf, sizeof buf, &found) == 0 && found) *gid = found->gr_gid;
}

// The node's file in the run stands for /dev/sgN: the preload layer opens
// it as the node is opened, so the kernel checks its owner, group, mode and
// access list, and takes the file locks on it. A new device gets a new file
// (a new inode), as a replugged device gets a new node.
void WriteNode(const std::string& node, const DeviceConfig& config) {
    unlink(node.c_str());
    WriteFile(node, "", config.unopenable ? 0000 : static_cast<mode_t>(config.node_mode));
    uid_t uid;
    gid_t gid;
    DefaultOwner(config, &uid, &gid);
    if (config.node_uid >= 0) uid = static_cast<uid_t>(config.node_uid);
    if (config.node_gid >= 0) gid = static_cast<gid_t>(config.node_gid);
    if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
        if (chown(node.c_str(), uid, gid) != 0) {
            // Only root may give the node to another user; the mode still holds.
        }
    }
    std::vector<NodeAclEntry> acl;
    if (!config.unopenable && ParseNodeAcl(config.node_acl, &acl)) {
        // The kernel's format: a version, then (tag, perm, id) in its order:
        // the owner, named users, the group, named groups, the mask, others.
        auto put = [](std::string* out, uint16_t tag, uint16_t perm, uint32_t id) {
            out->append(reinterpret_cast<const char*>(&tag), 2);
            out->append(reinterpret_cast<const char*>(&perm), 2);
            out->append(reinterpret_cast<const char*>(&id), 4);
        };
        const uint32_t version = 2;
        std::string raw(reinterpret_cast<const char*>(&version), 4);
        const uint16_t mode = static_cast<uint16_t>(config.node_mode);
        uint16_t mask = static_cast<uint16_t>((mode >> 3) & 7);
        put(&raw, 0x01, static_cast<uint16_t>((mode >> 6) & 7), 0xFFFFFFFFu);
        for (const NodeAclEntry& e : acl) {
            if (e.user) put(&raw, 0x02, static_cast<uint16_t>(e.perm), e.id);
            if (e.user) mask = static_cast<uint16_t>(mask | e.perm);
        }
        put(&raw, 0x04, static_cast<uint16_t>((mode >> 3) & 7), 0xFFFFFFFFu);
        for (const NodeAclEntry& e : acl) {
            if (!e.user) put(&raw, 0x08, static_cast<uint16_t>(e.perm), e.id);
            if (!e.user) mask = static_cast<uint16_t>(mask | e.perm);
        }
        put(&raw, 0x10, mask, 0xFFFFFFFFu);
        put(&raw, 0x20, static_cast<uint16_t>(mode & 7), 0xFFFFFFFFu);
        (void)setxattr(node.c_str(), "system.posix_acl_access", raw.data(), raw.size(), 0);
    }
}

// udev's entry of the node: now, later (udev_db_delay, while the node is the
// same one), or not at all.
void ScheduleUdevDb(const std::string& run_dir, const DeviceConfig& config,
                    const std::string& node) {
    const std::string db = UdevDbPath(run_dir, config.sg);
    unlink(db.c_str());
    RemoveStableLinks(run_dir, config.sg);
    if (!config.udev_db) return;
    if (config.udev_db_delay_ms == 0) {
        WriteUdevDb(run_dir, config);
        return;
    }
    struct stat st;
    if (stat(node.c_str(), &st) != 0) return;
    const ino_t ino = st.st_ino;
    std::thread([run_dir, config, node, ino] {
        std::this_thread::sleep_for(std::chrono::milliseconds(config.udev_db_delay_ms));
        struct stat now;
        if (stat(node.c_str(), &now) == 0 && now.st_ino == ino) WriteUdevDb(run_dir, config);
    }).detach();
}

// The class entry of sgN (a relative symlink, as the kernel makes it), its
// /sys/dev/char entry, the run's node file and udev's entry of it.
void WriteClassEntry(const std::string& run_dir, const DeviceConfig& config, int host) {
    const std::string name = "sg" + std::to_string(config.sg);
    const std::string rel = SysfsScsiDevicePath(config, host) + "/scsi_generic/" + name;
    const std::string sys = run_dir + "/sys/";
    for (const char* dir : {"class/scsi_generic/", "dev/char/"}) {
        const std::string at = dir + (dir[0] == 'c' ? name : "21:" + std::to_string(config.sg));
        const std::string tmp = sys + Parent(at) + "/.new-" + Base(at);
        unlink(tmp.c_str());
        if (symlink((UpToSys(Parent(at)) + rel).c_str(), tmp.c_str()) == 0) {
            rename(tmp.c_str(), (sys + at).c_str());
        }
    }
    const std::string node = run_dir + "/dev/" + name;
    WriteNode(node, config);
    ScheduleUdevDb(run_dir, config, node);
}

// The tree of a disk that is not on USB: adapter, SCSI host of scsi_debug,
// target, SCSI device and its sg node; no USB directory on the way.
void WriteDiskSysfs(const std::string& run_dir, const DeviceConfig& config,
                    const SysfsEntry& entry) {
    const std::string sys = run_dir + "/sys/";
    const std::string adapter = sys + DiskAdapterPath(config);
    const std::string pseudo = Parent(adapter);
    struct stat st;
    if (stat((pseudo + "/uevent").c_str(), &st) != 0) {
        MakeDirs(pseudo);
        WriteFile(pseudo + "/uevent", "", 0644);
        WritePower(pseudo, Power::kPlain);
        SysLink(sys, "module/scsi_debug", "devices/pseudo_0/module");
    }
    const std::string aside = pseudo + "/.new-" + Base(adapter);
    RemoveTree(aside);
    MakeDirs(aside);
    WriteFile(aside + "/uevent", "DRIVER=scsi_debug\n", 0644);
    WritePower(aside, Power::kController);
    Link(UpToSys(DiskAdapterPath(config)) + "bus/pseudo/drivers/scsi_debug", aside + "/driver");
    Link(UpToSys(DiskAdapterPath(config)) + "bus/pseudo", aside + "/subsystem");
    UnlinkInto(run_dir, DiskAdapterPath(config));
    const std::string h = std::to_string(entry.host);
    // Built aside, linked as it will stand: the links name the final place.
    const std::string s =
        WriteScsiHost(sys, aside, h, false, DebugQueue(entry)) + "/" + h + ":0:0:0";
    WriteScsiDevice(sys, s, config, entry);
    WriteGenericAndBlock(sys, s, config, entry, "sg" + std::to_string(config.sg));
    SwapIntoPlace(aside, adapter);
    WriteClassEntry(run_dir, config, entry.host);
}

}  // namespace

void WriteSysfsBase(const std::string& run_dir) {
    const std::string sys = run_dir + "/sys/";
    for (const char* dir : kLinkDirs) MakeDirs(sys + dir);
    for (const char* dir : kClassDirs) MakeDirs(sys + dir);
    MakeDirs(sys + "bus/scsi/drivers");
    WriteAttrs(
        sys + "bus/scsi",
        {{"drivers_autoprobe", "1\n", 0644}, {"drivers_probe", "", 0200}, {"uevent", "", 0200}});
    WriteAttrs(
        sys + "bus/usb",
        {{"drivers_autoprobe", "1\n", 0644}, {"drivers_probe", "", 0200}, {"uevent", "", 0200}});
    MakeDirs(sys + "bus/platform/drivers/dummy_hcd");
    MakeDirs(sys + "bus/pseudo/drivers/scsi_debug");
    MakeDirs(sys + "module/scsi_debug");
    // The sg driver's module, as its parameters stand by default.
    const std::string m = sys + "module/sg";
    MakeDirs(m + "/parameters");
    MakeSubdirs(m, {"holders", "notes", "sections"});
    WriteAttrs(m, {{"coresize", "0\n"},
                   {"initsize", "0\n"},
                   {"initstate", "live\n"},
                   {"refcnt", "0\n"},
                   {"srcversion", "0\n"},
                   {"taint", "\n"},
                   {"uevent", "", 0200},
                   {"version", "3.5.36\n"}});
    WriteAttrs(m + "/parameters", {{"allow_dio", "0\n", 0644},
                                   {"def_reserved_size", "32768\n", 0644},
                                   {"scatter_elem_sz", "32768\n", 0644}});
    // The other directories of /sys/class and /sys/bus, empty, so that a
    // listing of either shows what the machine has besides ours: their
    // contents are the machine's own (the preload layer maps only the
    // listing and our entries).
    for (const char* top : {"class", "bus"}) {
        DIR* dp = opendir(("/sys/" + std::string(top)).c_str());
        while (dp) {
            struct dirent* e = readdir(dp);
            if (!e) break;
            if (e->d_name[0] != '.') mkdir((sys + top + "/" + e->d_name).c_str(), 0755);
        }
        if (dp) closedir(dp);
    }
    // The machine's char devices too, for a listing of /sys/dev/char: links
    // that are never followed there (only our 21:N are mapped).
    DIR* dp = opendir("/sys/dev/char");
    while (dp) {
        struct dirent* e = readdir(dp);
        if (!e) break;
        if (e->d_name[0] != '.' && strncmp(e->d_name, "21:", 3) != 0) {
            Link(std::string("/sys/dev/char/") + e->d_name, sys + "dev/char/" + e->d_name);
        }
    }
    if (dp) closedir(dp);
    MakeDirs(run_dir + "/udev/data");
    MakeDirs(run_dir + "/dev/tqusb/by-serial");
    MakeDirs(run_dir + "/dev/tqusb/by-path");
}

void SetUdevRunning(const std::string& run_dir, bool running) {
    const std::string control = run_dir + "/udev/control";
    if (running) {
        WriteFile(control, "", 0600);
    } else {
        unlink(control.c_str());
    }
}

void WriteSysfs(const std::string& run_dir, const DeviceConfig& config, const SysfsEntry& entry) {
    if (!config.usb) {
        WriteDiskSysfs(run_dir, config, entry);
        return;
    }
    const std::string sys = run_dir + "/sys/";
    const std::string usb = UsbPath(config);
    const Identity& id = config.identity;
    const std::string name = "sg" + std::to_string(config.sg);
    const std::string h = std::to_string(entry.host);
    const std::string at = WriteHubs(sys, usb);
    const HubPort hp = PortOf(usb);
    // the hub's port this device sits on
    const std::string hub_dir = Parent(sys + SysfsUsbDevicePath(config));
    WritePort(sys, hub_dir + "/" + hp.hub_intf, hp.port, usb);

    // The device, built aside and swapped into place; the links into it
    // name the place it will have.
    const std::string d = at + "/.new-" + usb;
    RemoveTree(d);
    UnlinkInto(run_dir, SysfsUsbDevicePath(config));
    const std::string serial = config.usb_serial ? EffectiveSerial(config) : std::string();
    WriteUsbDevice(
        d, {BusOf(usb), entry.devnum, usb.substr(usb.find('-') + 1), config.usb_vendor,
            config.usb_product_id, 0x0100,
            config.manufacturer.empty() ? id.vendor : config.manufacturer,
            config.usb_product.empty() ? id.product : config.usb_product, serial, false, false});
    const std::string intf = d + "/" + usb + ":1.0";
    WriteInterface(intf, config);
    const std::string s = WriteScsiHost(sys, intf, h, true, "") + "/" + h + ":0:0:0";
    WriteScsiDevice(sys, s, config, entry);
    LinkDevice(sys, d, intf, config);
    WriteGenericAndBlock(sys, s, config, entry, name);
    SwapIntoPlace(d, at + "/" + usb);
    WriteClassEntry(run_dir, config, entry.host);
}

void RemoveSysfs(const std::string& run_dir, const DeviceConfig& config) {
    const std::string name = "sg" + std::to_string(config.sg);
    const std::string sys = run_dir + "/sys/";
    unlink((sys + "class/scsi_generic/" + name).c_str());
    unlink((sys + "dev/char/21:" + std::to_string(config.sg)).c_str());
    unlink((run_dir + "/dev/" + name).c_str());
    unlink(UdevDbPath(run_dir, config.sg).c_str());
    RemoveStableLinks(run_dir, config.sg);
    const std::string rel = config.usb ? SysfsUsbDevicePath(config) : DiskAdapterPath(config);
    UnlinkInto(run_dir, rel);
    const std::string dir = sys + rel;
    if (config.usb) {
        const HubPort hp = PortOf(UsbPath(config));
        unlink((Parent(dir) + "/" + hp.hub_intf + "/" + hp.port + "/device").c_str());
    }
    const std::string gone = Parent(dir) + "/.gone-" + Base(dir);
    RemoveTree(gone);
    if (rename(dir.c_str(), gone.c_str()) == 0) RemoveTree(gone);
}

// Takes the current value from the file, so a timeout written there by another process counts.
// `host` must be the number the tree was written with, or the path does not match and the fallback
// is returned.
unsigned ReadSysfsTimeout(const std::string& run_dir, const DeviceConfig& config, int host,
                          unsigned fallback) {
    const std::string path = run_dir + "/sys/" + SysfsScsiDevicePath(config, host) + "/timeout";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return fallback;
    unsigned v = 0;
    // An empty file or text that is not a number also gives the fallback; "30" and a newline give
    // 30.
    bool ok = fscanf(f, "%u", &v) == 1;
    fclose(f);
    return ok ? v : fallback;
}

}  // namespace tqsim
