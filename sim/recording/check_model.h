// SPDX-License-Identifier: MIT
// The firmware model against a recording: each recorded request goes to a
// new model of its device, and every answer that differs in status, sense,
// host status, resid or data is reported. A recording of a real board tells
// so where the model is wrong.
#pragma once

#include <string>
#include <vector>

#include "recording.h"
#include "scenario.h"

namespace tqsim {

struct ModelCheck {
    size_t compared = 0;
    std::vector<std::string> differences;  // one text per request that differs
    std::vector<std::string> notes;        // requests not compared, and why
};

// `scenario` (may be null) gives the model of a device its settings and
// faults where it has a line for the device's sg index.
ModelCheck CheckModel(const Recording& recording, const Scenario* scenario);

}  // namespace tqsim
