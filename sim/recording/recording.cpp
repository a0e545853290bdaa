// SPDX-License-Identifier: MIT
// The text format of recordings: parser and writer (docs/recording.md).
#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace tqsim {
namespace {

// clang-format off
const struct {
    int value;
    const char* name;
} kErrnos[] = {
    {EPERM, "EPERM"}, {ENOENT, "ENOENT"}, {EINTR, "EINTR"}, {EIO, "EIO"}, {ENXIO, "ENXIO"},
    {E2BIG, "E2BIG"}, {EBADF, "EBADF"}, {EAGAIN, "EAGAIN"}, {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"}, {EFAULT, "EFAULT"}, {EBUSY, "EBUSY"}, {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"}, {EINVAL, "EINVAL"}, {EMFILE, "EMFILE"}, {ENOTTY, "ENOTTY"},
    {ENOSPC, "ENOSPC"}, {EROFS, "EROFS"}, {EDOM, "EDOM"}, {ENOSYS, "ENOSYS"},
    {EMSGSIZE, "EMSGSIZE"}, {EOVERFLOW, "EOVERFLOW"}, {ETIMEDOUT, "ETIMEDOUT"},
    {ENOLCK, "ENOLCK"}, {EPROTO, "EPROTO"}, {ESHUTDOWN, "ESHUTDOWN"},
};
// clang-format on

const char kHexDigits[] = "0123456789abcdef";
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Data of up to this many bytes is written in hex, which reads best;
// longer data in base64, which is smaller. Runs of at least kFillRun equal
// bytes are written as one fill line either way.
constexpr size_t kHexUpTo = 256;
constexpr size_t kHexPerLine = 32;
constexpr size_t kBase64PerLine = 57;  // 76 characters
constexpr size_t kFillRun = 64;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void AppendHex(std::string* out, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out->push_back(kHexDigits[p[i] >> 4]);
        out->push_back(kHexDigits[p[i] & 15]);
    }
}

void AppendBase64(std::string* out, const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v =
            static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
        out->push_back(kBase64[v >> 18]);
        out->push_back(kBase64[(v >> 12) & 63]);
        out->push_back(kBase64[(v >> 6) & 63]);
        out->push_back(kBase64[v & 63]);
    }
    if (i < n) {
        const uint32_t v = static_cast<uint32_t>(p[i]) << 16 |
                           (i + 1 < n ? static_cast<uint32_t>(p[i + 1]) << 8 : 0u);
        out->push_back(kBase64[v >> 18]);
        out->push_back(kBase64[(v >> 12) & 63]);
        out->push_back(i + 1 < n ? kBase64[(v >> 6) & 63] : '=');
        out->push_back('=');
    }
}

bool DecodeHex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

bool DecodeBase64(const std::string& text, std::vector<uint8_t>* out) {
    if (text.empty() || text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<size_t>(k)];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = Base64Value(c)) < 0) {
                return false;
            }
        }
        const uint32_t bits = static_cast<uint32_t>(v[0]) << 18 |
                              static_cast<uint32_t>(v[1]) << 12 | static_cast<uint32_t>(v[2]) << 6 |
                              static_cast<uint32_t>(v[3]);
        out->push_back(static_cast<uint8_t>(bits >> 16));
        if (pad < 2) out->push_back(static_cast<uint8_t>(bits >> 8));
        if (pad < 1) out->push_back(static_cast<uint8_t>(bits));
    }
    return true;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

