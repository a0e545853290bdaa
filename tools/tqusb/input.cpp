// SPDX-License-Identifier: MIT
// Input of tqusb: data bytes and numeric arguments.
#include "tool.h"

namespace tqcli {

// The bytes of write, vset and call: hex arguments, -i FILE or standard
// input. At most `cap` bytes are taken; more is refused here with what the
// command takes (`limit_text`), before anything is sent.
std::vector<uint8_t> GatherInput(const Options& o, const std::vector<std::string>& hex,
                                 bool allow_stdin, uint32_t cap, const std::string& limit_text) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!hex.empty() && !o.in_file.empty()) {
        Usage(o, "give the data either as hex arguments or with -i, not both");
    }
    // With --len, one byte more than asked for is enough to refuse.
    bool exact = o.len_set && std::strcmp(o.command->name, "call") != 0;
    uint32_t read_cap = exact && o.len < cap ? o.len : cap;
    std::string source;
    if (!hex.empty()) {
        if (!ParseHexBytes(hex, &bytes, &why)) Usage(o, "bad data: " + why);
        source = "the data";
    } else if (!o.in_file.empty()) {
        if (o.in_file == "-" && isatty(0) == 1) {
            Usage(o,
                  "standard input is a terminal; pipe the data in, or give hex bytes or -i FILE");
        }
        if (!ReadWholeInput(o.in_file, &bytes, &why, read_cap)) Fail(kExitUsage, why);
        source = o.in_file == "-" ? "standard input" : "input file " + o.in_file;
    } else if (allow_stdin) {
        if (isatty(0) == 1) {
            Usage(o, "no data given; give hex bytes, -i FILE, or pipe the data to standard input");
        }
        if (!ReadWholeInput("-", &bytes, &why, read_cap)) Fail(kExitUsage, why);
        source = "standard input";
    } else {
        return bytes;
    }
    // A count past the cap is known only for a regular file.
    std::string count = std::to_string(bytes.size());
    if (bytes.size() > read_cap) {
        struct stat st;
        bool sized = !o.in_file.empty() && o.in_file != "-" && stat(o.in_file.c_str(), &st) == 0 &&
                     S_ISREG(st.st_mode);
        count = sized ? std::to_string(st.st_size) : "more than " + std::to_string(read_cap);
    }
    if (exact && bytes.size() != o.len) {
        Fail(kExitUsage, source + " has " + count + " byte" + (count == "1" ? "" : "s") +
                             ", --len asks for " + std::to_string(o.len) + "; nothing was sent");
    }
    if (bytes.size() > cap) {
        Fail(kExitUsage, source + " has " + count + " bytes; " + limit_text + "; nothing was sent");
    }
    return bytes;
}

namespace {

// A numeric argument as `parse` reads it; one it refuses is a usage error
// that names the argument (`what`) and says why.
template <typename T>
T ParseArg(const Options& o, const std::string& text, const char* what,
           bool (*parse)(const std::string&, T*, std::string*)) {
    T v = 0;
    std::string why;
    if (!parse(text, &v, &why)) Usage(o, std::string("bad ") + what + " '" + text + "': " + why);
    return v;
}

}  // namespace

uint32_t ArgAddress(const Options& o, const std::string& text) {
    return ParseArg(o, text, "address", ParseU32);
}

uint32_t ArgLength(const Options& o, const std::string& text) {
    return ParseArg(o, text, "length", ParseLength);
}

uint8_t ArgCode(const Options& o, const std::string& text) {
    return ParseArg(o, text, "vendor code", ParseU8);
}

uint8_t ArgOpcode(const Options& o, const std::string& text) {
    return ParseArg(o, text, "opcode", ParseU8);
}

void CheckSpan(uint32_t address, uint64_t length) {
    if (length > 0xFFFFFFFFull || !FitsAddressSpace(address, static_cast<uint32_t>(length))) {
        Fail(kExitUsage, "address " + Hex32(address) + " plus length " + std::to_string(length) +
                             " runs past 0xffffffff, the end of the device's address space");
    }
}

}  // namespace tqcli
