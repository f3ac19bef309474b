#include "layer.h"

#include <sstream>
#include <stdexcept>

#include "sizes.h"

namespace korvel {

namespace {

NodeList& output_slot() {
    static NodeList slot;
    return slot;
}

NodeList& parameter_slot() {
    static NodeList slot;
    return slot;
}

}  // namespace

Layer::Layer(std::int32_t nin, std::int32_t nout)
    : param_count(wrapping_mul(wrapping_add(nin, 1), nout)) {
    // One more than will be built: a size of -1 asks for nothing, -2 and
    // below for more than any sequence holds.
    reserve_count(neurons, static_cast<std::int64_t>(nout) + 1);
    for (std::int32_t i = 0; i < nout; ++i) neurons.emplace_back(nin, true);
}

const NodeList& Layer::operator()(const NodeList& x) const {
    NodeList& slot = output_slot();
    slot.clear();
    slot.reserve(neurons.size());
    // Each neuron's output is copied out of the shared Neuron slot before the next runs.
    for (const Neuron& neuron : neurons) slot.push_back(neuron(x));
    return slot;
}

NodeList& Layer::parameters() {
    NodeList& slot = parameter_slot();
    slot.clear();
    reserve_count(slot, static_cast<std::int64_t>(param_count) + 1);
    for (Neuron& neuron : neurons) {
        const NodeList& own = neuron.parameters();
        slot.insert(slot.end(), own.begin(), own.end());
    }
    return slot;
}

void Layer::clear_neurons() {
    for (Neuron& neuron : neurons) neuron.clear_weights();
}

std::size_t Layer::size() const { return neurons.size(); }

std::size_t Layer::input_size(std::size_t i) const {
    if (i >= neurons.size()) {
        throw std::out_of_range("neuron index " + std::to_string(i) + " out of range for a layer of " +
                                std::to_string(neurons.size()) + " neurons");
    }
    return neurons[i].weights.size();
}

std::string Layer::repr() const {
    std::string text = "Layer(\n";
    for (const Neuron& neuron : neurons) text += "  " + neuron.repr();
    return text;
}

}  // namespace korvel