bool ParseHexNumber(const std::string& text, size_t digits, uint32_t* value) {
    if (text.size() != digits) return false;
    uint32_t v = 0;
    for (char c : text) {
        const int d = HexValue(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

// "sg12" to 12
bool ParseSg(const std::string& text, int* sg) {
    uint64_t v = 0;
    if (text.compare(0, 2, "sg") != 0 || text.size() < 3 || (text[2] == '0' && text.size() > 3) ||
        !ParseUnsigned(text.substr(2), 99999, &v)) {
        return false;
    }
    *sg = static_cast<int>(v);
    return true;
}

// "B-P[.P...]" with numbers, as usb-storage devices are named in sysfs
bool ValidUsbPath(const std::string& text) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0 || text.size() > 64) return false;
    uint64_t v = 0;
    if (!ParseUnsigned(text.substr(0, dash), 999, &v) || v == 0) return false;
    size_t start = dash + 1;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string port = text.substr(start, dot == std::string::npos ? dot : dot - start);
        if (!ParseUnsigned(port, 255, &v) || v == 0) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

bool ValidBlockName(const std::string& text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// A quoted string: printable ASCII but for the escapes \" \\ \xHH.
void AppendQuoted(std::string* out, const std::string& s) {
    out->push_back('"');
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            out->append("\\x");
            out->push_back(kHexDigits[c >> 4]);
            out->push_back(kHexDigits[c & 15]);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    out->push_back('"');
}

struct Word {
    std::string key;
    std::string value;
    bool has_value = false;
    bool quoted = false;
};

// Splits a line into words: plain words, key=value, key="quoted value".
bool SplitWords(const std::string& line, std::vector<Word>* out, std::string* error) {
    size_t i = 0;
    const size_t n = line.size();
    while (true) {
        while (i < n && line[i] == ' ') ++i;
        if (i >= n) return true;
        Word w;
        while (i < n && line[i] != ' ' && line[i] != '=') w.key.push_back(line[i++]);
        if (i < n && line[i] == '=') {
            ++i;
            w.has_value = true;
            if (i < n && line[i] == '"') {
                w.quoted = true;
                ++i;
                while (true) {
                    if (i >= n) {
                        *error = "the quoted value of '" + w.key + "' has no end";
                        return false;
                    }
                    const char c = line[i++];
                    if (c == '"') break;
                    if (c != '\\') {
                        w.value.push_back(c);
                        continue;
                    }
                    if (i < n && (line[i] == '"' || line[i] == '\\')) {
                        w.value.push_back(line[i++]);
                    } else if (i + 2 < n && line[i] == 'x' && HexValue(line[i + 1]) >= 0 &&
                               HexValue(line[i + 2]) >= 0) {
                        w.value.push_back(
                            static_cast<char>(HexValue(line[i + 1]) << 4 | HexValue(line[i + 2])));
                        i += 3;
                    } else {
                        *error = "a bad escape in the value of '" + w.key + "'";
                        return false;
                    }
                }
                if (i < n && line[i] != ' ') {
                    *error = "text right after the quoted value of '" + w.key + "'";
                    return false;
                }
            } else {
                while (i < n && line[i] != ' ') w.value.push_back(line[i++]);
            }
        }
        if (w.key.empty()) {
            *error = "a value without a key";
            return false;
        }
        out->push_back(w);
    }
}

std::string Quote(const std::string& s) {
    std::string q;
    AppendQuoted(&q, s.size() > 40 ? s.substr(0, 40) + "..." : s);
    return q;
}

class Parser {
  public:
    Parser(const std::string& source, const ParseLimits& limits, Recording* out)
        : source_(source), limits_(limits), rec_(out) {}
    bool Run(const std::string& text, std::string* error);

  private:
    bool Fail(const std::string& problem) {
        error_ = source_ + ":" + std::to_string(line_) + ": " + problem;
        return false;
    }
    bool Line(const std::string& line);
    bool DeviceLine(const std::vector<Word>& w);
    bool InquiryLine(const std::vector<Word>& w);
    bool OpenLine(const std::vector<Word>& w);
    bool CloseLine(const std::vector<Word>& w);
    bool RequestLine(const std::vector<Word>& w);
    bool ResultLine(const std::vector<Word>& w);
    bool DataLine(const std::vector<Word>& w, bool out);
    bool EndRequest();
    bool Bare(const Word& w, const char* what) {
        return !w.has_value || Fail(std::string("'") + what + "' takes no value");
    }
    bool Number(const Word& w, uint64_t max, uint64_t* v) {
        if (!w.has_value || w.quoted || !ParseUnsigned(w.value, max, v)) {
            return Fail("'" + w.key + "' needs a number up to " + std::to_string(max) + ", not " +
                        Quote(w.value));
        }
        return true;
    }
    bool Hex(const Word& w, size_t min, size_t max, std::vector<uint8_t>* bytes) {
        bytes->clear();
        if (!w.has_value || w.quoted || !DecodeHex(w.value, bytes) || bytes->size() < min ||
            bytes->size() > max) {
            return Fail("'" + w.key + "' needs " + std::to_string(min) + " to " +
                        std::to_string(max) + " bytes in hex, not " + Quote(w.value));
        }
        return true;
    }
    bool Device(const std::string& word, int* sg, RecordedDevice** dev);
    bool CountData(size_t n) {
        data_total_ += n;
        if (data_total_ > limits_.max_data) {
            return Fail("the recording holds more than " + std::to_string(limits_.max_data) +
                        " bytes of data");
        }
        return true;
    }

    const std::string& source_;
    const ParseLimits& limits_;
    Recording* rec_;
    std::string error_;
    int line_ = 0;
    bool events_started_ = false;
    // The request being read: 0 none, 1 its data out may follow, 2 its result
    // and data in came.
    int stage_ = 0;
    std::map<int, size_t> device_index_;
    std::map<uint32_t, int> open_state_;  // id: 1 open, 2 closed, 3 failed
    std::map<uint32_t, int> open_sg_;
    uint64_t data_total_ = 0;
};

bool Parser::Run(const std::string& text, std::string* error) {
    size_t pos = 0;
    bool header = false;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\0') != std::string::npos || line.find('\t') != std::string::npos) {
            if (!Fail("a control character in the line")) break;
        }
        if (!header) {
            const std::string magic = std::string(kRecordingMagic) + " ";
            uint64_t version = 0;
            if (line.compare(0, magic.size(), magic) != 0 ||
                !ParseUnsigned(line.substr(magic.size()), 1000000, &version)) {
                Fail("not a recording: the first line must be '" + std::string(kRecordingMagic) +
                     " " + std::to_string(kRecordingVersion) + "'");
                break;
            }
            if (version != static_cast<uint64_t>(kRecordingVersion)) {
                Fail("recording version " + std::to_string(version) +
                     (version > static_cast<uint64_t>(kRecordingVersion) ? " is newer than"
                                                                         : " is not one") +
                     " this tqusb-sim reads (" + std::to_string(kRecordingVersion) + ")");
                break;
            }
            header = true;
            continue;
        }
        if (!Line(line)) break;
    }
    if (error_.empty() && !header) {
        line_ = 1;
        Fail("not a recording: the file is empty");
    }
    if (error_.empty()) {
        ++line_;
        EndRequest();
    }
    if (!error_.empty()) {
        *error = error_;
        return false;
    }
    return true;
}

bool Parser::Line(const std::string& line) {
    size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] == '#') return true;
    std::vector<Word> w;
    std::string problem;
    const size_t end = line.find(' ', first);
    const std::string word = line.substr(first, end == std::string::npos ? end : end - first);
    if (word == "in" || word == "out") {
        // data lines are plain words: base64 may end in '='
        for (size_t i = first; i < line.size();) {
            const size_t next = line.find(' ', i);
            const std::string part = line.substr(i, next == std::string::npos ? next : next - i);
            if (!part.empty()) w.push_back({part, "", false, false});
            i = next == std::string::npos ? line.size() : next + 1;
        }
    } else if (!SplitWords(line, &w, &problem)) {
        return Fail(problem);
    }
    const std::string& kind = w[0].key;
    if (w[0].has_value) return Fail("a line starts with a keyword, not " + Quote(kind + "="));
    if (kind == "out" || kind == "in") return DataLine(w, kind == "out");
    if (kind == "result") return ResultLine(w);
    if (!EndRequest()) return false;
    if (kind == "device") return DeviceLine(w);
    if (kind == "inquiry") return InquiryLine(w);
    if (kind == "open") return OpenLine(w);
    if (kind == "close") return CloseLine(w);
    if (kind == "request") return RequestLine(w);
    return Fail("unknown line " + Quote(kind));
}

