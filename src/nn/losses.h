#pragma once

// Softmax, cross-entropy and the mean squared error, built node by node from
// the engine's operations.
//
// Note [Losses as graphs]: a loss is the graph of its formula and nothing
// more: every node is an ordinary result of ops (operations.h), so that a
// program can print and draw it, and backward() runs the nodes' own rules;
// there is no rule of a loss's own. The largest logit M is subtracted first,
// as one constant leaf holding -M that every logit's sum shares, so that no
// e ** (x - M) exceeds 1 and their sum is at least 1; a NaN or infinite logit
// makes the results NaN. Sums run left to right. Building them here rather
// than through Python's operators makes no difference to any value or
// gradient, only to the time taken.
#include <cstddef>

#include "engine/node_ptr.h"

namespace korvel::losses {

// e ** (x_i - M) * (sum_j e ** (x_j - M)) ** -1 for each of the `count`
// logits, the reciprocal a power of a number exponent (so 1e-9 is added to
// the sum, at least 1). `count` is at least 1.
NodeList softmax(Node* const* logits, std::size_t count);

// ln(sum_j e ** (x_j - M)) - (x_label - M): the "+" node of a "log" node and
// the negated shifted logit. `label` is below `count`.
NodePtr cross_entropy(Node* const* logits, std::size_t count, std::size_t label);

// A target of mse: a node, or, where `node` is null, a number.
struct Target {
    Node* node;
    double number;
};

// (d_0 * d_0 + d_1 * d_1 + ...) * (1 / count), with d_i = o_i - t_i for a
// node target (o_i + (-t_i), a "neg" node) and o_i + (-t_i) with -t_i a
// leaf for a number; -t_i and 1 / count are formed in 64-bit and rounded
// once, as a number operand is. `count` is at least 1.
NodePtr mse(Node* const* outputs, const Target* targets, std::size_t count);

}  // namespace korvel::losses
