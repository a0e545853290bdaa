// SPDX-License-Identifier: MIT
// Whole files of a test: read into a string, written from one.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tqtest {

// The bytes of `path`; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the contents of `path` with `text` (creates the file); false
// when the file could not be written.
inline bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return out.good();
}

}  // namespace tqtest
