// SPDX-License-Identifier: MIT
// Helpers of the programs that run inside the virtual machine: result lines,
// raw SG_IO with every result field, the device programs' control sockets,
// and the map from sg nodes to the emulated USB ports.
//
// Result lines on stdout, read by the init script and the host:
//   TQVM PASS <name>
//   TQVM FAIL <name>: <why>
//   TQVM NOTE <text>          an observation of the real drivers
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tqvm {

inline int& FailCount() {
    static int n = 0;
    return n;
}

inline void Pass(const std::string& name) {
    printf("TQVM PASS %s\n", name.c_str());
    fflush(stdout);
}

__attribute__((format(printf, 2, 3))) inline void Fail(const std::string& name, const char* fmt,
                                                       ...) {
    char why[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    printf("TQVM FAIL %s: %s\n", name.c_str(), why);
    fflush(stdout);
    ++FailCount();
}

__attribute__((format(printf, 1, 2))) inline void Note(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("TQVM NOTE %s\n", text);
    fflush(stdout);
}

// Collects the failures of one named check: Pass() at the end when none.
class Check {
  public:
    explicit Check(std::string name) : name_(std::move(name)) {}
    ~Check() {
        if (!done_) Finish();
    }
    __attribute__((format(printf, 3, 4))) bool Expect(bool ok, const char* fmt, ...) {
        if (ok) return true;
        char why[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, sizeof why, fmt, ap);
        va_end(ap);
        if (failures_++ == 0) first_ = why;
        fprintf(stderr, "  %s: %s\n", name_.c_str(), why);
        return false;
    }
    bool ok() const { return failures_ == 0; }
    void Finish() {
        done_ = true;
        if (failures_ == 0) {
            Pass(name_);
        } else {
            Fail(name_, "%s%s", first_.c_str(),
                 failures_ > 1 ? (" (+" + std::to_string(failures_ - 1) + " more)").c_str() : "");
        }
    }

  private:
    std::string name_;
    std::string first_;
    int failures_ = 0;
    bool done_ = false;
};

inline uint64_t NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// ---- sg nodes ----

inline std::vector<int> SgIndexes() {
    std::vector<int> out;
    DIR* d = opendir("/sys/class/scsi_generic");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "sg", 2) == 0) out.push_back(atoi(e->d_name + 2));
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The emulated port (dummy_hcd.K) that an sg node hangs off, or -1. A
// device attached over USB/IP hangs off vhci_hcd instead: its port is then
// told by the serial number that the device host gave it (TQVMnnnnnnnK for
// port K, FOREIGN0001 for the foreign device of port 2).
inline int PortOfSg(int sg) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/sys/class/scsi_generic/sg%d/device", sg);
    if (!realpath(link, path)) return -1;
    const char* p = strstr(path, "dummy_hcd.");
    if (p) return atoi(p + strlen("dummy_hcd."));
    if (!strstr(path, "vhci_hcd")) return -1;
    // Up from the SCSI device to the USB device, the first with a serial.
    std::string dir = path;
    for (size_t cut; (cut = dir.rfind('/')) != std::string::npos && cut > 0;) {
        dir.resize(cut);
        FILE* f = fopen((dir + "/serial").c_str(), "r");
        if (!f) continue;
        char serial[64] = {};
        const bool got = fgets(serial, sizeof serial, f) != nullptr;
        fclose(f);
        if (!got) return -1;
        if (strncmp(serial, "TQVM", 4) == 0) return atoi(serial + 4);
        return strncmp(serial, "FOREIGN", 7) == 0 ? 2 : -1;
    }
    return -1;
}

// The sg node on port K, or -1.
inline int SgOfPort(int port) {
    for (int sg : SgIndexes()) {
        if (PortOfSg(sg) == port) return sg;
    }
    return -1;
}

inline std::string SgPath(int sg) {
    return "/dev/sg" + std::to_string(sg);
}

struct SgResult {
    int ret = 0;  // ioctl result
    int err = 0;  // errno when ret < 0
    sg_io_hdr_t hdr{};
    uint8_t sense[32] = {};
    uint64_t elapsed_us = 0;
    std::string Describe() const {
        char text[200];
        snprintf(text, sizeof text,
                 "ret=%d errno=%d status=0x%02x masked=0x%02x host=0x%02x driver=0x%02x "
                 "sb_len_wr=%u resid=%d duration=%u info=0x%x sense_key=0x%x asc=0x%02x",
                 ret, err, hdr.status, hdr.masked_status, hdr.host_status, hdr.driver_status,
                 hdr.sb_len_wr, hdr.resid, hdr.duration, hdr.info, sense[2] & 0x0F, sense[12]);
        return text;
    }
};

