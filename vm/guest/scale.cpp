// SPDX-License-Identifier: MIT
// tqvm-scale: the library with many devices on the real drivers.
//
//   tqvm-scale [TEST]    TEST: one of the names below without "scale."
//
// scale.many_devices   25 more device programs on ports 4 to 28 beside the
//                      two of ports 0 and 1: 27 supported devices. Handles 1
//                      to 26 go to the 26 lowest sg indexes, the 27th is
//                      passed over with its trace line, and services run on
//                      all 26 at once from two processes per device.
// scale.tool_many     the tool on 26 of those 27 devices in one command: a
//                      2 MiB image written with --verify to all of them (the
//                      device programs keep what is written in the
//                      machine's 512 MB),
//                      then again with one device unplugged in the middle:
//                      the other 25 finish and verify, the unplugged one is
//                      named with its own status (5), the run's status is 8.
// scale.foreign_nodes  scsi_debug adds hundreds of SCSI nodes of another kind:
//                      enumeration still finds ours (one of them plugged
//                      after the foreign nodes, so above them), the foreign
//                      nodes are as they were, and the enumeration time per
//                      present node is measured.
// scale.not_ours       scsi_debug's log of every command it receives shows
//                      that no vendor opcode reaches a node that is not on
//                      USB, and a node held with O_EXCL (a scsi_debug one,
//                      and one of ours) holds up neither enumeration, nor
//                      the library's and the tool's commands for another
//                      device.
//
// The extra device programs and scsi_debug are gone again when a test ends,
// so that the other programs see the machine as the init script made it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <set>
#include <vector>

#include "exclusive_holder.h"
#include "tqusb.h"
#include "vmlib.h"
#include "vmtest.h"
#include "whole_file.h"

using namespace tqvm;

namespace {

constexpr int kFirstExtraPort = 4;
constexpr int kLastExtraPort = 28;

bool IsOurPort(int port) {
    return port == 0 || port == 1 || (port >= kFirstExtraPort && port <= kLastExtraPort);
}

// The sg indexes of the supported devices, ascending.
std::vector<int> SupportedSgs() {
    std::vector<int> out;
    for (int sg : SgIndexes()) {
        if (IsOurPort(PortOfSg(sg))) out.push_back(sg);
    }
    return out;
}

pid_t StartDevice(int port) {
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string name = "tq" + std::to_string(port);
        const std::string udc = "dummy_udc." + std::to_string(port);
        char serial[16];
        snprintf(serial, sizeof serial, "TQVM%08d", port);
        const std::string log = "/tmp/" + name + ".log";
        if (!freopen(log.c_str(), "w", stderr)) _exit(126);
        execlp("tqvm-device", "tqvm-device", "--name", name.c_str(), "--udc", udc.c_str(),
               "--serial", serial, nullptr);
        _exit(127);
    }
    return pid;
}

void StopDevice(int port, pid_t pid) {
    DeviceControl(port, "unplug forever");
    WaitFor(5000, [port] { return SgOfPort(port) < 0; });
    kill(pid, SIGTERM);
    tqtest::Reap(pid);
}

void TraceOn(const char* dir) {
    mkdir("/tmp/DrvLog", 0755);
    mkdir(dir, 0755);
    unlink((std::string(dir) + "/ZOLT.txt").c_str());
    tqtest::WriteFile("/tmp/DrvLog/Debug.conf",
                      std::string("DebugLevel 2\nSavePath ") + dir + "\n");
}

void TraceOff() {
    tqtest::WriteFile("/tmp/DrvLog/Debug.conf", "DebugLevel 0\n");
    Enumerate();  // reads the configuration: the trace is off again
    unlink("/tmp/DrvLog/Debug.conf");
}

// The services of one process on one handle: a lookup, then per round a
// call of echo with this process's own bytes and a vendor set and get under
// this process's own code. Every byte of every result is checked. 0 when
// all held, else the number of the step that failed.
constexpr int kRounds = 4;
constexpr int kServicesPerProcess = 1 + 3 * kRounds;

