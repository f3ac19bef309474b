#include "pool.h"

#include <cstdint>

namespace korvel::pool {

namespace {

// Slots live in slabs aligned to their size, so that a part finds its slab
// by masking its address. Each slab starts with its header: which parts of
// its slots are taken.
constexpr std::size_t kSlotBytes = kListBytes + kNodeBytes;
constexpr std::size_t kListOffset = 0;
constexpr std::size_t kNodeOffset = kListBytes;
static_assert(static_cast<std::ptrdiff_t>(kListOffset) - static_cast<std::ptrdiff_t>(kNodeOffset) == kListFromNode);

constexpr std::size_t kSlabBytes = std::size_t{1} << 20;
constexpr std::size_t kWordBits = 64;
constexpr std::size_t kWords = (kSlabBytes / kSlotBytes + kWordBits - 1) / kWordBits;

struct Slab {
    Slab* next;  // made after this one
    std::size_t number;  // in order of making
    std::size_t free_slots;
    std::size_t first_free_word;  // no free slot lies in an earlier word
    std::uint64_t list_taken[kWords];
    std::uint64_t node_taken[kWords];
};

constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kFirstSlot = (sizeof(Slab) + kCacheLine - 1) / kCacheLine * kCacheLine;
constexpr std::size_t kSlotsPerSlab = (kSlabBytes - kFirstSlot) / kSlotBytes;
static_assert(kSlotsPerSlab <= kWords * kWordBits);

constexpr std::size_t kClasses = kLargestBlock / kGranule;
constexpr std::size_t kChunkBytes = 64 * 1024;

struct FreeBlock {
    FreeBlock* next;
};

// Every chunk of the size classes starts with a link to the chunk before
// it, so that all of them stay reachable from here until exit; slabs are
// reachable through their links.
//
// Trivially destructible on purpose: nodes held by static objects are freed
// during exit, and this must still be intact then.
struct Pools {
    Slab* first_slab;
    Slab* last_slab;
    Slab* lowest_with_room;  // no free slot lies in an earlier slab
    // The node part of the slot whose list went out last, for the next node.
    unsigned char* reserved_node;
    FreeBlock* free[kClasses + 1];
    void* last_chunk;
};
Pools pools;

// Parts of slots

struct SlotPlace {
    Slab* slab;
    std::size_t word;
    std::uint64_t bit;
};

unsigned char* slot_start(Slab* slab, std::size_t index) {
    return reinterpret_cast<unsigned char*>(slab) + kFirstSlot + index * kSlotBytes;
}

SlotPlace place_of(void* part, std::size_t part_offset) {
    const auto address = reinterpret_cast<std::uintptr_t>(part);
    auto* slab = reinterpret_cast<Slab*>(address & ~(kSlabBytes - 1));
    const std::size_t index = (address - reinterpret_cast<std::uintptr_t>(slab) - kFirstSlot - part_offset) / kSlotBytes;
    return {slab, index / kWordBits, std::uint64_t{1} << (index % kWordBits)};
}

Slab* make_slab() {
    auto* slab = static_cast<Slab*>(::operator new(kSlabBytes, std::align_val_t{kSlabBytes}));
    slab->next = nullptr;
    slab->number = pools.last_slab == nullptr ? 0 : pools.last_slab->number + 1;
    slab->free_slots = kSlotsPerSlab;
    slab->first_free_word = 0;
    for (std::size_t w = 0; w < kWords; ++w) {
        // Bits past the last slot count as taken, so they are never handed out.
        const std::size_t first = w * kWordBits;
        const std::uint64_t past_end =
            first + kWordBits <= kSlotsPerSlab ? 0
            : first >= kSlotsPerSlab           ? ~std::uint64_t{0}
                                               : ~std::uint64_t{0} << (kSlotsPerSlab - first);
        slab->list_taken[w] = past_end;
        slab->node_taken[w] = past_end;
    }
    if (pools.last_slab == nullptr) {
        pools.first_slab = slab;
    } else {
        pools.last_slab->next = slab;
    }
    pools.last_slab = slab;
    return slab;
}

// The lowest free slot, with its list or its node part marked taken.
unsigned char* take_lowest_slot(bool for_list) {
    Slab* slab = pools.lowest_with_room;
    while (slab != nullptr && slab->free_slots == 0) slab = slab->next;
    if (slab == nullptr) slab = make_slab();
    pools.lowest_with_room = slab;
    std::size_t word = slab->first_free_word;
    std::uint64_t free_bits;
    while ((free_bits = ~(slab->list_taken[word] | slab->node_taken[word])) == 0) ++word;
    slab->first_free_word = word;
    const std::uint64_t bit = free_bits & -free_bits;
    (for_list ? slab->list_taken : slab->node_taken)[word] |= bit;
    --slab->free_slots;
    return slot_start(slab, word * kWordBits + static_cast<std::size_t>(__builtin_ctzll(bit)));
}

// Clears one part's mark; the slot is free once neither part is taken.
void release_part(SlotPlace place, std::uint64_t* taken, const std::uint64_t* other) {
    taken[place.word] &= ~place.bit;
    if ((other[place.word] & place.bit) != 0) return;
    Slab* slab = place.slab;
    ++slab->free_slots;
    if (place.word < slab->first_free_word) slab->first_free_word = place.word;
    if (pools.lowest_with_room == nullptr || slab->number < pools.lowest_with_room->number) {
        pools.lowest_with_room = slab;
    }
}

// Size classes

FreeBlock* carve_chunk(std::size_t block_bytes) {
    auto* chunk = static_cast<unsigned char*>(::operator new(kChunkBytes));
    *reinterpret_cast<void**>(chunk) = pools.last_chunk;
    pools.last_chunk = chunk;
    const std::size_t count = (kChunkBytes - kGranule) / block_bytes;
    FreeBlock* head = nullptr;
    for (std::size_t i = count; i-- > 0;) {
        auto* block = reinterpret_cast<FreeBlock*>(chunk + kGranule + i * block_bytes);
        block->next = head;
        head = block;
    }
    return head;
}

}  // namespace

void* allocate_list() {
    unsigned char* slot = take_lowest_slot(true);
    pools.reserved_node = slot + kNodeOffset;
    return slot + kListOffset;
}

void* allocate_node() {
    unsigned char* node = pools.reserved_node;
    if (node != nullptr) {
        pools.reserved_node = nullptr;
        const SlotPlace place = place_of(node, kNodeOffset);
        place.slab->node_taken[place.word] |= place.bit;
        return node;
    }
    return take_lowest_slot(false) + kNodeOffset;
}

void deallocate_list(void* block) noexcept {
    // A list given up before its node was made frees the whole slot.
    if (pools.reserved_node == static_cast<unsigned char*>(block) - kListOffset + kNodeOffset) {
        pools.reserved_node = nullptr;
    }
    const SlotPlace place = place_of(block, kListOffset);
    release_part(place, place.slab->list_taken, place.slab->node_taken);
}

void deallocate_node(void* block) noexcept {
    const SlotPlace place = place_of(block, kNodeOffset);
    release_part(place, place.slab->node_taken, place.slab->list_taken);
}

void* allocate(std::size_t size_class) {
    FreeBlock*& head = pools.free[size_class];
    if (head == nullptr) head = carve_chunk(size_class * kGranule);
    FreeBlock* block = head;
    head = block->next;
    // The next block is read on the next allocation: start fetching it now.
    __builtin_prefetch(head, 1);
    return block;
}

void deallocate(void* block, std::size_t size_class) noexcept {
    auto* freed = static_cast<FreeBlock*>(block);
    FreeBlock*& head = pools.free[size_class];
    freed->next = head;
    head = freed;
}

}  // namespace korvel::pool
