#include "optimizer_updates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/dense_loops.h"

// Inlined into each build of a loop, whatever the compiler would choose.
#if defined(__GNUC__)
#define KORVEL_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define KORVEL_ALWAYS_INLINE inline
#endif

namespace korvel {

namespace {

// Parameters are stepped a block at a time: their values and gradients are
// gathered from the nodes, then each stage of the update is a loop over
// contiguous floats, which the compiler vectorises.
constexpr std::size_t kBlock = 256;

struct Block {
    std::size_t first;
    std::size_t count;
    float w[kBlock];
    float g[kBlock];  // the gradient, then the gradient the update uses
    float u[kBlock];  // the increments
};

constexpr float kLargest = std::numeric_limits<float>::max();
// The reverse pass that added increments (Note [Optimizer steps]): where its
// weighted sum started, and the bound below which it took an increment.
constexpr float kWeightedSumStart = 0x1p100f;
constexpr float kLargestIncrement = 0x1p103f;

// False for infinities and NaN.
inline bool finite(float x) { return std::fabs(x) <= kLargest; }

inline bool negative_zero(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits == 0x80000000u;
}

// Adding +0 turns -0 into +0 and leaves every other value as it is.
inline float without_negative_zero(float x) { return x + 0.0f; }

// The loops below count what is not finite in unsigned integers, which the
// compiler vectorises where it does not vectorise bools, and each counts it
// in the loop that computes the values, so that a block is read few times.
inline unsigned not_finite(float x) { return static_cast<unsigned>(!finite(x)); }

// The block's values and gradients from their nodes, kept where a refused
// step puts them back from; false if one is not finite.
bool gather(const NodeList& nodes, Block& block, const KeptParameters& kept) {
    for (std::size_t i = 0; i < block.count; ++i) {
        const Node& parameter = *nodes[block.first + i];
        block.w[i] = parameter.data;
        block.g[i] = parameter.grad;
    }
    std::copy(block.w, block.w + block.count, kept.values + block.first);
    std::copy(block.g, block.g + block.count, kept.gradients + block.first);
    unsigned found = 0;
    for (std::size_t i = 0; i < block.count; ++i) found |= not_finite(block.w[i]) | not_finite(block.g[i]);
    return found == 0;
}

// The block's nodes at their new weights, gradient 0, while their lines are
// still in the cache from gather(). Their inputs go only once the whole step
// is taken, as nothing could put them back; the union of their rules tells
// whether any has inputs.
unsigned set_block(const NodeList& nodes, const Block& block, const float* new_weights) {
    unsigned rules = 0;
    for (std::size_t i = 0; i < block.count; ++i) {
        Node& parameter = *nodes[block.first + i];
        parameter.data = new_weights[i];
        parameter.grad = 0.0f;
        rules |= static_cast<unsigned>(parameter.rule);
    }
    return rules;
}

// Every parameter's value and gradient as they were before the step.
void put_back(const NodeList& nodes, const KeptParameters& kept) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Node& parameter = *nodes[i];
        parameter.data = kept.values[i];
        parameter.grad = kept.gradients[i];
    }
}

void clear_inputs(const NodeList& nodes, unsigned rules) {
    static_assert(static_cast<unsigned>(Rule::none) == 0, "the rules' union is none's only if every rule is none");
    if (rules == 0) return;
    for (const NodePtr& parameter : nodes) parameter->clear_prev();
}

// g + weight_decay * w
void add_decay(Block& block, float weight_decay) {
    for (std::size_t i = 0; i < block.count; ++i) block.g[i] = block.g[i] + weight_decay * block.w[i];
}

// The increments of a block and its new momentum buffer; false if a value
// of the buffer is not finite.
bool sgd_increments(const SgdStep& step, Block& block) {
    const std::size_t count = block.count;
    const float lr = step.lr;
    if (step.weight_decay) add_decay(block, *step.weight_decay);
    unsigned found = 0;
    if (step.momentum) {
        const float momentum = *step.momentum;
        float* buffer = step.new_buffer + block.first;
        if (step.buffer == nullptr) {
            std::copy(block.g, block.g + count, buffer);
        } else {
            const float* previous = step.buffer + block.first;
            for (std::size_t i = 0; i < count; ++i) buffer[i] = momentum * previous[i] + block.g[i];
        }
        for (std::size_t i = 0; i < count; ++i) {
            const float b = buffer[i];
            found |= not_finite(b);
            block.g[i] = step.nesterov ? block.g[i] + momentum * b : b;
        }
    }
    for (std::size_t i = 0; i < count; ++i) block.u[i] = -(lr * block.g[i]);
    return found == 0;
}

