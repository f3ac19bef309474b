/*
 * Moves parameter values and gradients between nodes and flat arrays, and redraws weights. Nodes
 * are written in place, so lists and graphs holding them see the new values. An MLP's stack must
 * hear of such writes afterwards: set_values() hands it the array, while init_weights() reports
 * only that values changed.
 */
#include "parameter_arrays.h"

#include <vector>

#include "weight_draw.h"

namespace korvel {

namespace {

// A parameter as step leaves it: its new value, gradient 0, no inputs.
void set_parameter(Node& parameter, float value) noexcept {
    parameter.data = value;
    parameter.grad = 0.0f;
    parameter.clear_prev();
}

void draw_neuron(Neuron& neuron, std::uint32_t seed) noexcept {
    WeightDraw draw(static_cast<std::int32_t>(neuron.weights.size()), seed);
    for (const NodePtr& weight : neuron.weights) set_parameter(*weight, draw.next());
    set_parameter(*neuron.bias, 0.0f);
}

// The neurons of `model`, in parameters() order.
std::vector<Neuron*> neurons_of(Module& model) {
    // The pointers reach into the model's own vectors, so they hold only until those are resized.
    // Another kind of Module gives an empty list.
    std::vector<Neuron*> neurons;
    if (auto* neuron = dynamic_cast<Neuron*>(&model)) {
        neurons.push_back(neuron);
    } else if (auto* layer = dynamic_cast<Layer*>(&model)) {
        for (Neuron& n : layer->neurons) neurons.push_back(&n);
    } else if (auto* mlp = dynamic_cast<MLP*>(&model)) {
        for (Layer& l : mlp->layers) {
            for (Neuron& n : l.neurons) neurons.push_back(&n);
        }
    }
    return neurons;
}

}  // namespace

ParameterNodes::ParameterNodes(Module& model)
    : nodes_(&model.parameter_nodes()), mlp_(dynamic_cast<MLP*>(&model)) {}

void ParameterNodes::read_values(float* out) const noexcept {
    const NodeList& nodes = *nodes_;
    for (std::size_t i = 0; i < nodes.size(); ++i) out[i] = nodes[i]->data;
}

void ParameterNodes::read_gradients(float* out) const noexcept {
    const NodeList& nodes = *nodes_;
    for (std::size_t i = 0; i < nodes.size(); ++i) out[i] = nodes[i]->grad;
}

void ParameterNodes::set_values(const float* values) noexcept {
    const NodeList& nodes = *nodes_;
    for (std::size_t i = 0; i < nodes.size(); ++i) set_parameter(*nodes[i], values[i]);
    values_set(values);
}

void ParameterNodes::values_set(const float* values) noexcept {
    if (mlp_ != nullptr) mlp_->values_set(values);
}

void init_weights(Module& model, std::uint32_t seed) {
    const std::vector<Neuron*> neurons = neurons_of(model);
    for (std::size_t i = 0; i < neurons.size(); ++i) {
        // Seeding by position keeps a neuron's draw independent of how many numbers earlier
        // neurons took. The unsigned sum wraps: seed 4294967295 gives neuron 0 that seed and
        // neuron 1 seed 0.
        draw_neuron(*neurons[i], seed + static_cast<std::uint32_t>(i));
    }
    // The draws went straight into the nodes, so there is no array to pass to values_set().
    if (auto* mlp = dynamic_cast<MLP*>(&model)) mlp->values_changed();
}

}  // namespace korvel
