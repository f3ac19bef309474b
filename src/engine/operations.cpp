// Making result nodes: each value comes from rules.h, where the derivative
// rule that the result's label and rule select sits beside it.
#include "operations.h"

#include "pending.h"
#include "rules.h"

namespace korvel::ops {

namespace {
constexpr float kReciprocalExponent = -1.0f;

// A result made from an input whose value is still to come has its own
// worked out when first read (Note [Values when read], pending.h).
//
// Whether a result of `a` and `b` waits for its value: when either input
// does, unless the other is a parameter, whose value a step may change
// before the result's is worked out; the input that waits is then worked
// out now.
//
// Out of line and cold: nearly every result has known inputs.
__attribute__((noinline, cold)) bool waits_for_pending(Node& a, Node& b) {
    if (!a.parameter() && !b.parameter()) return true;
    if (a.pending()) settle(a);
    if (b.pending()) settle(b);
    return false;
}

bool waits(Node& a, Node& b) {
    // One test for both, as nearly every result has known inputs.
    if (!(a.pending() | b.pending())) return false;
    return waits_for_pending(a, b);
}
}  // namespace

NodePtr add(NodePtr a, NodePtr b) {
    const bool later = waits(*a, *b);
    const float value = later ? 0.0f : rules::add(a->data, b->data);
    return Node::result(value, Label::add, Rule::add, std::move(a), std::move(b), later);
}

NodePtr mul(NodePtr a, NodePtr b) {
    const bool later = waits(*a, *b);
    const float value = later ? 0.0f : rules::mul(a->data, b->data);
    return Node::result(value, Label::mul, Rule::mul, std::move(a), std::move(b), later);
}

NodePtr neg(NodePtr a) {
    const bool later = a->pending();
    const float value = later ? 0.0f : rules::neg(a->data);
    return Node::result(value, Label::neg, Rule::neg, std::move(a), NodePtr(), later);
}

NodePtr pow(NodePtr a, float exponent) {
    const bool later = a->pending();
    const float value = later ? 0.0f : rules::pow_float(a->data, exponent);
    return Node::power(value, std::move(a), exponent, later);
}

NodePtr pow(NodePtr a, NodePtr exponent) {
    const bool later = waits(*a, *exponent);
    const float value = later ? 0.0f : rules::pow_node(a->data, exponent->data);
    return Node::result(value, Label::pow, Rule::pow_node, std::move(a), std::move(exponent), later);
}

NodePtr relu(NodePtr a) {
    const bool later = a->pending();
    const float value = later ? 0.0f : rules::relu(a->data);
    return Node::result(value, Label::relu, Rule::relu, std::move(a), NodePtr(), later);
}

NodePtr exp(NodePtr a) {
    const bool later = a->pending();
    const float value = later ? 0.0f : rules::exp(a->data);
    return Node::result(value, Label::exp, Rule::exp, std::move(a), NodePtr(), later);
}

NodePtr log(NodePtr a) {
    const bool later = a->pending();
    const float value = later ? 0.0f : rules::log(a->data);
    return Node::result(value, Label::log, Rule::log, std::move(a), NodePtr(), later);
}

NodePtr tanh(NodePtr a) {
    const bool later = a->pending();
    const float value = later ? 0.0f : rules::tanh(a->data);
    return Node::result(value, Label::tanh, Rule::tanh, std::move(a), NodePtr(), later);
}

NodePtr sigmoid(NodePtr a) {
    const bool later = a->pending();
    const float value = later ? 0.0f : rules::sigmoid(a->data);
    return Node::result(value, Label::sigmoid, Rule::sigmoid, std::move(a), NodePtr(), later);
}

// Each of these four is two operations, inlined into one function: called
// one after the other, they cost a sixth more per result.
__attribute__((flatten)) NodePtr add(NodePtr a, float b) { return add(std::move(a), Node::leaf(b)); }

__attribute__((flatten)) NodePtr mul(NodePtr a, float b) { return mul(std::move(a), Node::leaf(b)); }

__attribute__((flatten)) NodePtr sub(NodePtr a, NodePtr b) {
    NodePtr negated = neg(std::move(b));
    return add(std::move(a), std::move(negated));
}

__attribute__((flatten)) NodePtr div(NodePtr a, NodePtr b) {
    NodePtr reciprocal = pow(std::move(b), kReciprocalExponent);
    return mul(std::move(a), std::move(reciprocal));
}

}  // namespace korvel::ops
