// Note [Fast calls]: a Python operator on a pybind11 class looks up the
// method named for it, binds it and enters pybind11's overload dispatcher,
// which tries every overload in turn; an operand that fails a node overload
// first costs more than the operation itself. Node's arithmetic is therefore
// installed in the class's number slots, which the interpreter calls
// directly. A slot does the work itself for the operands that settle the
// overload choice at a glance (exact Node objects, and the plain numbers of
// Note [Plain numbers]); for any other operand it does what the
// interpreter's generic slot would do with the registered methods, so every
// result, error and NotImplemented is the one the overloads give. MLP's call
// slot is installed in the same spirit, for a float32 array that cannot be
// read as a list of nodes; the class's __call__ stays the registered
// overloads.
#include <pybind11/numpy.h>

#include <cstring>
#include <optional>

#include "bindings.h"
#include "pybind11_internals.h"
#include "engine/operations.h"
#include "nn/mlp.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

PyTypeObject* node_type = nullptr;
PyTypeObject* mlp_type = nullptr;

// The object's host value when it is exactly of `type` and has one (Note
// [Uninitialised instances]).
template <class T>
T* exact(PyObject* object, PyTypeObject* type) {
    if (Py_TYPE(object) != type) return nullptr;
    const auto v_h = reinterpret_cast<internals::instance*>(object)->get_value_and_holder();
    return v_h.holder_constructed() ? v_h.value_ptr<T>() : nullptr;
}

Node* exact_node(PyObject* object) { return exact<Node>(object, node_type); }

// Note [Plain numbers]: a float overload converts its operand by pybind11's
// float conversion, PyFloat_AsDouble narrowed to float; a node overload
// takes no number. For an exact float, an exact int, a bool and NumPy's
// float32 and float64 scalars, neither the node overloads' refusal nor that
// conversion runs Python code, so a slot converts these itself, by the same
// call and the same narrowing. The float overload is the one the dispatcher
// would choose: in its first pass for the float, the float64 (a subclass of
// float), the int and the bool, in its second for the float32. An int
// beyond the range of a double fails to convert; the error is dropped and
// the overloads decide, as they do for every other operand. Of those, a
// subclass of int converts through its own __float__, a subclass of float
// has a type of the program's own, whose attributes the refusal looks up,
// an object with __float__ or __index__ runs it, and the other NumPy
// scalars are rare as operands.

// One of NumPy's scalar types, known by identity once an object of a type
// with its name has come while NumPy is loaded. It is looked up in the
// loaded modules, never imported: importing the module must not load NumPy.
class NumpyScalarType {
public:
    explicit NumpyScalarType(const char* name) : name_(name) {}

    bool is(PyTypeObject* type) {
        if (type_ == nullptr && has_numpy_name(type)) type_ = loaded_type();
        return type == type_;
    }

private:
    bool has_numpy_name(PyTypeObject* type) const {
        const char* name = type->tp_name;
        return std::strncmp(name, "numpy.", 6) == 0 && std::strcmp(name + 6, name_) == 0;
    }

    // NumPy's type of that name, kept for the life of the process; null
    // when NumPy is not loaded (the object's type only has NumPy's name).
    PyTypeObject* loaded_type() const {
        PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
        if (numpy == nullptr) return nullptr;
        PyObject* type = PyObject_GetAttrString(numpy, name_);
        if (type == nullptr) PyErr_Clear();
        return reinterpret_cast<PyTypeObject*>(type);
    }

    const char* name_;
    PyTypeObject* type_ = nullptr;
};

NumpyScalarType numpy_float32("float32");
NumpyScalarType numpy_float64("float64");

bool plain_number(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    return type == &PyFloat_Type || type == &PyLong_Type || type == &PyBool_Type || numpy_float32.is(type) ||
           numpy_float64.is(type);
}

// A plain number as the float overloads convert it, or nothing for any
// other operand and for a conversion that fails (Note [Plain numbers]).
std::optional<float> float_operand(PyObject* object) {
    if (!plain_number(object)) return std::nullopt;
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<float>(value);
}

