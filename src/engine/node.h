#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class NodePtr;
using NodeList = std::vector<NodePtr>;
class FusedCall;

// The label of the operation that made a node, as op() shows it.
enum class Label : std::uint8_t { leaf, add, mul, neg, pow, relu, exp, log, tanh, sigmoid };

// The derivative rule a node runs in the reverse pass (rules.h). Leaves, and
// nodes cut loose from their inputs, run none. An output of a fused call runs
// the rules of the nodes its call recorded compactly (Note [Fused calls],
// fused_call.h) and has no inputs of its own until they are built.
enum class Rule : std::uint8_t { none, add, mul, neg, pow_float, pow_node, relu, exp, log, tanh, sigmoid, fused };

// How many inputs a node with `rule` holds.
constexpr int arity(Rule rule) {
    switch (rule) {
        case Rule::none:
        case Rule::fused: return 0;
        case Rule::neg:
        case Rule::pow_float:
        case Rule::relu:
        case Rule::exp:
        case Rule::log:
        case Rule::tanh:
        case Rule::sigmoid: return 1;
        case Rule::add:
        case Rule::mul:
        case Rule::pow_node: return 2;
    }
    return 0;
}

// Note [Ownership]: a result owns its inputs: `first` and `second` each carry
// one of the input's handles (node_ptr.h). Nothing else in a graph owns
// anything; rules and the reverse pass reach nodes through those fields
// without counting. Ownership therefore runs from results to inputs only and
// can never form a cycle, and dropping a result's last handle frees every
// node that only it held.
//
// Note [Leaf after clear]: emptying a node's inputs sets its rule to none in
// the same step, so a rule only ever runs while its inputs are held. The
// label stays: op() still shows what made the node.
//
// Note [Identity by address]: nodes never move. A node's address is its
// identity for as long as it lives: the binding layer finds a node's Python
// object by it (Note [Object table], object_table.h), and the pool takes the
// slot back only when the last handle goes.
//
// Note [Interpreter lock]: nothing here is locked and no count is atomic.
// Every call into the engine comes from Python with the interpreter lock
// held, which serialises all access to nodes, handles, the pool and the
// result slots. The module therefore never declares that it runs without
// that lock: an interpreter that can run without it turns it back on when
// the module is imported, and one told to keep it off is refused (Note [With
// the interpreter lock], entry_point.h).
class Node {
public:
    // Making nodes, inline in node_ptr.h: every node of a graph costs one.
    //
    // A fresh leaf: `value`, gradient 0, no inputs, empty label.
    static inline NodePtr leaf(float value);
    // A fresh leaf for a network's weight or bias.
    static inline NodePtr parameter_leaf(float value);
    // A result computed as `value` from the inputs whose handles it takes
    // over, in operand order; `second` is empty for one-input rules. A
    // `pending` result has its value worked out when first read, from its
    // inputs' (Note [Values when read], pending.h), and `value` is unused.
    static inline NodePtr result(float value, Label label, Rule rule, NodePtr first, NodePtr second,
                                 bool pending = false);
    // The result of `base` to the constant power `exponent`.
    static inline NodePtr power(float value, NodePtr base, float exponent, bool pending = false);
    // Output `output` of a fused call, its value pending until the call's
    // forward runs (Note [Fused calls], Note [Values when read]).
    static inline NodePtr fused_output(FusedCall* call, std::size_t output);

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // The second input, or null for a node with fewer than two.
    Node* second_input() const { return arity(rule) == 2 ? second : nullptr; }
    // A new list holding the inputs, in operand order (an input may appear
    // twice). An output of a fused call has its call's nodes built first.
    NodeList inputs();
    // The label's text: "", "+", "*", "neg", "pow", "LeakyReLU", "exp",
    // "log", "tanh" or "sigmoid".
    std::string_view op() const;
    // Releases the inputs and turns the node into a leaf that keeps its
    // value, gradient and label (Note [Leaf after clear]). A node whose rule
    // is none holds no inputs, so there is nothing to do.
    void clear_prev() noexcept {
        if (rule != Rule::none) release_inputs();
    }
    // The reverse pass from this node as root (backward.cpp).
    void backward();
    // Node(data=..., grad=..., op='...'), the value worked out first if it
    // is pending (may throw std::bad_alloc).
    std::string repr();

    // The value; not yet worked out while `pending` is set (Note [Values
    // when read], pending.h), so readers outside a reverse pass go through
    // value_of().
    float data;
    float grad = 0.0f;
    // Handles to this node that exist (Note [Handle counts], node_ptr.h).
    std::uint32_t handles = 1;
    // The label shares its byte with two flags that are written rarely, so
    // that the marks below stay whole bytes, stored without a read. A new
    // node's byte is written whole, in one store: as bit-fields, each new
    // node read its slot's old byte to merge them in.
    Label label() const { return static_cast<Label>(label_and_flags_ & kLabelBits); }
    // Set while the value is still to be worked out: an output of a call
    // whose forward has not run, or a result of such a node.
    bool pending() const { return (label_and_flags_ & kPending) != 0; }
    void mark_known() { label_and_flags_ &= static_cast<std::uint8_t>(~kPending); }
    // Set on a network's weight or bias, whose value steps and setters
    // change in place; a pending result never reads one (Note [Values when
    // read], pending.h).
    bool parameter() const { return (label_and_flags_ & kParameter) != 0; }
    void mark_parameter() { label_and_flags_ |= kParameter; }

private:
    static constexpr std::uint8_t kLabelBits = 0x3f;
    static constexpr std::uint8_t kPending = 0x40;
    static constexpr std::uint8_t kParameter = 0x80;
    static_assert(static_cast<std::uint8_t>(Label::sigmoid) <= kLabelBits, "every label fits below the flags");
    std::uint8_t label_and_flags_;

public:
    Rule rule;
    // Set while the node is in the order of a running reverse pass (Note
    // [Visit marks], backward.cpp).
    bool visited = false;
    // Set while the object table holds this node's Python object (Note
    // [Object table], object_table.h). Every node starts without one, in a
    // slot handed out again too.
    bool has_object = false;
    // The inputs, in operand order; `first` is null past the rule's arity,
    // and `second` holds the exponent for Rule::pow_float. An output of a
    // fused call holds its call and its place among the call's outputs.
    union {
        Node* first;
        FusedCall* call;
    };
    union {
        Node* second;
        float exponent;
        std::size_t output;
    };

private:
    void release_inputs() noexcept;

    Node(float data, Label label, Rule rule, Node* first, Node* second, bool pending = false)
        : data(data),
          label_and_flags_(static_cast<std::uint8_t>(static_cast<std::uint8_t>(label) | (pending ? kPending : 0))),
          rule(rule),
          first(first),
          second(second) {}
};

// Small enough that two share a cache line and a graph packs tightly.
static_assert(sizeof(Node) == 32, "a node is four words");

}  // namespace korvel
