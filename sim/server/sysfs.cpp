// SPDX-License-Identifier: MIT
// The fake sysfs tree of the simulated devices (see sysfs.h).
#include "sysfs.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace tqsim {
namespace {

bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0444) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fchmod(fd, mode);
    close(fd);
    return ok;
}

int RemoveEntry(const char* path, const struct stat*, int type, FTW*) {
    if (type == FTW_DP) return rmdir(path);
    return unlink(path);
}

void RemoveTree(const std::string& path) {
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void MakeDirs(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

std::string Padded(const std::string& s, size_t n) {
    std::string r = s.substr(0, n);
    r.resize(n, ' ');
    return r;
}

std::string Hex4(unsigned v) {
    char t[8];
    snprintf(t, sizeof t, "%04x", v & 0xFFFF);
    return t;
}

// Bus number and the ports of a USB path "B-P.P.P".
int BusOf(const std::string& usb_path) {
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
    std::string up = "../";
    for (char c : rel)
        if (c == '/') up += "../";
    return up;
}

void Link(const std::string& target, const std::string& at) {
    unlink(at.c_str());
    if (symlink(target.c_str(), at.c_str()) != 0 && errno != EEXIST) return;
}

// One attribute file of a sysfs directory.
struct Attr {
    const char* name;
    std::string text;
    mode_t mode = 0444;
};

void WriteAttrs(const std::string& dir, std::initializer_list<Attr> attrs) {
    for (const Attr& a : attrs) WriteFile(dir + "/" + a.name, a.text, a.mode);
}

void MakeSubdirs(const std::string& dir, std::initializer_list<const char*> names) {
    for (const char* name : names) mkdir((dir + "/" + name).c_str(), 0755);
}

// What a USB device directory shows of the device.
struct UsbDevice {
    int bus;
    int devnum;
    std::string devpath;  // the ports: "2.3" of "1-2.3"; "0" for a root hub
    unsigned vendor;
    unsigned product;
    std::string manufacturer;
    std::string product_name;
    std::string serial;  // "" = no serial attribute
    bool hub;
};

// The uevent of a USB device, and its char device number (major 189).
void WriteUsbDeviceNode(const std::string& d, const UsbDevice& u) {
    const std::string minor = std::to_string((u.bus - 1) * 128 + u.devnum - 1);
    char nums[64], product_line[64];
    snprintf(nums, sizeof nums, "%03d/%03d", u.bus, u.devnum);
    snprintf(product_line, sizeof product_line, "%x/%x/%x", u.vendor, u.product,
             u.hub ? 0x601 : 0x100);
    WriteFile(d + "/dev", "189:" + minor + "\n");
    WriteFile(d + "/uevent", "MAJOR=189\nMINOR=" + minor + "\nDEVNAME=bus/usb/" + nums +
                                 "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=" + product_line +
                                 "\nTYPE=" + (u.hub ? "9/0/1" : "0/0/0") + "\nBUSNUM=" +
                                 std::string(nums, 3) + "\nDEVNUM=" + (nums + 4) + "\n");
}

// Attributes every USB device directory has; a hub has a hub's.
void WriteUsbDevice(const std::string& d, const UsbDevice& u) {
    const bool hub = u.hub;
    mkdir(d.c_str(), 0755);
    WriteAttrs(d, {{"idVendor", Hex4(u.vendor) + "\n"},
                   {"idProduct", Hex4(u.product) + "\n"},
                   {"bcdDevice", hub ? "0601\n" : "0100\n"},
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
                   {"bConfigurationValue", "1\n"},
                   {"bmAttributes", hub ? "e0\n" : "80\n"},
                   {"bMaxPower", hub ? "0mA\n" : "2mA\n"},
                   {"authorized", "1\n", 0644},
                   {"avoid_reset_quirk", "0\n", 0644},
                   {"quirks", "0x0\n"},
                   {"removable", "unknown\n"},
                   {"urbnum", "0\n"},
                   {"ltm_capable", "no\n"},
                   {"rx_lanes", "1\n"},
                   {"tx_lanes", "1\n"},
                   {"configuration", "\n"},
                   {"descriptors", ""},
                   {"devspec", "(null)\n"},
                   {"remove", "", 0200}});
    MakeSubdirs(d, {"power", "ep_00"});
    WriteUsbDeviceNode(d, u);
}

// Directory names of a USB path: "1-2.3" -> {"1-2", "1-2.3"}.
std::vector<std::string> UsbChain(const std::string& usb_path) {
    std::vector<std::string> chain;
    size_t pos = usb_path.find('-');
    while (true) {
        size_t dot = usb_path.find('.', pos + 1);
        chain.push_back(usb_path.substr(0, dot));
        if (dot == std::string::npos) break;
        pos = dot;
    }
    return chain;
}

std::string ControllerPath(int bus) {
    return "devices/platform/dummy_hcd." + std::to_string(bus - 1) + "/usb" + std::to_string(bus);
}

}  // namespace

std::string SysfsUsbDevicePath(const DeviceConfig& config) {
    const std::string usb = UsbPath(config);
    std::string path = ControllerPath(BusOf(usb));
    for (const std::string& step : UsbChain(usb)) path += "/" + step;
    return path;
}

std::string SysfsScsiDevicePath(const DeviceConfig& config, int host) {
    const std::string h = std::to_string(host);
    return SysfsUsbDevicePath(config) + "/" + UsbPath(config) + ":1.0/host" + h + "/target" + h +
           ":0:0/" + h + ":0:0:0";
}

namespace {

// The controller, its root hub and the hubs on the way to the device, each
// made once. Returns the directory of the device's parent hub.
std::string WriteHubs(const std::string& sys, const std::string& usb) {
    const int bus = BusOf(usb);
    const std::string root = sys + ControllerPath(bus);
    struct stat st;
    if (stat(root.c_str(), &st) != 0) {
        MakeDirs(Parent(root));
        WriteUsbDevice(root,
                       {bus, 1, "0", 0x1d6b, 0x0002, "Linux dummy_hcd", "Dummy host controller",
                        "dummy_hcd." + std::to_string(bus - 1), true});
    }
    const std::vector<std::string> chain = UsbChain(usb);
    std::string at = root;
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        at += "/" + chain[i];
        if (stat(at.c_str(), &st) != 0) {
            WriteUsbDevice(
                at, {bus, 1 + static_cast<int>(i) + 1, chain[i].substr(chain[i].find('-') + 1),
                     0x05e3, 0x0608, "", "USB2.0 Hub", "", true});
        }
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
                      {"interface", "\n"}});
    MakeSubdirs(intf, {"power", "ep_81", "ep_02"});
    char upper[80];
    snprintf(upper, sizeof upper, "usb:v%04Xp%04Xd0100dc00dsc00dp00ic08isc06ip50in00",
             config.usb_vendor, config.usb_product_id);
    WriteFile(intf + "/modalias", std::string(upper) + "\n");
    WriteFile(intf + "/uevent",
              "DEVTYPE=usb_interface\nDRIVER=usb-storage\nINTERFACE=8/6/80\nMODALIAS=" +
                  std::string(upper) + "\n");
}

