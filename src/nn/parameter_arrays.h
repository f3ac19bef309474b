#pragma once

// A network's parameters read and written in bulk, in parameters() order,
// for the package's arrays of weights and gradients and its optimizers.
#include <cstddef>
#include <cstdint>

#include "mlp.h"

namespace korvel {

class ParameterNodes {
public:
    // The parameters of `model`, a Neuron, a Layer or an MLP. The list stays
    // valid until the next parameters() of the same class (Note [Result
    // slots]); an MLP's comes from its stack and stays valid with the MLP.
    explicit ParameterNodes(Module& model);

    std::size_t size() const noexcept { return nodes_->size(); }
    const NodeList& nodes() const noexcept { return *nodes_; }

    void read_values(float* out) const noexcept;
    void read_gradients(float* out) const noexcept;

    // Sets every value to `values[i]` exactly, and leaves every parameter
    // as step does: gradient 0, no inputs.
    void set_values(const float* values) noexcept;

    // To be called after every value was set to `values[i]` through nodes():
    // an MLP's fused calls then read `values`.
    void values_set(const float* values) noexcept;

    // Room for the new values that an MLP's fused calls read once
    // values_written() is called, or null (Note [Stepped values]); after
    // writing there, either that or values_changed().
    float* new_values() noexcept { return mlp_ != nullptr ? mlp_->new_values() : nullptr; }
    void values_written() noexcept {
        if (mlp_ != nullptr) mlp_->values_written();
    }
    void values_changed() noexcept {
        if (mlp_ != nullptr) mlp_->values_changed();
    }

private:
    const NodeList* nodes_;
    MLP* mlp_;
};

// New weights for every neuron of `model` (Note [Weight draw]): the i-th
// neuron in parameters() order draws from a generator seeded with
// seed + i (mod 2**32), and its bias becomes 0. The parameters are left as
// step leaves them.
void init_weights(Module& model, std::uint32_t seed);

}  // namespace korvel
