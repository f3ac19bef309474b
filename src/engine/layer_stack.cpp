#include "layer_stack.h"

#include <utility>

namespace korvel {

LayerStack::LayerStack(std::vector<std::size_t> widths, NodeList parameters)
    : widths_(std::move(widths)), parameters_(std::move(parameters)) {
    parameter_starts_.push_back(0);
    by_input_starts_.push_back(0);
    neuron_starts_.push_back(0);
    for (std::size_t l = 0; l < layers(); ++l) {
        parameter_starts_.push_back(parameter_starts_[l] + neurons(l) * (inputs(l) + 1));
        by_input_starts_.push_back(by_input_starts_[l] + neurons(l) * inputs(l));
        neuron_starts_.push_back(neuron_starts_[l] + neurons(l));
    }
    pass.gradients.resize(parameters_.size());
}

const std::shared_ptr<const StackValues>& LayerStack::values() {
    if (values_) return values_;
    auto values = std::make_shared<StackValues>();
    values->parameters.reserve(parameters_.size());
    for (const NodePtr& parameter : parameters_) values->parameters.push_back(parameter->data);
    values->by_input.resize(by_input_starts_.back());
    values->biases.resize(total_neurons());
    for (std::size_t l = 0; l < layers(); ++l) {
        const std::size_t n = inputs(l);
        const float* row = values->parameters.data() + parameter_start(l);
        float* by_input = values->by_input.data() + by_input_start(l);
        float* biases = values->biases.data() + neuron_start(l);
        for (std::size_t k = 0; k < neurons(l); ++k, row += n + 1) {
            for (std::size_t i = 0; i < n; ++i) by_input[i * neurons(l) + k] = row[i];
            biases[k] = row[n];
        }
    }
    values_ = std::move(values);
    return values_;
}

}  // namespace korvel
