#include "node_pool.h"

#include <cstdlib>
#include <new>

#include "system/memory.h"

namespace korvel::pool {

#if KORVEL_NODE_POOL

State state{nullptr, 0, 0};

namespace {

// The blocks held, in making order, which is the order slots are handed
// out in; each block's `index` is its place here. Trivially destructible on
// purpose, like `state`: nodes held by static objects are freed while the
// process exits, and this must still be intact then.
struct Blocks {
    Block** list;
    std::size_t count;
    std::size_t capacity;
};
Blocks blocks{nullptr, 0, 0};

// The lowest block at or after `index` that has a free slot.
void find_room_from(std::size_t index) noexcept {
    while (index < blocks.count && blocks.list[index]->free_slots == 0) ++index;
    state.lowest_index = index;
    state.lowest_with_room = index < blocks.count ? blocks.list[index] : nullptr;
}

Block* map_block() {
    void* block = system::map_aligned(kBlockBytes, kBlockBytes);
    // One huge page per block where the system gives them on request.
    system::advise_huge_pages(block, kBlockBytes);
    return static_cast<Block*>(block);
}

void add_block() {
    if (blocks.count == blocks.capacity) {
        const std::size_t capacity = blocks.capacity == 0 ? 16 : 2 * blocks.capacity;
        void* list = std::realloc(blocks.list, capacity * sizeof(Block*));
        if (list == nullptr) throw std::bad_alloc();
        blocks.list = static_cast<Block**>(list);
        blocks.capacity = capacity;
    }
    Block* block = map_block();
    for (std::size_t w = 0; w < kWords; ++w) {
        const std::size_t first = w * kWordBits;
        const std::uint64_t all = ~std::uint64_t{0};
        block->free_bits[w] = first >= kHeaderSlots               ? all
                              : first + kWordBits <= kHeaderSlots ? 0
                                                                  : all << (kHeaderSlots - first);
    }
    block->free_slots = kUsableSlots;
    block->first_free_word = kHeaderSlots / kWordBits;
    block->index = blocks.count;
    checker::block_made(reinterpret_cast<unsigned char*>(block) + kHeaderSlots * kSlotBytes, kUsableSlots * kSlotBytes);
    blocks.list[blocks.count++] = block;
    ++state.empty_blocks;
}

void remove_block(Block* block) noexcept {
    const std::size_t index = block->index;
    checker::block_freed(block, kBlockBytes);
    system::unmap_aligned(block, kBlockBytes);
    for (std::size_t i = index + 1; i < blocks.count; ++i) {
        blocks.list[i - 1] = blocks.list[i];
        blocks.list[i - 1]->index = i - 1;
    }
    --blocks.count;
    --state.empty_blocks;
    find_room_from(state.lowest_index > index ? state.lowest_index - 1 : state.lowest_index);
}

}  // namespace

void* allocate_from_next_block() {
    add_block();
    find_room_from(blocks.count - 1);
    return allocate();
}

void block_filled(Block* block) noexcept { find_room_from(block->index + 1); }

void block_emptied(Block* block) noexcept {
    if (++state.empty_blocks > kReserveBlocks) remove_block(block);
}

std::size_t live_slots() noexcept {
    std::size_t live = 0;
    for (std::size_t i = 0; i < blocks.count; ++i) live += kUsableSlots - blocks.list[i]->free_slots;
    return live;
}

std::size_t blocks_held() noexcept { return blocks.count; }

#else

namespace {
std::size_t live = 0;
}  // namespace

void* allocate() {
    void* slot = ::operator new(kSlotBytes);
    ++live;
    return slot;
}

void deallocate(void* slot) noexcept {
    ::operator delete(slot);
    --live;
}

std::size_t live_slots() noexcept { return live; }
std::size_t blocks_held() noexcept { return 0; }

#endif

}  // namespace korvel::pool
