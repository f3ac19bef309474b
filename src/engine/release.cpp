// Freeing a node whose last handle has gone, and with it every input that
// only it held.
//
// Note [Iterative release]: freeing a node drops its inputs' handles, which
// may free them in turn. Done by nested calls, a chain of a million nodes
// would overflow the native stack. Instead the loop goes on with an input
// that died, and when both inputs die it sets the second aside until the
// first one's subgraph is freed. A chain sets nothing aside; only branches
// of a graph do, so what waits is bounded by the graph's width along the
// path being freed.
#include <type_traits>
#include <vector>

#include "fused_hooks.h"
#include "node_pool.h"
#include "node_ptr.h"

namespace korvel {

static_assert(std::is_trivially_destructible_v<Node>, "a slot goes back without running a destructor");

namespace {

// Takes away one of `input`'s handles; true when that was its last.
bool drop_is_last(Node* input) noexcept { return input != nullptr && --input->handles == 0; }

}  // namespace

void destroy(Node* node) noexcept {
    std::vector<Node*> waiting;
    for (;;) {
        // An output of a fused call holds its call instead of inputs.
        FusedCall* const call = fused::call_held_by(*node);
        const std::size_t output = node->output;
        Node* const a = call == nullptr ? node->first : nullptr;
        Node* const b = node->second_input();
        pool::deallocate(node);
        if (call != nullptr) fused::let_go(call, output);
        const bool a_died = drop_is_last(a);
        const bool b_died = drop_is_last(b);
        if (a_died && b_died) {
            try {
                waiting.push_back(b);
            } catch (...) {
                destroy(b);  // no room to set it aside: free it now, one level deeper
            }
            node = a;
        } else if (a_died) {
            node = a;
        } else if (b_died) {
            node = b;
        } else if (!waiting.empty()) {
            node = waiting.back();
            waiting.pop_back();
        } else {
            return;
        }
    }
}

}  // namespace korvel
