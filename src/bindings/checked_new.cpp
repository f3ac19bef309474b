// Note [Checked new]: pybind11 makes an object of a registered class by
// asking the type's tp_alloc for memory and setting up the object's layout
// in it, without looking at what tp_alloc gave back: where the interpreter
// has no memory left for the object, it writes through a null pointer. Each
// class here makes its objects in the same two steps, and refuses with
// MemoryError where either finds no memory. Python subclasses inherit the
// class's tp_new, so their objects are made this way too.
//
// `Cls.__new__` is the interpreter's wrapper of a tp_new, found in the
// dictionary of the nearest class that has one. The class's tp_new and
// that of its nearest base made in C must be the same function, or the
// wrapper refuses the call as unsafe; pybind11's base class holds the
// wrapper of pybind11's own tp_new, so each class here gets a wrapper of
// its own: the interpreter's very wrapper, bound to the class, with its
// name, signature, text and checks.
#include "bindings.h"
#include "pybind11_internals.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

PyObject* checked_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* const self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    try {
        // Needs memory for the first object of a Python subclass, whose
        // classes pybind11 then looks up and keeps, and for every object of
        // a subclass of several registered classes.
        reinterpret_cast<internals::instance*>(self)->allocate_layout();
    } catch (...) {
        // Nothing of the layout is there for pybind11's deallocation to take
        // apart: the object goes as tp_alloc made it.
        type->tp_free(self);
        Py_DECREF(type);
        internals::try_translate_exceptions();
        return nullptr;
    }
    return self;
}

}  // namespace

void install_checked_new(py::handle cls) {
    auto* const type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_new = checked_new;
    // The base's wrapper, whose definition the interpreter keeps for the
    // life of the process.
    py::object base_new = cls.attr("__new__");
    if (!PyCFunction_Check(base_new.ptr())) py::pybind11_fail("__new__ is not the interpreter's wrapper");
    PyMethodDef* const wrapper = reinterpret_cast<PyCFunctionObject*>(base_new.ptr())->m_ml;
    auto own_new = py::reinterpret_steal<py::object>(PyCFunction_NewEx(wrapper, cls.ptr(), nullptr));
    if (!own_new) throw py::error_already_set();
    cls.attr("__new__") = own_new;
}

}  // namespace korvel::bindings
