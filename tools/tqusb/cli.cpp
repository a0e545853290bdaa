// SPDX-License-Identifier: MIT
#include "cli.h"

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace tqcli {

const char* ExitKindName(int status) {
    switch (status) {
        case kExitOk:
            return "ok";
        case kExitDeviceFailed:
            return "device-failed";
        case kExitUsage:
            return "usage";
        case kExitNoDevice:
            return "no-device";
        case kExitPermission:
            return "permission-denied";
        case kExitLinkLost:
            return "link-lost";
        case kExitBusy:
            return "busy";
        case kExitLocalFile:
            return "local-file";
        case kExitSomeFailed:
            return "some-failed";
        case 128 + SIGINT:
        case 128 + SIGTERM:
        case 128 + SIGHUP:
            return "interrupted";
    }
    return "unknown";
}

namespace {

// Gives 0 to 15, or -1 for any other character, so callers must test the sign before they use the
// value.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number part shared by ParseU32 and ParseLength: `text` holds only the
// digits (and the 0x prefix), any suffix already taken off.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value, std::string* why) {
    // A length of just "K" arrives here empty once its suffix is off; without this test the loops
    // would pass over it and yield 0.
    if (text.empty()) {
        *why = "empty number";
        return false;
    }
    uint64_t v = 0;
    // A bare "0x" is too short for this branch and falls to the decimal one, which refuses the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (size_t i = 2; i < text.size(); ++i) {
            int d = HexDigit(text[i]);
            if (d < 0) {
                *why = "not a number (use decimal or 0x hex)";
                return false;
            }
            v = v * 16 + static_cast<uint64_t>(d);
            // Testing after each digit keeps v within the limit before the next multiplication, so
            // a long run of digits cannot wrap 64 bits. With limit 255, "0x100" goes 1, 16, 256
            // and stops there.
            if (v > limit) {
                *why = "too large";
                return false;
            }
        }
    } else {
        // The characters get a pass of their own first, so that a long text with a stray letter is
        // called no number rather than too large.
        for (char c : text) {
            if (c < '0' || c > '9') {
                *why = "not a number (use decimal or 0x hex)";
                return false;
            }
        }
        // A lone "0" passes, while "00" and "010" do not. The hex branch has no such rule:
        // "0x0010" is 16.
        if (text.size() > 1 && text[0] == '0') {
            *why = "leading zero (octal is not supported; write decimal or 0x hex)";
            return false;
        }
        for (char c : text) {
            v = v * 10 + static_cast<uint64_t>(c - '0');
            if (v > limit) {
                *why = "too large";
                return false;
            }
        }
    }
    *value = v;
    return true;
}

}  // namespace

bool ParseU32(const std::string& text, uint32_t* value, std::string* why) {
    uint64_t v = 0;
    if (!ParseNumber(text, 0xFFFFFFFFull, &v, why)) {
        if (*why == "too large") *why = "too large (the largest is 0xffffffff)";
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

bool ParseLength(const std::string& text, uint32_t* value, std::string* why) {
    std::string digits = text;
    uint64_t scale = 1;
    // K and M are no hex digits, so "0x10K" reads unambiguously as well.
    if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
        scale = 1024;
    } else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) {
        scale = 1024 * 1024;
    }
    // The scale differs from 1 exactly when a suffix was found, so only a suffix is cut off.
    // "0x10K" leaves "0x10" and gives 16 * 1024 = 16384.
    if (scale != 1) digits.pop_back();
    uint64_t v = 0;
    if (!ParseNumber(digits, 0xFFFFFFFFull, &v, why)) {
        // These comparisons depend on the exact wording in ParseNumber; if a message changes
        // there, it must change here too.
        if (*why == "too large") {
            *why = "too large (the largest length is 0xffffffff)";
        } else if (*why == "not a number (use decimal or 0x hex)") {
            *why = "not a length (use decimal or 0x hex, optionally with K or M)";
        }
        return false;
    }
    // v is below 2^32 and the scale at most 2^20, so the 64-bit product cannot wrap. 4095M passes
    // as 0xfff00000, while 4096M is 2^32 and is refused.
    if (v * scale > 0xFFFFFFFFull) {
        *why = "too large (the largest length is 0xffffffff)";
        return false;
    }
    *value = static_cast<uint32_t>(v * scale);
    return true;
}

bool ParseU8(const std::string& text, uint8_t* value, std::string* why) {
    uint64_t v = 0;
    if (!ParseNumber(text, 0xFF, &v, why)) {
        if (*why == "too large") *why = "out of range (0 to 255)";
        return false;
    }
    *value = static_cast<uint8_t>(v);
    return true;
}

