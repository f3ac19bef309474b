#pragma once

// Note [Values when read]: an array call records its inputs and returns
// its outputs without running its forward (Note [Fused calls],
// fused_call.h), and a result made from a node whose value is still to come
// is pending too. Values are worked out when something first needs one:
// data(), a node's text, a loss that reads its logits, prev() or a drawing
// of a call's output, clear_prev(), a reverse pass from a pending root
// (whose walk works out each node as it leaves it). The pending calls of one
// stack then run together, each layer in tiles of calls that read each
// weight once per tile (Note [Call tiles], dense_loops_body.h), and a
// pending result takes its value from its rule's function of its inputs'
// values, as the operation would have when it made it. Every value is
// therefore the same to the bit, and made by the same rounding steps.
//
// What a pending value reads must not change before it is read:
// - A call reads its inputs' copy and the stack's values at the call,
//   which steps and setters never write over while a call holds them (Note
//   [Stepped values], layer_stack.cpp). The calls pending on a stack share
//   those values: a call made after they changed runs the pending ones
//   first.
// - A result reads its inputs' values. Only a network's parameters change
//   value in place, so a result of a parameter is never pending: its
//   pending input is worked out first.
//
// A node whose value is known never has an input whose value is not: a
// result made from known inputs is known, and a pending one becomes known
// only after its inputs. A reverse pass from a known root therefore meets
// nothing pending. A pending call freed before its forward ran leaves its
// stack's list; calls hold their stack, so a network deleted with calls
// pending leaves what they need.
#include "node.h"

namespace korvel {

// Works out the value of `node` and of every pending node below it. May
// throw std::bad_alloc; whatever it has worked out by then stays right.
void settle(Node& node);

// Works out the value of a pending `node` whose inputs have theirs: as the
// reverse pass's walk leaves it, after every node below it.
void settle_after_inputs(Node& node) noexcept;

// The value of `node`, worked out first if it is pending.
inline float value_of(Node& node) {
    if (node.pending()) settle(node);
    return node.data;
}

}  // namespace korvel
