// SPDX-License-Identifier: MIT
#include "progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {

std::string Bar(double fraction, int width) {
    int fill = static_cast<int>(fraction * width);
    std::string bar = "[";
    for (int i = 0; i < width; ++i) bar += i < fill ? '=' : (i == fill ? '>' : ' ');
    if (fill >= width && width > 0) bar.back() = '=';
    bar += ']';
    return bar;
}

}  // namespace

std::string FormatProgress(const char* verb, uint64_t done, uint64_t total, double seconds,
                           int columns) {
    constexpr int kDefaultBar = 24;
    constexpr int kWidestBar = 60;
    constexpr int kNarrowestBar = 10;
    if (done > total) done = total;
    double fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    std::string rate = "--";
    std::string left = "--";
    if (seconds > 0 && done > 0) {
        double per_second = static_cast<double>(done) / seconds;
        rate = HumanBytes(per_second) + "/s";
        left = Duration(static_cast<double>(total - done) / per_second);
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %s of %s ", verb,
                  HumanBytes(static_cast<double>(done)).c_str(),
                  HumanBytes(static_cast<double>(total)).c_str());
    std::string head = buf;
    std::snprintf(buf, sizeof buf, " %3d%%", static_cast<int>(fraction * 100));
    std::string percent = buf;
    std::string tail = "  " + rate + "  " + left + " left";
    if (columns <= 0) return head + Bar(fraction, kDefaultBar) + percent + tail;
    // The line stays within the terminal, one column short of its edge so
    // that the cursor never wraps: a narrower bar first, then without the
    // rate and time, then cut.
    int room = columns - 1;
    int fixed = static_cast<int>(head.size() + percent.size()) + 2;
    if (room - fixed - static_cast<int>(tail.size()) < kNarrowestBar) tail.clear();
    int width = std::min(kWidestBar, room - fixed - static_cast<int>(tail.size()));
    std::string line = head + Bar(fraction, std::max(width, kNarrowestBar)) + percent + tail;
    if (static_cast<int>(line.size()) > room) line.resize(static_cast<size_t>(std::max(room, 0)));
    return line;
}

namespace {

// The line that is drawn now, so that a signal that ends the run can end
// it first; written by the drawing code, read by the handler.
volatile sig_atomic_t g_line_open = 0;
struct sigaction g_previous[3];
const int kEndSignals[3] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void EndLineAndGoOn(int sig) {
    if (g_line_open) {
        ssize_t n = write(2, "\n", 1);
        (void)n;
        g_line_open = 0;
    }
    // Then whatever was there before: the default action, or the handler
    // that removes a half-written output file.
    for (int i = 0; i < 3; ++i) {
        if (kEndSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
    }
    raise(sig);
}

}  // namespace

Progress::Progress(const char* verb, uint64_t total, bool enabled, bool plain)
    : verb_(verb),
      total_(total),
      enabled_(enabled),
      plain_(plain),
      interval_(std::chrono::seconds(kPlainSeconds)),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {
    const char* ms = std::getenv(kIntervalVariable);
    if (plain_ && ms && std::atoi(ms) > 0) interval_ = std::chrono::milliseconds(std::atoi(ms));
}

// A line of its own, as a log keeps it.
void Progress::Plain(uint64_t done) {
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - start_).count();
    std::string line = kPlainPrefix + FormatProgress(verb_, done, total_, seconds, 0) + "\n";
    ssize_t n = write(2, line.data(), line.size());
    (void)n;
    drawn_ = true;
    last_draw_ = now;
}

Progress::~Progress() {
    if (!finished_) Finish(false);
}

void Progress::Draw(uint64_t done) {
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - start_).count();
    struct winsize ws;
    int columns = ioctl(2, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
    std::string line = "\r" + FormatProgress(verb_, done, total_, seconds, columns) + "\033[K";
    if (!drawn_) {
        for (int i = 0; i < 3; ++i) {
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = EndLineAndGoOn;
            sigaction(kEndSignals[i], &sa, &g_previous[i]);
        }
    }
    g_line_open = 1;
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
    if (plain_) {
        if (now - last_draw_ >= interval_ && done < total_) Plain(done);
        return;
    }
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100) && done < total_) return;
    Draw(done);
}

void Progress::Finish(bool ok) {
    if (finished_) return;
    finished_ = true;
    if (!enabled_) return;
    if (plain_) {
        if (ok && drawn_) Plain(total_);
        return;
    }
    if (ok) Draw(total_);
    if (drawn_) {
        g_line_open = 0;
        ssize_t n = write(2, "\n", 1);
        (void)n;
        for (int i = 0; i < 3; ++i) sigaction(kEndSignals[i], &g_previous[i], nullptr);
    }
}

}  // namespace tqcli
