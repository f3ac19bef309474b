#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "node.h"
#include "node_pool.h"

namespace korvel {

// Note [Handle counts]: a node counts its own handles in `handles`, a plain
// integer (Note [Interpreter lock]). A new node starts with the one handle
// its maker returns. Copying a handle adds one, destroying or resetting it
// takes one away, and the node is freed with its last (release.cpp). A count
// that would pass its largest value throws std::overflow_error instead of
// wrapping around to a count that would free a node still in use.

// Frees `node`, whose last handle has gone, and every input that only it
// held, without recursion (release.cpp).
void destroy(Node* node) noexcept;

inline void retain(Node* node) {
    if (node->handles == std::numeric_limits<std::uint32_t>::max()) {
        throw std::overflow_error("too many handles to one node");
    }
    ++node->handles;
}

inline void drop(Node* node) noexcept {
    if (--node->handles == 0) destroy(node);
}

// A counted handle to a node, or an empty handle.
class NodePtr {
public:
    NodePtr() noexcept = default;
    // A new handle to a node that something else already holds.
    explicit NodePtr(Node* node) : node_(node) {
        if (node_ != nullptr) retain(node_);
    }
    // Takes over a handle already counted in `node->handles`.
    static NodePtr adopt(Node* node) noexcept {
        NodePtr handle;
        handle.node_ = node;
        return handle;
    }

    NodePtr(const NodePtr& other) : NodePtr(other.node_) {}
    NodePtr(NodePtr&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    NodePtr& operator=(const NodePtr& other) {
        NodePtr copy(other);
        swap(copy);
        return *this;
    }
    NodePtr& operator=(NodePtr&& other) noexcept {
        NodePtr moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~NodePtr() {
        if (node_ != nullptr) drop(node_);
    }

    Node* get() const noexcept { return node_; }
    Node& operator*() const noexcept { return *node_; }
    Node* operator->() const noexcept { return node_; }
    explicit operator bool() const noexcept { return node_ != nullptr; }

    // Gives up the handle without counting it off: the caller now carries it.
    Node* release() noexcept { return std::exchange(node_, nullptr); }
    void reset() noexcept { NodePtr().swap(*this); }
    void swap(NodePtr& other) noexcept { std::swap(node_, other.node_); }

    // The number of handles to the node, 0 for an empty handle.
    std::uint32_t use_count() const noexcept { return node_ != nullptr ? node_->handles : 0; }

private:
    Node* node_ = nullptr;
};

inline NodePtr Node::leaf(float value) {
    return NodePtr::adopt(new (pool::allocate()) Node(value, Label::leaf, Rule::none, nullptr, nullptr));
}

inline NodePtr Node::parameter_leaf(float value) {
    NodePtr node = leaf(value);
    node->mark_parameter();
    return node;
}

// The slot is taken before the inputs are given up: if it cannot be had, the
// handles are still the caller's and go with them.
inline NodePtr Node::result(float value, Label label, Rule rule, NodePtr first, NodePtr second, bool pending) {
    void* const slot = pool::allocate();
    return NodePtr::adopt(new (slot) Node(value, label, rule, first.release(), second.release(), pending));
}

inline NodePtr Node::power(float value, NodePtr base, float exponent, bool pending) {
    void* const slot = pool::allocate();
    Node* const node = new (slot) Node(value, Label::pow, Rule::pow_float, base.release(), nullptr, pending);
    node->exponent = exponent;
    return NodePtr::adopt(node);
}

inline NodePtr Node::fused_output(FusedCall* call, std::size_t output) {
    void* const slot = pool::allocate();
    Node* const node = new (slot) Node(0.0f, Label::relu, Rule::fused, nullptr, nullptr, true);
    node->call = call;
    node->output = output;
    return NodePtr::adopt(node);
}

}  // namespace korvel
