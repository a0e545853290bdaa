// SPDX-License-Identifier: MIT
// tqusb wait: until the devices -d names are there and usable (or gone).
//
// A node is usable when it exists, udev has finished with it where udev
// runs (its database entry exists, so the rule's owner and mode are set),
// and it answers the tag query. The wait sleeps in poll() on an inotify
// descriptor that watches /dev (nodes come, go, change their mode) and
// udev's database (entries come); a node that is there but not usable yet
// for a reason no event announces (held with O_EXCL, no answer yet) is
// asked again every kRetryMs, and only while there is such a node.
#include <poll.h>
#include <sys/inotify.h>

#include <map>
#include <set>

#include "tool.h"

namespace tqcli {

namespace {

constexpr unsigned kDefaultWaitSeconds = 60;
constexpr int kRetryMs = 150;

using Clock = std::chrono::steady_clock;

bool UdevRuns() {
    return access("/run/udev/control", F_OK) == 0;
}

// udev's database entry of a node: "c" major ":" minor; the sg driver's
// major is 21 and its minor the index.
std::string UdevEntry(int sg) {
    return "/run/udev/data/c21:" + std::to_string(sg);
}

bool NodeExists(int sg) {
    struct stat st;
    return stat(NodePath(sg).c_str(), &st) == 0;
}

// Where one node stands in this wait.
struct NodeState {
    bool usable = false;
    bool settled = false;  // not usable, and no retry changes that (another kind of device)
    std::string why;       // what keeps it from being usable
    SysfsInfo info;
};

// Whether asking again may change what a node answered. A refusal of the
// vendor opcode (ILLEGAL REQUEST) is a device of another kind; a unit
// attention or NOT READY is a device that has just come up.
bool Pending(const Probe& p) {
    switch (p.verdict) {
        case ProbeVerdict::kSupported:
        case ProbeVerdict::kNotUsbStorage:
        case ProbeVerdict::kNotSg:
        case ProbeVerdict::kOtherTag:
            return false;
        case ProbeVerdict::kRefused: {
            const TagAnswer& a = p.answer;
            if (a.sense_length < 3) return a.status != 0x02;  // BUSY and the like
            const uint8_t code = a.sense[0] & 0x7F;
            const uint8_t key = code >= 0x72 ? a.sense[1] & 0x0F : a.sense[2] & 0x0F;
            return key == 0x02 || key == 0x06;
        }
        default:
            return true;
    }
}

NodeState Judge(int sg, bool udev) {
    NodeState s;
    s.info = ReadSysfsInfo(sg);
    if (!NodeExists(sg)) {
        s.why = "its node " + NodePath(sg) + " is not there yet";
        return s;
    }
    if (udev && access(UdevEntry(sg).c_str(), F_OK) != 0) {
        s.why = "udev has not finished with it (no " + UdevEntry(sg) + ")";
        return s;
    }
    Probe p = ProbeNode(sg);
    s.usable = p.verdict == ProbeVerdict::kSupported;
    s.settled = !s.usable && !Pending(p);
    if (!s.usable) s.why = p.Reason();
    return s;
}

bool Matches(const DeviceSpec& spec, int sg, const SysfsInfo& info) {
    switch (spec.kind) {
        case DeviceSpec::kNode:
            return spec.sg == sg;
        case DeviceSpec::kSerial:
            return info.serial == spec.text;
        case DeviceSpec::kUsb:
            return info.usb_path == spec.text;
        case DeviceSpec::kLink:
            return SgOfLink(spec.text) == sg;
        default:  // every supported device; a handle is placed below
            return true;
    }
}

std::string Describe(int sg, const SysfsInfo& info) {
    std::string text = NodePath(sg);
    std::string more;
    if (!info.serial.empty()) more = "serial " + info.serial;
    if (!info.usb_path.empty()) more += (more.empty() ? "" : ", ") + ("USB path " + info.usb_path);
    return more.empty() ? text : text + " (" + more + ")";
}

void Announce(const Options& o, const char* event, int sg, const SysfsInfo& info) {
    if (o.json) {
        Json j;
        j.Str("command", "wait").Str("event", event).Str("node", NodePath(sg)).Int("sg", sg);
        if (!info.serial.empty()) j.Str("serial", info.serial);
        if (!info.usb_path.empty()) j.Str("usb_path", info.usb_path);
        j.Print();
    } else {
        std::printf("%s %s\n", Describe(sg, info).c_str(), event);
    }
    std::fflush(stdout);
}

class Watch {
  public:
    Watch() {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return;
        const uint32_t kNodes = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM;
        inotify_add_watch(fd_, "/dev", kNodes);
        // udev's database may appear only once udev starts.
        inotify_add_watch(fd_, "/run/udev", IN_CREATE | IN_MOVED_TO);
        inotify_add_watch(fd_, "/run/udev/data", IN_CREATE | IN_MOVED_TO | IN_DELETE);
    }
    ~Watch() {
        if (fd_ >= 0) close(fd_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Sleeps until something changes or `ms` pass (-1: no limit).
    void Sleep(int ms) {
        if (fd_ < 0) {
            // No inotify: look again now and then.
            ms = ms < 0 || ms > 500 ? 500 : ms;
            poll(nullptr, 0, ms);
            return;
        }
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) {
            char buf[4096];
            while (read(fd_, buf, sizeof buf) > 0) {
            }
            // udev's database may have just appeared.
            inotify_add_watch(fd_, "/run/udev/data", IN_CREATE | IN_MOVED_TO | IN_DELETE);
        }
    }

  private:
    int fd_ = -1;
};

}  // namespace

int RunWait(Options& o) {
    std::vector<DeviceSpec> specs = o.specs;
    if (specs.empty()) specs.push_back(DeviceSpec{});
    size_t named = 0;
    for (const DeviceSpec& s : specs) {
        if (s.kind != DeviceSpec::kAll && s.kind != DeviceSpec::kFirst) ++named;
    }
    const size_t want = o.count_set ? o.count : std::max<size_t>(named, 1);
    const unsigned seconds = o.timeout_set ? o.timeout : kDefaultWaitSeconds;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    Watch watch;  // before the first look, so that no change falls between
    std::map<int, NodeState> known;
    std::set<int> told;  // usable and announced (or, with --gone, present)
    bool first = true;
    for (;;) {
        const bool udev = UdevRuns();
        bool listed = false;
        std::vector<int> indexes = ListSgIndexes(&listed);
        std::set<int> present(indexes.begin(), indexes.end());
        for (auto it = known.begin(); it != known.end();) {
            it =
                present.count(it->first) && NodeExists(it->first) ? std::next(it) : known.erase(it);
        }
        bool retry = false;
        std::vector<int> usable;
        for (int sg : indexes) {
            auto it = known.find(sg);
            if (it == known.end() || (!it->second.usable && !it->second.settled)) {
                known[sg] = Judge(sg, udev);
                it = known.find(sg);
            }
            if (it->second.usable) usable.push_back(sg);
            if (!it->second.usable && !it->second.settled && NodeExists(sg) &&
                (!udev || access(UdevEntry(sg).c_str(), F_OK) == 0)) {
                retry = true;  // no event tells when this changes
            }
        }
        // Which usable nodes -d names; a handle is the place in that order,
        // as the library gives handles.
        std::set<int> wanted;
        for (const DeviceSpec& s : specs) {
            if (s.kind == DeviceSpec::kHandle) {
                if (static_cast<size_t>(s.handle) <= usable.size()) {
                    wanted.insert(usable[s.handle - 1]);
                }
                continue;
            }
            for (int sg : usable) {
                if (Matches(s, sg, known[sg].info)) wanted.insert(sg);
            }
        }
        if (o.gone) {
            // Present: a node -d names that is still there, usable or not.
            std::set<int> still;
            for (int sg : indexes) {
                if (!NodeExists(sg)) continue;
                for (const DeviceSpec& s : specs) {
                    bool any = s.kind == DeviceSpec::kAll || s.kind == DeviceSpec::kFirst ||
                               s.kind == DeviceSpec::kHandle;
                    if (any ? wanted.count(sg) != 0 : Matches(s, sg, known[sg].info)) {
                        still.insert(sg);
                    }
                }
            }
            for (int sg : told) {
                if (!still.count(sg)) Announce(o, "gone", sg, SysfsInfo());
            }
            if (first) told = still;
            for (auto it = told.begin(); it != told.end();) {
                it = still.count(*it) ? std::next(it) : told.erase(it);
            }
            if (still.empty()) return kExitOk;
        } else {
            for (int sg : wanted) {
                if (told.insert(sg).second) Announce(o, "ready", sg, known[sg].info);
            }
            for (auto it = told.begin(); it != told.end();) {
                if (wanted.count(*it)) {
                    ++it;
                    continue;
                }
                Announce(o, "gone", *it, SysfsInfo());
                it = told.erase(it);
            }
            if (told.size() >= want) return kExitOk;
        }
        first = false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            std::string seen;
            for (const auto& k : known) {
                if (k.second.usable || k.second.settled) continue;
                seen += "; " + Describe(k.first, k.second.info) + " is not usable: " + k.second.why;
            }
            if (o.gone) {
                std::string names;
                for (int sg : told) names += (names.empty() ? "" : ", ") + NodePath(sg);
                Fail(kExitNoDevice, "wait --gone timed out after " + std::to_string(seconds) +
                                        " s: still there: " + names);
            }
            Fail(kExitNoDevice, "wait timed out after " + std::to_string(seconds) +
                                    " s: " + std::to_string(told.size()) + " of " +
                                    std::to_string(want) + " device" + (want == 1 ? "" : "s") +
                                    " ready" + (seen.empty() ? "" : seen) +
                                    (listed ? "" : "; /sys/class/scsi_generic cannot be read"));
        }
        int ms = static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
        if (retry && ms > kRetryMs) ms = kRetryMs;
        watch.Sleep(ms);
    }
}

}  // namespace tqcli
