#pragma once

#include "engine/node_ptr.h"

namespace korvel {

// Base of the network classes: the polymorphic operations are `parameters`
// and `parameter_nodes`.
//
// Note [Result slots]: the call and `parameters` operations of the network
// classes return a reference to one process-wide list per class and
// operation, which the next call of the same operation on any object of that
// class refills. Callers that keep a result copy it first. The slots rely on
// the interpreter lock (Note [Interpreter lock], node.h) and live until exit.
class Module {
public:
    // Virtual so that a handle to the base can never destroy only part of an
    // object; the Python class Module holds one.
    virtual ~Module() = default;

    // The trainable nodes in a fixed order, in the class's parameter slot.
    virtual NodeList& parameters() = 0;
    // The same nodes in the same order, for the engine's own passes over
    // them: a class that holds them in a list of its own returns that, and
    // leaves its parameter slot as it was.
    virtual const NodeList& parameter_nodes() { return parameters(); }

    // Sets every parameter's gradient to 0 and cuts it loose from its inputs.
    void zero_grad();

protected:
    Module() = default;
    Module(const Module&) = default;
    Module& operator=(const Module&) = default;
};

}  // namespace korvel