int Services(int handle, int worker) {
    if (TqUSB_ConnectToDevice(handle) != 1) return 10;
    const unsigned echo = TqUSB_GetProcAddress(handle, "echo");
    if (echo == 0) return 11;
    const uint8_t code = static_cast<uint8_t>(0x20 + worker);
    for (int r = 0; r < kRounds; ++r) {
        uint8_t buf[700], orig[700];
        Fill(orig, sizeof orig, 1000u * static_cast<uint32_t>(handle) + 100u * worker + r);
        memcpy(buf, orig, sizeof buf);
        if (TqUSB_Call(handle, echo, buf, sizeof buf) != 1) return 12;
        if (memcmp(buf, orig, sizeof buf) != 0) return 13;
        uint8_t set[300], got[300];
        Fill(set, sizeof set, 7000u * static_cast<uint32_t>(handle) + 10u * worker + r);
        memset(got, 0, sizeof got);
        if (TqUSB_VenderCmd_SetData(handle, code, set, sizeof set) != 1) return 14;
        if (TqUSB_VenderCmd_GetData(handle, code, got, sizeof got) != 1) return 15;
        if (memcmp(got, set, sizeof set) != 0) return 16;
    }
    return 0;
}

// Starts the device programs of the extra ports; their ports and pids.
// `up`: whether all of them answered within 90 s.
std::vector<std::pair<int, pid_t>> StartExtraDevices(bool* up) {
    std::vector<std::pair<int, pid_t>> devices;
    for (int port = kFirstExtraPort; port <= kLastExtraPort; ++port) {
        devices.push_back({port, StartDevice(port)});
    }
    const uint64_t t_plug = NowUs();
    *up = WaitFor(90000, [&] {
        for (const auto& d : devices) {
            if (!DeviceReady(d.first)) return false;
        }
        return true;
    });
    const int extra = static_cast<int>(devices.size());
    Note("many devices: %d more devices answered after %.1f s", extra, (NowUs() - t_plug) / 1e6);
    return devices;
}

// An enumeration of the 27 supported devices (sg indexes `supported`) with
// the trace on: handles 1 to 26 for the 26 lowest, the 27th probed and
// passed over with its trace line.
void EnumerateFullTable(Check& c, const std::vector<int>& supported) {
    TraceOn("/tmp/scale-trace");
    int result = 0;
    const uint64_t t0 = NowUs();
    const std::vector<int> handles = Enumerate(&result);
    const double enum_ms = (NowUs() - t0) / 1e3;
    const std::string trace = tqtest::ReadFile("/tmp/scale-trace/ZOLT.txt");
    TraceOff();
    c.Expect(result == 1, "TqUSB_EnumAvailableDevice = %d", result);
    std::vector<int> want;
    for (int h = 1; h <= 26; ++h) want.push_back(h);
    c.Expect(handles == want, "the callback saw %zu handles, not 1 to 26 in order", handles.size());
    for (int i = 0; i < MAX_DEVICES; ++i) {
        c.Expect(DeviceHandleList[i].nHandle == i + 1 &&
                     DeviceHandleList[i].nSgIndex == supported[static_cast<size_t>(i)],
                 "slot %d: handle %d sg%d, expected sg%d", i, DeviceHandleList[i].nHandle,
                 DeviceHandleList[i].nSgIndex, supported[static_cast<size_t>(i)]);
    }
    // The one passed over is the highest supported node: probed, matched,
    // refused a slot.
    const std::string last = "Try open /dev/sg" + std::to_string(supported[26]) + "\n";
    const size_t at = trace.find(last);
    const size_t full = trace.find("Device is more than MAX_DEVICES 26");
    c.Expect(at != std::string::npos, "no probe of the 27th device sg%d in the trace",
             supported[26]);
    c.Expect(full != std::string::npos && full > at &&
                 trace.find("Device is more than MAX_DEVICES 26", full + 1) == std::string::npos,
             "the trace line of the full table is not there once, after the 27th probe");
    c.Expect(trace.find("Match ************** do call back", at) == std::string::npos,
             "the 27th device got a callback");
    Note("many devices: enumeration of %zu nodes with the trace on took %.1f ms",
         SgIndexes().size(), enum_ms);
}

