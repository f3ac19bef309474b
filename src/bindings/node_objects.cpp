// Note [Node objects]: a node has at most one Python object at a time, and a
// program meets that same object whichever way the node comes back to it:
// `a.prev()[0] is a.prev()[0]`, parameters() twice, the result of an
// operation met again through prev(). The map from a node to its object is
// korvel's own table (Note [Object table], engine/object_table.h), in place
// of pybind11's registry of instances, which a training step would otherwise
// insert into and erase from for every one of the dozens of Node objects
// made per sample.
//
// - Every Node object with a host is in the map, and none is in pybind11's
//   registry: the objects made here and those pybind11 makes itself
//   (Node(value), a subclass's __init__, __init__ on an object made by
//   __new__), whose holders the class's init_instance sets up. Each still
//   carries pybind11's "registered" mark, by which pybind11 ignores a second
//   __init__. Room in the map is made before an object gets its node: an
//   object the map has no room for is refused with MemoryError, as one that
//   Python has no memory for.
// - Every conversion of a node to Python looks in the map first
//   (node_casters.h); a node without an object gets a new exact Node object.
// - An object leaves the map in the class's deallocation, before its holder
//   goes and before any weak reference's callback runs, so that Python code
//   meeting the node from then on gets a new object. subtype_dealloc clears
//   a subclass object's __dict__ and slots before that, with the object
//   still in the map, and their finalisers may run Python code: an object
//   without references is dying and is never handed out, so that code gets
//   a new object as well, and the dying one leaves the map only if it is
//   still the one there.
//
// An exact Node object has pybind11's simple layout (one class, a holder of
// one pointer), which install_node_objects checks once, and is made and
// freed here without the lookups of the class's layout that pybind11 makes
// for every object. Objects of subclasses, objects made by __new__ alone and
// objects with weak references take pybind11's own deallocation once they
// have left the map.
#include <new>

#include "bindings.h"
#include "engine/object_table.h"
#include "pybind11_internals.h"

namespace py = pybind11;

namespace korvel::bindings {

namespace {

PyTypeObject* node_type = nullptr;
internals::type_info* node_info = nullptr;
// pybind11's deallocation, for every object the short one does not take.
destructor pybind11_dealloc = nullptr;

static_assert(sizeof(NodePtr) <= sizeof(void*) * internals::instance_simple_holder_in_ptrs(),
              "a Node object's holder fits pybind11's simple layout");

// A new reference to the object that holds `node`, or null where it has
// none or only a dying one.
PyObject* living_object(const Node* node) {
    auto* const object = static_cast<PyObject*>(object_table::object_of(node));
    if (object == nullptr || Py_REFCNT(object) == 0) return nullptr;
    Py_INCREF(object);
    return object;
}

// The class's init_instance, which pybind11 calls once an __init__ has set
// the object's value: pybind11's own, with the object recorded in the map
// instead of pybind11's registry. The holder copies the one the factory
// made, or, given none, takes a new handle to the value. An object refused
// for want of room in the map is left without a value, as __new__ made it:
// pybind11 would otherwise free the value as one the object owns.
void init_node_instance(internals::instance* instance, const void* holder) {
    auto v_h = instance->get_value_and_holder(node_info);
    if (!object_table::reserve()) {
        v_h.value_ptr() = nullptr;
        throw std::bad_alloc();
    }
    Node* const node = v_h.value_ptr<Node>();
    new (std::addressof(v_h.holder<NodePtr>()))
        NodePtr(holder != nullptr ? *static_cast<const NodePtr*>(holder) : NodePtr(node));
    v_h.set_holder_constructed();
    v_h.set_instance_registered();
    object_table::set(node, instance);
}

// Takes a dying object with a host out of the map, and takes its
// "registered" mark away, so that pybind11's deallocation does not look for
// it in pybind11's registry.
void forget(internals::instance* instance) {
    auto v_h = instance->get_value_and_holder(node_info);
    if (!v_h || !v_h.holder_constructed()) return;
    v_h.set_instance_registered(false);
    Node* const node = v_h.value_ptr<Node>();
    if (object_table::object_of(node) == instance) object_table::erase(node);
}

// The class's deallocation. An exact Node object without weak references
// or patients runs no Python code from its last reference to here, so it is
// still the one in the map; dropping the holder runs no Python code either.
void node_dealloc(PyObject* self) {
    auto* instance = reinterpret_cast<internals::instance*>(self);
    PyTypeObject* const type = Py_TYPE(self);
    if (type != node_type || !instance->simple_layout || !instance->simple_holder_constructed ||
        instance->weakrefs != nullptr || instance->has_patients) {
        forget(instance);
        pybind11_dealloc(self);
        return;
    }
    internals::value_and_holder v_h(instance, node_info, 0, 0);
    object_table::erase(v_h.value_ptr<Node>());
    v_h.holder<NodePtr>().~NodePtr();
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

void install_node_objects(py::handle node_class) {
    // Once per process, before any Node object exists, as install_fast_calls.
    if (node_type != nullptr) return;
    node_type = reinterpret_cast<PyTypeObject*>(node_class.ptr());
    node_info = internals::get_type_info(typeid(Node));
    if (internals::all_type_info(node_type).size() != 1) py::pybind11_fail("Node has a registered base");
    node_info->init_instance = init_node_instance;
    pybind11_dealloc = node_type->tp_dealloc;
    node_type->tp_dealloc = node_dealloc;
}

// Once the object has room in the map it takes over the handle: nothing
// from there to its return can fail. Without room, the object goes without
// a value, as __new__ would have made it.
PyObject* wrap_new(NodePtr node) {
    PyObject* const object = node_type->tp_alloc(node_type, 0);
    if (object == nullptr) return nullptr;
    auto* instance = reinterpret_cast<internals::instance*>(object);
    // The memory comes zeroed: no value, no holder, not registered, not owned.
    instance->simple_layout = true;
    if (!object_table::reserve()) {
        Py_DECREF(object);
        return PyErr_NoMemory();
    }
    internals::value_and_holder v_h(instance, node_info, 0, 0);
    Node* const held = node.get();
    v_h.value_ptr() = held;
    new (std::addressof(v_h.holder<NodePtr>())) NodePtr(std::move(node));
    v_h.set_holder_constructed();
    v_h.set_instance_registered();
    instance->owned = true;
    object_table::set(held, object);
    return object;
}

PyObject* wrap_new_list(NodeList nodes) {
    auto list = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        PyObject* object = wrap_new(std::move(nodes[i]));
        if (object == nullptr) return nullptr;
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object);
    }
    return list.release().ptr();
}

PyObject* node_object(const NodePtr& node) {
    if (!node) Py_RETURN_NONE;
    if (PyObject* object = living_object(node.get())) return object;
    return wrap_new(node);
}

}  // namespace korvel::bindings
