// The loops of fused calls against the node-by-node rules, value by value,
// in every build of them this machine can run: a program only ever sees the
// build its processor picks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/dense_loops.h"
#include "engine/rules.h"
#include "engine/system/compiler.h"

namespace korvel {
namespace {

struct Build {
    std::string name;
    const dense::Loops* loops;
};

std::vector<Build> builds() {
    std::vector<Build> all{{"portable", &dense::portable_loops()}};
#if defined(KORVEL_AVX2_LOOPS)
    if (compiler::cpu_has_avx2()) all.push_back({"avx2", &dense::avx2_loops()});
#endif
    return all;
}

// Mostly ordinary values, with zeros of both signs, infinities, NaN,
// subnormals and values large enough to overflow a product.
std::vector<float> values(std::size_t count, std::mt19937& random) {
    const float special[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                             1e-40f, -3e38f, 2.5e38f};
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    std::vector<float> out(count);
    for (float& v : out) v = random() % 10 == 0 ? special[random() % 8] : uniform(random);
    return out;
}

// The same bits, but for NaN: where two NaNs meet in a sum or product, which
// comes out is up to the processor and to the order in which the compiler
// happened to give the operands, here as on the node-by-node path.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(got[i]) && std::isnan(want[i])) continue;
        EXPECT_EQ(0, std::memcmp(&got[i], &want[i], sizeof(float)))
            << what << ", entry " << i << ": " << got[i] << " against " << want[i];
    }
}

// Widths around every lane and block boundary of both builds.
const std::size_t kWidths[] = {1, 3, 4, 5, 8, 15, 16, 17, 31, 32, 33, 70};

TEST(DenseLoops, ForwardMatchesTheRulesNeuronByNeuron) {
    std::mt19937 random(1);
    for (const Build& build : builds()) {
        for (std::size_t n_in : {1, 2, 7, 16}) {
            for (std::size_t n_out : kWidths) {
                const std::vector<float> by_input = values(n_in * n_out, random);
                const std::vector<float> biases = values(n_out, random);
                const std::vector<float> x = values(n_in, random);
                std::vector<float> want(n_out);
                for (std::size_t k = 0; k < n_out; ++k) {
                    float sum = biases[k];
                    for (std::size_t i = 0; i < n_in; ++i) {
                        sum = rules::add(sum, rules::mul(by_input[i * n_out + k], x[i]));
                    }
                    want[k] = rules::relu(sum);
                }
                std::vector<float> got(n_out);
                build.loops->forward(by_input.data(), biases.data(), x.data(), n_in, n_out, got.data());
                expect_same_bits(got, want, build.name + " forward " + std::to_string(n_in) + "x" +
                                                std::to_string(n_out));
            }
        }
    }
}

TEST(DenseLoops, GradientsMatchTheRulesInTheirOrder) {
    std::mt19937 random(2);
    for (const Build& build : builds()) {
        for (std::size_t n : kWidths) {
            const std::size_t neurons = 1 + n % 5;
            const std::vector<float> activations = values(neurons, random);
            const std::vector<float> output_gradients = values(neurons, random);
            const std::vector<float> x = values(n, random);
            const std::vector<float> rows = values(neurons * (n + 1), random);
            const std::vector<float> start = values(n, random);

            std::vector<float> chains(neurons);
            build.loops->chain_gradients(activations.data(), output_gradients.data(), neurons, chains.data());
            std::vector<float> want_chains(neurons);
            for (std::size_t k = 0; k < neurons; ++k) {
                const float g = output_gradients[k];
                want_chains[k] = activations[k] > 0.0f ? g + 0.0f : g * rules::kReluSlope + 0.0f;
            }
            expect_same_bits(chains, want_chains, build.name + " chains");

            // Three calls, in order, each with its own chains and inputs.
            const std::vector<float> more_chains = values(2 * neurons, random);
            const std::vector<float> more_x = values(2 * n, random);
            const float* call_chains[] = {chains.data(), more_chains.data(), more_chains.data() + neurons};
            const float* call_x[] = {x.data(), more_x.data(), more_x.data() + n};
            std::vector<float> got_rows = rows;
            build.loops->add_parameter_gradients(call_chains, call_x, 3, n, neurons, got_rows.data());
            std::vector<float> want_rows = rows;
            for (std::size_t c = 0; c < 3; ++c) {
                for (std::size_t k = 0; k < neurons; ++k) {
                    float* row = want_rows.data() + k * (n + 1);
                    for (std::size_t i = 0; i < n; ++i) row[i] = call_chains[c][k] * call_x[c][i] + row[i];
                    row[n] = call_chains[c][k] + row[n];
                }
            }
            expect_same_bits(got_rows, want_rows, build.name + " parameters, " + std::to_string(n) + " inputs");

            std::vector<float> got_below = start;
            build.loops->add_input_gradients(chains.data(), rows.data(), n, neurons, got_below.data());
            std::vector<float> want_below = start;
            for (std::size_t k = neurons; k-- > 0;) {
                for (std::size_t i = 0; i < n; ++i) want_below[i] = chains[k] * rows[k * (n + 1) + i] + want_below[i];
            }
            expect_same_bits(got_below, want_below, build.name + " inputs, " + std::to_string(n) + " inputs");
        }
    }
}

}  // namespace
}  // namespace korvel