bool Parser::Device(const std::string& word, int* sg, RecordedDevice** dev) {
    if (!ParseSg(word, sg)) return Fail("a node sgN, not " + Quote(word));
    auto it = device_index_.find(*sg);
    if (it == device_index_.end()) {
        return Fail("sg" + std::to_string(*sg) +
                    " is no device of this recording (no device line)");
    }
    *dev = &rec_->devices[it->second];
    return true;
}

bool Parser::DeviceLine(const std::vector<Word>& w) {
    if (events_started_) return Fail("a device line after the first open or request");
    RecordedDevice d;
    d.line = line_;
    if (w.size() < 2 || w[1].has_value || !ParseSg(w[1].key, &d.sg)) {
        return Fail("'device' needs a node sgN");
    }
    if (device_index_.count(d.sg) != 0) return Fail("sg" + std::to_string(d.sg) + " twice");
    std::set<std::string> seen;
    for (size_t i = 2; i < w.size(); ++i) {
        const Word& k = w[i];
        if (!seen.insert(k.key).second) return Fail("'" + k.key + "' twice");
        uint64_t v = 0;
        if (k.key == "kind") {
            const char* kinds[] = {"unknown", "supported", "foreign", "disk"};
            int found = -1;
            for (int j = 0; j < 4; ++j) {
                if (k.value == kinds[j]) found = j;
            }
            if (found < 0 || k.quoted) {
                return Fail("'kind' is unknown, supported, foreign or disk, not " + Quote(k.value));
            }
            d.kind = static_cast<RecordedKind>(found);
        } else if (k.key == "usb") {
            if (!k.has_value || !ValidUsbPath(k.value)) {
                return Fail("'usb' needs a USB path B-P[.P...], not " + Quote(k.value));
            }
            d.usb_path = k.value;
        } else if (k.key == "devnum") {
            if (!Number(k, 127, &v)) return false;
            if (v == 0) return Fail("'devnum' starts at 1");
            d.devnum = static_cast<int>(v);
        } else if (k.key == "host") {
            if (!Number(k, 65535, &v)) return false;
            d.host = static_cast<int>(v);
        } else if (k.key == "id") {
            uint32_t vid = 0, pid = 0;
            if (!k.has_value || k.value.size() != 9 || k.value[4] != ':' ||
                !ParseHexNumber(k.value.substr(0, 4), 4, &vid) ||
                !ParseHexNumber(k.value.substr(5), 4, &pid)) {
                return Fail("'id' needs VVVV:PPPP in hex, not " + Quote(k.value));
            }
            d.vendor_id = static_cast<uint16_t>(vid);
            d.product_id = static_cast<uint16_t>(pid);
        } else if (k.key == "serial" || k.key == "manufacturer" || k.key == "product") {
            if (!k.has_value || !k.quoted) return Fail("'" + k.key + "' needs a quoted value");
            if (k.value.size() > 255) return Fail("'" + k.key + "' is longer than 255 bytes");
            (k.key == "serial"         ? d.serial
             : k.key == "manufacturer" ? d.manufacturer
                                       : d.product) = k.value;
        } else if (k.key == "block") {
            if (!k.has_value || !ValidBlockName(k.value)) {
                return Fail("'block' needs a block device name (sdb), not " + Quote(k.value));
            }
            d.block = k.value;
        } else if (k.key == "timeout") {
            if (!Number(k, 0xFFFFFFFFu, &v)) return false;
            d.timeout_s = static_cast<uint32_t>(v);
        } else if (k.key == "version") {
            if (!Number(k, 0x7FFFFFFFu, &v)) return false;
            d.version = static_cast<uint32_t>(v);
        } else {
            return Fail("unknown device setting " + Quote(k.key));
        }
    }
    device_index_[d.sg] = rec_->devices.size();
    rec_->devices.push_back(d);
    // kept in ascending order: indexes are rebuilt
    std::sort(rec_->devices.begin(), rec_->devices.end(),
              [](const RecordedDevice& a, const RecordedDevice& b) { return a.sg < b.sg; });
    for (size_t i = 0; i < rec_->devices.size(); ++i) device_index_[rec_->devices[i].sg] = i;
    return true;
}

