// SPDX-License-Identifier: MIT
// The USB device above an sg node: a few attributes of its sysfs directory.
#include "os/usb_identity.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tqusb_usb_device.h"

namespace {

// Reads one sysfs attribute as a line without its newline. False when it
// cannot be read or is empty.
bool ReadAttribute(const char* pszDir, const char* pszName, char* pszValue, size_t nSize) {
    char szPath[PATH_MAX + 16];
    snprintf(szPath, sizeof(szPath), "%s/%s", pszDir, pszName);
    int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t n = read(fd, pszValue, nSize - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    pszValue[n] = '\0';
    while (n > 0 && (pszValue[n - 1] == '\n' || pszValue[n - 1] == ' ')) {
        pszValue[--n] = '\0';
    }
    return n > 0;
}

bool ReadNumber(const char* pszDir, const char* pszName, int* pnValue) {
    char szText[16];
    if (!ReadAttribute(pszDir, pszName, szText, sizeof(szText))) {
        return false;
    }
    char* pEnd = nullptr;
    long n = strtol(szText, &pEnd, 10);
    if (pEnd == szText || *pEnd != '\0' || n < 1 || n > 0xFFFF) {
        return false;
    }
    *pnValue = static_cast<int>(n);
    return true;
}

}  // namespace

bool ReadUsbIdentity(int nSgIndex, UsbIdentity* pIdentity) {
    memset(pIdentity, 0, sizeof(*pIdentity));
    char szDir[PATH_MAX];
    if (!tqhost::UsbDeviceDirOfSg(nSgIndex, szDir)) {
        return false;
    }
    UsbPlugIn plugIn = {};
    if (!ReadNumber(szDir, "busnum", &plugIn.nBus) ||
        !ReadNumber(szDir, "devnum", &plugIn.nDevnum) ||
        !ReadAttribute(szDir, "devpath", plugIn.szDevpath, sizeof(plugIn.szDevpath))) {
        return false;
    }
    pIdentity->plugIn = plugIn;
    pIdentity->bHasSerial =
        ReadAttribute(szDir, "serial", pIdentity->szSerial, sizeof(pIdentity->szSerial));
    return true;
}
