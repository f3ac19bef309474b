#pragma once

#include <cstddef>
#include <cstdint>

#include "system/checker.h"
#include "system/compiler.h"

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
// Taking and giving back a slot are inline, since every node costs one of
// each; everything that changes the set of blocks is out of line. The pool
// relies on the interpreter lock (Note [Interpreter lock]).
//
// Memory checkers see each slot's lifetime through Note [Checker hooks].
// A build with KORVEL_NODE_POOL defined to 0 takes every node from the
// general allocator instead: a sanitizer then keeps a freed node's memory
// from being reused for a while, and so catches a read of a freed node even
// after the pool would have handed its slot out again.
#ifndef KORVEL_NODE_POOL
#define KORVEL_NODE_POOL 1
#endif

namespace korvel::pool {

constexpr std::size_t kSlotBytes = 32;
constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
constexpr std::size_t kReserveBlocks = 8;

// Slots in use, and blocks held (in use or in reserve), for tests. The pool
// counts neither as it goes: both follow from the blocks.
std::size_t live_slots() noexcept;
std::size_t blocks_held() noexcept;

#if KORVEL_NODE_POOL

constexpr std::size_t kSlotsPerBlock = kBlockBytes / kSlotBytes;
constexpr std::size_t kWordBits = 64;
constexpr std::size_t kWords = kSlotsPerBlock / kWordBits;

// A block starts with its header; the slots that the header covers are
// never free. Blocks are aligned to their size, so a slot finds its block by
// masking its address.
struct Block {
    std::uint64_t free_bits[kWords];  // bit i of word w: slot 64 w + i is free
    std::size_t free_slots;
    std::size_t first_free_word;  // no free slot lies in an earlier word
    std::size_t index;            // in making order among the blocks held
};

constexpr std::size_t kHeaderSlots = (sizeof(Block) + kSlotBytes - 1) / kSlotBytes;
constexpr std::size_t kUsableSlots = kSlotsPerBlock - kHeaderSlots;

// What the inline paths read and write; the rest of the pool's state is in
// node_pool.cpp.
struct State {
    Block* lowest_with_room;  // the block the next slot comes from, or null
    std::size_t lowest_index;
    std::size_t empty_blocks;
};
extern State state;

// Out of line: a block with room when the lowest has none left, or a new
// one; and the bookkeeping when a block fills up or empties.
void* allocate_from_next_block();
void block_filled(Block* block) noexcept;
void block_emptied(Block* block) noexcept;

// Room for one node; throws std::bad_alloc when the system has none.
inline void* allocate() {
    Block* const block = state.lowest_with_room;
    if (block == nullptr) return allocate_from_next_block();
    if (block->free_slots == kUsableSlots) --state.empty_blocks;
    std::size_t word = block->first_free_word;
    while (block->free_bits[word] == 0) ++word;
    block->first_free_word = word;
    const std::uint64_t bits = block->free_bits[word];
    block->free_bits[word] = bits & (bits - 1);
    const std::size_t slot = word * kWordBits + compiler::lowest_set_bit(bits);
    if (--block->free_slots == 0) block_filled(block);
    void* const taken = reinterpret_cast<unsigned char*>(block) + slot * kSlotBytes;
    checker::slot_live(taken, kSlotBytes);
    return taken;
}

inline void deallocate(void* slot) noexcept {
    checker::slot_freed(slot, kSlotBytes);
    const auto address = reinterpret_cast<std::uintptr_t>(slot);
    auto* const block = reinterpret_cast<Block*>(address & ~(kBlockBytes - 1));
    const std::size_t index = (address & (kBlockBytes - 1)) / kSlotBytes;
    const std::size_t word = index / kWordBits;
    block->free_bits[word] |= std::uint64_t{1} << (index % kWordBits);
    if (word < block->first_free_word) block->first_free_word = word;
    if (block->index < state.lowest_index) {
        state.lowest_with_room = block;
        state.lowest_index = block->index;
    }
    if (++block->free_slots == kUsableSlots) block_emptied(block);
}

#else

void* allocate();
void deallocate(void* slot) noexcept;

#endif

}  // namespace korvel::pool
