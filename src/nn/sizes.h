#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace korvel {

// Input counts, layer sizes and parameter counts are 32-bit and wrap around
// on overflow, as two's-complement arithmetic does.
inline std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

inline std::int32_t wrapping_mul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Reserves room for `count` entries, a signed count taken as unsigned, so
// that a negative count asks for more than any sequence can hold. The message
// is the same on every standard library.
template <class Sequence>
void reserve_count(Sequence& sequence, std::int64_t count) {
    const auto wanted = static_cast<std::size_t>(count);
    if (wanted > sequence.max_size()) throw std::length_error("vector too long");
    sequence.reserve(wanted);
}

// Reading fewer inputs than a network needs would read past the list.
inline void require_inputs(std::size_t given, std::size_t needed) {
    if (given < needed) {
        throw std::invalid_argument("Input list too short: expected " + std::to_string(needed) +
                                    " nodes but got " + std::to_string(given));
    }
}

}  // namespace korvel
