/*
 * Tells first visits to a node from repeats: insert probes from the hashed slot to a match or a
 * gap, and grow rehashes into double the slots.
 */
#include "visited_set.h"

namespace korvel {

namespace {
constexpr std::size_t kInitialSlots = 64;
}  // namespace

VisitedSet::VisitedSet() : slots_(kInitialSlots, nullptr) {}

std::size_t VisitedSet::slot_of(const Node* node) const {
    // Nodes are 16-byte aligned, so the low bits carry nothing; a
    // multiplicative hash spreads the rest over the table.
    const auto bits = reinterpret_cast<std::uintptr_t>(node) >> 4;
    const auto hash = static_cast<std::uint64_t>(bits) * 0x9E3779B97F4A7C15ull;
    // Masking equals modulo only while the slot count is a power of two.
    return static_cast<std::size_t>(hash >> 32) & (slots_.size() - 1);
}

bool VisitedSet::insert(const Node* node) {
    // At 32 nodes in 64 slots the next call doubles first, so probes always meet a gap.
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(node);; i = (i + 1) & mask) {
        if (slots_[i] == node) return false;
        if (slots_[i] == nullptr) {
            slots_[i] = node;
            ++size_;
            return true;
        }
    }
}

void VisitedSet::grow() {
    std::vector<const Node*> old(2 * slots_.size(), nullptr);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Node* node : old) {
        if (node == nullptr) continue;
        // Hashed anew, since the mask has widened.
        std::size_t i = slot_of(node);
        while (slots_[i] != nullptr) i = (i + 1) & mask;
        slots_[i] = node;
    }
}

}  // namespace korvel
