// korvel._native's reads and writes of a network's parameters as arrays.
#include <string>

#include "bindings.h"
#include "nn/parameter_arrays.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

using Read = void (ParameterNodes::*)(float*) const noexcept;

// The member pointer picks values or gradients, so both share one way of sizing the result. The
// nodes are collected anew on each call, and the length follows the network as it is now.
py::array_t<float> read(Module& model, Read what) {
    const ParameterNodes parameters(model);
    py::array_t<float> out(static_cast<py::ssize_t>(parameters.size()));
    (parameters.*what)(out.mutable_data());
    return out;
}

// A C-contiguous, native float32 array of `count` values, else ValueError.
const float* exactly_values(const py::array_t<float>& values, std::size_t count) {
    if (values.ndim() != 1 || static_cast<std::size_t>(values.shape(0)) != count) {
        throw py::value_error("expected a one-dimensional array of " + std::to_string(count) + " values");
    }
    // The float array type used here does not demand a layout, even with noconvert. A view such as
    // a[::2] of 26 floats has shape (13,) and passes the length check, yet its values are not
    // adjacent in memory, as reading through a plain pointer needs.
    if (!(values.flags() & py::array::c_style)) throw py::value_error("expected a C-contiguous array");
    return values.data();
}

}  // namespace

// Shared with the optimizer steps, which call it only after a step is taken; an empty changes
// leaves attributes as it was.
void take_on(const py::dict& attributes, const py::dict& changes) { attributes.attr("update")(changes); }

void bind_parameter_arrays(py::module_& m) {
    m.def("count", [](Module& model) { return ParameterNodes(model).size(); }, "The number of parameters.");
    m.def("values", [](Module& model) { return read(model, &ParameterNodes::read_values); },
          "Every parameter's value, in parameters() order, as a new float32 array.");
    m.def("gradients", [](Module& model) { return read(model, &ParameterNodes::read_gradients); },
          "Every parameter's gradient, in parameters() order, as a new float32 array.");
    // The default dicts are made once, at registration, and serve every call, so attributes and
    // changes belong together: give both or neither.
    m.def(
        "set_values",
        [](Module& model, const py::array_t<float>& values, const py::dict& attributes, const py::dict& changes) {
            ParameterNodes parameters(model);
            // The array is checked before set_values starts, so a refused one leaves both the
            // network and attributes untouched.
            parameters.set_values(exactly_values(values, parameters.size()));
            take_on(attributes, changes);  // Note [Updates an interrupt cannot split], bindings.h
        },
        py::arg("model"), py::arg("values").noconvert(), py::arg("attributes") = py::dict(),
        py::arg("changes") = py::dict(),
        "Sets every parameter to values[i] exactly, its gradient to 0 and cuts its inputs, as step does; then "
        "updates attributes with changes.");
    m.def(
        "mlp_shape",
        [](const MLP& mlp) {
            py::list sizes;
            // Counts the neurons each layer holds at the time of the call; MLP(2, [3, 1]) gives
            // (2, [3, 1]).
            for (const Layer& layer : mlp.layers) sizes.append(layer.neurons.size());
            return py::make_tuple(mlp.input_width(), sizes);
        },
        "The input count and the layer sizes, as in MLP(nin, sizes).");
    // A seed that is negative or above 2**32 - 1 does not fit the parameter, and pybind11 raises
    // TypeError before any weight changes.
    m.def("init_weights", [](Module& model, std::uint32_t seed) { init_weights(model, seed); },
          "New weights drawn from seed, as a neuron draws them from the random device, and biases of 0.");
}

}  // namespace korvel::bindings
