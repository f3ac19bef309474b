// The reverse pass recorded rule by rule (korvel.backward_steps).
#include "backward_steps.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "fused_call.h"
#include "pending.h"
#include "rules.h"

namespace korvel {

namespace {

// A share formed in 32-bit: the product rounded once, as every 32-bit rule
// forms it. A derivative of 1 gives the gradient itself, as the sum's and
// the rectifier's rules add it; -1 gives it negated, as neg's subtracts it.
Share float_share(float derivative, float grad) {
    return {static_cast<double>(derivative), static_cast<double>(derivative * grad)};
}

// Node::backward's order (backward.cpp): each node once, after every node
// reachable from it, inputs walked first-input-first, with an explicit
// stack. Entering an output of a fused call builds the call's nodes, so that
// the walk goes on through them node by node.
std::vector<Node*> pass_order(Node& root) {
    std::vector<Node*> order;
    std::unordered_set<const Node*> entered;
    std::vector<std::pair<Node*, bool>> stack{{&root, false}};  // a node, and whether it is being left
    while (!stack.empty()) {
        const auto [node, leaving] = stack.back();
        stack.pop_back();
        if (leaving) {
            order.push_back(node);
            continue;
        }
        if (!entered.insert(node).second) continue;
        if (node->rule == Rule::fused) node->call->materialise();
        stack.emplace_back(node, true);
        const int inputs = arity(node->rule);
        if (inputs == 2) stack.emplace_back(node->second, false);
        if (inputs >= 1) stack.emplace_back(node->first, false);
    }
    return order;
}

}  // namespace

int rule_shares(const Node& node, Share (&shares)[2]) noexcept {
    const float g = node.grad;
    switch (node.rule) {
        case Rule::none:
        case Rule::fused: return 0;
        case Rule::add:
            shares[0] = float_share(1.0f, g);
            shares[1] = float_share(1.0f, g);
            return 2;
        case Rule::mul:
            shares[0] = float_share(node.second->data, g);
            shares[1] = float_share(node.first->data, g);
            return 2;
        case Rule::neg: shares[0] = float_share(-1.0f, g); return 1;
        case Rule::pow_float: {
            const double base = static_cast<double>(node.first->data) + rules::kPowBaseOffset;
            const double d = std::pow(base, static_cast<double>(node.exponent - rules::kOne)) *
                             static_cast<double>(node.exponent);
            shares[0] = {d, d * static_cast<double>(g)};
            return 1;
        }
        case Rule::pow_node: {
            const double base = static_cast<double>(node.first->data);
            const float b = node.second->data;
            const float p1 = static_cast<float>(std::pow(base, static_cast<double>(b - rules::kOne)));
            const float p2 = static_cast<float>(std::pow(base, static_cast<double>(b)));
            const float ln = static_cast<float>(std::log(base));
            shares[0] = float_share(p1 * b, g);
            shares[1] = float_share(p2 * ln, g);
            return 2;
        }
        case Rule::relu: shares[0] = float_share(node.data > 0.0f ? 1.0f : rules::kReluSlope, g); return 1;
        case Rule::exp: shares[0] = float_share(node.data, g); return 1;
        case Rule::log: {
            // The rule divides by the input: its share is no product.
            const float a = node.first->data;
            shares[0] = {static_cast<double>(1.0f / a), static_cast<double>(g / a)};
            return 1;
        }
        case Rule::tanh:
            shares[0] = float_share(
                static_cast<float>(rules::tanh_derivative(static_cast<double>(node.first->data))), g);
            return 1;
        case Rule::sigmoid:
            shares[0] = float_share(
                static_cast<float>(rules::sigmoid_derivative(static_cast<double>(node.first->data))), g);
            return 1;
    }
    return 0;
}

std::vector<double> local_derivatives(Node& node) {
    settle(node);
    if (node.rule == Rule::fused) node.call->materialise();
    Share shares[2];
    const int count = rule_shares(node, shares);
    std::vector<double> derivatives;
    for (int i = 0; i < count; ++i) derivatives.push_back(shares[i].derivative);
    return derivatives;
}

bool more_steps_than(Node& root, std::size_t limit) {
    std::unordered_set<const Node*> entered;
    std::unordered_set<const FusedCall*> calls;
    std::vector<Node*> waiting{&root};
    std::size_t steps = 0;
    while (!waiting.empty()) {
        Node* const node = waiting.back();
        waiting.pop_back();
        if (!entered.insert(node).second) continue;
        if (node->rule == Rule::fused) {
            // The output becomes a rectifier over its neuron's chain, above
            // the hidden layers that every output of the call shares.
            steps += 1 + node->call->chain_nodes();
            if (calls.insert(node->call).second) steps += node->call->hidden_layer_nodes();
        } else if (node->rule != Rule::none) {
            ++steps;
            const int inputs = arity(node->rule);
            if (inputs == 2) waiting.push_back(node->second);
            waiting.push_back(node->first);
        }
        if (steps > limit) return true;
    }
    return false;
}

RecordedPass backward_steps(Node& root) {
    // The handle keeps the whole graph alive, as in Node::backward.
    const NodePtr hold(&root);
    settle(root);
    const std::vector<Node*> order = pass_order(root);
    RecordedPass pass;
    // Every step and handle is made first, in the order the rules will run:
    // making them may throw, and no gradient has changed yet.
    for (std::size_t i = order.size(); i-- > 0;) {
        Node* const node = order[i];
        if (node->rule == Rule::none) continue;
        const int inputs = arity(node->rule);
        pass.steps.push_back({NodePtr(node), 0.0f, pass.inputs.size(), inputs});
        pass.inputs.emplace_back(node->first);
        if (inputs == 2) pass.inputs.emplace_back(node->second);
    }
    pass.shares.resize(pass.inputs.size());
    // From here on nothing throws. The leaves' rules, left out, do nothing.
    root.grad = 1.0f;
    for (RecordedStep& step : pass.steps) {
        const Node& node = *step.node;
        step.grad = node.grad;
        Share shares[2];
        rule_shares(node, shares);
        std::copy_n(shares, step.inputs, pass.shares.begin() + static_cast<std::ptrdiff_t>(step.first_input));
        rules::run(node);
    }
    return pass;
}

}  // namespace korvel
