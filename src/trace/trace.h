// SPDX-License-Identifier: MIT
// The trace's call site for the rest of the library (src/trace/). The trace
// is a leaf: it uses nothing of the library but the exported globals of
// include/tqusb.h, so every file, the OS seam included, may write to it.
#pragma once

#include "tqusb.h"

// One byte test while the trace is off, and no argument is formatted.
#define TQ_LOG(level, ...)                       \
    do {                                         \
        if (WriteDbgLog) {                       \
            WriteDebugLog((level), __VA_ARGS__); \
        }                                        \
    } while (0)

// Nesting levels of the trace.
constexpr unsigned char kLevelPublic = 0;
constexpr unsigned char kLevelService = 1;
constexpr unsigned char kLevelQuery = 2;
