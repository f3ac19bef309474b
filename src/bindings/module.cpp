// The extension module's entry point. pybind11's module macro supplies the
// interpreter version check, multi-phase initialisation and the per-interpreter
// module cache.
#include "bindings.h"

PYBIND11_MODULE(_korvel, m) {
    m.doc() = "Automatic differentation module written in C++";
    korvel::bindings::bind_node(m);
    korvel::bindings::bind_network(m);
    korvel::bindings::install_fast_calls(m.attr("Node"), m.attr("MLP"));
}
