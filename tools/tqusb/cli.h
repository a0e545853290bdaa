// SPDX-License-Identifier: MIT
// Pieces of the tqusb command that need no device: strict number and hex
// parsing, the exit status table, hex dumps, JSON text and byte formatting.
// Kept apart from main.cpp so that the unit tests can reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tqcli {

// Exit status of the tool. The numbers are documented in tqusb(1) and in
// `tqusb --help`; scripts depend on them, so they never change meaning.
enum Exit : int {
    kExitOk = 0,
    kExitDeviceFailed = 1,  // the device answered, but the operation failed
    kExitUsage = 2,         // bad command line or bad input data
    kExitNoDevice = 3,      // no supported device, or -d names none
    kExitPermission = 4,    // a device node could not be opened: access denied
    kExitLinkLost = 5,      // the device stopped answering
    kExitBusy = 6,        // the device's service, or its node (O_EXCL), is held by another process
    kExitLocalFile = 7,   // an output file or the trace configuration could not be written
    kExitSomeFailed = 8,  // a command on several devices failed on some of them
};

// A short token for each exit status, used by --json ("usage", "no-device", ...).
const char* ExitKindName(int status);

// Strict numbers: decimal (no leading zero unless the number is 0) or 0x
// hexadecimal, nothing else around them. On failure `why` says what is wrong.
bool ParseU32(const std::string& text, uint32_t* value, std::string* why);
// A length: as ParseU32, optionally followed by K (x 1024) or M (x 1048576).
bool ParseLength(const std::string& text, uint32_t* value, std::string* why);
// Byte-sized numbers (vendor command codes): 0 to 255.
bool ParseU8(const std::string& text, uint8_t* value, std::string* why);

// Hex bytes from the command line: every argument is a run of hex digit
// pairs, optionally separated by ':' ("de:ad", "dead", "DE AD" as two
// arguments). An odd digit count or any other character is refused.
bool ParseHexBytes(const std::vector<std::string>& args, std::vector<uint8_t>* out,
                   std::string* why);

// True when [address, address + length) stays inside the 32-bit address space.
bool FitsAddressSpace(uint32_t address, uint32_t length);

// Hex dump lines as `hexdump -C` prints them, with `base` as the address of
// the first byte: "00001000  48 65 6c 6c 6f 00 ...  |Hello.|". `base` is a
// 64-bit value so that the last line of the address space prints correctly.
std::string HexDump(const uint8_t* data, size_t length, uint64_t base);

// The same dump for data that arrives in pieces, with the lines kept whole
// across pieces. As in `hexdump -C`, a run of whole lines equal to the line
// before shows as one line "*"; the last line is always shown, so that the
// dump says where it ends.
class HexDumper {
  public:
    explicit HexDumper(uint64_t base) : base_(base) {}
    // The text of the lines that are complete now.
    std::string Feed(const uint8_t* data, size_t length);
    // The rest: a partial last line, or the last line of a run of equal ones.
    std::string Finish();

  private:
    std::string Line(const uint8_t* line, size_t n);

    uint64_t base_;  // address of pending_[0]
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> previous_;  // the last whole line, shown or not
    bool squeezing_ = false;
    bool have_hidden_ = false;  // the last whole line was not shown
};

// Lower-case hex with no separators, for JSON.
std::string HexString(const uint8_t* data, size_t length);
// "0x0000abcd"
std::string Hex32(uint32_t value);
// A JSON string literal with the quotes.
std::string JsonQuote(const std::string& text);

// Text from a device (USB strings, sysfs) made safe for a terminal: a
// control character, and every byte sequence that is not UTF-8, becomes
// "?", so that no escape sequence of a device reaches the terminal.
std::string TerminalText(const std::string& text);
// The columns a terminal gives UTF-8 text: 2 for a wide character (CJK,
// emoji), 0 for a combining mark, 1 for everything else (an ill-formed
// byte counts 1, as its replacement shows).
size_t DisplayWidth(const std::string& text);
// A size for people: "512 B", "1.5 KiB", "32.0 MiB".
std::string HumanBytes(double bytes);

}  // namespace tqcli
