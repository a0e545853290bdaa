// SPDX-License-Identifier: MIT
// Scenario parser and fault engine.
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace tqsim {
namespace {

// Reads scenario text into devices, faults and timed events, and carries the faults out on
// commands. ParseScenario cuts the text into lines, Tokenize cuts a line into words, and the
// tables kDeviceKeys and kFaultKinds map a word to the function that reads its value.
// FaultEngine::OnCommand counts commands per fault and merges the faults that fire into one
// FaultAction. ExecuteUnderFaults then lets that action answer in the firmware's place, or sets
// device state before the run and patches the response after it. Parsing and execution share the
// rows of kFaultKinds, so their order matters.
struct Token {
    std::string key;
    std::string value;
    // Tells a bare word from one with an empty value: "disk" leaves this false, while "vendor="
    // sets it with an empty value. Switches accept the bare form, and most other parsers refuse it
    // by this flag.
    bool has_value = false;
};

// Splits one line into words; a word is key or key=value, a value may be
// double-quoted to hold blanks. '#' outside quotes starts a comment.
bool Tokenize(const std::string& line, std::vector<Token>* out, std::string* error) {
    // One pass over the line with a single index. Words are appended to what `out` already holds,
    // and after an error the words read so far stay in it, so callers pass a fresh vector. A line
    // of blanks or a comment alone succeeds with no words.
    size_t i = 0;
    const size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        // At this point the character is neither a blank nor '#', so the code below takes at least
        // one character or fails on a leading '='. That is what makes the loop end.
        if (i >= n || line[i] == '#') return true;
        Token t;
        while (i < n && line[i] != '=' && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
               line[i] != '#') {
            t.key += line[i++];
        }
        if (i < n && line[i] == '=') {
            t.has_value = true;
            ++i;
            // The opening quote counts only right after '='. Inside quotes blanks, '#' and '=' are
            // plain text, and there is no escape, so a quoted value cannot hold a double quote.
            // Example: product="Flash Disk" # x gives the one word product with the value Flash
            // Disk.
            if (i < n && line[i] == '"') {
                ++i;
                while (i < n && line[i] != '"') t.value += line[i++];
                if (i >= n) {
                    *error = "unterminated quoted value of '" + t.key + "'";
                    return false;
                }
                // Steps over the closing quote. No blank is required after it, so a="1"b=2 reads
                // as two words.
                ++i;
            } else {
                while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                       line[i] != '#') {
                    t.value += line[i++];
                }
            }
        }
        // Reached with an empty key when a word begins with '=', as in "=5" or "tag =TQMB", where
        // the blank before '=' has already ended the word tag.
        if (t.key.empty()) {
            *error = "a value without a key";
            return false;
        }
        out->push_back(t);
    }
}

// Digits of one base only, at most 2^64 - 1.
bool ParseDigits(const std::string& digits, int base, uint64_t* value) {
    if (digits.empty()) return false;
    // strtoull by itself would skip leading blanks and accept a sign or a 0x prefix, so "-1" would
    // come out as a huge number. Checking each character first leaves it nothing but digits of the
    // base.
    for (char c : digits) {
        // The range test serves bases up to ten: for base 8 the bound is '8', so '7' passes and
        // '8' fails. Hex needs isxdigit, whose argument must not be negative, hence the cast.
        bool ok = base == 16 ? isxdigit(static_cast<unsigned char>(c)) != 0
                             : c >= '0' && c < static_cast<char>('0' + base);
        if (!ok) return false;
    }
    // strtoull reports overflow only through errno, with ULLONG_MAX as its result, and it does not
    // reset errno on success. Without this line an error left by an earlier call would make a good
    // number fail.
    errno = 0;
    unsigned long long v = strtoull(digits.c_str(), nullptr, base);
    if (errno != 0) return false;
    *value = v;
    return true;
}

// Decimal, or hex after 0x. A leading zero is no octal prefix: "010" is ten
// (strtoull's base 0 would read eight).
bool ParseU64(const std::string& text, uint64_t* value) {
    // More than two characters are required, so a lone "0x" goes to the decimal branch and fails
    // there on the 'x' instead of being read as zero.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return ParseDigits(text.substr(2), 16, value);
    }
    return ParseDigits(text, 10, value);
}

// Hex whether or not 0x comes first, as SCSI status, sense codes and host
// status are always written: "24" is 0x24.
bool ParseHexNumber(const std::string& text, uint64_t* value) {
    // The prefix has to come off here because ParseDigits takes 'x' for a bad digit. Both "7" and
    // "0x07" give 7.
    bool prefix = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return ParseDigits(prefix ? text.substr(2) : text, 16, value);
}

