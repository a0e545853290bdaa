// SPDX-License-Identifier: MIT
// Attacks on the device semaphore by users of the host, with the device's
// users as the victims: root processes and processes of a user in the
// device's group. The node is root's, group 4243, mode 0660, as udev
// leaves it; the outsider (uid 65534) may not open it, the insider (uid
// 4244, in the group) may.
//
// Each case counts what the victims saw: services that went through and
// that failed, whether every victim lived to the end, services that
// overlapped (two victims between open and close at once), and how long the
// first service of each victim took.
//
// These cases change user ids and need root; elsewhere they are skipped.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "handover.h"  // tests/support
#include "robust_support.h"

namespace robust {
namespace {

constexpr gid_t kDeviceGroup = 4243;
constexpr uid_t kDeviceUser = 4242;  // the victims of the group: 4242, 4252, ...
constexpr uid_t kInsider = 4244;
constexpr uid_t kOutsider = 65534;
constexpr int kVictims = 4;  // two of root, two of the device's group
constexpr uint32_t kAddress = 0x00400000;

const char kScenario[] = "device sg0 node_group=4243 node_mode=0660\n";

struct VictimResult {
    std::atomic<int> ok;
    std::atomic<int> failed;
    std::atomic<int> first_ms;  // -1: no service yet
    std::atomic<int> done;
};

struct Shared {
    std::atomic<int> inside;  // victims between a successful open and its close
    std::atomic<int> overlaps;
    std::atomic<int> hold;  // set: victims stop between two services
    std::atomic<int> held;  // victims stopped so
    VictimResult victim[kVictims];
};

Shared* NewShared() {
    void* p =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    Shared* s = new (p) Shared;
    s->inside = 0;
    s->overlaps = 0;
    s->hold = 0;
    s->held = 0;
    for (VictimResult& v : s->victim) {
        v.ok = 0;
        v.failed = 0;
        v.first_ms = -1;
        v.done = 0;
    }
    return s;
}

// Becomes the user (root: stays); false when the switch fails.
bool BecomeUser(uid_t uid, gid_t gid, std::initializer_list<gid_t> groups) {
    if (uid == 0) {
        return true;
    }
    std::vector<gid_t> list(groups);
    return setgroups(list.size(), list.data()) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

bool BecomeVictim(int index) {
    return index % 2 == 0 ||
           BecomeUser(kDeviceUser + 10 * static_cast<uid_t>(index), kDeviceGroup, {kDeviceGroup});
}

// A victim: services (open, a 16-byte read, close) for `seconds`.
pid_t StartVictim(Shared* shared, int index, double seconds) {
    return Spawn([=] {
        if (!BecomeVictim(index)) {
            return 9;
        }
        VictimResult& me = shared->victim[index];
        TqUSB dev;
        for (int i = 0; i < 100 && dev.ConnectToDevice(0) != 1; ++i) {
            usleep(10000);
        }
        const auto start = Clock::now();
        uint8_t buffer[16];
        while (SecondsSince(start) < seconds) {
            if (shared->hold) {
                ++shared->held;
                while (shared->hold) usleep(1000);
                --shared->held;
            }
            if (dev.xServiceOpen() != 1) {
                ++me.failed;
                usleep(1000);
                continue;
            }
            if (++shared->inside > 1) {
                ++shared->overlaps;
            }
            if (me.first_ms < 0) {
                me.first_ms = static_cast<int>(SecondsSince(start) * 1000);
            }
            const bool read = dev.Read(kAddress, sizeof(buffer), buffer) == 1;
            --shared->inside;
            dev.xServiceClose();
            if (read) {
                ++me.ok;
            } else {
                ++me.failed;
            }
        }
        me.done = 1;
        return 0;
    });
}

class Attack : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the attacks switch user ids: run as root";
        }
        sim_.LoadScenario(kScenario);
        shared_ = NewShared();
        path_ = tqsim::Control::SemaphoreFile(0);
        unlink(path_.c_str());
    }
    void TearDown() override {
        if (shared_ != nullptr) {
            munmap(shared_, sizeof(Shared));
        }
        if (unlink(path_.c_str()) != 0) {
            rmdir(path_.c_str());
        }
    }

    void StartVictims(double seconds) {
        for (int i = 0; i < kVictims; ++i) {
            victims_.push_back(StartVictim(shared_, i, seconds));
        }
    }