// Services on all 26 handles at once, two processes per device: every
// process's services hold, each device grants every lock and refuses none.
void ServicesOnAllHandles(Check& c) {
    std::vector<long long> granted0(32), refused0(32), violations0(32);
    for (int i = 0; i < MAX_DEVICES; ++i) {
        const int port = PortOfSg(DeviceHandleList[i].nSgIndex);
        granted0[port] = Stat(port, "locks_granted");
        refused0[port] = Stat(port, "locks_refused");
        violations0[port] = Stat(port, "violations");
    }
    std::vector<pid_t> pids;
    const uint64_t t1 = NowUs();
    for (int worker = 0; worker < 2; ++worker) {
        for (int h = 1; h <= MAX_DEVICES; ++h) {
            fflush(stdout);
            const pid_t pid = fork();
            if (pid == 0) _exit(Services(h, worker));
            pids.push_back(pid);
        }
    }
    int failures = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
        const int status = tqtest::Reap(pids[i]);
        if (status != 0) ++failures;
        c.Expect(status == 0, "worker %zu on handle %zu: step %d failed", i / MAX_DEVICES,
                 i % MAX_DEVICES + 1, status);
    }
    const double services_s = (NowUs() - t1) / 1e6;
    for (int i = 0; i < MAX_DEVICES; ++i) {
        const int port = PortOfSg(DeviceHandleList[i].nSgIndex);
        const long long granted = Stat(port, "locks_granted") - granted0[port];
        const long long refused = Stat(port, "locks_refused") - refused0[port];
        c.Expect(granted == 2 * kServicesPerProcess, "port %d: %lld locks granted, expected %d",
                 port, granted, 2 * kServicesPerProcess);
        c.Expect(refused == 0, "port %d: %lld lock requests refused: services overlapped", port,
                 refused);
        c.Expect(Stat(port, "violations") == violations0[port] && Stat(port, "lock_held") == 0,
                 "port %d: protocol violations, or the lock left held", port);
    }
    Note("many devices: %d services on 26 devices from 52 processes in %.1f s (%d failed)",
         52 * kServicesPerProcess, services_s, failures);
}

void ManyDevices() {
    Check c("scale.many_devices");
    bool up = false;
    const std::vector<std::pair<int, pid_t>> devices = StartExtraDevices(&up);
    const std::vector<int> supported = SupportedSgs();
    if (c.Expect(up, "not every device came up") &&
        c.Expect(supported.size() == 27, "%zu supported nodes, expected 27", supported.size())) {
        EnumerateFullTable(c, supported);
        ServicesOnAllHandles(c);
    }
    for (const auto& d : devices) StopDevice(d.first, d.second);
    c.Expect(SupportedSgs().size() == 2, "extra devices still present");
}

// ---- the tool on many devices ----

// The status the summary of a --json run gives node sgN, or -1.
int SummaryStatusOf(const std::string& json, int sg) {
    const size_t summary = json.rfind("{\"command\":\"summary\"");
    if (summary == std::string::npos) return -1;
    const size_t at = json.find("\"sg\":" + std::to_string(sg) + ",", summary);
    const size_t status = at == std::string::npos ? at : json.find("\"status\":", at);
    return status == std::string::npos ? -1 : atoi(json.c_str() + status + 9);
}