bool ParseU32(const std::string& text, uint32_t* value) {
    // Parsed in 64 bits and then compared, so 4294967296 is refused rather than wrapped to 0.
    // `value` is written only on success, which lets a caller keep its default when the text is
    // bad.
    uint64_t v = 0;
    if (!ParseU64(text, &v) || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool ParseHexByte(const std::string& text, uint8_t* value) {
    // Two-digit hex with or without its prefix: "24" and "0x24" both give 0x24, and "100" is
    // refused because 0x100 does not fit a byte.
    uint64_t v = 0;
    if (!ParseHexNumber(text, &v) || v > 0xFF) return false;
    *value = static_cast<uint8_t>(v);
    return true;
}

bool ParseSg(const std::string& text, int* sg) {
    // The "sg" prefix is optional: "sg3" and "3" both give 3, and "sg" alone fails as empty.
    std::string digits = text.compare(0, 2, "sg") == 0 ? text.substr(2) : text;
    // Five digits at most, so atoi below cannot overflow an int. The limit by value is checked
    // after the conversion, which means *sg may have been written even when the result is false.
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    *sg = atoi(digits.c_str());
    return *sg <= kMaxSgIndex;
}

bool ParseBool(const Token& t, bool* value) {
    // A bare word turns a switch on, so "usb_serial" equals "usb_serial=1". The spellings are
    // matched as written, in lower case, and "usb_serial=" with an empty value matches neither
    // list and fails.
    if (!t.has_value || t.value == "1" || t.value == "yes" || t.value == "on" ||
        t.value == "true") {
        *value = true;
        return true;
    }
    if (t.value == "0" || t.value == "no" || t.value == "off" || t.value == "false") {
        *value = false;
        return true;
    }
    return false;
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out) {
    // Separators are dropped before anything else, so 70:00:05, 70,00,05 and 700005 give the same
    // three bytes. The digit count is checked on what remains.
    std::string hex;
    for (char c : text) {
        if (c == ':' || c == ',') continue;
        hex += c;
    }
    if (hex.compare(0, 2, "0x") == 0) hex = hex.substr(2);
    // An odd count would leave half a byte at the end and would read past the string in the loop
    // below; an empty text is refused as well, so success means at least one byte.
    if (hex.empty() || hex.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        long v = strtol(pair, &end, 16);
        // strtol accepts a blank or a sign before the digit, so " 5" or "-5" would pass the end
        // test alone. Requiring the first character to be a hex digit closes that, and the end
        // test catches a bad second one, as in "5g".
        if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// "TQMB" (four characters) or 0x544d5142 style (bytes in order).
bool ParseTag(const std::string& text, uint8_t tag[4]) {
    // Length decides first: any four characters are taken as they are, so "0x12" is the text of
    // those four characters and not a hex number. The hex form must give exactly four bytes, so it
    // needs eight digits after 0x.
    if (text.size() == 4) {
        memcpy(tag, text.data(), 4);
        return true;
    }
    std::vector<uint8_t> bytes;
    if (text.compare(0, 2, "0x") == 0 && ParseHexBytes(text, &bytes) && bytes.size() == 4) {
        memcpy(tag, bytes.data(), 4);
        return true;
    }
    return false;
}

// Builds the common error text. With timeout=abc it reads "'timeout' needs seconds from 1 to
// 86400, not 'abc'"; the last part is left off when the word had no value to quote.
std::string Need(const Token& t, const char* what) {
    return "'" + t.key + "' needs " + what + (t.has_value ? ", not '" + t.value + "'" : "");
}

// Reads a comma-separated list into one bit per kind, the bit number being the enum value. "any"
// or "all" gives a mask of 0 and ends the reading at once, whatever names came before or follow
// it.
bool ParseKinds(const std::string& text, uint32_t* mask, std::string* error) {
    *mask = 0;
    size_t start = 0;
    // The bound includes text.size(), so an empty list and the empty name after a trailing comma
    // still go through the name check instead of being passed over.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string name =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name == "any" || name == "all") {
            *mask = 0;
            return true;
        }
        CommandKind kind;
        if (!ParseKind(name, &kind)) {
            *error = "unknown command kind '" + name + "' in 'on'";
            return false;
        }
        *mask |= 1u << static_cast<unsigned>(kind);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// One errno by its symbolic name. The values come from the platform's errno.h, so a scenario that
// uses names does not depend on the numbers of one system.
struct ErrnoName {
    const char* name;
    int value;
};
constexpr ErrnoName kErrnos[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},
    {"EINTR", EINTR},         {"EIO", EIO},
    {"ENXIO", ENXIO},         {"E2BIG", E2BIG},
    {"EAGAIN", EAGAIN},       {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},       {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},         {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},       {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC},       {"ENOSYS", ENOSYS},
    {"EPIPE", EPIPE},         {"EMSGSIZE", EMSGSIZE},
    {"ETIMEDOUT", ETIMEDOUT}, {"EOVERFLOW", EOVERFLOW},
    {"ENOTCONN", ENOTCONN},   {"ESHUTDOWN", ESHUTDOWN},
    {"EHOSTDOWN", EHOSTDOWN},
};

}  // namespace

// Names are matched exactly and in upper case first. A number may be decimal or 0x hex, from 1 to
// 4095, the range in which the Linux kernel returns errors; 0 is refused because it would mean
// success.
bool ParseErrno(const std::string& text, int* err) {
    for (const auto& e : kErrnos) {
        if (text == e.name) {
            *err = e.value;
            return true;
        }
    }
    uint32_t v = 0;
    if (ParseU32(text, &v) && v > 0 && v < 4096) {
        *err = static_cast<int>(v);
        return true;
    }
    return false;
}

// Reads entries such as u:1000:rw,g:44:r. For the first, the colons are at 1 and 6, so the id is
// "1000" and the permission "rw" gives 4 + 2 = 6. `out` is cleared at the start and may hold the
// entries before the bad one when the result is false.
bool ParseNodeAcl(const std::string& text, std::vector<NodeAclEntry>* out) {
    out->clear();
    size_t start = 0;
    // As the bound includes text.size(), an empty text or a trailing comma yields an empty item,
    // which has no colons and is refused.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t a = item.find(':');
        const size_t b = a == std::string::npos ? a : item.find(':', a + 1);
        if (b == std::string::npos || (item.substr(0, a) != "u" && item.substr(0, a) != "g")) {
            return false;
        }
        NodeAclEntry e;
        e.user = item[0] == 'u';
        e.perm = 0;
        // The id must be a number; user and group names are not looked up. The upper bound of 32
        // bits comes from ParseU32.
        if (!ParseU32(item.substr(a + 1, b - a - 1), &e.id)) return false;
        // The permission bits are those of a file mode, 4 to read and 2 to write. A '-' is
        // accepted as a filler, so "rw-", "rw" and "wr" mean the same, while 'x' is refused.
        for (char c : item.substr(b + 1)) {
            if (c == 'r')
                e.perm |= 4;
            else if (c == 'w')
                e.perm |= 2;
            else if (c != '-')
                return false;
        }
        out->push_back(e);
        start = end + 1;
    }
    return !out->empty();
}

// The path a device is found under: the one it was given, or one derived from its sg index.
// ParseScenario compares these results, so a derived path can clash with a given one.
std::string UsbPath(const DeviceConfig& config) {
    if (!config.usb_path.empty()) return config.usb_path;
    // one device per bus, as behind the system tier's emulated ports;
    // indexes beyond the last bus number share bus 255
    int bus = config.sg < 255 ? config.sg + 1 : 255;
    // Examples: sg0 gets 1-1, sg254 gets 255-1 and sg255 gets 255-2. The remainder keeps the port
    // from 1 to 255, the range ValidUsbPath accepts.
    int port = config.sg < 255 ? 1 : 1 + (config.sg - 254) % 255;
    return std::to_string(bus) + "-" + std::to_string(port);
}

// A serial given in the settings is used as it is. Otherwise only the first two characters of the
// identity's serial are kept and the index plus one fills ten digits: sg2 with "GN0000000001"
// gives "GN0000000003", so devices of one kind differ.
std::string EffectiveSerial(const DeviceConfig& config) {
    if (config.serial_set) return config.identity.serial;
    char text[32];
    snprintf(text, sizeof text, "%.2s%010d", config.identity.serial.c_str(), config.sg + 1);
    return text;
}

// The identity ApplyKind gives a USB device that is not supported. Its serial is a pattern:
// EffectiveSerial keeps the leading "GN" and replaces the digits unless a serial was set.
Identity ForeignIdentity() {
    Identity id;
    id.vendor = "Generic";
    id.product = "Flash Disk";
    id.revision = "8.07";
    id.serial = "GN0000000001";
    // A USB disk of another make knows no vendor opcode: the tag query
    // answers invalid operation code, as the kernel's own mass-storage
    // function does. The tag is what it would answer with tag= set.
    memcpy(id.tag, "MSDC", 4);
    id.vendor_commands = false;
    return id;
}

// The identity ApplyKind gives a disk that is not on USB. As with the foreign one, EffectiveSerial
// keeps the first two characters of the serial and numbers the rest, and the vendor opcodes are
// off.
Identity DiskIdentity() {
    Identity id;
    id.vendor = "Linux";
    id.product = "scsi_debug";
    id.revision = "0191";
    id.serial = "SD0000000001";
    memset(id.tag, 0, 4);
    id.vendor_commands = false;
    return id;
}

namespace {

// Takes exactly four hex digits without a prefix, so the value fits 16 bits with no overflow test:
// "1a2B" becomes 0x1A2B. `out` is written only when all four are good.
bool ParseHex16(const std::string& text, uint16_t* out) {
    if (text.size() != 4) return false;
    uint16_t v = 0;
    for (char c : text) {
        int d = isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')               ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')               ? c - 'A' + 10
                                                       : -1;
        if (d < 0) return false;
        v = static_cast<uint16_t>(v * 16 + d);
    }
    *out = v;
    return true;
}

// Nine characters with the colon in the middle, which leaves exactly four on each side. If the
// second half is bad, the vendor number has already been written.
bool ParseUsbId(const std::string& text, uint16_t* vendor, uint16_t* product) {
    return text.size() == 9 && text[4] == ':' && ParseHex16(text.substr(0, 4), vendor) &&
           ParseHex16(text.substr(5), product);
}

// BUS-PORT[.PORT...]: bus 1 to 255, ports 1 to 255, at most six ports (the
// hub tiers USB allows).
bool ValidNodeAcl(const std::string& text) {
    // Parsed only to see whether it is well formed; the entries are dropped here, and the device
    // setting stores the text itself.
    std::vector<NodeAclEntry> entries;
    return ParseNodeAcl(text, &entries);
}

// Checks the form only and changes nothing. "1-2.3" has bus 1 and two ports; "1-", "1-2." and
// "1-0" fail because a part is empty or starts with 0.
bool ValidUsbPath(const std::string& text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) return false;
    auto number = [](const std::string& n) {
        uint32_t v = 0;
        // Refusing a leading zero also refuses the hex form that ParseU32 would take, and leaves
        // each path one spelling. That matters because ParseScenario compares paths as text:
        // "1-02" and "1-2" would look like two ports.
        return !n.empty() && n.size() <= 3 && n[0] != '0' && ParseU32(n, &v) && v >= 1 && v <= 255;
    };
    if (!number(text.substr(0, dash))) return false;
    std::string rest = text.substr(dash + 1);
    int ports = 0;
    size_t pos = 0;
    while (true) {
        size_t dot = rest.find('.', pos);
        if (!number(rest.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos)))
            return false;
        ++ports;
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return ports <= 6;
}