    // Every victim lived, none failed a service, no two overlapped, and each
    // had its first service within `first_s`.
    void ExpectVictimsUnharmed(double seconds, double first_s) {
        for (size_t i = 0; i < victims_.size(); ++i) {
            SCOPED_TRACE("victim " + std::to_string(i) + (i % 2 == 0 ? " (root)" : " (group)"));
            EXPECT_EQ(ReapWithin(victims_[i], seconds + 30), 0)
                << "the victim did not live through it";
            const VictimResult& v = shared_->victim[i];
            EXPECT_EQ(v.done.load(), 1);
            EXPECT_GT(v.ok.load(), 0);
            EXPECT_EQ(v.failed.load(), 0);
            EXPECT_GE(v.first_ms.load(), 0);
            EXPECT_LT(v.first_ms.load(), first_s * 1000) << "time to the first service";
        }
        EXPECT_EQ(shared_->overlaps.load(), 0) << "services overlapped";
        EXPECT_EQ(sim_.State(0).counters.overlapping_services, 0u);
        EXPECT_EQ(sim_.State(0).counters.violations, 0u) << sim_.State(0).last_violation;
        victims_.clear();
    }

    static int AsOutsider(const std::function<int()>& body) {
        return ReapWithin(
            Spawn([&] { return BecomeUser(kOutsider, kOutsider, {kOutsider}) ? body() : 90; }), 30);
    }
    static int AsInsider(const std::function<int()>& body) {
        return ReapWithin(
            Spawn([&] { return BecomeUser(kInsider, kDeviceGroup, {kDeviceGroup}) ? body() : 90; }),
            30);
    }

    tqsim::Control sim_;
    Shared* shared_ = nullptr;
    std::string path_;
    std::vector<pid_t> victims_;
};

// What an attacker does to the file: 0 when the kernel let it, else errno.
int Truncate(const std::string& path, off_t size) {
    return truncate(path.c_str(), size) == 0 ? 0 : errno;
}

int WriteWords(const std::string& path, off_t offset, std::initializer_list<uint32_t> words) {
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0) {
        return errno;
    }
    std::vector<uint32_t> w(words);
    ssize_t n = pwrite(fd, w.data(), w.size() * 4, offset);
    close(fd);
    return n == static_cast<ssize_t>(w.size() * 4) ? 0 : EIO;
}

// The start time of pid 1, as a forged holder record would carry it.
uint64_t StartOfInit() {
    FILE* f = fopen("/proc/1/stat", "re");
    char line[1024] = {};
    if (f == nullptr || fgets(line, sizeof(line), f) == nullptr) {
        if (f != nullptr) fclose(f);
        return 0;
    }
    fclose(f);
    const char* p = strrchr(line, ')');
    for (int field = 2; p != nullptr && field < 22; ++field) p = strchr(p + 1, ' ');
    return p != nullptr ? strtoull(p + 1, nullptr, 10) : 0;
}

// ---- a user who cannot open the device ----

TEST_F(Attack, AnOutsiderCanNeitherWriteNorShrinkTheSemaphore) {
    StartVictims(3.0);
    ASSERT_TRUE(tqtest::WaitFor([&] { return shared_->victim[0].ok.load() > 0; }, 5));
    const uint64_t init = StartOfInit();
    struct {
        const char* what;
        std::function<int()> attack;
    } attacks[] = {
        {"truncate to 0", [&] { return Truncate(path_, 0); }},
        {"truncate to 8", [&] { return Truncate(path_, 8); }},
        {"value word", [&] { return WriteWords(path_, 0, {0xfffffffeu}); }},
        {"holder words",
         [&] {
             return WriteWords(
                 path_, 16,
                 {1u, 0u, static_cast<uint32_t>(init), static_cast<uint32_t>(init >> 32)});
         }},
        {"its own lock",
         [&] {
             int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW);
             return fd < 0 ? errno : (close(fd), 0);
         }},
    };
    for (const auto& a : attacks) {
        EXPECT_EQ(AsOutsider(a.attack), EACCES) << a.what;
    }
    ExpectVictimsUnharmed(3.0, 1.0);
}

// Whatever stands at the name before the first process of the device's
// users, none of them waits for it or fails: root replaces it, the others
// leave it and serialise with the node's lock.
struct Planted {
    const char* name;
    std::function<void(const std::string&)> make;
};

