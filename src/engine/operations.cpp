// Node operations. Each primitive makes one result node, stores its operands
// as the result's inputs in operand order and builds, inside the node, the
// rule that adds the result's gradient, times the local derivative, into
// each input.
//
// Arithmetic is 32-bit unless marked otherwise, products run left to right as
// written, and a rule with two inputs finishes the first before it reads or
// writes the second, so an operand used twice receives both contributions.
//
// Rules capture only their own result node (and at most one float) so that
// they fit the inline buffer of std::function; they reach the inputs through
// `prev`, which holds them for as long as the rule may run (Note [Leaf after
// clear], node.h).
#include <cmath>
#include <string_view>

#include "operations.h"

namespace korvel {

using namespace std::string_view_literals;

namespace {

constexpr float kReluSlope = 0.2f;
constexpr double kPowBaseOffset = 1e-9;
constexpr float kReciprocalExponent = -1.0f;
constexpr float kOne = 1.0f;

NodeList inputs(NodePtr a) {
    NodeList list;
    list.reserve(1);
    list.push_back(std::move(a));
    return list;
}

NodeList inputs(NodePtr a, NodePtr b) {
    NodeList list;
    list.reserve(2);
    list.push_back(std::move(a));
    list.push_back(std::move(b));
    return list;
}

}  // namespace

namespace ops {

// d(a+b)/da = 1, d(a+b)/db = 1
NodePtr add(NodePtr a, NodePtr b) {
    const float value = a->data + b->data;
    return Node::make(value, inputs(std::move(a), std::move(b)), "+"sv, [](Node* out) {
        return [out] {
            Node& a = *out->prev[0];
            Node& b = *out->prev[1];
            a.grad = out->grad + a.grad;
            b.grad = out->grad + b.grad;
        };
    });
}

// d(a*b)/da = b, d(a*b)/db = a
NodePtr mul(NodePtr a, NodePtr b) {
    const float value = a->data * b->data;
    return Node::make(value, inputs(std::move(a), std::move(b)), "*"sv, [](Node* out) {
        return [out] {
            Node& a = *out->prev[0];
            Node& b = *out->prev[1];
            a.grad = out->grad * b.data + a.grad;
            b.grad = out->grad * a.data + b.grad;
        };
    });
}

// d(-a)/da = -1
NodePtr neg(NodePtr a) {
    const float value = -a->data;
    return Node::make(value, inputs(std::move(a)), "neg"sv, [](Node* out) {
        return [out] {
            Node& a = *out->prev[0];
            a.grad = a.grad - out->grad;
        };
    });
}

// d(a**e)/da = e * (a + 1e-9)**(e-1), in 64-bit after e-1
NodePtr pow(NodePtr a, float e) {
    const double value = std::pow(static_cast<double>(a->data) + kPowBaseOffset, static_cast<double>(e));
    return Node::make(static_cast<float>(value), inputs(std::move(a)), "pow"sv, [e](Node* out) {
        return [out, e] {
            Node& a = *out->prev[0];
            const double base = static_cast<double>(a.data) + kPowBaseOffset;
            const double d = std::pow(base, static_cast<double>(e - kOne)) * static_cast<double>(e) *
                             static_cast<double>(out->grad);
            a.grad = static_cast<float>(d + static_cast<double>(a.grad));
        };
    });
}

// d(a**b)/da = a**(b-1) * b, d(a**b)/db = a**b * ln a; no base offset
NodePtr pow(NodePtr a, NodePtr b) {
    const double value = std::pow(static_cast<double>(a->data), static_cast<double>(b->data));
    return Node::make(static_cast<float>(value), inputs(std::move(a), std::move(b)), "pow"sv, [](Node* out) {
        return [out] {
            Node& a = *out->prev[0];
            Node& b = *out->prev[1];
            const double base = static_cast<double>(a.data);
            const float p1 = static_cast<float>(std::pow(base, static_cast<double>(b.data - kOne)));
            a.grad = p1 * b.data * out->grad + a.grad;
            const float p2 = static_cast<float>(std::pow(base, static_cast<double>(b.data)));
            const float ln = static_cast<float>(std::log(base));
            b.grad = p2 * ln * out->grad + b.grad;
        };
    });
}

// d relu(a)/da = 1 if the result is positive, else the slope. Both tests are
// strict, so zero and NaN take the slope; the rule reads the result's current value.
NodePtr relu(NodePtr a) {
    const float value = a->data > 0.0f ? a->data : a->data * kReluSlope;
    return Node::make(value, inputs(std::move(a)), "LeakyReLU"sv, [](Node* out) {
        return [out] {
            Node& a = *out->prev[0];
            if (out->data > 0.0f) {
                a.grad = out->grad + a.grad;
            } else {
                a.grad = out->grad * kReluSlope + a.grad;
            }
        };
    });
}

}  // namespace ops

// Members: self first, then the operand, each through its self-handle.
NodePtr Node::operator+(Node& other) {
    NodePtr self = shared_from_this();
    return ops::add(std::move(self), other.shared_from_this());
}

NodePtr Node::operator*(Node& other) {
    NodePtr self = shared_from_this();
    return ops::mul(std::move(self), other.shared_from_this());
}

NodePtr Node::operator-() { return ops::neg(shared_from_this()); }

NodePtr Node::pow(float exponent) { return ops::pow(shared_from_this(), exponent); }

NodePtr Node::pow(Node& exponent) {
    NodePtr self = shared_from_this();
    return ops::pow(std::move(self), exponent.shared_from_this());
}

NodePtr Node::relu() { return ops::relu(shared_from_this()); }

// A float operand becomes a fresh leaf, always the second input.
NodePtr Node::operator+(float other) {
    NodePtr self = shared_from_this();
    return ops::add(std::move(self), make(other));
}

NodePtr Node::operator*(float other) {
    NodePtr self = shared_from_this();
    return ops::mul(std::move(self), make(other));
}

// Composites, each made of two primitives; the outer node is returned.
NodePtr Node::operator-(Node& other) { return *this + *(-other); }
NodePtr Node::rsub(Node& other) { return other + *(-*this); }
NodePtr Node::radd(Node& other) { return other + *this; }
NodePtr Node::rmul(Node& other) { return other * *this; }
NodePtr Node::operator/(Node& other) { return *this * *other.pow(kReciprocalExponent); }
NodePtr Node::rtruediv(Node& other) { return other * *pow(kReciprocalExponent); }

}  // namespace korvel
