#pragma once

#include "node.h"

namespace korvel {

// Empties `inputs`, destroying every node that only they kept alive.
//
// Note [Iterative release]: destroying a node releases its inputs, which may
// destroy them in turn; done by nested destructors, a chain of a million nodes
// would overflow the stack. Instead, handles that are the last owner of their
// node are moved onto a pending stack and dropped from a loop, so
// the depth of the native stack stays constant whatever the graph's depth.
void release_inputs(NodeList& inputs) noexcept;

}  // namespace korvel
