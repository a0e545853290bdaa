// SPDX-License-Identifier: MIT
// Whom the trace trusts. A process running as root (as these tests do) or
// set-uid reads Debug.conf only from a real, private /tmp/DrvLog, and
// writes its log only along a path that nobody else can change; the other
// user of these cases is uid 65534, and the plants are made as that user
// would make them. An unprivileged process is not checked.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support.h"

namespace core {
namespace {

// Both ids are used as bare numbers, since chown and setresuid need no account behind them. kThird
// differs from root and from kOther, so it can own files that belong neither to root nor to the
// effective user of a child.
constexpr uid_t kOther = 65534;
constexpr uid_t kThird = 4321;

// The mode is set last and by chmod, because mkdir filters its mode through the umask: with umask
// 022 a requested 0777 would come out as 0755 and the case would test nothing. An existing path
// fails, so callers need a fresh name. An ASSERT here returns from this helper alone, so callers
// check HasFatalFailure afterwards.
void MakeDir(const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// lchown changes the owner of the link itself, where chown would follow it and change the target.
// The target text is stored as given, so a relative one is resolved from the directory that holds
// the link.
void MakeLink(const std::string& target, const std::string& path, uid_t owner = 0) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// Sets owner and exact mode of something that exists, whatever the umask was when it was made. The
// tests also use it to put the shared directory and Debug.conf back to root between cases.
void Own(const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

class TraceTrustTest : public CoreTest {
  protected:
    // The base set-up runs before the check. A skip raised in SetUp keeps the test body from
    // running, which matters because chown to another uid and the identity changes would fail
    // without root.
    void SetUp() override {
        CoreTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the cases plant files of another user";
        }
    }
};

// ---- Debug.conf and its directory ----

TEST_F(TraceTrustTest, ConfigurationIsReadOnlyWhenNobodyElseCanHaveWrittenIt) {
    const std::string dir = DrvLog();
    // A sibling name on the same file system, so that rename can move the whole directory aside
    // with its contents, owner and mode unchanged.
    const std::string real = dir + ".real";
    const std::string logs = tqsim::Control::RunDir() + "/logs";
    // Two settings, so that an accepted file shows in two globals: WriteDbgLog becomes 1 and
    // szDbgSavePath points below logs.
    const std::string conf = "DebugLevel 2\nSavePath " + logs + "\n";
    struct {
        const char* what;
        std::function<void()> plant;
        std::function<void()> undo;
        bool trusted;
    } cases[] = {
        {"private directory and file", [] {}, [] {}, true},
        {"directory of another user", [&] { Own(dir, kOther, 0755); }, [&] { Own(dir, 0, 0755); },
         false},
        {"group-writable directory", [&] { Own(dir, 0, 0775); }, [&] { Own(dir, 0, 0755); }, false},
        {"world-writable directory", [&] { Own(dir, 0, 0777); }, [&] { Own(dir, 0, 0755); }, false},
        {"sticky world-writable directory", [&] { Own(dir, 0, 01777); }, [&] { Own(dir, 0, 0755); },
         false},
        {"file of another user", [&] { Own(ConfPath(), kOther, 0644); },
         [&] { Own(ConfPath(), 0, 0644); }, false},
        {"group-writable file", [&] { Own(ConfPath(), 0, 0664); },
         [&] { Own(ConfPath(), 0, 0644); }, false},
        {"world-writable file", [&] { Own(ConfPath(), 0, 0646); },
         [&] { Own(ConfPath(), 0, 0644); }, false},
        {"directory is a link planted by another user",
         [&] {
             // The real directory stays root's and private, with only a link put in its place.
             // This case and the next differ in the link's owner alone, and both expect a refusal:
             // even root's own link does not pass for the directory.
             ASSERT_EQ(rename(dir.c_str(), real.c_str()), 0);
             MakeLink(real, dir, kOther);
         },
         [&] {
             // The link has to go first, since a directory cannot be renamed over something that
             // is not a directory.
             ASSERT_EQ(unlink(dir.c_str()), 0);
             ASSERT_EQ(rename(real.c_str(), dir.c_str()), 0);
         },
         false},
        {"directory is root's own link",
         [&] {
             ASSERT_EQ(rename(dir.c_str(), real.c_str()), 0);
             MakeLink(real, dir);
         },
         [&] {
             ASSERT_EQ(unlink(dir.c_str()), 0);
             ASSERT_EQ(rename(real.c_str(), dir.c_str()), 0);
         },
         false},
    };
    // Written once for all cases. Each plant changes one property of this private starting state
    // and its undo puts that property back.
    WriteFile(ConfPath(), conf);
    Own(ConfPath(), 0, 0644);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        // A failed ASSERT inside a plant only leaves the lambda, so the loop has to stop here
        // itself or it would judge a half-built case.
        ASSERT_FALSE(HasFatalFailure());
        // Cleared so that a 1 left by an accepted case cannot hide a missed refusal, or stand in
        // for a configuration that was never read.
        WriteDbgLog = 0;
        InitializeDbg();
        EXPECT_EQ(WriteDbgLog, c.trusted ? 1 : 0);
        // A refusal must also bring back the default path. The first case leaves the path below
        // logs, so the second would fail here if the old value survived.
        EXPECT_STREQ(szDbgSavePath,
                     c.trusted ? (logs + "/ZOLT.txt").c_str() : "/tmp/DrvLog/ZOLT.txt");
        c.undo();
        ASSERT_FALSE(HasFatalFailure());
        // Reading the file back through its usual name shows that the undo worked, so the next
        // case starts from the same tree.
        ASSERT_EQ(ReadFile(ConfPath()), conf);
    }
}

// ---- the log's path ----

struct PathCase {
    const char* what;
    // Builds the tree under `base` and returns the SavePath.
    std::function<std::string(const std::string& base)> plant;
    // This can differ from the SavePath: for a SavePath of base/link that leads to base/log, the
    // file is looked for at log/ZOLT.txt.
    const char* lands;  // the log's real path below base, or null: nothing written
};

// The plants capture nothing and work only below the base they are given, so they can outlive this
// function and reuse names such as log from case to case.
std::vector<PathCase> PathCases() {
    return {
        {"private directory",
         [](const std::string& b) {
             MakeDir(b + "/log", 0755);
             return b + "/log";
         },
         "log/ZOLT.txt"},
        {"directory of another user",
         [](const std::string& b) {
             MakeDir(b + "/log", 0755, kOther);
             return b + "/log";
         },
         nullptr},
        {"group-writable directory",
         [](const std::string& b) {
             MakeDir(b + "/log", 0775);
             return b + "/log";
         },
         nullptr},
        {"world-writable directory",
         [](const std::string& b) {
             MakeDir(b + "/log", 0777);
             return b + "/log";
         },
         nullptr},
        {"sticky world-writable directory",
         [](const std::string& b) {
             // Accepted here although the same mode is refused for the configuration directory.
             // The sticky bit stops users from renaming or deleting entries that are not theirs,
             // so root's log stays in place.
             MakeDir(b + "/log", 01777);
             return b + "/log";
         },
         "log/ZOLT.txt"},
        {"parent of another user",
         [](const std::string& b) {
             // The log directory itself is root's and private, but the owner of its parent could
             // rename it and put another in its place. Every step of the path counts, not just the
             // last.
             MakeDir(b + "/p", 0755, kOther);
             MakeDir(b + "/p/log", 0755);
             return b + "/p/log";
         },
         nullptr},
        {"world-writable parent",
         [](const std::string& b) {
             MakeDir(b + "/p", 0777);
             MakeDir(b + "/p/log", 0755);
             return b + "/p/log";
         },
         nullptr},
        {"link planted by another user",
         [](const std::string& b) {
             MakeDir(b + "/log", 0755);
             // The target is private, so the link's owner alone decides: that user could replace
             // the link with one that leads elsewhere.
             MakeLink(b + "/log", b + "/link", kOther);
             return b + "/link";
         },
         nullptr},
        {"root's link",
         [](const std::string& b) {
             MakeDir(b + "/log", 0755);
             MakeLink(b + "/log", b + "/link");
             return b + "/link";
         },
         "log/ZOLT.txt"},
        {"root's relative link",
         [](const std::string& b) {
             MakeDir(b + "/log", 0755);
             // The target "log" is resolved from the link's own directory, giving base/log. The
             // returned path also ends in a slash, which must make no difference.
             MakeLink("log", b + "/link");
             return b + "/link/";
         },
         "log/ZOLT.txt"},
        {"root's link into a directory of another user",
         [](const std::string& b) {
             MakeDir(b + "/evil", 0755, kOther);
             MakeLink(b + "/evil", b + "/link");
             return b + "/link";
         },
         nullptr},
        {"root's link through a link of another user",
         [](const std::string& b) {
             MakeDir(b + "/log", 0755);
             MakeLink(b + "/log", b + "/l2", kOther);
             // l1 leads to l2 and l2 to base/log. Both the first link and the final directory are
             // root's, so only a check of the link in between can refuse this.
             MakeLink("l2", b + "/l1");
             return b + "/l1";
         },
         nullptr},
        {"parent link of another user",
         [](const std::string& b) {
             MakeDir(b + "/d", 0755);
             MakeDir(b + "/d/log", 0755);
             // Here the foreign link stands in the middle of the path, as base/pl/log, and not at
             // its end.
             MakeLink(b + "/d", b + "/pl", kOther);
             return b + "/pl/log";
         },
         nullptr},
        {"dot-dot through a directory of another user",
         [](const std::string& b) {
             MakeDir(b + "/log", 0755);
             MakeDir(b + "/evil", 0755, kOther);
             // Shortening the text to base/log would give a private directory and lose the step
             // through evil. The refusal shows that the steps are checked as they are walked.
             return b + "/evil/../log";
         },
         nullptr},
        {"dot-dot and dot through private directories",
         [](const std::string& b) {
             MakeDir(b + "/log", 0755);
             MakeDir(b + "/other", 0755);
             // The counterpart of the case above: the path walks base, other, base and log, all
             // private, so dots by themselves are no reason to refuse.
             return b + "/./other/../log";
         },
         "log/ZOLT.txt"},
        {"link loop",
         [](const std::string& b) {
             // a leads to b and b back to a, so the path never reaches a directory. The writer has
             // to give up without a log and without hanging.
             MakeLink(b + "/b", b + "/a");
             MakeLink(b + "/a", b + "/b");
             return b + "/a";
         },
         nullptr},
    };
}

TEST_F(TraceTrustTest, LogIsWrittenOnlyAlongAPathNobodyElseCanChange) {
    Configure("DebugLevel 2\n");
    ASSERT_EQ(WriteDbgLog, 1);
    int n = 0;
    for (const PathCase& c : PathCases()) {
        SCOPED_TRACE(c.what);
        // The counter gives each case its own tree. Without it the second case's MakeDir of log
        // would fail because the first one had made it.
        const std::string base = tqsim::Control::RunDir() + "/path" + std::to_string(n++);
        MakeDir(base, 0755);
        std::string save = c.plant(base);
        ASSERT_FALSE(HasFatalFailure());
        Configure("DebugLevel 2\nSavePath " + save + "\n");
        // The case's name is part of the text, so a match proves that this case's own record
        // arrived.
        const std::string marker = std::string("marker of ") + c.what;
        WriteDebugLog(0, "%s", marker.c_str());
        DumpData(const_cast<char*>("ab"), 2);
        if (c.lands != nullptr) {
            std::string text = ReadFile(base + "/" + c.lands);
            EXPECT_NE(text.find(marker), std::string::npos) << text;
            EXPECT_NE(text.find("0x61 0x62 \n"), std::string::npos) << text;
            struct stat st;
            // lstat does not follow links, so the log must itself be a regular file at its real
            // place.
            ASSERT_EQ(lstat((base + "/" + c.lands).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
        } else {
            // Nowhere in the tree: neither where the path points nor in any
            // of its directories.
            std::string found =
                ReadFile(base + "/log/ZOLT.txt") + ReadFile(base + "/p/log/ZOLT.txt") +
                ReadFile(base + "/evil/ZOLT.txt") + ReadFile(base + "/d/log/ZOLT.txt");
            EXPECT_EQ(found, "");
            // This looks along the configured path, links included, while the reads above use the
            // real directories by name.
            EXPECT_FALSE(Exists(save + "/ZOLT.txt"));
        }
    }
}

TEST_F(TraceTrustTest, LogFileOfAnotherUserInASharedDirectoryIsNotAppended) {
    const std::string dir = tqsim::Control::RunDir() + "/shared";
    // A sticky shared directory is accepted as such, so the outcome below depends on the log
    // file's owner alone.
    MakeDir(dir, 01777);
    WriteFile(dir + "/ZOLT.txt", "planted\n");
    Own(dir + "/ZOLT.txt", kOther, 0644);
    Configure("DebugLevel 2\nSavePath " + dir + "\n");
    ASSERT_EQ(WriteDbgLog, 1);
    WriteDebugLog(0, "secret");
    DumpData(const_cast<char*>("secret"), 6);
    EXPECT_EQ(ReadFile(dir + "/ZOLT.txt"), "planted\n");
    // Root's own file there is appended to.
    Own(dir + "/ZOLT.txt", 0, 0644);
    // There is no new Configure after the change of owner: the file is judged when a record is
    // written, and an earlier refusal does not stick.
    WriteDebugLog(0, "mine");
    EXPECT_NE(ReadFile(dir + "/ZOLT.txt").find(" : mine\n"), std::string::npos);
}

// A log file that someone else can write may hold lines that root never
// wrote: root's records do not go into it, even when root owns it.
TEST_F(TraceTrustTest, LogFileThatOthersCanWriteIsNotAppended) {
    const std::string dir = tqsim::Control::RunDir() + "/forged";
    MakeDir(dir, 0755);
    const std::string log = dir + "/ZOLT.txt";
    Configure("DebugLevel 2\nSavePath " + dir + "\n");
    ASSERT_EQ(WriteDbgLog, 1);
    // A write bit for group or others decides, whether or not it comes with a read bit: 0620 &
    // 0022 is 0020 and is refused, while 0644 & 0022 is 0 and is appended to.
    const struct {
        mode_t mode;
        bool appended;
    } cases[] = {{0666, false}, {0646, false}, {0602, false}, {0664, false},
                 {0620, false}, {0644, true},  {0600, true}};
    for (const auto& c : cases) {
        // The mode is printed in decimal, so a failure for 0664 is labelled 436.
        SCOPED_TRACE(c.mode);
        WriteFile(log, "planted\n");
        Own(log, 0, c.mode);
        WriteDebugLog(0, "mine");
        DumpData(const_cast<char*>("mine"), 4);
        std::string text = ReadFile(log);
        // rfind with position 0 matches only at the very start, so this checks that the old
        // content was neither cut off nor replaced, in accepted and refused cases alike.
        EXPECT_EQ(text.rfind("planted\n", 0), 0u) << text;
        EXPECT_EQ(text.find(" : mine\n") != std::string::npos, c.appended) << text;
        EXPECT_EQ(text.find("0x6d 0x69 0x6e 0x65 \n") != std::string::npos, c.appended) << text;
        ASSERT_EQ(unlink(log.c_str()), 0);
    }
}

// ---- other identities, each in a child process ----

// Runs `body` in a child process of real and effective uid `ruid` and
// `euid` (and the same gids); returns the child's exit status, 10 when it
// could not take the identity.
int AsIdentity(uid_t ruid, uid_t euid, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        // The groups change first, because once the uid is no longer root's the process may not
        // set them. The saved ids become the effective ones too.
        if (setresgid(ruid, euid, euid) != 0 || setresuid(ruid, euid, euid) != 0) {
            _exit(10);
        }
        // _exit ends the child at once, so it neither goes on with the parent's tests nor flushes
        // copied output buffers a second time. A body should not return 10, which would read as a
        // failed change of identity.
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Under umask 000 the open for appending would make a new log 0666, and any
// user could add lines to root's trace. A privileged process makes it 0644
// whatever the umask; an unprivileged one gets what fopen's "a" gives.
TEST_F(TraceTrustTest, NewLogOfAPrivilegedProcessIsPrivateWhateverTheUmask) {
    const struct {
        const char* what;
        uid_t ruid, euid;
        mode_t mode;  // of the new log
    } cases[] = {
        {"root", 0, 0, 0644},
        {"set-uid", 0, kOther, 0644},
        {"unprivileged", kOther, kOther, 0666},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string logs = tqsim::Control::RunDir() + "/umask" + std::to_string(n++);
        const std::string log = logs + "/ZOLT.txt";
        // The directory belongs to the effective user, since with mode 0755 nobody else but root
        // could create the log in it.
        MakeDir(logs, 0755, c.euid);
        WriteFile(ConfPath(), "DebugLevel 2\nSavePath " + logs + "\n");
        Own(ConfPath(), 0, 0644);
        ASSERT_FALSE(HasFatalFailure());
        // Everything in this body happens in the child, so the umask and the trace globals of the
        // test process stay as they were. WriteDbgLog is cleared because fork copies its value,
        // and the configuration is read again under the new identity.
        int status = AsIdentity(c.ruid, c.euid, [] {
            umask(0);
            WriteDbgLog = 0;
            InitializeDbg();
            WriteDebugLog(0, "first");
            return WriteDbgLog ? 0 : 1;
        });
        ASSERT_EQ(status, 0) << "the child did not trace";
        struct stat st;
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits together with set-uid,
        // set-gid and sticky.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.euid);
        if (c.mode == 0644) {
            // The attack: a third user opens the log to add a line of its own.
            int denied = AsIdentity(kThird, kThird, [&] {
                int fd = open(log.c_str(), O_WRONLY | O_APPEND);
                // EACCES is required, since a plain failure to open could also mean that the log
                // does not exist.
                return fd < 0 && errno == EACCES ? 0 : 1;
            });
            EXPECT_EQ(denied, 0) << "another user can write the log";
            EXPECT_NE(ReadFile(log).find(" : first\n"), std::string::npos);
        }
    }
}

struct IdentityCase {
    const char* what;
    uid_t ruid, euid;
    uid_t dir_owner, conf_owner, log_owner;
    mode_t dir_mode, conf_mode, log_mode;
    bool on;    // the configuration is honoured
    bool logs;  // and the log is written
};

TEST_F(TraceTrustTest, SetUidProcessesAreCheckedAndUnprivilegedOnesAreNot) {
    // Ids are real, then effective. Owners and modes each follow in the order directory of
    // Debug.conf, Debug.conf, log directory.
    const IdentityCase cases[] = {
        // An unprivileged process takes what it finds, as always.
        {"unprivileged, everything of another user", kOther, kOther, kThird, kThird, kThird, 0777,
         0666, 0777, true, true},
        // Set-uid to another user: that user and root are trusted.
        {"set-uid, files of its effective user", 0, kOther, kOther, kOther, kOther, 0755, 0644,
         0755, true, true},
        {"set-uid, configuration of a third user", 0, kOther, kOther, kThird, kOther, 0755, 0644,
         0755, false, false},
        {"set-uid, shared sticky log directory of root", 0, kOther, kOther, kOther, 0, 0755, 0644,
         01777, true, true},
        {"set-uid, world-writable directory", 0, kOther, kOther, kOther, kOther, 0777, 0644, 0755,
         false, false},
        // Set-uid root from another user: root's rules.
        {"set-uid root, files of the real user", kOther, 0, kOther, kOther, kOther, 0755, 0644,
         0755, false, false},
    };
    int n = 0;
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string logs = tqsim::Control::RunDir() + "/who" + std::to_string(n++);
        MakeDir(logs, c.log_mode, c.log_owner);
        WriteFile(ConfPath(), "DebugLevel 2\nSavePath " + logs + "\n");
        Own(ConfPath(), c.conf_owner, c.conf_mode);
        Own(DrvLog(), c.dir_owner, c.dir_mode);
        ASSERT_FALSE(HasFatalFailure());
        pid_t pid = fork();
        if (pid == 0) {
            if (setresgid(c.ruid, c.euid, c.euid) != 0 || setresuid(c.ruid, c.euid, c.euid) != 0) {
                _exit(10);
            }
            WriteDbgLog = 0;
            InitializeDbg();
            WriteDebugLog(0, "from the child");
            // Bit 1 says that tracing is on and bit 2 that the SavePath was taken, as the default
            // path contains no "/who". An honoured configuration gives 3 and a refused one 0, and
            // neither can be confused with 10.
            _exit((WriteDbgLog ? 1 : 0) | (strstr(szDbgSavePath, "/who") != nullptr ? 2 : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 10) << "could not take the identity";
        EXPECT_EQ(WEXITSTATUS(status), c.on ? 3 : 0);
        EXPECT_EQ(ReadFile(logs + "/ZOLT.txt").find(" : from the child\n") != std::string::npos,
                  c.logs);
        // The directory and Debug.conf are shared by all cases, so they go back to root before the
        // next one.
        Own(DrvLog(), 0, 0755);
        Own(ConfPath(), 0, 0644);
    }
}

// A set-gid program is as privileged as a set-uid one: its group may write
// where the user may not, so it reads no configuration that a third user
// wrote, and it makes its log private whatever the umask. Only the group
// differs here: real and effective uid are both the other user.
TEST_F(TraceTrustTest, SetGidProcessesAreChecked) {
    const struct {
        const char* what;
        uid_t conf_owner;
        bool on;
    } cases[] = {
        {"set-gid, its own files", kOther, true},
        {"set-gid, configuration of a third user", kThird, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string logs = tqsim::Control::RunDir() + "/gid" + std::to_string(n++);
        MakeDir(logs, 0755, kOther);
        WriteFile(ConfPath(), "DebugLevel 2\nSavePath " + logs + "\n");
        Own(ConfPath(), c.conf_owner, 0644);
        // Directory and log directory both belong to the effective user, so the two cases differ
        // only in who owns Debug.conf.
        Own(DrvLog(), kOther, 0755);
        ASSERT_FALSE(HasFatalFailure());
        pid_t pid = fork();
        if (pid == 0) {
            // The real gid is kThird and the effective one kOther, while the uids are all equal. A
            // check that compared only uids would take this process for an unprivileged one.
            if (setresgid(kThird, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0) {
                _exit(10);
            }
            umask(0);
            WriteDbgLog = 0;
            InitializeDbg();
            WriteDebugLog(0, "from the child");
            _exit(WriteDbgLog ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 10) << "could not take the identity";
        EXPECT_EQ(WEXITSTATUS(status), c.on ? 1 : 0);
        struct stat st;
        if (c.on) {
            ASSERT_EQ(lstat((logs + "/ZOLT.txt").c_str(), &st), 0);
            // This is what tells the accepted case from an unprivileged run, which would also read
            // the file but, with umask 0, would leave the log at 0666.
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        } else {
            EXPECT_FALSE(Exists(logs + "/ZOLT.txt"));
        }
        Own(DrvLog(), 0, 0755);
        Own(ConfPath(), 0, 0644);
    }
}

}  // namespace
}  // namespace core
