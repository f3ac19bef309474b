#pragma once

#include <cstddef>
#include <new>

namespace korvel {

// Note [Node pool]: nodes (with their reference counts) and the input lists
// of results are small, equal-sized and made and freed by the million, so
// they come from pools of fixed-size blocks instead of the general
// allocator. Blocks are never handed back to the system; a freed block is
// reused before a pool grows, so a training loop runs in constant memory.
// The pools rely on the interpreter lock (Note [Interpreter lock]).
//
// A node and a list of at most two handles share a 176-byte slot, the node
// first and its list right after it: a list takes the lowest free slot, and
// the node made next takes the rest of it, so a result's inputs lie at a
// fixed offset from the result. A node made without a list before it takes
// a slot of its own. A slot is free again once both of its parts are, and a
// new slab of slots is made only when none is free. The lowest free slot
// always goes first, so a training step lays its graph out in creation
// order again after the previous one is released, where free lists would
// scatter it a little more with every step. The reverse pass relies on the
// offset for locality only: it fetches a node's list from where the list
// most likely lies.
//
// Longer lists come from free lists of blocks in size classes.
//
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

// The parts of a slot: a node with its reference counts, and a list.
constexpr std::size_t kNodeBytes = 136;
constexpr std::size_t kListBytes = 32;
// Slot parts follow each other without padding.
constexpr std::size_t kPartAlignment = 8;
// Where a slot's list lies relative to the start of its node part.
constexpr std::ptrdiff_t kListFromNode = static_cast<std::ptrdiff_t>(kNodeBytes);

void* allocate_node();
void deallocate_node(void* block) noexcept;
void* allocate_list();
void deallocate_list(void* block) noexcept;

// Blocks of kGranule * size_class bytes, for size_class 1 to
// kLargestBlock / kGranule.
void* allocate(std::size_t size_class);
void deallocate(void* block, std::size_t size_class) noexcept;

// The smallest class that holds `bytes`.
inline std::size_t size_class(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule; }

}  // namespace pool

// Standard allocator for NodeList: short lists go to the list part of a
// slot, longer ones to the size classes.
template <class T>
struct PoolAllocator {
    using value_type = T;
    static_assert(alignof(T) <= pool::kGranule, "pool blocks are 16-byte aligned");

    PoolAllocator() noexcept = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= pool::kPartAlignment, "a list fits a slot's list part");
        if (KORVEL_NODE_POOL && n <= pool::kListBytes / sizeof(T)) {
            return static_cast<T*>(pool::allocate_list());
        }
        if (KORVEL_NODE_POOL && n <= pool::kLargestBlock / sizeof(T)) {
            return static_cast<T*>(pool::allocate(pool::size_class(n * sizeof(T))));
        }
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (KORVEL_NODE_POOL && n <= pool::kListBytes / sizeof(T)) {
            pool::deallocate_list(p);
        } else if (KORVEL_NODE_POOL && n <= pool::kLargestBlock / sizeof(T)) {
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

// Standard allocator for allocate_shared<Node>: the node part of a slot.
template <class T>
struct NodeAllocator {
    using value_type = T;

    NodeAllocator() noexcept = default;
    template <class U>
    NodeAllocator(const NodeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(sizeof(T) <= pool::kNodeBytes && alignof(T) <= pool::kPartAlignment,
                      "a node and its counts fit a slot's node part");
        if (KORVEL_NODE_POOL && n == 1) return static_cast<T*>(pool::allocate_node());
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (KORVEL_NODE_POOL && n == 1) {
            pool::deallocate_node(p);
        } else {
            ::operator delete(p);
        }
    }

    template <class U>
    bool operator==(const NodeAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const NodeAllocator<U>&) const noexcept { return false; }
};

}  // namespace korvel