bool Parser::InquiryLine(const std::vector<Word>& w) {
    if (events_started_) return Fail("an inquiry line after the first open or request");
    int sg = 0;
    RecordedDevice* d = nullptr;
    if (w.size() != 3 || w[1].has_value || w[2].has_value) {
        return Fail("'inquiry' needs a node and the data in hex");
    }
    if (!Device(w[1].key, &sg, &d)) return false;
    if (d->inquiry) return Fail("a second inquiry line of sg" + std::to_string(sg));
    std::vector<uint8_t> bytes;
    if (!DecodeHex(w[2].key, &bytes) || bytes.empty() || bytes.size() > 255) {
        return Fail("'inquiry' needs 1 to 255 bytes in hex, not " + Quote(w[2].key));
    }
    d->inquiry = bytes;
    return true;
}

bool ParseOpenFlags(const std::string& text, int* flags) {
    *flags = -1;
    size_t start = 0;
    int access = -1, extra = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string f = text.substr(start, comma - start);
        int a = -1;
        if (f == "rdonly") a = kOpenReadOnly;
        if (f == "wronly") a = kOpenWriteOnly;
        if (f == "rdwr") a = kOpenReadWrite;
        if (a >= 0) {
            if (access >= 0) return false;
            access = a;
        } else if (f == "excl" && !(extra & kOpenExcl)) {
            extra |= kOpenExcl;
        } else if (f == "nonblock" && !(extra & kOpenNonBlock)) {
            extra |= kOpenNonBlock;
        } else {
            return false;
        }
        start = comma + 1;
    }
    if (access < 0) return false;
    *flags = access | extra;
    return true;
}

bool Parser::OpenLine(const std::vector<Word>& w) {
    events_started_ = true;
    RecordedOpen o;
    uint64_t id = 0;
    RecordedDevice* d = nullptr;
    if (w.size() < 4 || w[1].has_value || w[3].has_value || w.size() > 5) {
        return Fail("'open' needs an id, a node and the flags");
    }
    if (!ParseUnsigned(w[1].key, 0xFFFFFFFFu, &id) || id == 0) {
        return Fail("an open id is a number from 1, not " + Quote(w[1].key));
    }
    if (open_state_.count(static_cast<uint32_t>(id)) != 0) {
        return Fail("open " + std::to_string(id) + " twice");
    }
    if (!Device(w[2].key, &o.sg, &d)) return false;
    if (!ParseOpenFlags(w[3].key, &o.flags)) {
        return Fail("open flags are rdonly, wronly or rdwr, with excl and nonblock, not " +
                    Quote(w[3].key));
    }
    if (w.size() == 5) {
        if (w[4].key != "error" || !w[4].has_value || !ParseErrnoName(w[4].value, &o.error)) {
            return Fail("the outcome of an open is error=ERRNO, not " + Quote(w[4].key));
        }
    }
    o.id = static_cast<uint32_t>(id);
    open_state_[o.id] = o.error ? 3 : 1;
    open_sg_[o.id] = o.sg;
    rec_->events.push_back({RecordedEvent::kOpen, rec_->opens.size(), line_});
    rec_->opens.push_back(o);
    return true;
}

