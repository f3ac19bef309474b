// The loops of dense_loops_body.h compiled for AVX-512F, for loops() to pick
// on processors that have it. Only these functions are compiled for AVX-512,
// so the module loads on every x86-64; no fused multiply-add is asked for,
// which would round once where each product and sum must round on its own.
#include "dense_loops.h"

#if defined(KORVEL_X86_LOOPS)

// What the loops use from elsewhere comes first, compiled as everywhere else:
// an inline function compiled for AVX-512 here could be the copy the linker
// keeps for every caller.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "rules.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

#define KORVEL_LANE_BYTES 64
// Six rows of three vectors: eighteen sums, three vectors of inputs and a
// broadcast chain gradient in the thirty-two registers (Note [Parameter
// tiles]). Six rows of four, eight of three and twelve of two measured the
// same; six of two took a tenth longer, six of one a third.
#define KORVEL_TILE_ROWS 6
#define KORVEL_TILE_BLOCKS 3
// Six calls by four vectors of neurons: twenty-four sums, four vectors of
// weights and a broadcast input (Note [Call tiles]). Four calls by four
// took a twentieth longer, four by two a third, three by eight as long as
// one call at a time.
#define KORVEL_CALL_TILE 6
#define KORVEL_CALL_BLOCKS 4
#include "dense_loops_body.h"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace korvel::dense {

const Loops& avx512_loops() { return kLoops; }

}  // namespace korvel::dense

#endif
