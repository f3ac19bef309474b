// korvel._native's zeroing of a whole graph's gradients.
#include "bindings.h"
#include "engine/zero_grad.h"

namespace py = pybind11;

namespace korvel::bindings {

void bind_zero_grad(py::module_& m) {
    m.def("zero_grad", [](Node& root) { zero_grad(root); },
          "Sets to 0 the gradient of root and of every node it was computed from.");
}

}  // namespace korvel::bindings
