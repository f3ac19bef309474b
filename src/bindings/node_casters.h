#pragma once

// Node's conversions. A load refuses an object without a host (Note
// [Uninitialised instances], initialised_casters.h). Every conversion of a
// node to Python goes through korvel's own map from nodes to their objects
// (Note [Node objects], node_objects.cpp): pybind11's registry of instances,
// which holds no Node object, must never be asked.
#include <pybind11/pybind11.h>

#include "engine/node_ptr.h"
#include "initialised_casters.h"

namespace korvel::bindings {

// A new reference to the Python object of `node`: the one that holds it, or
// a new Node object; None for an empty handle. Null with a Python error set
// when no object can be made.
PyObject* node_object(const NodePtr& node);

}  // namespace korvel::bindings

namespace pybind11::detail {

template <>
class type_caster<korvel::Node> : public initialised_caster<korvel::Node> {
public:
    // A node reaches Python only as a handle, through the map: pybind11's
    // conversion of a reference or a pointer would look in its registry.
    template <class T>
    static handle cast(T&&, return_value_policy, handle) = delete;
};

// NodePtr is Node's holder. Its count lives in the node, so a holder made
// from a bare pointer to a held node is as sound as one copied from a holder.
template <>
class type_caster<korvel::NodePtr> : public initialised_holder_caster<korvel::Node, korvel::NodePtr> {
public:
    static handle cast(const korvel::NodePtr& node, return_value_policy, handle) {
        return korvel::bindings::node_object(node);
    }
};
template <>
struct always_construct_holder<korvel::NodePtr> : always_construct_holder_value<true> {};

}  // namespace pybind11::detail