// The settings of a device line: one entry each. A switch takes no value,
// 0 or 1; every other setting needs a value.
struct DeviceKey {
    const char* key;
    // Decides whether ApplyDeviceToken lets a bare word through. The functions of the entries
    // where this is false rely on it and do not test has_value themselves.
    bool is_switch;
    bool (*apply)(const Token& t, DeviceConfig* d, std::string* error);
};

// Stores the flag in place and names the accepted forms in the error. On failure the flag keeps
// the value it had.
bool Switch(const Token& t, bool* flag, std::string* error) {
    if (!ParseBool(t, flag)) {
        *error = Need(t, "no value, 0 or 1");
        return false;
    }
    return true;
}

// For settings that may be any 32-bit number; settings with a narrower range test it themselves
// and word their own error.
bool Number(const Token& t, uint32_t* v, std::string* error) {
    if (!ParseU32(t.value, v)) {
        *error = Need(t, "a number");
        return false;
    }
    return true;
}

// foreign / disk / supported: switching kind gives the kind's fresh
// identity. "foreign=0" and "disk=0" mean supported, "supported=0" foreign.
bool ApplyKind(const Token& t, DeviceConfig* d, std::string* error) {
    bool on = true;
    if (!Switch(t, &on, error)) return false;
    // Compares the word with its value: "foreign" gives false == true, so not supported;
    // "foreign=0" gives false == false, so supported; "supported=0" gives true == false, so not
    // supported.
    bool supported = (t.key == "supported") == on;
    // Only "disk" switched on takes the device off USB; "disk=0" and the other two words put it on
    // USB.
    bool usb = t.key != "disk" || !on;
    // The identity is replaced only when the kind really changes, so naming the same kind again
    // keeps the settings made so far. A change wipes them, which makes order matter: "foreign
    // vendor=X" keeps X, "vendor=X foreign" ends with the foreign vendor.
    if (supported != d->supported || usb != d->usb) {
        d->identity = supported ? Identity() : usb ? ForeignIdentity() : DiskIdentity();
        d->supported = supported;
        d->usb = usb;
    }
    return true;
}

bool ApplySerial(const Token& t, DeviceConfig* d, std::string* error) {
    if (t.value.empty() || t.value.size() > 126) {
        *error = Need(t, "1 to 126 characters");
        return false;
    }
    d->identity.serial = t.value;
    // Tells EffectiveSerial to use the text unchanged instead of numbering it by the sg index.
    d->serial_set = true;
    return true;
}

bool ApplyBlock(const Token& t, DeviceConfig* d, std::string* error) {
    // The word "none" takes the block device away and clears its name, so a name from an earlier
    // setting does not linger. A '/' is refused because a name such as sda is wanted, not a path
    // such as /dev/sda.
    if (t.value == "none") {
        d->has_block = false;
        d->block.clear();
    } else if (t.value.empty() || t.value.find('/') != std::string::npos) {
        *error = Need(t, "a block device name or none");
        return false;
    } else {
        d->has_block = true;
        d->block = t.value;
    }
    return true;
}

// Both numbers are required: "100,250" sets 100 for get and 250 for set, while "100" fails for
// lack of a comma. The flag is set only after both were read.
bool ApplyVendorWork(const Token& t, DeviceConfig* d, std::string* error) {
    size_t comma = t.value.find(',');
    if (comma == std::string::npos || !ParseU32(t.value.substr(0, comma), &d->vendor_get_us) ||
        !ParseU32(t.value.substr(comma + 1), &d->vendor_set_us)) {
        *error = Need(t, "GET_US,SET_US");
        return false;
    }
    d->vendor_work_set = true;
    return true;
}

// The highest 32-bit number is refused because it is (uid_t)-1, which chown takes as "leave
// unchanged" and which names no user or group.
bool NodeId(const Token& t, int64_t* id, std::string* e) {
    uint32_t v = 0;
    if (ParseU32(t.value, &v) && v != 0xFFFFFFFFu) {
        *id = v;
        return true;
    }
    *e = Need(t, "a numeric user or group id");
    return false;
}

