// Note [Second module]: _korvel shows exactly its five classes, with their
// members, docstrings and messages, and nothing more: programs written for
// it see the same module from one version of korvel to the next. What the
// package korvel needs beyond that surface (bulk reads and writes of
// parameters, the functions and losses as engine operations, the
// optimizers' updates) lives in korvel._native, a second module defined in
// the same compiled file, as CPython allows for extension modules of
// multi-phase initialisation. The package loads it from _korvel's file
// under its own name. Both modules share the one engine (node pool, result
// slots) and pybind11's one type registry, so a Node or an MLP passes
// between them as it is. The second module registers no classes; importing
// _korvel alone never runs it.
#include "bindings.h"
#include "entry_point.h"

KORVEL_MODULE_ENTRY(_native, "korvel._native")

PYBIND11_MODULE_EXEC(_native, m) {
    m.doc() = "The engine operations of the package korvel beyond _korvel's own surface.";
    korvel::bindings::bind_parameter_arrays(m);
    korvel::bindings::bind_zero_grad(m);
    korvel::bindings::bind_functions(m);
    korvel::bindings::bind_losses(m);
    korvel::bindings::bind_optimizers(m);
    korvel::bindings::bind_steps(m);
    korvel::bindings::bind_dense_loops(m);
    korvel::bindings::bind_fused_record(m);
}
