#pragma once

#include <cstddef>
#include <new>

namespace korvel {

// Note [Node pool]: nodes (with their reference counts) and the input lists
// of results are small, equal-sized and made and freed by the million, so
// they come from free lists of fixed-size blocks instead of the general
// allocator. Blocks are never handed back to the system; a freed block is
// reused by the next node of its size, so a training loop runs in constant
// memory. The pools rely on the interpreter lock (Note [Interpreter lock]).
// Builds with AddressSanitizer use the general allocator, so that it sees
// every node's lifetime.
#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_NODE_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_NODE_POOL 0
#endif
#endif
#ifndef KORVEL_NODE_POOL
#define KORVEL_NODE_POOL 1
#endif

namespace pool {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kLargestBlock = 256;

// Blocks of kGranule * size_class bytes, for size_class 1 to
// kLargestBlock / kGranule.
void* allocate(std::size_t size_class);
void deallocate(void* block, std::size_t size_class) noexcept;

// The smallest class that holds `bytes`; an empty request takes one granule.
inline std::size_t size_class(std::size_t bytes) { return bytes == 0 ? 1 : (bytes + kGranule - 1) / kGranule; }

}  // namespace pool

// Standard allocator over the pools, for allocate_shared and NodeList.
template <class T>
struct PoolAllocator {
    using value_type = T;
    static_assert(alignof(T) <= pool::kGranule, "pool blocks are 16-byte aligned");

    PoolAllocator() noexcept = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (KORVEL_NODE_POOL && n <= pool::kLargestBlock / sizeof(T)) {
            return static_cast<T*>(pool::allocate(pool::size_class(n * sizeof(T))));
        }
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (KORVEL_NODE_POOL && n <= pool::kLargestBlock / sizeof(T)) {
            pool::deallocate(p, pool::size_class(n * sizeof(T)));
        } else {
            ::operator delete(p);
        }
    }

    template <class U>
    bool operator==(const PoolAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const PoolAllocator<U>&) const noexcept { return false; }
};

}  // namespace korvel
