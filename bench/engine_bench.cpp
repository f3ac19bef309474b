// Native cost of the engine, per node: making nodes, the reverse pass and
// release, on a wide graph and on a deep chain; and training steps of the
// demo network and of an MNIST-shaped one without Python in the way, the
// latter on each build of the loops of array calls.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/dense_loops.h"
#include "engine/operations.h"
#include "nn/mlp.h"

namespace {

using korvel::MLP;
using korvel::Node;
using korvel::NodeList;
using korvel::NodePtr;

// Sums `width` products of pairs of leaves: a shallow graph of 2 * width
// result nodes over 2 * width leaves.
NodePtr wide_graph(int width, NodeList& leaves) {
    leaves.clear();
    NodePtr sum = Node::leaf(0.0f);
    for (int i = 0; i < width; ++i) {
        leaves.push_back(Node::leaf(0.5f));
        leaves.push_back(Node::leaf(0.25f));
        sum = korvel::ops::add(std::move(sum), korvel::ops::mul(leaves[2 * i], leaves[2 * i + 1]));
    }
    return sum;
}

// x = x + c, `length` times: every node but the first two is a binary result.
NodePtr chain(int length) {
    NodePtr c = Node::leaf(1.0f);
    NodePtr x = Node::leaf(0.0f);
    for (int i = 0; i < length; ++i) x = korvel::ops::add(std::move(x), c);
    return x;
}

void set_per_node(benchmark::State& state, long long nodes_per_iteration) {
    state.counters["ns/node"] = benchmark::Counter(
        static_cast<double>(nodes_per_iteration), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Make(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    NodeList leaves;
    for (auto _ : state) {
        NodePtr root = wide_graph(width, leaves);
        state.PauseTiming();
        root.reset();
        leaves.clear();
        state.ResumeTiming();
    }
    set_per_node(state, 4LL * width);
}

void BM_BackwardWide(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    NodeList leaves;
    NodePtr root = wide_graph(width, leaves);
    for (auto _ : state) root->backward();
    set_per_node(state, 4LL * width);
}

void BM_BackwardDeep(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    NodePtr root = chain(length);
    for (auto _ : state) root->backward();
    set_per_node(state, length);
}

void BM_ReleaseWide(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    NodeList leaves;
    for (auto _ : state) {
        state.PauseTiming();
        NodePtr root = wide_graph(width, leaves);
        leaves.clear();
        state.ResumeTiming();
        root.reset();
    }
    set_per_node(state, 4LL * width);
}

void BM_ReleaseDeep(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        NodePtr root = chain(length);
        state.ResumeTiming();
        root.reset();
    }
    set_per_node(state, length);
}

// The demo's training step: MLP(2, [16, 16, 1]) on 100 points, squared loss,
// reverse pass, gradient step, and release of the step's graph.
void BM_TrainStep(benchmark::State& state) {
    constexpr int kPoints = 100;
    std::vector<float> xs(2 * kPoints), ys(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        const float t = 3.14159265f * static_cast<float>(i) / kPoints;
        xs[2 * i] = (i % 2 == 0) ? std::cos(t) : 1.0f - std::cos(t);
        xs[2 * i + 1] = (i % 2 == 0) ? std::sin(t) : 0.5f - std::sin(t);
        ys[i] = (i % 2 == 0) ? 1.0f : -1.0f;
    }
    MLP model(2, {16, 16, 1});
    const std::ptrdiff_t shape[1] = {2};
    const std::ptrdiff_t strides[1] = {sizeof(float)};
    for (auto _ : state) {
        NodePtr loss;
        for (int i = 0; i < kPoints; ++i) {
            const korvel::FloatArray x{true, 1, shape, strides, reinterpret_cast<const char*>(&xs[2 * i])};
            NodePtr d = korvel::ops::add(model(x)[0], -ys[i]);
            NodePtr square = korvel::ops::mul(d, d);
            loss = loss ? korvel::ops::add(std::move(loss), std::move(square)) : std::move(square);
        }
        loss = korvel::ops::mul(std::move(loss), 1.0f / kPoints);
        loss->backward();
        model.step(0.1f);
        loss.reset();
    }
}

// MLP(784, [128, 10]) on 100 random MNIST-shaped samples, squared error
// over the 10 outputs averaged over the samples, reverse pass and gradient
// step, on the build of the loops numbered by the argument: portable, then
// the wider ones the processor has.
void BM_MnistShapedStep(benchmark::State& state) {
    const std::vector<korvel::dense::Build> builds = korvel::dense::builds();
    const auto which = static_cast<std::size_t>(state.range(0));
    if (which >= builds.size()) return state.SkipWithError("this processor has no such build of the loops");
    state.SetLabel(builds[which].name);
    korvel::dense::use(*builds[which].loops);
    constexpr int kSamples = 100;
    constexpr int kInputs = 784;
    std::mt19937 random(0);
    std::uniform_real_distribution<float> pixel(0.0f, 1.0f);
    std::vector<float> xs(kSamples * kInputs);
    for (float& x : xs) x = pixel(random);
    MLP model(kInputs, {128, 10});
    const std::ptrdiff_t shape[1] = {kInputs};
    const std::ptrdiff_t strides[1] = {sizeof(float)};
    for (auto _ : state) {
        NodePtr loss;
        for (int i = 0; i < kSamples; ++i) {
            const korvel::FloatArray x{true, 1, shape, strides, reinterpret_cast<const char*>(&xs[i * kInputs])};
            const NodeList outputs = model(x);
            for (std::size_t k = 0; k < outputs.size(); ++k) {
                NodePtr d = korvel::ops::add(outputs[k], k == static_cast<std::size_t>(i % 10) ? -1.0f : 0.0f);
                NodePtr square = korvel::ops::mul(d, d);
                loss = loss ? korvel::ops::add(std::move(loss), std::move(square)) : std::move(square);
            }
        }
        loss = korvel::ops::mul(std::move(loss), 1.0f / kSamples);
        loss->backward();
        model.step(0.01f);
        loss.reset();
    }
    state.counters["us/sample"] = benchmark::Counter(
        kSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    korvel::dense::use(*builds.back().loops);
}

}  // namespace

BENCHMARK(BM_Make)->Arg(25000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackwardWide)->Arg(25000)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackwardDeep)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReleaseWide)->Arg(25000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReleaseDeep)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrainStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MnistShapedStep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
