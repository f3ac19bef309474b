#pragma once

// The entry point of a module in this compiled file. pybind11 supplies the
// interpreter version check, multi-phase initialisation and the
// per-interpreter module cache; the entry and the exec step are written out
// only to refuse sub-interpreters first (Note [Main interpreter only]) and
// interpreters that run without the interpreter lock (Note [With the
// interpreter lock]).
//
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
//
// Note [With the interpreter lock]: the node pool, the result slots, the
// reference counts in the nodes and the cached classes assume that one
// thread at a time runs Python, which the interpreter lock gives. A
// free-threaded interpreter turns the lock on when it loads a module that
// does not declare itself safe without it, as neither module here does,
// unless it is told to keep the lock off (PYTHON_GIL=0, -X gil=0); then
// threads would run the engine at once. The lock is settled when the module
// object is made, before its exec step, so the exec step asks
// sys._is_gil_enabled (Python 3.13 and later; earlier interpreters always
// have the lock) and refuses the import when it is off.
#include "pybind11_internals.h"

namespace korvel::bindings {

// True, with ImportError set, in any interpreter but the main one.
bool refuse_sub_interpreter(const char* module_name);

// True, with ImportError (or the error of asking) set, when the interpreter
// runs without its lock.
bool refuse_without_interpreter_lock(const char* module_name);

}  // namespace korvel::bindings

// PyInit_<name>, for the module `name` whose import name is `import_name`;
// the module's registration follows as the body of PYBIND11_MODULE_EXEC.
#define KORVEL_MODULE_ENTRY(name, import_name)                                                                  \
    static int pybind11_exec_##name(PyObject* module);                                                          \
    static int exec_where_supported_##name(PyObject* module) {                                                  \
        if (::korvel::bindings::refuse_sub_interpreter(import_name) ||                                          \
            ::korvel::bindings::refuse_without_interpreter_lock(import_name)) {                                 \
            return -1;                                                                                          \
        }                                                                                                       \
        return pybind11_exec_##name(module);                                                                    \
    }                                                                                                           \
    PYBIND11_PLUGIN_IMPL(name) {                                                                                \
        PYBIND11_CHECK_PYTHON_VERSION                                                                           \
        if (::korvel::bindings::refuse_sub_interpreter(import_name)) {                                          \
            return nullptr;                                                                                     \
        }                                                                                                       \
        try {                                                                                                   \
            ::korvel::bindings::internals::ensure_internals();                                                               \
            static ::korvel::bindings::internals::slots_array slots =                                                        \
                ::korvel::bindings::internals::init_slots(&exec_where_supported_##name);                                     \
            static PyModuleDef definition{PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots.data(),      \
                                          nullptr, nullptr, nullptr};                                           \
            return PyModuleDef_Init(&definition);                                                               \
        }                                                                                                       \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                                                          \
        return nullptr;                                                                                         \
    }
