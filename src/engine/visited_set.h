#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel {

class Node;

// Set of node addresses for one reverse pass: open addressing with linear
// probing over a power-of-two table, kept at most half full.
class VisitedSet {
public:
    VisitedSet();

    // Adds `node`; returns false when it was already present.
    bool insert(const Node* node);

private:
    void grow();
    std::size_t slot_of(const Node* node) const;

    std::vector<const Node*> slots_;
    std::size_t size_ = 0;
};

}  // namespace korvel
