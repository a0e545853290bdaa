// SPDX-License-Identifier: MIT
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "cli.h"

namespace tqcli {

namespace {

std::string Duration(double seconds) {
    if (seconds < 0) seconds = 0;
    unsigned long s = static_cast<unsigned long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lu:%02lu", s / 60, s % 60);
    }
    return buf;
}

}  // namespace

std::string FormatProgress(const char* verb, uint64_t done, uint64_t total, double seconds) {
    constexpr int kBar = 24;
    if (done > total) done = total;
    double fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    int fill = static_cast<int>(fraction * kBar);
    std::string bar = "[";
    for (int i = 0; i < kBar; ++i) bar += i < fill ? '=' : (i == fill ? '>' : ' ');
    if (fill >= kBar) bar.back() = '=';
    bar += ']';
    std::string rate = "--";
    std::string left = "--";
    if (seconds > 0 && done > 0) {
        double per_second = static_cast<double>(done) / seconds;
        rate = HumanBytes(per_second) + "/s";
        left = Duration(static_cast<double>(total - done) / per_second);
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s %s of %s %s %3d%%  %s  %s left", verb,
                  HumanBytes(static_cast<double>(done)).c_str(),
                  HumanBytes(static_cast<double>(total)).c_str(), bar.c_str(),
                  static_cast<int>(fraction * 100), rate.c_str(), left.c_str());
    return buf;
}

Progress::Progress(const char* verb, uint64_t total, bool enabled)
    : verb_(verb), total_(total), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
    if (!finished_) Finish(false);
}

void Progress::Draw(uint64_t done) {
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - start_).count();
    std::string line = "\r" + FormatProgress(verb_, done, total_, seconds) + "\033[K";
    // Best effort: a progress line that cannot be written is no failure.
    ssize_t n = write(2, line.data(), line.size());
    (void)n;
    drawn_ = true;
    last_draw_ = now;
}

void Progress::Update(uint64_t done) {
    done_ = done;
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100) && done < total_) return;
    Draw(done);
}

void Progress::Finish(bool ok) {
    if (finished_) return;
    finished_ = true;
    if (!enabled_) return;
    if (ok) Draw(total_);
    if (drawn_) {
        ssize_t n = write(2, "\n", 1);
        (void)n;
    }
}

}  // namespace tqcli
