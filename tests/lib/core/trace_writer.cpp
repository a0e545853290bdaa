// SPDX-License-Identifier: MIT
// A process that writes trace records of known content, built in both word
// sizes, so that a test can have 32-bit and 64-bit processes append to one
// trace file at the same time.
//
//   tqusb_trace_writer ID RECORDS
//
// It reads the trace configuration, waits for one byte on standard input
// (the start signal), then writes RECORDS trace lines and as many dump
// blocks, whose content names ID and the record's number (see
// trace_records.h).
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tqusb.h"
#include "trace_records.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    int id = std::atoi(argv[1]);
    int records = std::atoi(argv[2]);
    InitializeDbg();
    if (!WriteDbgLog) {
        return 3;
    }
    char go = 0;
    if (read(0, &go, 1) != 1) {
        return 4;
    }
    for (int seq = 0; seq < records; ++seq) {
        std::string filler = tracerec::Filler(id, seq);
        WriteDebugLog(static_cast<unsigned char>(seq % 3), "writer %d record %d %s", id, seq,
                      filler.c_str());
        std::vector<uint8_t> data = tracerec::DumpPayload(id, seq);
        DumpData(data.data(), static_cast<unsigned int>(data.size()));
    }
    return 0;
}
