// SPDX-License-Identifier: MIT
// The table of built-in device functions.
#include <cstring>

#include "firmware.h"

namespace tqsim {
namespace {

// Lists the built-in functions by name, address and help text; Procedures hands the list out, and
// callers search it by either key.
constexpr Procedure kProcedures[] = {
    {"echo", kProcEcho, "returns the argument buffer unchanged"},
    {"sum", kProcSum, "stores the sum of the 32-bit words in the first word"},
    {"sleep", kProcSleep, "runs for the microseconds in the first word, then echoes"},
    {"fail", kProcFail, "ends at once with a failure"},
};

}  // namespace

// A null count is accepted; the table is static storage, never freed.
const Procedure* Procedures(size_t* count) {
    if (count != nullptr) *count = sizeof(kProcedures) / sizeof(kProcedures[0]);
    return kProcedures;
}

}  // namespace tqsim
