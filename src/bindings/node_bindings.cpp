// The Python class Node. Every member takes its instance as a reference, so
// that a call through the class with None in place of the instance is refused
// by pybind11 before any engine code runs.
#include "bindings.h"
#include "engine/operations.h"
#include "engine/pending.h"

namespace py = pybind11;

namespace korvel::bindings {

NodePtr handle(Node& node) { return NodePtr(&node); }

const NodeList& nodes_only(const NodeList& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i]) throw py::type_error("element " + std::to_string(i) + " of the input list is None, not a Node");
    }
    return nodes;
}

void bind_node(py::module_& m) {
    py::class_<Node, NodePtr>(m, "Node")
        .def(py::init([](float value) { return Node::leaf(value); }))
        .def("__repr__", [](Node& self) { return self.repr(); })
        .def("backward", [](Node& self) { self.backward(); })
        .def("relu", [](Node& self) { return ops::relu(handle(self)); })
        .def("data", [](Node& self) { return value_of(self); })
        .def("clear_prev", [](Node& self) {
            settle(self);
            self.clear_prev();
        })
        .def("grad", [](const Node& self) { return self.grad; })
        .def("prev", [](Node& self) { return self.inputs(); })  // Note [Convert copies]
        .def("op", [](const Node& self) { return self.op(); })
        // For the operators, the number slots of fast_calls.cpp shadow the
        // arithmetic below (Note [Fast calls]); called by name, as in
        // n.__add__(m), it runs as registered.
        // Addition and multiplication take a node or a number on either side;
        // a number always becomes the second input. A mismatch returns NotImplemented.
        .def("__add__", [](Node& self, Node& other) { return ops::add(handle(self), handle(other)); }, py::is_operator())
        .def("__add__", [](Node& self, float other) { return ops::add(handle(self), other); }, py::is_operator())
        .def("__radd__", [](Node& self, float other) { return ops::add(handle(self), other); }, py::is_operator())
        .def("__mul__", [](Node& self, Node& other) { return ops::mul(handle(self), handle(other)); }, py::is_operator())
        .def("__mul__", [](Node& self, float other) { return ops::mul(handle(self), other); }, py::is_operator())
        .def("__rmul__", [](Node& self, float other) { return ops::mul(handle(self), other); }, py::is_operator())
        // Plain methods from here on: a mismatch raises TypeError. The
        // reflected forms put the other operand first.
        .def("__rmul__", [](Node& self, Node& other) { return ops::mul(handle(other), handle(self)); })
        .def("__radd__", [](Node& self, Node& other) { return ops::add(handle(other), handle(self)); })
        .def("__neg__", [](Node& self) { return ops::neg(handle(self)); })
        .def("__sub__", [](Node& self, Node& other) { return ops::sub(handle(self), handle(other)); })
        .def("__rsub__", [](Node& self, Node& other) { return ops::sub(handle(other), handle(self)); })
        .def("__pow__", [](Node& self, float exponent) { return ops::pow(handle(self), exponent); })
        .def("__pow__", [](Node& self, Node& exponent) { return ops::pow(handle(self), handle(exponent)); })
        .def("__truediv__", [](Node& self, Node& other) { return ops::div(handle(self), handle(other)); })
        .def("__rtruediv__", [](Node& self, Node& other) { return ops::div(handle(other), handle(self)); });
}

}  // namespace korvel::bindings
