#pragma once

#include <pybind11/pybind11.h>

#include "engine/node.h"

namespace korvel::bindings {

// Note [None in node lists]: when conversion is allowed, pybind11 lets None
// through as an element of a list of nodes and hands over an empty handle.
// Every list that reaches the engine passes through `nodes_only` first.
const NodeList& nodes_only(const NodeList& nodes);

void bind_node(pybind11::module_& m);
void bind_network(pybind11::module_& m);

}  // namespace korvel::bindings
