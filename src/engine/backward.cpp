// The reverse pass: a depth-first order of the graph below the root, inputs
// before the nodes that use them, then every node's rule from the root back.
#include <cstdint>
#include <vector>

#include "node.h"

namespace korvel {

namespace {

// Note [Visit marks]: each pass takes a new number, and a node belongs to
// the pass's visited set when it carries that number. Marking a node costs
// one store into memory the walk reads anyway, where a hash set keyed by
// address would cost a probe into a table as large as the graph. Numbers
// are 64-bit and never repeat; passes never overlap (Note [Interpreter lock]).
std::uint64_t last_pass = 0;

constexpr std::size_t kOrderReserve = 10;

struct Frame {
    Node* node;
    std::size_t next_input;
};

// Post-order of the graph below `root`: each node once, after every node
// reachable from it, inputs visited first-input-first. An explicit stack
// instead of recursion keeps deep chains off the native stack.
std::vector<Node*> topological_order(Node* root) {
    const std::uint64_t pass = ++last_pass;
    std::vector<Node*> order;
    order.reserve(kOrderReserve);
    std::vector<Frame> stack;
    root->visited_in_pass = pass;
    stack.push_back({root, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        const NodeList& inputs = top.node->prev;
        if (top.next_input == 0) {
            // The first input is visited at once; the others only after its
            // whole subgraph, by which time their fetch has completed.
            for (std::size_t i = 1; i < inputs.size(); ++i) __builtin_prefetch(&inputs[i]->prev);
        }
        if (top.next_input < inputs.size()) {
            Node* input = inputs[top.next_input++].get();
            if (input->visited_in_pass != pass) {
                input->visited_in_pass = pass;
                stack.push_back({input, 0});
            }
        } else {
            order.push_back(top.node);
            stack.pop_back();
        }
    }
    return order;
}

}  // namespace

void Node::backward() {
    // The self-handle keeps the root, and through `prev` the whole graph,
    // alive for the pass; rules only do arithmetic and free nothing, so the
    // order can hold plain pointers.
    const NodePtr root = shared_from_this();
    const std::vector<Node*> order = topological_order(root.get());
    root->grad = 1.0f;
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = order.size(); i-- > 0;) {
        if (i >= kAhead) __builtin_prefetch(&order[i - kAhead]->backward_fn);
        order[i]->backward_fn();
    }
}

}  // namespace korvel
