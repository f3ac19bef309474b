// The extension module's entry point. pybind11 supplies the interpreter
// version check, multi-phase initialisation and the per-interpreter module
// cache; the entry is written out only to refuse sub-interpreters first
// (Note [Main interpreter only]).
#include "bindings.h"

// Note [Main interpreter only]: before Python 3.12, pybind11 takes the
// interpreter lock through the thread-state API, which knows only the main
// interpreter. In a sub-interpreter, whose thread already holds the lock, its
// first step would wait for the lock forever. The module's result slots and
// node pool are process-wide and rely on a single interpreter lock as well.
// So every interpreter but the main one is refused before pybind11 is
// touched, with the message Python 3.12 and later give for a module marked as
// not supporting them (pybind11 so marks the module on those versions).
static int pybind11_exec__korvel(PyObject* module);

PYBIND11_PLUGIN_IMPL(_korvel) {
    PYBIND11_CHECK_PYTHON_VERSION
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module _korvel does not support loading in subinterpreters");
        return nullptr;
    }
    try {
        pybind11::detail::ensure_internals();
        static pybind11::detail::slots_array slots = pybind11::detail::init_slots(&pybind11_exec__korvel);
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, "_korvel", nullptr, 0, nullptr, slots.data(),
                                      nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

PYBIND11_MODULE_EXEC(_korvel, m) {
    m.doc() = "Automatic differentation module written in C++";
    korvel::bindings::bind_node(m);
    korvel::bindings::bind_network(m);
    korvel::bindings::install_fast_calls(m.attr("Node"), m.attr("MLP"));
}
