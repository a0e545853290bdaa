// SPDX-License-Identifier: MIT
// Fuzz target: the trace configuration reader.
//
// The input is the content of the configuration file. The library's trace
// sources are compiled into this binary and linked with --wrap=open and
// --wrap=openat, so the fixed path "/tmp/DrvLog/Debug.conf" and the trace
// file are redirected to files in a private scratch directory: the fuzzer
// never touches the real /tmp/DrvLog, and a fuzzed SavePath cannot make it
// create files elsewhere. A process running as root (the fuzzer usually
// is) walks from "/" to both files one directory at a time; every directory
// of the walk is answered with the scratch directory, private to this
// process, so that the configuration is read and the walk runs over every
// fuzzed SavePath.
//
// Checked after each input: the trace switch is 0 or 1, the trace path is
// terminated inside its 256 bytes and ends in "/ZOLT.txt", and with the
// trace on a line and a dump can be written.
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_wrap.h"
#include "tqusb.h"

extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __real_openat(int dirfd, const char* path, int flags, ...);

namespace {

char g_szDir[64];
char g_szConf[96];
char g_szLog[96];

void RemoveScratch() {
    unlink(g_szConf);
    unlink(g_szLog);
    rmdir(g_szDir);
}

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz_trace_config: %s\n", what);
        abort();
    }
}

}  // namespace

namespace {

// The file a wrapped open really opens: the configuration, the trace file
// wherever SavePath points, and the scratch directory for every directory
// of a walk.
const char* Redirect(const char* path, int flags) {
    if (flags & O_PATH) {
        return g_szDir;
    }
    if (flags & O_CREAT) {
        return g_szLog;
    }
    if (strcmp(path, "/tmp/DrvLog/Debug.conf") == 0 || strcmp(path, "Debug.conf") == 0) {
        return g_szConf;
    }
    return path;
}

}  // namespace

extern "C" int __wrap_open(const char* path, int flags, ...) {
    TQFUZZ_OPEN_MODE(flags);
    return __real_open(Redirect(path, flags), flags, mode);
}

extern "C" int __wrap_openat(int dirfd, const char* path, int flags, ...) {
    TQFUZZ_OPEN_MODE(flags);
    const char* real = Redirect(path, flags);
    return __real_openat(real == path ? dirfd : AT_FDCWD, real, flags, mode);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    snprintf(g_szDir, sizeof(g_szDir), "/tmp/tqusb-fuzz-conf.XXXXXX");
    Check(mkdtemp(g_szDir) != nullptr, "mkdtemp");
    snprintf(g_szConf, sizeof(g_szConf), "%s/Debug.conf", g_szDir);
    snprintf(g_szLog, sizeof(g_szLog), "%s/ZOLT.txt", g_szDir);
    atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = __real_open(g_szConf, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Check(fd >= 0, "cannot write the configuration file");
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        Check(n > 0, "short write of the configuration file");
        done += static_cast<size_t>(n);
    }
    close(fd);

    WriteDbgLog = 0;
    InitializeDbg();

    Check(WriteDbgLog == 0 || WriteDbgLog == 1, "trace switch is not 0 or 1");
    size_t n = strnlen(szDbgSavePath, sizeof(szDbgSavePath));
    Check(n < sizeof(szDbgSavePath), "trace path not terminated");
    Check(n >= 9 && strcmp(szDbgSavePath + n - 9, "/ZOLT.txt") == 0,
          "trace path does not end in /ZOLT.txt");

    if (WriteDbgLog) {
        unlink(g_szLog);
        WriteDebugLog(3, "fuzz %s %d", "line", static_cast<int>(size));
        DumpData(const_cast<uint8_t*>(data), static_cast<unsigned int>(size < 32 ? size : 32));
        Check(fpDbg == nullptr, "trace file left open");
        Check(access(g_szLog, F_OK) == 0, "trace on but nothing written");
        WriteDbgLog = 0;
    }
    return 0;
}
