#include "pool.h"

#include <cstdint>

namespace korvel::pool {

namespace {

// A slot holds the node part, the list part, and the count of its parts in
// use. Slots live in slabs aligned to their size, so that a
// slot finds its slab by masking its address; each slab starts with a map
// of its slots in use.
constexpr std::size_t kNodeOffset = 0;
constexpr std::size_t kListOffset = kNodeBytes;
constexpr std::size_t kPartsOffset = kListOffset + kListBytes;
constexpr std::size_t kSlotBytes = kPartsOffset + kPartAlignment;
static_assert(sizeof(std::uint32_t) <= kPartAlignment);
static_assert(kNodeBytes % kPartAlignment == 0 && kListBytes % kPartAlignment == 0);
static_assert(static_cast<std::ptrdiff_t>(kListOffset) - static_cast<std::ptrdiff_t>(kNodeOffset) ==
              kListFromNode);

constexpr std::size_t kSlabBytes = std::size_t{1} << 20;
constexpr std::size_t kWordBits = 64;
constexpr std::size_t kWords = (kSlabBytes / kSlotBytes + kWordBits - 1) / kWordBits;

struct Slab {
    Slab* next;  // made after this one
    std::size_t number;  // in order of making
    std::size_t free_slots;
    std::size_t first_free_word;  // no free slot lies in an earlier word
    std::uint64_t in_use[kWords];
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
    // The slot whose list went out last; its node part awaits the next node.
    unsigned char* reserved_slot;
    FreeBlock* free[kClasses + 1];
    void* last_chunk;
};
Pools pools;

// Slots

std::uint32_t& parts_in_use(unsigned char* slot) {
    return *reinterpret_cast<std::uint32_t*>(slot + kPartsOffset);
}

Slab* make_slab() {
    auto* slab = static_cast<Slab*>(::operator new(kSlabBytes, std::align_val_t{kSlabBytes}));
    slab->next = nullptr;
    slab->number = pools.last_slab == nullptr ? 0 : pools.last_slab->number + 1;
    slab->free_slots = kSlotsPerSlab;
    slab->first_free_word = 0;
    for (std::size_t w = 0; w < kWords; ++w) {
        // Bits past the last slot count as in use, so they are never handed out.
        const std::size_t first = w * kWordBits;
        const std::uint64_t all = ~std::uint64_t{0};
        slab->in_use[w] = first + kWordBits <= kSlotsPerSlab ? 0
                          : first >= kSlotsPerSlab           ? all
                                                             : all << (kSlotsPerSlab - first);
    }
    if (pools.last_slab == nullptr) {
        pools.first_slab = slab;
    } else {
        pools.last_slab->next = slab;
    }
    pools.last_slab = slab;
    return slab;
}

unsigned char* take_lowest_slot(std::uint32_t parts) {
    Slab* slab = pools.lowest_with_room;
    while (slab != nullptr && slab->free_slots == 0) slab = slab->next;
    if (slab == nullptr) slab = make_slab();
    pools.lowest_with_room = slab;
    std::size_t word = slab->first_free_word;
    while (slab->in_use[word] == ~std::uint64_t{0}) ++word;
    slab->first_free_word = word;
    const std::uint64_t free_bits = ~slab->in_use[word];
    slab->in_use[word] |= free_bits & -free_bits;
    --slab->free_slots;
    const std::size_t index = word * kWordBits + static_cast<std::size_t>(__builtin_ctzll(free_bits));
    unsigned char* slot = reinterpret_cast<unsigned char*>(slab) + kFirstSlot + index * kSlotBytes;
    parts_in_use(slot) = parts;
    return slot;
}

void free_slot(unsigned char* slot) {
    const auto address = reinterpret_cast<std::uintptr_t>(slot);
    auto* slab = reinterpret_cast<Slab*>(address & ~(kSlabBytes - 1));
    const std::size_t index = (address - reinterpret_cast<std::uintptr_t>(slab) - kFirstSlot) /
                              kSlotBytes;
    const std::size_t word = index / kWordBits;
    slab->in_use[word] &= ~(std::uint64_t{1} << (index % kWordBits));
    ++slab->free_slots;
    if (word < slab->first_free_word) slab->first_free_word = word;
    if (slab->number < pools.lowest_with_room->number) pools.lowest_with_room = slab;
}

void release_part(unsigned char* slot) {
    if (--parts_in_use(slot) == 0) free_slot(slot);
}

// A reserved node part that no node took is given back.
void drop_reservation() {
    if (pools.reserved_slot == nullptr) return;
    release_part(pools.reserved_slot);
    pools.reserved_slot = nullptr;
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
    drop_reservation();
    unsigned char* slot = take_lowest_slot(2);
    pools.reserved_slot = slot;
    return slot + kListOffset;
}

void* allocate_node() {
    unsigned char* slot = pools.reserved_slot;
    if (slot != nullptr) {
        pools.reserved_slot = nullptr;
    } else {
        slot = take_lowest_slot(1);
    }
    return slot + kNodeOffset;
}

void deallocate_list(void* block) noexcept {
    release_part(static_cast<unsigned char*>(block) - kListOffset);
}

void deallocate_node(void* block) noexcept {
    release_part(static_cast<unsigned char*>(block) - kNodeOffset);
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