bool ParseHexBytes(const std::vector<std::string>& args, std::vector<uint8_t>* out,
                   std::string* why) {
    // Filled here and swapped in at the end, so a bad later argument leaves *out untouched, and a
    // success replaces its old contents instead of appending.
    std::vector<uint8_t> bytes;
    for (const std::string& arg : args) {
        if (arg.empty()) {
            *why = "empty argument";
            return false;
        }
        // This comes before the character test, which would refuse the x as well but without the
        // hint of how to write the argument.
        if (arg.size() > 2 && arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X')) {
            *why =
                "'" + arg + "' is not hex bytes: write them without 0x, such as " + arg.substr(2);
            return false;
        }
        // With foreign characters gone after this pass, the pairing loop can only meet a misplaced
        // colon or an incomplete pair.
        for (char c : arg) {
            if (c != ':' && HexDigit(c) < 0) {
                *why = "'" + arg +
                       "' is not hex bytes (write two hex digits per byte, such as 0a1b or 0a:1b)";
                return false;
            }
        }
        size_t i = 0;
        while (i < arg.size()) {
            // i stands at the start of a pair here, so a colon is skipped only between pairs, not
            // at either end or after another colon. "de:ad" takes de, skips index 2 and takes ad;
            // "d:ead" fails below because d has no partner.
            if (arg[i] == ':' && i > 0 && i + 1 < arg.size() && arg[i - 1] != ':') {
                ++i;
                continue;
            }
            int hi = HexDigit(arg[i]);
            if (hi < 0) {
                *why = "'" + arg +
                       "' is not hex bytes (write two hex digits per byte, such as 0a1b or 0a:1b)";
                return false;
            }
            if (i + 1 >= arg.size() || HexDigit(arg[i + 1]) < 0) {
                *why = "'" + arg + "' has an odd number of hex digits (write two per byte)";
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(hi * 16 + HexDigit(arg[i + 1])));
            i += 2;
        }
    }
    out->swap(bytes);
    return true;
}

// The sum is made in 64 bits because a 32-bit one would wrap and look small. The end is exclusive:
// 0xfffffff0 with length 0x10 just fits, with 0x11 it does not.
bool FitsAddressSpace(uint32_t address, uint32_t length) {
    return static_cast<uint64_t>(address) + length <= 0x100000000ull;
}

