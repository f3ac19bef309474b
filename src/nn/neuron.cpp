/*
 * Builds a unit's output as a chain of graph nodes, one product and one addition per weight, and
 * manages the leaves that hold its parameters. The constructor and clear_weights() create those
 * leaves; the call links them into a new graph each time. Two neurons share the same slots, so
 * running the second replaces the first one's result.
 */
#include "neuron.h"

#include <locale>
#include <random>
#include <sstream>

#include "engine/operations.h"
#include "sizes.h"
#include "weight_draw.h"

namespace korvel {

namespace {

NodePtr& output_slot() {
    static NodePtr slot;
    return slot;
}

NodeList& parameter_slot() {
    static NodeList slot;
    return slot;
}

}  // namespace

Neuron::Neuron(std::int32_t nin, bool nonlin) : bias(Node::parameter_leaf(0.0f)), nonlin(nonlin) {
    // One seed from the platform's random device per neuron (Note [Weight draw]).
    std::random_device device;
    WeightDraw draw(nin, static_cast<std::uint32_t>(device()));
    reserve_count(weights, nin);
    for (std::int32_t i = 0; i < nin; ++i) weights.push_back(Node::parameter_leaf(draw.next()));
}

const NodePtr& Neuron::operator()(const NodeList& x) const {
    require_inputs(x.size(), weights.size());
    // Starting from the bias means a neuron without weights yields its bias, rectified if set.
    // With bias 1, weights 2 and 3 and inputs 4 and 5, the sum goes 1, 9, 24.
    NodePtr sum = bias;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        NodePtr product = ops::mul(weights[i], x[i]);
        sum = ops::add(std::move(sum), std::move(product));
    }
    NodePtr& slot = output_slot();
    slot = nonlin ? ops::relu(std::move(sum)) : std::move(sum);
    return slot;
}

NodeList& Neuron::parameters() {
    NodeList& slot = parameter_slot();
    slot.clear();
    slot.reserve(weights.size() + 1);
    slot.insert(slot.end(), weights.begin(), weights.end());
    slot.push_back(bias);
    return slot;
}

// Only values carry over, not gradients. A list filled by parameters() earlier still holds the old
// nodes and must be fetched again.
void Neuron::clear_weights() {
    // Built in full before anything is swapped, so a failure leaves the neuron as it was.
    NodePtr fresh_bias = Node::parameter_leaf(bias->data);
    NodeList fresh_weights;
    fresh_weights.reserve(weights.size());
    for (const NodePtr& weight : weights) fresh_weights.push_back(Node::parameter_leaf(weight->data));
    bias.swap(fresh_bias);
    weights.swap(fresh_weights);
}

std::string Neuron::repr() const {
    std::ostringstream out;
    // Keeps the decimal point a dot whatever the global locale is.
    out.imbue(std::locale::classic());
    out << "Neuron(";
    for (const NodePtr& weight : weights) out << static_cast<double>(weight->data) << ", ";
    out << "b = " << static_cast<double>(bias->data) << ")\n";
    return out.str();
}

}  // namespace korvel
