// The loops of fused calls against the node-by-node rules, value by value,
// in every build of them this machine can run: a program sees the build its
// processor picks, unless the tests choose another (korvel._native).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/dense_loops.h"
#include "engine/rules.h"

namespace korvel {

namespace dense {
// A build by its name in GoogleTest's messages.
void PrintTo(const Build& build, std::ostream* out) { *out << build.name; }
}  // namespace dense

namespace {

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

// Widths around every lane, block and tile boundary of every build: vectors
// of 4, 8 and 16 floats, blocks of four and eight vectors, tiles of 16 and
// 48 inputs.
const std::size_t kWidths[] = {1, 3, 4, 5, 8, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 70, 127, 128, 129, 143};

// Rows around the tiles' two and six.
const std::size_t kNeurons[] = {1, 2, 3, 5, 6, 7, 12, 13, 17};

// The tests run once for each build this processor runs, named by it.
class DenseLoops : public ::testing::TestWithParam<dense::Build> {};

std::string build_name(const ::testing::TestParamInfo<dense::Build>& info) { return info.param.name; }

// One rectified layer node by node: the bias, then + w0 x0, + w1 x1, ...
std::vector<float> layer_by_the_rules(const std::vector<float>& by_input, const std::vector<float>& biases,
                                      const float* x, std::size_t n_in, std::size_t n_out) {
    std::vector<float> out(n_out);
    for (std::size_t k = 0; k < n_out; ++k) {
        float sum = biases[k];
        for (std::size_t i = 0; i < n_in; ++i) sum = rules::add(sum, rules::mul(by_input[i * n_out + k], x[i]));
        out[k] = rules::relu(sum);
    }
    return out;
}

TEST_P(DenseLoops, ForwardMatchesTheRulesNeuronByNeuron) {
    const dense::Build& build = GetParam();
    std::mt19937 random(1);
    for (std::size_t n_in : {1, 2, 7, 16}) {
        for (std::size_t n_out : kWidths) {
            const std::vector<float> by_input = values(n_in * n_out, random);
            const std::vector<float> biases = values(n_out, random);
            const std::vector<float> x = values(n_in, random);
            std::vector<float> got(n_out);
            build.loops->forward(by_input.data(), biases.data(), x.data(), n_in, n_out, got.data());
            expect_same_bits(got, layer_by_the_rules(by_input, biases, x.data(), n_in, n_out),
                             "forward " + std::to_string(n_in) + "x" + std::to_string(n_out));
        }
    }
}

// Call counts around every build's tile of calls (four or six) and its
// leftovers, each call with inputs of its own.
TEST_P(DenseLoops, ForwardOfManyCallsMatchesTheRulesCallByCall) {
    const dense::Build& build = GetParam();
    std::mt19937 random(4);
    for (std::size_t calls : {1, 2, 3, 4, 5, 6, 7, 11, 13}) {
        for (std::size_t n_in : {1, 7, 16}) {
            for (std::size_t n_out : kWidths) {
                const std::vector<float> by_input = values(n_in * n_out, random);
                const std::vector<float> biases = values(n_out, random);
                const std::vector<float> x = values(calls * n_in, random);
                std::vector<std::vector<float>> got(calls, std::vector<float>(n_out));
                std::vector<const float*> xs;
                std::vector<float*> outs;
                for (std::size_t c = 0; c < calls; ++c) {
                    xs.push_back(x.data() + c * n_in);
                    outs.push_back(got[c].data());
                }
                build.loops->forward_calls(by_input.data(), biases.data(), xs.data(), calls, n_in, n_out, outs.data());
                for (std::size_t c = 0; c < calls; ++c) {
                    expect_same_bits(got[c], layer_by_the_rules(by_input, biases, xs[c], n_in, n_out),
                                     "call " + std::to_string(c) + " of " + std::to_string(calls) + ", " +
                                         std::to_string(n_in) + "x" + std::to_string(n_out));
                }
            }
        }
    }
}

TEST_P(DenseLoops, ChainGradientsMatchTheRectifiersRule) {
    const dense::Build& build = GetParam();
    std::mt19937 random(2);
    for (std::size_t neurons : kWidths) {
        const std::vector<float> activations = values(neurons, random);
        const std::vector<float> output_gradients = values(neurons, random);
        std::vector<float> got(neurons);
        build.loops->chain_gradients(activations.data(), output_gradients.data(), neurons, got.data());
        std::vector<float> want(neurons);
        for (std::size_t k = 0; k < neurons; ++k) {
            const float g = output_gradients[k];
            want[k] = activations[k] > 0.0f ? g + 0.0f : g * rules::kReluSlope + 0.0f;
        }
        expect_same_bits(got, want, "chains of " + std::to_string(neurons));
    }
}

TEST_P(DenseLoops, GradientsMatchTheRulesInTheirOrder) {
    const dense::Build& build = GetParam();
    std::mt19937 random(3);
    for (std::size_t n : kWidths) {
        for (std::size_t neurons : kNeurons) {
            const std::string shape = std::to_string(neurons) + " neurons of " + std::to_string(n) + " inputs";
            const std::vector<float> rows = values(neurons * (n + 1), random);
            // One call, then four, in order, each with its own chains and inputs.
            for (std::size_t calls : {1, 4}) {
                const std::vector<float> chains = values(calls * neurons, random);
                const std::vector<float> x = values(calls * n, random);
                std::vector<const float*> call_chains, call_x;
                for (std::size_t c = 0; c < calls; ++c) {
                    call_chains.push_back(chains.data() + c * neurons);
                    call_x.push_back(x.data() + c * n);
                }
                std::vector<float> got = rows;
                build.loops->add_parameter_gradients(call_chains.data(), call_x.data(), calls, n, neurons, got.data());
                std::vector<float> want = rows;
                for (std::size_t c = 0; c < calls; ++c) {
                    for (std::size_t k = 0; k < neurons; ++k) {
                        float* row = want.data() + k * (n + 1);
                        for (std::size_t i = 0; i < n; ++i) row[i] = call_chains[c][k] * call_x[c][i] + row[i];
                        row[n] = call_chains[c][k] + row[n];
                    }
                }
                expect_same_bits(got, want, "parameters of " + std::to_string(calls) + " calls, " + shape);
            }

            const std::vector<float> chains = values(neurons, random);
            const std::vector<float> start = values(n, random);
            std::vector<float> got = start;
            build.loops->add_input_gradients(chains.data(), rows.data(), n, neurons, got.data());
            std::vector<float> want = start;
            for (std::size_t k = neurons; k-- > 0;) {
                for (std::size_t i = 0; i < n; ++i) want[i] = chains[k] * rows[k * (n + 1) + i] + want[i];
            }
            expect_same_bits(got, want, "inputs, " + shape);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBuild, DenseLoops, ::testing::ValuesIn(dense::builds()), build_name);

}  // namespace
}  // namespace korvel