// The words a device line, a plug line, a set line and ParseDeviceSettings accept. Words are
// unique and looked up from the top, so the order of the entries has no effect; the order of the
// words on the line does, as each is applied as it comes.
const DeviceKey kDeviceKeys[] = {
    {"foreign", true, ApplyKind},
    {"disk", true, ApplyKind},
    {"supported", true, ApplyKind},
    {"usb_serial", true,
     [](const Token& t, DeviceConfig* d, std::string* e) { return Switch(t, &d->usb_serial, e); }},
    {"reserve_buffer", true,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         return Switch(t, &d->reserve_buffer, e);
     }},
    {"exact_timeouts", true,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         return Switch(t, &d->exact_timeouts, e);
     }},
    {"unopenable", true,
     [](const Token& t, DeviceConfig* d, std::string* e) { return Switch(t, &d->unopenable, e); }},
    {"udev_db", true,
     [](const Token& t, DeviceConfig* d, std::string* e) { return Switch(t, &d->udev_db, e); }},
    {"udev_db_delay", false,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         if (ParseU32(t.value, &d->udev_db_delay_ms) && d->udev_db_delay_ms <= 60000) return true;
         *e = Need(t, "milliseconds from 0 to 60000");
         return false;
     }},
    // A device that answers the tag query knows the vendor opcodes: a
    // foreign device with tag= answers it cleanly with another tag.
    {"tag", false,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         // Set before the tag is read, so after a bad tag the config is changed although the
         // result is false; callers drop the config in that case or must not go on with it.
         d->identity.vendor_commands = true;
         if (ParseTag(t.value, d->identity.tag)) return true;
         *e = Need(t, "four characters or 0x and eight hex digits");
         return false;
     }},
    {"vendor", false,
     [](const Token& t, DeviceConfig* d, std::string*) {
         d->identity.vendor = t.value;
         return true;
     }},
    {"product", false,
     [](const Token& t, DeviceConfig* d, std::string*) {
         d->identity.product = t.value;
         return true;
     }},
    {"revision", false,
     [](const Token& t, DeviceConfig* d, std::string*) {
         d->identity.revision = t.value;
         return true;
     }},
    {"serial", false, ApplySerial},
    {"usb_id", false,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         if (ParseUsbId(t.value, &d->usb_vendor, &d->usb_product_id)) return true;
         *e = Need(t, "VVVV:PPPP, four hex digits each");
         return false;
     }},
    {"manufacturer", false,
     [](const Token& t, DeviceConfig* d, std::string*) {
         d->manufacturer = t.value;
         return true;
     }},
    {"usb_product", false,
     [](const Token& t, DeviceConfig* d, std::string*) {
         d->usb_product = t.value;
         return true;
     }},
    {"usb_path", false,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         if (!ValidUsbPath(t.value)) {
             *e = Need(t, "a USB path BUS-PORT[.PORT...], e.g. 1-2.3");
             return false;
         }
         d->usb_path = t.value;
         return true;
     }},
    {"timeout", false,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         // ParseU32 writes straight into the config, so a number that is out of range has been
         // stored by the time the error is returned. The range tests have to follow the parse for
         // the same reason.
         if (ParseU32(t.value, &d->timeout_s) && d->timeout_s != 0 && d->timeout_s <= 86400) {
             return true;
         }
         *e = Need(t, "seconds from 1 to 86400");
         return false;
     }},
    {"timeout_grace", false,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         if (ParseU32(t.value, &d->timeout_grace_ms) && d->timeout_grace_ms <= 60000) return true;
         *e = Need(t, "milliseconds from 0 to 60000");
         return false;
     }},
    {"version", false,
     [](const Token& t, DeviceConfig* d, std::string* e) { return Number(t, &d->version_num, e); }},
    {"node_mode", false,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         // Octal as chmod reads it, the leading 0 or not: 660 is 0660.
         uint64_t mode = 0;
         // 07777 is the permission bits with setuid, setgid and sticky; a larger number would
         // reach into the file type bits of a mode. ParseDigits is called directly because
         // ParseU64 would read 660 as decimal.
         if (ParseDigits(t.value, 8, &mode) && mode <= 07777) {
             d->node_mode = static_cast<uint32_t>(mode);
             return true;
         }
         *e = Need(t, "a mode in octal such as 0660");
         return false;
     }},
    {"node_owner", false,
     [](const Token& t, DeviceConfig* d, std::string* e) { return NodeId(t, &d->node_uid, e); }},
    {"node_group", false,
     [](const Token& t, DeviceConfig* d, std::string* e) { return NodeId(t, &d->node_gid, e); }},
    {"node_acl", false,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         if (ValidNodeAcl(t.value)) {
             d->node_acl = t.value;
             return true;
         }
         *e = Need(t, "entries u:UID:PERM or g:GID:PERM (PERM of r, w, -) separated by commas");
         return false;
     }},
    {"disk_blocks", false,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         return Number(t, &d->identity.disk_blocks, e);
     }},
    {"block", false, ApplyBlock},
    {"lock_holder", false,
     [](const Token& t, DeviceConfig* d, std::string* e) {
         if (ParseU32(t.value, &d->lock_holder)) return true;
         *e = Need(t, "a client id (number)");
         return false;
     }},
    {"vendor_work", false, ApplyVendorWork},
};

// Applies one word to the config. "vendor=" passes the value test, since it has a value that is
// empty, and sets an empty vendor; "vendor" alone does not pass.
bool ApplyDeviceToken(const Token& t, DeviceConfig* d, std::string* error) {
    for (const DeviceKey& k : kDeviceKeys) {
        if (t.key != k.key) continue;
        if (!k.is_switch && !t.has_value) break;
        return k.apply(t, d, error);
    }
    *error = "unknown device setting '" + t.key + "'";
    return false;
}

// ---- the fault kinds: one entry each, with its parser and its merge ----
//
// parse: the token's value into the fault (the type is set already).
// merge: what a firing fault adds to the action of its command.

bool NeedNumber(const Token& t, uint64_t* v, std::string* error) {
    if (!t.has_value || !ParseU64(t.value, v)) {
        *error = Need(t, "a number");
        return false;
    }
    return true;
}

// Takes what ParseErrno takes, so errno=EIO and errno=5 are the same fault on Linux.
bool ParseErrnoFault(const Token& t, FaultSpec* f, std::string* error) {
    if (!t.has_value || !ParseErrno(t.value, &f->err)) {
        *error = Need(t, "an errno name (EIO) or number");
        return false;
    }
    return true;
}
void MergeErrno(const FaultSpec& f, FaultAction* a) {
    // When several such faults fire on one command, the first one added wins. The error and the
    // executed flag are taken together so that they come from the same fault.
    if (!a->fail) {
        a->fail = true;
        a->err = f.err;
        a->fail_executed = f.executed;
    }
}

bool ParseHostStatus(const Token& t, FaultSpec* f, std::string* error) {
    // Read as hex even without a prefix, so host_status=10 is 0x10 and not ten. Zero is refused
    // because DID_OK would be no fault.
    if (!t.has_value || !ParseHexNumber(t.value, &f->value) || f->value == 0 || f->value > 0xFF) {
        *error = Need(t, "a host status in hex from 01 to ff, e.g. 0x07 (DID_ERROR)");
        return false;
    }
    return true;
}
// Overwrites without a test, so of several host status faults that fire together the last one
// added counts.
void MergeHostStatus(const FaultSpec& f, FaultAction* a) {
    a->set_host_status = true;
    a->host_status = static_cast<uint8_t>(f.value);
}

bool ParseCheck(const Token& t, FaultSpec* f, std::string* error) {
    uint8_t key = 0, asc = 0, ascq = 0;
    const std::string& v = t.value;
    // For 5/24/00 the slashes are at 1 and 4, which gives key 5, ASC 0x24 and ASCQ 0. A third
    // slash would land in the last part and fail there as a bad hex byte.
    size_t a = v.find('/');
    size_t b = a == std::string::npos ? a : v.find('/', a + 1);
    if (!t.has_value || b == std::string::npos || !ParseHexByte(v.substr(0, a), &key) ||
        !ParseHexByte(v.substr(a + 1, b - a - 1), &asc) || !ParseHexByte(v.substr(b + 1), &ascq) ||
        key > 0xF) {
        *error = Need(t, "KEY/ASC/ASCQ in hex, e.g. 5/24/00 or 0x02/0x04/0x01");
        return false;
    }
    // From here on the fault holds finished sense bytes, the same form that ParseSense stores, so
    // one merge function serves both spellings.
    f->sense = FixedSense(key, asc, ascq);
    return true;
}
// Takes the sense data as raw bytes in any format and does not check their meaning; only the
// length is limited.
bool ParseSense(const Token& t, FaultSpec* f, std::string* error) {
    if (!t.has_value || !ParseHexBytes(t.value, &f->sense) || f->sense.size() > 96) {
        *error = Need(t, "up to 96 bytes in hex");
        return false;
    }
    return true;
}
void MergeCheck(const FaultSpec& f, FaultAction* a) {
    // The first check condition to fire keeps its sense; later ones on the same command are
    // dropped.
    if (!a->check) {
        a->check = true;
        a->sense = f.sense;
    }
}

// "reversed" is tested first. It sets a flag rather than bytes because the tag to turn round is
// known only once the device has answered.
bool ParseTagFault(const Token& t, FaultSpec* f, std::string* error) {
    if (t.has_value && t.value == "reversed") {
        f->tag_reversed = true;
    } else if (!t.has_value || !ParseTag(t.value, f->tag)) {
        *error = Need(t, "reversed, four characters or 0x and eight hex digits");
        return false;
    }
    return true;
}
void MergeTag(const FaultSpec& f, FaultAction* a) {
    a->patch_tag = true;
    a->tag_reversed = f.tag_reversed;
    memcpy(a->tag, f.tag, 4);
}

bool ParseStatusSize(const Token& t, FaultSpec* f, std::string* error) {
    if (!NeedNumber(t, &f->value, error)) return false;
    // The size is later written as a four-byte field, so a larger number is refused here instead
    // of being cut in MergeStatusSize.
    if (f->value > 0xFFFFFFFFull) {
        *error = Need(t, "a 32-bit number");
        return false;
    }
    return true;
}
void MergeStatusSize(const FaultSpec& f, FaultAction* a) {
    a->patch_size = true;
    a->size = static_cast<uint32_t>(f.value);
}

