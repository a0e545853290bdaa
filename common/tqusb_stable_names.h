/* SPDX-License-Identifier: MIT */
/*
 * The stable names of a supported device, which survive a replug to
 * another sg index: /dev/tqusb/by-serial/SERIAL and /dev/tqusb/by-path/
 * USBPATH, links to its /dev/sgN that udev makes with tqusb's rule. The
 * rule takes both names from tqusb-probe, the simulator makes the same
 * links, and the tool turns a serial into a part of a file name ({serial})
 * the same way: so every program of a host writes a name alike.
 *
 * Header only, C and C++, not installed; nothing here allocates.
 */
#ifndef TQUSB_STABLE_NAMES_H
#define TQUSB_STABLE_NAMES_H

#include <stddef.h>

#define TQUSB_LINK_DIR "/dev/tqusb"
#define TQUSB_BY_SERIAL_DIR "/dev/tqusb/by-serial"
#define TQUSB_BY_PATH_DIR "/dev/tqusb/by-path"

/* A USB string (a serial number) as one component of a path: every byte
 * other than a letter, a digit, '.', '_' and '-' becomes '_', and so does
 * a leading '.', so that no text makes a hidden name, "..", a slash or a
 * blank (udev splits link names at blanks). At most `size` - 1 bytes are
 * kept. An empty text gives an empty name. */
static inline void tqusb_name_part(const char* text, char* out, size_t size) {
    size_t n = 0;
    if (size == 0) return;
    for (; text[n] != '\0' && n + 1 < size; ++n) {
        char c = text[n];
        int keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   c == '_' || c == '-' || (c == '.' && n > 0);
        out[n] = keep ? c : '_';
    }
    out[n] = '\0';
}

#endif
