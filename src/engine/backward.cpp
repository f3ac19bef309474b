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

// The size of the last pass's order: a training loop walks graphs of one
// size, so reserving that much spares the order its growth copies.
std::size_t last_order_size = 0;

// Where a result's input list most likely lies: in the node's slot, at a
// fixed offset from the block that allocate_shared made for the node, which
// holds its reference counts (a table pointer and two counts) and then the
// node (Note [Node pool]). Only ever fetched ahead, never read, so a wrong
// guess costs a wasted fetch and nothing more.
constexpr std::size_t kCountsBytes = sizeof(void*) + 2 * sizeof(int);

const void* likely_inputs(const Node* node) {
    return reinterpret_cast<const unsigned char*>(node) - kCountsBytes + pool::kListFromNode;
}

// Starts fetching everything the walk reads of `node`: its mark and inputs
// line, and the list the inputs point into.
void fetch_for_walk(const Node* node) {
    __builtin_prefetch(&node->prev);
    __builtin_prefetch(likely_inputs(node));
}

// A node on the walk's stack and the inputs it has yet to visit.
struct Frame {
    Node* node;
    const NodePtr* next_input;
    const NodePtr* end;
};

// Marks `node` visited and puts it on the stack. Its first input is visited
// next, the others only after the first one's whole subgraph; fetching all
// of them now overlaps their misses.
void enter(std::vector<Frame>& stack, Node* node, std::uint64_t pass) {
    node->visited_in_pass = pass;
    const NodePtr* first = node->prev.data();
    const NodePtr* end = first + node->prev.size();
    for (const NodePtr* input = first; input != end; ++input) fetch_for_walk(input->get());
    stack.push_back({node, first, end});
}

// Post-order of the graph below `root`: each node once, after every node
// reachable from it, inputs visited first-input-first. An explicit stack
// instead of recursion keeps deep chains off the native stack.
std::vector<Node*> topological_order(Node* root) {
    const std::uint64_t pass = ++last_pass;
    std::vector<Node*> order;
    order.reserve(last_order_size);
    std::vector<Frame> stack;
    enter(stack, root, pass);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next_input == top.end) {
            order.push_back(top.node);
            stack.pop_back();
            continue;
        }
        Node* input = (top.next_input++)->get();
        if (input->visited_in_pass != pass) enter(stack, input, pass);
    }
    last_order_size = order.size();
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
