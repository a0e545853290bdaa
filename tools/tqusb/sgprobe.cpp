// SPDX-License-Identifier: MIT
#include "sgprobe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <scsi/sg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tqusb_host.h"
#include "tqusb_sg_place.h"    // the rule of which nodes can be ours
#include "tqusb_usb_device.h"  // and of the USB device above a node
#include "wire.h"

namespace tqcli {

namespace {

using tqhost::kSgClassDir;
constexpr int kLowestDriverVersion = 30000;

// Newlines and NULs are cut only at the end, blanks and tabs at both ends; text made up of nothing
// else comes back empty.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' ||
                          s.back() == '\r' || s.back() == '\0')) {
        s.pop_back();
    }
    size_t first = 0;
    while (first < s.size() && (s[first] == ' ' || s[first] == '\t')) ++first;
    return s.substr(first);
}

// A file that cannot be opened gives the same empty string as an empty one, so callers treat a
// missing attribute as an unknown value. At most 255 bytes are read, and longer content is cut.
std::string ReadSmallFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return "";
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return Trim(std::string(buf, n));
}

// The driver of the SCSI host above sgN's device: the proc_name of the
// first directory hostH on the way up; "" when there is none.
std::string ScsiHostDriver(int sg_index) {
    std::string link = std::string(kSgClassDir) + "/sg" + std::to_string(sg_index) + "/device";
    char resolved[PATH_MAX];
    if (!realpath(link.c_str(), resolved)) return "";
    std::string dir = resolved;
    for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0;
         slash = dir.rfind('/')) {
        std::string base = dir.substr(slash + 1);
        if (base.size() > 4 && base.compare(0, 4, "host") == 0 &&
            base.find_first_not_of("0123456789", 4) == std::string::npos) {
            return ReadSmallFile(dir + "/scsi_host/" + base + "/proc_name");
        }
        dir.erase(slash);
    }
    return "";
}

// Entries named sgN with N in range, by the library's own filter.
bool SgEntryIndex(const char* name, int* index) {
    *index = tqhost::SgEntryIndex(name);
    return *index >= 0;
}

}  // namespace