bool Parser::CloseLine(const std::vector<Word>& w) {
    events_started_ = true;
    uint64_t id = 0;
    if (w.size() != 2 || w[1].has_value || !ParseUnsigned(w[1].key, 0xFFFFFFFFu, &id)) {
        return Fail("'close' needs the id of an open");
    }
    auto it = open_state_.find(static_cast<uint32_t>(id));
    if (it == open_state_.end() || it->second != 1) {
        return Fail("close of " + std::to_string(id) +
                    (it == open_state_.end() ? ", which was never opened"
                     : it->second == 2       ? ", which is closed already"
                                             : ", whose open failed"));
    }
    it->second = 2;
    rec_->events.push_back({RecordedEvent::kClose, rec_->closes.size(), line_});
    rec_->closes.push_back(static_cast<uint32_t>(id));
    return true;
}

// The names, or the number of another value (the sg driver reads for it).
bool ParseDirection(const std::string& text, int* dir) {
    const char* names[] = {"none", "out", "in", "both", "unknown"};
    for (int i = 0; i < 5; ++i) {
        if (text == names[i]) {
            *dir = -1 - i;
            return true;
        }
    }
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t v = 0;
    if (!ParseUnsigned(negative ? text.substr(1) : text, 0x7FFFFFFFu, &v)) return false;
    *dir = negative ? -static_cast<int>(v) : static_cast<int>(v);
    return *dir < -5 || *dir >= 0;
}

bool Parser::RequestLine(const std::vector<Word>& w) {
    events_started_ = true;
    RecordedRequest r;
    r.line = line_;
    r.number = static_cast<int>(rec_->requests.size()) + 1;
    RecordedDevice* d = nullptr;
    if (w.size() < 2 || w[1].has_value) return Fail("'request' needs a node");
    if (!Device(w[1].key, &r.sg, &d)) return false;
    bool have_cdb = false, have_dir = false, have_len = false, have_open = false;
    std::set<std::string> seen;
    for (size_t i = 2; i < w.size(); ++i) {
        const Word& k = w[i];
        if (!seen.insert(k.key).second) return Fail("'" + k.key + "' twice");
        uint64_t v = 0;
        if (k.key == "open") {
            if (!Number(k, 0xFFFFFFFFu, &v)) return false;
            r.open_id = static_cast<uint32_t>(v);
            if (r.open_id != 0) {
                auto it = open_state_.find(r.open_id);
                if (it == open_state_.end() || it->second != 1 || open_sg_[r.open_id] != r.sg) {
                    return Fail("a request on open " + std::to_string(r.open_id) +
                                ", which is no open descriptor of sg" + std::to_string(r.sg));
                }
            }
            have_open = true;
        } else if (k.key == "cdb") {
            if (!Hex(k, 1, 252, &r.cdb)) return false;
            have_cdb = true;
        } else if (k.key == "dir") {
            if (!k.has_value || !ParseDirection(k.value, &r.direction)) {
                return Fail("'dir' is none, out, in, both, unknown or another sg value, not " +
                            Quote(k.value));
            }
            have_dir = true;
        } else if (k.key == "len") {
            if (!Number(k, limits_.max_length, &v)) return false;
            r.length = static_cast<uint32_t>(v);
            have_len = true;
        } else if (k.key == "timeout") {
            if (!Number(k, 0xFFFFFFFFu, &v)) return false;
            r.timeout_ms = static_cast<uint32_t>(v);
        } else {
            return Fail("unknown request field " + Quote(k.key));
        }
    }
    if (!have_open || !have_cdb || !have_dir || !have_len) {
        return Fail(std::string("the request lacks '") +
                    (!have_open  ? "open"
                     : !have_cdb ? "cdb"
                     : !have_dir ? "dir"
                                 : "len") +
                    "'");
    }
    rec_->events.push_back({RecordedEvent::kRequest, rec_->requests.size(), line_});
    rec_->requests.push_back(r);
    stage_ = 1;
    return true;
}