// The increments of a block and its new moments; false if a moment is not
// finite. Its square root and divisions make it the costliest loop of a
// step, so it is compiled for each vector width below and inlined there.
KORVEL_ALWAYS_INLINE bool adam_block(const AdamStep& step, Block& block) {
    if (step.weight_decay) add_decay(block, *step.weight_decay);
    const float* exp_avg = step.exp_avg + block.first;
    const float* exp_avg_sq = step.exp_avg_sq + block.first;
    float* new_exp_avg = step.new_exp_avg + block.first;
    float* new_exp_avg_sq = step.new_exp_avg_sq + block.first;
    // In locals, which the stores below cannot change, so that the loop vectorises.
    const std::size_t count = block.count;
    const float one_minus_beta1 = step.one_minus_beta1;
    const float beta2 = step.beta2;
    const float one_minus_beta2 = step.one_minus_beta2;
    const float step_size = step.step_size;
    const float root_correction = step.root_correction;
    const float eps = step.eps;
    unsigned found = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float g = block.g[i];
        const float m = exp_avg[i] + one_minus_beta1 * (g - exp_avg[i]);
        const float v = exp_avg_sq[i] * beta2 + one_minus_beta2 * g * g;
        new_exp_avg[i] = m;
        new_exp_avg_sq[i] = v;
        found |= not_finite(m) | not_finite(v);
        block.u[i] = step_size * m / (std::sqrt(v) / root_correction + eps);
    }
    return found == 0;
}

using AdamIncrements = bool (*)(const AdamStep&, Block&);

bool adam_increments_portable(const AdamStep& step, Block& block) { return adam_block(step, block); }

#if defined(KORVEL_X86_LOOPS)
// Each lane rounds every operation as the scalar code does (the build asks
// for no contraction into fused multiply-adds, CMakeLists.txt; the square
// root and the division are correctly rounded at every width), so every
// build gives the same bits.
__attribute__((target("avx2"))) bool adam_increments_avx2(const AdamStep& step, Block& block) {
    return adam_block(step, block);
}
__attribute__((target("avx512f"))) bool adam_increments_avx512(const AdamStep& step, Block& block) {
    return adam_block(step, block);
}
#endif

// The width of the build of the loops that array calls run (dense::loops()),
// so that choosing a build for the tests (dense::use) runs this loop's too.
AdamIncrements adam_increments_for_loops() {
#if defined(KORVEL_X86_LOOPS)
    const dense::Loops& running = dense::loops();
    if (&running == &dense::avx512_loops()) return adam_increments_avx512;
    if (&running == &dense::avx2_loops()) return adam_increments_avx2;
#endif
    return adam_increments_portable;
}

// w + u as the reverse pass added it (Note [Optimizer steps]): the
// parameter's gradient was -u added into a gradient of +0, and a step of
// rate 1 subtracted it, so that a u of ±0 leaves w, -0 included. False if a
// new weight is not finite; notes whether a -0 was kept.
bool add_increments(const Block& block, float* new_weights, bool& negative_zero_kept) {
    unsigned found = 0;
    unsigned kept = 0;
    for (std::size_t i = 0; i < block.count; ++i) {
        const float gradient = -block.u[i] + 0.0f;
        const float w = block.w[i] - gradient;
        new_weights[i] = w;
        found |= not_finite(w);
        kept |= static_cast<unsigned>(negative_zero(w));
    }
    negative_zero_kept |= kept != 0;
    return found == 0;
}

// w * decay_factor + u, set exactly; false if a new weight is not finite.
bool decay_and_add(const Block& block, float decay_factor, float* new_weights) {
    unsigned found = 0;
    for (std::size_t i = 0; i < block.count; ++i) {
        const float w = without_negative_zero(block.w[i] * decay_factor + block.u[i]);
        new_weights[i] = w;
        found |= not_finite(w);
    }
    return found == 0;
}

// One parameter's product added to the reverse pass's weighted sum (Note
// [Optimizer steps]); false where the pass would not take its increment.
inline bool add_to_weighted_sum(float& sum, float w, float u) {
    if (!(std::fabs(u) < kLargestIncrement)) return false;
    sum = sum + -u * w;
    return true;
}

inline bool weighted_sum_taken(float sum) { return sum > 0.0f && sum <= kLargest; }

// Whether the reverse pass would have added the increments. They are
// computed again from the kept values and gradients, block by block,
// writing the same new state again.
template <class Increments>
bool reverse_pass_adds(const KeptParameters& kept, std::size_t count, const Increments& increments) {
    Block block;
    float sum = kWeightedSumStart;
    for (block.first = 0; block.first < count; block.first += kBlock) {
        block.count = std::min(kBlock, count - block.first);
        std::copy(kept.values + block.first, kept.values + block.first + block.count, block.w);
        std::copy(kept.gradients + block.first, kept.gradients + block.first + block.count, block.g);
        increments(block);
        for (std::size_t i = 0; i < block.count; ++i) {
            if (!add_to_weighted_sum(sum, block.w[i], block.u[i])) return false;
        }
    }
    return weighted_sum_taken(sum);
}

// The weights as setting them exactly made them: w + u, -0 made +0.
void set_exactly(const NodeList& nodes, float* new_weights) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        new_weights[i] = without_negative_zero(new_weights[i]);
        nodes[i]->data = new_weights[i];
    }
}

