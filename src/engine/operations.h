#pragma once

#include "node_ptr.h"

namespace korvel::ops {

// Each operation makes a new result node that takes over the handles it is
// given as its inputs, in operand order, and returns the result's one
// handle. A caller that gives up a handle it holds (an accumulator, a
// temporary) moves it in and costs no count update.
NodePtr add(NodePtr a, NodePtr b);
NodePtr mul(NodePtr a, NodePtr b);
NodePtr neg(NodePtr a);
NodePtr pow(NodePtr a, float exponent);
NodePtr pow(NodePtr a, NodePtr exponent);
NodePtr relu(NodePtr a);
NodePtr exp(NodePtr a);
NodePtr log(NodePtr a);
NodePtr tanh(NodePtr a);
NodePtr sigmoid(NodePtr a);

// A number operand becomes a fresh leaf, always the second input.
NodePtr add(NodePtr a, float b);
NodePtr mul(NodePtr a, float b);

// Composites of two primitives; each returns the outer node.
NodePtr sub(NodePtr a, NodePtr b);  // a + (-b)
NodePtr div(NodePtr a, NodePtr b);  // a * b ** -1, the power with the base offset

}  // namespace korvel::ops
