// SPDX-License-Identifier: MIT
// Bus captures into recordings: a usbmon capture (pcap or pcapng, link
// types 189 and 220, as tcpdump and dumpcap write them on Linux) of
// Bulk-Only mass-storage devices, each command rebuilt from its CBW, its
// data and its CSW, with the sense of a failed command taken from the
// REQUEST SENSE that usb-storage sends after it. What a capture shows and
// what it does not is in docs/recording.md.
//
// Pure component: parses the bytes it is given.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "recording.h"

namespace tqsim {

struct ImportOptions {
    // The devices to take, as (bus, device number); empty: every device
    // that carried Bulk-Only commands.
    std::vector<std::pair<int, int>> usb;
    // The sg indexes they get, in the order of (bus, device number);
    // empty: 0, 1, 2, ...
    std::vector<int> sg;
};

// Fills `out` with the devices and their commands. False with `error`
// ("<source>: packet N: <problem>") when the capture cannot be read or a
// command's data is not all in it. `notes` tells what was left out.
bool ImportUsbmon(const std::string& bytes, const std::string& source, const ImportOptions& options,
                  Recording* out, std::vector<std::string>* notes, std::string* error);

}  // namespace tqsim