bool ParseNumber(const Token& t, FaultSpec* f, std::string* error) {
    return NeedNumber(t, &f->value, error);
}
void MergeShort(const FaultSpec& f, FaultAction* a) {
    // With several short faults the smallest limit holds, in whichever order they come: short=8
    // and short=4 give 4.
    if (!a->limit || f.value < a->limit_bytes) {
        a->limit = true;
        // Clamped rather than cast alone: 0x100000000 would otherwise turn into 0 and cut the
        // whole answer.
        a->limit_bytes = f.value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(f.value);
    }
}
void MergeFlip(const FaultSpec& f, FaultAction* a) {
    a->flip = true;
    // Clamped for the same reason as the limit in MergeShort: an offset of 0x100000000 must not
    // become byte 0.
    a->flip_offset = f.value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(f.value);
}
void MergeDelay(const FaultSpec& f, FaultAction* a) {
    // Delays add up, so delay=1000 and delay=500 on one command make it wait 1500 microseconds.
    a->delay_us += f.value;
}
void MergeBusy(const FaultSpec& f, FaultAction* a) {
    a->busy = true;
    a->busy_us = f.value;
}

bool ParseStaleLock(const Token& t, FaultSpec* f, std::string* error) {
    // The default has to be stored before the value is read, as the bare word "stale_lock" leaves
    // it in place.
    f->value = 0x7FFFFFF0;  // beyond pid_max: nobody alive holds this id
    if (t.has_value &&
        (!NeedNumber(t, &f->value, error) || f->value == 0 || f->value > 0xFFFFFFFFull)) {
        *error = Need(t, "a nonzero client id");
        return false;
    }
    return true;
}
void MergeStaleLock(const FaultSpec& f, FaultAction* a) {
    a->stale_lock = true;
    a->holder = static_cast<uint32_t>(f.value);
}

void MergeRefuseLock(const FaultSpec& f, FaultAction* a) {
    a->refuse = true;
    a->refuse_count = static_cast<uint32_t>(f.value);
}

// "forever" is stored as the highest 64-bit number, which MergeUnplug turns into -1. The general
// error from NeedNumber is overwritten with one that mentions both forms.
bool ParseUnplug(const Token& t, FaultSpec* f, std::string* error) {
    if (t.has_value && t.value == "forever") {
        f->value = UINT64_MAX;
    } else if (!NeedNumber(t, &f->value, error)) {
        *error = Need(t, "the milliseconds until it comes back, or forever");
        return false;
    }
    return true;
}
// Carries the return index and the in-flight flag along with the time, so the settings of an
// unplug stay together; if two fire on one command, the last one replaces all of them.
void MergeUnplug(const FaultSpec& f, FaultAction* a) {
    a->unplug = true;
    a->unplug_ms = f.value == UINT64_MAX ? -1 : static_cast<int64_t>(f.value);
    a->return_as = f.return_as;
    a->in_flight = f.in_flight;
}

// A SCSI status other than GOOD and CHECK CONDITION (BUSY 0x08, TASK SET
// FULL 0x28, ...): the command is not executed and carries no sense.
bool ParseStatusFault(const Token& t, FaultSpec* f, std::string* error) {
    // Unlike host_status, this value is decimal unless it has 0x: status=8 and status=0x08 are
    // BUSY, and TASK SET FULL is status=0x28 or status=40.
    if (!NeedNumber(t, &f->value, error)) return false;
    if (f->value == 0 || f->value == 0x02 || f->value > 0xFF) {
        *error = Need(t, "a SCSI status from 1 to 255 other than 0x02 (use check= for that)");
        return false;
    }
    return true;
}
// The first status to fire wins. A check condition that fires on the same command comes before it,
// since its row is higher in the table.
void MergeStatus(const FaultSpec& f, FaultAction* a) {
    if (!a->set_status) {
        a->set_status = true;
        a->status = static_cast<uint8_t>(f.value);
    }
}

// ---- what a fault does to the firmware's part of a command ----
//
// Each acts only when its own part of the action is set. A fault that acts
// on the transport (a failed request, host status, a delay, an unplug) has
// none of these: the simulator's server and the USB gadget carry it out
// where they answer a request.

// Before the firmware runs the command: the device's own state.
void BusyBefore(const FaultAction& a, Firmware* firmware, uint64_t now_us) {
    // The duration is counted from the time of this command, so the device is busy for busy_us
    // microseconds after it. The state is set before the command runs and applies to that command
    // too.
    if (a.busy) firmware->SetBusyUntil(now_us + a.busy_us);
}
void StaleLockBefore(const FaultAction& a, Firmware* firmware, uint64_t) {
    if (a.stale_lock) firmware->HoldLock(a.holder);
}
void RefuseLockBefore(const FaultAction& a, Firmware* firmware, uint64_t) {
    if (a.refuse) firmware->RefuseLocks(a.refuse_count);
}

// In the firmware's place: true when the fault answers the command, which
// then does not run.
bool CheckAnswer(const FaultAction& a, Response* r) {
    // Returning false without touching the response is what lets ExecuteUnderFaults try the next
    // row with the same object.
    if (!a.check) return false;
    r->status = kStatusCheckCondition;
    // The length is cut to the response's sense buffer before the copy, so longer sense bytes
    // cannot run past it. No data counts as delivered, because the command did not run.
    r->sense_len = static_cast<uint8_t>(std::min(a.sense.size(), sizeof(r->sense)));
    memcpy(r->sense, a.sense.data(), r->sense_len);
    r->delivered = 0;
    return true;
}

// After the firmware ran it: its answer (`data_in` holds what the device
// sent).
void TagAfter(const FaultAction& a, CommandKind kind, uint8_t* data_in, Response* r) {
    // `data_in` is null when the command does not bring data from the device; see
    // ApplyAfterExecute. Other kinds of command are left alone even if the fault's trigger matched
    // them.
    if (!a.patch_tag || kind != CommandKind::kTag || data_in == nullptr) return;
    // Built aside and then copied, as reversing in place would overwrite bytes still to be read.
    // "TQMB" comes out as "BMQT".
    uint8_t tag[4];
    if (a.tag_reversed) {
        for (int i = 0; i < 4; ++i) tag[i] = data_in[3 - i];
    } else {
        memcpy(tag, a.tag, 4);
    }
    // Writes no more than was delivered: with 2 bytes delivered only the first two of the patched
    // tag are stored.
    memcpy(data_in, tag, r->delivered < 4 ? r->delivered : 4);
}
void StatusSizeAfter(const FaultAction& a, CommandKind kind, uint8_t* data_in, Response* r) {
    const bool service_status = kind == CommandKind::kIsLock || kind == CommandKind::kIsFinish ||
                                kind == CommandKind::kLock || kind == CommandKind::kUnlock;
    // The patch needs the full four-byte field at the start of the answer, so a shorter answer
    // stays as it is.
    if (!a.patch_size || !service_status || data_in == nullptr || r->delivered < 4) return;
    // Least significant byte first: 0x11223344 is stored as 44 33 22 11, whatever the byte order
    // of the machine.
    for (int i = 0; i < 4; ++i) data_in[i] = static_cast<uint8_t>(a.size >> (8 * i));
}
void ShortAfter(const FaultAction& a, CommandKind, uint8_t*, Response* r) {
    // Only the count shrinks; the bytes in the buffer stay. A limit at or above the delivered
    // count changes nothing.
    if (a.limit && r->delivered > a.limit_bytes) r->delivered = a.limit_bytes;
}
// A bad cell or a bit error on the way: nothing says so.
void FlipAfter(const FaultAction& a, CommandKind, uint8_t* data_in, Response* r) {
    // This runs after the cut of a short fault, so an offset beyond the cut flips nothing: with
    // short=2 and flip=3, 3 is not below 2. The status still reports success.
    if (a.flip && data_in != nullptr && a.flip_offset < r->delivered) {
        data_in[a.flip_offset] ^= 0xFF;
    }
}
// In the firmware's place: another status than GOOD and CHECK CONDITION.
bool StatusAnswer(const FaultAction& a, Response* r) {
    if (!a.set_status) return false;
    r->status = a.status;
    // Clears the sense length and the data count, so the answer holds the status alone.
    r->sense_len = 0;
    r->delivered = 0;
    return true;
}

