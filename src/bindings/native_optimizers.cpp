// korvel._native's optimizer steps, one call a step (Note [Optimizer steps]).
#include <optional>
#include <string>

#include "bindings.h"
#include "nn/optimizer_updates.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

using Values = py::array_t<float, py::array::c_style>;

// The rank is tested first, since shape(0) exists only from one dimension up. With a count of 13,
// shape (13,) passes, while (12,) and (13, 1) raise ValueError.
void require_length(const Values& values, std::size_t count) {
    if (values.ndim() != 1 || static_cast<std::size_t>(values.shape(0)) != count) {
        throw py::value_error("expected a one-dimensional array of " + std::to_string(count) + " values");
    }
}

// The pointer leads into the array's own buffer and holds no reference, so the caller's array must
// outlive its use.
const float* read_from(const Values& values, std::size_t count) {
    require_length(values, count);
    return values.data();
}

// mutable_data refuses an array that cannot be written.
float* written_to(Values values, std::size_t count) {
    // Taking the array by value copies only the Python reference, not the data: writes through the
    // returned pointer land in the caller's array, which must stay alive after this function
    // returns.
    require_length(values, count);
    return values.mutable_data();
}

// Turns the Python arguments into raw pointers, runs the step, and updates attributes only if it
// was taken. The array parameters hold references until the return, which keeps every pointer in
// step and kept valid.
bool sgd_step_of(const py::dict& attributes, const py::dict& changes, MLP& model, Values new_weights,
                 Values values_before, Values gradients_before, float lr, std::optional<float> momentum, bool nesterov,
                 std::optional<float> weight_decay, std::optional<Values> buffer, std::optional<Values> new_buffer) {
    ParameterNodes parameters(model);
    const std::size_t count = parameters.size();
    // Only new_buffer is tied to momentum. The earlier buffer may be None even with momentum, and
    // the step then gets a null pointer for it.
    if (momentum.has_value() != new_buffer.has_value()) {
        throw py::value_error("new_buffer is given exactly when momentum is");
    }
    const SgdStep step{lr,
                       momentum,
                       nesterov,
                       weight_decay,
                       buffer ? read_from(*buffer, count) : nullptr,
                       new_buffer ? written_to(*new_buffer, count) : nullptr};
    const KeptParameters kept{written_to(values_before, count), written_to(gradients_before, count)};
    // The length check of new_weights runs as an argument, before the call, so an array of the
    // wrong size raises before the step has written anything.
    const bool taken = korvel::sgd_step(parameters, step, kept, written_to(new_weights, count));
    if (taken) take_on(attributes, changes);  // Note [Updates an interrupt cannot split], bindings.h
    return taken;
}

// Works as sgd_step_of does, with two running arrays in place of one buffer. exp_avg and
// exp_avg_sq are passed for reading and their successors are written to separate arrays, so the
// caller must pass distinct arrays for a step that returns False to leave the old state whole.
bool adam_step_of(const py::dict& attributes, const py::dict& changes, MLP& model, Values new_weights,
                  Values values_before, Values gradients_before, float one_minus_beta1, float beta2, float one_minus_beta2, float step_size, float root_correction,
                  float eps, std::optional<float> weight_decay, std::optional<float> decay_factor, Values exp_avg,
                  Values exp_avg_sq, Values new_exp_avg, Values new_exp_avg_sq) {
    ParameterNodes parameters(model);
    const std::size_t count = parameters.size();
    // beta2 and one_minus_beta2 come separately because a 32-bit subtraction loses digits: 0.999
    // is held as about 0.999000013, which would leave 0.000999987 rather than 0.001.
    const AdamStep step{one_minus_beta1,
                        beta2,
                        one_minus_beta2,
                        step_size,
                        root_correction,
                        eps,
                        weight_decay,
                        decay_factor,
                        read_from(exp_avg, count),
                        read_from(exp_avg_sq, count),
                        written_to(new_exp_avg, count),
                        written_to(new_exp_avg_sq, count)};
    const KeptParameters kept{written_to(values_before, count), written_to(gradients_before, count)};
    const bool taken = korvel::adam_step(parameters, step, kept, written_to(new_weights, count));
    if (taken) take_on(attributes, changes);  // Note [Updates an interrupt cannot split], bindings.h
    return taken;
}

}  // namespace

void bind_optimizers(py::module_& m) {
    // noconvert matters for the arrays written to: a converted argument would be a temporary copy,
    // and the results would be lost with it. An array of another dtype or layout raises TypeError
    // instead. The options that accept None have no default, so the caller must still name each
    // one.
    m.def("sgd_step", &sgd_step_of, py::arg("attributes"), py::arg("changes"), py::arg("model"),
          py::arg("new_weights").noconvert(), py::arg("values_before").noconvert(),
          py::arg("gradients_before").noconvert(), py::kw_only(), py::arg("lr"), py::arg("momentum"), py::arg("nesterov"), py::arg("weight_decay"), py::arg("buffer").noconvert(),
          py::arg("new_buffer").noconvert(),
          "One step of SGD of every parameter, attributes updated with changes once it is taken; False, with only "
          "the new arrays written, where a value is not finite.");
    m.def("adam_step", &adam_step_of, py::arg("attributes"), py::arg("changes"), py::arg("model"),
          py::arg("new_weights").noconvert(), py::arg("values_before").noconvert(),
          py::arg("gradients_before").noconvert(), py::kw_only(), py::arg("one_minus_beta1"), py::arg("beta2"),
          py::arg("one_minus_beta2"), py::arg("step_size"), py::arg("root_correction"), py::arg("eps"), py::arg("weight_decay"), py::arg("decay_factor"),
          py::arg("exp_avg").noconvert(), py::arg("exp_avg_sq").noconvert(), py::arg("new_exp_avg").noconvert(),
          py::arg("new_exp_avg_sq").noconvert(),
          "One step of Adam of every parameter, attributes updated with changes once it is taken; False, with only "
          "the new arrays written, where a value is not finite.");
}

}  // namespace korvel::bindings
