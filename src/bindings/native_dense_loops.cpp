// korvel._native's choice among the builds of the loops of array calls,
// through which the tests run every build the processor has.
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.h"
#include "engine/dense_loops.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

std::vector<std::string> build_names() {
    std::vector<std::string> names;
    for (const dense::Build& build : dense::builds()) names.emplace_back(build.name);
    return names;
}

void use_build(const std::string& name) {
    for (const dense::Build& build : dense::builds()) {
        if (name == build.name) return dense::use(*build.loops);
    }
    throw std::invalid_argument("no build of the loops named '" + name + "' runs on this processor");
}

}  // namespace

void bind_dense_loops(py::module_& m) {
    m.def("dense_loop_builds", &build_names,
          "The builds of the loops of array calls that this processor runs, the portable one first and the "
          "one array calls start with last.");
    m.def("use_dense_loops", &use_build, py::arg("name"),
          "Makes array calls and the optimizers' steps run the build of their loops named, one of "
          "dense_loop_builds(), from now on; every build gives the same bits.");
}

}  // namespace korvel::bindings
