// SPDX-License-Identifier: MIT
// A progress line on standard error for long transfers: bytes done, a bar,
// the rate and the time left. Drawn only on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tqcli {

// Transfers above this size show progress (when standard error is a terminal).
constexpr uint64_t kProgressThreshold = 1024 * 1024;

// One line without the leading carriage return, such as
// "read  1.5 MiB of 4.0 MiB [=======>             ]  37%  12.3 MiB/s  0:03 left".
// Before any time has passed the rate and time left are shown as "--".
// `columns` is the terminal's width: the line is made to fit in one column
// less (a narrower bar, then without rate and time left, then cut); 0 for
// an unknown width gives a bar of 24.
std::string FormatProgress(const char* verb, uint64_t done, uint64_t total, double seconds,
                           int columns = 0);

class Progress {
  public:
    // `enabled` false makes every call a no-op. `plain`: for a log, not a
    // terminal: a whole line every kPlainSeconds instead of one redrawn.
    Progress(const char* verb, uint64_t total, bool enabled, bool plain = false);
    ~Progress();
    void Update(uint64_t done);
    // Ends the line: the final figures after success, a plain newline after
    // failure. While the line is drawn, SIGINT, SIGTERM and SIGHUP end it
    // with a newline before they take their course.
    void Finish(bool ok);

    static constexpr int kPlainSeconds = 3;
    // Plain lines begin with this, so that a program that reads them (the
    // parent of many-device workers) tells them from messages.
    static constexpr const char* kPlainPrefix = "tqusb: progress: ";
    // Set in a worker's environment by its parent, which draws the lines
    // live on its terminal: the interval of plain lines in milliseconds.
    static constexpr const char* kIntervalVariable = "TQUSB_PROGRESS_INTERVAL_MS";

  private:
    void Draw(uint64_t done);
    void Plain(uint64_t done);

    const char* verb_;
    uint64_t total_;
    bool enabled_;
    bool plain_;
    std::chrono::milliseconds interval_;
    bool drawn_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    uint64_t done_ = 0;
};

}  // namespace tqcli