// A float32 array of at least one dimension whose first dimension is not
// empty: no element of it is a Node, so the list overload never takes it.
// Until the first array comes, its type is known by name: an array exists
// only once NumPy is loaded, and a call with a list of nodes must not load it.
bool float32_rows(PyObject* object) {
    static PyTypeObject* array_type = nullptr;
    static PyObject* float32 = nullptr;
    if (array_type == nullptr) {
        if (std::strcmp(Py_TYPE(object)->tp_name, "numpy.ndarray") != 0) return false;
        // Both throw where the interpreter has no memory for them; the next
        // array tries again.
        const auto& api = internals::npy_api::get();
        float32 = py::dtype::of<float>().release().ptr();  // kept for the life of the process
        array_type = reinterpret_cast<PyTypeObject*>(api.PyArray_Type_);
    }
    if (Py_TYPE(object) != array_type) return false;
    const auto* array = internals::array_proxy(object);
    return array->descr == float32 && array->nd >= 1 && array->dimensions[0] > 0;
}

}  // namespace

Node* node_of(PyObject* object) {
    if (Node* node = exact_node(object)) return node;
    if (node_type == nullptr || !PyObject_TypeCheck(object, node_type)) return nullptr;
    // Refuses an object without a host (Note [Uninitialised instances]).
    internals::make_caster<Node&> caster;
    if (!caster.load(object, false)) return nullptr;
    return &internals::cast_op<Node&>(caster);
}