// The SCSI host usb-storage registers and its one target. Returns the
// target's directory.
std::string WriteScsiHost(const std::string& intf, const std::string& h) {
    const std::string host = intf + "/host" + h;
    mkdir(host.c_str(), 0755);
    WriteFile(host + "/uevent", "DEVTYPE=scsi_host\n");
    const std::string sh = host + "/scsi_host/host" + h;
    MakeDirs(sh);
    WriteAttrs(sh, {{"proc_name", "usb-storage\n"},
                    {"unique_id", "0\n"},
                    {"can_queue", "1\n"},
                    {"cmd_per_lun", "1\n"},
                    {"sg_tablesize", "2048\n"},
                    {"host_busy", "0\n"},
                    {"state", "running\n"},
                    {"uevent", "MAJOR=0\nMINOR=0\nDEVNAME=host" + h + "\n"}});
    const std::string target = host + "/target" + h + ":0:0";
    mkdir(target.c_str(), 0755);
    WriteFile(target + "/uevent", "DEVTYPE=scsi_target\n");
    return target;
}

// The attributes of the SCSI device H:0:0:0 in `s`.
void WriteScsiDevice(const std::string& s, const DeviceConfig& config, const SysfsEntry& entry,
                     const std::string& serial) {
    const Identity& id = config.identity;
    const std::string hctl = std::to_string(entry.host) + ":0:0:0";
    mkdir(s.c_str(), 0755);
    WriteAttrs(s, {{"vendor", Padded(id.vendor, 8) + "\n"},
                   {"model", Padded(id.product, 16) + "\n"},
                   {"rev", Padded(id.revision, 4) + "\n"},
                   {"type", "0\n"},
                   {"state", "running\n", 0644},
                   {"timeout", std::to_string(config.timeout_s) + "\n", 0644},
                   {"eh_timeout", "10\n", 0644},
                   {"queue_depth", "1\n", 0644},
                   {"queue_type", "none\n"},
                   {"scsi_level", "5\n"},  // SPC-2 devices, as the kernel numbers them
                   {"max_sectors", "240\n", 0644},
                   {"device_blocked", "0\n"},
                   {"device_busy", "0\n"},
                   {"iocounterbits", "32\n"},
                   {"iodone_cnt", "0x0\n"},
                   {"ioerr_cnt", "0x0\n"},
                   {"iorequest_cnt", "0x0\n"},
                   {"blacklist", "\n"},
                   {"dh_state", "detached\n", 0644},
                   {"modalias", "scsi:t-0x00\n"},
                   {"inquiry", entry.inquiry},
                   {"iotmo_cnt", "0x0\n"},
                   {"access_state", ""},
                   {"preferred_path", ""},
                   {"delete", "", 0200},
                   {"rescan", "", 0200},
                   {"wwid", "t10." + Padded(id.vendor, 8) + serial + "\n"},
                   {"evt_media_change", "0\n", 0644},
                   {"evt_inquiry_change_reported", "0\n", 0644},
                   {"evt_capacity_change_reported", "0\n", 0644},
                   {"evt_soft_threshold_reached", "0\n", 0644},
                   {"evt_mode_parameter_change_reported", "0\n", 0644},
                   {"evt_lun_change_reported", "0\n", 0644},
                   {"uevent", "DEVTYPE=scsi_device\nMODALIAS=scsi:t-0x00\n"}});
    mkdir((s + "/power").c_str(), 0755);
    MakeDirs(s + "/scsi_device/" + hctl);
    MakeDirs(s + "/bsg/" + hctl);
}