bool Parser::ResultLine(const std::vector<Word>& w) {
    if (stage_ != 1) {
        return Fail(stage_ == 0 ? "a result without a request" : "a second result of a request");
    }
    RecordedRequest& r = rec_->requests.back();
    std::set<std::string> seen;
    bool have_status = false, have_host = false, have_driver = false, have_resid = false;
    for (size_t i = 1; i < w.size(); ++i) {
        const Word& k = w[i];
        if (!seen.insert(k.key).second) return Fail("'" + k.key + "' twice");
        uint64_t v = 0;
        std::vector<uint8_t> bytes;
        if (k.key == "error") {
            if (!k.has_value || !ParseErrnoName(k.value, &r.error)) {
                return Fail("'error' needs an errno name (EIO) or number, not " + Quote(k.value));
            }
        } else if (k.key == "status" || k.key == "host" || k.key == "driver") {
            uint32_t x = 0;
            const size_t digits = k.key == "status" ? 2 : 4;
            if (!k.has_value || k.quoted ||
                !(ParseHexNumber(k.value, 2, &x) || ParseHexNumber(k.value, digits, &x))) {
                return Fail("'" + k.key + "' needs " + std::to_string(digits) +
                            " hex digits at most, not " + Quote(k.value));
            }
            if (k.key == "status") r.status = static_cast<uint8_t>(x), have_status = true;
            if (k.key == "host") r.host_status = static_cast<uint16_t>(x), have_host = true;
            if (k.key == "driver") r.driver_status = static_cast<uint16_t>(x), have_driver = true;
        } else if (k.key == "resid") {
            const bool negative = k.has_value && !k.value.empty() && k.value[0] == '-';
            Word digits = k;
            if (negative) digits.value = k.value.substr(1);
            if (!Number(digits, negative ? 0x80000000u : 0x7FFFFFFFu, &v)) return false;
            r.resid =
                negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
            have_resid = true;
        } else if (k.key == "sense") {
            if (!Hex(k, 1, 252, &bytes)) return false;
            r.sense = bytes;
        } else if (k.key == "duration") {
            if (!Number(k, 0xFFFFFFFFu, &v)) return false;
            r.duration_ms = static_cast<uint32_t>(v);
        } else if (k.key == "us") {
            if (!Number(k, ~0ull >> 1, &v)) return false;
            r.elapsed_us = v;
        } else {
            return Fail("unknown result field " + Quote(k.key));
        }
    }
    if (r.error != 0 &&
        (have_status || have_host || have_driver || have_resid || !r.sense.empty())) {
        return Fail("a result with an error has no status, host, driver, resid or sense");
    }
    if (r.error == 0 && !(have_status && have_host && have_driver && have_resid)) {
        return Fail(std::string("the result lacks '") +
                    (!have_status   ? "status"
                     : !have_host   ? "host"
                     : !have_driver ? "driver"
                                    : "resid") +
                    "'");
    }
    if (r.data_out.size() > 0 && r.direction != kDirOut && r.direction != kDirBoth) {
        return Fail("data out on a request with dir=" + DirectionName(r.direction));
    }
    stage_ = 2;
    return true;
}

bool Parser::DataLine(const std::vector<Word>& w, bool out) {
    const char* word = out ? "out" : "in";
    if (stage_ == 0) return Fail(std::string("data ") + word + " without a request");
    if (out && stage_ != 1) return Fail("data out after the result");
    if (!out && stage_ != 2) return Fail("data in before the result");
    RecordedRequest& r = rec_->requests.back();
    std::vector<uint8_t>& data = out ? r.data_out : r.data_in;
    if (!out && r.error != 0) return Fail("data in of a request that failed");
    if (!out && (r.direction == kDirOut || r.direction == kDirNone)) {
        return Fail("data in on a request with dir=" + DirectionName(r.direction));
    }
    if (w.size() < 3 || w[1].has_value || w[2].has_value) {
        return Fail(std::string("'") + word + "' needs hex DATA, b64 DATA or fill BYTE COUNT");
    }
    const size_t before = data.size();
    const std::string& form = w[1].key;
    if (form == "hex" || form == "b64") {
        if (w.size() != 3) return Fail("one block of data per line");
        std::vector<uint8_t> bytes;
        const bool ok = form == "hex" ? DecodeHex(w[2].key, &bytes) && !bytes.empty()
                                      : DecodeBase64(w[2].key, &bytes);
        if (!ok) return Fail("bad " + form + " data " + Quote(w[2].key));
        if (bytes.size() > r.length - before) {
            return Fail(std::string("more data ") + word +
                        " than the request's len=" + std::to_string(r.length));
        }
        data.insert(data.end(), bytes.begin(), bytes.end());
    } else if (form == "fill") {
        uint32_t byte = 0;
        uint64_t count = 0;
        if (w.size() != 4 || w[3].has_value || !ParseHexNumber(w[2].key, 2, &byte) ||
            !ParseUnsigned(w[3].key, 0xFFFFFFFFu, &count) || count == 0) {
            return Fail("'fill' needs a byte in hex and a count from 1");
        }
        if (count > r.length - before) {
            return Fail(std::string("more data ") + word +
                        " than the request's len=" + std::to_string(r.length));
        }
        data.insert(data.end(), static_cast<size_t>(count), static_cast<uint8_t>(byte));
    } else {
        return Fail("data is hex, b64 or fill, not " + Quote(form));
    }
    return CountData(data.size() - before);
}

