#pragma once

#include <cstddef>

// Note [System memory]: everything the engine asks of the operating system
// is declared here, and nothing else in the engine names a system call.
//
// The primitives are defined once per system: memory_posix.cpp (Linux,
// macOS and the other Unix systems) and memory_windows.cpp; CMakeLists.txt
// compiles the one for the target. Where systems differ in a way callers
// must know, the difference is data in PageTraits rather than a branch in
// the callers. The functions under "Built on the primitives" are the same
// on every system (memory.cpp).
namespace korvel::system {

struct PageTraits {
    // Mappings are made and sized in whole pages.
    std::size_t page_bytes;
    // Every new mapping starts at a multiple of this: the page size on Unix
    // systems, 64 KiB on Windows.
    std::size_t granularity;
    // Whether part of a mapping can be unmapped (Unix), or only a whole
    // mapping as it was made (Windows).
    bool frees_in_parts;
};

PageTraits page_traits() noexcept;

// The primitives.

// Maps `bytes` of readable, writable, zero-filled memory. `bytes` is a
// multiple of the page size. `at` is where the mapping should start, a
// multiple of the granularity, or null for anywhere; the system may place it
// elsewhere, and the caller checks. Returns null when the system has no room.
void* map_pages(std::size_t bytes, void* at) noexcept;

// Unmaps `bytes` from `pages`. Both are multiples of the page size, and the
// range lies in one mapping made by map_pages; where the system cannot free
// in parts, it is that whole mapping.
void unmap_pages(void* pages, std::size_t bytes) noexcept;

// Grows a mapping made by map_pages from `old_bytes` to `new_bytes` (both
// multiples of the page size), keeping its contents, by moving its pages
// rather than copying them. Returns the mapping's new start, or null where
// the system cannot move pages or has no room; the mapping is then as it was.
void* remap_pages(void* pages, std::size_t old_bytes, std::size_t new_bytes) noexcept;

// Asks for `bytes` from `pages` to be backed by huge pages, where the system
// gives them on request (Linux); elsewhere it does nothing. A hint: nothing
// depends on it being followed.
void advise_huge_pages(void* pages, std::size_t bytes) noexcept;

// Built on the primitives.

// A mapping of `bytes` that starts at a multiple of `alignment`, zero-filled.
// `alignment` is a power of two and a multiple of the granularity, and
// `bytes` a multiple of `alignment`. Throws std::bad_alloc when the system
// has no room. Goes back with unmap_aligned.
void* map_aligned(std::size_t bytes, std::size_t alignment);
void unmap_aligned(void* block, std::size_t bytes) noexcept;

// Page-backed growable memory: `pages` is null or what an earlier call
// returned for `old_bytes`, and `new_bytes` is at least `old_bytes`. The
// first `old_bytes` are kept. Throws std::bad_alloc when the system has no
// room, and the old pages are then as they were. Goes back with free_pages.
void* resize_pages(void* pages, std::size_t old_bytes, std::size_t new_bytes);
void free_pages(void* pages, std::size_t bytes) noexcept;

}  // namespace korvel::system
