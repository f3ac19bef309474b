// korvel._native's exp, log, tanh and sigmoid: one node each (rules.h).
//
// Each is a plain CPython function of one argument (METH_O), not a pybind11
// binding: pybind11's dispatcher and its conversion of a result would cost
// more than the operation. A Node (or an instance of a subclass) is the
// input itself; a real number becomes a fresh leaf first, as a number
// operand does; anything else raises TypeError.
#include <cstring>

#include "bindings.h"
#include "pybind11_internals.h"
#include "engine/operations.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

// numbers.Real, looked up when a first argument that is neither a Node nor
// a float needs it; kept for the life of the process.
PyObject* real_type = nullptr;

// NumPy's boolean, which is no numbers.Real, taken as Python's bool is; it
// is known by its type's name, so that NumPy is not imported for it.
bool numpy_bool(PyObject* x) {
    const char* name = Py_TYPE(x)->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// The value of a real number `x` as a leaf holds it (float(x), then the
// nearest 32-bit float); false with TypeError set for anything else, or
// with the error of float(x).
bool real_value(PyObject* x, const char* function, float* value) {
    if (PyFloat_CheckExact(x)) {
        *value = static_cast<float>(PyFloat_AS_DOUBLE(x));
        return true;
    }
    if (real_type == nullptr) {
        real_type = py::object(py::module_::import("numbers").attr("Real")).release().ptr();
    }
    const int real = numpy_bool(x) ? 1 : PyObject_IsInstance(x, real_type);
    if (real < 0) return false;
    if (real == 0) {
        const py::str name = py::type::handle_of(x).attr("__name__");
        PyErr_Format(PyExc_TypeError, "%s() takes a Node or a real number, not %U", function, name.ptr());
        return false;
    }
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Float(x));
    if (!number) return false;
    *value = static_cast<float>(PyFloat_AS_DOUBLE(number.ptr()));
    return true;
}

template <NodePtr (*Operation)(NodePtr), const char* Name>
PyObject* apply(PyObject* /*module*/, PyObject* x) {
    try {
        if (Node* node = node_of(x)) return wrap_new(Operation(handle(*node)));
        float value = 0.0f;
        if (!real_value(x, Name, &value)) return nullptr;
        return wrap_new(Operation(Node::leaf(value)));
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    } catch (...) {
        internals::try_translate_exceptions();
        return nullptr;
    }
}

constexpr char kExp[] = "exp";
constexpr char kLog[] = "log";
constexpr char kTanh[] = "tanh";
constexpr char kSigmoid[] = "sigmoid";

// The text before "--" is the signature that inspect reads.
PyMethodDef functions[] = {
    {"exp", apply<ops::exp, kExp>, METH_O,
     "exp($module, x, /)\n--\n\nA node of label \"exp\" whose value is e ** x; a number x becomes a leaf."},
    {"log", apply<ops::log, kLog>, METH_O,
     "log($module, x, /)\n--\n\nA node of label \"log\" whose value is ln x; a number x becomes a leaf."},
    {"tanh", apply<ops::tanh, kTanh>, METH_O,
     "tanh($module, x, /)\n--\n\nA node of label \"tanh\" whose value is tanh x; a number x becomes a leaf."},
    {"sigmoid", apply<ops::sigmoid, kSigmoid>, METH_O,
     "sigmoid($module, x, /)\n--\n\nA node of label \"sigmoid\" whose value is 1 / (1 + e ** -x); a number x "
     "becomes a leaf."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void bind_functions(py::module_& m) {
    // Node's class and its fast paths are _korvel's: that module is set up first.
    py::module_::import("_korvel");
    if (PyModule_AddFunctions(m.ptr(), functions) != 0) throw py::error_already_set();
}

}  // namespace korvel::bindings
