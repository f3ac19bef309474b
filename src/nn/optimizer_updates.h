#pragma once

// The steps of the package's optimizers, each of every parameter of a
// network in one call (Note [Optimizer steps]).
//
// Note [Optimizer steps]: a step computes the new weights and the new state
// into arrays the caller holds, one value per parameter in parameters()
// order, and leaves the parameters as step leaves them (gradient 0, no
// inputs) only if every weight, gradient, new weight and new state value is
// finite. Otherwise it returns false and has changed nothing but those
// arrays. It passes over the parameter nodes once: block by block, it keeps
// each parameter's value and gradient in the caller's arrays, computes the
// block's update and sets its nodes to the new weights while their lines are
// still in the cache. Where a value proves not finite it puts every
// parameter back as it was from what it kept; their inputs are cut only
// once the step is taken, as nothing could put them back. Plain SGD (no
// momentum, no weight decay), whose update costs less than the checks,
// writes its nodes in the one loop and checks the new weights afterwards,
// many at a time. No other code sees the parameters in between: the
// interpreter lock is held throughout.
//
// The arithmetic is the package's first implementation's, which used NumPy:
// float32 throughout, each operation rounded once, in the order written; the
// numbers of a step (rates, bias corrections) are formed in double by the
// package and arrive here rounded to float32. The weights are written as it
// wrote them. It added an increment u to every weight by a reverse pass and
// a step of rate 1, which gives w + u, but leaves w as it was where u is ±0,
// -0 included (w - (+0) is w). Where that way refused (an increment of
// 2**103 or more, or a weighted sum 2**100 + sum(-u_i * w_i), in float32
// from the first parameter, that is not above 0 and finite), and for AdamW's
// decay, it set every weight to the new value with -0 made +0.
#include <optional>

#include "parameter_arrays.h"

namespace korvel {

// SGD: g = grad + weight_decay * w; b = g at the first step, else
// momentum * b + g; w + -(lr * (nesterov ? g + momentum * b : b)).
struct SgdStep {
    float lr;
    std::optional<float> momentum;      // none: no buffer, the step is w + -(lr * g)
    bool nesterov;
    std::optional<float> weight_decay;  // none: g is the gradient
    const float* buffer;                // null at the first step with momentum
    float* new_buffer;                  // written with momentum
};

// Adam: g = grad + weight_decay * w; m = m + (1 - beta1) * (g - m);
// v = v * beta2 + (1 - beta2) * g * g;
// w + step_size * m / (sqrt(v) / root_correction + eps);
// with AdamW's decay, w * decay_factor + that increment instead.
struct AdamStep {
    float one_minus_beta1;
    float beta2;
    float one_minus_beta2;
    float step_size;        // -lr / (1 - beta1**t)
    float root_correction;  // sqrt(1 - beta2**t)
    float eps;
    std::optional<float> weight_decay;  // Adam's, added to the gradient
    std::optional<float> decay_factor;  // AdamW's, 1 - lr * weight_decay
    const float* exp_avg;
    const float* exp_avg_sq;
    float* new_exp_avg;
    float* new_exp_avg_sq;
};

// Where a step keeps the parameters' values and gradients from before it,
// to put them back if it is refused (Note [Optimizer steps]).
struct KeptParameters {
    float* values;
    float* gradients;
};

// One step of every parameter (Note [Optimizer steps]). `new_weights` is
// left holding the new weights, which a refused step's message names.
bool sgd_step(ParameterNodes& parameters, const SgdStep& step, const KeptParameters& kept,
              float* new_weights) noexcept;
bool adam_step(ParameterNodes& parameters, const AdamStep& step, const KeptParameters& kept,
               float* new_weights) noexcept;

}  // namespace korvel
