// The loops of dense_loops_body.h compiled for AVX2, for loops() to pick on
// processors that have it. Only these functions are compiled for AVX2, so the
// module loads on every x86-64; no fused multiply-add is asked for, which
// would round once where each product and sum must round on its own.
#include "dense_loops.h"

#if defined(KORVEL_X86_LOOPS)

// What the loops use from elsewhere comes first, compiled as everywhere else:
// an inline function compiled for AVX2 here could be the copy the linker
// keeps for every caller.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "rules.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#define KORVEL_LANE_BYTES 32
// Six rows of two vectors: twelve sums, two vectors of inputs and a
// broadcast chain gradient in the sixteen registers (Note [Parameter
// tiles]). Wider tiles spill; four or five rows of two measured slower.
#define KORVEL_TILE_ROWS 6
#define KORVEL_TILE_BLOCKS 2
// The calls' tiles keep their default, four calls of two vectors (Note
// [Call tiles]): two or three calls of four vectors, or three of two,
// measured as slow as one call at a time.
#include "dense_loops_body.h"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace korvel::dense {

const Loops& avx2_loops() { return kLoops; }

}  // namespace korvel::dense

#endif
