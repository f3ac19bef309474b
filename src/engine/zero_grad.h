#pragma once

#include "node.h"

namespace korvel {

// Sets to 0 the gradient of `root` and of every node reachable from it
// through its inputs, the nodes fused calls hold compactly included (Note
// [Fused calls]), so that a reverse pass from `root` afterwards gives the
// gradients a first pass gave. A failure (std::bad_alloc) changes nothing.
void zero_grad(Node& root);

}  // namespace korvel
