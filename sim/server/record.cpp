// SPDX-License-Identifier: MIT
// tqusb-sim --record: nodes, identity, journal and the recording's file.
#include "record.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <scsi/sg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "journal.h"
#include "journal_reader.h"
#include "tqusb_host.h"
#include "tqusb_sg_place.h"
#include "tqusb_sg_result.h"
#include "tqusb_usb_device.h"

namespace tqsim {
namespace {

bool ReadFile(const std::string& path, std::string* out, size_t max = 4096) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out->size() < max) out->append(buf, size_t(n));
    close(fd);
    return n >= 0;
}

// An attribute's text without the newline sysfs ends it with.
bool ReadAttr(const std::string& path, std::string* out) {
    if (!ReadFile(path, out)) return false;
    while (!out->empty() && (out->back() == '\n' || out->back() == '\0')) out->pop_back();
    return true;
}

bool ReadNumber(const std::string& path, uint64_t* v) {
    std::string text;
    if (!ReadAttr(path, &text) || text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    *v = n;
    return true;
}

bool ReadHex(const std::string& path, uint16_t* v) {
    std::string text;
    if (!ReadAttr(path, &text) || text.empty() || text.size() > 4) return false;
    char* end = nullptr;
    unsigned long n = strtoul(text.c_str(), &end, 16);
    if (*end != '\0') return false;
    *v = static_cast<uint16_t>(n);
    return true;
}

std::string Base(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// SG_GET_VERSION_NUM of the node, opened without waiting for a holder.
bool DriverVersion(int sg, uint32_t* version) {
    const std::string node = "/dev/sg" + std::to_string(sg);
    int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int v = 0;
    const bool ok = ioctl(fd, SG_GET_VERSION_NUM, &v) == 0 && v > 0;
    close(fd);
    if (ok) *version = static_cast<uint32_t>(v);
    return ok;
}

}  // namespace

RecordedDevice ReadRecordedIdentity(const std::string& sys_root, int sg, bool ask_driver) {
    RecordedDevice d;
    d.sg = sg;
    uint32_t version = 0;
    if (ask_driver && DriverVersion(sg, &version)) d.version = version;
    const std::string link = sys_root + "/class/scsi_generic/sg" + std::to_string(sg) + "/device";
    char resolved[PATH_MAX];
    if (realpath(link.c_str(), resolved) == nullptr) return d;
    const std::string scsi = resolved;
    std::string inquiry;
    if (ReadFile(scsi + "/inquiry", &inquiry, 255) && !inquiry.empty()) {
        d.inquiry = std::vector<uint8_t>(inquiry.begin(), inquiry.end());
    }
    uint64_t v = 0;
    if (ReadNumber(scsi + "/timeout", &v) && v <= 0xFFFFFFFFu) d.timeout_s = uint32_t(v);
    if (DIR* dir = opendir((scsi + "/block").c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        if (!names.empty()) d.block = names.front();
    }
    // The SCSI host: the last component "hostH" on the way.
    for (size_t pos = scsi.find("/host"); pos != std::string::npos;
         pos = scsi.find("/host", pos + 1)) {
        const size_t digits = strspn(scsi.c_str() + pos + 5, "0123456789");
        const char after = scsi[pos + 5 + digits];
        if (digits > 0 && digits < 6 && (after == '/' || after == '\0')) {
            d.host = atoi(scsi.c_str() + pos + 5);
        }
    }
    // The USB device, found as the library and the tool find it; only one
    // inside the tree that was asked counts.
    char usb[PATH_MAX];
    snprintf(usb, sizeof usb, "%s", resolved);
    if (tqhost::UsbDeviceDirAbove(usb) && strlen(usb) > sys_root.size()) {
        const std::string dir = usb;
        uint16_t vid = 0, pid = 0;
        d.usb_path = Base(dir);
        if (ReadHex(dir + "/idVendor", &vid) && ReadHex(dir + "/idProduct", &pid)) {
            d.vendor_id = vid;
            d.product_id = pid;
        }
        if (ReadNumber(dir + "/devnum", &v) && v > 0 && v <= 127) d.devnum = int(v);
        std::string text;
        if (ReadAttr(dir + "/serial", &text)) d.serial = text;
        if (ReadAttr(dir + "/manufacturer", &text)) d.manufacturer = text;
        if (ReadAttr(dir + "/product", &text)) d.product = text;
    }
    if (!d.usb_path) d.kind = RecordedKind::kDisk;
    return d;
}

std::vector<int> FindSupportedNodes(std::vector<std::string>* notes) {
    std::vector<int> found;
    std::vector<int> nodes;
    if (DIR* dir = opendir("/sys/class/scsi_generic")) {
        while (dirent* e = readdir(dir)) {
            const int sg = tqhost::SgEntryIndex(e->d_name);
            if (sg >= 0) nodes.push_back(sg);
        }
        closedir(dir);
    }
    std::sort(nodes.begin(), nodes.end());
    for (int sg : nodes) {
        const std::string name = "sg" + std::to_string(sg);
        if (tqhost::PlaceOfSg(sg, nullptr, nullptr) != tqhost::kPlaceUsbStorage) continue;
        const std::string node = "/dev/" + name;
        int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            notes->push_back(node + ": " + strerror(errno) + "; not recorded");
            continue;
        }
        int version = 0;
        uint8_t cdb[16] = {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0};
        uint8_t tag[4] = {}, sense[32] = {};
        sg_io_hdr_t io;
        memset(&io, 0, sizeof io);
        io.interface_id = 'S';
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.cmd_len = sizeof cdb;
        io.mx_sb_len = sizeof sense;
        io.dxfer_len = sizeof tag;
        io.dxferp = tag;
        io.cmdp = cdb;
        io.sbp = sense;
        io.timeout = 20000;
        // A supported device is what the library would connect to: the
        // tag whole, from a request judged as the library judges it.
        const bool ok = ioctl(fd, SG_GET_VERSION_NUM, &version) == 0 && version >= 30000 &&
                        ioctl(fd, SG_IO, &io) == 0 &&
                        tqhost::SgCategoryOf(true, io.status, io.masked_status, io.host_status,
                                             io.driver_status) == tqhost::kSgGood &&
                        tqhost::SgMovedAll(io.dxfer_len, io.resid) && memcmp(tag, "TQMB", 4) == 0;
        close(fd);
        if (ok) {
            found.push_back(sg);
        } else {
            notes->push_back(node + ": not a supported device; not recorded");
        }
    }
    return found;
}

bool RecordingRun::Begin(const std::string& file, const std::string& run_dir, std::string* error) {
    file_ = file;
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    if (base.empty()) {
        *error = file + ": names a directory, not a file";
        return false;
    }
    std::vector<char> templ;
    const std::string t = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
    templ.assign(t.begin(), t.end());
    templ.push_back('\0');
    temp_fd_ = mkostemp(templ.data(), O_CLOEXEC);
    if (temp_fd_ < 0) {
        *error = file + ": cannot write there: " + strerror(errno);
        return false;
    }
    temp_ = templ.data();
    journal_ = run_dir + "/record";
    const std::string seq = journal_ + "/" + TQREC_SEQ_FILE;
    int fd = -1;
    if (mkdir(journal_.c_str(), 0700) != 0 ||
        (fd = open(seq.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) < 0 ||
        ftruncate(fd, TQREC_SEQ_SIZE) != 0) {
        *error = journal_ + ": cannot make the journal: " + strerror(errno);
        if (fd >= 0) close(fd);
        Abandon();
        return false;
    }
    close(fd);
    // Processes of any user may record into it (a test that changes user).
    chmod(journal_.c_str(), 0777);
    chmod(seq.c_str(), 0666);
    return true;
}

void RecordingRun::Export() const {
    setenv("TQSIM_RECORD", journal_.c_str(), 1);
    std::string nodes;
    for (const RecordedDevice& d : devices_) {
        nodes += (nodes.empty() ? "" : ",") + std::to_string(d.sg);
    }
    setenv("TQSIM_RECORD_NODES", simulated_ ? "all" : nodes.empty() ? "none" : nodes.c_str(), 1);
}

bool RecordingRun::Finish(std::vector<std::string>* warnings, std::string* error) {
    FILE* out = fdopen(temp_fd_, "w");
    if (out == nullptr) {
        *error = temp_ + ": " + strerror(errno);
        Abandon();
        return false;
    }
    temp_fd_ = -1;
    setvbuf(out, nullptr, _IOFBF, 1 << 20);
    // mkostemp made it 0600; it gets the mode of any file the user writes.
    const mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fileno(out), 0666 & ~mask);
    JournalSummary summary;
    bool ok = WriteJournalRecording(journal_, devices_, out, &summary, error);
    for (const std::string& w : summary.warnings) warnings->push_back(w);
    if (ok && (fflush(out) != 0 || fsync(fileno(out)) != 0)) {
        *error = temp_ + ": cannot write: " + strerror(errno);
        ok = false;
    }
    if (fclose(out) != 0 && ok) {
        *error = temp_ + ": cannot write: " + strerror(errno);
        ok = false;
    }
    if (ok && rename(temp_.c_str(), file_.c_str()) != 0) {
        *error = file_ + ": cannot put the recording there: " + strerror(errno);
        ok = false;
    }
    if (!ok) {
        unlink(temp_.c_str());
    }
    temp_.clear();
    return ok;
}

void RecordingRun::Abandon() {
    if (temp_fd_ >= 0) close(temp_fd_);
    temp_fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

}  // namespace tqsim