bool Parser::EndRequest() {
    if (stage_ == 1) {
        const int line = rec_->requests.back().line;
        return Fail("the request of line " + std::to_string(line) + " has no result");
    }
    if (stage_ == 2) {
        const RecordedRequest& r = rec_->requests.back();
        if (r.data_in.size() > Moved(r)) {
            return Fail("the request of line " + std::to_string(r.line) + " has " +
                        std::to_string(r.data_in.size()) +
                        " bytes in, more than len - resid = " + std::to_string(Moved(r)));
        }
    }
    stage_ = 0;
    return true;
}

void AppendKey(std::string* out, const char* key, const std::string& value) {
    out->push_back(' ');
    out->append(key);
    out->push_back('=');
    out->append(value);
}

std::string Hex2(unsigned v, int digits) {
    char t[8];
    snprintf(t, sizeof t, "%0*x", digits, v);
    return t;
}

}  // namespace

const char* RecordedKindName(RecordedKind kind) {
    switch (kind) {
        case RecordedKind::kSupported:
            return "supported";
        case RecordedKind::kForeign:
            return "foreign";
        case RecordedKind::kDisk:
            return "disk";
        default:
            return "unknown";
    }
}

std::string DirectionName(int direction) {
    const char* names[] = {"none", "out", "in", "both", "unknown"};
    if (direction <= -1 && direction >= -5) return names[-1 - direction];
    return std::to_string(direction);
}

const RecordedDevice* Recording::Device(int sg) const {
    for (const RecordedDevice& d : devices) {
        if (d.sg == sg) return &d;
    }
    return nullptr;
}

bool ParseRecording(const std::string& text, const std::string& source, Recording* out,
                    std::string* error, const ParseLimits& limits) {
    *out = Recording();
    Parser p(source, limits, out);
    return p.Run(text, error);
}

std::string ErrnoName(int err) {
    for (const auto& e : kErrnos) {
        if (e.value == err) return e.name;
    }
    return std::to_string(err);
}

bool ParseErrnoName(const std::string& text, int* err) {
    for (const auto& e : kErrnos) {
        if (text == e.name) {
            *err = e.value;
            return true;
        }
    }
    uint64_t v = 0;
    if (ParseUnsigned(text, 4095, &v) && v > 0) {
        *err = static_cast<int>(v);
        return true;
    }
    return false;
}

std::string HexBytes(const std::vector<uint8_t>& bytes, size_t max) {
    std::string s;
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        if (i) s.push_back(' ');
        AppendHex(&s, &bytes[i], 1);
    }
    if (bytes.size() > max) s += " ...";
    return s;
}

bool ReachesDevice(const RecordedRequest& r) {
    // The errors the sg layer gives before the device sees anything: a bad
    // header or block (ENOSYS, EMSGSIZE, EFAULT), a data phase it cannot map
    // (EINVAL, ENOMEM); a block over 16 bytes ends with DID_ABORT unsent.
    switch (r.error) {
        case ENOSYS:
        case EMSGSIZE:
        case EFAULT:
        case EINVAL:
        case ENOMEM:
            return false;
        default:
            return r.cdb.size() <= 16;
    }
}

uint32_t Moved(const RecordedRequest& r) {
    if (r.error != 0 || r.direction == kDirNone) return 0;
    const int64_t moved = static_cast<int64_t>(r.length) - r.resid;
    if (moved < 0) return 0;
    return moved > r.length ? r.length : static_cast<uint32_t>(moved);
}

// ---- the writer ----

void RecordingWriter::Header() {
    out_->append(kRecordingMagic);
    out_->append(" " + std::to_string(kRecordingVersion) + "\n");
}

