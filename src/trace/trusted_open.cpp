// SPDX-License-Identifier: MIT
// Opening the trace's two files: Debug.conf to read, the log to append to.
//
// The trace directory is world-writable (/tmp/DrvLog by default) and the
// library may run as root, so neither file is opened through a symbolic
// link, a FIFO or a device: both are opened with O_NOFOLLOW and O_NONBLOCK
// and must turn out to be regular files, and the log must have no other
// hard link. Otherwise the record is dropped, like any other failure to
// open the log.
//
// Any local user can create /tmp/DrvLog, so a privileged process trusts a
// file only when nobody else can have chosen what it says or where it is.
// One rule holds for every directory on the way to either file, from "/"
// down: it is owned by root or the effective uid, and nobody else can
// change what a name in it leads to. It is writable by neither group nor
// others, or it is sticky, as /tmp is (others may add names there, but
// not rename or remove those of root or the effective uid). A symbolic
// link on the way is followed only when root or the effective uid owns it.
// The directory that holds the configuration, /tmp/DrvLog itself, must
// moreover be a real directory, not a link, and writable by nobody else
// even with the sticky bit: the configuration decides whether and where a
// privileged process writes, so nobody else may as much as add a name
// beside it. The file itself must have a trusted owner and be writable by
// neither group nor others; a new log is made 0644 whatever the umask, so
// that nobody else can append a forged record. Unprivileged processes are
// not checked: whoever controls the directory could as well run the
// program.
//
// Why no race between a check and the use of what was checked is
// possible: the walk never hands a path to the kernel. It opens "/" (or the
// working directory's path, from "/") and then one component at a time with
// openat relative to the descriptor of the directory before, with O_PATH
// and O_NOFOLLOW, and checks what it got with fstat on that very
// descriptor. The next component is looked up in the directory that was
// checked, whatever happens meanwhile to the names above it, and a link is
// never followed by the kernel: it is read (readlinkat on its own
// descriptor) only once its owner was found trusted, and its target is
// walked the same way. The file is opened relative to the last checked
// directory and checked once more through its own descriptor before a byte
// is read or written. So whatever is checked is what is used.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trace/trace_internal.h"