// One pass over the nodes, block by block: each block is gathered and kept,
// its update computed, and its nodes set while still in the cache; a step
// that proves refused puts every parameter back from what was kept.
template <class Increments>
bool step_parameters(ParameterNodes& parameters, std::optional<float> decay_factor, const Increments& increments,
                     const KeptParameters& kept, float* new_weights) {
    const NodeList& nodes = parameters.nodes();
    // The new weights go where the fused calls read them, when they can.
    float* const stack_values = parameters.new_values();
    float* const written = stack_values != nullptr ? stack_values : new_weights;
    Block block;
    bool finite_all = true;
    bool negative_zero_kept = false;
    unsigned rules = 0;
    for (block.first = 0; block.first < nodes.size(); block.first += kBlock) {
        block.count = std::min(kBlock, nodes.size() - block.first);
        float* block_weights = written + block.first;
        finite_all &= gather(nodes, block, kept);
        finite_all &= increments(block);
        finite_all &= decay_factor ? decay_and_add(block, *decay_factor, block_weights)
                                   : add_increments(block, block_weights, negative_zero_kept);
        rules |= set_block(nodes, block, block_weights);
    }
    if (!finite_all) {
        put_back(nodes, kept);
        if (stack_values != nullptr) {
            std::copy(written, written + nodes.size(), new_weights);
            parameters.values_changed();
        }
        return false;
    }
    if (negative_zero_kept && !reverse_pass_adds(kept, nodes.size(), increments)) set_exactly(nodes, written);
    clear_inputs(nodes, rules);
    if (stack_values != nullptr) parameters.values_written();
    return true;
}

// w + -(lr * g) as the reverse pass added it: w - (lr * g + 0) (see
// add_increments).
inline float plain_sgd_weight(float w, float g, float lr) { return w - (lr * g + 0.0f); }

// What a scan of new weights found: a value that is not finite, and a -0.
struct Scan {
    bool not_finite;
    bool negative_zero;
};

// One pass over contiguous floats, which the compiler vectorises.
Scan scan(const float* weights, std::size_t count) {
    unsigned found = 0;
    unsigned kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        found |= not_finite(weights[i]);
        kept |= static_cast<unsigned>(negative_zero(weights[i]));
    }
    return {found != 0, kept != 0};
}

// Plain SGD's step in one pass over the nodes (Note [Optimizer steps]). A
// weight or a gradient that is not finite makes the new weight so too, so
// the new weights alone are checked. The loop over the nodes follows a
// pointer a parameter and cannot be vectorised, so every instruction in it
// counts: it only computes and stores, and the checks run afterwards over
// the new weights as one contiguous array, many lanes at a time.
bool plain_sgd_step(ParameterNodes& parameters, float lr, const KeptParameters& kept, float* new_weights) {
    const NodeList& nodes = parameters.nodes();
    // The new weights go where the fused calls read them, when they can.
    float* const stack_values = parameters.new_values();
    float* const written = stack_values != nullptr ? stack_values : new_weights;
    unsigned rules = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Node& parameter = *nodes[i];
        const float w = parameter.data;
        const float g = parameter.grad;
        kept.values[i] = w;
        kept.gradients[i] = g;
        const float t = plain_sgd_weight(w, g, lr);
        parameter.data = t;
        written[i] = t;
        parameter.grad = 0.0f;
        rules |= static_cast<unsigned>(parameter.rule);
    }
    const Scan found = scan(written, nodes.size());
    if (found.not_finite) {
        put_back(nodes, kept);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            new_weights[i] = plain_sgd_weight(kept.values[i], kept.gradients[i], lr);
        }
        if (stack_values != nullptr) parameters.values_changed();
        return false;
    }
    if (found.negative_zero) {
        float sum = kWeightedSumStart;
        bool taken = true;
        for (std::size_t i = 0; i < nodes.size() && taken; ++i) {
            taken = add_to_weighted_sum(sum, kept.values[i], -(lr * kept.gradients[i]));
        }
        if (!(taken && weighted_sum_taken(sum))) set_exactly(nodes, written);
    }
    clear_inputs(nodes, rules);
    if (stack_values != nullptr) parameters.values_written();
    return true;
}

}  // namespace

bool sgd_step(ParameterNodes& parameters, const SgdStep& step, const KeptParameters& kept,
              float* new_weights) noexcept {
    if (!step.momentum && !step.weight_decay) return plain_sgd_step(parameters, step.lr, kept, new_weights);
    const auto increments = [&step](Block& block) { return sgd_increments(step, block); };
    return step_parameters(parameters, std::nullopt, increments, kept, new_weights);
}

bool adam_step(ParameterNodes& parameters, const AdamStep& step, const KeptParameters& kept,
               float* new_weights) noexcept {
    const AdamIncrements adam_increments = adam_increments_for_loops();
    const auto increments = [&step, adam_increments](Block& block) { return adam_increments(step, block); };
    return step_parameters(parameters, step.decay_factor, increments, kept, new_weights);
}

}  // namespace korvel
