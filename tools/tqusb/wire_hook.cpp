// SPDX-License-Identifier: MIT
// The tool's own ioctl: every SG_IO request of this process, the library's
// included, passes through here on its way to the C library, so that the
// tool can show each command block and its outcome (-vv) and explain a
// failure by what went over the wire. The executable's definition comes
// first in symbol lookup, ahead of the C library and of any preloaded
// layer; the next definition in lookup order does the work.
//
// In a 32-bit program built with a 64-bit time_t, the C library's header
// turns every ioctl call into a call of __ioctl_time64; older code calls
// ioctl. Both are defined here, each handing on to the next definition of
// its own name, so this file declares them itself instead of including
// <sys/ioctl.h> (whose declaration would rename the first one).
#include <dlfcn.h>
#include <errno.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

#include "wire.h"

extern "C" int ioctl(int fd, unsigned long request, ...);
extern "C" int __ioctl_time64(int fd, unsigned long request, ...);

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

constexpr unsigned kSgMajor = 21;

int SgIndexOf(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != kSgMajor) return -1;
    return static_cast<int>(minor(st.st_rdev));
}

int Hooked(IoctlFunction next, int fd, unsigned long request, void* arg) {
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    if (request != SG_IO || arg == nullptr) return next(fd, request, arg);
    sg_io_hdr_t* io = static_cast<sg_io_hdr_t*>(arg);
    tqcli::WireRequest r;
    if (io->cmdp && io->cmd_len > 0) {
        r.cdb_length = io->cmd_len < sizeof r.cdb ? io->cmd_len : sizeof r.cdb;
        std::memcpy(r.cdb, io->cmdp, r.cdb_length);
    }
    r.direction = io->dxfer_direction;
    r.dxfer_length = io->dxfer_len;
    r.sg_index = SgIndexOf(fd);
    tqcli::WireStart(r.sg_index, r.cdb, r.cdb_length);
    r.result = next(fd, request, arg);
    r.error = errno;
    if (io->iovec_count == 0) r.data = static_cast<const uint8_t*>(io->dxferp);
    if (r.result >= 0) tqcli::TakeReply(*io, &r);
    tqcli::WireNote(r);
    errno = r.error;
    return r.result;
}

}  // namespace

// Both entry points are this one definition under their own names: each
// takes the request's argument and hands the request on, through Hooked,
// to the next definition of its name.
#define TQCLI_IOCTL_ENTRY(name)                                                               \
    extern "C" int name(int fd, unsigned long request, ...) {                                 \
        static IoctlFunction next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, #name)); \
        va_list ap;                                                                           \
        va_start(ap, request);                                                                \
        void* arg = va_arg(ap, void*);                                                        \
        va_end(ap);                                                                           \
        return Hooked(next, fd, request, arg);                                                \
    }

TQCLI_IOCTL_ENTRY(ioctl)

// Only a 32-bit C library has it; elsewhere nothing calls it.
TQCLI_IOCTL_ENTRY(__ioctl_time64)
