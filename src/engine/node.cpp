/*
 * Lists a node's inputs, prints it, and cuts it loose from what made it. Listing and release treat
 * a fused output apart, since its fields hold a call and a place instead of input pointers.
 */
#include "node.h"

#include <locale>
#include <sstream>

#include "fused_hooks.h"
#include "node_ptr.h"
#include "pending.h"

namespace korvel {

NodeList Node::inputs() {
    // Runs before arity() is read, which is 0 for Rule::fused: counted first, an unbuilt fused
    // output would list no inputs.
    fused::build_inputs(*this);
    NodeList list;
    const int count = arity(rule);
    list.reserve(static_cast<std::size_t>(count));
    if (count >= 1) list.emplace_back(first);
    if (count == 2) list.emplace_back(second);
    return list;
}

std::string_view Node::op() const {
    switch (label()) {
        case Label::leaf: return "";
        case Label::add: return "+";
        case Label::mul: return "*";
        case Label::neg: return "neg";
        case Label::pow: return "pow";
        case Label::relu: return "LeakyReLU";
        case Label::exp: return "exp";
        case Label::log: return "log";
        case Label::tanh: return "tanh";
        case Label::sigmoid: return "sigmoid";
    }
    return "";
}

void Node::release_inputs() noexcept {
    FusedCall* const made_by = fused::call_held_by(*this);
    const std::size_t place = output;
    Node* const a = made_by == nullptr ? first : nullptr;
    // Read while the rule still stands, since second_input() goes by it: for Rule::pow_float it
    // gives null, so the exponent is never dropped as a pointer.
    Node* const b = second_input();
    rule = Rule::none;  // Note [Leaf after clear]
    first = nullptr;
    second = nullptr;
    if (made_by != nullptr) fused::let_go(made_by, place);
    if (a != nullptr) drop(a);
    if (b != nullptr) drop(b);
}

std::string Node::repr() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "Node(data=" << static_cast<double>(value_of(*this)) << ", grad=" << static_cast<double>(grad)
        << ", op='" << op() << "')";
    return out.str();
}

}  // namespace korvel
