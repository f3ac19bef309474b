#pragma once

// The bodies of the loops of dense_loops.h, for each object that compiles
// them for its own instructions (dense_loops.cpp, dense_loops_avx2.cpp,
// dense_loops_avx512.cpp). Like lanes.h, everything has internal linkage.
//
// Note [Parameter tiles]: the parameters' gradients of many calls are added
// in tiles of kTileRows rows by kTileBlocks vectors of inputs, which stay in
// registers while every call, in order, adds to them: each gradient gets the
// same terms in the same order whatever the shape. The tiles walk the rows
// inside the inputs: the calls' inputs of one column of tiles stay in the
// nearest cache while each tile of rows reads them again, where walking the
// inputs inside the rows would read every call's inputs anew for each tile
// of rows. The rows left over, fewer than a tile, are one tile high and walk
// every input at once. The best shape fills the vector registers without
// spilling any, which each build measures for itself: two rows of four
// vectors unless it says otherwise (the sixteen registers of 16 bytes of
// x86-64).
#include "dense_loops.h"
#include "lanes.h"
#include "rules.h"

namespace korvel::dense {
namespace {

#if !defined(KORVEL_TILE_ROWS)
#define KORVEL_TILE_ROWS 2
#define KORVEL_TILE_BLOCKS 4
#endif
#if !defined(KORVEL_CALL_TILE)
#define KORVEL_CALL_TILE 4
#define KORVEL_CALL_BLOCKS 2
#endif
constexpr std::size_t kCallTile = KORVEL_CALL_TILE;
constexpr std::size_t kCallBlocks = KORVEL_CALL_BLOCKS;
constexpr std::size_t kTileRows = KORVEL_TILE_ROWS;
constexpr std::size_t kTileBlocks = KORVEL_TILE_BLOCKS;

// A vector of floats from `from`: every lane, or where `Partial`, the first
// `count` lanes, fewer than kLanes, and zeros after them.
template <bool Partial>
Lanes load_lanes(const float* from, std::size_t count) {
    if constexpr (Partial) return load_first(from, count);
    return load(from);
}

template <bool Partial>
void store_lanes(float* to, Lanes v, std::size_t count) {
    if constexpr (Partial) return store_first(to, v, count);
    store(to, v);
}

// The rectifier of each lane, as rules::relu gives it.
Lanes relu(Lanes sums) { return where_positive(sums, sums, sums * broadcast(rules::kReluSlope)); }

// Neurons k0 to k0 + Blocks * kLanes - 1, or where `Partial` the last
// `count` neurons in one vector: their sums stay in registers for the whole
// walk over the inputs.
template <std::size_t Blocks, bool Partial = false>
void forward_lanes(const float* by_input, const float* biases, const float* x, std::size_t n_in, std::size_t n_out,
                   std::size_t k0, float* out) {
    static_assert(!Partial || Blocks == 1, "a part of one vector");
    const std::size_t count = n_out - k0;
    Lanes sums[Blocks];
    for (std::size_t b = 0; b < Blocks; ++b) sums[b] = load_lanes<Partial>(biases + k0 + b * kLanes, count);
    for (std::size_t i = 0; i < n_in; ++i) {
        const float* weights = by_input + i * n_out + k0;
        const Lanes input = broadcast(x[i]);
        for (std::size_t b = 0; b < Blocks; ++b) {
            sums[b] = sums[b] + load_lanes<Partial>(weights + b * kLanes, count) * input;
        }
    }
    for (std::size_t b = 0; b < Blocks; ++b) store_lanes<Partial>(out + k0 + b * kLanes, relu(sums[b]), count);
}

void forward(const float* by_input, const float* biases, const float* x, std::size_t n_in, std::size_t n_out,
             float* out) {
    std::size_t k0 = 0;
    for (; k0 + 8 * kLanes <= n_out; k0 += 8 * kLanes) forward_lanes<8>(by_input, biases, x, n_in, n_out, k0, out);
    for (; k0 + 4 * kLanes <= n_out; k0 += 4 * kLanes) forward_lanes<4>(by_input, biases, x, n_in, n_out, k0, out);
    for (; k0 + kLanes <= n_out; k0 += kLanes) forward_lanes<1>(by_input, biases, x, n_in, n_out, k0, out);
    if (k0 < n_out) forward_lanes<1, true>(by_input, biases, x, n_in, n_out, k0, out);
}

// Note [Call tiles]: the pending calls of a stack (Note [Values when read],
// pending.h) run each layer kCallTile calls at a time. One call's forward
// reads every weight once for each of its products, which for a wide layer
// is as much reading as arithmetic; a tile of calls keeps kCallBlocks
// vectors of weights in registers and multiplies each into every call's
// sums, so each weight is read once per tile. Each sum still gets its
// terms one by one in input order, so the bits are one call's. The calls
// left over, fewer than a tile, are one shorter tile, and a call alone
// takes forward(), whose wider blocks keep more sums under way. As for the
// parameter tiles, the best shape fills the registers without spilling,
// which each build measures: four calls of two vectors unless it says
// otherwise.
//
// Neurons k0 to k0 + Blocks * kLanes - 1 (or where `Partial` the last
// `count` neurons) of `Calls` calls at once: each vector of weights is read
// once for all of them, and each call's sums get the terms in the order
// forward_lanes gives them.
template <std::size_t Blocks, std::size_t Calls, bool Partial = false>
void forward_call_lanes(const float* by_input, const float* biases, const float* const* xs, std::size_t n_in,
                        std::size_t n_out, std::size_t k0, float* const* outs) {
    static_assert(!Partial || Blocks == 1, "a part of one vector");
    const std::size_t count = n_out - k0;
    Lanes sums[Calls][Blocks];
    for (std::size_t b = 0; b < Blocks; ++b) {
        const Lanes bias = load_lanes<Partial>(biases + k0 + b * kLanes, count);
        for (std::size_t c = 0; c < Calls; ++c) sums[c][b] = bias;
    }
    for (std::size_t i = 0; i < n_in; ++i) {
        const float* weights = by_input + i * n_out + k0;
        Lanes w[Blocks];
        for (std::size_t b = 0; b < Blocks; ++b) w[b] = load_lanes<Partial>(weights + b * kLanes, count);
        for (std::size_t c = 0; c < Calls; ++c) {
            const Lanes input = broadcast(xs[c][i]);
            for (std::size_t b = 0; b < Blocks; ++b) sums[c][b] = sums[c][b] + w[b] * input;
        }
    }
    for (std::size_t c = 0; c < Calls; ++c) {
        for (std::size_t b = 0; b < Blocks; ++b) {
            store_lanes<Partial>(outs[c] + k0 + b * kLanes, relu(sums[c][b]), count);
        }
    }
}

template <std::size_t Calls>
void forward_call_tile(const float* by_input, const float* biases, const float* const* xs, std::size_t n_in,
                       std::size_t n_out, float* const* outs) {
    std::size_t k0 = 0;
    for (; k0 + kCallBlocks * kLanes <= n_out; k0 += kCallBlocks * kLanes) {
        forward_call_lanes<kCallBlocks, Calls>(by_input, biases, xs, n_in, n_out, k0, outs);
    }
    for (; k0 + 2 * kLanes <= n_out; k0 += 2 * kLanes) {
        forward_call_lanes<2, Calls>(by_input, biases, xs, n_in, n_out, k0, outs);
    }
    for (; k0 + kLanes <= n_out; k0 += kLanes) {
        forward_call_lanes<1, Calls>(by_input, biases, xs, n_in, n_out, k0, outs);
    }
    if (k0 < n_out) forward_call_lanes<1, Calls, true>(by_input, biases, xs, n_in, n_out, k0, outs);
}

// The calls left over, fewer than a tile, as one tile; a call alone takes
// forward() (Note [Call tiles]).
template <std::size_t Calls = kCallTile - 1>
void forward_last_calls(const float* by_input, const float* biases, const float* const* xs, std::size_t calls,
                        std::size_t n_in, std::size_t n_out, float* const* outs) {
    if constexpr (Calls == 1) {
        if (calls == 1) forward(by_input, biases, xs[0], n_in, n_out, outs[0]);
    } else {
        if (calls == Calls) return forward_call_tile<Calls>(by_input, biases, xs, n_in, n_out, outs);
        forward_last_calls<Calls - 1>(by_input, biases, xs, calls, n_in, n_out, outs);
    }
}

void forward_calls(const float* by_input, const float* biases, const float* const* xs, std::size_t calls,
                   std::size_t n_in, std::size_t n_out, float* const* outs) {
    std::size_t c = 0;
    for (; c + kCallTile <= calls; c += kCallTile) {
        forward_call_tile<kCallTile>(by_input, biases, xs + c, n_in, n_out, outs + c);
    }
    forward_last_calls(by_input, biases, xs + c, calls - c, n_in, n_out, outs + c);
}

void chain_gradients(const float* activations, const float* output_gradients, std::size_t n, float* chain) {
    const Lanes zero{};
    std::size_t k = 0;
    for (; k + kLanes <= n; k += kLanes) {
        const Lanes g = load(output_gradients + k);
        store(chain + k, where_positive(load(activations + k), g, g * broadcast(rules::kReluSlope)) + zero);
    }
    for (; k < n; ++k) {
        const float g = output_gradients[k];
        chain[k] = (activations[k] > 0.0f ? g : g * rules::kReluSlope) + 0.0f;
    }
}

// Rows k0 to k0 + Rows - 1, inputs i0 to i0 + Blocks * kLanes - 1, or where
// `Partial` the last n - i0 inputs in one vector (Note [Parameter tiles]).
template <std::size_t Rows, std::size_t Blocks, bool Partial>
void add_parameter_tile(const float* const* chains, const float* const* xs, std::size_t calls, std::size_t n,
                        std::size_t k0, std::size_t i0, float* rows) {
    static_assert(!Partial || Blocks == 1, "a part of one vector");
    const std::size_t count = n - i0;
    Lanes sums[Rows][Blocks];
    for (std::size_t r = 0; r < Rows; ++r) {
        const float* row = rows + (k0 + r) * (n + 1) + i0;
        for (std::size_t b = 0; b < Blocks; ++b) sums[r][b] = load_lanes<Partial>(row + b * kLanes, count);
    }
    for (std::size_t c = 0; c < calls; ++c) {
        Lanes inputs[Blocks];
        for (std::size_t b = 0; b < Blocks; ++b) inputs[b] = load_lanes<Partial>(xs[c] + i0 + b * kLanes, count);
        for (std::size_t r = 0; r < Rows; ++r) {
            const Lanes g = broadcast(chains[c][k0 + r]);
            for (std::size_t b = 0; b < Blocks; ++b) sums[r][b] = g * inputs[b] + sums[r][b];
        }
    }
    for (std::size_t r = 0; r < Rows; ++r) {
        float* row = rows + (k0 + r) * (n + 1) + i0;
        for (std::size_t b = 0; b < Blocks; ++b) store_lanes<Partial>(row + b * kLanes, sums[r][b], count);
    }
}

// Rows k0 to k0 + Rows - 1 across every input.
template <std::size_t Rows>
void add_parameter_rows(const float* const* chains, const float* const* xs, std::size_t calls, std::size_t n,
                        std::size_t k0, float* rows) {
    std::size_t i0 = 0;
    for (; i0 + kTileBlocks * kLanes <= n; i0 += kTileBlocks * kLanes) {
        add_parameter_tile<Rows, kTileBlocks, false>(chains, xs, calls, n, k0, i0, rows);
    }
    for (; i0 + kLanes <= n; i0 += kLanes) add_parameter_tile<Rows, 1, false>(chains, xs, calls, n, k0, i0, rows);
    if (i0 < n) add_parameter_tile<Rows, 1, true>(chains, xs, calls, n, k0, i0, rows);
}

// The last `count` rows from k0, fewer than kTileRows: one tile high, they
// read each call's inputs once whichever way they walk.
template <std::size_t Rows = kTileRows - 1>
void add_last_rows(const float* const* chains, const float* const* xs, std::size_t calls, std::size_t n,
                   std::size_t count, std::size_t k0, float* rows) {
    if constexpr (Rows > 0) {
        if (count == Rows) return add_parameter_rows<Rows>(chains, xs, calls, n, k0, rows);
        add_last_rows<Rows - 1>(chains, xs, calls, n, count, k0, rows);
    }
}

// One column of whole tiles: inputs i0 to i0 + Blocks * kLanes - 1 (or
// where `Partial` the rest of them) of the first `tiled` rows.
template <std::size_t Blocks, bool Partial = false>
void add_parameter_column(const float* const* chains, const float* const* xs, std::size_t calls, std::size_t n,
                          std::size_t tiled, std::size_t i0, float* rows) {
    for (std::size_t k0 = 0; k0 < tiled; k0 += kTileRows) {
        add_parameter_tile<kTileRows, Blocks, Partial>(chains, xs, calls, n, k0, i0, rows);
    }
}

// The biases, at each row's end, of rows k0 to k0 + kLanes - 1: their
// terms, the chains' gradients, lie side by side in each call.
void add_bias_lanes(const float* const* chains, std::size_t calls, std::size_t n, std::size_t k0, float* rows) {
    float biases[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) biases[j] = rows[(k0 + j) * (n + 1) + n];
    Lanes sums = load(biases);
    for (std::size_t c = 0; c < calls; ++c) sums = load(chains[c] + k0) + sums;
    store(biases, sums);
    for (std::size_t j = 0; j < kLanes; ++j) rows[(k0 + j) * (n + 1) + n] = biases[j];
}

void add_parameter_gradients(const float* const* chains, const float* const* xs, std::size_t calls, std::size_t n,
                             std::size_t neurons, float* rows) {
    const std::size_t tiled = neurons - neurons % kTileRows;
    if (tiled > 0) {
        std::size_t i0 = 0;
        for (; i0 + kTileBlocks * kLanes <= n; i0 += kTileBlocks * kLanes) {
            add_parameter_column<kTileBlocks>(chains, xs, calls, n, tiled, i0, rows);
        }
        for (; i0 + kLanes <= n; i0 += kLanes) add_parameter_column<1>(chains, xs, calls, n, tiled, i0, rows);
        if (i0 < n) add_parameter_column<1, true>(chains, xs, calls, n, tiled, i0, rows);
    }
    add_last_rows(chains, xs, calls, n, neurons - tiled, tiled, rows);
    std::size_t k0 = 0;
    for (; k0 + kLanes <= neurons; k0 += kLanes) add_bias_lanes(chains, calls, n, k0, rows);
    for (std::size_t c = 0; c < calls; ++c) {
        for (std::size_t k = k0; k < neurons; ++k) rows[k * (n + 1) + n] = chains[c][k] + rows[k * (n + 1) + n];
    }
}

// Inputs i0 to i0 + Blocks * kLanes - 1, or where `Partial` the last n - i0
// inputs in one vector: their gradients stay in registers while every
// neuron adds to them.
template <std::size_t Blocks, bool Partial = false>
void add_input_lanes(const float* chains, const float* rows, std::size_t n, std::size_t neurons, std::size_t i0,
                     float* below) {
    static_assert(!Partial || Blocks == 1, "a part of one vector");
    const std::size_t count = n - i0;
    Lanes sums[Blocks];
    for (std::size_t b = 0; b < Blocks; ++b) sums[b] = load_lanes<Partial>(below + i0 + b * kLanes, count);
    for (std::size_t k = neurons; k-- > 0;) {
        const Lanes scale = broadcast(chains[k]);
        const float* weights = rows + k * (n + 1) + i0;
        for (std::size_t b = 0; b < Blocks; ++b) {
            sums[b] = scale * load_lanes<Partial>(weights + b * kLanes, count) + sums[b];
        }
    }
    for (std::size_t b = 0; b < Blocks; ++b) store_lanes<Partial>(below + i0 + b * kLanes, sums[b], count);
}

void add_input_gradients(const float* chains, const float* rows, std::size_t n, std::size_t neurons, float* below) {
    std::size_t i0 = 0;
    for (; i0 + 4 * kLanes <= n; i0 += 4 * kLanes) add_input_lanes<4>(chains, rows, n, neurons, i0, below);
    for (; i0 + kLanes <= n; i0 += kLanes) add_input_lanes<1>(chains, rows, n, neurons, i0, below);
    if (i0 < n) add_input_lanes<1, true>(chains, rows, n, neurons, i0, below);
}

constexpr Loops kLoops{forward, forward_calls, chain_gradients, add_parameter_gradients, add_input_gradients};

}  // namespace
}  // namespace korvel::dense
