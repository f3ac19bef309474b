#pragma once

// Note [Uninitialised instances]: `Node.__new__(Node)` makes a Python object
// with no host object behind it, and pybind11, asked for a reference to its
// host object, hands out fresh uninitialised memory. The conversions below
// refuse such an object instead, like any argument of the wrong type: the
// call raises TypeError (or, for an operator, declines) before host code runs.
#include "pybind11_internals.h"

#include "nn/mlp.h"

namespace pybind11::detail {

// Whether `src` is an instance of the caster's class whose host object was
// never made. Every class here has a single registered base, so an instance
// has exactly one value and holder.
inline bool without_host(handle src, const type_info* info) {
    if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
    const value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder();
    return !v_h.holder_constructed();
}

template <class T>
class initialised_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        return !without_host(src, this->typeinfo) && type_caster_base<T>::load(src, convert);
    }
};

template <class T, class Holder>
class initialised_holder_caster : public copyable_holder_caster<T, Holder> {
public:
    bool load(handle src, bool convert) {
        return !without_host(src, this->typeinfo) && copyable_holder_caster<T, Holder>::load(src, convert);
    }
};

template <>
class type_caster<korvel::Module> : public initialised_caster<korvel::Module> {};
template <>
class type_caster<korvel::Neuron> : public initialised_caster<korvel::Neuron> {};
template <>
class type_caster<korvel::Layer> : public initialised_caster<korvel::Layer> {};
template <>
class type_caster<korvel::MLP> : public initialised_caster<korvel::MLP> {};
// Node's and its holder's are in node_casters.h.

}  // namespace pybind11::detail
