// Working out pending values (Note [Values when read], pending.h).
#include "pending.h"

#include <cstdint>

#include "fused_hooks.h"
#include "page_buffer.h"
#include "rules.h"

namespace korvel {

namespace {

// The value a result with `node`'s rule gets from its inputs' values, as
// the operations of operations.cpp compute it.
float value_from_inputs(const Node& node) noexcept {
    switch (node.rule) {
        case Rule::add: return rules::add(node.first->data, node.second->data);
        case Rule::mul: return rules::mul(node.first->data, node.second->data);
        case Rule::neg: return rules::neg(node.first->data);
        case Rule::pow_float: return rules::pow_float(node.first->data, node.exponent);
        case Rule::pow_node: return rules::pow_node(node.first->data, node.second->data);
        case Rule::relu: return rules::relu(node.first->data);
        case Rule::exp: return rules::exp(node.first->data);
        case Rule::log: return rules::log(node.first->data);
        case Rule::tanh: return rules::tanh(node.first->data);
        case Rule::sigmoid: return rules::sigmoid(node.first->data);
        case Rule::none:
        case Rule::fused: break;
    }
    return node.data;
}

// An entry of the walk's stack whose lowest bit is set leaves its node, the
// inputs settled.
constexpr std::uintptr_t kLeaving = 1;

// The walk's stack, kept from one settling to the next up to this many
// entries, as the reverse pass keeps its own (backward.cpp).
constexpr std::size_t kKeptEntries = std::size_t{1} << 16;
PageBuffer<std::uintptr_t> walk;

}  // namespace

void settle_after_inputs(Node& node) noexcept {
    if (node.rule == Rule::fused) {
        fused::run_pending(node);
    } else {
        node.data = value_from_inputs(node);
        node.mark_known();
    }
}

// Depth first with an explicit stack, so that a long chain of pending
// results stays off the native stack. An output of a call needs no walk.
void settle(Node& root) {
    if (root.rule == Rule::fused) return settle_after_inputs(root);
    struct GiveBack {
        ~GiveBack() {
            if (walk.capacity() > kKeptEntries) walk.release();
        }
    } give_back;
    std::size_t depth = 0;
    auto push = [&depth](std::uintptr_t entry) {
        walk.reserve(depth + 1);
        walk.data()[depth++] = entry;
    };
    push(reinterpret_cast<std::uintptr_t>(&root));
    while (depth > 0) {
        const std::uintptr_t step = walk.data()[--depth];
        Node& node = *reinterpret_cast<Node*>(step & ~kLeaving);
        if (!node.pending()) continue;
        if (node.rule == Rule::fused || (step & kLeaving)) {
            settle_after_inputs(node);
            continue;
        }
        push(step | kLeaving);
        if (Node* const b = node.second_input(); b != nullptr && b->pending()) push(reinterpret_cast<std::uintptr_t>(b));
        if (arity(node.rule) >= 1 && node.first->pending()) push(reinterpret_cast<std::uintptr_t>(node.first));
    }
}

}  // namespace korvel
