#pragma once

#include <cstddef>
#include <cstdint>

#include "node.h"

// Note [Object table]: the binding layer keeps each node's Python object
// here (Note [Node objects], bindings/node_objects.cpp), keyed by the node's
// address (Note [Identity by address]); the engine itself never reads it.
// Only a node whose object lives has an entry, and a node has an entry
// exactly while its `has_object` is set, so a node that never reached
// Python, or whose object has died, is never looked up and costs nothing
// here: the table's memory follows the objects, not the nodes.
//
// - Whoever sets an entry erases it before the node can go. A node starts
//   with `has_object` clear (Node's constructor), so a slot that the pool
//   hands out again starts without an object.
// - Open addressing with linear probing: a power-of-two capacity, the first
//   slot to try taken from the top bits of the address times a constant
//   (Fibonacci hashing), and a probe that ends at an empty slot. Erasing
//   moves the later entries of its run back into the gap (backward shift),
//   so the table holds no tombstones.
// - At most half the slots are in use: the table doubles before an entry
//   would pass that, and halves when fewer than an eighth are in use, so
//   that either leaves it a quarter full and a count that goes up and down
//   does not move the table at every turn. It never has fewer than
//   kMinCapacity slots (16 KiB): the dozen objects a training step keeps
//   alive at a time then almost never share a run, and a probe is one slot.
// - Growing needs memory, so room is made first, by reserve(), where a
//   failure can still be reported; set() never allocates. Halving that gets
//   no memory keeps the larger table.
// - Plain data with no destructor, like the pool's state: objects freed
//   while the process exits still erase their entries.
//
// Nothing is locked (Note [Interpreter lock]).
namespace korvel::object_table {

struct Entry {
    const Node* node;  // null: the slot is empty
    void* object;
};

struct Table {
    Entry* entries;  // null until the first reserve()
    std::size_t capacity;
    std::size_t count;
    unsigned shift;  // 64 less the capacity's bits: the hash's top bits are kept
};
extern Table table;

constexpr std::size_t kMinCapacity = 1024;

// Moves every entry into a new table of `capacity` slots, a power of two
// above twice the count; false, with the table as it was, where there is no
// memory for it.
bool resize(std::size_t capacity) noexcept;

inline std::size_t home(const Node* node) noexcept {
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node));
    return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15u) >> table.shift);
}

inline std::size_t next(std::size_t slot) noexcept { return (slot + 1) & (table.capacity - 1); }

// The slot of `node`'s entry, or the empty slot where a probe for it ends.
inline std::size_t probe(const Node* node) noexcept {
    std::size_t slot = home(node);
    while (table.entries[slot].node != node && table.entries[slot].node != nullptr) slot = next(slot);
    return slot;
}

// Room for one more entry; false where the table must grow and there is no
// memory for it.
inline bool reserve() noexcept {
    if (2 * (table.count + 1) <= table.capacity) return true;
    return resize(table.capacity == 0 ? kMinCapacity : 2 * table.capacity);
}

// The object of `node`, or null.
inline void* object_of(const Node* node) noexcept {
    if (!node->has_object) return nullptr;
    const Entry& entry = table.entries[probe(node)];
    return entry.node == node ? entry.object : nullptr;
}

// Makes `object` the object of `node`, in place of any it had. A reserve()
// has made room since the last entry was added.
inline void set(Node* node, void* object) noexcept {
    Entry& entry = table.entries[probe(node)];
    if (entry.node == nullptr) {
        entry.node = node;
        ++table.count;
    }
    entry.object = object;
    node->has_object = true;
}

// Takes out the entry of `node`, if it has one.
inline void erase(Node* node) noexcept {
    if (!node->has_object) return;
    node->has_object = false;
    std::size_t gap = probe(node);
    if (table.entries[gap].node == nullptr) return;
    const std::size_t mask = table.capacity - 1;
    for (std::size_t slot = next(gap); table.entries[slot].node != nullptr; slot = next(slot)) {
        // An entry moves back when the gap lies between its home and itself.
        if (((slot - home(table.entries[slot].node)) & mask) >= ((slot - gap) & mask)) {
            table.entries[gap] = table.entries[slot];
            gap = slot;
        }
    }
    table.entries[gap].node = nullptr;
    if (--table.count < table.capacity / 8 && table.capacity > kMinCapacity) resize(table.capacity / 2);
}

}  // namespace korvel::object_table