// One row per word of a fault line, used for parsing, merging and execution. A null function means
// the fault has no part in that step. Rows of the same type must share their merge, since
// OnCommand finds it by type, and only one of them may name an effect: a second would run it
// again, and a flip run twice undoes itself.
struct FaultKind {
    // Several rows may have the same type; FaultTypeName then gives the word of the upper one, so
    // a fault written as sense= is called "check".
    const char* key;  // the word of the fault line; also the type's name
    FaultType type;
    bool (*parse)(const Token& t, FaultSpec* f, std::string* error);
    void (*merge)(const FaultSpec& f, FaultAction* a);
    // Its effect on the firmware's part, at most one of the three; none
    // for a fault that acts on the transport, or for a second spelling.
    void (*before)(const FaultAction& a, Firmware* firmware, uint64_t now_us);
    bool (*answer)(const FaultAction& a, Response* r);
    void (*after)(const FaultAction& a, CommandKind kind, uint8_t* data_in, Response* r);
    const char* listed;  // how the "names no fault" message lists it
};

// "sense" is a second spelling of a CHECK CONDITION fault; the type's name
// is that of the first entry of the type. The answers are patched in the
// order of the table.
// clang-format off
constexpr FaultKind kFaultKinds[] = {
    // key          type                    parse            merge            before            answer       after            listed
    {"errno",       FaultType::kErrno,      ParseErrnoFault, MergeErrno,      nullptr,          nullptr,     nullptr,         "errno="},
    {"host_status", FaultType::kHostStatus, ParseHostStatus, MergeHostStatus, nullptr,          nullptr,     nullptr,         "host_status="},
    {"check",       FaultType::kCheck,      ParseCheck,      MergeCheck,      nullptr,          CheckAnswer, nullptr,         "check="},
    {"sense",       FaultType::kCheck,      ParseSense,      MergeCheck,      nullptr,          nullptr,     nullptr,         "sense="},
    {"tag",         FaultType::kTag,        ParseTagFault,   MergeTag,        nullptr,          nullptr,     TagAfter,        "tag="},
    {"status_size", FaultType::kStatusSize, ParseStatusSize, MergeStatusSize, nullptr,          nullptr,     StatusSizeAfter, "status_size="},
    {"short",       FaultType::kShort,      ParseNumber,     MergeShort,      nullptr,          nullptr,     ShortAfter,      "short="},
    {"delay",       FaultType::kDelay,      ParseNumber,     MergeDelay,      nullptr,          nullptr,     nullptr,         "delay="},
    {"busy",        FaultType::kBusy,       ParseNumber,     MergeBusy,       BusyBefore,       nullptr,     nullptr,         "busy="},
    {"stale_lock",  FaultType::kStaleLock,  ParseStaleLock,  MergeStaleLock,  StaleLockBefore,  nullptr,     nullptr,         "stale_lock"},
    {"refuse_lock", FaultType::kRefuseLock, ParseNumber,     MergeRefuseLock, RefuseLockBefore, nullptr,     nullptr,         "refuse_lock="},
    {"unplug",      FaultType::kUnplug,     ParseUnplug,     MergeUnplug,     nullptr,          nullptr,     nullptr,         "unplug="},
    {"status",      FaultType::kStatus,     ParseStatusFault, MergeStatus,    nullptr,          StatusAnswer, nullptr,        "status="},
    {"flip",        FaultType::kFlip,       ParseNumber,     MergeFlip,       nullptr,          nullptr,     FlipAfter,       "flip="},
};
// clang-format on

const FaultKind* FindFaultKind(const std::string& key) {
    // Looks a word up exactly. Null is a normal result here: ParseFaultTokens takes it to mean
    // that the word is a setting and not a fault.
    for (const FaultKind& k : kFaultKinds) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

const FaultKind* FindFaultKind(FaultType type) {
    // Returns the first row of the type, which decides both the name shown and the merge used.
    for (const FaultKind& k : kFaultKinds) {
        if (k.type == type) return &k;
    }
    return nullptr;
}

// Built from the table, so a new fault kind shows up in the error message without a change here.
std::string ListedFaultKinds() {
    std::string list;
    for (const FaultKind& k : kFaultKinds) {
        list += (list.empty() ? "" : ", ") + std::string(k.listed);
    }
    return list;
}

// The words of a fault line that are not a fault: trigger, name, switch,
// and the settings of an unplug.
struct LineState {
    // These flags record that a word was written, as the fault it belongs to may come later on the
    // line: "in_flight unplug=500" is as good as the other order. ParseFaultTokens checks them
    // after the last word.
    bool have_return = false;
    bool have_in_flight = false;
    bool have_executed = false;
};

bool ParseFaultSetting(const Token& t, FaultSpec* f, LineState* line, std::string* error) {
    const std::string& k = t.key;
    if (k == "return_as") {
        if (!t.has_value || !ParseSg(t.value, &f->return_as)) {
            *error = Need(t, "an sg index (sgN)");
            return false;
        }
        line->have_return = true;
    } else if (k == "in_flight") {
        f->in_flight = true;
        line->have_in_flight = true;
    } else if (k == "executed") {
        f->executed = true;
        line->have_executed = true;
    } else if (k == "on") {
        if (!t.has_value) {
            *error = Need(t, "command kinds");
            return false;
        }
        return ParseKinds(t.value, &f->trigger.kinds, error);
    } else if (k == "after") {
        return NeedNumber(t, &f->trigger.after, error);
    } else if (k == "count") {
        return NeedNumber(t, &f->trigger.count, error);
    } else if (k == "every") {
        // Zero is refused because OnCommand divides by this number to get a remainder.
        if (!NeedNumber(t, &f->trigger.every, error)) return false;
        if (f->trigger.every == 0) {
            *error = Need(t, "a number of 1 or more");
            return false;
        }
    } else if (k == "always") {
        // Sets the three numbers to fire on every match: nothing skipped, no limit, each one.
        // Words apply from left to right, so "always count=2" stops after two and "count=2 always"
        // does not stop.
        f->trigger.after = 0;
        f->trigger.count = 0;
        f->trigger.every = 1;
    } else if (k == "name") {
        if (!t.has_value || t.value.empty()) {
            *error = Need(t, "a name");
            return false;
        }
        f->name = t.value;
    } else if (k == "disabled") {
        f->enabled = false;
    } else {
        *error = "unknown fault setting '" + k + "'";
        return false;
    }
    return true;
}

bool ParseFaultTokens(const std::vector<Token>& tokens, FaultSpec* f, std::string* error) {
    // The first word names the device and must be bare. "sg3=1" is refused although its key alone
    // would parse.
    if (tokens.empty() || tokens[0].has_value || !ParseSg(tokens[0].key, &f->sg)) {
        *error = "a fault line starts with the sg index of its device (sgN)";
        return false;
    }
    bool have_type = false;
    LineState line;
    for (size_t i = 1; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        // Fault words are looked up before settings, so a word in kFaultKinds could not serve as a
        // setting too.
        const FaultKind* kind = FindFaultKind(t.key);
        if (kind == nullptr) {
            if (!ParseFaultSetting(t, f, &line, error)) return false;
            continue;
        }
        // One fault per line keeps each with its own trigger and counters. "check=" and "sense="
        // together are refused as well, though they share a type. The message is made before the
        // type is overwritten, so it names the earlier fault.
        if (have_type) {
            *error = "more than one fault on one line ('" + t.key + "' after '" +
                     FaultTypeName(f->type) + "')";
            return false;
        }
        have_type = true;
        f->type = kind->type;
        if (!kind->parse(t, f, error)) return false;
    }
    if (!have_type) {
        *error = "the fault line names no fault (" + ListedFaultKinds() + ")";
        return false;
    }
    // Checked after the loop because only then is the type known whatever the order of the words.
    if ((line.have_return || line.have_in_flight) && f->type != FaultType::kUnplug) {
        *error = std::string("'") + (line.have_return ? "return_as" : "in_flight") +
                 "' belongs to an unplug fault";
        return false;
    }
    if (line.have_executed && f->type != FaultType::kErrno) {
        *error = "'executed' belongs to an errno fault";
        return false;
    }
    return true;
}

}  // namespace

