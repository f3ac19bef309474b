#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

#include "system/memory.h"

namespace korvel {

// A growable array of plain entries whose memory comes straight from the
// system and goes straight back to it: a reverse pass over a large graph
// leaves nothing behind in the general allocator's heap, where freed memory
// often stays with the process. Growing keeps the entries and copies none
// where the system can move the pages instead.
template <class T>
class PageBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "entries are moved as bytes");

public:
    PageBuffer() = default;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() { release(); }

    T* data() noexcept { return entries_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Room for at least `count` entries, the present ones kept; throws
    // std::bad_alloc when the system has no more.
    void reserve(std::size_t count) {
        if (count <= capacity_) return;
        const std::size_t bytes = resized_bytes(count);
        entries_ = static_cast<T*>(system::resize_pages(entries_, capacity_ * sizeof(T), bytes));
        capacity_ = bytes / sizeof(T);
    }

    void release() noexcept {
        system::free_pages(entries_, capacity_ * sizeof(T));
        entries_ = nullptr;
        capacity_ = 0;
    }

private:
    // The capacity doubles, from one entry, until `count` fits: growth costs
    // amortised constant time per entry, and a buffer that holds n entries
    // never has more than the next power of two at or above n.
    std::size_t resized_bytes(std::size_t count) const {
        constexpr std::size_t most = static_cast<std::size_t>(-1) / sizeof(T) / 2;
        std::size_t wanted = capacity_ == 0 ? 1 : capacity_;
        while (wanted < count) {
            if (wanted > most) throw std::bad_alloc();
            wanted *= 2;
        }
        return wanted * sizeof(T);
    }

    T* entries_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace korvel
