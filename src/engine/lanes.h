#pragma once

// Floats side by side, each added, multiplied and compared on its own with
// one rounding, as in scalar code: as many as the vector registers of the
// instructions an object is compiled for hold, 16 bytes unless it defines
// KORVEL_LANE_BYTES. GCC and Clang give a vector type; elsewhere a plain
// array does the same work lane by lane. The objects for 32 and 64 bytes
// (AVX2, AVX-512) read and write parts of a vector with the masked moves of
// those instructions, whose intrinsics they include before everything is
// compiled for them.
//
// Everything here has internal linkage: the file is compiled into more than
// one object, each for other instructions, and no object may take another's
// copy of a function (which the linker would do with inline functions).
#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(KORVEL_LANE_BYTES)
#define KORVEL_LANE_BYTES 16
#endif
#if KORVEL_LANE_BYTES > 16
#include <immintrin.h>
#endif

namespace korvel::dense {
namespace {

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

// The first `count` floats from `from`, fewer than kLanes, in the first
// lanes, and zeros in the others; nothing after them is read, so that the
// last of an array can be loaded. store_first writes the first `count`
// lanes alone.
#if KORVEL_LANE_BYTES == 64

__mmask16 first_lanes(std::size_t count) { return static_cast<__mmask16>((1u << count) - 1u); }
Lanes load_first(const float* from, std::size_t count) {
    return (Lanes)_mm512_maskz_loadu_ps(first_lanes(count), from);
}
void store_first(float* to, Lanes v, std::size_t count) { _mm512_mask_storeu_ps(to, first_lanes(count), (__m512)v); }

#elif KORVEL_LANE_BYTES == 32

__m256i first_lanes(std::size_t count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
Lanes load_first(const float* from, std::size_t count) { return (Lanes)_mm256_maskload_ps(from, first_lanes(count)); }
void store_first(float* to, Lanes v, std::size_t count) { _mm256_maskstore_ps(to, first_lanes(count), (__m256)v); }

#else

// Four lanes, so one, two or three floats: each count its own moves, where
// a loop over the lanes would go through memory on every load.
static_assert(kLanes == 4, "the parts of four lanes");
Lanes load_first(const float* from, std::size_t count) {
    switch (count) {
        case 1: return Lanes{from[0], 0.0f, 0.0f, 0.0f};
        case 2: return Lanes{from[0], from[1], 0.0f, 0.0f};
        default: return Lanes{from[0], from[1], from[2], 0.0f};
    }
}
void store_first(float* to, Lanes v, std::size_t count) {
    float lanes[kLanes];
    store(lanes, v);
    for (std::size_t j = 0; j < count; ++j) to[j] = lanes[j];
}

#endif

}  // namespace
}  // namespace korvel::dense
