#pragma once

// The primitive operations, each one's value beside the rule that adds the
// result's gradient, times the local derivative, into each input.
//
// Note [Rules]: arithmetic is 32-bit unless marked 64-bit, and products run
// left to right as written. Every rule adds into its inputs' gradients and
// finishes its first input before it reads or writes the second, so an
// operand used twice receives both contributions. Rules read the nodes'
// current values when they run, not the values at creation. They only do
// arithmetic: they never throw and never free a node.
//
// The rules are inline so that the reverse pass dispatches them with one
// switch and no call per node.
#include <cmath>

#include "node.h"

namespace korvel::rules {

constexpr float kReluSlope = 0.2f;
constexpr double kPowBaseOffset = 1e-9;
constexpr float kOne = 1.0f;

// a + b                    d/da = 1, d/db = 1
inline float add(float a, float b) { return a + b; }
inline void add_rule(const Node& out) {
    Node& a = *out.first;
    Node& b = *out.second;
    a.grad = out.grad + a.grad;
    b.grad = out.grad + b.grad;
}

// a * b                    d/da = b, d/db = a
inline float mul(float a, float b) { return a * b; }
inline void mul_rule(const Node& out) {
    Node& a = *out.first;
    Node& b = *out.second;
    a.grad = out.grad * b.data + a.grad;
    b.grad = out.grad * a.data + b.grad;
}

// -a, the sign bit flipped (zero and NaN included)          d/da = -1
inline float neg(float a) { return -a; }
inline void neg_rule(const Node& out) {
    Node& a = *out.first;
    a.grad = a.grad - out.grad;
}

// (a + 1e-9) ** e, in 64-bit          d/da = e * (a + 1e-9) ** (e - 1)
// e - 1 is formed in 32-bit, everything after it in 64-bit.
inline float pow_float(float a, float e) {
    return static_cast<float>(std::pow(static_cast<double>(a) + kPowBaseOffset, static_cast<double>(e)));
}
inline void pow_float_rule(const Node& out) {
    Node& a = *out.first;
    const double base = static_cast<double>(a.data) + kPowBaseOffset;
    const double e = static_cast<double>(out.exponent);
    const double d = std::pow(base, static_cast<double>(out.exponent - kOne)) * e * static_cast<double>(out.grad);
    a.grad = static_cast<float>(d + static_cast<double>(a.grad));
}

// a ** b, in 64-bit, no base offset   d/da = a ** (b - 1) * b, d/db = a ** b * ln a
// Each power and the logarithm are rounded to 32-bit before the products.
inline float pow_node(float a, float b) {
    return static_cast<float>(std::pow(static_cast<double>(a), static_cast<double>(b)));
}
inline void pow_node_rule(const Node& out) {
    Node& a = *out.first;
    Node& b = *out.second;
    const double base = static_cast<double>(a.data);
    const float p1 = static_cast<float>(std::pow(base, static_cast<double>(b.data - kOne)));
    a.grad = p1 * b.data * out.grad + a.grad;
    const float p2 = static_cast<float>(std::pow(base, static_cast<double>(b.data)));
    const float ln = static_cast<float>(std::log(base));
    b.grad = p2 * ln * out.grad + b.grad;
}

// a if a > 0, else 0.2 * a            d/da = 1 if the result is > 0, else 0.2
// Both tests are strict, so zero and NaN take the slope; the rule tests the
// result's current value, not the input's.
inline float relu(float a) { return a > 0.0f ? a : a * kReluSlope; }
inline void relu_rule(const Node& out) {
    Node& a = *out.first;
    if (out.data > 0.0f) {
        a.grad = out.grad + a.grad;
    } else {
        a.grad = out.grad * kReluSlope + a.grad;
    }
}

// The four functions below are one node each. Note [Functions in 64-bit]:
// each value is computed in 64-bit by the platform's libm and rounded once
// to 32-bit, so that it is within one unit in the last place of the
// correctly rounded 32-bit value: a 64-bit libm errs by a few of its own
// units at most, each 2 ** -29 of a 32-bit one, which can move the rounding
// only where the exact value lies that close to a midpoint. Where a rule computes a local
// derivative in 64-bit, that too is rounded once, and the product with the
// gradient and the sum are 32-bit.

// e ** a, in 64-bit                   d/da = e ** a, the result's value y
// a.grad = g * y + a.grad.
inline float exp(float a) { return static_cast<float>(std::exp(static_cast<double>(a))); }
inline void exp_rule(const Node& out) {
    Node& a = *out.first;
    a.grad = out.grad * out.data + a.grad;
}

// ln a, in 64-bit                     d/da = 1 / a
// a.grad = g / a + a.grad. ln 0 = -inf with a gradient of g / 0 (inf, -inf
// at -0.0), ln inf = inf with g / inf = 0, and a negative a or NaN gives NaN.
inline float log(float a) { return static_cast<float>(std::log(static_cast<double>(a))); }
inline void log_rule(const Node& out) {
    Node& a = *out.first;
    a.grad = out.grad / a.data + a.grad;
}

// tanh a, in 64-bit                   d/da = 1 - tanh(a) ** 2 = 1 / cosh(a) ** 2
// a.grad = d * g + a.grad, with d = 1 / cosh(a) ** 2 formed in 64-bit from
// the input's value and rounded once. The form 1 - y * y in 32-bit cancels:
// past |a| = 9.01 the value y rounds to 1 and it gives 0 for a derivative
// of 6e-8 and below, while d keeps its relative accuracy down to the
// smallest 32-bit numbers (cosh overflows to inf past |a| = 710, giving 0).
inline float tanh(float a) { return static_cast<float>(std::tanh(static_cast<double>(a))); }
inline double tanh_derivative(double a) {
    const double c = std::cosh(a);
    return 1.0 / (c * c);
}
inline void tanh_rule(const Node& out) {
    Node& a = *out.first;
    const float d = static_cast<float>(tanh_derivative(static_cast<double>(a.data)));
    a.grad = d * out.grad + a.grad;
}

// 1 / (1 + e ** -a), in 64-bit        d/da = y * (1 - y) = e ** -|a| / (1 + e ** -|a|) ** 2
// a.grad = d * g + a.grad, with d formed in 64-bit from the input's value as
// u / (1 + u) ** 2, u = e ** -|a| (at most 1, so nothing overflows), and
// rounded once. The form (g * y) * (1 - y) in 32-bit cancels where y nears
// 1: past a = 17.33 it gives 0 for a derivative of 3e-8 and below.
inline float sigmoid(float a) {
    return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(a))));
}
inline double sigmoid_derivative(double a) {
    const double u = std::exp(-std::fabs(a));
    return u / ((1.0 + u) * (1.0 + u));
}
inline void sigmoid_rule(const Node& out) {
    Node& a = *out.first;
    const float d = static_cast<float>(sigmoid_derivative(static_cast<double>(a.data)));
    a.grad = d * out.grad + a.grad;
}

// The rules of the nodes a fused call recorded, run at one of its outputs
// (Note [Fused calls], fused_pass.cpp).
void fused_rule(const Node& output) noexcept;

inline void run(const Node& out) {
    switch (out.rule) {
        case Rule::none: return;
        case Rule::add: return add_rule(out);
        case Rule::mul: return mul_rule(out);
        case Rule::neg: return neg_rule(out);
        case Rule::pow_float: return pow_float_rule(out);
        case Rule::pow_node: return pow_node_rule(out);
        case Rule::relu: return relu_rule(out);
        case Rule::exp: return exp_rule(out);
        case Rule::log: return log_rule(out);
        case Rule::tanh: return tanh_rule(out);
        case Rule::sigmoid: return sigmoid_rule(out);
        case Rule::fused: return fused_rule(out);
    }
}

}  // namespace korvel::rules
