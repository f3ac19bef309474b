#pragma once

// The bodies of the loops of dense_loops.h, for each object that compiles
// them for its own instructions (dense_loops.cpp, dense_loops_avx2.cpp). Like
// lanes.h, everything has internal linkage.
#include "dense_loops.h"
#include "lanes.h"
#include "rules.h"

namespace korvel::dense {
namespace {

// The rectifier of each lane, as rules::relu gives it.
Lanes relu(Lanes sums) { return where_positive(sums, sums, sums * broadcast(rules::kReluSlope)); }

// Neurons k0 to k0 + Blocks * kLanes - 1: their sums stay in registers for
// the whole walk over the inputs.
template <std::size_t Blocks>
void forward_lanes(const float* by_input, const float* biases, const float* x, std::size_t n_in, std::size_t n_out,
                   std::size_t k0, float* out) {
    Lanes sums[Blocks];
    for (std::size_t b = 0; b < Blocks; ++b) sums[b] = load(biases + k0 + b * kLanes);
    for (std::size_t i = 0; i < n_in; ++i) {
        const float* weights = by_input + i * n_out + k0;
        const Lanes input = broadcast(x[i]);
        for (std::size_t b = 0; b < Blocks; ++b) sums[b] = sums[b] + load(weights + b * kLanes) * input;
    }
    for (std::size_t b = 0; b < Blocks; ++b) store(out + k0 + b * kLanes, relu(sums[b]));
}

// One neuron alone, for the neurons left over after the lanes.
void forward_one(const float* by_input, const float* biases, const float* x, std::size_t n_in, std::size_t n_out,
                 std::size_t k, float* out) {
    float sum = biases[k];
    for (std::size_t i = 0; i < n_in; ++i) sum = rules::add(sum, rules::mul(by_input[i * n_out + k], x[i]));
    out[k] = rules::relu(sum);
}

void forward(const float* by_input, const float* biases, const float* x, std::size_t n_in, std::size_t n_out,
             float* out) {
    std::size_t k0 = 0;
    for (; k0 + 8 * kLanes <= n_out; k0 += 8 * kLanes) forward_lanes<8>(by_input, biases, x, n_in, n_out, k0, out);
    for (; k0 + 4 * kLanes <= n_out; k0 += 4 * kLanes) forward_lanes<4>(by_input, biases, x, n_in, n_out, k0, out);
    for (; k0 + kLanes <= n_out; k0 += kLanes) forward_lanes<1>(by_input, biases, x, n_in, n_out, k0, out);
    for (; k0 < n_out; ++k0) forward_one(by_input, biases, x, n_in, n_out, k0, out);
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

// Rows k0 to k0 + Rows - 1, inputs i0 to i0 + Blocks * kLanes - 1: the
// gradients stay in registers while every call, in order, adds to them.
template <std::size_t Rows, std::size_t Blocks>
void add_parameter_tile(const float* const* chains, const float* const* xs, std::size_t calls, std::size_t n,
                        std::size_t k0, std::size_t i0, float* rows) {
    Lanes sums[Rows][Blocks];
    for (std::size_t r = 0; r < Rows; ++r) {
        for (std::size_t b = 0; b < Blocks; ++b) sums[r][b] = load(rows + (k0 + r) * (n + 1) + i0 + b * kLanes);
    }
    for (std::size_t c = 0; c < calls; ++c) {
        Lanes inputs[Blocks];
        for (std::size_t b = 0; b < Blocks; ++b) inputs[b] = load(xs[c] + i0 + b * kLanes);
        for (std::size_t r = 0; r < Rows; ++r) {
            const Lanes g = broadcast(chains[c][k0 + r]);
            for (std::size_t b = 0; b < Blocks; ++b) sums[r][b] = g * inputs[b] + sums[r][b];
        }
    }
    for (std::size_t r = 0; r < Rows; ++r) {
        for (std::size_t b = 0; b < Blocks; ++b) store(rows + (k0 + r) * (n + 1) + i0 + b * kLanes, sums[r][b]);
    }
}

// Rows k0 to k0 + Rows - 1, every input, then their biases.
template <std::size_t Rows>
void add_parameter_rows(const float* const* chains, const float* const* xs, std::size_t calls, std::size_t n,
                        std::size_t k0, float* rows) {
    std::size_t i0 = 0;
    for (; i0 + 4 * kLanes <= n; i0 += 4 * kLanes) add_parameter_tile<Rows, 4>(chains, xs, calls, n, k0, i0, rows);
    for (; i0 + kLanes <= n; i0 += kLanes) add_parameter_tile<Rows, 1>(chains, xs, calls, n, k0, i0, rows);
    for (std::size_t k = k0; k < k0 + Rows; ++k) {
        float* row = rows + k * (n + 1);
        for (std::size_t c = 0; c < calls; ++c) {
            const float g = chains[c][k];
            for (std::size_t i = i0; i < n; ++i) row[i] = g * xs[c][i] + row[i];
            row[n] = g + row[n];
        }
    }
}

void add_parameter_gradients(const float* const* chains, const float* const* xs, std::size_t calls, std::size_t n,
                             std::size_t neurons, float* rows) {
    std::size_t k0 = 0;
    for (; k0 + 2 <= neurons; k0 += 2) add_parameter_rows<2>(chains, xs, calls, n, k0, rows);
    if (k0 < neurons) add_parameter_rows<1>(chains, xs, calls, n, k0, rows);
}

// Inputs i0 to i0 + Blocks * kLanes - 1: their gradients stay in registers
// while every neuron adds to them.
template <std::size_t Blocks>
void add_input_lanes(const float* chains, const float* rows, std::size_t n, std::size_t neurons, std::size_t i0,
                     float* below) {
    Lanes sums[Blocks];
    for (std::size_t b = 0; b < Blocks; ++b) sums[b] = load(below + i0 + b * kLanes);
    for (std::size_t k = neurons; k-- > 0;) {
        const Lanes scale = broadcast(chains[k]);
        const float* weights = rows + k * (n + 1) + i0;
        for (std::size_t b = 0; b < Blocks; ++b) sums[b] = scale * load(weights + b * kLanes) + sums[b];
    }
    for (std::size_t b = 0; b < Blocks; ++b) store(below + i0 + b * kLanes, sums[b]);
}

void add_input_gradients(const float* chains, const float* rows, std::size_t n, std::size_t neurons, float* below) {
    std::size_t i0 = 0;
    for (; i0 + 4 * kLanes <= n; i0 += 4 * kLanes) add_input_lanes<4>(chains, rows, n, neurons, i0, below);
    for (; i0 + kLanes <= n; i0 += kLanes) add_input_lanes<1>(chains, rows, n, neurons, i0, below);
    for (; i0 < n; ++i0) {
        float sum = below[i0];
        for (std::size_t k = neurons; k-- > 0;) sum = chains[k] * rows[k * (n + 1) + i0] + sum;
        below[i0] = sum;
    }
}

constexpr Loops kLoops{forward, chain_gradients, add_parameter_gradients, add_input_gradients};

}  // namespace
}  // namespace korvel::dense
