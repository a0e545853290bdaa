// SPDX-License-Identifier: MIT
// The parts of tqusb-sim that run no command: --import and --check-model,
// and reading a recording from its file.
#pragma once

#include <string>
#include <vector>

#include "recording.h"

namespace tqsim {

// tqusb-sim's own failure after the command ran: a replay that left its
// recording, a recording that could not be written.
constexpr int kExitReplayFailed = 125;

// Reads and parses FILE; false after a message on stderr.
bool ReadRecordingFile(const std::string& file, Recording* out);
// --import CAPTURE -o FILE [--usb BUS.DEVNUM,...] [--devices LIST]:
// 0, 1 when the capture cannot be imported, 2 for bad usage.
int ImportCapture(const std::string& capture, const std::string& output, const std::string& usb,
                  const std::vector<int>& sg);
// --check-model FILE [--scenario FILE]: 0 when the model answers every
// request as recorded, 1 when it differs, 2 when a file cannot be read.
int CheckModelCli(const std::string& file, const std::string& scenario_file);

}  // namespace tqsim
