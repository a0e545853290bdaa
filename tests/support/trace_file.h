// SPDX-License-Identifier: MIT
// The library's debug trace in a simulated run: the real paths behind the
// run's /tmp/DrvLog, and the records of ZOLT.txt as lines and as messages.
#pragma once

#include <string>
#include <vector>

namespace tqtest {

// Real paths of the run's /tmp/DrvLog, its Debug.conf and ZOLT.txt. The
// simulator gives every run a directory of its own for that name; these
// reach it without going through the simulator's path mapping.
std::string DrvLog();
std::string ConfPath();
std::string TracePath();

// The trace records as text lines without the newline.
std::vector<std::string> TraceLines();

// The message of a record line behind its time stamp "<ticks>.000 : ";
// false when the line carries no such stamp (the lines of a data dump).
bool Unstamped(const std::string& line, std::string* message);

// The trace lines with their time stamps removed. A line without a
// well-formed stamp is kept whole behind `mark` (a mark such as "!" lets a
// comparison of messages show it).
std::vector<std::string> TraceMessages(const std::string& mark = "");

}  // namespace tqtest
