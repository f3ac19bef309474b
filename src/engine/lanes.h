#pragma once

// Floats side by side, each added, multiplied and compared on its own with
// one rounding, as in scalar code: as many as the vector registers of the
// instructions an object is compiled for hold, 16 bytes unless it defines
// KORVEL_LANE_BYTES. GCC and Clang give a vector type; elsewhere a plain
// array does the same work lane by lane.
//
// Everything here has internal linkage: the file is compiled into more than
// one object, each for other instructions, and no object may take another's
// copy of a function (which the linker would do with inline functions).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvel::dense {
namespace {

#if !defined(KORVEL_LANE_BYTES)
#define KORVEL_LANE_BYTES 16
#endif
constexpr std::size_t kLanes = KORVEL_LANE_BYTES / sizeof(float);

#if defined(__GNUC__)

typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
typedef std::int32_t Mask __attribute__((vector_size(kLanes * sizeof(float))));

// value - 0 is value for every float, negative zero and NaN included.
Lanes broadcast(float value) { return value - Lanes{}; }
// a where `a > 0`, else b.
Lanes where_positive(Lanes test, Lanes a, Lanes b) {
    const Mask positive = test > Lanes{};
    return (Lanes)((positive & (Mask)a) | (~positive & (Mask)b));
}

#else

struct Lanes {
    float lane[kLanes];
};
Lanes operator+(Lanes a, Lanes b) {
    for (std::size_t j = 0; j < kLanes; ++j) a.lane[j] = a.lane[j] + b.lane[j];
    return a;
}
Lanes operator*(Lanes a, Lanes b) {
    for (std::size_t j = 0; j < kLanes; ++j) a.lane[j] = a.lane[j] * b.lane[j];
    return a;
}
Lanes broadcast(float value) {
    Lanes v;
    for (float& lane : v.lane) lane = value;
    return v;
}
Lanes where_positive(Lanes test, Lanes a, Lanes b) {
    for (std::size_t j = 0; j < kLanes; ++j) a.lane[j] = test.lane[j] > 0.0f ? a.lane[j] : b.lane[j];
    return a;
}

#endif

Lanes load(const float* from) {
    Lanes v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

void store(float* to, Lanes v) { std::memcpy(to, &v, sizeof v); }

}  // namespace
}  // namespace korvel::dense
