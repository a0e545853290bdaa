// SPDX-License-Identifier: MIT
// Reads the journal that the preload layer wrote during a recorded run
// (journal.h) and turns it into the recording's text.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "recording.h"

namespace tqsim {

struct JournalSummary {
    size_t opens = 0, closes = 0, requests = 0;
    // Entries a process left unfinished when it ended (killed while it wrote).
    size_t cut_short = 0;
    std::vector<std::string> warnings;
};

// Writes the recording of the journal in `dir` to `out`: the header, the
// devices (those of `devices`, and a bare line for any other node the
// journal names), then every entry in the order the run completed them.
// Open ids are numbered anew in the order of the file. A device whose kind
// is unknown takes it from its tag queries: answered "TQMB", supported;
// answered otherwise, foreign. False with `error` when the journal cannot
// be read or `out` not written.
bool WriteJournalRecording(const std::string& dir, std::vector<RecordedDevice> devices, FILE* out,
                           JournalSummary* summary, std::string* error);

// Whether `cdb` is the tag query (C5 07 ... FF 02, four bytes in).
bool IsTagQuery(const std::vector<uint8_t>& cdb);

}  // namespace tqsim
