#pragma once

#include <cstdint>
#include <random>

namespace korvel {

// Note [Weight draw]: a neuron's weights are uniform over [-L, L) with
// L = sqrt(6 / (nin + 1)), all in 32-bit. Each weight takes one output r of
// an MT19937 generator of its own: u = (r >> 8) * 2**-24, the top 24 bits as
// a fraction, then w = u * (L - -L) + -L, each step rounded. A neuron seeds
// its generator from the platform's random device when it is made, and
// init_weights from a seed, so that a seed gives the same weights on every
// machine.
class WeightDraw {
public:
    WeightDraw(std::int32_t nin, std::uint32_t seed);

    // The next weight.
    float next();

private:
    std::mt19937 generator_;
    float lo_;
    float span_;
};

}  // namespace korvel
