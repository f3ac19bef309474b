/*
 * Holds the one table and moves its entries to a new capacity, placing each afresh because its
 * slot depends on the capacity.
 */
#include "object_table.h"

#include <cstdlib>

#include "system/compiler.h"

namespace korvel::object_table {

Table table{nullptr, 0, 0, 0};

bool resize(std::size_t capacity) noexcept {
    // Zero-filled: every slot starts empty.
    auto* const entries = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
    if (entries == nullptr) return false;
    Entry* const old = table.entries;
    const std::size_t old_capacity = table.capacity;
    table.entries = entries;
    table.capacity = capacity;
    // Set before the loop, as probe() hashes with it: capacity 1024 gives 64 - 10 = 54, so homes
    // run from 0 to 1023.
    table.shift = static_cast<unsigned>(64 - compiler::lowest_set_bit(capacity));
    for (std::size_t i = 0; i < old_capacity; ++i) {
        if (old[i].node != nullptr) table.entries[probe(old[i].node)] = old[i];
    }
    std::free(old);
    return true;
}

}  // namespace korvel::object_table
