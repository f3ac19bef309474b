#include "release.h"

namespace korvel {

namespace {

// The pending stack of the running release loop, or null when none runs.
// One for the process, like the node pool: release runs under the
// interpreter lock (Note [Interpreter lock]) and calls no Python code, so no
// two loops ever overlap. A plain pointer, so that it stays valid while
// static objects are torn down at exit.
NodeList* pending_release = nullptr;

// Hands every input that only `inputs` holds to `pending`; drops the others,
// which only lowers their count (see Note [Iterative release]).
void detach_inputs(NodeList& inputs, NodeList& pending) noexcept {
    for (NodePtr& input : inputs) {
        if (input.use_count() == 1) {
            try {
                pending.push_back(std::move(input));
                continue;
            } catch (...) {
                // No room to defer it: release it in place, recursively.
            }
        }
        input.reset();
    }
    inputs.clear();
}

}  // namespace

void release_inputs(NodeList& inputs) noexcept {
    if (pending_release != nullptr) {
        detach_inputs(inputs, *pending_release);
        return;
    }
    NodeList pending;
    pending_release = &pending;
    detach_inputs(inputs, pending);
    while (!pending.empty()) {
        NodePtr last = std::move(pending.back());
        pending.pop_back();
        last.reset();  // its destructor feeds `pending` instead of recursing
    }
    pending_release = nullptr;
}

}  // namespace korvel
