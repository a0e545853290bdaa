// SPDX-License-Identifier: MIT
// Fuzz target: the recording parser, and the writer on what it accepts.
//
// The input is a recording's text. The parser must answer every input
// with a recording or an error that names a line of the input, never a
// crash or a read past the text; data is limited to 1 MiB so that fill
// lines cannot ask for more memory than the fuzzer allows. What it
// accepts, the writer writes, and that text must parse again to the same
// text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tqsim::ParseLimits limits;
    limits.max_data = 1u << 20;
    limits.max_length = 1u << 20;
    tqsim::Recording rec;
    std::string error;
    if (!tqsim::ParseRecording(text, "in", &rec, &error, limits)) {
        // "in:LINE: problem", with LINE within the input (or the line after it)
        size_t lines = 1;
        for (char c : text) lines += c == '\n';
        const unsigned long line = strtoul(error.c_str() + 3, nullptr, 10);
        if (error.compare(0, 3, "in:") != 0 || line < 1 || line > lines + 1) {
            fprintf(stderr, "bad error text: %s\n", error.c_str());
            abort();
        }
        return 0;
    }
    std::string once, twice;
    tqsim::RecordingWriter(&once).All(rec);
    tqsim::Recording again;
    if (!tqsim::ParseRecording(once, "once", &again, &error, limits)) {
        fprintf(stderr, "the writer's text does not parse: %s\n", error.c_str());
        abort();
    }
    tqsim::RecordingWriter(&twice).All(again);
    if (once != twice) {
        fprintf(stderr, "the writer's text changes when read and written again\n");
        abort();
    }
    return 0;
}
