// What is the same on every system, built on the primitives (Note [System
// memory]).
#include "memory.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace korvel::system {

namespace {

std::size_t whole_pages(std::size_t bytes, std::size_t page) {
    if (bytes > static_cast<std::size_t>(-1) - page) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
}

std::uintptr_t aligned_up(std::uintptr_t address, std::size_t alignment) {
    return (address + alignment - 1) & ~std::uintptr_t{alignment - 1};
}

// Where a mapping can be freed in parts: map enough that an aligned block
// lies inside, and give back what lies around it.
void* map_aligned_trimming(std::size_t bytes, std::size_t alignment, std::size_t room) {
    void* mapping = map_pages(room, nullptr);
    if (mapping == nullptr) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = aligned_up(start, alignment);
    const std::uintptr_t end = start + room;
    if (aligned > start) unmap_pages(mapping, aligned - start);
    if (end > aligned + bytes) unmap_pages(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    return reinterpret_cast<void*>(aligned);
}

// Where only whole mappings go back: find an aligned address inside a
// mapping large enough, give that mapping back, and map the block at the
// address. Another thread of the process may take the address in between,
// so this tries a few times.
void* map_aligned_remapping(std::size_t bytes, std::size_t alignment, std::size_t room) {
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        void* mapping = map_pages(room, nullptr);
        if (mapping == nullptr) throw std::bad_alloc();
        void* const aligned = reinterpret_cast<void*>(aligned_up(reinterpret_cast<std::uintptr_t>(mapping), alignment));
        unmap_pages(mapping, room);
        void* block = map_pages(bytes, aligned);
        if (block == aligned) return block;
        if (block != nullptr) unmap_pages(block, bytes);
    }
    throw std::bad_alloc();
}

}  // namespace

void* map_aligned(std::size_t bytes, std::size_t alignment) {
    const PageTraits traits = page_traits();
    // Every mapping starts at a multiple of the granularity, so this much
    // room always holds an aligned block.
    const std::size_t room = bytes + alignment - traits.granularity;
    return traits.frees_in_parts ? map_aligned_trimming(bytes, alignment, room)
                                 : map_aligned_remapping(bytes, alignment, room);
}

void unmap_aligned(void* block, std::size_t bytes) noexcept { unmap_pages(block, bytes); }

void* resize_pages(void* pages, std::size_t old_bytes, std::size_t new_bytes) {
    const std::size_t page = page_traits().page_bytes;
    const std::size_t size = whole_pages(new_bytes, page);
    if (pages == nullptr) {
        void* mapped = map_pages(size, nullptr);
        if (mapped == nullptr) throw std::bad_alloc();
        return mapped;
    }
    const std::size_t old_size = whole_pages(old_bytes, page);
    if (void* moved = remap_pages(pages, old_size, size)) return moved;
    // The system cannot move the pages: new ones, and the contents copied.
    void* grown = map_pages(size, nullptr);
    if (grown == nullptr) throw std::bad_alloc();
    std::memcpy(grown, pages, old_bytes);
    unmap_pages(pages, old_size);
    return grown;
}

void free_pages(void* pages, std::size_t bytes) noexcept {
    if (pages != nullptr) unmap_pages(pages, whole_pages(bytes, page_traits().page_bytes));
}

}  // namespace korvel::system