const char* FaultTypeName(FaultType type) {
    // The text belongs to the table and lives as long as the program, so callers need not copy or
    // free it.
    const FaultKind* k = FindFaultKind(type);
    return k != nullptr ? k->key : "?";
}

// Changes `config` in place, word by word, so the settings it already holds are the starting
// point. When a word fails, those before it have been applied; a caller that must keep the old
// state on error works on a copy.
bool ParseDeviceSettings(const std::string& settings, DeviceConfig* config, std::string* error) {
    std::vector<Token> tokens;
    if (!Tokenize(settings, &tokens, error)) return false;
    for (const Token& t : tokens) {
        if (!ApplyDeviceToken(t, config, error)) return false;
    }
    return true;
}

bool ParseFault(const std::string& line, FaultSpec* out, std::string* error) {
    std::vector<Token> tokens;
    if (!Tokenize(line, &tokens, error)) return false;
    // Parsed into a local fault, so `out` is untouched unless the whole line is good. The line
    // starts with sgN here, without the word "fault" that a scenario has in front.
    FaultSpec f;
    if (!ParseFaultTokens(tokens, &f, error)) return false;
    *out = f;
    return true;
}

namespace {

// "2.5", "0.25", "4": seconds with up to six decimals, as microseconds.
bool ParseSeconds(const std::string& text, uint64_t* us) {
    size_t dot = text.find('.');
    // Without a dot the whole text is the whole part. "2.5" gives "2" and "5", and padding to six
    // digits makes that 500000, so the result is 2500000. No floating point is involved, so
    // decimals are exact.
    std::string whole = text.substr(0, dot);
    std::string part = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Both sides of a dot need digits, so ".5" and "2." are refused; a seventh decimal would be
    // finer than a microsecond.
    if (whole.empty() || part.size() > 6 || (dot != std::string::npos && part.empty())) {
        return false;
    }
    for (char c : whole + part) {
        if (c < '0' || c > '9') return false;
    }
    // Seven digits of seconds times a million stay far below 2^64, so the sum below cannot
    // overflow.
    if (whole.size() > 7) return false;
    while (part.size() < 6) part += '0';
    *us = strtoull(whole.c_str(), nullptr, 10) * 1000000ull + strtoull(part.c_str(), nullptr, 10);
    return true;
}

// The words after "at": SECONDS VERB sgN [settings...].
bool ParseTimedTokens(const std::vector<Token>& tokens, TimedEvent* e, std::string* error) {
    const char kForm[] =
        "an 'at' line is 'at SECONDS plug|unplug|set sgN ...', such as 'at 2.5 plug sg3'";
    // The three leading words are bare, so their text is in the key. The number of words is tested
    // first, as the tests after it index into the vector.
    if (tokens.size() < 3 || tokens[0].has_value || tokens[1].has_value || tokens[2].has_value ||
        !ParseSeconds(tokens[0].key, &e->at_us)) {
        *error = kForm;
        return false;
    }
    if (!ParseSg(tokens[2].key, &e->sg)) {
        *error = "an 'at' line needs an sg index (sgN, N from 0 to 99999) after its verb";
        return false;
    }
    const std::string& verb = tokens[1].key;
    if (verb == "plug") {
        e->kind = TimedEvent::kPlug;
        // The device gets its index before its settings are applied, since the default path and
        // serial are derived from it.
        e->device.sg = e->sg;
        for (size_t i = 3; i < tokens.size(); ++i) {
            if (!ApplyDeviceToken(tokens[i], &e->device, error)) return false;
        }
        return true;
    }
    if (verb == "unplug") {
        e->kind = TimedEvent::kUnplug;
        for (size_t i = 3; i < tokens.size(); ++i) {
            const Token& t = tokens[i];
            uint64_t ms = 0;
            // The bound of 2^40 milliseconds keeps the cast to a signed number positive, as a
            // negative back_ms stands for a device that does not come back.
            if (t.key == "back" && t.has_value && ParseU64(t.value, &ms) && ms < (1ull << 40)) {
                e->back_ms = static_cast<int64_t>(ms);
            } else if (t.key == "return_as" && t.has_value && ParseSg(t.value, &e->return_as)) {
            } else {
                *error = "unplug takes back=MS (when it comes back) and return_as=sgN, not '" +
                         t.key + "'";
                return false;
            }
        }
        // Checked after the loop so that the two words may come in either order.
        if (e->return_as >= 0 && e->back_ms < 0) {
            *error = "return_as needs back=MS, the time until the device comes back";
            return false;
        }
        return true;
    }
    if (verb == "set") {
        e->kind = TimedEvent::kSet;
        // A scratch device that takes the settings only to find errors while the text is being
        // parsed. The event keeps the words themselves, not the result, so a set changes just what
        // it names.
        DeviceConfig check;
        for (size_t i = 3; i < tokens.size(); ++i) {
            const Token& t = tokens[i];
            if (!ApplyDeviceToken(t, &check, error)) return false;
            // Rebuilds the words as one line that Tokenize can read. Values are quoted so that
            // blanks and '#' in them do not split or end it: node_mode=0660 is kept as
            // node_mode="0660", and a bare switch stays bare.
            e->settings += (e->settings.empty() ? "" : " ") + t.key;
            if (t.has_value) e->settings += "=\"" + t.value + "\"";
        }
        if (e->settings.empty()) {
            *error = "set needs device settings, such as node_mode=0660";
            return false;
        }
        return true;
    }
    *error = kForm;
    return false;
}

}  // namespace

