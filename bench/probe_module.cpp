// A pybind11 class with an empty two-argument method: the floor of what any
// bound call from Python costs, measured beside the engine's operators.
#include <pybind11/pybind11.h>

#include <memory>

namespace py = pybind11;

namespace {
struct Probe {};
}  // namespace

PYBIND11_MODULE(_korvel_probe, m) {
    py::class_<Probe, std::shared_ptr<Probe>>(m, "Probe")
        .def(py::init<>())
        .def("empty", [](Probe&, Probe&) {});
}
