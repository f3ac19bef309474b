// The reverse pass over fused calls (Note [Fused calls], fused_call.h).
//
// Note [Fused order]: the node-by-node pass walks the graph depth first,
// first input first, and runs the rules in the reverse of that order. For
// the nodes of one call this gives:
//
// - Nothing of a call but its outputs is reached from outside it: its inner
//   nodes are known to a program only once built, and its parameters and
//   input leaves are leaves, whose place in the order runs no rule. The walk
//   therefore takes an output for a node without inputs, and the call's
//   rules run at its outputs' places.
// - Entering the first of a call's outputs, the walk goes down that output's
//   chain and, through its inputs, every hidden layer; each output entered
//   later finds the hidden layers visited and adds its own chain alone. In
//   the reverse order, each output's chain runs at that output's place, and
//   the hidden layers right after the chain of the output entered first,
//   which is the last of the call's outputs to run.
// - A sum or product of a chain has one user and its gradient starts at 0,
//   so every node of a neuron's chain carries one gradient: the rectifier's
//   rule applied into a zero gradient, plus 0 at each sum below.
// - The last hidden layer's activations receive from the outputs as they
//   run: in the reverse of the order in which the walk entered them. Every
//   other activation, and each input leaf, receives from the next layer's
//   neurons from the last to the first: the first neuron's walk reaches
//   everything below it, so the others' chains come later in the order and
//   run before it, the last one first.
// - A parameter receives one contribution per call, where its layer runs;
//   across calls, and beside other users of the parameter, the pass's order
//   places it. Product rules read the parameters' values as they are during
//   the pass.
//
// A call whose nodes already hold gradients from an earlier pass would have
// to add these in; it is built instead (materialise) and walked node by node.
//
// Note [Gathered gradients]: when no node outside the calls reaches a
// parameter of a stack, which the walk shows by leaving every parameter
// unmarked, nothing but the calls' rules reads or writes those gradients
// during the pass: they are gathered into one array at its start and written
// back at its end. Otherwise (a penalty over the parameters, a call built
// node by node) each rule reads the gradients it adds into from the nodes and
// writes them back at once, so that every addition keeps its place among the
// others.
#include <cstdint>

#include "dense_loops.h"
#include "fused_call.h"
#include "rules.h"