bool ParseScenario(const std::string& text, const std::string& source, Scenario* out,
                   std::string* error) {
    // Everything is collected in a local scenario and copied out at the end, so `out` keeps its
    // old content when a line fails. The first bad line ends the parse.
    Scenario sc;
    // The sg indexes defined so far by device lines and plug lines. Fault, unplug and set lines
    // look here, so a definition has to stand above its use in the text, whatever the times of the
    // events.
    std::set<int> seen;
    size_t pos = 0;
    int lineno = 0;
    // Captures by reference, so the message carries the number of the line being read at the
    // moment of the failure. It returns false to allow "return fail(...)".
    auto fail = [&](const std::string& problem) {
        *error = source + ":" + std::to_string(lineno) + ": " + problem;
        return false;
    };
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        ++lineno;
        // Moving past the end after the last line stops the loop. A text that ends in a newline
        // gives one more empty line, which is skipped like any other.
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        std::vector<Token> tokens;
        std::string problem;
        if (!Tokenize(line, &tokens, &problem)) return fail(problem);
        if (tokens.empty()) continue;
        // A copy, because erasing the first word moves the others down and a reference would then
        // show the second word.
        const Token head = tokens[0];
        tokens.erase(tokens.begin());
        if (head.has_value) return fail("a line starts with 'device', 'fault', 'at' or 'host'");
        if (head.key == "device") {
            DeviceConfig d;
            if (tokens.empty() || tokens[0].has_value || !ParseSg(tokens[0].key, &d.sg)) {
                return fail("a device line needs an sg index (sgN, N from 0 to 99999)");
            }
            // The insertion is the duplicate test, so a second device line for one index fails
            // even if it is identical.
            if (!seen.insert(d.sg).second) {
                return fail("sg" + std::to_string(d.sg) + " is already defined");
            }
            for (size_t i = 1; i < tokens.size(); ++i) {
                if (!ApplyDeviceToken(tokens[i], &d, &problem)) return fail(problem);
            }
            // Compared by effective path and after all settings are in: with sg0 on its default
            // 1-1, "device sg5 usb_path=1-1" is refused.
            for (const DeviceConfig& other : sc.devices) {
                if (UsbPath(other) == UsbPath(d)) {
                    return fail("usb_path " + UsbPath(d) + " is taken by sg" +
                                std::to_string(other.sg));
                }
            }
            sc.devices.push_back(d);
        } else if (head.key == "fault") {
            FaultSpec f;
            if (!ParseFaultTokens(tokens, &f, &problem)) return fail(problem);
            if (seen.count(f.sg) == 0) {
                return fail("fault for sg" + std::to_string(f.sg) +
                            ", which no earlier device line defines");
            }
            sc.faults.push_back(f);
        } else if (head.key == "at") {
            TimedEvent e;
            if (!ParseTimedTokens(tokens, &e, &problem)) return fail(problem);
            if (e.kind == TimedEvent::kPlug) {
                // A plugged device must have a path that no device line and no earlier plug line
                // uses. Times and unplug lines are not considered, so a path is taken for the
                // whole scenario.
                for (const DeviceConfig& other : sc.devices) {
                    if (UsbPath(other) == UsbPath(e.device)) {
                        return fail("usb_path " + UsbPath(e.device) + " is taken by sg" +
                                    std::to_string(other.sg));
                    }
                }
                for (const TimedEvent& other : sc.timeline) {
                    if (other.kind == TimedEvent::kPlug &&
                        UsbPath(other.device) == UsbPath(e.device)) {
                        return fail("usb_path " + UsbPath(e.device) +
                                    " is taken by the device plugged in as sg" +
                                    std::to_string(other.sg));
                    }
                }
                // From this line on faults, unplug and set lines may name the index. The result is
                // ignored, so plugging an index that is already defined is accepted here.
                seen.insert(e.sg);
            } else if (seen.count(e.sg) == 0) {
                return fail("'at' line for sg" + std::to_string(e.sg) +
                            ", which no earlier device or plug line defines");
            }
            sc.timeline.push_back(e);
        } else if (head.key == "host") {
            for (const Token& t : tokens) {
                // A bare "udev" counts as on. With several words on the line the last one holds.
                bool on = true;
                if (t.key != "udev" || !ParseBool(t, &on)) {
                    return fail("a host line takes udev=0 or udev=1, not '" + t.key + "'");
                }
                sc.udev_running = on;
            }
        } else {
            return fail("unknown keyword '" + head.key + "' (expected device, fault, at or host)");
        }
    }
    *out = sc;
    return true;
}

// Builds sense data in the fixed format of SCSI: 18 bytes, the response code 0x70 for a current
// error, the key in byte 2, ASC in byte 12 and ASCQ in byte 13. For 5/24/00 these are 05, 24 and
// 00, and the rest stays zero.
std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = key & 0x0F;
    // The additional length counts the bytes after byte 7: 18 - 8 = 10. A reader that trusts it
    // would miss ASC and ASCQ if it were 0.
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

void FaultEngine::Add(const FaultSpec& spec) {
    // Both counters start at zero, so a fault added while commands are running counts from its own
    // arrival. The order of adding is the order of merging.
    faults_.push_back(Entry{spec, 0, 0});
}

void FaultEngine::Clear() {
    faults_.clear();
}

// Switches all faults of that name and returns false when there is none. The counters are kept, so
// a fault that has used up its count does not fire again after being switched off and on.
bool FaultEngine::Enable(const std::string& name, bool on) {
    bool found = false;
    for (Entry& e : faults_) {
        if (e.spec.name == name) {
            e.spec.enabled = on;
            found = true;
        }
    }
    return found;
}

FaultAction FaultEngine::OnCommand(CommandKind kind) {
    FaultAction a;
    for (Entry& e : faults_) {
        const FaultSpec& f = e.spec;
        // A disabled fault does not count commands either: "after" continues from where it stood
        // when the fault is enabled again.
        if (!f.enabled || !f.trigger.Matches(kind)) continue;
        uint64_t n = ++e.matched;
        if (n <= f.trigger.after) continue;
        // With after=2, every=3 and count=2 the 3rd and 6th matching commands fire: (3-2-1) % 3
        // and (6-2-1) % 3 are 0. The 9th would be next but is stopped by the count.
        if ((n - f.trigger.after - 1) % f.trigger.every != 0) continue;
        // A count of 0 means no limit. Matches go on being counted after the limit is reached.
        if (f.trigger.count != 0 && e.fired >= f.trigger.count) continue;
        ++e.fired;
        // One bit per fault type, set even when the merge drops the fault in favour of an earlier
        // one.
        a.fired |= 1u << static_cast<unsigned>(f.type);
        if (const FaultKind* k = FindFaultKind(f.type)) k->merge(f, &a);
    }
    return a;
}

Response ExecuteUnderFaults(const FaultAction& action, CommandKind kind, Firmware* firmware,
                            const Command& cmd) {
    Response r;
    for (const FaultKind& k : kFaultKinds) {
        // An answering fault ends the command before the firmware sees it, and device state from a
        // busy or lock fault that fired with it is not set either. If check and status both fired,
        // check answers, as its row comes first.
        if (k.answer != nullptr && k.answer(action, &r)) return r;
    }
    // State first, then the command, then the patches: the command has to meet the busy or locked
    // device, and the patches need its answer.
    ApplyBeforeExecute(action, firmware, cmd.now_us);
    r = firmware->Execute(cmd);
    ApplyAfterExecute(action, kind, cmd.dir, cmd.data_in, &r);
    return r;
}

// The caller passes the time in so that a busy period is measured on the clock the command itself
// carries.
void ApplyBeforeExecute(const FaultAction& action, Firmware* firmware, uint64_t now_us) {
    for (const FaultKind& k : kFaultKinds) {
        if (k.before != nullptr) k.before(action, firmware, now_us);
    }
}

void ApplyAfterExecute(const FaultAction& action, CommandKind kind, Direction dir, uint8_t* data_in,
                       Response* response) {
    // Hides the buffer when data does not come from the device, so the tag, size and flip patches
    // cannot change what the host is sending. The short fault needs no buffer and still limits the
    // delivered count.
    uint8_t* in = dir == Direction::kFromDevice ? data_in : nullptr;
    // Goes by table order: the tag and size patches see the full answer, then the short fault cuts
    // it, then the flip looks at what is left.
    for (const FaultKind& k : kFaultKinds) {
        if (k.after != nullptr) k.after(action, kind, in, response);
    }
}

}  // namespace tqsim
