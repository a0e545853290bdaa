// SPDX-License-Identifier: MIT
// Local files of the tool: input data, output that never leaves a half
// written file behind, and the trace configuration file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tqcli {

// Reads the whole of `path` ("-" for standard input) into `out`, but no
// more than `max_bytes` + 1 bytes: a result longer than `max_bytes` means
// that the input holds more (and the rest is left unread, so /dev/zero
// ends too). On failure `why` holds a message naming the file.
bool ReadWholeInput(const std::string& path, std::vector<uint8_t>* out, std::string* why,
                    size_t max_bytes = SIZE_MAX);

// Raw output to a file or to standard output. A named regular file is
// written to a temporary file beside it and renamed over it only by
// Commit(), after everything was written and synced; an existing file is
// therefore either left as it was or replaced whole. Output to something
// that is not a regular file (standard output, a pipe, /dev/null) is
// written straight through.
class OutputSink {
  public:
    OutputSink() = default;
    ~OutputSink();  // without Commit(): the temporary file is removed
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // `path` empty or "-": standard output.
    bool Open(const std::string& path, std::string* why);
    bool Write(const void* data, size_t length, std::string* why);
    bool Commit(std::string* why);
    const std::string& path() const { return path_; }

  private:
    void Discard();

    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool own_fd_ = false;
};

// Writes "DebugLevel" and "SavePath" into `dir`/Debug.conf. `dir` is made
// when it is missing (one level, mode 0755). Neither a symbolic link at
// `dir` nor one at the file is followed. Lines with other keys and comments
// are kept in place; every earlier DebugLevel line is dropped and the new
// one comes first, and SavePath is rewritten when `save_path` is not empty
// (otherwise an existing SavePath line stays). The file is replaced by
// rename, so a reader never sees a half written configuration. An
// existing file larger than kTraceConfCap is refused, not read.
constexpr size_t kTraceConfCap = 64 * 1024;
struct TraceConf {
    std::string dir = "/tmp/DrvLog";
    bool on = false;
    std::string save_path;  // empty: keep what the file says
};
bool WriteTraceConf(const TraceConf& conf, std::string* written_path, std::string* why);

// Whether an existing `dir` may hold the trace file: a real directory, not
// a symbolic link, owned by root or by this user. A missing one is fine
// (it is made later). False with the reason in `why` otherwise.
bool CheckTraceDir(const std::string& dir, std::string* why);

// Why a program running as root or set-uid would ignore the configuration
// in `conf_dir`, or write no trace to `log_path` (the library trusts only
// what nobody but root can have written; docs/trace.md), as in
// "/tmp/DrvLog belongs to uid 1000 (alice), not root"; "" when it would
// take it. With `existing_only`, directories that do not exist yet count as
// trusted (the caller, root, makes them).
std::string RootDistrustsConf(const std::string& conf_dir);
std::string RootDistrustsLog(const std::string& log_path, bool existing_only);

// What a configuration file says, read the way the library reads it: the
// last DebugLevel and SavePath lines count, a level above 1 is on. A FIFO,
// a device or a link in its place is not opened for reading (it could
// block) and counts as not there, as for the library.
struct TraceState {
    bool file_exists = false;
    std::string problem;  // why an existing file is not read (not a regular file)
    bool level_set = false;
    long level = 0;
    bool on = false;
    std::string log_path;  // SavePath (or /tmp/DrvLog) plus "/ZOLT.txt"
};
TraceState ReadTraceState(const std::string& conf_path);

}  // namespace tqcli
