// SPDX-License-Identifier: MIT
// Internal state of the firmware model, shared by its source files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware.h"
#include "page_store.h"

namespace tqsim {

struct Firmware::State {
    Identity identity;
    uint8_t tag[4] = {};
    uint32_t status_size = kServiceStatusSize;
    uint32_t status_sequence = 0;  // bytes 4..7 of every _SERVICE_STATUS

    // Service lock. The holder may be 0 (an unknown sender), so "held" is
    // kept apart from the holder's id.
    bool lock_held = false;
    uint32_t lock_holder = 0;
    uint32_t refusals = 0;

    // Device work runs one piece after the other; work_until is the end of
    // the last piece started. forced_until comes from SetBusyUntil.
    uint64_t work_until = 0;
    uint64_t forced_until = 0;
    uint32_t get_us = 0;
    uint32_t set_us = 0;

    // CMD_PROC_NAME waiting for its CMD_PROC_ADDR.
    bool name_pending = false;
    uint32_t name_address = 0;

    // The last CMD_CALL, until its CMD_CALL_RESULT.
    bool call_pending = false;
    uint32_t call_address = 0;
    uint32_t call_length = 0;
    uint64_t call_end = 0;
    bool call_failed = false;
    std::vector<uint8_t> call_result;

    // The last CMD_VENDOR_GET_REQUEST, until its CMD_VENDOR_GET_FETCH.
    bool get_pending = false;
    uint8_t get_code = 0;
    uint32_t get_length = 0;
    uint64_t get_end = 0;

    std::vector<uint8_t> vendor[256];
    detail::PageStore memory;
    detail::PageStore disk;

    Counters counters;
    std::string last_violation;
    bool sense_pending = false;
    uint8_t last_sense[18] = {};

    uint64_t BusyUntil() const { return work_until > forced_until ? work_until : forced_until; }
    // Queues device work of `duration_us` behind the work already running
    // and returns the time at which it ends.
    uint64_t StartWork(uint64_t now_us, uint64_t duration_us) {
        const uint64_t start = work_until > now_us ? work_until : now_us;
        work_until = start + duration_us;
        return work_until;
    }

    // CHECK CONDITION with fixed-format sense, remembered for REQUEST SENSE.
    Response Check(uint8_t key, uint8_t asc, uint8_t ascq);
    // A host fault: CHECK CONDITION, ILLEGAL REQUEST, counted and described.
    Response Violation(uint8_t asc, std::string what);

    // Vendor commands (vendor.cpp): the table's checks, then the handler
    // of the command. IsVendor: the opcode is one of the table's.
    static bool IsVendor(uint8_t op);
    Response Vendor(const Command& cmd);
    Response Storage(const Command& cmd);

    // The fields of a vendor command block that passed the checks.
    struct Fields {
        CommandKind kind;
        uint32_t address;
        uint32_t length;
        const std::string& name;
    };
    Response Tag(const Command& cmd, const Fields& f);
    Response IsLock(const Command& cmd, const Fields& f);
    Response IsFinish(const Command& cmd, const Fields& f);
    Response Lock(const Command& cmd, const Fields& f);
    Response Unlock(const Command& cmd, const Fields& f);
    Response ProcName(const Command& cmd, const Fields& f);
    Response ProcAddr(const Command& cmd, const Fields& f);
    Response CallProc(const Command& cmd, const Fields& f);
    Response CallResult(const Command& cmd, const Fields& f);
    Response VendorGetRequest(const Command& cmd, const Fields& f);
    Response VendorGetFetch(const Command& cmd, const Fields& f);
    Response VendorSet(const Command& cmd, const Fields& f);
    Response Memory(const Command& cmd, const Fields& f);
    // A _SERVICE_STATUS reply with `answer` in bytes 8..11.
    Response StatusReply(const Command& cmd, uint8_t answer);

    // Mass-storage commands (storage.cpp), one handler each. IsStorage:
    // the opcode is one the device answers.
    static bool IsStorage(uint8_t op);
    Response NoData(const Command& cmd);
    Response RequestSense(const Command& cmd);
    Response Inquiry(const Command& cmd);
    Response ModeSense(const Command& cmd);
    Response ReadFormatCapacities(const Command& cmd);
    Response ReadCapacity10(const Command& cmd);
    Response ServiceActionIn16(const Command& cmd);
    Response ReadWrite10(const Command& cmd);
};

namespace detail {

inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t Be16(const uint8_t* p) {
    return (uint32_t{p[0]} << 8) | p[1];
}
inline void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void PutBe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// "0x1f" style text for violation descriptions.
std::string Hex(uint64_t value);

}  // namespace detail
}  // namespace tqsim
