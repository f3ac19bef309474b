// Zeroing the gradients of a whole graph. A reverse pass adds into every
// gradient below its root but sets only the root's, so a second pass over
// the same graph passes the old gradients of the inner nodes on again.
#include "zero_grad.h"

#include <algorithm>
#include <vector>

#include "fused_call.h"
#include "node_ptr.h"

namespace korvel {

void zero_grad(Node& root) {
    // Every node is found first and marked as the reverse pass marks them
    // (Note [Visit marks], backward.cpp); only then is anything written,
    // so that running out of room leaves every gradient as it was.
    const NodePtr hold(&root);
    std::vector<Node*> met;
    std::vector<Node*> waiting{&root};
    std::vector<FusedCall*> calls;
    try {
        while (!waiting.empty()) {
            Node* const node = waiting.back();
            waiting.pop_back();
            if (node->visited) continue;
            met.push_back(node);
            node->visited = true;
            if (node->rule == Rule::fused) {
                calls.push_back(node->call);
                continue;
            }
            const int inputs = arity(node->rule);
            if (inputs == 2) waiting.push_back(node->second);
            if (inputs >= 1) waiting.push_back(node->first);
        }
    } catch (...) {
        for (Node* node : met) node->visited = false;
        throw;
    }
    for (Node* node : met) {
        node->grad = 0.0f;
        node->visited = false;
    }
    std::sort(calls.begin(), calls.end());
    calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
    for (FusedCall* call : calls) call->zero_grad();
}

}  // namespace korvel
