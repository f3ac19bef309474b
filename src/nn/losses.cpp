// The losses as graphs of the engine's operations (Note [Losses as graphs]).
#include "losses.h"

#include "engine/operations.h"
#include "engine/pending.h"

namespace korvel::losses {

namespace {

// A new handle to a node the caller holds.
NodePtr held(Node* node) { return NodePtr(node); }

// The largest of the logits' values, as Python's max() finds it: the first
// one, replaced by any later one greater than it.
float largest(Node* const* logits, std::size_t count) {
    float m = value_of(*logits[0]);
    for (std::size_t i = 1; i < count; ++i) {
        const float v = value_of(*logits[i]);
        if (v > m) m = v;
    }
    return m;
}

// a + b, or b alone when a is empty: a sum left to right with no start.
NodePtr plus(NodePtr a, NodePtr b) { return a ? ops::add(std::move(a), std::move(b)) : std::move(b); }

}  // namespace

NodeList softmax(Node* const* logits, std::size_t count) {
    const NodePtr shift = Node::leaf(-largest(logits, count));
    NodeList exponentials;
    exponentials.reserve(count);
    NodePtr sum;
    for (std::size_t i = 0; i < count; ++i) {
        exponentials.push_back(ops::exp(ops::add(held(logits[i]), shift)));
        sum = plus(std::move(sum), exponentials.back());
    }
    const NodePtr reciprocal = ops::pow(std::move(sum), -1.0f);
    for (NodePtr& e : exponentials) e = ops::mul(std::move(e), reciprocal);
    return exponentials;
}

NodePtr cross_entropy(Node* const* logits, std::size_t count, std::size_t label) {
    const NodePtr shift = Node::leaf(-largest(logits, count));
    NodePtr sum;
    NodePtr shifted_label;
    for (std::size_t i = 0; i < count; ++i) {
        NodePtr shifted = ops::add(held(logits[i]), shift);
        if (i == label) shifted_label = shifted;
        sum = plus(std::move(sum), ops::exp(std::move(shifted)));
    }
    return ops::sub(ops::log(std::move(sum)), std::move(shifted_label));
}

NodePtr mse(Node* const* outputs, const Target* targets, std::size_t count) {
    NodePtr sum;
    for (std::size_t i = 0; i < count; ++i) {
        const Target& t = targets[i];
        NodePtr d = t.node != nullptr ? ops::sub(held(outputs[i]), held(t.node))
                                      : ops::add(held(outputs[i]), static_cast<float>(-t.number));
        NodePtr same = d;
        sum = plus(std::move(sum), ops::mul(std::move(d), std::move(same)));
    }
    return ops::mul(std::move(sum), static_cast<float>(1.0 / static_cast<double>(count)));
}

}  // namespace korvel::losses
