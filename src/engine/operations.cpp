// Making result nodes: each value comes from rules.h, where the derivative
// rule that the result's label and rule select sits beside it.
#include "operations.h"

#include "pending.h"
#include "rules.h"

namespace korvel::ops {

namespace {
constexpr float kReciprocalExponent = -1.0f;

// Each operation's result with known inputs is made on the straight path,
// and its pending result on a branch of its own: as one path with the test's
// answer carried into the value and the node's flags, it cost a tenth more
// per node of a network's node-by-node call.
#define KORVEL_RARELY(condition) __builtin_expect(static_cast<bool>(condition), 0)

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
    if (KORVEL_RARELY(waits(*a, *b))) return Node::result(0.0f, Label::add, Rule::add, std::move(a), std::move(b), true);
    const float value = rules::add(a->data, b->data);
    return Node::result(value, Label::add, Rule::add, std::move(a), std::move(b));
}

NodePtr mul(NodePtr a, NodePtr b) {
    if (KORVEL_RARELY(waits(*a, *b))) return Node::result(0.0f, Label::mul, Rule::mul, std::move(a), std::move(b), true);
    const float value = rules::mul(a->data, b->data);
    return Node::result(value, Label::mul, Rule::mul, std::move(a), std::move(b));
}

NodePtr neg(NodePtr a) {
    if (KORVEL_RARELY(a->pending())) return Node::result(0.0f, Label::neg, Rule::neg, std::move(a), NodePtr(), true);
    const float value = rules::neg(a->data);
    return Node::result(value, Label::neg, Rule::neg, std::move(a), NodePtr());
}

NodePtr pow(NodePtr a, float exponent) {
    if (KORVEL_RARELY(a->pending())) return Node::power(0.0f, std::move(a), exponent, true);
    const float value = rules::pow_float(a->data, exponent);
    return Node::power(value, std::move(a), exponent);
}

NodePtr pow(NodePtr a, NodePtr exponent) {
    if (KORVEL_RARELY(waits(*a, *exponent))) return Node::result(0.0f, Label::pow, Rule::pow_node, std::move(a), std::move(exponent), true);
    const float value = rules::pow_node(a->data, exponent->data);
    return Node::result(value, Label::pow, Rule::pow_node, std::move(a), std::move(exponent));
}

NodePtr relu(NodePtr a) {
    if (KORVEL_RARELY(a->pending())) return Node::result(0.0f, Label::relu, Rule::relu, std::move(a), NodePtr(), true);
    const float value = rules::relu(a->data);
    return Node::result(value, Label::relu, Rule::relu, std::move(a), NodePtr());
}

NodePtr exp(NodePtr a) {
    if (KORVEL_RARELY(a->pending())) return Node::result(0.0f, Label::exp, Rule::exp, std::move(a), NodePtr(), true);
    const float value = rules::exp(a->data);
    return Node::result(value, Label::exp, Rule::exp, std::move(a), NodePtr());
}

NodePtr log(NodePtr a) {
    if (KORVEL_RARELY(a->pending())) return Node::result(0.0f, Label::log, Rule::log, std::move(a), NodePtr(), true);
    const float value = rules::log(a->data);
    return Node::result(value, Label::log, Rule::log, std::move(a), NodePtr());
}

NodePtr tanh(NodePtr a) {
    if (KORVEL_RARELY(a->pending())) return Node::result(0.0f, Label::tanh, Rule::tanh, std::move(a), NodePtr(), true);
    const float value = rules::tanh(a->data);
    return Node::result(value, Label::tanh, Rule::tanh, std::move(a), NodePtr());
}

NodePtr sigmoid(NodePtr a) {
    if (KORVEL_RARELY(a->pending())) return Node::result(0.0f, Label::sigmoid, Rule::sigmoid, std::move(a), NodePtr(), true);
    const float value = rules::sigmoid(a->data);
    return Node::result(value, Label::sigmoid, Rule::sigmoid, std::move(a), NodePtr());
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