std::string HexDump(const uint8_t* data, size_t length, uint64_t base) {
    std::string out;
    char buf[16];
    for (size_t line = 0; line < length; line += 16) {
        std::snprintf(buf, sizeof buf, "%08llx  ", static_cast<unsigned long long>(base + line));
        out += buf;
        size_t n = length - line < 16 ? length - line : 16;
        for (size_t i = 0; i < 16; ++i) {
            if (i < n) {
                std::snprintf(buf, sizeof buf, "%02x ", data[line + i]);
                out += buf;
            } else {
                // As wide as one printed byte, so the text column of a short last line stays
                // aligned with the lines above.
                out += "   ";
            }
            if (i == 7) out += ' ';
        }
        out += " |";
        for (size_t i = 0; i < n; ++i) {
            uint8_t c = data[line + i];
            out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        out += "|\n";
    }
    return out;
}

// Uses base_ as the line's address but does not advance it; that is left to the caller.
std::string HexDumper::Line(const uint8_t* line, size_t n) {
    return HexDump(line, n, base_);
}

std::string HexDumper::Feed(const uint8_t* data, size_t length) {
    pending_.insert(pending_.end(), data, data + length);
    std::string out;
    size_t at = 0;
    // base_ advances with every whole line, hidden ones included, so the next line shown has its
    // true address. Two pieces of 10 bytes give nothing at first, then one line, and 4 bytes stay
    // pending.
    for (; pending_.size() - at >= 16; at += 16, base_ += 16) {
        const uint8_t* line = pending_.data() + at;
        // previous_ is empty until the first whole line, and the size test keeps that line from
        // being compared with nothing.
        if (previous_.size() == 16 && std::equal(line, line + 16, previous_.begin())) {
            // squeezing_ outlives the call, so a run of equal lines spread over several pieces
            // still gets a single "*".
            if (!squeezing_) out += "*\n";
            squeezing_ = true;
            have_hidden_ = true;
            continue;
        }
        squeezing_ = false;
        have_hidden_ = false;
        out += Line(line, 16);
        previous_.assign(line, line + 16);
    }
    // Removed once after the loop, since erasing at the front for each line would move the
    // remaining bytes every time.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

std::string HexDumper::Finish() {
    std::string out;
    if (!pending_.empty()) {
        out = Line(pending_.data(), pending_.size());
    } else if (have_hidden_) {
        // The dump ended inside a run of equal lines: show its last line.
        base_ -= 16;
        out = Line(previous_.data(), 16);
        base_ += 16;
    }
    pending_.clear();
    have_hidden_ = false;
    return out;
}

std::string HexString(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::string Hex32(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", value);
    return buf;
}

namespace {

// The length of the well-formed UTF-8 sequence at `p` (at most `left`
// bytes), or, as a negative number, the length of the longest start of one
// that is there (at least 1): the "maximal subpart" that Unicode replaces
// by one U+FFFD, as Python's errors="replace" does.
int Utf8Sequence(const unsigned char* p, size_t left) {
    unsigned char c = p[0];
    int need;
    unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
        need = 2;
        if (c == 0xe0) lo = 0xa0;  // no overlong forms
        if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        need = 3;
        if (c == 0xf0) lo = 0x90;  // no overlong forms
        if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
    } else {
        return -1;
    }
    int got = 1;
    for (; got <= need && static_cast<size_t>(got) < left; ++got) {
        unsigned char b = p[got];
        if (b < (got == 1 ? lo : 0x80) || b > (got == 1 ? hi : 0xbf)) break;
    }
    return got == need + 1 ? got : -got;
}

}  // namespace

std::string JsonQuote(const std::string& text) {
    // Text is UTF-8 (USB strings, file names) and stays as it is: JSON
    // needs only the quote, the backslash and the control characters
    // escaped. A byte sequence that is not UTF-8 (sysfs and file names
    // carry any bytes) becomes \ufffd, one per maximal ill-formed part,
    // so that the output is always valid JSON in valid UTF-8.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    std::string out = "\"";
    for (size_t i = 0; i < size;) {
        unsigned char c = p[i];
        int n = Utf8Sequence(p + i, size - i);
        if (n < 0) {
            out += "\\ufffd";
            i += static_cast<size_t>(-n);
            continue;
        }
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.append(text, i, static_cast<size_t>(n));
        }
        i += static_cast<size_t>(n);
    }
    out += '"';
    return out;
}

namespace {

uint32_t DecodeUtf8(const unsigned char* p, int n) {
    if (n == 1) return p[0];
    uint32_t cp = p[0] & (0x7F >> n);
    for (int i = 1; i < n; ++i) cp = cp << 6 | (p[i] & 0x3F);
    return cp;
}

struct CodeRange {
    uint32_t first;
    uint32_t last;
};

// Combining marks (no column of their own) and wide characters (two),
// the blocks that USB strings and file names hold in practice.
// clang-format off
const CodeRange kCombining[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},
};
const CodeRange kWide[] = {
    {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};
// clang-format on

bool InRanges(uint32_t cp, const CodeRange* ranges, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (cp >= ranges[i].first && cp <= ranges[i].last) return true;
    }
    return false;
}

}  // namespace

std::string TerminalText(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    for (size_t i = 0; i < text.size();) {
        int n = Utf8Sequence(p + i, text.size() - i);
        if (n < 0) {
            out += '?';
            i += static_cast<size_t>(-n);
            continue;
        }
        uint32_t cp = DecodeUtf8(p + i, n);
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            out += '?';
        } else {
            out.append(text, i, static_cast<size_t>(n));
        }
        i += static_cast<size_t>(n);
    }
    return out;
}

size_t DisplayWidth(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        int n = Utf8Sequence(p + i, text.size() - i);
        if (n < 0) {
            width += 1;
            i += static_cast<size_t>(-n);
            continue;
        }
        uint32_t cp = DecodeUtf8(p + i, n);
        if (InRanges(cp, kCombining, sizeof kCombining / sizeof kCombining[0])) {
            // no column of its own
        } else if (InRanges(cp, kWide, sizeof kWide / sizeof kWide[0])) {
            width += 2;
        } else {
            width += 1;
        }
        i += static_cast<size_t>(n);
    }
    return width;
}

// The unit is chosen before rounding: 1536 gives "1.5 KiB", and 1048575, one byte short of a MiB,
// gives "1024.0 KiB".
std::string HumanBytes(double bytes) {
    char buf[32];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
    } else if (bytes < 1024.0 * 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024));
    } else {
        std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    }
    return buf;
}

}  // namespace tqcli
