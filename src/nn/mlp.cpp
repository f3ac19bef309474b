#include "mlp.h"

#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "engine/fused_call.h"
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

// The array checks, in order; the first that fails throws.
void validate(const FloatArray& x, std::size_t width) {
    if (!x.present) throw std::invalid_argument("Input array is null");
    // The element count is zero exactly when one dimension is; testing that
    // avoids forming a product that could overflow.
    for (std::size_t d = 0; d < x.ndim; ++d) {
        if (x.shape[d] == 0) throw std::length_error("Input array is empty");
    }
    if (x.ndim != 1) {
        throw std::domain_error("Expected 1D array, got " + std::to_string(x.ndim) + "D array");
    }
    const auto length = static_cast<std::size_t>(x.shape[0]);
    if (length != width) {
        throw std::length_error("Input dimension mismatch: expected " + std::to_string(width) +
                                " but got " + std::to_string(length));
    }
}

// The parameters of `layers` as one stack, or null when a layer has no
// neurons or an input count below 1.
std::shared_ptr<LayerStack> stack_of(std::int32_t nin, const std::vector<Layer>& layers) {
    std::vector<std::size_t> widths{static_cast<std::size_t>(std::max(nin, 0))};
    NodeList parameters;
    for (const Layer& layer : layers) {
        if (widths.back() == 0 || layer.neurons.empty()) return nullptr;
        widths.push_back(layer.neurons.size());
        for (const Neuron& neuron : layer.neurons) {
            parameters.insert(parameters.end(), neuron.weights.begin(), neuron.weights.end());
            parameters.push_back(neuron.bias);
        }
    }
    return std::make_shared<LayerStack>(std::move(widths), std::move(parameters));
}

}  // namespace

MLP::MLP(std::int32_t nin, std::vector<std::int32_t> nouts)
    : input_width_(nin < 0 ? 0 : static_cast<std::size_t>(nin)) {
    if (nouts.empty()) throw std::invalid_argument("MLP needs at least one layer size");
    // Room for every layer up front, so that appending never moves a built one.
    layers.reserve(nouts.size() + 1);
    std::int32_t width = nin;
    for (const std::int32_t nout : nouts) {
        layers.emplace_back(width, nout);
        total_params = wrapping_add(total_params, wrapping_mul(nout, width));
        width = nout;
    }
    stack_ = stack_of(nin, layers);
}

const NodeList& MLP::operator()(const NodeList& x) const {
    NodeList& slot = output_slot();
    // Each layer reads this slot and writes the Layer slot, a different
    // list, so no layer clears the list it is reading.
    if (&x != &slot) slot.assign(x.begin(), x.end());
    for (const Layer& layer : layers) {
        const NodeList& result = layer(slot);
        if (&result != &slot) slot.assign(result.begin(), result.end());
    }
    return slot;
}

NodeList MLP::operator()(const FloatArray& x) const {
    validate(x, input_width_);
    if (stack_) {
        NodeList outputs = FusedCall::evaluate(stack_, x.first, x.strides[0]);
        // The output slot holds the latest call's outputs, as on the node-by-node path.
        output_slot().assign(outputs.begin(), outputs.end());
        return outputs;
    }
    const auto length = static_cast<std::size_t>(x.shape[0]);
    NodeList inputs;
    inputs.reserve(length);
    for (std::size_t j = 0; j < length; ++j) {
        float value;
        std::memcpy(&value, x.first + static_cast<std::ptrdiff_t>(j) * x.strides[0], sizeof value);
        inputs.push_back(Node::leaf(value));
    }
    return (*this)(inputs);
}

NodeList& MLP::parameters() {
    NodeList& slot = parameter_slot();
    slot.clear();
    reserve_count(slot, static_cast<std::int64_t>(total_params) + 1);
    for (Layer& layer : layers) {
        const NodeList& own = layer.parameters();
        slot.insert(slot.end(), own.begin(), own.end());
    }
    return slot;
}

const NodeList& MLP::parameter_nodes() { return stack_ ? stack_->parameters() : parameters(); }

namespace {

// One step of gradient descent for one parameter: the product first, then
// the difference, each rounded to 32 bits; then it starts afresh.
void descend(Node& parameter, float lr) {
    const float delta = lr * parameter.grad;
    parameter.data = parameter.data - delta;
    parameter.grad = 0.0f;
    parameter.clear_prev();
}

}  // namespace

void MLP::step(float lr) {
    // The stack holds the parameters in their order, without the list that
    // parameters() builds, and takes their new values (Note [Stepped values]).
    if (stack_) {
        const NodeList& nodes = stack_->parameters();
        float* const values = stack_->new_values();
        if (values == nullptr) {
            for (const NodePtr& parameter : nodes) descend(*parameter, lr);
            return;
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            descend(*nodes[i], lr);
            values[i] = nodes[i]->data;
        }
        stack_->values_written();
        return;
    }
    for (const NodePtr& parameter : parameters()) descend(*parameter, lr);
}

std::string MLP::repr() const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "MLP(\n";
    for (const Layer& layer : layers) out << layer.repr();
    out << "))\nTotal Parameters: " << total_params;
    return out.str();
}

}  // namespace korvel
