// The reverse pass: a depth-first order of the graph below the root, inputs
// before the nodes that use them, then every node's rule from the root back.
#include <cstdint>

#include "fused_hooks.h"
#include "node_ptr.h"
#include "page_buffer.h"
#include "pending.h"
#include "rules.h"
#include "system/compiler.h"

namespace korvel {

namespace {

// An entry of the walk's stack: a node to enter, or a node to leave once
// every input entered after it has been walked. Nodes are at least 8-byte
// aligned, so the lowest bit of the address tells the two apart.
using Step = std::uintptr_t;
static_assert(alignof(Node) >= 2, "a node's address leaves its lowest bit free");
constexpr Step kLeaving = 1;

Step enter(Node* node) { return reinterpret_cast<Step>(node); }
Step leave(Node* node) { return reinterpret_cast<Step>(node) | kLeaving; }
Node* node_of(Step step) { return reinterpret_cast<Node*>(step & ~kLeaving); }

// The order and the walk's stack are kept from pass to pass, so that a
// training loop's passes allocate nothing. Grown past this (a power of two,
// like their capacities), they give their memory back after the pass.
constexpr std::size_t kKeptEntries = std::size_t{1} << 18;
PageBuffer<Node*> order;
PageBuffer<Step> stack;

void give_back_large_buffers() noexcept {
    if (order.capacity() > kKeptEntries) order.release();
    if (stack.capacity() > kKeptEntries) stack.release();
}

// Note [Visit marks]: a node is in the pass's visited set while its
// `visited` flag is set. The walk sets it as it first enters a node, and
// the rules loop clears it again as it runs the node's rule, so that every
// flag is clear between passes. Marking costs one store into memory the
// walk reads anyway, where a set keyed by address would cost a probe into a
// table as large as the graph. Passes never overlap (Note [Interpreter lock]).
//
// Fills `order` from its start with the post-order of the graph below
// `root`: each node once, after every node reachable from it, inputs visited
// first-input-first. Returns the number of entries. Entering a node stacks
// its leaving and then its inputs, last input first, so that the first
// input's whole subgraph is walked before the second is entered; an input
// is tested for a visit only when it is entered, as a recursive walk would
// test it. An explicit stack keeps deep chains off the native stack.
//
// Entries are written through plain pointers into room made ahead of
// need, so that the loop keeps positions and limits in registers. If room
// cannot be made, or a fused call's nodes cannot be built, every mark set so
// far is cleared before the error goes on: each marked node is in the order
// or on the stack.
//
// Where `Settle`, the walk also works out each pending node's value as it
// leaves it, after every node below it (Note [Values when read]). Below a
// root whose value is known nothing is pending, and the walk has nothing to
// test.
template <bool Settle>
std::size_t build_order(Node* root) {
    std::size_t depth = 0;
    std::size_t length = 0;
    Step* steps = stack.data();
    Node** entries = order.data();
    std::size_t stack_room = stack.capacity();
    std::size_t order_room = order.capacity();
    // Clears every mark set so far, when the walk cannot go on: each marked
    // node is in the order or has its leaving on the stack.
    auto clear_marks = [&]() noexcept {
        for (std::size_t i = 0; i < length; ++i) entries[i]->visited = false;
        for (std::size_t i = 0; i < depth; ++i) node_of(steps[i])->visited = false;
        give_back_large_buffers();
    };
    // Room on the stack for a node's leaving and two inputs, and room in
    // the order for every node entered so far, each of which is in the
    // order or has its leaving on the stack. Checked as each node is
    // entered, which is the only time the stack grows.
    auto make_room = [&] {
        stack.reserve(depth + 3);
        order.reserve(length + depth + 1);
        steps = stack.data();
        entries = order.data();
        stack_room = stack.capacity();
        order_room = order.capacity();
    };
    // What a node may need before it is entered: room, and for an output of
    // a fused call what its call needs on entry, which may be to build its
    // nodes here (Note [Fused order]). One branch in the loop tests for both.
    auto prepare = [&](Node* node) {
        try {
            if (depth + 3 > stack_room || length + depth + 1 > order_room) make_room();
            if (fused::FusedPass::needs_entry(*node)) fused::FusedPass::enter(*node);
        } catch (...) {
            clear_marks();
            throw;
        }
    };
    if (stack_room == 0) make_room();
    steps[depth++] = enter(root);
    while (depth > 0) {
        const Step step = steps[--depth];
        Node* const node = node_of(step);
        if (step & kLeaving) {
            if (Settle && node->pending()) settle_after_inputs(*node);
            entries[length++] = node;
        } else if (!node->visited) {
            if (depth + 3 > stack_room || length + depth + 1 > order_room || fused::FusedPass::needs_entry(*node)) {
                prepare(node);
            }
            node->visited = true;
            // The same stores for every count of inputs, without a branch on
            // it: the leaving, then the last input, then the first; a count
            // below two leaves the upper entries beyond the top, unread. A
            // node without inputs is thus left right after it is entered.
            // The last input is entered only after the first's subgraph;
            // fetching it now hides its miss behind that walk.
            const int inputs = arity(node->rule);
            Node* const first = node->first;
            Node* const last = inputs == 2 ? node->second : first;
            compiler::prefetch(last);
            steps[depth] = leave(node);
            steps[depth + 1] = enter(last);
            steps[depth + 2] = enter(first);
            depth += 1 + static_cast<std::size_t>(inputs);
        }
    }
    return length;
}

}  // namespace

void Node::backward() {
    // The handle keeps the root, and through the inputs the whole graph,
    // alive for the pass; rules free nothing, so the order holds plain
    // pointers.
    const NodePtr root(this);
    {
        fused::FusedPass fused_pass;
        std::size_t length = 0;
        Node* const* entries = nullptr;
        try {
            length = pending() ? build_order<true>(this) : build_order<false>(this);
            entries = order.data();
            fused_pass.begin();
        } catch (...) {
            for (std::size_t i = 0; i < length; ++i) entries[i]->visited = false;
            give_back_large_buffers();
            throw;
        }
        grad = 1.0f;
        for (std::size_t i = length; i-- > 0;) {
            Node& node = *entries[i];
            node.visited = false;
            rules::run(node);
        }
    }
    give_back_large_buffers();
}

}  // namespace korvel
