#pragma once

#include <cstdint>
#include <string>

#include "module.h"

namespace korvel {

// One unit: `nin` weights drawn at random, a bias starting at 0, and the
// leaky rectifier on its output when `nonlin` is set.
class Neuron : public Module {
public:
    explicit Neuron(std::int32_t nin, bool nonlin = true);

    // ((bias + w0*x0) + w1*x1) + ..., rectified when `nonlin`; reads the
    // first `nin` inputs. Returns the Neuron output slot (Note [Result slots]).
    const NodePtr& operator()(const NodeList& x) const;

    // The weights in input order, then the bias (Note [Result slots]).
    NodeList& parameters() override;

    // Replaces every parameter node by a fresh leaf holding the same value.
    void clear_weights();

    std::string repr() const;

    NodeList weights;
    NodePtr bias;
    bool nonlin;
};

}  // namespace korvel
