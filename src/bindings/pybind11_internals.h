#pragma once

// Note [pybind11's internals]: the short paths of this layer (Note [Fast
// calls], Note [Node objects], the module entries of entry_point.h, the
// casters that refuse objects without a host) reach into pybind11's detail
// namespace, which no release promises to keep. Every name they use is
// named here, and the build accepts exactly the minor version they were
// written against, as do pyproject.toml, requirements-dev.txt and
// CMakeLists.txt. Moving to another is a change of its own: raise the four
// pins, read each name below in the new headers, and run the tests, which
// reach every path.
// The casters specialise pybind11::detail::type_caster, the extension point
// pybind11 documents for conversions of one's own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 1
#error "the short paths are written against pybind11 3.1 (Note [pybind11's internals])"
#endif

namespace korvel::bindings::internals {

// Instances and their value and holder (Note [Node objects]).
using pybind11::detail::all_type_info;
using pybind11::detail::get_type_info;
using pybind11::detail::instance;
using pybind11::detail::instance_simple_holder_in_ptrs;
using pybind11::detail::type_info;
using pybind11::detail::value_and_holder;

// Conversions and errors, as the overloads' dispatcher makes them.
using pybind11::detail::cast_op;
using pybind11::detail::make_caster;
using pybind11::detail::try_translate_exceptions;

// NumPy's array type and an array's fields, without a conversion.
using pybind11::detail::array_proxy;
using pybind11::detail::npy_api;

// A module's multi-phase initialisation (entry_point.h).
using pybind11::detail::ensure_internals;
using pybind11::detail::init_slots;
using pybind11::detail::slots_array;

}  // namespace korvel::bindings::internals
