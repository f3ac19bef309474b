/*
 * Draws a neuron's weights one by one from a range fixed at construction.
 */
#include "weight_draw.h"

#include <cmath>

#include "sizes.h"

namespace korvel {

WeightDraw::WeightDraw(std::int32_t nin, std::uint32_t seed) : generator_(seed) {
    const float limit = std::sqrt(6.0f / static_cast<float>(wrapping_add(nin, 1)));
    lo_ = -limit;
    span_ = limit - lo_;
}

float WeightDraw::next() {
    const auto bits = static_cast<std::uint32_t>(generator_());
    // Twenty-four bits convert to float exactly, so unit cannot round up to 1.
    const float unit = static_cast<float>(bits >> 8) * 0x1p-24f;
    const float scaled = unit * span_;
    return scaled + lo_;
}

}  // namespace korvel
