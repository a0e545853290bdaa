// SPDX-License-Identifier: MIT
// tqusb read and write: device memory.
#include "tool.h"

namespace tqcli {

// One library call per chunk; chunk ends fall on multiples of `chunk` in
// the device's address space, so only the first chunk can start unaligned.
template <typename Step>
void ForEachChunk(uint32_t address, uint32_t length, const char* verb, Step step, const Options& o,
                  uint32_t chunk = kChunk) {
    Progress progress(verb, length, ProgressWanted(o, length), !StderrIsTerminal());
    uint64_t done = 0;
    uint64_t at = address;
    while (done < length) {
        uint64_t boundary = (at / chunk + 1) * chunk;
        uint64_t n = std::min<uint64_t>(boundary - at, length - done);
        if (!step(static_cast<uint32_t>(at), static_cast<uint32_t>(n), done)) {
            progress.Finish(false);
            return;
        }
        done += n;
        at += n;
        progress.Update(done);
    }
    progress.Finish(true);
}

// Whether the command of a memory transfer that just failed failed in a
// way that goes by itself, so that the same piece may be sent again: the
// device was busy (status BUSY), the driver gave up waiting (DID_TIME_OUT),
// or the device reports a unit attention (sense key 6: a reset or a power
// cycle came in between). Nothing else is: a refusal of another kind, a
// transport error, a short delivery, a lost link.
bool TransientFailure(const Device& d) {
    const WireCounts& seen = WireSeen();
    if (!TqUSB_ConnectIsAvailable(d.handle)) return false;
    if (seen.timed_out > 0) return true;
    if (!seen.has_failure) return false;
    const WireRequest& f = seen.failure;
    if (f.result < 0) return false;
    if (f.status == 0x08) return true;  // BUSY
    if (f.status == 0x02 && f.sense_length >= 3) {
        uint8_t code = f.sense[0] & 0x7F;
        uint8_t key = code >= 0x72 ? f.sense[1] & 0x0F : f.sense[2] & 0x0F;
        return key == 0x06;  // UNIT ATTENTION
    }
    return false;
}

// Runs one piece of a memory transfer, and with --retries sends it again
// after a transient failure, up to that many times. The wire is counted
// afresh for each try, so that a failure is told as the last try saw it.
template <typename Send>
bool WithRetries(const Options& o, const Device& d, uint32_t at, Send send) {
    for (uint32_t attempt = 0;; ++attempt) {
        WireReset();
        if (send()) return true;
        if (attempt >= o.retries || !TransientFailure(d)) return false;
        if (o.verbose > 0) {
            std::fprintf(stderr,
                         "tqusb: the piece at %s failed transiently; sending it again (%u of %u)\n",
                         Hex32(at).c_str(), attempt + 1, o.retries);
        }
        usleep(100000u * (attempt + 1));
    }
}

int RunRead(Options& o) {
    uint32_t address = ArgAddress(o, o.args[0]);
    uint32_t length = ArgLength(o, o.args[1]);
    CheckSpan(address, length);
    if (o.json && o.out_file.empty() && length > kJsonDataCap) {
        Usage(o, "--json carries at most 16777216 bytes (16M) of data; read " +
                     std::to_string(length) + " bytes with -o FILE, which --json then names");
    }
    Device d = OpenDevice(o);
    DataOut out(o, address);
    std::vector<uint8_t> buf(std::min(length, kChunk));
    bool ok = true;
    // The failure names the failing command, as the wire shows it.
    WireReset();
    ForEachChunk(
        address, length, "read",
        [&](uint32_t at, uint32_t n, uint64_t) {
            if (!WithRetries(o, d, at,
                             [&] { return TqUSB_MemoryRead(d.handle, at, n, buf.data()) != 0; })) {
                ok = false;
                return false;
            }
            out.Add(buf.data(), n);
            return true;
        },
        o, o.retries ? kServiceLimit : kChunk);
    if (!ok) {
        DeviceFailed(d, "read of " + std::to_string(length) + " bytes at " + Hex32(address),
                     nullptr);
    }
    FinishData(o, &out, DeviceJson("read", d).Num("address", address).Num("length", length));
    if (!o.json && out.to_file() && (StderrIsTerminal() || o.verbose > 0)) {
        std::fprintf(stderr, "tqusb: read %u bytes at %s into %s\n", length, Hex32(address).c_str(),
                     out.file().c_str());
    }
    return kExitOk;
}

namespace {

// What a write sends: the bytes of the command line or of a pipe, held
// here, or a regular file (standard input among them), read piece by piece
// from where it stood, as a read streams to its file.
class WriteSource {
  public:
    explicit WriteSource(const Options& o) : o_(o) {
        std::vector<std::string> hex(o.args.begin() + 1, o.args.end());
        if (hex.empty() && o.in_file != "-") {
            if (!o.in_file.empty()) {
                fd_ = open(o.in_file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd_ < 0) {
                    // GatherInput says it as for every other input.
                    Held(hex);
                    return;
                }
                own_ = true;
            } else {
                fd_ = 0;
            }
        } else if (hex.empty()) {
            fd_ = 0;
        }
        struct stat st;
        if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
            off_t at = lseek(fd_, 0, SEEK_CUR);
            if (at >= 0 && st.st_size >= at) {
                base_ = static_cast<uint64_t>(at);
                size_ = static_cast<uint64_t>(st.st_size) - base_;
                streamed_ = true;
                name_ = fd_ == 0 ? "standard input" : "input file " + o.in_file;
                if (o.len_set && size_ != o.len) {
                    Fail(kExitUsage, name_ + " has " + std::to_string(size_) +
                                         " bytes, --len asks for " + std::to_string(o.len) +
                                         "; nothing was sent");
                }
                return;
            }
        }
        if (own_) close(fd_);
        fd_ = -1;
        own_ = false;
        Held(hex);
    }
    ~WriteSource() {
        if (own_) close(fd_);
    }
    WriteSource(const WriteSource&) = delete;
    WriteSource& operator=(const WriteSource&) = delete;

