#include "layer_stack.h"

#include <algorithm>
#include <new>
#include <utility>

namespace korvel {

LayerStack::LayerStack(std::vector<std::size_t> widths, NodeList parameters)
    : widths_(std::move(widths)), parameters_(std::move(parameters)) {
    parameter_starts_.push_back(0);
    by_input_starts_.push_back(0);
    neuron_starts_.push_back(0);
    for (std::size_t l = 0; l < layers(); ++l) {
        // Widths 3, 4, 2 give parameter starts 0, 16, 26; the last entry of each list is the
        // total.
        parameter_starts_.push_back(parameter_starts_[l] + neurons(l) * (inputs(l) + 1));
        by_input_starts_.push_back(by_input_starts_[l] + neurons(l) * inputs(l));
        neuron_starts_.push_back(neuron_starts_[l] + neurons(l));
    }
    pass.gradients.resize(parameters_.size());
}

// Eight neurons at a time, so that each input's row of the input-major
// layout is written in runs while the neurons' rows are read in order.
void LayerStack::lay_out(StackValues& values) const noexcept {
    constexpr std::size_t kRun = 8;
    for (std::size_t l = 0; l < layers(); ++l) {
        const std::size_t n = inputs(l);
        const std::size_t neurons_here = neurons(l);
        const float* rows = values.parameters.data() + parameter_start(l);
        float* by_input = values.by_input.data() + by_input_start(l);
        float* biases = values.biases.data() + neuron_start(l);
        for (std::size_t k0 = 0; k0 < neurons_here; k0 += kRun) {
            const std::size_t run = std::min(kRun, neurons_here - k0);
            for (std::size_t i = 0; i < n; ++i) {
                // With 3 inputs and 4 neurons, neuron 2's weight for input 1 moves from rows[9] to
                // by_input[6].
                for (std::size_t k = k0; k < k0 + run; ++k) by_input[i * neurons_here + k] = rows[k * (n + 1) + i];
            }
        }
        for (std::size_t k = 0; k < neurons_here; ++k) biases[k] = rows[k * (n + 1) + n];
    }
}

std::shared_ptr<StackValues> LayerStack::make_values() const {
    auto values = std::make_shared<StackValues>();
    values->parameters.resize(parameters_.size());
    values->by_input.resize(by_input_starts_.back());
    values->biases.resize(total_neurons());
    return values;
}

const std::shared_ptr<const StackValues>& LayerStack::values() {
    if (values_) return values_;
    std::shared_ptr<StackValues> values = make_values();
    for (std::size_t i = 0; i < parameters_.size(); ++i) values->parameters[i] = parameters_[i]->data;
    lay_out(*values);
    values_ = std::move(values);
    return values_;
}

// Note [Stepped values]: a step computes every parameter's new value, so it
// hands them to the stack as it writes them into the nodes, sparing the next
// call a read of every node. Calls share the values they were made with or
// passed with (FusedCall::at_call_, at_pass_), which must stay as they were:
// the values are written in place only while the stack alone holds them,
// else into new room.
float* LayerStack::new_values() noexcept {
    if (!values_ || values_.use_count() != 1) {
        try {
            values_ = make_values();
        } catch (const std::bad_alloc&) {
            values_.reset();
            return nullptr;
        }
    }
    // Made without const by make_values, and held by the stack alone.
    return const_cast<StackValues&>(*values_).parameters.data();
}

void LayerStack::values_written() noexcept {
    if (values_) lay_out(const_cast<StackValues&>(*values_));
}

void LayerStack::set_values(const float* values) noexcept {
    float* const to = new_values();
    if (to == nullptr) return;
    std::copy(values, values + parameters_.size(), to);
    values_written();
}

}  // namespace korvel
