/*
 * Resets gradients and drops graph links through whichever node list the class supplies.
 */
#include "module.h"

namespace korvel {

void Module::zero_grad() {
    for (const NodePtr& parameter : parameter_nodes()) {
        parameter->grad = 0.0f;
        parameter->clear_prev();
    }
}

}  // namespace korvel
