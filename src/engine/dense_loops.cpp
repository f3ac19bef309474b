#include "dense_loops.h"

#include "rules.h"

namespace korvel::dense {

void forward(const float* by_input, const float* biases, const float* x, std::size_t n_in, std::size_t n_out,
             float* out) {
    for (std::size_t k = 0; k < n_out; ++k) out[k] = biases[k];
    for (std::size_t i = 0; i < n_in; ++i) {
        const float* weights = by_input + i * n_out;
        const float input = x[i];
        for (std::size_t k = 0; k < n_out; ++k) out[k] = rules::add(out[k], rules::mul(weights[k], input));
    }
    for (std::size_t k = 0; k < n_out; ++k) out[k] = rules::relu(out[k]);
}

void chain_gradients(const float* activations, const float* output_gradients, std::size_t n, float* chain) {
    for (std::size_t k = 0; k < n; ++k) {
        const float g = output_gradients[k];
        chain[k] = (activations[k] > 0.0f ? g : g * rules::kReluSlope) + 0.0f;
    }
}

void add_row_gradients(float g, const float* x, std::size_t n, float* row) {
    for (std::size_t i = 0; i < n; ++i) row[i] = g * x[i] + row[i];
    row[n] = g + row[n];
}

void add_input_gradients(float g, const float* weights, std::size_t n, float* below) {
    for (std::size_t i = 0; i < n; ++i) below[i] = g * weights[i] + below[i];
}

}  // namespace korvel::dense
