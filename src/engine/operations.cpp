// Making result nodes: each value comes from rules.h, where the derivative
// rule that the result's label and rule select sits beside it.
#include "operations.h"

#include "rules.h"

namespace korvel::ops {

namespace {
constexpr float kReciprocalExponent = -1.0f;
}  // namespace

NodePtr add(NodePtr a, NodePtr b) {
    const float value = rules::add(a->data, b->data);
    return Node::result(value, Label::add, Rule::add, std::move(a), std::move(b));
}

NodePtr mul(NodePtr a, NodePtr b) {
    const float value = rules::mul(a->data, b->data);
    return Node::result(value, Label::mul, Rule::mul, std::move(a), std::move(b));
}

NodePtr neg(NodePtr a) {
    const float value = rules::neg(a->data);
    return Node::result(value, Label::neg, Rule::neg, std::move(a), NodePtr());
}

NodePtr pow(NodePtr a, float exponent) {
    const float value = rules::pow_float(a->data, exponent);
    return Node::power(value, std::move(a), exponent);
}

NodePtr pow(NodePtr a, NodePtr exponent) {
    const float value = rules::pow_node(a->data, exponent->data);
    return Node::result(value, Label::pow, Rule::pow_node, std::move(a), std::move(exponent));
}

NodePtr relu(NodePtr a) {
    const float value = rules::relu(a->data);
    return Node::result(value, Label::relu, Rule::relu, std::move(a), NodePtr());
}

NodePtr exp(NodePtr a) {
    const float value = rules::exp(a->data);
    return Node::result(value, Label::exp, Rule::exp, std::move(a), NodePtr());
}

NodePtr log(NodePtr a) {
    const float value = rules::log(a->data);
    return Node::result(value, Label::log, Rule::log, std::move(a), NodePtr());
}

NodePtr tanh(NodePtr a) {
    const float value = rules::tanh(a->data);
    return Node::result(value, Label::tanh, Rule::tanh, std::move(a), NodePtr());
}

NodePtr sigmoid(NodePtr a) {
    const float value = rules::sigmoid(a->data);
    return Node::result(value, Label::sigmoid, Rule::sigmoid, std::move(a), NodePtr());
}

NodePtr add(NodePtr a, float b) { return add(std::move(a), Node::leaf(b)); }

NodePtr mul(NodePtr a, float b) { return mul(std::move(a), Node::leaf(b)); }

NodePtr sub(NodePtr a, NodePtr b) {
    NodePtr negated = neg(std::move(b));
    return add(std::move(a), std::move(negated));
}

NodePtr div(NodePtr a, NodePtr b) {
    NodePtr reciprocal = pow(std::move(b), kReciprocalExponent);
    return mul(std::move(a), std::move(reciprocal));
}

}  // namespace korvel::ops
