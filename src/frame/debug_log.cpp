// SPDX-License-Identifier: MIT
// The debug trace: a plain text file switched on by a configuration file.
//
// The trace directory is world-writable (/tmp/DrvLog by default) and the
// library may run as root, so neither file is opened through a symbolic
// link, a FIFO or a device: both are opened with O_NOFOLLOW and O_NONBLOCK
// and must turn out to be regular files, and the log file must have no
// other hard link. Otherwise the record is dropped, like any other failure
// to open the log.
//
// Any local user can create /tmp/DrvLog, so a privileged process (effective
// uid 0, or set-uid) trusts it only when nobody else can have chosen what
// it says: /tmp/DrvLog must be a real directory and Debug.conf a regular
// file, both owned by root or the effective uid and writable by neither
// group nor others; otherwise the configuration counts as missing. Such a
// process writes its log only when every component of the log's path, the
// targets of symbolic links included, is owned by root or the effective
// uid and is not writable by group or others unless it is sticky (the
// usual safe-path rule), and when the log file itself has a trusted owner
// and is writable by neither group nor others: such a process creates it
// 0644 whatever the umask, so that nobody else can append a forged record.
// Unprivileged processes are not checked: whoever controls the directory
// could as well run the program.
//
// Records are whole: each one is built in one buffer and handed to the
// file with one write() on a descriptor opened for appending, so records
// of threads and of processes never interleave. While the trace is on, a
// mutex keeps threads apart for the time of a record (the buffer and the
// path are shared); while it is off, nothing but the byte WriteDbgLog is
// touched. No stream is used for the log: fpDbg stays null.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

char szDbgSavePath[256];
FILE* fpDbg;
unsigned char WriteDbgLog;