namespace {

template <class Operation>
PyObject* run_node(Operation operation) {
    try {
        return wrap_new(operation());
    } catch (...) {
        internals::try_translate_exceptions();
        return nullptr;
    }
}

// ------------------------------------------------------------ number slots

// The registered methods behind one slot: the method named for the
// operator, and its reflected form where the class has one.
struct Overloads {
    PyObject* forward = nullptr;
    PyObject* reflected = nullptr;
};
Overloads add_methods, mul_methods, sub_methods, truediv_methods, pow_methods, neg_methods;

PyObject* call(PyObject* method, PyObject* const* args, std::size_t nargs) {
    if (method == nullptr) Py_RETURN_NOTIMPLEMENTED;
    return PyObject_Vectorcall(method, args, nargs, nullptr);
}

// The interpreter's generic binary slot, for a class whose instances are
// never of a subclass that shares this slot: the left operand's method when
// it is a Node, else the right operand's reflected method.
PyObject* overloads(const Overloads& methods, PyObject* left, PyObject* right) {
    if (Py_TYPE(left) == node_type) {
        PyObject* args[] = {left, right};
        return call(methods.forward, args, 2);
    }
    if (Py_TYPE(right) == node_type) {
        PyObject* args[] = {right, left};
        return call(methods.reflected, args, 2);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

// A number on the left makes the same graph as on the right.
PyObject* nb_add(PyObject* left, PyObject* right) {
    if (Node* a = exact_node(left)) {
        if (Node* b = exact_node(right)) return run_node([&] { return ops::add(handle(*a), handle(*b)); });
        if (auto f = float_operand(right)) return run_node([&] { return ops::add(handle(*a), *f); });
    } else if (Node* b = exact_node(right)) {
        if (auto f = float_operand(left)) return run_node([&] { return ops::add(handle(*b), *f); });
    }
    return overloads(add_methods, left, right);
}

PyObject* nb_multiply(PyObject* left, PyObject* right) {
    if (Node* a = exact_node(left)) {
        if (Node* b = exact_node(right)) return run_node([&] { return ops::mul(handle(*a), handle(*b)); });
        if (auto f = float_operand(right)) return run_node([&] { return ops::mul(handle(*a), *f); });
    } else if (Node* b = exact_node(right)) {
        if (auto f = float_operand(left)) return run_node([&] { return ops::mul(handle(*b), *f); });
    }
    return overloads(mul_methods, left, right);
}

// Subtraction and division have no number overload: the overloads' own
// TypeError answers a number.
PyObject* nb_subtract(PyObject* left, PyObject* right) {
    Node* a = exact_node(left);
    Node* b = a ? exact_node(right) : nullptr;
    if (b != nullptr) return run_node([&] { return ops::sub(handle(*a), handle(*b)); });
    return overloads(sub_methods, left, right);
}

PyObject* nb_true_divide(PyObject* left, PyObject* right) {
    Node* a = exact_node(left);
    Node* b = a ? exact_node(right) : nullptr;
    if (b != nullptr) return run_node([&] { return ops::div(handle(*a), handle(*b)); });
    return overloads(truediv_methods, left, right);
}

// A three-argument power never takes the reflected form.
PyObject* nb_power(PyObject* base, PyObject* exponent, PyObject* modulus) {
    if (modulus == Py_None) {
        if (Node* a = exact_node(base)) {
            if (Node* b = exact_node(exponent)) return run_node([&] { return ops::pow(handle(*a), handle(*b)); });
            if (auto f = float_operand(exponent)) return run_node([&] { return ops::pow(handle(*a), *f); });
        }
        return overloads(pow_methods, base, exponent);
    }
    if (Py_TYPE(base) != node_type) Py_RETURN_NOTIMPLEMENTED;
    PyObject* args[] = {base, exponent, modulus};
    return call(pow_methods.forward, args, 3);
}

PyObject* nb_negative(PyObject* operand) {
    if (Node* a = exact_node(operand)) return run_node([&] { return ops::neg(handle(*a)); });
    return call(neg_methods.forward, &operand, 1);
}

PyObject* method_of(py::handle cls, const char* name) {
    if (!py::hasattr(cls, name)) return nullptr;
    return py::object(cls.attr(name)).release().ptr();  // kept for the life of the process
}

Overloads methods_of(py::handle cls, const char* forward, const char* reflected = nullptr) {
    return {method_of(cls, forward), reflected ? method_of(cls, reflected) : nullptr};
}

void install_number_slots(py::handle node_class) {
    add_methods = methods_of(node_class, "__add__", "__radd__");
    mul_methods = methods_of(node_class, "__mul__", "__rmul__");
    sub_methods = methods_of(node_class, "__sub__", "__rsub__");
    truediv_methods = methods_of(node_class, "__truediv__", "__rtruediv__");
    pow_methods = methods_of(node_class, "__pow__");
    neg_methods = methods_of(node_class, "__neg__");
    PyNumberMethods* slots = node_type->tp_as_number;
    slots->nb_add = nb_add;
    slots->nb_multiply = nb_multiply;
    slots->nb_subtract = nb_subtract;
    slots->nb_true_divide = nb_true_divide;
    slots->nb_power = nb_power;
    slots->nb_negative = nb_negative;
}

// ------------------------------------------------------------ MLP.__call__

PyObject* mlp_overloads = nullptr;

// The class's call slot, which the interpreter calls directly for
// model(x). Anything but an exact MLP with one float32 array and no
// keywords goes to the registered overloads, which decide what it means.
PyObject* mlp_call(PyObject* self, PyObject* args, PyObject* keywords) {
    if ((keywords != nullptr && PyDict_GET_SIZE(keywords) != 0) || PyTuple_GET_SIZE(args) != 1) {
        PyObject* const bound = PyMethod_New(mlp_overloads, self);
        if (bound == nullptr) return nullptr;
        PyObject* const result = PyObject_Call(bound, args, keywords);
        Py_DECREF(bound);
        return result;
    }
    PyObject* const x = PyTuple_GET_ITEM(args, 0);
    const MLP* mlp = exact<MLP>(self, mlp_type);
    if (mlp != nullptr) {
        try {
            if (float32_rows(x)) {
                // Every output is a node the call has just made.
                return wrap_new_list((*mlp)(as_float_array(py::reinterpret_borrow<py::array_t<float>>(x))));
            }
        } catch (...) {
            internals::try_translate_exceptions();
            return nullptr;
        }
    }
    PyObject* self_and_x[] = {self, x};
    return PyObject_Vectorcall(mlp_overloads, self_and_x, 2, nullptr);
}

void install_mlp_call(py::handle mlp_class) {
    mlp_overloads = method_of(mlp_class, "__call__");
    mlp_type->tp_call = mlp_call;
}

}  // namespace

void install_fast_calls(py::handle node_class, py::handle mlp_class) {
    // Once per process: the slots and types above belong to the first
    // interpreter that loads the module; any other keeps the plain overloads.
    if (node_type != nullptr) return;
    node_type = reinterpret_cast<PyTypeObject*>(node_class.ptr());
    mlp_type = reinterpret_cast<PyTypeObject*>(mlp_class.ptr());
    install_number_slots(node_class);
    install_mlp_call(mlp_class);
}

}  // namespace korvel::bindings
