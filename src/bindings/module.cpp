// The extension module _korvel: the five classes Node, Module, Neuron, Layer
// and MLP, and nothing else (Note [Second module], native_module.cpp).
#include "bindings.h"
#include "entry_point.h"

namespace korvel::bindings {

bool refuse_sub_interpreter(const char* module_name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        return false;
    }
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", module_name);
    return true;
}

// True means the import must stop, and a Python error is then already set: the ImportError below,
// or whatever the query itself raised.
bool refuse_without_interpreter_lock(const char* module_name) {
    PyObject* is_gil_enabled = PySys_GetObject("_is_gil_enabled");  // borrowed
    // An interpreter without this function has no free-threaded mode, so the lock is there and
    // loading goes on; PySys_GetObject sets no error when it finds nothing.
    if (is_gil_enabled == nullptr) {
        return false;
    }
    PyObject* answer = PyObject_CallNoArgs(is_gil_enabled);
    if (answer == nullptr) {
        return true;
    }
    const int enabled = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    // PyObject_IsTrue gives 1, 0 or -1: 1 returns false and loading goes on, -1 returns true with
    // its error kept, and 0 falls through to the ImportError.
    if (enabled != 0) {
        return enabled < 0;
    }
    PyErr_Format(PyExc_ImportError,
                 "module %s needs the global interpreter lock, and this interpreter runs without it; "
                 "run Python with the lock on (PYTHON_GIL=1 or python -X gil=1)",
                 module_name);
    return true;
}

}  // namespace korvel::bindings

KORVEL_MODULE_ENTRY(_korvel, "_korvel")

PYBIND11_MODULE_EXEC(_korvel, m) {
    m.doc() = "Automatic differentation module written in C++";
    korvel::bindings::bind_node(m);
    korvel::bindings::bind_network(m);
    // Needs both bind calls above, which create the attributes looked up here.
    for (const char* name : {"Node", "Module", "Neuron", "Layer", "MLP"}) {
        korvel::bindings::install_checked_new(m.attr(name));
    }
    korvel::bindings::install_node_objects(m.attr("Node"));
    korvel::bindings::install_fast_calls(m.attr("Node"), m.attr("MLP"));
}