void ToolOnManyDevices() {
    Check c("scale.tool_many");
    bool up = false;
    const std::vector<std::pair<int, pid_t>> devices = StartExtraDevices(&up);
    std::vector<int> supported = SupportedSgs();
    char self[PATH_MAX] = "";
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    const std::string tool = std::string(self).substr(0, std::string(self).rfind('/')) + "/tqusb";
    if (c.Expect(up, "not every device came up") &&
        c.Expect(supported.size() == 27, "%zu supported nodes, expected 27", supported.size())) {
        supported.resize(26);
        std::string list;
        for (int sg : supported) list += (list.empty() ? "sg" : ",sg") + std::to_string(sg);
        std::vector<uint8_t> image(2u << 20);
        for (int round = 0; round < 2; ++round) {
            Fill(&image, 77u + round);
            c.Expect(tqtest::WriteFile("/tmp/many.bin", std::string(image.begin(), image.end())),
                     "cannot write /tmp/many.bin");
            // Round 1: the device of the fourth extra port leaves after 12
            // of its 32 write commands.
            const int pulled_port = kFirstExtraPort + 3;
            const int pulled = SgOfPort(pulled_port);
            if (round == 1) {
                const std::string answer =
                    DeviceControl(pulled_port, "fault unplug=60000 on=memwrite after=12 count=1");
                c.Expect(answer == "ok", "sg%d refused the unplug fault: %s", pulled,
                         answer.c_str());
            }
            const uint64_t t0 = NowUs();
            const int status = system((tool + " -d " + list +
                                       " --json write 0 -i /tmp/many.bin --verify > /tmp/many.json "
                                       "2> /tmp/many.err")
                                          .c_str());
            const double s = (NowUs() - t0) / 1e6;
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            const std::string json = tqtest::ReadFile("/tmp/many.json");
            int ok = 0;
            for (int sg : supported) {
                const int own = SummaryStatusOf(json, sg);
                if (round == 1 && sg == pulled) {
                    c.Expect(own == 5, "the unplugged sg%d is reported with status %d, not 5", sg,
                             own);
                } else {
                    ok += own == 0;
                }
            }
            if (round == 0) {
                c.Expect(code == 0 && ok == 26, "write --verify to 26: exit %d, %d ok: %s", code,
                         ok, tqtest::ReadFile("/tmp/many.err").substr(0, 300).c_str());
                Note(
                    "tool on many devices: 2 MiB written and verified on 26 devices in one "
                    "command in %.2f s (%.1f MiB/s of image over all)",
                    s, 26 * 2 / s);
            } else {
                c.Expect(code == 8 && ok == 25,
                         "one unplugged (sg%d): exit %d, %d of 25 others ok: %s", pulled, code, ok,
                         tqtest::ReadFile("/tmp/many.err").substr(0, 300).c_str());
                Note(
                    "tool on many devices: one unplugged in the middle: the 25 others written "
                    "and verified in %.2f s, exit %d",
                    s, code);
            }
        }
        unlink("/tmp/many.bin");
    }
    for (const auto& d : devices) StopDevice(d.first, d.second);
    c.Expect(SupportedSgs().size() == 2, "extra devices still present");
}

// ---- foreign nodes ----

int Modprobe(const std::string& args) {
    return system(("tqvm-modprobe " + args + " > /tmp/modprobe.log 2>&1").c_str());
}

std::vector<int> ForeignSgs() {
    std::vector<int> out;
    for (int sg : SgIndexes()) {
        char link[64], path[PATH_MAX];
        snprintf(link, sizeof link, "/sys/class/scsi_generic/sg%d/device", sg);
        if (realpath(link, path) && strstr(path, "/pseudo_0/")) out.push_back(sg);
    }
    return out;
}

// What a foreign node says, for the before/after comparison: INQUIRY data,
// its own block (block N for sgN) and the device state. Empty when a
// request failed.
std::string Fingerprint(int sg) {
    const int fd = open(SgPath(sg).c_str(), O_RDWR);
    if (fd < 0) return "";
    std::string out;
    uint8_t inq_cdb[6] = {0x12, 0, 0, 0, 96, 0};
    uint8_t inq[96] = {};
    SgResult r = SgIo(fd, inq_cdb, 6, SG_DXFER_FROM_DEV, inq, sizeof inq, 5000);
    if (r.ret == 0 && r.hdr.status == 0 && r.hdr.host_status == 0) {
        out.append(reinterpret_cast<char*>(inq + 8), 28);
        uint8_t rd_cdb[10] = {
            0x28, 0, 0, 0, static_cast<uint8_t>(sg >> 8), static_cast<uint8_t>(sg), 0, 0, 1, 0};
        uint8_t block[512] = {};
        // A unit attention from power on may come first.
        for (int i = 0; i < 3; ++i) {
            r = SgIo(fd, rd_cdb, 10, SG_DXFER_FROM_DEV, block, sizeof block, 5000);
            if (r.ret == 0 && r.hdr.status == 0) break;
        }
        if (r.ret == 0 && r.hdr.status == 0 && r.hdr.host_status == 0) {
            out.append(reinterpret_cast<char*>(block), sizeof block);
        } else {
            out.clear();
        }
    }
    close(fd);
    if (out.empty()) return out;
    char state[80];
    snprintf(state, sizeof state, "/sys/class/scsi_generic/sg%d/device/state", sg);
    return out + "|" + tqtest::ReadFile(state);
}

// Median time of `rounds` enumerations, in ms.
double EnumerationMs(int rounds, int* handles_out) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const uint64_t t0 = NowUs();
        *handles_out = static_cast<int>(Enumerate().size());
        ms.push_back((NowUs() - t0) / 1e3);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Adds (+1) or removes (-1) one scsi_debug host and waits until the
