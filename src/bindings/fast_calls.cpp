// Note [Fast calls]: a Python operator reaches a bound method through
// pybind11's overload dispatcher, which tries every overload in turn; an
// operand that fails a node overload first costs more than the operation
// itself. For the operand types that settle the overload choice at a glance
// (exact Node objects, exact floats, a float32 array that cannot be read as
// a list of nodes), the methods below do the same work directly. Everything
// else goes to the registered overloads unchanged, so every result, error
// and NotImplemented is the one the overloads give.
#include <pybind11/numpy.h>

#include <cstring>
#include <string>

#include "bindings.h"
#include "nn/mlp.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

PyTypeObject* node_type = nullptr;
PyTypeObject* mlp_type = nullptr;
const py::detail::type_info* node_info = nullptr;

// The object's host value when it is exactly of `type` and has one (Note
// [Uninitialised instances]).
template <class T>
T* exact(PyObject* object, PyTypeObject* type) {
    if (Py_TYPE(object) != type) return nullptr;
    const auto v_h = reinterpret_cast<py::detail::instance*>(object)->get_value_and_holder();
    return v_h.holder_constructed() ? v_h.value_ptr<T>() : nullptr;
}

Node* exact_node(PyObject* object) { return exact<Node>(object, node_type); }

bool exact_float(PyObject* object) { return PyFloat_CheckExact(object); }

float float_of(PyObject* object) { return static_cast<float>(PyFloat_AS_DOUBLE(object)); }

// A float32 array of at least one dimension whose first dimension is not
// empty: no element of it is a Node, so the list overload never takes it.
// The type's name is tested first: an array exists only once NumPy is
// loaded, and a call with a list of nodes must not load it.
bool float32_rows(PyObject* object) {
    if (std::strcmp(Py_TYPE(object)->tp_name, "numpy.ndarray") != 0) return false;
    const auto& api = py::detail::npy_api::get();
    if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(api.PyArray_Type_)) return false;
    const auto array = py::reinterpret_borrow<py::array>(object);
    return array.dtype().is(py::dtype::of<float>()) && array.ndim() >= 1 && array.shape(0) > 0;
}

// The Python object of `node`, as py::cast makes it, with the class lookup
// done once at start-up instead of on every call.
PyObject* to_python(const NodePtr& node) {
    const py::detail::cast_sources source(node.get(), node_info);
    return py::detail::type_caster_generic::cast(source, py::return_value_policy::take_ownership, {}, nullptr,
                                                 nullptr, &node)
        .ptr();
}

PyObject* to_python(const NodeList& nodes) { return py::cast(nodes).release().ptr(); }