namespace korvel {

namespace {

// The calls and stacks the walk of the pass under way has met, each linked
// to the next through its own pass fields. Passes never overlap (Note
// [Interpreter lock]).
struct PassState {
    std::uint64_t stamp = 0;
    FusedCall* calls = nullptr;
    LayerStack* stacks = nullptr;
};
PassState pass;

void gather(LayerStack& stack, std::size_t first, std::size_t count) noexcept {
    const NodeList& parameters = stack.parameters();
    float* gradients = stack.pass.gradients.data();
    for (std::size_t i = first; i < first + count; ++i) gradients[i] = parameters[i]->grad;
}

void scatter(LayerStack& stack, std::size_t first, std::size_t count) noexcept {
    const NodeList& parameters = stack.parameters();
    const float* gradients = stack.pass.gradients.data();
    for (std::size_t i = first; i < first + count; ++i) parameters[i]->grad = gradients[i];
}

bool reached_from_outside(const LayerStack& stack) noexcept {
    for (const NodePtr& parameter : stack.parameters()) {
        if (parameter->visited) return true;
    }
    return false;
}

// Adds layer `l`'s contributions to its parameters' gradients, in place or
// into the gathered array (Note [Gathered gradients]).
template <class Add>
void add_to_parameters(LayerStack& stack, std::size_t first, std::size_t count, Add add) noexcept {
    const bool in_place = !stack.pass.gathered;
    if (in_place) gather(stack, first, count);
    add(stack.pass.gradients.data());
    if (in_place) scatter(stack, first, count);
}

}  // namespace

void rules::fused_rule(const Node& output) noexcept { FusedCall::run_rule(output); }

void FusedCall::start_pass() noexcept {
    ++pass.stamp;
    pass.calls = nullptr;
    pass.stacks = nullptr;
}

void FusedCall::enter(Node& output) {
    FusedCall& call = *output.call;
    if (call.took_part_) {
        call.materialise();
        return;
    }
    if (call.stamp_ == pass.stamp) return;
    call.stamp_ = pass.stamp;
    call.first_entered_ = output.output;
    call.next_in_pass_ = pass.calls;
    pass.calls = &call;
    LayerStack& stack = *call.stack_;
    if (stack.pass.stamp == pass.stamp) return;
    stack.pass.stamp = pass.stamp;
    stack.pass.next = pass.stacks;
    pass.stacks = &stack;
}

void FusedCall::begin_pass() {
    // The values during the pass may need reading from the nodes, which
    // allocates; nothing is changed before that is done.
    for (LayerStack* stack = pass.stacks; stack != nullptr; stack = stack->pass.next) stack->values();
    for (FusedCall* call = pass.calls; call != nullptr; call = call->next_in_pass_) {
        call->at_pass_ = call->stack_->values();
    }
    for (LayerStack* stack = pass.stacks; stack != nullptr; stack = stack->pass.next) {
        stack->pass.gathered = !reached_from_outside(*stack);
        if (stack->pass.gathered) gather(*stack, 0, stack->total_parameters());
    }
}

void FusedCall::run_rule(const Node& output) noexcept { output.call->run_output(output); }

void FusedCall::end_pass() noexcept {
    for (LayerStack* stack = pass.stacks; stack != nullptr; stack = stack->pass.next) {
        if (stack->pass.gathered) scatter(*stack, 0, stack->total_parameters());
    }
    for (FusedCall* call = pass.calls; call != nullptr; call = call->next_in_pass_) call->took_part_ = true;
    abandon_pass();
}

void FusedCall::abandon_pass() noexcept {
    pass.calls = nullptr;
    pass.stacks = nullptr;
}

// The chain of the output's neuron, then, after the output entered first,
// the hidden layers (Note [Fused order]).
void FusedCall::run_output(const Node& output) noexcept {
    LayerStack& s = *stack_;
    const dense::Loops& loops = dense::loops();
    const std::size_t last = s.layers() - 1;
    const std::size_t n = s.inputs(last);
    const std::size_t k = output.output;
    const std::size_t row = s.parameter_start(last) + k * (n + 1);
    float* chain = chain_gradients_ + s.neuron_start(last) + k;
    loops.chain_gradients(&output.data, &output.grad, 1, chain);
    const float* x = layer_inputs(last);
    add_to_parameters(s, row, n + 1,
                      [&](float* gradients) { loops.add_parameter_gradients(chain, x, n, 1, gradients + row); });
    if (last > 0) {
        loops.add_input_gradients(chain, at_pass_->parameters.data() + row, n, 1,
                                  hidden_gradients_ + s.neuron_start(last - 1));
    }
    if (k == first_entered_) run_hidden_layers();
}

void FusedCall::run_hidden_layers() noexcept {
    LayerStack& s = *stack_;
    const dense::Loops& loops = dense::loops();
    for (std::size_t l = s.layers() - 1; l-- > 0;) {
        const std::size_t n = s.inputs(l);
        const std::size_t neurons = s.neurons(l);
        const std::size_t first_row = s.parameter_start(l);
        float* chains = chain_gradients_ + s.neuron_start(l);
        loops.chain_gradients(activations_ + s.neuron_start(l), hidden_gradients_ + s.neuron_start(l), neurons, chains);
        const float* x = layer_inputs(l);
        add_to_parameters(s, first_row, neurons * (n + 1), [&](float* gradients) {
            loops.add_parameter_gradients(chains, x, n, neurons, gradients + first_row);
        });
        // The input leaves' gradients are worked out when the call is built.
        if (l > 0) {
            loops.add_input_gradients(chains, at_pass_->parameters.data() + first_row, n, neurons,
                                      hidden_gradients_ + s.neuron_start(l - 1));
        }
    }
}

}  // namespace korvel
