#pragma once

// The parameters of a stack of fully connected, rectified layers, as fused
// calls read them (Note [Fused calls], fused_call.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "node_ptr.h"

namespace korvel {

class FusedCall;

// The values of a stack's parameters at one moment, in the layouts the
// loops over a call read.
struct StackValues {
    // In parameter order: layer by layer, neuron by neuron, the weights in
    // input order, then the bias. Neuron k of a layer with n inputs is the
    // row of n + 1 values at k * (n + 1) from the layer's start.
    std::vector<float> parameters;
    // Each layer's weights input by input: entry i * neurons + k is the
    // weight of neuron k for input i, so that a loop over neurons reads one
    // input's weights in a row.
    std::vector<float> by_input;
    // Each layer's biases, neuron by neuron.
    std::vector<float> biases;
};

class LayerStack {
public:
    // `widths`: the input count, then each layer's neuron count, all at
    // least 1. `parameters`: every weight and bias node, in parameter order.
    LayerStack(std::vector<std::size_t> widths, NodeList parameters);

    std::size_t layers() const noexcept { return widths_.size() - 1; }
    // Inputs of each neuron of layer `l` (from 0), and its neuron count.
    std::size_t inputs(std::size_t l) const noexcept { return widths_[l]; }
    std::size_t neurons(std::size_t l) const noexcept { return widths_[l + 1]; }
    // Where layer `l` starts in parameter order, in the input-major weights,
    // and among all the layers' neurons (biases, activations).
    std::size_t parameter_start(std::size_t l) const noexcept { return parameter_starts_[l]; }
    std::size_t by_input_start(std::size_t l) const noexcept { return by_input_starts_[l]; }
    std::size_t neuron_start(std::size_t l) const noexcept { return neuron_starts_[l]; }
    // Neurons of all layers, and all the parameters.
    std::size_t total_neurons() const noexcept { return neuron_starts_.back(); }
    std::size_t total_parameters() const noexcept { return parameters_.size(); }

    const NodeList& parameters() const noexcept { return parameters_; }

    // The parameters' values now. Read from the nodes once, then shared by
    // every call until they change.
    const std::shared_ptr<const StackValues>& values();
    // To be called whenever a parameter's value has changed: the next
    // values() reads them from the nodes again.
    void forget_values() noexcept { values_.reset(); }
    // For a step that sets every parameter (Note [Stepped values]): where to
    // write the new values, in parameter order, before values_written().
    // Null when no room can be made; the stack has then forgotten its
    // values, and the step writes the nodes alone.
    float* new_values() noexcept;
    // Lays out the values written through new_values().
    void values_written() noexcept;
    // Takes `values`, in parameter order, as every parameter's new value.
    void set_values(const float* values) noexcept;

    // What a call adds to the parameters' gradients where one of its rules
    // runs: the row of one neuron of the last layer (`output`), or every
    // row of the layers below it (kHiddenLayers).
    struct Contribution {
        FusedCall* call;
        std::size_t output;
    };
    static constexpr std::size_t kHiddenLayers = static_cast<std::size_t>(-1);

    // State of the reverse pass under way (fused_pass.cpp).
    struct Pass {
        std::uint64_t stamp = 0;  // the pass this stack was last met in
        LayerStack* next = nullptr;  // the next stack met in the same pass
        std::size_t calls = 0;  // how many of its calls the pass met
        // True when no node outside the calls reaches a parameter (Note
        // [Gathered gradients]): the gradients then gather in `gradients`,
        // the contributions are listed in the order of their rules, and all
        // are added at the end of the pass.
        bool gathered = false;
        std::vector<float> gradients;  // in parameter order
        std::vector<Contribution> contributions;
        // Room for one call's chain gradients and inputs per call met.
        std::vector<const float*> chains;
        std::vector<const float*> inputs;
    };
    Pass pass;

    // The calls whose forward waits to run, in the order they were made,
    // all made with the same values (Note [Values when read], pending.h),
    // linked through their own fields: the first and the last.
    FusedCall* first_pending = nullptr;
    FusedCall* last_pending = nullptr;

private:
    // Room for every layout of the values; may throw std::bad_alloc.
    std::shared_ptr<StackValues> make_values() const;
    // Fills the layouts the forward pass reads from `values.parameters`.
    void lay_out(StackValues& values) const noexcept;

    std::vector<std::size_t> widths_;
    std::vector<std::size_t> parameter_starts_;
    std::vector<std::size_t> by_input_starts_;
    std::vector<std::size_t> neuron_starts_;
    NodeList parameters_;
    std::shared_ptr<const StackValues> values_;
};

}  // namespace korvel
