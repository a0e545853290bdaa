// SPDX-License-Identifier: MIT
// The mass-storage side of the device: what standard tools and the kernel's
// disk driver send to a USB disk, answered from a small RAM disk. Faults in
// these commands are the host's business and are not counted as vendor
// protocol violations.
#include <cstring>
#include <string>

#include "firmware.h"
#include "firmware_state.h"

namespace tqsim {

using detail::Be16;
using detail::Be32;
using detail::PutBe16;
using detail::PutBe32;

namespace {

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kPreventAllow = 0x1E;
constexpr uint8_t kReadFormatCapacities = 0x23;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kServiceActionIn16 = 0x9E;
constexpr uint8_t kReadCapacity16 = 0x10;  // service action of 0x9E

constexpr uint8_t kPageCaching = 0x08;
constexpr uint8_t kPageAll = 0x3F;

// Length of a command block by its group code (bits 7..5 of the opcode).
size_t BlockLength(uint8_t op) {
    switch (op >> 5) {
        case 0:
            return 6;
        case 1:
        case 2:
            return 10;
        case 4:
            return 16;
        case 5:
            return 12;
        default:
            return 6;
    }
}

void PutText(uint8_t* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

// Mode pages after the header for page code `page`. Returns the byte count,
// or 0 for a page the device does not have. Only the caching page exists:
// write cache off, read cache on, nothing changeable, so current, default,
// saved and changeable values all read the same.
size_t ModePages(uint8_t page, uint8_t* out) {
    if (page != kPageCaching && page != kPageAll) return 0;
    std::memset(out, 0, 20);
    out[0] = kPageCaching;
    out[1] = 0x12;  // page length 18
    return 20;
}

// Places min(n, allocation, host length) bytes of `src` in the host's
// buffer; the allocation length is the command's own limit.
Response Deliver(const Command& cmd, const uint8_t* src, size_t n, size_t allocation) {
    if (n > allocation) n = allocation;
    if (n > cmd.length) n = cmd.length;
    if (n > 0) std::memcpy(cmd.data_in, src, n);
    Response r;
    r.delivered = static_cast<uint32_t>(n);
    return r;
}

// Standard INQUIRY data.
size_t StandardInquiry(const Identity& id, uint8_t* data) {
    data[0] = 0x00;  // direct-access block device
    data[1] = 0x80;  // removable medium
    data[2] = 0x04;  // SPC-2
    data[3] = 0x02;  // response data format 2
    data[4] = 36 - 5;
    PutText(data + 8, 8, id.vendor);
    PutText(data + 16, 16, id.product);
    PutText(data + 32, 4, id.revision);
    return 36;
}

// A vital product data page, or 0 for one the device does not have.
size_t VpdPage(const Identity& id, uint8_t page, uint8_t* data) {
    if (page == 0x00) {
        const uint8_t pages[] = {0x00, 0x80, 0x83};
        data[1] = 0x00;
        data[3] = sizeof(pages);
        std::memcpy(data + 4, pages, sizeof(pages));
        return 4 + sizeof(pages);
    }
    if (page == 0x80) {
        const size_t len = id.serial.size() < 60 ? id.serial.size() : 60;
        data[1] = 0x80;
        data[3] = static_cast<uint8_t>(len);
        std::memcpy(data + 4, id.serial.data(), len);
        return 4 + len;
    }
    if (page == 0x83) {
        // One designator: T10 vendor identification, the vendor field
        // followed by the serial number, in ASCII.
        const size_t serial = id.serial.size() < 40 ? id.serial.size() : 40;
        uint8_t* d = data + 4;
        d[0] = 0x02;  // code set ASCII
        d[1] = 0x01;  // association: logical unit; type: T10 vendor id
        d[3] = static_cast<uint8_t>(8 + serial);
        PutText(d + 4, 8, id.vendor);
        std::memcpy(d + 12, id.serial.data(), serial);
        data[1] = 0x83;
        data[3] = static_cast<uint8_t>(4 + 8 + serial);
        return 4 + 4 + 8 + serial;
    }
    return 0;
}

using S = Firmware::State;

// The mass-storage commands the device answers, one handler each.
struct StorageCommand {
    uint8_t op;
    Response (Firmware::State::*handler)(const Command&);
};

constexpr StorageCommand kStorageCommands[] = {
    {kTestUnitReady, &S::NoData},
    {kRequestSense, &S::RequestSense},
    {kInquiry, &S::Inquiry},
    {kModeSense6, &S::ModeSense},
    {kStartStopUnit, &S::NoData},
    {kPreventAllow, &S::NoData},
    {kReadFormatCapacities, &S::ReadFormatCapacities},
    {kReadCapacity10, &S::ReadCapacity10},
    {kRead10, &S::ReadWrite10},
    {kWrite10, &S::ReadWrite10},
    {kSynchronizeCache10, &S::NoData},
    {kModeSense10, &S::ModeSense},
    {kServiceActionIn16, &S::ServiceActionIn16},
};

const StorageCommand* FindStorage(uint8_t op) {
    for (const StorageCommand& c : kStorageCommands) {
        if (c.op == op) return &c;
    }
    return nullptr;
}

}  // namespace

bool Firmware::State::IsStorage(uint8_t op) {
    return FindStorage(op) != nullptr;
}

Response Firmware::State::Storage(const Command& cmd) {
    const uint8_t op = cmd.cdb[0];
    const StorageCommand* c = FindStorage(op);
    if (c == nullptr) return Check(kSenseIllegalRequest, kAscInvalidOpcode, 0);
    if (cmd.cdb_len < BlockLength(op)) return Check(kSenseIllegalRequest, kAscInvalidFieldInCdb, 0);
    const Direction wanted = op == kWrite10 ? Direction::kToDevice : Direction::kFromDevice;
    if (cmd.length > 0 && cmd.dir != wanted) {
        return Check(kSenseIllegalRequest, kAscInvalidFieldInCdb, 0);
    }
    return (this->*(c->handler))(cmd);
}

Response Firmware::State::NoData(const Command&) {
    return Response();
}

Response Firmware::State::RequestSense(const Command& cmd) {
    uint8_t sense[18] = {};
    if (sense_pending) {
        std::memcpy(sense, last_sense, sizeof(sense));
    } else {
        sense[0] = 0x70;
        sense[7] = 10;  // NO SENSE
    }
    sense_pending = false;
    return Deliver(cmd, sense, sizeof(sense), cmd.cdb[4]);
}

Response Firmware::State::Inquiry(const Command& cmd) {
    const bool evpd = (cmd.cdb[1] & 0x01) != 0;
    const uint8_t page = cmd.cdb[2];
    uint8_t data[96] = {};
    size_t n = 0;
    if (!evpd) {
        n = page == 0 ? StandardInquiry(identity, data) : 0;
    } else {
        n = VpdPage(identity, page, data);
    }
    if (n == 0) return Check(kSenseIllegalRequest, kAscInvalidFieldInCdb, 0);
    return Deliver(cmd, data, n, Be16(cmd.cdb + 3));
}

Response Firmware::State::ModeSense(const Command& cmd) {
    const uint8_t* cdb = cmd.cdb;
    const bool ten = cdb[0] == kModeSense10;
    const uint8_t page = cdb[2] & 0x3F;
    const uint8_t subpage = cdb[3];
    const size_t allocation = ten ? Be16(cdb + 7) : cdb[4];
    if (subpage != 0x00 && subpage != 0xFF) {
        return Check(kSenseIllegalRequest, kAscInvalidFieldInCdb, 0);
    }
    uint8_t data[64] = {};
    const size_t header = ten ? 8 : 4;
    const size_t pages = ModePages(page, data + header);
    if (pages == 0) return Check(kSenseIllegalRequest, kAscInvalidFieldInCdb, 0);
    const size_t total = header + pages;
    // Medium type 0, device-specific 0 (write protect off), no block
    // descriptors.
    if (ten) {
        PutBe16(data, static_cast<uint32_t>(total - 2));
    } else {
        data[0] = static_cast<uint8_t>(total - 1);
    }
    return Deliver(cmd, data, total, allocation);
}

Response Firmware::State::ReadFormatCapacities(const Command& cmd) {
    const uint64_t block_size = identity.block_size;
    uint8_t data[12] = {};
    data[3] = 8;  // capacity list length
    PutBe32(data + 4, identity.disk_blocks);
    data[8] = 0x02;  // formatted medium
    data[9] = static_cast<uint8_t>(block_size >> 16);
    data[10] = static_cast<uint8_t>(block_size >> 8);
    data[11] = static_cast<uint8_t>(block_size);
    return Deliver(cmd, data, sizeof(data), Be16(cmd.cdb + 7));
}

Response Firmware::State::ReadCapacity10(const Command& cmd) {
    const uint64_t blocks = identity.disk_blocks;
    uint8_t data[8];
    PutBe32(data, blocks > 0 ? static_cast<uint32_t>(blocks - 1) : 0);
    PutBe32(data + 4, identity.block_size);
    return Deliver(cmd, data, sizeof(data), sizeof(data));
}

Response Firmware::State::ServiceActionIn16(const Command& cmd) {
    if ((cmd.cdb[1] & 0x1F) != kReadCapacity16) {
        return Check(kSenseIllegalRequest, kAscInvalidFieldInCdb, 0);
    }
    const uint64_t blocks = identity.disk_blocks;
    uint8_t data[32] = {};
    const uint64_t last = blocks > 0 ? blocks - 1 : 0;
    PutBe32(data, static_cast<uint32_t>(last >> 32));
    PutBe32(data + 4, static_cast<uint32_t>(last));
    PutBe32(data + 8, identity.block_size);
    return Deliver(cmd, data, sizeof(data), Be32(cmd.cdb + 10));
}

Response Firmware::State::ReadWrite10(const Command& cmd) {
    const uint64_t block_size = identity.block_size;
    const uint64_t lba = Be32(cmd.cdb + 2);
    const uint64_t count = Be16(cmd.cdb + 7);
    if (lba + count > identity.disk_blocks) {
        return Check(kSenseIllegalRequest, kAscLbaOutOfRange, 0);
    }
    uint64_t n = count * block_size;
    if (n > cmd.length) n = cmd.length;
    if (n > 0) {
        if (cmd.cdb[0] == kWrite10) {
            disk.Write(lba * block_size, static_cast<size_t>(n), cmd.data_out);
        } else {
            disk.Read(lba * block_size, static_cast<size_t>(n), cmd.data_in);
        }
    }
    Response r;
    r.delivered = static_cast<uint32_t>(n);
    return r;
}

}  // namespace tqsim
