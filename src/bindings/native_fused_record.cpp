// korvel._native's reading of a fused call's record, for drawings that show
// a call's neurons without building its nodes (engine/fused_record.h).
#include "bindings.h"
#include "engine/fused_record.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

py::object fused_record(const Node& output) {
    FusedRecord record;
    if (!read_record(output, record)) return py::none();
    return py::make_tuple(record.call, record.place, record.first_parameter, record.inputs, record.input_gradients,
                          record.activations, record.chain_gradients, record.hidden_gradients);
}

}  // namespace

void bind_fused_record(py::module_& m) {
    m.def("fused_record", &fused_record,
          "For an output of a fused call whose nodes are not built: (call, place, first parameter, inputs, input "
          "gradients, activations, chain gradients, hidden gradients), the last three per layer; else None.");
}

}  // namespace korvel::bindings
