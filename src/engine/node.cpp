#include "node.h"

#include <locale>
#include <sstream>

#include "release.h"

namespace korvel {

namespace {
void no_rule() {}
}  // namespace

Node::Node(float data, NodeList prev, std::string_view op)
    : data(data), op(op), prev(std::move(prev)), backward_fn(no_rule) {}

Node::~Node() { release_inputs(prev); }

NodePtr Node::make(float value) { return std::allocate_shared<Node>(NodeAllocator<Node>(), value); }

NodePtr Node::make(double value) { return make(static_cast<float>(value)); }

NodePtr Node::make(float value, NodeList prev, std::string_view op) {
    return std::allocate_shared<Node>(NodeAllocator<Node>(), value, std::move(prev), op);
}

NodePtr Node::make(double value, NodeList prev, std::string_view op) {
    return make(static_cast<float>(value), std::move(prev), op);
}

void Node::clear_prev() {
    backward_fn = no_rule;  // Note [Leaf after clear]
    release_inputs(prev);
}

std::string Node::repr() const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "Node(data=" << static_cast<double>(data) << ", grad=" << static_cast<double>(grad)
        << ", op='" << op << "')";
    return out.str();
}

}  // namespace korvel