    uint64_t size() const { return size_; }
    bool streamed() const { return streamed_; }

    // `n` bytes from `offset` of the input.
    uint8_t* Get(uint64_t offset, uint32_t n) {
        if (!streamed_) return held_.data() + offset;
        buf_.resize(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r =
                pread(fd_, buf_.data() + got, n - got, static_cast<off_t>(base_ + offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                Fail(kExitLocalFile,
                     "cannot read " + name_ + " at byte " + std::to_string(offset + got) + ": " +
                         (r < 0 ? std::strerror(errno) : "it became shorter while it was written") +
                         "; the device holds the bytes before it");
            }
            got += static_cast<size_t>(r);
        }
        return buf_.data();
    }

  private:
    void Held(const std::vector<std::string>& hex) {
        held_ = GatherInput(o_, hex, true, kWriteInputCap,
                            "data that is not in a file is held in memory, at most 268435456 "
                            "(256M); write larger images from a file with -i FILE");
        size_ = held_.size();
    }

    const Options& o_;
    int fd_ = -1;
    bool own_ = false;
    bool streamed_ = false;
    uint64_t base_ = 0;
    uint64_t size_ = 0;
    std::string name_;
    std::vector<uint8_t> held_;
    std::vector<uint8_t> buf_;
};

}  // namespace

int RunWrite(Options& o) {
    uint32_t address = ArgAddress(o, o.args[0]);
    WriteSource source(o);
    if (source.size() == 0) Usage(o, "no data to write");
    CheckSpan(address, source.size());
    uint32_t length = static_cast<uint32_t>(source.size());
    Device d = OpenDevice(o);
    const uint32_t piece = o.retries ? kServiceLimit : kChunk;
    const std::string what = "write of " + std::to_string(length) + " bytes at " + Hex32(address);
    bool ok = true;
    WireReset();
    ForEachChunk(
        address, length, "write",
        [&](uint32_t at, uint32_t n, uint64_t done) {
            uint8_t* data = source.Get(done, n);
            if (!WithRetries(o, d, at,
                             [&] { return TqUSB_MemoryWrite(d.handle, at, n, data) != 0; })) {
                ok = false;
                return false;
            }
            return true;
        },
        o, piece);
    if (!ok) DeviceFailed(d, what, nullptr);
    if (o.verify) {
        // Read back and compare; a mismatch is no transient failure and is
        // never written again.
        std::vector<uint8_t> back(std::min(length, piece));
        uint64_t differs = UINT64_MAX;
        uint8_t had = 0, wanted = 0;
        ForEachChunk(
            address, length, "verify",
            [&](uint32_t at, uint32_t n, uint64_t done) {
                if (!WithRetries(o, d, at, [&] {
                        return TqUSB_MemoryRead(d.handle, at, n, back.data()) != 0;
                    })) {
                    ok = false;
                    return false;
                }
                const uint8_t* data = source.Get(done, n);
                for (uint32_t i = 0; i < n; ++i) {
                    if (back[i] != data[i]) {
                        differs = at + static_cast<uint64_t>(i);
                        had = back[i];
                        wanted = data[i];
                        return false;
                    }
                }
                return true;
            },
            o, piece);
        if (!ok) DeviceFailed(d, "read-back of the " + what, nullptr);
        if (differs != UINT64_MAX) {
            char bytes[64];
            std::snprintf(bytes, sizeof bytes, "0x%02x where the input has 0x%02x", had, wanted);
            Fail(kExitDeviceFailed, "verify of the " + what + " failed: the device holds " + bytes +
                                        " at " + Hex32(static_cast<uint32_t>(differs)) +
                                        ", the first difference; every command of the write "
                                        "reported success");
        }
    }
    if (o.json) {
        Json j = DeviceJson("write", d).Num("address", address).Num("length", length);
        if (o.verify) j.Bool("verified", true);
        j.Print();
    } else {
        std::printf("wrote %u byte%s at %s%s\n", length, length == 1 ? "" : "s",
                    Hex32(address).c_str(), o.verify ? ", verified" : "");
    }
    return kExitOk;
}

}  // namespace tqcli
