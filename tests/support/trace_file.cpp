// SPDX-License-Identifier: MIT
#include "trace_file.h"

#include <sstream>

#include "tqsim_control.h"
#include "whole_file.h"

namespace tqtest {

// Finds the run's debug trace and hands its records to tests as whole lines or as bare messages.
// TraceMessages takes the lines from TraceLines and strips the stamps through Unstamped; nothing
// is cached, so a call sees the file as it stands then.
std::string DrvLog() {
    return tqsim::Control::DrvLogDir();
}
std::string ConfPath() {
    return DrvLog() + "/Debug.conf";
}
std::string TracePath() {
    return DrvLog() + "/ZOLT.txt";
}

std::vector<std::string> TraceLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(TracePath()));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

bool Unstamped(const std::string& line, std::string* message) {
    static const std::string kTail = ".000 : ";
    size_t digits = line.find_first_not_of("0123456789");
    // Refuses a line without leading digits, of digits alone, or with another tail; "12.000 : =>
    // Read" gives digits 2 and the message "=> Read".
    if (digits == 0 || digits == std::string::npos || line.compare(digits, kTail.size(), kTail)) {
        return false;
    }
    *message = line.substr(digits + kTail.size());
    return true;
}

std::vector<std::string> TraceMessages(const std::string& mark) {
    std::vector<std::string> out;
    for (const std::string& line : TraceLines()) {
        std::string message;
        out.push_back(Unstamped(line, &message) ? message : mark + line);
    }
    return out;
}

}  // namespace tqtest
