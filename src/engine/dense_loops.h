#pragma once

// The loops over a fused call's layers (Note [Fused calls], fused_call.h).
// Each runs across neurons or inputs, never along a sum: every value and
// gradient gets the operations, in the order, that the node-by-node rules of
// rules.h give it, so the results are the same to the bit whatever width the
// compiler's vector instructions have.
#include <cstddef>

namespace korvel::dense {

// One rectified layer: out[k] = relu(((b[k] + w[0][k] * x[0]) + w[1][k] * x[1]) + ...),
// with the weights input-major (`by_input`, one row of `n_out` per input).
void forward(const float* by_input, const float* biases, const float* x, std::size_t n_in, std::size_t n_out,
             float* out);

// The gradient that every node of each neuron's chain carries: the
// rectifier's rule, run from the neuron's output gradient into the zero
// gradient of the sum below it.
void chain_gradients(const float* activations, const float* output_gradients, std::size_t n, float* chain);

// A neuron's parameters' gradients, its chain carrying `g`: the product
// rules give weight i `g * x[i] + grad`, the first sum gives the bias (at
// row[n]) `g + grad`.
void add_row_gradients(float g, const float* x, std::size_t n, float* row);

// The product rules' contributions to a neuron's inputs: below[i] = g * w[i] + below[i].
void add_input_gradients(float g, const float* weights, std::size_t n, float* below);

}  // namespace korvel::dense
