// A planted fault for the memory checkers (tools/sanitize): reads a node
// after its last handle has gone. A checked build must stop with a report;
// a normal build reads whatever the slot holds and exits 0, which is why
// this is not one of the tests.
//
//   planted_use_after_free freed    reads the slot while it is still free
//   planted_use_after_free reused   reads it after a new node has taken it
//                                   (the pool hands the freed slot out
//                                   again at once, Note [Node pool])
#include <cstdio>
#include <cstring>

#include "engine/node_ptr.h"

int main(int argc, char** argv) {
    const bool reuse = argc > 1 && std::strcmp(argv[1], "reused") == 0;
    korvel::NodePtr node = korvel::Node::leaf(1.5f);
    const korvel::Node* const freed = node.get();
    node.reset();
    const korvel::NodePtr next = reuse ? korvel::Node::leaf(2.5f) : korvel::NodePtr();
    std::printf("read of a freed node: %g\n", static_cast<double>(freed->data));
    return 0;
}