// foreign nodes number `want` and the kernel's scan of the host has had
// time to end. (The machine has no disk driver: the nodes are sg only.)
bool ChangeHosts(int step, size_t want) {
    if (!tqtest::WriteFile("/sys/bus/pseudo/drivers/scsi_debug/add_host",
                           step > 0 ? "1\n" : "-1\n")) {
        return false;
    }
    const bool ok = WaitFor(120000, [want] { return ForeignSgs().size() == want; });
    usleep(1000000);
    return ok;
}

constexpr int kPerHost = 100, kHosts = 3;  // foreign nodes per scsi_debug host; hosts

// Loads scsi_debug and adds its hosts, each with kPerHost nodes. False
// (the check failed) when the module does not load.
bool AddForeignHosts(Check& c) {
    const bool loaded = Modprobe("scsi_debug add_host=0 num_tgts=" + std::to_string(kPerHost) +
                                 " max_luns=1 dev_size_mb=1") == 0;
    if (!c.Expect(loaded, "scsi_debug did not load: %s",
                  tqtest::ReadFile("/tmp/modprobe.log").c_str())) {
        return false;
    }
    const uint64_t t_add = NowUs();
    for (int host = 1; host <= kHosts; ++host) {
        c.Expect(ChangeHosts(+1, static_cast<size_t>(host * kPerHost)),
                 "%zu foreign nodes, expected %d", ForeignSgs().size(), host * kPerHost);
    }
    Note("foreign nodes: %zu scsi_debug nodes present %.1f s after the first add_host",
         ForeignSgs().size(), (NowUs() - t_add) / 1e6);
    return true;
}

// Every foreign disk gets its own bytes, through sg. They share one store
// of 2048 blocks: disk sgN keeps them in block N.
void WriteForeignBlocks(Check& c, const std::vector<int>& foreign) {
    for (int sg : foreign) {
        const int fd = open(SgPath(sg).c_str(), O_RDWR);
        uint8_t wr_cdb[10] = {
            0x2A, 0, 0, 0, static_cast<uint8_t>(sg >> 8), static_cast<uint8_t>(sg), 0, 0, 1, 0};
        uint8_t block[512];
        Fill(block, sizeof block, static_cast<uint32_t>(sg));
        SgResult r;
        for (int i = 0; i < 3 && fd >= 0; ++i) {  // a unit attention from power on may come first
            r = SgIo(fd, wr_cdb, 10, SG_DXFER_TO_DEV, block, sizeof block, 5000);
            if (r.ret == 0 && r.hdr.status == 0) break;
        }
        c.Expect(fd >= 0 && r.ret == 0 && r.hdr.status == 0, "write to foreign sg%d: %s", sg,
                 r.Describe().c_str());
        if (fd >= 0) close(fd);
    }
}

// A supported device plugged now gets an sg index above all foreign ones
// (`foreign`, ascending), and enumeration finds and connects it.
void LateDevice(Check& c, const std::vector<int>& foreign) {
    const int late_sg = SgOfPort(kFirstExtraPort);
    c.Expect(late_sg > foreign.back(), "late device sg%d, foreign up to sg%d", late_sg,
             foreign.back());
    int result = 0;
    const uint64_t t0 = NowUs();
    const std::vector<int> found = Enumerate(&result);
    const double ms = (NowUs() - t0) / 1e3;
    c.Expect(result == 1 && found.size() == 3, "enumeration: result %d, %zu handles", result,
             found.size());
    std::set<int> ports;
    for (int i = 0; i < 3; ++i) ports.insert(PortOfSg(DeviceHandleList[i].nSgIndex));
    c.Expect(ports == std::set<int>({0, 1, kFirstExtraPort}),
             "the handles do not name the three supported devices");
    c.Expect(DeviceHandleList[2].nSgIndex == late_sg, "handle 3 is sg%d, expected sg%d",
             DeviceHandleList[2].nSgIndex, late_sg);
    c.Expect(TqUSB_ConnectToDevice(3) == 1 && TqUSB_GetProcAddress(3, "echo") != 0,
             "the device beyond the foreign nodes does not serve");
    Note("foreign nodes: enumeration of %zu nodes (%zu foreign) found 3 in %.0f ms",
         SgIndexes().size(), foreign.size(), ms);
}