namespace {

const char kConfigPath[] = "/tmp/DrvLog/Debug.conf";
const char kDefaultDir[] = "/tmp/DrvLog";
const char kLogName[] = "ZOLT.txt";
constexpr size_t kLineBuffer = 1024;
constexpr size_t kTokenMax = 255;
constexpr size_t kSavePathMax = 246;

bool Privileged() {
    uid_t euid = geteuid();
    return euid == 0 || getuid() != euid;
}

bool OwnerTrusted(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// Owned by root or the effective uid and writable by nobody else.
bool Private(const struct stat& st) {
    return OwnerTrusted(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the configuration as a stream when it is a regular file reached
// without following a link (and, for a privileged process, in a trusted
// directory and trusted itself).
FILE* OpenConfig() {
    bool bPrivileged = Privileged();
    struct stat st;
    if (bPrivileged && (lstat(kDefaultDir, &st) != 0 || !S_ISDIR(st.st_mode) || !Private(st))) {
        return nullptr;
    }
    int fd = open(kConfigPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (bPrivileged && !Private(st)) ||
        fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* fp = fdopen(fd, "r");
    if (fp == nullptr) {
        close(fd);
    }
    return fp;
}

// Held while a record is built and written, and while InitializeDbg
// rebuilds the path.
pthread_mutex_t mxTrace = PTHREAD_MUTEX_INITIALIZER;

// The largest data block the device takes in one transfer; a dump of up
// to this many bytes is one record of one write.
constexpr size_t kDumpWholeBytes = 0x10000;
constexpr size_t kDumpHeaderMax =
    sizeof("========================================== Bytes = -2147483648\n");
constexpr char kDumpFooter[] = "==========================================\n";
constexpr size_t kRecordMax =
    kDumpHeaderMax + kDumpWholeBytes * 5 + kDumpWholeBytes / 10 + 1 + sizeof(kDumpFooter);

// The record being built, under mxTrace.
char szRecord[kRecordMax];
size_t nRecord;

// The safe-path walk of a privileged process, under mxTrace: the path
// resolved so far (no links in it), the part still to walk, a link's
// target, the part after the link, and the log's path as it is opened.
char szWalkDone[PATH_MAX];
char szWalkTodo[PATH_MAX];
char szWalkLink[PATH_MAX];
char szWalkRest[PATH_MAX];
char szSafeLog[PATH_MAX];
constexpr int kMaxLinks = 40;  // as the kernel's own limit

// A directory that nobody but root or the effective uid can change.
bool SafeDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && OwnerTrusted(st) &&
           ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Copies "a" "b" "c" into `out` (PATH_MAX bytes); false when too long.
bool Join(char* out, const char* a, const char* b, const char* c) {
    int n = snprintf(out, PATH_MAX, "%s%s%s", a, b, c);
    return n >= 0 && n < PATH_MAX;
}

// Puts the first nDir bytes of szDbgSavePath, its directory, into
// szWalkTodo: behind the working directory when the path is relative,
// since that is walked too.
bool StartWalk(size_t nDir) {
    szWalkTodo[0] = '\0';
    if (szDbgSavePath[0] != '/' && getcwd(szWalkTodo, sizeof(szWalkTodo)) == nullptr) {
        return false;
    }
    size_t nTodo = strlen(szWalkTodo);
    if (nTodo + 1 + nDir >= sizeof(szWalkTodo)) {
        return false;
    }
    szWalkTodo[nTodo++] = '/';
    memcpy(szWalkTodo + nTodo, szDbgSavePath, nDir);
    szWalkTodo[nTodo + nDir] = '\0';
    return true;
}

// What one component of the walk led to.
enum class Walked { kOn, kLink, kFailed };

// Adds the component p[0..nComp) to szWalkDone and checks it. A link whose
// owner is trusted is taken back off again, and its target followed by
// pszRest becomes the rest of the walk in szWalkTodo (kLink).
Walked WalkComponent(const char* p, size_t nComp, const char* pszRest, int* pnLinks) {
    size_t nDone = strlen(szWalkDone);
    if (nDone + 1 + nComp >= sizeof(szWalkDone)) {
        return Walked::kFailed;
    }
    szWalkDone[nDone] = '/';
    memcpy(szWalkDone + nDone + 1, p, nComp);
    szWalkDone[nDone + 1 + nComp] = '\0';
    struct stat st;
    if (lstat(szWalkDone, &st) != 0) {
        return Walked::kFailed;
    }
    if (!S_ISLNK(st.st_mode)) {
        return SafeDirectory(st) ? Walked::kOn : Walked::kFailed;
    }
    if (!OwnerTrusted(st) || ++*pnLinks > kMaxLinks) {
        return Walked::kFailed;
    }
    ssize_t nLink = readlink(szWalkDone, szWalkLink, sizeof(szWalkLink) - 1);
    if (nLink <= 0) {
        return Walked::kFailed;
    }
    szWalkLink[nLink] = '\0';
    szWalkDone[nDone] = '\0';
    if (szWalkLink[0] == '/') {
        szWalkDone[0] = '\0';
    }
    // pszRest points into szWalkTodo: copy it out before the rewrite.
    if (!Join(szWalkRest, pszRest, "", "") || !Join(szWalkTodo, szWalkLink, "/", szWalkRest)) {
        return Walked::kFailed;
    }
    return Walked::kLink;
}

// Resolves the directory of szDbgSavePath component by component, checks
// every directory and link on the way, and leaves the log's path without
// links in szSafeLog. False when a component is missing or unsafe.
bool ResolveSafeLog() {
    const char* pszSlash = strrchr(szDbgSavePath, '/');
    const char* pszName = pszSlash != nullptr ? pszSlash + 1 : szDbgSavePath;
    size_t nDir = pszSlash != nullptr ? static_cast<size_t>(pszSlash - szDbgSavePath) : 0;
    if (*pszName == '\0' || !StartWalk(nDir)) {
        return false;
    }
    struct stat st;
    if (lstat("/", &st) != 0 || !SafeDirectory(st)) {
        return false;
    }
    szWalkDone[0] = '\0';  // stands for "/"
    int nLinks = 0;
    const char* p = szWalkTodo;
    for (;;) {
        while (*p == '/') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char* pEnd = strchr(p, '/');
        size_t nComp = pEnd != nullptr ? static_cast<size_t>(pEnd - p) : strlen(p);
        const char* pRest = p + nComp;
        if (nComp == 2 && p[0] == '.' && p[1] == '.') {
            // szWalkDone holds no links, so its parent is its last cut.
            char* pLast = strrchr(szWalkDone, '/');
            if (pLast != nullptr) {
                *pLast = '\0';
            }
        } else if (nComp != 1 || p[0] != '.') {
            Walked walked = WalkComponent(p, nComp, pRest, &nLinks);
            if (walked == Walked::kFailed) {
                return false;
            }
            if (walked == Walked::kLink) {
                p = szWalkTodo;
                continue;
            }
        }
        p = pRest;
    }
    return Join(szSafeLog, szWalkDone, "/", pszName);
}

// Opens the log for appending: a regular file with one link, reached
// without following a link (and, for a privileged process, on a safe path
// and private to root or the effective uid). -1 when that fails.
int OpenLog() {
    bool bPrivileged = Privileged();
    const char* pszPath = szDbgSavePath;
    // The mode of a new file: what fopen's "a" gives, except that a
    // privileged process never leaves its log writable by others, whatever
    // the umask (an umask of 000 would give 0666).
    mode_t nMode = 0666;
    if (bPrivileged) {
        if (!ResolveSafeLog()) {
            return -1;
        }
        pszPath = szSafeLog;
        nMode = 0644;
    }
    int fd =
        open(pszPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, nMode);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (bPrivileged && !Private(st))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Hands szRecord[0, nRecord) to the file. One write() does it unless the
// file system takes less (a full disk); the rest follows then, and a
// failure drops it.
void FlushRecord(int fd) {
    size_t nDone = 0;
    while (nDone < nRecord) {
        ssize_t n = write(fd, szRecord + nDone, nRecord - nDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        nDone += static_cast<size_t>(n);
    }
    nRecord = 0;
}

void PutText(const char* psz) {
    size_t n = strlen(psz);
    n = n < kRecordMax - nRecord ? n : kRecordMax - nRecord;
    memcpy(szRecord + nRecord, psz, n);
    nRecord += n;
}

// Appends a formatted piece; a piece that does not fit is cut.
void PutFormatV(const char* pszFormat, va_list args) {
    size_t nRoom = kRecordMax - nRecord;
    int n = vsnprintf(szRecord + nRecord, nRoom, pszFormat, args);
    if (n > 0) {
        nRecord += static_cast<size_t>(n) < nRoom ? static_cast<size_t>(n) : nRoom - 1;
    }
}

void PutFormat(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void PutFormat(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    PutFormatV(pszFormat, args);
    va_end(args);
}

// Copies the token that starts at `p` into `out` (at most kTokenMax
// characters) and returns the first character after the whole token.
const char* TakeToken(const char* p, char* out) {
    size_t n = 0;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) {
        if (n < kTokenMax) {
            out[n++] = *p;
        }
        ++p;
    }
    out[n] = '\0';
    return p;
}

const char* SkipSpace(const char* p) {
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

void HandleConfigLine(const char* line) {
    char szKey[kTokenMax + 1];
    char szValue[kTokenMax + 1];
    const char* p = SkipSpace(line);
    if (*p == '\0') {
        return;
    }
    p = SkipSpace(TakeToken(p, szKey));
    if (*p == '\0') {
        return;
    }
    TakeToken(p, szValue);
    if (strcmp(szKey, "DebugLevel") == 0) {
        WriteDbgLog = strtol(szValue, nullptr, 10) > 1 ? 1 : 0;
    } else if (strcmp(szKey, "SavePath") == 0) {
        // Cut to 246 characters so that "/", "ZOLT.txt" and the zero fit.
        size_t n = strlen(szValue);
        n = n < kSavePathMax ? n : kSavePathMax;
        memset(szDbgSavePath, 0, sizeof(szDbgSavePath));
        memcpy(szDbgSavePath, szValue, n);
    }
}

}  // namespace

void InitializeDbg() {
    pthread_mutex_lock(&mxTrace);
    FILE* fpConf = OpenConfig();
    memset(szDbgSavePath, 0, sizeof(szDbgSavePath));
    strcpy(szDbgSavePath, kDefaultDir);
    if (fpConf != nullptr) {
        char szLine[kLineBuffer];
        while (fgets(szLine, sizeof(szLine), fpConf) != nullptr) {
            HandleConfigLine(szLine);
        }
        fclose(fpConf);
    }
    size_t n = strlen(szDbgSavePath);
    if (n == 0 || szDbgSavePath[n - 1] != '/') {
        szDbgSavePath[n++] = '/';
    }
    memcpy(szDbgSavePath + n, kLogName, sizeof(kLogName));
    pthread_mutex_unlock(&mxTrace);
}

void WriteDebugLog(unsigned char nLevel, const char* pszFormat, ...) {
    if (!WriteDbgLog) {
        return;
    }
    pthread_mutex_lock(&mxTrace);
    int fd = OpenLog();
    if (fd >= 0) {
        // clock() ticks, printed as they are: microseconds of processor time.
        nRecord = 0;
        PutFormat("%.3f : ", static_cast<double>(clock()) * 1000.0 / 1000.0);
        memset(szRecord + nRecord, '\t', nLevel);
        nRecord += nLevel;
        va_list args;
        va_start(args, pszFormat);
        PutFormatV(pszFormat, args);
        va_end(args);
        // A message too long for the buffer is cut, and the line still ends.
        if (nRecord == kRecordMax) {
            --nRecord;
        }
        szRecord[nRecord++] = '\n';
        FlushRecord(fd);
        close(fd);
    }
    pthread_mutex_unlock(&mxTrace);
}

void DumpData(void* pData, unsigned int nBytes) {
    if (!WriteDbgLog) {
        return;
    }
    pthread_mutex_lock(&mxTrace);
    int fd = OpenLog();
    if (fd >= 0) {
        static const char kHex[] = "0123456789abcdef";
        const unsigned char* p = static_cast<const unsigned char*>(pData);
        nRecord = 0;
        PutFormat("========================================== Bytes = %d\n",
                  static_cast<int>(nBytes));
        for (unsigned int i = 0; i < nBytes; ++i) {
            // A block larger than the device takes goes out in pieces of
            // whole byte lines.
            if (i % 10 == 0) {
                unsigned int nLine = nBytes - i < 10 ? nBytes - i : 10;
                if (kRecordMax - nRecord < nLine * 5 + 1 + sizeof(kDumpFooter)) {
                    FlushRecord(fd);
                }
            }
            char* q = szRecord + nRecord;
            q[0] = '0';
            q[1] = 'x';
            q[2] = kHex[p[i] >> 4];
            q[3] = kHex[p[i] & 15];
            q[4] = ' ';
            nRecord += 5;
            if ((i + 1) % 10 == 0 || i + 1 == nBytes) {
                szRecord[nRecord++] = '\n';
            }
        }
        PutText(kDumpFooter);
        FlushRecord(fd);
        close(fd);
    }
    pthread_mutex_unlock(&mxTrace);
}
