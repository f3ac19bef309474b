// The extension module's entry point. pybind11 supplies the interpreter
// version check, multi-phase initialisation and the per-interpreter module
// cache; the entry and the exec step are written out only to refuse
// sub-interpreters first (Note [Main interpreter only]).
#include "bindings.h"

// Note [Main interpreter only]: before Python 3.12, pybind11 takes the
// interpreter lock through the thread-state API, which knows only the main
// interpreter. In a sub-interpreter, whose thread already holds the lock, its
// first step would wait for the lock forever. The module's result slots, node
// pool and cached classes are process-wide and serve one interpreter as well.
// So every interpreter but the main one is refused before pybind11 is
// touched, with the message Python 3.12 and later give for a module marked as
// not supporting them (pybind11 so marks the module on those versions).
// Python 3.13 calls the entry with the main interpreter active whichever
// interpreter imports, and runs only the create and exec slots in the
// importing one: hence a second check in the exec step.
namespace {

bool refuse_sub_interpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        return false;
    }
    PyErr_SetString(PyExc_ImportError, "module _korvel does not support loading in subinterpreters");
    return true;
}

}  // namespace

static int pybind11_exec__korvel(PyObject* module);

static int exec_in_main_interpreter(PyObject* module) {
    return refuse_sub_interpreter() ? -1 : pybind11_exec__korvel(module);
}

PYBIND11_PLUGIN_IMPL(_korvel) {
    PYBIND11_CHECK_PYTHON_VERSION
    if (refuse_sub_interpreter()) {
        return nullptr;
    }
    try {
        pybind11::detail::ensure_internals();
        static pybind11::detail::slots_array slots = pybind11::detail::init_slots(&exec_in_main_interpreter);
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
