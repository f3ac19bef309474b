// The Python classes Module, Neuron, Layer and MLP. Members take their
// instance by reference (see node_bindings.cpp), and every list of nodes is
// checked for None before it reaches the network (Note [None in node lists]).
// Results are copied out of the network's shared result lists before they
// are converted (Note [Convert copies]).
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "bindings.h"

namespace py = pybind11;

namespace korvel::bindings {

static_assert(std::is_same_v<py::ssize_t, std::ptrdiff_t>, "array shapes are read as ptrdiff_t");

FloatArray as_float_array(const py::array_t<float>& array) {
    if (!array) return {false, 0, nullptr, nullptr, nullptr};
    return {true, static_cast<std::size_t>(array.ndim()), array.shape(), array.strides(),
            reinterpret_cast<const char*>(array.data())};
}

namespace {

NodeList parameters(Module& self) { return self.parameters(); }

}  // namespace

void bind_network(py::module_& m) {
    py::class_<Module, std::shared_ptr<Module>>(m, "Module")
        .def("zero_grad", [](Module& self) { self.zero_grad(); })
        .def("parameters", &parameters);

    py::class_<Neuron, Module, std::shared_ptr<Neuron>>(m, "Neuron")
        .def(py::init<std::int32_t, bool>(), py::arg("nin"), py::arg("nonlin") = true)
        .def("__call__", [](const Neuron& self, const NodeList& x) -> NodePtr { return self(nodes_only(x)); })
        .def("parameters", &parameters)
        .def("clear_weights", [](Neuron& self) { self.clear_weights(); })
        .def("__repr__", [](const Neuron& self) { return self.repr(); });

    py::class_<Layer, Module, std::shared_ptr<Layer>>(m, "Layer")
        .def(py::init<std::int32_t, std::int32_t>())
        .def("__call__", [](const Layer& self, const NodeList& x) -> NodeList { return self(nodes_only(x)); })
        .def("parameters", &parameters)
        .def("clear_neurons", [](Layer& self) { self.clear_neurons(); })
        .def("size", [](const Layer& self) { return self.size(); })
        .def("input_size", [](const Layer& self, std::uint32_t i) { return self.input_size(i); })
        .def("__repr__", [](const Layer& self) { return self.repr(); });

    py::class_<MLP, Module, std::shared_ptr<MLP>>(m, "MLP")
        .def(py::init<std::int32_t, std::vector<std::int32_t>>())
        .def("__call__", [](const MLP& self, const NodeList& x) -> NodeList { return self(nodes_only(x)); })
        .def("__call__", [](const MLP& self, const py::array_t<float>& x) { return self(as_float_array(x)); })
        .def("step", [](MLP& self, float lr) { self.step(lr); }, py::arg("lr"), "Performs a step of gradient descent.")
        .def("parameters", &parameters)
        .def("__repr__", [](const MLP& self) { return self.repr(); });
}

}  // namespace korvel::bindings