// One SG_IO request. dir: SG_DXFER_FROM_DEV, SG_DXFER_TO_DEV or SG_DXFER_NONE.
inline SgResult SgIo(int fd, const uint8_t* cdb, uint8_t cdb_len, int dir, void* data, unsigned len,
                     unsigned timeout_ms = 15000) {
    SgResult r;
    r.hdr.interface_id = 'S';
    r.hdr.cmdp = const_cast<uint8_t*>(cdb);
    r.hdr.cmd_len = cdb_len;
    r.hdr.dxfer_direction = dir;
    r.hdr.dxferp = data;
    r.hdr.dxfer_len = len;
    r.hdr.sbp = r.sense;
    r.hdr.mx_sb_len = sizeof r.sense;
    r.hdr.timeout = timeout_ms;
    const uint64_t t0 = NowUs();
    r.ret = ioctl(fd, SG_IO, &r.hdr);
    r.err = r.ret < 0 ? errno : 0;
    r.elapsed_us = NowUs() - t0;
    return r;
}

// Vendor command blocks as the device protocol lays them out.
inline void VendorCdb(uint8_t cdb[16], uint8_t op, uint32_t address, uint32_t length, uint8_t p0,
                      uint8_t p1, uint8_t p2 = 0) {
    memset(cdb, 0, 16);
    cdb[0] = op;
    cdb[1] = 0x07;
    cdb[2] = static_cast<uint8_t>(address >> 24);
    cdb[3] = static_cast<uint8_t>(address >> 16);
    cdb[4] = static_cast<uint8_t>(address >> 8);
    cdb[5] = static_cast<uint8_t>(address);
    cdb[6] = static_cast<uint8_t>(length >> 24);
    cdb[7] = static_cast<uint8_t>(length >> 16);
    cdb[8] = static_cast<uint8_t>(length >> 8);
    cdb[9] = static_cast<uint8_t>(length);
    cdb[10] = p0;
    cdb[11] = p1;
    cdb[12] = p2;
}

// ---- device programs ----

// A connected socket to the device host's relay (TQVM_RELAY=ADDRESS:PORT,
// set on the application host of the USB/IP topology), or -1.
inline int RelaySocket() {
    const char* relay = getenv("TQVM_RELAY");
    if (!relay || !strchr(relay, ':')) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(strchr(relay, ':') + 1)));
    const std::string host(relay, strchr(relay, ':'));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// One line to the device host's relay; everything it answers (lines joined
// by newlines, without the last one). Empty when there is no relay.
inline std::string Relay(const std::string& line) {
    const int s = RelaySocket();
    if (s < 0) return "";
    const std::string msg = line + "\n";
    std::string answer;
    if (write(s, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) {
        char buf[512];
        ssize_t n;
        while ((n = read(s, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    close(s);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

// Sends one control line to the device program on port K; its answer. On
// the application host of the USB/IP topology the line goes through the
// device host's relay.
inline std::string DeviceControl(int port, const std::string& line) {
    if (getenv("TQVM_RELAY")) {
        const std::string answer = Relay("dev " + std::to_string(port) + " " + line);
        return answer.empty() ? "error no relay" : answer;
    }
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/run/tqvm/tq%d.sock", port);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (s >= 0) close(s);
        return "error no control socket";
    }
    const std::string msg = line + "\n";
    if (write(s, msg.data(), msg.size()) < 0) {
        close(s);
        return "error write";
    }
    std::string answer;
    char ch;
    while (read(s, &ch, 1) == 1 && ch != '\n') answer += ch;
    close(s);
    return answer;
}

// A number from a "key=value ..." stats line, or -1.
inline long long StatOf(const std::string& stats, const std::string& key) {
    const std::string k = " " + key + "=";
    const std::string padded = " " + stats;
    const size_t at = padded.find(k);
    if (at == std::string::npos) return -1;
    return atoll(padded.c_str() + at + k.size());
}

// True when the device on `port` has its node in /dev and answers the tag
// query. The sysfs entry can appear a moment before the node does.
inline bool DeviceReady(int port) {
    const int sg = SgOfPort(port);
    if (sg < 0) return false;
    const int fd = open(SgPath(sg).c_str(), O_RDWR);
    if (fd < 0) return false;
    const uint8_t cdb[16] = {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0};
    uint8_t tag[4] = {};
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmdp = const_cast<uint8_t*>(cdb);
    h.cmd_len = 16;
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.dxferp = tag;
    h.dxfer_len = 4;
    h.timeout = 5000;
    const bool ok = ioctl(fd, SG_IO, &h) == 0 && h.host_status == 0 && h.status == 0 &&
                    memcmp(tag, "TQMB", 4) == 0;
    close(fd);
    return ok;
}

// Waits until `pred` holds, polling every 50 ms, for at most `ms`.
template <typename Pred>
bool WaitFor(unsigned ms, Pred pred) {
    const uint64_t end = NowUs() + uint64_t{ms} * 1000u;
    while (!pred()) {
        if (NowUs() > end) return false;
        usleep(50000);
    }
    return true;
}

}  // namespace tqvm
