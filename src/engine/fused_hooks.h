#pragma once

// Note [Hooks of the array path]: the scalar engine meets fused calls
// (Note [Fused calls], fused_call.h) through this header alone, one named
// hook in each of its files, so that node.cpp, backward.cpp, release.cpp and
// rules.h read as a plain scalar engine and the array path keeps to its own
// files (fused_call.*, fused_pass.cpp, layer_stack.*, dense_loops*):
//
// - node.cpp and release.cpp: an output of a fused call holds its call in
//   place of inputs (call_held_by), builds the call's nodes when asked for
//   its inputs (build_inputs), and lets go of the call as it would drop its
//   inputs (let_go).
// - backward.cpp: a reverse pass runs inside a FusedPass, which the walk
//   tells of every node it enters.
// - pending.cpp: a pending output has its stack's pending calls run
//   (run_pending) when its value is first needed.
// - rules.h: Rule::fused's entry in the rule table, rules::fused_rule.
#include <cstddef>

#include "fused_call.h"
#include "node.h"

namespace korvel::fused {

// The call `node` is an output of, or null for any other node.
inline FusedCall* call_held_by(const Node& node) noexcept { return node.rule == Rule::fused ? node.call : nullptr; }

// Has the call holding `node` build its nodes, so that `node` has inputs;
// nothing for any other node. May throw std::bad_alloc, changing nothing.
inline void build_inputs(Node& node) {
    if (FusedCall* const call = call_held_by(node)) call->materialise();
}

// Runs the forward of the pending calls of the stack that `output`'s call
// evaluates, `output`'s among them (Note [Values when read], pending.h).
inline void run_pending(Node& output) noexcept { FusedCall::run_pending(output.call->stack()); }

// Output `output` of `call` lets go of it, once the node no longer says so.
inline void let_go(FusedCall* call, std::size_t output) noexcept { call->detach(output); }

// One reverse pass's side of the fused calls it meets. Made before the walk;
// enter() for each node the walk enters, before its inputs are read (may
// throw, which the pass answers by being abandoned); begin() between the
// walk and the first rule (may throw, changing nothing). Once begun, the
// pass ends when the scope does, after every rule has run, which cannot
// fail; else the scope abandons it.
class FusedPass {
public:
    FusedPass() noexcept { FusedCall::start_pass(); }
    ~FusedPass() {
        if (begun_) {
            FusedCall::end_pass();
        } else {
            FusedCall::abandon_pass();
        }
    }
    FusedPass(const FusedPass&) = delete;
    FusedPass& operator=(const FusedPass&) = delete;

    static bool needs_entry(const Node& node) noexcept { return node.rule == Rule::fused; }
    static void enter(Node& node) { FusedCall::enter(node); }
    void begin() {
        FusedCall::begin_pass();
        begun_ = true;
    }

private:
    bool begun_ = false;
};

}  // namespace korvel::fused