// Enumeration times (nodes present, ms), ascending.
using Points = std::vector<std::pair<size_t, double>>;

// Prints the series with its least-squares cost per present node, and
// checks that the time grows with the present nodes, each costing about the
// same: every point lies near the line through the smallest and the
// largest.
void CheckLinear(Check& c, const Points& points) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double n = static_cast<double>(points.size());
    std::string series;
    for (const auto& p : points) {
        const double x = static_cast<double>(p.first);
        sx += x;
        sy += p.second;
        sxx += x * x;
        sxy += x * p.second;
        char item[48];
        snprintf(item, sizeof item, " %zu:%.1f", p.first, p.second);
        series += item;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    printf("TQVM BENCH enumeration_ms nodes:ms%s per_node_us=%.0f (medians of 5 to 9)\n",
           series.c_str(), slope * 1000);
    fflush(stdout);
    const auto& lo = points.front();
    const auto& hi = points.back();
    const double per = (hi.second - lo.second) / static_cast<double>(hi.first - lo.first);
    c.Expect(points.size() == kHosts + 1 && per > 0,
             "the enumeration time does not grow with the nodes");
    for (const auto& p : points) {
        const double predicted = lo.second + per * static_cast<double>(p.first - lo.first);
        c.Expect(p.second < 2 * predicted + 5 && p.second > predicted / 2 - 5,
                 "%zu nodes took %.1f ms, %.1f ms on the line", p.first, p.second, predicted);
    }
}

void ForeignNodes() {
    Check c("scale.foreign_nodes");
    int handles = 0;
    Points points;
    points.push_back({SgIndexes().size(), EnumerationMs(9, &handles)});
    c.Expect(handles == 2, "%d handles before the foreign nodes", handles);
    if (!AddForeignHosts(c)) return;
    const std::vector<int> foreign = ForeignSgs();
    if (!c.Expect(foreign.size() == kHosts * kPerHost, "%zu foreign nodes", foreign.size())) {
        system("rmmod scsi_debug");
        return;
    }
    WriteForeignBlocks(c, foreign);
    std::vector<std::string> before;
    for (int sg : foreign) before.push_back(Fingerprint(sg));

    const pid_t late = StartDevice(kFirstExtraPort);
    const bool late_up = WaitFor(30000, [] { return DeviceReady(kFirstExtraPort); });
    if (c.Expect(late_up, "the late device did not come up")) LateDevice(c, foreign);
    for (size_t i = 0; i < foreign.size(); ++i) {
        const std::string after = Fingerprint(foreign[i]);
        c.Expect(!before[i].empty() && after == before[i],
                 "foreign sg%d changed or stopped answering after the probes", foreign[i]);
    }
    StopDevice(kFirstExtraPort, late);

    // The time against the present nodes, from the most down to none.
    for (int host = kHosts; host >= 1; --host) {
        points.push_back({SgIndexes().size(), EnumerationMs(5, &handles)});
        c.Expect(handles == 2, "%d handles among %zu nodes", handles, SgIndexes().size());
        c.Expect(ChangeHosts(-1, static_cast<size_t>((host - 1) * kPerHost)),
                 "removing a scsi_debug host left %zu foreign nodes", ForeignSgs().size());
    }
    std::sort(points.begin(), points.end());
    CheckLinear(c, points);
    c.Expect(system("rmmod scsi_debug") == 0 && ForeignSgs().empty(), "scsi_debug stays");
}

// ---- nodes that are not ours ----

// The kernel log from the moment this object was made (/dev/kmsg read from
// its end): the text of each record.
class KernelLog {
  public:
    KernelLog() : fd_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0) lseek(fd_, 0, SEEK_END);
    }
    ~KernelLog() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The records since the last call.
    std::vector<std::string> Read() {
        std::vector<std::string> out;
        char record[8192];
        for (;;) {
            const ssize_t n = read(fd_, record, sizeof record - 1);
            if (n < 0 && errno == EPIPE) continue;  // overwritten before it was read
            if (n <= 0) break;
            record[n] = '\0';
            const char* text = strchr(record, ';');
            out.push_back(text ? text + 1 : record);
        }
        return out;
    }

  private:
    int fd_;
};