namespace {

const char kConfigDir[] = "/tmp/DrvLog";
const char kConfigName[] = "Debug.conf";
const char kConfigPath[] = "/tmp/DrvLog/Debug.conf";
constexpr int kMaxLinks = 40;  // as the kernel's own limit

// A process that must distrust what other users left in shared places:
// root; a program the kernel started set-uid, set-gid or with file
// capabilities (AT_SECURE); and one whose ids differ now, as after a
// change of identity without a new program.
bool Privileged() {
    return geteuid() == 0 || getauxval(AT_SECURE) != 0 || getuid() != geteuid() ||
           getgid() != getegid();
}

bool OwnerTrusted(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// Owned by root or the effective uid and writable by nobody else.
bool Private(const struct stat& st) {
    return OwnerTrusted(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The one rule for a directory on the way (see the top of the file).
bool TrustedDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && OwnerTrusted(st) &&
           ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// What of a path is still to be walked: the text at the end of szText,
// from nFront on. A link's target goes in front of it; nothing from nFront
// on is ever rewritten.
struct Pending {
    char szText[PATH_MAX];
    size_t nFront;
};

// Puts psz[0, n) and a "/" in front of what is pending; false when the
// whole would not fit.
bool PutInFront(Pending* pPending, const char* psz, size_t n) {
    if (n + 1 > pPending->nFront) {
        return false;
    }
    pPending->nFront -= n + 1;
    memcpy(pPending->szText + pPending->nFront, psz, n);
    pPending->szText[pPending->nFront + n] = '/';
    return true;
}

// Takes the next component off the front into szName (NAME_MAX + 1 bytes);
// false when nothing is left or the component is too long.
bool TakeComponent(Pending* pPending, char* pszName, bool* pbLast) {
    const char* p = pPending->szText + pPending->nFront;
    while (*p == '/') {
        ++p;
    }
    size_t n = strcspn(p, "/");
    if (n == 0 || n > NAME_MAX) {
        return false;
    }
    memcpy(pszName, p, n);
    pszName[n] = '\0';
    p += n;
    while (*p == '/') {
        ++p;
    }
    pPending->nFront = static_cast<size_t>(p - pPending->szText);
    *pbLast = *p == '\0';
    return true;
}

bool Exhausted(const Pending& pending) {
    return pending.szText[pending.nFront + strspn(pending.szText + pending.nFront, "/")] == '\0';
}

// "/", checked.
int OpenRoot() {
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !TrustedDirectory(st))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// One step of the walk below the directory *pnDir: a directory that the
// rule lets through becomes *pnDir; a trusted link puts its target in
// front of what is pending (from "/" again when it is absolute). False when
// the walk must stop. bStrict: this component ends the walk and must be a
// private directory, not a link.
bool Step(int* pnDir, const char* pszName, bool bStrict, Pending* pPending, int* pnLinks) {
    int fd = openat(*pnDir, pszName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    bool bOn = false;
    if (S_ISLNK(st.st_mode)) {
        char szTarget[PATH_MAX];
        ssize_t n = -1;
        if (!bStrict && OwnerTrusted(st) && ++*pnLinks <= kMaxLinks) {
            n = readlinkat(fd, "", szTarget, sizeof(szTarget));
        }
        close(fd);
        bOn = n > 0 && n < static_cast<ssize_t>(sizeof(szTarget)) &&
              PutInFront(pPending, szTarget, static_cast<size_t>(n));
        if (bOn && szTarget[0] == '/') {
            close(*pnDir);
            *pnDir = OpenRoot();
            bOn = *pnDir >= 0;
        }
        return bOn;
    }
    bOn = bStrict ? S_ISDIR(st.st_mode) && Private(st) : TrustedDirectory(st);
    if (bOn) {
        close(*pnDir);
        *pnDir = fd;
    } else {
        close(fd);
    }
    return bOn;
}

// The directory pszPath[0, nLength) (below the working directory when the
// path is relative, whose own path is walked too) as an O_PATH descriptor,
// reached by the rule above; -1 when a component is missing or not
// trusted. bStrictLast: the last component must be a private directory.
int OpenTrustedDirectory(const char* pszPath, size_t nLength, bool bStrictLast) {
    Pending pending;
    if (nLength + 1 > sizeof(pending.szText)) {
        return -1;
    }
    pending.nFront = sizeof(pending.szText) - nLength - 1;
    memcpy(pending.szText + pending.nFront, pszPath, nLength);
    pending.szText[sizeof(pending.szText) - 1] = '\0';
    if (pszPath[0] != '/') {
        char szCwd[PATH_MAX];
        if (getcwd(szCwd, sizeof(szCwd)) == nullptr ||
            !PutInFront(&pending, szCwd, strlen(szCwd))) {
            return -1;
        }
    }
    int nDir = OpenRoot();
    int nLinks = 0;
    bool bLast = false;
    char szName[NAME_MAX + 1];
    while (nDir >= 0 && !Exhausted(pending)) {
        if (!TakeComponent(&pending, szName, &bLast)) {
            close(nDir);
            nDir = -1;
        } else if (strcmp(szName, ".") != 0 &&
                   !Step(&nDir, szName, bStrictLast && bLast, &pending, &nLinks)) {
            if (nDir >= 0) {
                close(nDir);
            }
            nDir = -1;
        }
    }
    return nDir;
}

// The opened file may be used: a regular file, not waited on (the
// O_NONBLOCK of the open is cleared for the reads of the configuration's
// stream), and, for a privileged process, nobody else's to write.
bool Usable(int fd, bool bPrivileged, bool bLog) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!bLog || st.st_nlink == 1) &&
           (!bPrivileged || Private(st));
}

}  // namespace

FILE* OpenTraceConfig() {
    const int nFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const bool bPrivileged = Privileged();
    int fd = -1;
    if (!bPrivileged) {
        fd = open(kConfigPath, nFlags);
    } else {
        int nDir = OpenTrustedDirectory(kConfigDir, strlen(kConfigDir), true);
        if (nDir >= 0) {
            fd = openat(nDir, kConfigName, nFlags);
            close(nDir);
        }
    }
    FILE* fp = nullptr;
    if (fd >= 0 && Usable(fd, bPrivileged, false) && fcntl(fd, F_SETFL, 0) == 0) {
        fp = fdopen(fd, "r");
    }
    if (fd >= 0 && fp == nullptr) {
        close(fd);
    }
    return fp;
}

int OpenTraceLog(const char* pszPath) {
    const int nFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const bool bPrivileged = Privileged();
    int fd = -1;
    if (!bPrivileged) {
        // The mode of a new file: what fopen's "a" gives.
        fd = open(pszPath, nFlags, 0666);
    } else {
        const char* pszSlash = strrchr(pszPath, '/');
        const char* pszName = pszSlash != nullptr ? pszSlash + 1 : pszPath;
        const size_t nDir = pszSlash != nullptr ? static_cast<size_t>(pszSlash - pszPath) : 0;
        int nDirFd = *pszName != '\0' ? OpenTrustedDirectory(pszPath, nDir, false) : -1;
        if (nDirFd >= 0) {
            // Never writable by others, whatever the umask (000 would
            // give 0666).
            fd = openat(nDirFd, pszName, nFlags, 0644);
            close(nDirFd);
        }
    }
    if (fd >= 0 && !Usable(fd, bPrivileged, true)) {
        close(fd);
        fd = -1;
    }
    return fd;
}
