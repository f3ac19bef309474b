// The reverse pass: a depth-first order of the graph below the root, inputs
// before the nodes that use them, then every node's rule from the root back.
#include <vector>

#include "node_ptr.h"
#include "rules.h"

namespace korvel {

namespace {

// A node on the walk's stack and the index of its next input to visit.
struct Frame {
    Node* node;
    int next_input;
};

// The order and the walk's stack are kept from pass to pass, so that a
// training loop's passes allocate nothing. After a pass over a graph larger
// than this, they give their memory back.
constexpr std::size_t kKeptEntries = std::size_t{1} << 18;
std::vector<Node*> order;
std::vector<Frame> stack;

Node* input_of(const Node& node, int index) { return index == 0 ? node.first : node.second; }

// Note [Visit marks]: a node is in the pass's visited set while its
// `visited` flag is set. The walk sets it as it first reaches a node, and
// the rules loop clears it again as it runs the node's rule, so that every
// flag is clear between passes. Marking costs one store into memory the
// walk reads anyway, where a set keyed by address would cost a probe into a
// table as large as the graph. Passes never overlap (Note [Interpreter lock]).
//
// Post-order of the graph below `root`: each node once, after every node
// reachable from it, inputs visited first-input-first. An explicit stack
// instead of recursion keeps deep chains off the native stack.
void build_order(Node* root) {
    root->visited = true;
    stack.push_back({root, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        Node* const node = top.node;
        if (top.next_input == arity(node->rule)) {
            order.push_back(node);
            stack.pop_back();
            continue;
        }
        Node* const input = input_of(*node, top.next_input++);
        if (input->visited) continue;
        input->visited = true;
        // A node without inputs comes straight after everything before it.
        if (arity(input->rule) == 0) {
            order.push_back(input);
        } else {
            stack.push_back({input, 0});
        }
    }
}

void clear_marks() noexcept {
    for (Node* node : order) node->visited = false;
    for (const Frame& frame : stack) frame.node->visited = false;
}

void trim_buffers() noexcept {
    order.clear();
    stack.clear();
    if (order.capacity() > kKeptEntries) std::vector<Node*>().swap(order);
    if (stack.capacity() > kKeptEntries) std::vector<Frame>().swap(stack);
}

}  // namespace

void Node::backward() {
    // The handle keeps the root, and through the inputs the whole graph,
    // alive for the pass; rules free nothing, so the order holds plain
    // pointers.
    const NodePtr root(this);
    try {
        build_order(this);
    } catch (...) {
        clear_marks();
        trim_buffers();
        throw;
    }
    grad = 1.0f;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        Node& node = **it;
        node.visited = false;
        rules::run(node);
    }
    trim_buffers();
}

}  // namespace korvel