// The commands with an opcode from C0h up that scsi_debug logged (with its
// noise option it logs each command it receives: "...scsi_debug: tag=..,
// cmd c5 07 00 ..."); `first` gets the first such record.
int VendorOpcodesLogged(const std::vector<std::string>& records, std::string* first) {
    int n = 0;
    for (const std::string& r : records) {
        const size_t at = r.find("scsi_debug: ");
        const size_t cmd = at == std::string::npos ? at : r.find(", cmd ", at);
        if (cmd == std::string::npos) continue;
        if (strtoul(r.c_str() + cmd + 6, nullptr, 16) >= 0xC0 && n++ == 0) {
            *first = r.substr(0, r.find('\n'));
        }
    }
    return n;
}

// The tag query sent to a scsi_debug node by hand: what it answers, and
// that scsi_debug logs it (the proof that its log would show one from the
// library).
void TagQueryByHand(Check& c, int sg, KernelLog* klog, const char* when) {
    const int fd = open(SgPath(sg).c_str(), O_RDWR | O_NONBLOCK);
    uint8_t cdb[16];
    VendorCdb(cdb, 0xC5, 0, 4, 0xFF, 0x02);
    uint8_t tag[4] = {};
    const SgResult r = SgIo(fd, cdb, 16, SG_DXFER_FROM_DEV, tag, sizeof tag, 5000);
    if (fd >= 0) close(fd);
    c.Expect(fd >= 0 && r.ret == 0 && r.hdr.status == 0x02 && (r.sense[2] & 0x0F) == 0x05 &&
                 r.sense[12] == 0x20,
             "scsi_debug sg%d answers the tag query otherwise than ILLEGAL REQUEST, invalid "
             "command operation code: %s",
             sg, r.Describe().c_str());
    std::string first;
    const int logged = VendorOpcodesLogged(klog->Read(), &first);
    c.Expect(logged == 1, "%s: scsi_debug logged %d vendor commands for one sent by hand", when,
             logged);
    Note("not ours: the tag query to scsi_debug sg%d (%s): %s", sg, when, r.Describe().c_str());
}

// Runs the tool with `args` and its output into `out`: the exit status, or
// -1 when it was still running after `seconds` and had to be killed.
int RunToolWithin(const std::vector<std::string>& args, double seconds, std::string* out) {
    const char* file = "/tmp/scale-tool.out";
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(126);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv = {const_cast<char*>("tqusb")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("tqusb", argv.data());
        _exit(127);
    }
    const int status = tqtest::ReapWithin(pid, seconds);
    *out = tqtest::ReadFile(file);
    return status;
}

