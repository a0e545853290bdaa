// SPDX-License-Identifier: MIT
// The trace's records. Each one is whole: it is built in one buffer and
// handed to the file with one write() on a descriptor opened for appending,
// so records of threads and of processes never interleave. While the trace
// is on, a mutex keeps threads apart for the time of a record (the buffer
// and the path are shared); while it is off, nothing but the byte
// WriteDbgLog is touched. No stream is used for the log: fpDbg stays null.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tqusb.h"
#include "trace/trace_internal.h"

FILE* fpDbg;

pthread_mutex_t mxTrace = PTHREAD_MUTEX_INITIALIZER;

namespace {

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

}  // namespace

void WriteDebugLog(unsigned char nLevel, const char* pszFormat, ...) {
    if (!WriteDbgLog) {
        return;
    }
    pthread_mutex_lock(&mxTrace);
    int fd = OpenTraceLog(szDbgSavePath);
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
    int fd = OpenTraceLog(szDbgSavePath);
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