template <class Operation>
PyObject* run(Operation operation) {
    try {
        return to_python(operation());
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// One replaced method: its fast path, and the registered overloads it falls
// back on.
struct FastMethod {
    const char* name;
    PyObject* (*fast)(PyObject* const* args, Py_ssize_t nargs);
    PyObject* overloads = nullptr;
    std::string doc;
    PyMethodDef def{};
};

PyObject* add(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return nullptr;
    Node* self = exact_node(args[0]);
    if (self == nullptr) return nullptr;
    if (Node* other = exact_node(args[1])) return run([&] { return *self + *other; });
    if (exact_float(args[1])) return run([&] { return *self + float_of(args[1]); });
    return nullptr;
}

PyObject* mul(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return nullptr;
    Node* self = exact_node(args[0]);
    if (self == nullptr) return nullptr;
    if (Node* other = exact_node(args[1])) return run([&] { return *self * *other; });
    if (exact_float(args[1])) return run([&] { return *self * float_of(args[1]); });
    return nullptr;
}

// The reflected forms with a node operand are the method forms radd/rmul.
PyObject* radd(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return nullptr;
    Node* self = exact_node(args[0]);
    if (self == nullptr) return nullptr;
    if (exact_float(args[1])) return run([&] { return *self + float_of(args[1]); });
    if (Node* other = exact_node(args[1])) return run([&] { return self->radd(*other); });
    return nullptr;
}

PyObject* rmul(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return nullptr;
    Node* self = exact_node(args[0]);
    if (self == nullptr) return nullptr;
    if (exact_float(args[1])) return run([&] { return *self * float_of(args[1]); });
    if (Node* other = exact_node(args[1])) return run([&] { return self->rmul(*other); });
    return nullptr;
}

PyObject* sub(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return nullptr;
    Node* self = exact_node(args[0]);
    Node* other = self ? exact_node(args[1]) : nullptr;
    if (other == nullptr) return nullptr;
    return run([&] { return *self - *other; });
}

PyObject* truediv(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return nullptr;
    Node* self = exact_node(args[0]);
    Node* other = self ? exact_node(args[1]) : nullptr;
    if (other == nullptr) return nullptr;
    return run([&] { return *self / *other; });
}

PyObject* pow(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return nullptr;
    Node* self = exact_node(args[0]);
    if (self == nullptr) return nullptr;
    if (exact_float(args[1])) return run([&] { return self->pow(float_of(args[1])); });
    if (Node* other = exact_node(args[1])) return run([&] { return self->pow(*other); });
    return nullptr;
}

PyObject* neg(PyObject* const* args, Py_ssize_t nargs) {
    Node* self = nargs == 1 ? exact_node(args[0]) : nullptr;
    if (self == nullptr) return nullptr;
    return run([&] { return -*self; });
}

PyObject* mlp_call(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return nullptr;
    const MLP* self = exact<MLP>(args[0], mlp_type);
    if (self == nullptr || !float32_rows(args[1])) return nullptr;
    return run([&] { return (*self)(as_float_array(py::reinterpret_borrow<py::array_t<float>>(args[1]))); });
}

FastMethod node_methods[] = {
    {"__add__", add},   {"__radd__", radd}, {"__mul__", mul},         {"__rmul__", rmul},
    {"__sub__", sub},   {"__pow__", pow},   {"__truediv__", truediv}, {"__neg__", neg},
};
FastMethod mlp_methods[] = {{"__call__", mlp_call}};

// Shared entry of every replaced method: `self` is its FastMethod. A call
// with keywords always goes to the overloads, which decide what they mean.
PyObject* dispatch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* keywords) {
    auto* method = static_cast<FastMethod*>(PyCapsule_GetPointer(self, nullptr));
    if (keywords == nullptr || PyTuple_GET_SIZE(keywords) == 0) {
        if (PyObject* result = method->fast(args, nargs)) return result;
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_Vectorcall(method->overloads, args, static_cast<size_t>(nargs), keywords);
}

void replace(py::handle cls, FastMethod& method) {
    py::object overloads = cls.attr(method.name);
    method.overloads = overloads.release().ptr();  // kept for the life of the process
    method.doc = py::str(py::handle(method.overloads).attr("__doc__"));
    method.def = {method.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch)),
                  METH_FASTCALL | METH_KEYWORDS, method.doc.c_str()};
    py::capsule capsule(&method);
    py::object function = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&method.def, capsule.ptr(), py::str("_korvel").ptr()));
    if (!function) throw py::error_already_set();
    py::object bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!bound) throw py::error_already_set();
    cls.attr(method.name) = bound;
}

}  // namespace

void install_fast_calls(py::handle node_class, py::handle mlp_class) {
    // Once per process: the methods and types above belong to the first
    // interpreter that loads the module; any other keeps the plain overloads.
    if (node_type != nullptr) return;
    node_type = reinterpret_cast<PyTypeObject*>(node_class.ptr());
    node_info = py::detail::get_type_info(typeid(Node));
    mlp_type = reinterpret_cast<PyTypeObject*>(mlp_class.ptr());
    for (FastMethod& method : node_methods) replace(node_class, method);
    for (FastMethod& method : mlp_methods) replace(mlp_class, method);
}

}  // namespace korvel::bindings