std::vector<int> ListSgIndexes(bool* listed) {
    std::vector<int> out;
    DIR* dir = opendir(kSgClassDir);
    *listed = dir != nullptr;
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        int index = 0;
        if (SgEntryIndex(e->d_name, &index)) out.push_back(index);
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

SysfsInfo ReadSysfsInfo(int sg_index) {
    SysfsInfo info;
    std::string dev = std::string(kSgClassDir) + "/sg" + std::to_string(sg_index) + "/device";
    info.vendor = ReadSmallFile(dev + "/vendor");
    info.model = ReadSmallFile(dev + "/model");
    info.rev = ReadSmallFile(dev + "/rev");
    if (DIR* dir = opendir((dev + "/block").c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        if (!names.empty()) info.block = names.front();
    }
    std::string usb = UsbDeviceDir(sg_index);
    if (!usb.empty()) {
        std::string vendor = ReadSmallFile(usb + "/idVendor");
        std::string product = ReadSmallFile(usb + "/idProduct");
        if (!vendor.empty() || !product.empty()) info.usb_id = vendor + ":" + product;
        info.serial = ReadSmallFile(usb + "/serial");
        info.manufacturer = ReadSmallFile(usb + "/manufacturer");
        info.product = ReadSmallFile(usb + "/product");
        info.usb_path = usb.substr(usb.rfind('/') + 1);
    }
    return info;
}

std::string UsbDeviceDir(int sg_index) {
    char dir[PATH_MAX];
    return tqhost::UsbDeviceDirOfSg(sg_index, dir) ? dir : "";
}

std::string NodePath(int sg_index) {
    return "/dev/sg" + std::to_string(sg_index);
}

namespace {
void AskTag(int fd, Probe* p);
}  // namespace

ProbeVerdict JudgeTagAnswer(const TagAnswer& a) {
    if (a.error != 0) return ProbeVerdict::kRequestFailed;
    if (std::memcmp(a.tag, "TQMB", 4) == 0) return ProbeVerdict::kSupported;
    if (a.status != 0) return ProbeVerdict::kRefused;
    if (a.host_status == 0x03 || (a.driver_status & 0x0F) == 0x06) return ProbeVerdict::kTimedOut;
    if (a.host_status != 0 || (a.driver_status & 0x0F) != 0) return ProbeVerdict::kTransport;
    if (a.resid != 0) return ProbeVerdict::kShort;
    return ProbeVerdict::kOtherTag;
}

Probe ProbeNode(int sg_index, const TagAnswer* known, bool may_send) {
    Probe p;
    p.sg_index = sg_index;
    char driver[tqhost::kDriverNameSize];
    bool usb_interface = false;
    if (tqhost::PlaceOfSg(sg_index, driver, &usb_interface) == tqhost::kPlaceElsewhere) {
        p.verdict = ProbeVerdict::kNotUsbStorage;
        if (usb_interface) p.interface_driver = driver[0] ? driver : "no driver";
        p.host_driver = ScsiHostDriver(sg_index);
        return p;
    }
    if (known) {
        p.asked = p.asked_by_library = true;
        p.answer = *known;
        p.verdict = JudgeTagAnswer(p.answer);
        p.error = p.answer.error;
        return p;
    }
    if (!may_send) {
        p.verdict = ProbeVerdict::kNotAsked;
        return p;
    }
    std::string path = NodePath(sg_index);
    // O_NONBLOCK: an open beside an O_EXCL holder fails with EBUSY instead of
    // sleeping until the holder closes; SG_IO waits for its command anyway.
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        p.error = errno;
        if (errno == ENOENT || errno == ENXIO || errno == ENODEV) {
            p.verdict = ProbeVerdict::kMissing;
        } else if (errno == EACCES || errno == EPERM) {
            p.verdict = ProbeVerdict::kPermission;
        } else if (errno == EBUSY) {
            p.verdict = ProbeVerdict::kBusy;
        } else {
            p.verdict = ProbeVerdict::kOpenFailed;
        }
        return p;
    }
    int version = 0;
    if (ioctl(fd, SG_GET_VERSION_NUM, &version) < 0) {
        p.error = errno;
        p.verdict = ProbeVerdict::kNotSg;
        close(fd);
        return p;
    }
    p.driver_version = version;
    if (version < kLowestDriverVersion) {
        p.verdict = ProbeVerdict::kNotSg;
        close(fd);
        return p;
    }
    AskTag(fd, &p);
    close(fd);
    return p;
}

namespace {

// The tag query on an open node, bounded well below the library's 20 s:
// the library has asked the node already, and this probe only explains.
void AskTag(int fd, Probe* p) {
    const uint8_t cdb[16] = {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0};
    TagAnswer& a = p->answer;
    p->asked = true;
    p->timeout_ms = kProbeTimeoutMs;
    const SgOutcome out =
        SendSg(fd, cdb, sizeof cdb, DataPhase::kFromDevice, a.tag, sizeof a.tag, kProbeTimeoutMs);
    a.error = out.error;
    a.status = out.status;
    a.host_status = out.host_status;
    a.driver_status = out.driver_status;
    a.resid = out.resid;
    std::memcpy(a.sense, out.sense, out.sense_length);
    a.sense_length = out.sense_length;
    p->error = a.error;
    p->verdict = JudgeTagAnswer(a);
}

}  // namespace

namespace {

// The four tag bytes as text when they are printable, else in hex.
std::string TagText(const uint8_t* tag, size_t n) {
    bool printable = n > 0;
    for (size_t i = 0; i < n; ++i) printable = printable && tag[i] >= 0x20 && tag[i] < 0x7f;
    if (printable) return "\"" + std::string(reinterpret_cast<const char*>(tag), n) + "\"";
    return n ? HexBytes(tag, n) : "none";
}

// What came back of the tag query, in words.
std::string TagQueryText(const Probe& p) {
    const TagAnswer& a = p.answer;
    WireRequest r;
    r.status = a.status;
    r.host_status = a.host_status;
    r.driver_status = a.driver_status;
    r.resid = a.resid;
    r.dxfer_length = 4;
    std::memcpy(r.sense, a.sense, a.sense_length);
    r.sense_length = a.sense_length;
    const std::string q = "the tag query ";
    switch (p.verdict) {
        case ProbeVerdict::kOtherTag:
            return q + "answered GOOD with another tag (" + TagText(a.tag, 4) + ")";
        case ProbeVerdict::kRefused: {
            std::string text = q + "answered " + OutcomeText(r);
            unsigned key = 0, asc = 0, ascq = 0;
            if (ParseSense(a.sense, a.sense_length, &key, &asc, &ascq) && key == 5 && asc == 0x20) {
                text += ": it knows no vendor command, a device of another kind";
            }
            return text;
        }
        case ProbeVerdict::kTimedOut: {
            std::string within = p.asked_by_library ? "the library's 20 s"
                                                    : std::to_string(p.timeout_ms / 1000) + " s";
            std::string why = a.host_status == 0x03
                                  ? "DID_TIME_OUT"
                                  : "driver status " + DriverStatusName(a.driver_status);
            return q + "got no answer within " + within + " (" + why + ")";
        }
        case ProbeVerdict::kTransport:
            return q + "ended with " + OutcomeText(r);
        case ProbeVerdict::kShort: {
            size_t got = a.resid > 0 && a.resid <= 4 ? 4 - static_cast<size_t>(a.resid) : 0;
            return q + "answered GOOD with " + std::to_string(got) + " of its 4 bytes (" +
                   TagText(a.tag, got) + ")";
        }
        default:
            return q + "failed: " + std::strerror(p.error);
    }
}

}  // namespace

std::string Probe::Reason() const {
    char buf[128];
    switch (verdict) {
        case ProbeVerdict::kSupported:
            return "supported";
        case ProbeVerdict::kNotUsbStorage:
            if (!interface_driver.empty()) {
                return "its USB interface is driven by " + interface_driver +
                       ", not usb-storage or uas; not probed";
            }
            return std::string("not on a USB mass-storage interface") +
                   (host_driver.empty() ? "" : " (SCSI host " + host_driver + ")") + "; not probed";
        case ProbeVerdict::kBusy:
            return "held exclusively by another process (O_EXCL)";
        case ProbeVerdict::kNotAsked:
            return "the library's enumeration did not ask it (it could not open it)";
        case ProbeVerdict::kMissing:
            return std::string("no device node (") + std::strerror(error) + ")";
        case ProbeVerdict::kPermission:
        case ProbeVerdict::kOpenFailed:
            return std::string("cannot open: ") + std::strerror(error);
        case ProbeVerdict::kNotSg:
            if (driver_version != 0) {
                std::snprintf(buf, sizeof buf, "old sg driver (version %d, 30000 needed)",
                              driver_version);
                return buf;
            }
            return std::string("not an sg node (") + std::strerror(error) + ")";
        case ProbeVerdict::kRequestFailed:
        case ProbeVerdict::kOtherTag:
        case ProbeVerdict::kRefused:
        case ProbeVerdict::kTimedOut:
        case ProbeVerdict::kTransport:
        case ProbeVerdict::kShort:
            return TagQueryText(*this);
    }
    return "unknown";
}

std::string NodeGroup(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_gid == 0) return "";
    if (group* g = getgrgid(st.st_gid)) return g->gr_name;
    // A group without a name entry is shown by its number.
    return std::to_string(st.st_gid);
}

