#pragma once

#include "node.h"

namespace korvel::ops {

// The primitive operations on handles the caller already holds: each takes
// its operands by value and moves them into the result's inputs, so a caller
// that gives up a handle (an accumulator, a temporary) costs no reference
// count update. The members of Node obtain their handles through the
// self-handle and call these.
NodePtr add(NodePtr a, NodePtr b);
NodePtr mul(NodePtr a, NodePtr b);
NodePtr neg(NodePtr a);
NodePtr pow(NodePtr a, float exponent);
NodePtr pow(NodePtr a, NodePtr exponent);
NodePtr relu(NodePtr a);

}  // namespace korvel::ops
