// SPDX-License-Identifier: MIT
// The records that tqusb_trace_writer writes, so that a reader can check
// every byte of each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tracerec {

// Line fillers from a few letters to several kilobytes.
inline std::string Filler(int id, int seq) {
    static const size_t kLengths[] = {1, 40, 700, 3000};
    return std::string(kLengths[seq % 4], static_cast<char>('a' + (id * 7 + seq) % 26));
}

// Dumps up to the largest block the device takes (written as one record).
inline std::vector<uint8_t> DumpPayload(int id, int seq) {
    static const size_t kSizes[] = {3, 10, 11, 257, 4000, 0x10000};
    std::vector<uint8_t> v(kSizes[seq % 6]);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = i == 0   ? static_cast<uint8_t>(id)
               : i == 1 ? static_cast<uint8_t>(seq)
               : i == 2 ? static_cast<uint8_t>(seq >> 8)
                        : static_cast<uint8_t>(id * 13 + seq * 5 + i * 3);
    }
    return v;
}

}  // namespace tracerec
