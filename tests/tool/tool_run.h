// SPDX-License-Identifier: MIT
// Runs the tqusb tool as a child process and collects what it says: exit
// status, standard output and standard error, either through pipes or
// through a pseudo-terminal. A tiny JSON reader checks --json output.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tooltest {

struct RunOptions {
    std::string stdin_data;      // fed to standard input (then closed)
    bool stdout_on_pty = false;  // standard output is a terminal
    bool stderr_on_pty = false;  // standard error is a terminal
    int columns = 0;             // the terminal's width (0: as openpty leaves it)
    std::string stdout_path;     // standard output opened onto this file instead
    std::vector<int> closed;     // descriptors (0, 1, 2) closed when the tool starts
    std::string interrupt_when;  // SIGINT to the tool once its output holds this text
    std::string program;         // another program than the tool (an absolute path)
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output (from the terminal when stdout_on_pty)
    std::string err;  // standard error (from the terminal when stderr_on_pty)
    std::string pty;  // everything written to the terminal
};

// Runs the tool built beside the tests with `args` (without argv[0]).
RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});

// The first line of `text` without its newline.
std::string FirstLine(const std::string& text);

// ---- JSON, just enough to check the tool's output ----
struct Json {
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Json> array;
    std::map<std::string, Json> object;

    const Json& operator[](const std::string& key) const;
    const Json& operator[](size_t index) const { return array.at(index); }
    bool Has(const std::string& key) const { return object.count(key) != 0; }
};
// Parses exactly one JSON value (surrounding white space allowed); false on
// any syntax error or trailing text.
bool ParseJson(const std::string& text, Json* out, std::string* error);

}  // namespace tooltest
