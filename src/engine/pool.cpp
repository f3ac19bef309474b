#include "pool.h"


namespace korvel::pool {

namespace {

constexpr std::size_t kClasses = kLargestBlock / kGranule;
constexpr std::size_t kChunkBytes = 64 * 1024;

struct FreeBlock {
    FreeBlock* next;
};

// One free list per size class. Every chunk starts with a link to the chunk
// before it, so that all of them stay reachable from here until exit.
//
// Trivially destructible on purpose: nodes held by static objects are freed
// during exit, and this must still be intact then.
struct Pools {
    FreeBlock* free[kClasses + 1];
    void* last_chunk;
};
Pools pools;

// Splits a new chunk into blocks, linked in address order so that nodes made
// one after another lie next to each other.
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
