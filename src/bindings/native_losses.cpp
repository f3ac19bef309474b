// korvel._native's softmax, cross_entropy and mse (nn/losses.h).
//
// Plain CPython functions (METH_FASTCALL), for the same reason as the
// functions' (native_functions.cpp). Each takes its arguments in the one
// form the package's own checks leave them in: a list or tuple of nodes,
// an int class index in range, a list or tuple of targets that are nodes,
// floats or ints. Anything else raises TypeError or ValueError with a short
// message before any node is made; korvel's wrappers then look at the
// arguments again to say what is wrong (or to put them in that form).
#include <vector>

#include "bindings.h"
#include "pybind11_internals.h"
#include "nn/losses.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

// The nodes of the call under way, borrowed from its arguments, which hold
// them for the call; kept from call to call (Note [Interpreter lock]).
std::vector<Node*> nodes;
std::vector<losses::Target> targets;

// The items of a list or tuple, or null.
PyObject** items(PyObject* sequence, Py_ssize_t* count) {
    if (PyList_CheckExact(sequence)) {
        *count = PyList_GET_SIZE(sequence);
        return reinterpret_cast<PyListObject*>(sequence)->ob_item;
    }
    if (PyTuple_CheckExact(sequence)) {
        *count = PyTuple_GET_SIZE(sequence);
        return reinterpret_cast<PyTupleObject*>(sequence)->ob_item;
    }
    return nullptr;
}

// Fills `nodes` from a non-empty list or tuple of nodes; false with
// TypeError or ValueError set otherwise.
bool read_nodes(PyObject* sequence, const char* function) {
    Py_ssize_t count = 0;
    PyObject** given = items(sequence, &count);
    if (given == nullptr || count == 0) {
        PyErr_Format(count == 0 && given != nullptr ? PyExc_ValueError : PyExc_TypeError,
                     "%s() takes a non-empty list of nodes", function);
        return false;
    }
    nodes.resize(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        Node* node = node_of(given[i]);
        if (node == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() takes a non-empty list of nodes", function);
            return false;
        }
        nodes[static_cast<std::size_t>(i)] = node;
    }
    return true;
}

template <class Build>
PyObject* build(Build make) {
    try {
        return make();
    } catch (...) {
        internals::try_translate_exceptions();
        return nullptr;
    }
}

PyObject* softmax(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "softmax() takes one argument");
        return nullptr;
    }
    if (!read_nodes(args[0], "softmax")) return nullptr;
    return build([] { return wrap_new_list(losses::softmax(nodes.data(), nodes.size())); });
}

PyObject* cross_entropy(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "cross_entropy() takes two arguments");
        return nullptr;
    }
    if (!read_nodes(args[0], "cross_entropy")) return nullptr;
    PyObject* const label = args[1];
    if (!PyLong_Check(label) || PyBool_Check(label)) {
        PyErr_SetString(PyExc_TypeError, "cross_entropy() takes the label as an int");
        return nullptr;
    }
    int overflow = 0;
    const long long index = PyLong_AsLongLongAndOverflow(label, &overflow);
    if (overflow != 0 || index < 0 || static_cast<unsigned long long>(index) >= nodes.size()) {
        PyErr_SetString(PyExc_ValueError, "cross_entropy()'s label is out of range");
        return nullptr;
    }
    return build([index] {
        return wrap_new(losses::cross_entropy(nodes.data(), nodes.size(), static_cast<std::size_t>(index)));
    });
}

PyObject* mse(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "mse() takes two arguments");
        return nullptr;
    }
    if (!read_nodes(args[0], "mse")) return nullptr;
    Py_ssize_t count = 0;
    PyObject** given = items(args[1], &count);
    if (given == nullptr || static_cast<std::size_t>(count) != nodes.size()) {
        PyErr_SetString(PyExc_TypeError, "mse() takes one target per output, as a list");
        return nullptr;
    }
    targets.resize(nodes.size());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* const target = given[i];
        losses::Target& t = targets[static_cast<std::size_t>(i)];
        t.node = nullptr;
        if (PyFloat_CheckExact(target)) {
            t.number = PyFloat_AS_DOUBLE(target);
        } else if (PyLong_CheckExact(target)) {
            t.number = PyLong_AsDouble(target);  // OverflowError past a double, as float() raises
            if (t.number == -1.0 && PyErr_Occurred()) return nullptr;
        } else if ((t.node = node_of(target)) == nullptr) {
            PyErr_SetString(PyExc_TypeError, "mse() takes nodes, floats or ints as targets");
            return nullptr;
        }
    }
    return build([] { return wrap_new(losses::mse(nodes.data(), targets.data(), nodes.size())); });
}

// The text before "--" is the signature that inspect reads.
PyMethodDef functions[] = {
    {"softmax", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(softmax)), METH_FASTCALL,
     "softmax($module, logits, /)\n--\n\nexp(x_i - M) * (sum_j exp(x_j - M)) ** -1 for each logit, M the largest."},
    {"cross_entropy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cross_entropy)), METH_FASTCALL,
     "cross_entropy($module, logits, label, /)\n--\n\nlog(sum_j exp(x_j - M)) - (x_label - M), M the largest "
     "logit."},
    {"mse", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mse)), METH_FASTCALL,
     "mse($module, outputs, targets, /)\n--\n\nThe mean of (output - target) squared, each square a product."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void bind_losses(py::module_& m) {
    py::module_::import("_korvel");  // as in bind_functions
    if (PyModule_AddFunctions(m.ptr(), functions) != 0) throw py::error_already_set();
}

}  // namespace korvel::bindings