std::string EventName(int sg_index) {
    char name[tqhost::kEventNameSize];
    tqhost::EventName(sg_index, name);
    return name;
}

int EventValue(int sg_index) {
    char name[tqhost::kEventNameSize];
    char path[96];
    tqhost::EventName(sg_index, name);
    tqhost::EventRecord record;
    if (!tqhost::EventPath(name, path, sizeof(path)) || !tqhost::ReadEventFile(path, &record)) {
        return -1;
    }
    return static_cast<int>(tqhost::EventCount(record.nValue));
}

}  // namespace tqcli

namespace tqcli {

std::string EventFile(int sg_index) {
    char name[tqhost::kEventNameSize];
    char path[96];
    tqhost::EventName(sg_index, name);
    if (!tqhost::EventPath(name, path, sizeof(path))) return "";
    return path;
}

std::string EventHolderText(int sg_index) {
    tqhost::EventRecord record;
    std::string path = EventFile(sg_index);
    if (path.empty() || !tqhost::ReadEventFile(path.c_str(), &record) ||
        tqhost::EventCount(record.nValue) != 0 || record.nHolderPid == 0) {
        return "";
    }
    const std::string pid = std::to_string(record.nHolderPid);
    std::string stat;
    if (FILE* f = std::fopen(("/proc/" + pid + "/stat").c_str(), "re")) {
        char buf[1024];
        stat.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return " (pid " + pid + ")";
    // Field 22, the start time, counted from field 3 after the name.
    unsigned long long start = 0;
    size_t at = paren + 1;
    for (int field = 3; field <= 22 && at < stat.size(); ++field) {
        at = stat.find_first_not_of(' ', at);
        size_t end = stat.find(' ', at);
        if (field == 22 && at != std::string::npos) {
            start = std::strtoull(stat.substr(at, end - at).c_str(), nullptr, 10);
        }
        at = end;
    }
    uint64_t recorded = static_cast<uint64_t>(record.nHolderStartHi) << 32 | record.nHolderStartLo;
    if (recorded != 0 && start != recorded) return "";
    std::string command = ReadSmallFile("/proc/" + pid + "/comm");
    return " (pid " + pid + (command.empty() ? "" : ", " + command) + ")";
}

}  // namespace tqcli