void RecordingWriter::Device(const RecordedDevice& d) {
    out_->append("device sg" + std::to_string(d.sg));
    AppendKey(out_, "kind", RecordedKindName(d.kind));
    if (d.usb_path) AppendKey(out_, "usb", *d.usb_path);
    if (d.devnum) AppendKey(out_, "devnum", std::to_string(*d.devnum));
    if (d.host) AppendKey(out_, "host", std::to_string(*d.host));
    if (d.vendor_id && d.product_id) {
        AppendKey(out_, "id", Hex2(*d.vendor_id, 4) + ":" + Hex2(*d.product_id, 4));
    }
    const std::pair<const char*, const std::optional<std::string>*> strings[] = {
        {"serial", &d.serial}, {"manufacturer", &d.manufacturer}, {"product", &d.product}};
    for (const auto& s : strings) {
        if (!*s.second) continue;
        std::string q;
        AppendQuoted(&q, **s.second);
        AppendKey(out_, s.first, q);
    }
    if (d.block) AppendKey(out_, "block", *d.block);
    if (d.timeout_s) AppendKey(out_, "timeout", std::to_string(*d.timeout_s));
    if (d.version) AppendKey(out_, "version", std::to_string(*d.version));
    out_->push_back('\n');
    if (d.inquiry && !d.inquiry->empty()) {
        out_->append("inquiry sg" + std::to_string(d.sg) + " ");
        AppendHex(out_, d.inquiry->data(), d.inquiry->size());
        out_->push_back('\n');
    }
}

void RecordingWriter::Open(const RecordedOpen& o) {
    const char* access[] = {"rdonly", "wronly", "rdwr", "rdwr"};
    out_->append("open " + std::to_string(o.id) + " sg" + std::to_string(o.sg) + " " +
                 access[o.flags & 3]);
    if (o.flags & kOpenExcl) out_->append(",excl");
    if (o.flags & kOpenNonBlock) out_->append(",nonblock");
    if (o.error) AppendKey(out_, "error", ErrnoName(o.error));
    out_->push_back('\n');
}

void RecordingWriter::Close(uint32_t id) {
    out_->append("close " + std::to_string(id) + "\n");
}

void RecordingWriter::Data(const char* word, const std::vector<uint8_t>& data) {
    const uint8_t* p = data.data();
    const size_t n = data.size();
    const bool hex = n <= kHexUpTo;
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && p[i + run] == p[i]) ++run;
        if (run >= kFillRun) {
            out_->append(word);
            out_->append(" fill ");
            AppendHex(out_, p + i, 1);
            out_->append(" " + std::to_string(run) + "\n");
            i += run;
            continue;
        }
        // up to the next long run, in lines of the chosen form
        size_t end = i;
        while (end < n) {
            size_t r = 1;
            while (end + r < n && p[end + r] == p[end]) ++r;
            if (r >= kFillRun) break;
            end += r;
        }
        const size_t per_line = hex ? kHexPerLine : kBase64PerLine;
        for (; i < end; i += std::min(per_line, end - i)) {
            out_->append(word);
            out_->append(hex ? " hex " : " b64 ");
            if (hex) {
                AppendHex(out_, p + i, std::min(per_line, end - i));
            } else {
                AppendBase64(out_, p + i, std::min(per_line, end - i));
            }
            out_->push_back('\n');
        }
    }
}

void RecordingWriter::Request(const RecordedRequest& r) {
    out_->append("request sg" + std::to_string(r.sg));
    AppendKey(out_, "open", std::to_string(r.open_id));
    std::string cdb;
    AppendHex(&cdb, r.cdb.data(), r.cdb.size());
    AppendKey(out_, "cdb", cdb);
    AppendKey(out_, "dir", DirectionName(r.direction));
    AppendKey(out_, "len", std::to_string(r.length));
    if (r.timeout_ms) AppendKey(out_, "timeout", std::to_string(*r.timeout_ms));
    out_->push_back('\n');
    Data("out", r.data_out);
    out_->append("result");
    if (r.error) {
        AppendKey(out_, "error", ErrnoName(r.error));
    } else {
        AppendKey(out_, "status", Hex2(r.status, 2));
        AppendKey(out_, "host", Hex2(r.host_status, r.host_status > 0xff ? 4 : 2));
        AppendKey(out_, "driver", Hex2(r.driver_status, r.driver_status > 0xff ? 4 : 2));
        AppendKey(out_, "resid", std::to_string(r.resid));
        if (!r.sense.empty()) {
            std::string sense;
            AppendHex(&sense, r.sense.data(), r.sense.size());
            AppendKey(out_, "sense", sense);
        }
    }
    if (r.duration_ms) AppendKey(out_, "duration", std::to_string(*r.duration_ms));
    if (r.elapsed_us) AppendKey(out_, "us", std::to_string(*r.elapsed_us));
    out_->push_back('\n');
    if (r.error == 0) Data("in", r.data_in);
}

void RecordingWriter::All(const Recording& rec) {
    Header();
    for (const RecordedDevice& d : rec.devices) Device(d);
    for (const RecordedEvent& e : rec.events) {
        if (e.kind == RecordedEvent::kOpen) Open(rec.opens[e.index]);
        if (e.kind == RecordedEvent::kClose) Close(rec.closes[e.index]);
        if (e.kind == RecordedEvent::kRequest) Request(rec.requests[e.index]);
    }
}

}  // namespace tqsim
