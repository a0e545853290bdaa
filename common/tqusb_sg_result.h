// SPDX-License-Identifier: MIT
// One judgement of how an SG_IO request ended, for the library's transport
// and probe and for the tool (`raw`, its probe and -vv), in the spirit of
// sg3_utils' get_scsi_pt_result_category: every outcome falls into one
// category, so that nothing that is not a success can read as one.
// Header only; nothing here is exported.
#pragma once

namespace tqhost {

enum SgCategory {
    kSgGood,       // the driver carried the request out; GOOD status, no host or driver error
    kSgStatus,     // another SCSI status, without sense (BUSY, RESERVATION CONFLICT, ...)
    kSgSense,      // CHECK CONDITION or COMMAND TERMINATED, or the driver reports sense
    kSgTransport,  // the host adapter or the driver reports an error (host_status, driver byte)
    kSgOsError,    // the ioctl failed: the driver did not carry the request out
};

constexpr unsigned kDriverByteMask = 0x0F;  // of driver_status; the bits above are suggestions
constexpr unsigned kDriverSense = 0x08;     // DRIVER_SENSE
constexpr unsigned kStatusCheckCondition = 0x02;
constexpr unsigned kStatusCommandTerminated = 0x22;

// The category of a request: bCompleted is whether the ioctl succeeded; the
// rest are the sg_io_hdr fields it filled. Unlike sg3_utils, every bit of
// the status byte counts, and masked_status too: a nonzero status byte is
// not GOOD.
inline SgCategory SgCategoryOf(bool bCompleted, unsigned nStatus, unsigned nMasked, unsigned nHost,
                               unsigned nDriver) {
    const unsigned nDriverByte = nDriver & kDriverByteMask;
    const unsigned nScsi = nStatus & 0x7Eu;
    SgCategory eCategory = kSgGood;
    if (!bCompleted) {
        eCategory = kSgOsError;
    } else if (nHost != 0 || (nDriverByte != 0 && nDriverByte != kDriverSense)) {
        eCategory = kSgTransport;
    } else if (nDriverByte == kDriverSense || nScsi == kStatusCheckCondition ||
               nScsi == kStatusCommandTerminated) {
        eCategory = kSgSense;
    } else if (nStatus != 0 || nMasked != 0) {
        eCategory = kSgStatus;
    }
    return eCategory;
}

// Whether a data phase of nLength bytes moved whole: the driver's resid is
// apart from the category, as in sg3_utils; a caller that needs every byte
// asks for both.
inline bool SgMovedAll(unsigned nLength, int nResid) {
    return nLength == 0 || nResid == 0;
}

// "good", "status", "sense", "transport", "OS error".
inline const char* SgCategoryName(SgCategory eCategory) {
    static const char* const kNames[] = {"good", "status", "sense", "transport", "OS error"};
    return kNames[eCategory];
}

}  // namespace tqhost
