#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/layer_stack.h"
#include "layer.h"

namespace korvel {

// A one-dimensional array of 32-bit floats as the caller holds it: read in
// place, element j at `first` + j * `strides[0]` bytes.
struct FloatArray {
    bool present;  // false when the caller's handle holds no array
    std::size_t ndim;
    const std::ptrdiff_t* shape;
    const std::ptrdiff_t* strides;
    const char* first;
};

// A stack of fully connected layers, every one rectified, the last included.
class MLP : public Module {
public:
    MLP(std::int32_t nin, std::vector<std::int32_t> nouts);

    // The outputs of the last layer, in the MLP output slot (Note [Result slots]).
    const NodeList& operator()(const NodeList& x) const;
    // Validates `x` and evaluates on it as on one fresh leaf per element, as
    // a fused call where the layers allow (Note [Fused calls]); the only
    // entry point that checks the input width.
    NodeList operator()(const FloatArray& x) const;

    // Layer by layer, neuron by neuron, weights then bias (Note [Result slots]).
    NodeList& parameters() override;

    // value -= lr * grad for every parameter, then resets it like zero_grad.
    void step(float lr);

    // The parameter nodes in parameters() order: the stack's own list where
    // there is one, else the MLP parameter slot (Note [Result slots]).
    const NodeList& parameter_nodes() override;
    // To be called after a parameter's value was set other than by step.
    void values_changed() noexcept {
        if (stack_) stack_->forget_values();
    }
    // To be called after every parameter was set to `values[i]`, in
    // parameter order (Note [Stepped values]).
    void values_set(const float* values) noexcept {
        if (stack_) stack_->set_values(values);
    }
    // Room for every parameter's new value, in parameter order, that its
    // fused calls read once values_written() is called; null without a
    // stack or room (Note [Stepped values]).
    float* new_values() noexcept { return stack_ ? stack_->new_values() : nullptr; }
    void values_written() noexcept {
        if (stack_) stack_->values_written();
    }
    // The input count given at construction (0 for a negative one).
    std::size_t input_width() const noexcept { return input_width_; }

    std::string repr() const;

    std::vector<Layer> layers;
    // Weights of all layers, biases not counted, wrapped to 32 bits.
    std::int32_t total_params = 0;

private:
    // The width an array input must have: the input count given at construction.
    std::size_t input_width_;
    // The parameters as fused calls read them; null when a layer has no
    // neurons, which a fused call cannot express.
    std::shared_ptr<LayerStack> stack_;
};

}  // namespace korvel