// The subsystem, driver and port links of the device (`d`), its interface
// and its SCSI device, relative as the kernel makes them.
void LinkDevice(const std::string& d, const std::string& intf, const std::string& s,
                const DeviceConfig& config, int host) {
    const std::string usb = UsbPath(config);
    Link(UpToSys(SysfsScsiDevicePath(config, host)) + "bus/scsi", s + "/subsystem");
    const std::string up = UpToSys(SysfsUsbDevicePath(config));
    Link(up + "bus/usb", d + "/subsystem");
    Link(up + "bus/usb/drivers/usb", d + "/driver");
    Link("../" + usb.substr(0, usb.rfind(usb.find('.') == std::string::npos ? '-' : '.')) +
             ":1.0/" + usb + "-port" + usb.substr(usb.find_last_of("-.") + 1),
         d + "/port");
    Link(up + "../bus/usb", intf + "/subsystem");
    Link(up + "../bus/usb/drivers/usb-storage", intf + "/driver");
}

// The sg node's directory below the SCSI device, and the disk when there is
// one.
void WriteGenericAndBlock(const std::string& s, const DeviceConfig& config, const SysfsEntry& entry,
                          const std::string& name) {
    const std::string hctl = std::to_string(entry.host) + ":0:0:0";
    const std::string g = s + "/scsi_generic/" + name;
    MakeDirs(g);
    WriteFile(g + "/dev", "21:" + std::to_string(config.sg) + "\n");
    WriteFile(g + "/uevent",
              "MAJOR=21\nMINOR=" + std::to_string(config.sg) + "\nDEVNAME=" + name + "\n");
    Link("../../../" + hctl, g + "/device");
    Link("scsi_generic/" + name, s + "/generic");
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
    if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
        RemoveTree(aside);
    } else {
        rename(aside.c_str(), dir.c_str());
    }
}

