// SPDX-License-Identifier: MIT
// What the fuzz targets' wrapped opens share: they take the optional mode
// of an open that creates a file, as the C library's own do, and hand it
// on to the real call.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

// Declares `mode`: the argument after `flags` (the last named parameter of
// the wrapper) when they create a file, else 0.
#define TQFUZZ_OPEN_MODE(flags)                             \
    mode_t mode = 0;                                        \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                  \
        va_list mode_args;                                  \
        va_start(mode_args, flags);                         \
        mode = static_cast<mode_t>(va_arg(mode_args, int)); \
        va_end(mode_args);                                  \
    }
