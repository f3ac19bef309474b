#include "node_pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace korvel::pool {

namespace {

std::size_t live = 0;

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
    std::size_t index;            // in Blocks::list
};

constexpr std::size_t kHeaderSlots = (sizeof(Block) + kSlotBytes - 1) / kSlotBytes;
constexpr std::size_t kUsableSlots = kSlotsPerBlock - kHeaderSlots;

// The blocks in the order they were made, which is the order slots are
// handed out in. Trivially destructible on purpose: nodes held by static
// objects are freed while the process exits, and this must still be intact
// then.
struct Blocks {
    Block** list;
    std::size_t count;
    std::size_t capacity;
    std::size_t lowest_with_room;  // no block before it has a free slot
    std::size_t empty;             // blocks with every slot free
};
Blocks blocks;

Block* map_block() {
    // Twice the size, so that an aligned block lies inside; the rest goes back.
    void* mapping = mmap(nullptr, 2 * kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + kBlockBytes - 1) & ~(kBlockBytes - 1);
    if (aligned > start) munmap(mapping, aligned - start);
    const std::uintptr_t end = start + 2 * kBlockBytes;
    if (end > aligned + kBlockBytes) munmap(reinterpret_cast<void*>(aligned + kBlockBytes), end - aligned - kBlockBytes);
    void* block = reinterpret_cast<void*>(aligned);
    // One huge page per block where the system offers them on request.
    madvise(block, kBlockBytes, MADV_HUGEPAGE);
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
        block->free_bits[w] = first >= kHeaderSlots                ? ~std::uint64_t{0}
                              : first + kWordBits <= kHeaderSlots ? 0
                                                                  : ~std::uint64_t{0} << (kHeaderSlots - first);
    }
    block->free_slots = kUsableSlots;
    block->first_free_word = kHeaderSlots / kWordBits;
    block->index = blocks.count;
    blocks.list[blocks.count++] = block;
    ++blocks.empty;
}

void remove_block(Block* block) {
    const std::size_t index = block->index;
    munmap(block, kBlockBytes);
    for (std::size_t i = index + 1; i < blocks.count; ++i) {
        blocks.list[i - 1] = blocks.list[i];
        blocks.list[i - 1]->index = i - 1;
    }
    --blocks.count;
    --blocks.empty;
    if (blocks.lowest_with_room > index) --blocks.lowest_with_room;
    // The block that took the removed one's place may have no free slot.
    while (blocks.lowest_with_room < blocks.count && blocks.list[blocks.lowest_with_room]->free_slots == 0) {
        ++blocks.lowest_with_room;
    }
}

void* take_lowest(Block* block) {
    std::size_t word = block->first_free_word;
    while (block->free_bits[word] == 0) ++word;
    block->first_free_word = word;
    const std::uint64_t bits = block->free_bits[word];
    block->free_bits[word] = bits & (bits - 1);
    const std::size_t slot = word * kWordBits + static_cast<std::size_t>(__builtin_ctzll(bits));
    return reinterpret_cast<unsigned char*>(block) + slot * kSlotBytes;
}

#endif

}  // namespace

#if KORVEL_NODE_POOL

void* allocate() {
    if (blocks.lowest_with_room == blocks.count) add_block();
    Block* block = blocks.list[blocks.lowest_with_room];
    if (block->free_slots == kUsableSlots) --blocks.empty;
    void* slot = take_lowest(block);
    if (--block->free_slots == 0) {
        do {
            ++blocks.lowest_with_room;
        } while (blocks.lowest_with_room < blocks.count && blocks.list[blocks.lowest_with_room]->free_slots == 0);
    }
    ++live;
    return slot;
}

void deallocate(void* slot) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(slot);
    auto* block = reinterpret_cast<Block*>(address & ~(kBlockBytes - 1));
    const std::size_t index = (address - reinterpret_cast<std::uintptr_t>(block)) / kSlotBytes;
    const std::size_t word = index / kWordBits;
    block->free_bits[word] |= std::uint64_t{1} << (index % kWordBits);
    if (word < block->first_free_word) block->first_free_word = word;
    --live;
    if (block->index < blocks.lowest_with_room) blocks.lowest_with_room = block->index;
    if (++block->free_slots == kUsableSlots && ++blocks.empty > kReserveBlocks) remove_block(block);
}

std::size_t blocks_held() noexcept { return blocks.count; }

#else

void* allocate() {
    void* slot = ::operator new(kSlotBytes);
    ++live;
    return slot;
}

void deallocate(void* slot) noexcept {
    ::operator delete(slot);
    --live;
}

std::size_t blocks_held() noexcept { return 0; }

#endif

std::size_t live_slots() noexcept { return live; }

}  // namespace korvel::pool
