#pragma once

// The loops over a fused call's layers (Note [Fused calls], fused_call.h).
// Each runs across neurons or across inputs, never along a sum: every value
// and gradient gets the operations, in the order, that the node-by-node
// rules of rules.h give it, each rounded on its own, so the results are the
// same to the bit whatever the width of the vector instructions that run
// them. The same loops are compiled for the processors every build targets
// and, on x86-64, once more for those with AVX2 and once for those with
// AVX-512; loops() picks at run time.
#include <cstddef>
#include <vector>

// The AVX2 and AVX-512 builds, where GCC or Clang compiles for x86-64.
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#define KORVEL_X86_LOOPS 1
#endif

namespace korvel::dense {

struct Loops {
    // One rectified layer: out[k] = relu(((b[k] + w[0][k] * x[0]) + w[1][k] * x[1]) + ...),
    // the weights input by input (`by_input`, a row of `n_out` per input).
    void (*forward)(const float* by_input, const float* biases, const float* x, std::size_t n_in,
                    std::size_t n_out, float* out);
    // The same layer for `calls` calls, call c reading xs[c] and writing
    // outs[c], each weight read once for a tile of calls (Note [Call
    // tiles], dense_loops_body.h).
    void (*forward_calls)(const float* by_input, const float* biases, const float* const* xs, std::size_t calls,
                          std::size_t n_in, std::size_t n_out, float* const* outs);
    // The gradient that every node of each neuron's chain carries: the
    // rectifier's rule, run from the neuron's output gradient into the zero
    // gradient of the sum below it.
    void (*chain_gradients)(const float* activations, const float* output_gradients, std::size_t n,
                            float* chain);
    // The parameters' gradients of `neurons` neurons of `n` inputs each,
    // from `calls` calls in order: in call c, neuron k's chain carries
    // chains[c][k] and its inputs are xs[c]. Neuron k's row of n + 1
    // gradients, at rows + k * (n + 1), gets from each call's product rules
    // g * x[i] + grad for weight i, and from its first sum g + grad for the
    // bias at the row's end.
    void (*add_parameter_gradients)(const float* const* chains, const float* const* xs, std::size_t calls,
                                    std::size_t n, std::size_t neurons, float* rows);
    // The product rules' contributions to the neurons' inputs, from the last
    // neuron to the first: below[i] = chains[k] * w_k[i] + below[i], neuron
    // k's weights at rows + k * (n + 1).
    void (*add_input_gradients)(const float* chains, const float* rows, std::size_t n, std::size_t neurons,
                                float* below);
};

// The loops for this processor: the widest build it runs, unless use()
// said otherwise.
const Loops& loops();

// A build of the loops, named by the instructions it is compiled for.
struct Build {
    const char* name;
    const Loops* loops;
};

// The builds this processor runs, the portable one first and the widest
// last.
std::vector<Build> builds();

// Makes loops() return `build` from now on, so that the tests can run every
// build through the whole engine; any build gives the same bits. Like every
// change to the engine, under the interpreter lock (Note [Interpreter lock]).
void use(const Loops& build);

// Each build of the loops, for loops() and builds().
const Loops& portable_loops();
#if defined(KORVEL_X86_LOOPS)
const Loops& avx2_loops();
const Loops& avx512_loops();
#endif

}  // namespace korvel::dense
