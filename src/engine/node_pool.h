#pragma once

#include <cstddef>

// Note [Node pool]: nodes are small, all of one size, and made and freed by
// the million, so they live in slots of 2 MiB blocks instead of coming from
// the general allocator.
//
// Slot order: the lowest free slot goes first (the lowest in the earliest
// block that has one). A graph built after the previous one was released is
// therefore laid out in creation order again, step after step, which the
// reverse pass and release walk close to that order; a free list would
// scatter it a little more with every step.
//
// Memory goes back: a block whose slots are all free is kept as a reserve
// for the next graph while there are at most kReserveBlocks such blocks; any
// beyond that go back to the system at once. A training loop whose graph
// fits the reserve runs in constant memory without fetching blocks again.
//
// The pool relies on the interpreter lock (Note [Interpreter lock]). Builds
// with AddressSanitizer take every node from the general allocator instead,
// so that the sanitizer sees each node's lifetime.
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

namespace korvel::pool {

constexpr std::size_t kSlotBytes = 32;
constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
constexpr std::size_t kReserveBlocks = 8;

// Room for one node; throws std::bad_alloc when the system has none.
void* allocate();
void deallocate(void* slot) noexcept;

// Slots in use, and blocks held (in use or in reserve), for tests and benchmarks.
std::size_t live_slots() noexcept;
std::size_t blocks_held() noexcept;

}  // namespace korvel::pool
