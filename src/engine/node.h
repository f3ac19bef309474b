#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pool.h"

namespace korvel {

class Node;
using NodePtr = std::shared_ptr<Node>;
using NodeList = std::vector<NodePtr, PoolAllocator<NodePtr>>;

// Note [Ownership]: a result owns its inputs through `prev`; nothing else in the
// graph owns anything. Derivative rules reach the inputs through their own
// node's `prev` and never hold a handle, so ownership always runs from results
// to inputs and can never form a cycle.
//
// Note [Leaf after clear]: whenever `prev` is emptied, `backward_fn` is reset
// to the do-nothing rule in the same step. A rule therefore only ever runs
// while the inputs it reads are held by its node.
//
// Note [Interpreter lock]: nodes carry no locks. Every caller holds the Python
// interpreter lock, which serialises all access to a graph.
class Node : public std::enable_shared_from_this<Node> {
public:
    float data;
    float grad = 0.0f;
    std::string op;
    NodeList prev;
    // The number of the last reverse pass that reached this node: the
    // pass's visited set, kept next to `prev`, which the walk reads with it
    // (Note [Visit marks]).
    std::uint64_t visited_in_pass = 0;
    std::function<void()> backward_fn;

    explicit Node(float data, NodeList prev = {}, std::string_view op = {});
    // A result whose rule `make_rule(this)` builds in place, so that no
    // do-nothing rule is installed only to be replaced.
    template <class MakeRule>
    Node(float data, NodeList prev, std::string_view op, MakeRule make_rule)
        : data(data), op(op), prev(std::move(prev)), backward_fn(make_rule(this)) {}
    ~Node();

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Shared construction: node and reference count in one allocation.
    static NodePtr make(float value);
    static NodePtr make(double value);
    static NodePtr make(float value, NodeList prev, std::string_view op);
    static NodePtr make(double value, NodeList prev, std::string_view op);
    template <class MakeRule>
    static NodePtr make(float value, NodeList prev, std::string_view op, MakeRule make_rule) {
        return std::allocate_shared<Node>(NodeAllocator<Node>(), value, std::move(prev), op, make_rule);
    }

    // Arithmetic; `this` is the left operand.
    NodePtr operator+(Node& other);
    NodePtr operator+(float other);
    NodePtr operator*(Node& other);
    NodePtr operator*(float other);
    NodePtr operator-();
    NodePtr operator-(Node& other);
    NodePtr operator/(Node& other);
    NodePtr radd(Node& other);
    NodePtr rmul(Node& other);
    NodePtr rsub(Node& other);
    NodePtr rtruediv(Node& other);
    NodePtr pow(float exponent);
    NodePtr pow(Node& exponent);
    NodePtr relu();

    // Reverse pass from this node as root.
    void backward();
    // Cuts the node loose from its inputs; it behaves as a leaf from then on.
    void clear_prev();

    std::string repr() const;
};

}  // namespace korvel
