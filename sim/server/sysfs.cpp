// SPDX-License-Identifier: MIT
// The fake sysfs tree of the simulated devices (see sysfs.h).
#include "sysfs.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Attributes every USB device directory has; `hub` adds a hub's.
void WriteUsbDevice(const std::string& d, int bus, int devnum, const std::string& devpath,
                    unsigned vendor, unsigned product, const std::string& manufacturer,
                    const std::string& product_name, const std::string& serial, bool hub) {
    mkdir(d.c_str(), 0755);
    WriteFile(d + "/idVendor", Hex4(vendor) + "\n");
    WriteFile(d + "/idProduct", Hex4(product) + "\n");
    WriteFile(d + "/bcdDevice", hub ? "0601\n" : "0100\n");
    WriteFile(d + "/manufacturer", manufacturer + "\n");
    WriteFile(d + "/product", product_name + "\n");
    if (!serial.empty()) WriteFile(d + "/serial", serial + "\n");
    WriteFile(d + "/busnum", std::to_string(bus) + "\n");
    WriteFile(d + "/devnum", std::to_string(devnum) + "\n");
    WriteFile(d + "/devpath", devpath + "\n");
    WriteFile(d + "/speed", "480\n");
    WriteFile(d + "/version", " 2.00\n");
    WriteFile(d + "/maxchild", hub ? "1\n" : "0\n");
    WriteFile(d + "/bDeviceClass", hub ? "09\n" : "00\n");
    WriteFile(d + "/bDeviceSubClass", "00\n");
    WriteFile(d + "/bDeviceProtocol", hub ? "01\n" : "00\n");
    WriteFile(d + "/bMaxPacketSize0", "64\n");
    WriteFile(d + "/bNumConfigurations", "1\n");
    WriteFile(d + "/bNumInterfaces", " 1\n");
    WriteFile(d + "/bConfigurationValue", "1\n");
    WriteFile(d + "/bmAttributes", hub ? "e0\n" : "80\n");
    WriteFile(d + "/bMaxPower", hub ? "0mA\n" : "2mA\n");
    WriteFile(d + "/authorized", "1\n", 0644);
    WriteFile(d + "/avoid_reset_quirk", "0\n", 0644);
    WriteFile(d + "/quirks", "0x0\n");
    WriteFile(d + "/removable", "unknown\n");
    WriteFile(d + "/urbnum", "0\n");
    WriteFile(d + "/ltm_capable", "no\n");
    WriteFile(d + "/rx_lanes", "1\n");
    WriteFile(d + "/tx_lanes", "1\n");
    WriteFile(d + "/configuration", hub ? "\n" : "\n");
    WriteFile(d + "/descriptors", "");
    WriteFile(d + "/devspec", "(null)\n");
    WriteFile(d + "/remove", "", 0200);
    mkdir((d + "/power").c_str(), 0755);
    mkdir((d + "/ep_00").c_str(), 0755);
    const std::string minor = std::to_string((bus - 1) * 128 + devnum - 1);
    char nums[64], product_line[64];
    snprintf(nums, sizeof nums, "%03d/%03d", bus, devnum);
    snprintf(product_line, sizeof product_line, "%x/%x/%x", vendor, product, hub ? 0x601 : 0x100);
    WriteFile(d + "/dev", "189:" + minor + "\n");
    WriteFile(d + "/uevent", "MAJOR=189\nMINOR=" + minor + "\nDEVNAME=bus/usb/" + nums +
                                 "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=" + product_line +
                                 "\nTYPE=" + (hub ? "9/0/1" : "0/0/0") + "\nBUSNUM=" +
                                 std::string(nums, 3) + "\nDEVNUM=" + (nums + 4) + "\n");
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

void WriteSysfs(const std::string& run_dir, const DeviceConfig& config, const SysfsEntry& entry) {
    const std::string sys = run_dir + "/sys/";
    const std::string usb = UsbPath(config);
    const int bus = BusOf(usb);
    const Identity& id = config.identity;
    const std::string name = "sg" + std::to_string(config.sg);
    const std::string h = std::to_string(entry.host);

    // The controller, its root hub and the hubs on the way, made once.
    const std::string root = sys + ControllerPath(bus);
    struct stat st;
    if (stat(root.c_str(), &st) != 0) {
        MakeDirs(Parent(root));
        WriteUsbDevice(root, bus, 1, "0", 0x1d6b, 0x0002, "Linux dummy_hcd",
                       "Dummy host controller", "dummy_hcd." + std::to_string(bus - 1), true);
    }
    const std::vector<std::string> chain = UsbChain(usb);
    std::string at = root;
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        at += "/" + chain[i];
        if (stat(at.c_str(), &st) != 0) {
            WriteUsbDevice(at, bus, 1 + static_cast<int>(i) + 1,
                           chain[i].substr(chain[i].find('-') + 1), 0x05e3, 0x0608, "",
                           "USB2.0 Hub", "", true);
        }
    }

    // The device, built aside and swapped into place.
    const std::string final_dir = at + "/" + usb;
    const std::string d = at + "/.new-" + usb;
    RemoveTree(d);
    const std::string serial = config.usb_serial ? EffectiveSerial(config) : std::string();
    WriteUsbDevice(d, bus, entry.devnum, usb.substr(usb.find('-') + 1), config.usb_vendor,
                   config.usb_product_id,
                   config.manufacturer.empty() ? id.vendor : config.manufacturer,
                   config.usb_product.empty() ? id.product : config.usb_product, serial, false);
    const std::string intf = d + "/" + usb + ":1.0";
    mkdir(intf.c_str(), 0755);
    WriteFile(intf + "/bInterfaceClass", "08\n");
    WriteFile(intf + "/bInterfaceSubClass", "06\n");
    WriteFile(intf + "/bInterfaceProtocol", "50\n");
    WriteFile(intf + "/bInterfaceNumber", "00\n");
    WriteFile(intf + "/bAlternateSetting", " 0\n");
    WriteFile(intf + "/bNumEndpoints", "02\n");
    WriteFile(intf + "/authorized", "1\n", 0644);
    WriteFile(intf + "/supports_autosuspend", "1\n");
    WriteFile(intf + "/interface", "\n");
    mkdir((intf + "/power").c_str(), 0755);
    mkdir((intf + "/ep_81").c_str(), 0755);
    mkdir((intf + "/ep_02").c_str(), 0755);
    char upper[80];
    snprintf(upper, sizeof upper, "usb:v%04Xp%04Xd0100dc00dsc00dp00ic08isc06ip50in00",
             config.usb_vendor, config.usb_product_id);
    WriteFile(intf + "/modalias", std::string(upper) + "\n");
    WriteFile(intf + "/uevent",
              "DEVTYPE=usb_interface\nDRIVER=usb-storage\nINTERFACE=8/6/80\nMODALIAS=" +
                  std::string(upper) + "\n");

    const std::string host = intf + "/host" + h;
    mkdir(host.c_str(), 0755);
    WriteFile(host + "/uevent", "DEVTYPE=scsi_host\n");
    MakeDirs(host + "/scsi_host/host" + h);
    const std::string sh = host + "/scsi_host/host" + h;
    WriteFile(sh + "/proc_name", "usb-storage\n");
    WriteFile(sh + "/unique_id", "0\n");
    WriteFile(sh + "/can_queue", "1\n");
    WriteFile(sh + "/cmd_per_lun", "1\n");
    WriteFile(sh + "/sg_tablesize", "2048\n");
    WriteFile(sh + "/host_busy", "0\n");
    WriteFile(sh + "/state", "running\n");
    WriteFile(sh + "/uevent", "MAJOR=0\nMINOR=0\nDEVNAME=host" + h + "\n");
    const std::string target = host + "/target" + h + ":0:0";
    mkdir(target.c_str(), 0755);
    WriteFile(target + "/uevent", "DEVTYPE=scsi_target\n");

    const std::string s = target + "/" + h + ":0:0:0";
    mkdir(s.c_str(), 0755);
    WriteFile(s + "/vendor", Padded(id.vendor, 8) + "\n");
    WriteFile(s + "/model", Padded(id.product, 16) + "\n");
    WriteFile(s + "/rev", Padded(id.revision, 4) + "\n");
    WriteFile(s + "/type", "0\n");
    WriteFile(s + "/state", "running\n", 0644);
    WriteFile(s + "/timeout", std::to_string(config.timeout_s) + "\n", 0644);
    WriteFile(s + "/eh_timeout", "10\n", 0644);
    WriteFile(s + "/queue_depth", "1\n", 0644);
    WriteFile(s + "/queue_type", "none\n");
    WriteFile(s + "/scsi_level", "5\n");  // SPC-2 devices, as the kernel numbers them
    WriteFile(s + "/max_sectors", "240\n", 0644);
    WriteFile(s + "/device_blocked", "0\n");
    WriteFile(s + "/device_busy", "0\n");
    WriteFile(s + "/iocounterbits", "32\n");
    WriteFile(s + "/iodone_cnt", "0x0\n");
    WriteFile(s + "/ioerr_cnt", "0x0\n");
    WriteFile(s + "/iorequest_cnt", "0x0\n");
    WriteFile(s + "/blacklist", "\n");
    WriteFile(s + "/dh_state", "detached\n", 0644);
    WriteFile(s + "/modalias", "scsi:t-0x00\n");
    WriteFile(s + "/inquiry", entry.inquiry);
    WriteFile(s + "/iotmo_cnt", "0x0\n");
    WriteFile(s + "/access_state", "");
    WriteFile(s + "/preferred_path", "");
    WriteFile(s + "/delete", "", 0200);
    WriteFile(s + "/rescan", "", 0200);
    mkdir((s + "/power").c_str(), 0755);
    MakeDirs(s + "/scsi_device/" + h + ":0:0:0");
    MakeDirs(s + "/bsg/" + h + ":0:0:0");
    const std::string scsi_rel = SysfsScsiDevicePath(config, entry.host);
    Link(UpToSys(scsi_rel) + "bus/scsi", s + "/subsystem");
    const std::string usb_rel = SysfsUsbDevicePath(config);
    Link(UpToSys(usb_rel) + "bus/usb", d + "/subsystem");
    Link(UpToSys(usb_rel) + "bus/usb/drivers/usb", d + "/driver");
    Link("../" + usb.substr(0, usb.rfind(usb.find('.') == std::string::npos ? '-' : '.')) +
             ":1.0/" + usb + "-port" + usb.substr(usb.find_last_of("-.") + 1),
         d + "/port");
    Link(UpToSys(usb_rel) + "../bus/usb", intf + "/subsystem");
    Link(UpToSys(usb_rel) + "../bus/usb/drivers/usb-storage", intf + "/driver");
    WriteFile(s + "/wwid", "t10." + Padded(id.vendor, 8) + serial + "\n");
    for (const char* evt : {"evt_media_change", "evt_inquiry_change_reported",
                            "evt_capacity_change_reported", "evt_soft_threshold_reached",
                            "evt_mode_parameter_change_reported", "evt_lun_change_reported"}) {
        WriteFile(s + "/" + evt, "0\n", 0644);
    }
    WriteFile(s + "/uevent", "DEVTYPE=scsi_device\nMODALIAS=scsi:t-0x00\n");
    const std::string g = s + "/scsi_generic/" + name;
    MakeDirs(g);
    WriteFile(g + "/dev", "21:" + std::to_string(config.sg) + "\n");
    WriteFile(g + "/uevent",
              "MAJOR=21\nMINOR=" + std::to_string(config.sg) + "\nDEVNAME=" + name + "\n");
    Link("../../../" + h + ":0:0:0", g + "/device");
    Link("scsi_generic/" + name, s + "/generic");
    if (!entry.block.empty()) {
        const std::string b = s + "/block/" + entry.block;
        MakeDirs(b);
        uint64_t sectors = static_cast<uint64_t>(id.disk_blocks) * id.block_size / 512;
        WriteFile(b + "/size", std::to_string(sectors) + "\n");
        WriteFile(b + "/removable", "1\n");
        Link("../../../../" + h + ":0:0:0", b + "/device");
    }

    if (renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, final_dir.c_str(), RENAME_EXCHANGE) == 0) {
        RemoveTree(d);
    } else {
        rename(d.c_str(), final_dir.c_str());
    }

    // The class entry: a relative symlink, as the kernel makes it.
    const std::string rel = SysfsScsiDevicePath(config, entry.host) + "/scsi_generic/" + name;
    const std::string cls = sys + "class/scsi_generic/";
    const std::string tmp = cls + ".new-" + name;
    unlink(tmp.c_str());
    if (symlink(("../../" + rel).c_str(), tmp.c_str()) == 0)
        rename(tmp.c_str(), (cls + name).c_str());

    const std::string node = run_dir + "/dev/" + name;
    WriteFile(node, "", config.unopenable ? 0000 : 0660);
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
