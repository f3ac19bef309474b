// korvel._native's optimizer steps, one call a step (Note [Optimizer steps]).
#include <cstdint>
#include <optional>
#include <string>

#include "bindings.h"
#include "nn/optimizer_updates.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

using Values = py::array_t<float, py::array::c_style>;

void require_length(const Values& values, std::size_t count) {
    if (values.ndim() != 1 || static_cast<std::size_t>(values.shape(0)) != count) {
        throw py::value_error("expected a one-dimensional array of " + std::to_string(count) + " values");
    }
}

const float* read_from(const Values& values, std::size_t count) {
    require_length(values, count);
    return values.data();
}

// mutable_data refuses an array that cannot be written.
float* written_to(Values values, std::size_t count) {
    require_length(values, count);
    return values.mutable_data();
}

// Note [Steps an interrupt cannot split]: Python raises a KeyboardInterrupt
// (or any asynchronous exception) only between steps of its own code, never
// inside a call into C++. So the optimizer's state moves on with the weights
// here, in the call that sets them: its new arrays become its state, and
// its old ones the arrays the next step writes into, before any Python code
// runs again. A step is then taken whole, weights and state, or not at all.
void take_on(py::handle optimizer, const char* state, const char* spare) {
    const py::object now = optimizer.attr(state);
    const py::object next = optimizer.attr(spare);
    optimizer.attr(state) = next;
    optimizer.attr(spare) = now;
}

bool sgd_step_of(py::handle optimizer, MLP& model, Values new_weights, Values values_before,
                 Values gradients_before, float lr, std::optional<float> momentum, bool nesterov,
                 std::optional<float> weight_decay, std::optional<Values> buffer, std::optional<Values> new_buffer) {
    ParameterNodes parameters(model);
    const std::size_t count = parameters.size();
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
    const bool taken = korvel::sgd_step(parameters, step, kept, written_to(new_weights, count));
    if (taken && momentum) take_on(optimizer, "momentum_buffer", "new_buffer");
    return taken;
}

bool adam_step_of(py::handle optimizer, MLP& model, Values new_weights, std::int64_t step_count,
                  float one_minus_beta1, float beta2, float one_minus_beta2, float step_size, float root_correction,
                  float eps, std::optional<float> weight_decay, std::optional<float> decay_factor, Values exp_avg,
                  Values exp_avg_sq, Values new_exp_avg, Values new_exp_avg_sq) {
    const py::int_ count_after(step_count);  // made before the step, which nothing may interrupt then
    ParameterNodes parameters(model);
    const std::size_t count = parameters.size();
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
    const bool taken = korvel::adam_step(parameters, step, written_to(new_weights, count));
    if (taken) {
        take_on(optimizer, "exp_avg", "new_exp_avg");
        take_on(optimizer, "exp_avg_sq", "new_exp_avg_sq");
        optimizer.attr("step_count") = count_after;
    }
    return taken;
}

}  // namespace

void bind_optimizers(py::module_& m) {
    m.def("sgd_step", &sgd_step_of, py::arg("optimizer"), py::arg("model"), py::arg("new_weights").noconvert(),
          py::arg("values_before").noconvert(), py::arg("gradients_before").noconvert(), py::kw_only(), py::arg("lr"),
          py::arg("momentum"), py::arg("nesterov"), py::arg("weight_decay"), py::arg("buffer").noconvert(),
          py::arg("new_buffer").noconvert(),
          "One step of SGD of every parameter, the optimizer's buffer taken on with it; False, with only the new "
          "arrays written, where a value is not finite.");
    m.def("adam_step", &adam_step_of, py::arg("optimizer"), py::arg("model"), py::arg("new_weights").noconvert(),
          py::kw_only(), py::arg("step_count"), py::arg("one_minus_beta1"), py::arg("beta2"), py::arg("one_minus_beta2"), py::arg("step_size"),
          py::arg("root_correction"), py::arg("eps"), py::arg("weight_decay"), py::arg("decay_factor"),
          py::arg("exp_avg").noconvert(), py::arg("exp_avg_sq").noconvert(), py::arg("new_exp_avg").noconvert(),
          py::arg("new_exp_avg_sq").noconvert(),
          "One step of Adam of every parameter, the optimizer's moments and step count taken on with it; False, with "
          "only the new arrays written, where a value is not finite.");
}

}  // namespace korvel::bindings