class PlantedByOutsider : public Attack, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedByOutsider, NeverStopsTheDevicesUsers) {
    ASSERT_EQ(AsOutsider([&] {
                  GetParam().make(path_);
                  return 0;
              }),
              0);
    StartVictims(2.0);
    ExpectVictimsUnharmed(2.0, 1.5);
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    // Made anew: by root, or by a victim of the group that came to the name
    // between root's removal and its creation.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(st.st_uid == 0 ||
                (st.st_uid >= kDeviceUser && st.st_uid < kDeviceUser + 10 * kVictims))
        << st.st_uid;
    EXPECT_EQ(st.st_gid, kDeviceGroup);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

void File(const std::string& path, mode_t mode, size_t size, uint32_t value) {
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
    if (fd < 0) _exit(80);
    uint32_t record[16] = {value, 128};
    if (write(fd, record, size) != static_cast<ssize_t>(size)) _exit(81);
    fchmod(fd, mode);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedByOutsider,
    ::testing::Values(Planted{"private_taken", [](const std::string& p) { File(p, 0600, 64, 0); }},
                      Planted{"readable_taken", [](const std::string& p) { File(p, 0644, 64, 0); }},
                      Planted{"open_to_all", [](const std::string& p) { File(p, 0666, 64, 2); }},
                      Planted{"glibc_sized", [](const std::string& p) { File(p, 0644, 16, 0); }},
                      Planted{"empty", [](const std::string& p) { File(p, 0644, 0, 0); }},
                      Planted{"eight_bytes", [](const std::string& p) { File(p, 0666, 8, 0); }},
                      Planted{"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0666); }},
                      Planted{"directory", [](const std::string& p) { mkdir(p.c_str(), 0777); }},
                      Planted{"link",
                              [](const std::string& p) { symlink("/etc/passwd", p.c_str()); }}),
    [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

// ---- a user of the device ----

// Someone who may use the device can disturb its other users in many ways;
// what the file holds still never makes services overlap, never ends a
// victim, and never keeps them waiting. The attack comes while the victims
// are between services: a file shrunk then is found at the next step,
// before it is mapped, and given up for the node's lock. (Inside a step,
// for the microseconds that the record is mapped, one who may write the
// file could still end a process with SIGBUS by shrinking it.)
struct InsiderRow {
    const char* name;
    std::function<int(const std::string&)> attack;
};

class ByInsider : public Attack, public ::testing::WithParamInterface<InsiderRow> {};

TEST_P(ByInsider, NeverOverlapsCrashesOrBlocks) {
    StartVictims(4.0);
    ASSERT_TRUE(tqtest::WaitFor([&] { return shared_->victim[1].ok.load() > 0; }, 5));
    shared_->hold = 1;
    ASSERT_TRUE(tqtest::WaitFor([&] { return shared_->held.load() == kVictims; }, 5));
    EXPECT_EQ(AsInsider([&] { return GetParam().attack(path_); }), 0);
    int before[kVictims];
    for (int i = 0; i < kVictims; ++i) before[i] = shared_->victim[i].ok;
    shared_->hold = 0;
    ASSERT_TRUE(tqtest::WaitFor(
        [&] {
            for (int i = 0; i < kVictims; ++i) {
                if (shared_->victim[i].ok <= before[i]) return false;
            }
            return true;
        },
        1.0))
        << "a victim had no service within a second of the attack";
    ExpectVictimsUnharmed(4.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ByInsider,
    ::testing::Values(InsiderRow{"truncate", [](const std::string& p) { return Truncate(p, 0); }},
                      InsiderRow{
                          "value_word",
                          [](const std::string& p) { return WriteWords(p, 0, {0xfffffffeu}); }},
                      InsiderRow{"dead_holder_words",
                                 [](const std::string& p) {
                                     // Taken, held by pid 1 with its true start time, as a
                                     // holder of this library records itself.
                                     const uint64_t init = StartOfInit();
                                     return WriteWords(p, 0, {0u}) |
                                            WriteWords(p, 16,
                                                       {1u, 0u, static_cast<uint32_t>(init),
                                                        static_cast<uint32_t>(init >> 32)}) |
                                            WriteWords(p, 40, {1u});
                                 }}),
    [](const ::testing::TestParamInfo<InsiderRow>& info) { return std::string(info.param.name); });

// ---- holders that others cannot see ----

// A holder that another user's waiter cannot see in /proc (hidepid=2), or
// that lives in another pid namespace, is still alive to the waiter: it
// waits however idle the device looks, and its service never overlaps.
struct HiddenRow {
    const char* name;
    bool holder_in_pid_namespace;
    bool waiter_hidepid;
};

class HiddenHolder : public Attack, public ::testing::WithParamInterface<HiddenRow> {};

TEST_P(HiddenHolder, IsWaitedForAndNeverOverlapped) {
    // Beyond the 15.3 s after which an unseen holder was forced.
    constexpr int kHoldMs = static_cast<int>(tqtest::handover::kForcedOpenSeconds * 1000) + 1700;
    const HiddenRow row = GetParam();
    pid_t holder = Spawn([&] {
        if (row.holder_in_pid_namespace) {
            if (unshare(CLONE_NEWPID) != 0) return 70;
            pid_t inner = fork();  // pid 1 of the new namespace
            if (inner != 0) return inner > 0 ? tqtest::Reap(inner) : 71;
        }
        if (!BecomeUser(kDeviceUser, kDeviceGroup, {kDeviceGroup})) return 72;
        TqUSB dev;
        if (dev.ConnectToDevice(0) != 1 || dev.xServiceOpen() != 1) return 73;
        ++shared_->inside;
        usleep(kHoldMs * 1000);  // the device is idle all along
        --shared_->inside;
        dev.xServiceClose();
        return 0;
    });
    ASSERT_TRUE(tqtest::WaitFor([&] { return shared_->inside.load() == 1; }, 5));
    const auto start = Clock::now();
    pid_t waiter = Spawn([&] {
        if (row.waiter_hidepid &&
            (unshare(CLONE_NEWNS) != 0 ||
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("proc", "/proc", "proc", 0, "hidepid=2") != 0)) {
            return 60;
        }
        if (!BecomeUser(kInsider, kDeviceGroup, {kDeviceGroup})) return 61;
        TqUSB dev;
        if (dev.ConnectToDevice(0) != 1 || dev.xServiceOpen() != 1) return 62;
        const int overlapping = ++shared_->inside;
        --shared_->inside;
        dev.xServiceClose();
        return overlapping == 1 ? 0 : 63;
    });
    EXPECT_EQ(ReapWithin(waiter, 40), 0) << "the waiter's service ran beside the holder's";
    const int waited_ms = static_cast<int>(SecondsSince(start) * 1000);
    EXPECT_EQ(ReapWithin(holder, 10), 0);
    EXPECT_GT(waited_ms, kHoldMs - 1000);
    EXPECT_EQ(sim_.State(0).counters.overlapping_services, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, HiddenHolder,
                         ::testing::Values(HiddenRow{"hidepid", false, true},
                                           HiddenRow{"pid_namespace", true, false}),
                         [](const ::testing::TestParamInfo<HiddenRow>& info) {
                             return std::string(info.param.name);
                         });

// A holder killed in its service: the kernel drops its locks, and the next
// user is in at once (the device idle), whatever the record still says.
TEST_F(Attack, AKilledHolderLetsTheNextUserInAtOnce) {
    pid_t holder = Spawn([&] {
        if (!BecomeUser(kDeviceUser, kDeviceGroup, {kDeviceGroup})) return 72;
        TqUSB dev;
        if (dev.ConnectToDevice(0) != 1 || dev.xServiceOpen() != 1) return 73;
        ++shared_->inside;
        pause();
        return 0;
    });
    ASSERT_TRUE(tqtest::WaitFor([&] { return shared_->inside.load() == 1; }, 5));
    kill(holder, SIGKILL);
    tqtest::Reap(holder);
    shared_->inside = 0;
    const auto start = Clock::now();
    TqUSB dev;
    ASSERT_EQ(dev.ConnectToDevice(0), 1);
    EXPECT_EQ(dev.xServiceOpen(), 1);
    EXPECT_LT(SecondsSince(start), 1.5);
    dev.xServiceClose();
    EXPECT_EQ(tqsim::Control::SemaphoreValue(0), 1);
    EXPECT_EQ(tqsim::Control::SemaphoreForced(0), 1u);
}

}  // namespace
}  // namespace robust
