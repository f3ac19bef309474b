#include "node.h"

#include <locale>
#include <new>
#include <sstream>

#include "node_pool.h"
#include "node_ptr.h"

namespace korvel {

NodePtr Node::leaf(float value) {
    return NodePtr::adopt(new (pool::allocate()) Node(value, Label::leaf, Rule::none, nullptr, nullptr));
}

// The slot is taken before the inputs are given up: if it cannot be had, the
// handles are still the caller's and go with them.
NodePtr Node::result(float value, Label label, Rule rule, NodePtr first, NodePtr second) {
    void* slot = pool::allocate();
    return NodePtr::adopt(new (slot) Node(value, label, rule, first.release(), second.release()));
}

NodePtr Node::power(float value, NodePtr base, float exponent) {
    void* slot = pool::allocate();
    Node* node = new (slot) Node(value, Label::pow, Rule::pow_float, base.release(), nullptr);
    node->exponent = exponent;
    return NodePtr::adopt(node);
}

NodeList Node::inputs() const {
    NodeList list;
    const int count = arity(rule);
    list.reserve(static_cast<std::size_t>(count));
    if (count >= 1) list.emplace_back(first);
    if (count == 2) list.emplace_back(second);
    return list;
}

std::string_view Node::op() const {
    switch (label) {
        case Label::leaf: return "";
        case Label::add: return "+";
        case Label::mul: return "*";
        case Label::neg: return "neg";
        case Label::pow: return "pow";
        case Label::relu: return "LeakyReLU";
    }
    return "";
}

void Node::clear_prev() noexcept {
    Node* const a = first;
    Node* const b = arity(rule) == 2 ? second : nullptr;
    rule = Rule::none;  // Note [Leaf after clear]
    first = nullptr;
    second = nullptr;
    if (a != nullptr) drop(a);
    if (b != nullptr) drop(b);
}

std::string Node::repr() const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "Node(data=" << static_cast<double>(data) << ", grad=" << static_cast<double>(grad)
        << ", op='" << op() << "')";
    return out.str();
}

}  // namespace korvel
