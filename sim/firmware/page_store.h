// SPDX-License-Identifier: MIT
// Sparse byte store in pages of 4 KiB: the device memory and the RAM disk.
// Pages come into being on their first write; bytes never written read 0.
// A transfer costs one hash lookup and one memcpy per page it touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace tqsim {
namespace detail {

class PageStore {
  public:
    static constexpr unsigned kPageBits = 12;
    static constexpr uint64_t kPageSize = uint64_t{1} << kPageBits;

    void Read(uint64_t offset, size_t length, uint8_t* out) const {
        while (length > 0) {
            const uint64_t in_page = offset & (kPageSize - 1);
            const size_t n = Piece(in_page, length);
            auto it = pages_.find(offset >> kPageBits);
            if (it == pages_.end()) {
                std::memset(out, 0, n);
            } else {
                std::memcpy(out, it->second.get() + in_page, n);
            }
            offset += n;
            out += n;
            length -= n;
        }
    }

    void Write(uint64_t offset, size_t length, const uint8_t* in) {
        while (length > 0) {
            const uint64_t in_page = offset & (kPageSize - 1);
            const size_t n = Piece(in_page, length);
            std::unique_ptr<uint8_t[]>& page = pages_[offset >> kPageBits];
            if (!page) page.reset(new uint8_t[kPageSize]());
            std::memcpy(page.get() + in_page, in, n);
            offset += n;
            in += n;
            length -= n;
        }
    }

    size_t PageCount() const { return pages_.size(); }

  private:
    static size_t Piece(uint64_t in_page, size_t length) {
        const uint64_t room = kPageSize - in_page;
        return room < length ? static_cast<size_t>(room) : length;
    }

    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
};

}  // namespace detail
}  // namespace tqsim
