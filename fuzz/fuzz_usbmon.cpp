// SPDX-License-Identifier: MIT
// Fuzz target: the usbmon capture import (pcap and pcapng).
//
// The input is a capture file. The import must answer every input with a
// recording or an error, never a crash or a read past the bytes; what it
// makes must be a recording that the writer writes and the parser reads.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "recording.h"
#include "usbmon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    tqsim::Recording rec;
    std::vector<std::string> notes;
    std::string error;
    if (!tqsim::ImportUsbmon(bytes, "in", tqsim::ImportOptions(), &rec, &notes, &error)) return 0;
    std::string text;
    tqsim::RecordingWriter(&text).All(rec);
    tqsim::Recording again;
    if (!tqsim::ParseRecording(text, "import", &again, &error)) {
        fprintf(stderr, "the import does not read back: %s\n", error.c_str());
        abort();
    }
    return 0;
}
