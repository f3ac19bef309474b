// korvel._native's reverse pass step by step (engine/backward_steps.h).
#include "bindings.h"
#include "engine/backward_steps.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

// Each step as (node, grad, [(input, derivative, share), ...]). The pass
// holds every node while its Python objects are made (Note [Convert copies]).
py::list steps_as_tuples(const RecordedPass& pass) {
    py::list steps;
    for (const RecordedStep& step : pass.steps) {
        py::list shares;
        for (int i = 0; i < step.inputs; ++i) {
            const std::size_t k = step.first_input + static_cast<std::size_t>(i);
            shares.append(py::make_tuple(pass.inputs[k], pass.shares[k].derivative, pass.shares[k].amount));
        }
        steps.append(py::make_tuple(step.node, static_cast<double>(step.grad), shares));
    }
    return steps;
}

}  // namespace

void bind_steps(py::module_& m) {
    m.def("more_steps_than", [](Node& root, std::size_t limit) { return more_steps_than(root, limit); },
          "Whether a reverse pass from root would run more than limit rules; builds nothing.");
    m.def("backward_steps", [](Node& root) { return steps_as_tuples(backward_steps(root)); },
          "Runs the reverse pass from root and returns each rule that ran as (node, grad, shares).");
    m.def("local_derivatives", [](Node& node) { return local_derivatives(node); },
          "The local derivative of node by each of its inputs, in operand order.");
}

}  // namespace korvel::bindings
