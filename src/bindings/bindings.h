#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
// Every file that converts a NodeList must see the same list conversion.
#include <pybind11/stl.h>

#include "engine/node_ptr.h"
#include "node_casters.h"
#include "nn/mlp.h"

namespace korvel::bindings {

// A new handle to a node that a Python object holds.
NodePtr handle(Node& node);

// Note [None in node lists]: when conversion is allowed, pybind11 lets None
// through as an element of a list of nodes and hands over an empty handle.
// Every list that reaches the engine passes through `nodes_only` first.
const NodeList& nodes_only(const NodeList& nodes);

// Note [Convert copies]: making the Python objects of a result can start the
// cyclic garbage collector, whose finalisers may call back into the module
// and change the list being converted (a node's inputs, a result slot).
// Results are therefore converted from a copy that only the binding holds.

// The array as the network reads it; `present` is false for an empty handle.
FloatArray as_float_array(const pybind11::array_t<float>& array);

void bind_node(pybind11::module_& m);
void bind_network(pybind11::module_& m);

// Note [Updates an interrupt cannot split]: Python raises a
// KeyboardInterrupt (or any asynchronous exception) only between steps of
// its own code, never inside a call into C++. An update of a network's
// weights that also changes Python objects (an optimizer's state) therefore
// makes both changes in the one call: once the weights are set, the
// object's attribute dictionary `attributes` is updated with `changes`,
// before any Python code runs again. The update is then taken whole or not
// at all.
void take_on(const pybind11::dict& attributes, const pybind11::dict& changes);

// korvel._native's functions (Note [Second module], native_module.cpp).
void bind_parameter_arrays(pybind11::module_& m);
void bind_zero_grad(pybind11::module_& m);
void bind_functions(pybind11::module_& m);
void bind_losses(pybind11::module_& m);
void bind_optimizers(pybind11::module_& m);
void bind_steps(pybind11::module_& m);
void bind_dense_loops(pybind11::module_& m);
void bind_fused_record(pybind11::module_& m);

// Objects of a registered class made with a check that there was memory
// for them (Note [Checked new], checked_new.cpp); run once the class is
// registered, before any subclass of it exists.
void install_checked_new(pybind11::handle cls);

// Node objects made, found and freed through korvel's own map (Note [Node
// objects], node_objects.cpp); run once the class is registered, before any
// Node object exists.
void install_node_objects(pybind11::handle node_class);
// The Python object of a node that an operation has just made, which no
// object holds yet, or null with a Python error set. The lookup for an
// existing object is skipped.
PyObject* wrap_new(NodePtr node);
// A new list of the Python objects of nodes that a call has just made.
PyObject* wrap_new_list(NodeList nodes);
// The node of a Node object, of a subclass too, or null (no error set) for
// any other object and one without a host (Note [Uninitialised instances]).
Node* node_of(PyObject* object);

// Direct paths for the calls a training loop makes most (Note [Fast calls]);
// run after every class and overload is registered.
void install_fast_calls(pybind11::handle node_class, pybind11::handle mlp_class);

}  // namespace korvel::bindings
