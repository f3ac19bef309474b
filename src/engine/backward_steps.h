#pragma once

// The reverse pass one rule at a time, as a learner follows it: which node's
// rule ran, with what gradient, and what it added into each input.
#include <cstddef>
#include <vector>

#include "node_ptr.h"

namespace korvel {

// What one input receives from a rule: the local derivative of the rule's
// node by that input, and the amount added to the input's gradient. Every
// rule adds that amount in 32-bit, `grad = amount + grad`, except the power
// with a number exponent, which adds it in 64-bit and rounds the sum once;
// both are `grad = float(double(grad) + amount)` (Note [Rules]).
struct Share {
    double derivative;
    double amount;
};

// The shares of `node`'s rule, one per input in operand order, from the
// values and the node's gradient as they are now, formed with the rule's
// own arithmetic (rules.h). Returns how many: 0 for a leaf or an output of a
// fused call whose nodes are not built yet.
int rule_shares(const Node& node, Share (&shares)[2]) noexcept;

// The local derivatives of `node` by each of its inputs, in operand order.
// An output of a fused call has its call's nodes built first (std::bad_alloc
// leaves everything as it was).
std::vector<double> local_derivatives(Node& node);

// Whether a reverse pass from `root` would run more than `limit` rules, the
// rules of the nodes that fused calls would build included. Looks at no
// more than about `limit` nodes and builds nothing.
bool more_steps_than(Node& root, std::size_t limit);

// One rule as it ran: its node, the node's gradient then, and the inputs it
// added into, in the order it added them, each with its share.
struct RecordedStep {
    NodePtr node;
    float grad;
    std::size_t first_input;  // into RecordedPass::inputs and ::shares
    int inputs;
};

struct RecordedPass {
    std::vector<RecordedStep> steps;
    std::vector<NodePtr> inputs;
    std::vector<Share> shares;
};

// Runs the reverse pass from `root` as root.backward() does and records
// every rule that ran, in order; leaves run none. Fused calls below `root`
// have their nodes built first and are walked node by node, which gives
// every gradient of their fused pass (Note [Fused order]). Everything that
// can fail is done before the first gradient changes.
RecordedPass backward_steps(Node& root);

}  // namespace korvel
