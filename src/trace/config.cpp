// SPDX-License-Identifier: MIT
// The trace's configuration: Debug.conf, read at every enumeration, says
// whether the trace is on and where it goes (docs/trace.md). Which file may
// be read at all is trusted_open.cpp's to decide.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "tqusb.h"
#include "trace/trace_internal.h"

char szDbgSavePath[256];
unsigned char WriteDbgLog;

namespace {

const char kDefaultDir[] = "/tmp/DrvLog";
const char kLogName[] = "ZOLT.txt";
constexpr size_t kLineBuffer = 1024;
constexpr size_t kTokenMax = 255;
constexpr size_t kSavePathMax = 246;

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
    FILE* fpConf = OpenTraceConfig();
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
