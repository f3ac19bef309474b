#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "neuron.h"

namespace korvel {

// A row of `nout` rectified neurons reading the same `nin` inputs.
class Layer : public Module {
public:
    Layer(std::int32_t nin, std::int32_t nout);

    // One output per neuron, in neuron order, in the Layer output slot
    // (Note [Result slots]). `x` must not be that slot itself.
    const NodeList& operator()(const NodeList& x) const;

    // Each neuron's weights then bias, neuron by neuron (Note [Result slots]).
    NodeList& parameters() override;

    // Renews every parameter node of every neuron, keeping the values.
    void clear_neurons();

    std::size_t size() const;
    // The input count of neuron `i`; std::out_of_range outside [0, size()).
    std::size_t input_size(std::size_t i) const;

    std::string repr() const;

    std::vector<Neuron> neurons;
    // nout * (nin + 1), wrapped to 32 bits; sizes the parameter list.
    std::int32_t param_count;
};

}  // namespace korvel