// Enumeration, a service and the tool's list and a command, with one
// scsi_debug node and the node of port 1 held by processes of their own
// with O_EXCL: nothing waits, each node is passed over with its reason,
// and no scsi_debug node is opened or asked.
void HeldAndForeign(Check& c, const std::vector<int>& foreign) {
    const int ours = SgOfPort(0), held = SgOfPort(1), other = SgOfPort(2);
    tqtest::ExclusiveHolder hold_foreign(foreign[0]), hold_ours(held);
    if (!c.Expect(hold_foreign.held() && hold_ours.held(), "the O_EXCL holders did not open")) {
        return;
    }
    TraceOn("/tmp/notours-trace");
    const pid_t child = tqtest::Spawn([ours] {
        int result = 0;
        const std::vector<int> handles = Enumerate(&result);
        if (result != 1 || handles.size() != 1) return 1;
        if (DeviceHandleList[0].nSgIndex != ours) return 2;
        if (TqUSB_ConnectToDevice(1) != 1) return 3;
        return TqUSB_GetProcAddress(1, "echo") != 0 ? 0 : 4;
    });
    const uint64_t t0 = NowUs();
    const int status = tqtest::ReapWithin(child, 60);
    const double ms = (NowUs() - t0) / 1e3;
    const std::string trace = tqtest::ReadFile("/tmp/notours-trace/ZOLT.txt");
    c.Expect(status == 0, "enumeration and a service beside the held nodes: %s",
             status < 0 ? "still waiting after 60 s" : ("step " + std::to_string(status)).c_str());
    for (int sg : foreign) {
        const std::string node = SgPath(sg);
        c.Expect(trace.find(node + " is not on a USB mass-storage interface, not probed\n") !=
                         std::string::npos &&
                     trace.find("Try open " + node + "\n") == std::string::npos,
                 "the trace does not pass %s over without opening it", node.c_str());
    }
    c.Expect(
        trace.find("Try open " + SgPath(held) + "\n") != std::string::npos &&
            trace.find(SgPath(held) + " is held exclusively by another process, passed over\n") !=
                std::string::npos,
        "the trace does not pass the held node %s over", SgPath(held).c_str());
    c.Expect(other < 0 || trace.find("Try open " + SgPath(other) + "\n") != std::string::npos,
             "the kernel's mass-storage device on USB (sg%d) was not probed", other);

    std::string out;
    const int list = RunToolWithin({"list", "-v"}, 60, &out);
    c.Expect(list == 0, "tqusb list -v beside the held nodes: status %d: %s", list, out.c_str());
    for (int sg : foreign) {
        const std::string line =
            SgPath(sg) +
            (sg < 10    ? "   "
             : sg < 100 ? "  "
                        : " ") +
            "passed over: not on a USB mass-storage interface (SCSI host scsi_debug); not probed\n";
        c.Expect(out.find(line) != std::string::npos, "tqusb list -v: no line '%s'", line.c_str());
    }
    c.Expect(out.find(SgPath(held)) != std::string::npos &&
                 out.find("passed over: held exclusively by another process (O_EXCL)") !=
                     std::string::npos,
             "tqusb list -v does not name the held node: %s", out.c_str());
    const int proc = RunToolWithin({"-d", "sg" + std::to_string(ours), "proc", "echo"}, 60, &out);
    c.Expect(proc == 0, "tqusb proc echo on sg%d beside the held nodes: status %d: %s", ours, proc,
             out.c_str());
    Note(
        "not ours: enumeration and a service beside two held nodes and %zu scsi_debug nodes "
        "took %.0f ms",
        foreign.size(), ms);
}

void NotOurs() {
    Check c("scale.not_ours");
    const bool loaded = Modprobe("scsi_debug add_host=1 num_tgts=3 max_luns=1 dev_size_mb=1") == 0;
    if (!c.Expect(loaded, "scsi_debug did not load: %s",
                  tqtest::ReadFile("/tmp/modprobe.log").c_str())) {
        return;
    }
    WaitFor(60000, [] { return ForeignSgs().size() == 3; });
    usleep(1000000);  // the host's scan has ended
    const std::vector<int> foreign = ForeignSgs();
    KernelLog klog;
    if (c.Expect(foreign.size() == 3, "%zu scsi_debug nodes, expected 3", foreign.size()) &&
        c.Expect(klog.ok(), "/dev/kmsg cannot be read") &&
        c.Expect(tqtest::WriteFile("/sys/bus/pseudo/drivers/scsi_debug/opts", "1\n"),
                 "scsi_debug's noise option cannot be set")) {
        // The log is read before and after, so that it is known to be on.
        TagQueryByHand(c, foreign[0], &klog, "before");
        HeldAndForeign(c, foreign);
        std::string first;
        const int logged = VendorOpcodesLogged(klog.Read(), &first);
        c.Expect(logged == 0, "%d vendor commands reached scsi_debug nodes, the first: %s", logged,
                 first.c_str());
        TagQueryByHand(c, foreign[2], &klog, "after");
        tqtest::WriteFile("/sys/bus/pseudo/drivers/scsi_debug/opts", "0\n");
    }
    TraceOff();
    c.Expect(system("rmmod scsi_debug") == 0 && ForeignSgs().empty(), "scsi_debug stays");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const std::vector<std::pair<const char*, void (*)()>> tests = {
        {"many_devices", ManyDevices},
        {"tool_many", ToolOnManyDevices},
        {"foreign_nodes", ForeignNodes},
        {"not_ours", NotOurs},
    };
    bool ran = false;
    for (const auto& t : tests) {
        if (!only.empty() && only != t.first) continue;
        ran = true;
        const uint64_t t0 = NowUs();
        t.second();
        fprintf(stderr, "  scale.%s: %.1f s\n", t.first, (NowUs() - t0) / 1e6);
    }
    if (!ran) Fail("scale", "no test named '%s'", only.c_str());
    return FailCount() == 0 ? 0 : 1;
}