// The node's file in the run stands for /dev/sgN: the preload layer opens
// it as the node is opened, so the kernel checks its owner, group, mode and
// access list, and takes the file locks on it. A new device gets a new file
// (a new inode), as a replugged device gets a new node.
void WriteNode(const std::string& node, const DeviceConfig& config) {
    unlink(node.c_str());
    WriteFile(node, "", config.unopenable ? 0000 : static_cast<mode_t>(config.node_mode));
    if (config.node_uid >= 0 || config.node_gid >= 0) {
        if (chown(node.c_str(), static_cast<uid_t>(config.node_uid),
                  static_cast<gid_t>(config.node_gid)) != 0) {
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

}  // namespace

void WriteSysfs(const std::string& run_dir, const DeviceConfig& config, const SysfsEntry& entry) {
    const std::string sys = run_dir + "/sys/";
    const std::string usb = UsbPath(config);
    const Identity& id = config.identity;
    const std::string name = "sg" + std::to_string(config.sg);
    const std::string h = std::to_string(entry.host);
    const std::string at = WriteHubs(sys, usb);

    // The device, built aside and swapped into place.
    const std::string d = at + "/.new-" + usb;
    RemoveTree(d);
    const std::string serial = config.usb_serial ? EffectiveSerial(config) : std::string();
    WriteUsbDevice(
        d, {BusOf(usb), entry.devnum, usb.substr(usb.find('-') + 1), config.usb_vendor,
            config.usb_product_id, config.manufacturer.empty() ? id.vendor : config.manufacturer,
            config.usb_product.empty() ? id.product : config.usb_product, serial, false});
    const std::string intf = d + "/" + usb + ":1.0";
    WriteInterface(intf, config);
    const std::string s = WriteScsiHost(intf, h) + "/" + h + ":0:0:0";
    WriteScsiDevice(s, config, entry, serial);
    LinkDevice(d, intf, s, config, entry.host);
    WriteGenericAndBlock(s, config, entry, name);
    SwapIntoPlace(d, at + "/" + usb);

    // The class entry: a relative symlink, as the kernel makes it.
    const std::string rel = SysfsScsiDevicePath(config, entry.host) + "/scsi_generic/" + name;
    const std::string cls = sys + "class/scsi_generic/";
    const std::string tmp = cls + ".new-" + name;
    unlink(tmp.c_str());
    if (symlink(("../../" + rel).c_str(), tmp.c_str()) == 0)
        rename(tmp.c_str(), (cls + name).c_str());

    WriteNode(run_dir + "/dev/" + name, config);
}

void RemoveSysfs(const std::string& run_dir, const DeviceConfig& config) {
    const std::string name = "sg" + std::to_string(config.sg);
    const std::string sys = run_dir + "/sys/";
    unlink((sys + "class/scsi_generic/" + name).c_str());
    unlink((run_dir + "/dev/" + name).c_str());
    const std::string dir = sys + SysfsUsbDevicePath(config);
    const std::string gone = Parent(dir) + "/.gone-" + Base(dir);
    RemoveTree(gone);
    if (rename(dir.c_str(), gone.c_str()) == 0) RemoveTree(gone);
}

unsigned ReadSysfsTimeout(const std::string& run_dir, const DeviceConfig& config, int host,
                          unsigned fallback) {
    const std::string path = run_dir + "/sys/" + SysfsScsiDevicePath(config, host) + "/timeout";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return fallback;
    unsigned v = 0;
    bool ok = fscanf(f, "%u", &v) == 1;
    fclose(f);
    return ok ? v : fallback;
}

}  // namespace tqsim
