// SPDX-License-Identifier: MIT
// The debug trace: a plain text file switched on by a configuration file.
//
// The trace directory is world-writable (/tmp/DrvLog by default) and the
// library may run as root, so neither file is opened through a symbolic
// link, a FIFO or a device: both are opened with O_NOFOLLOW and O_NONBLOCK
// and must turn out to be regular files, and the log file must have no
// other hard link. Otherwise the record is dropped, like any other failure
// to open the log.
#include <ctype.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "frame/internal.h"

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

// Opens `path` as a stream when it is a regular file reached without
// following a link; `flags` are the open flags beyond the safety ones.
FILE* OpenRegular(const char* path, int flags, const char* mode, bool bSingleLink) {
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (bSingleLink && st.st_nlink != 1) ||
        fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* fp = fdopen(fd, mode);
    if (fp == nullptr) {
        close(fd);
    }
    return fp;
}

FILE* OpenLog() {
    return OpenRegular(szDbgSavePath, O_WRONLY | O_APPEND | O_CREAT, "a", true);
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
    FILE* fpConf = OpenRegular(kConfigPath, O_RDONLY, "r", false);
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
}

void WriteDebugLog(unsigned char nLevel, const char* pszFormat, ...) {
    if (!WriteDbgLog) {
        return;
    }
    fpDbg = OpenLog();
    if (fpDbg == nullptr) {
        return;
    }
    // clock() ticks, printed as they are: microseconds of processor time.
    fprintf(fpDbg, "%.3f : ", static_cast<double>(clock()) * 1000.0 / 1000.0);
    for (unsigned int i = 0; i < nLevel; ++i) {
        fputc('\t', fpDbg);
    }
    va_list args;
    va_start(args, pszFormat);
    vfprintf(fpDbg, pszFormat, args);
    va_end(args);
    fputc('\n', fpDbg);
    fclose(fpDbg);
    fpDbg = nullptr;
}

void DumpData(void* pData, unsigned int nBytes) {
    if (!WriteDbgLog) {
        return;
    }
    fpDbg = OpenLog();
    if (fpDbg == nullptr) {
        return;
    }
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    fprintf(fpDbg, "========================================== Bytes = %d\n",
            static_cast<int>(nBytes));
    for (unsigned int i = 0; i < nBytes; ++i) {
        fprintf(fpDbg, "0x%02x ", p[i]);
        if ((i + 1) % 10 == 0 || i + 1 == nBytes) {
            fputc('\n', fpDbg);
        }
    }
    fputs("==========================================\n", fpDbg);
    fclose(fpDbg);
    fpDbg = nullptr;
}
