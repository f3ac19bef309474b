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
//   run: in the reverse of the order in which the walk entered them, and
//   nothing from an output the walk did not reach (0 times a weight is not
//   0 when the weight is infinite or NaN). In a stack of one layer the
//   input leaves are that layer: the call lists its outputs as their rules
//   run, and the leaves' gradients are added in that order when its nodes
//   are built. Every other activation, and each input leaf below a hidden
//   layer, receives from the next layer's neurons from the last to the
//   first: the first neuron's walk reaches everything below it, so the
//   others' chains come later in the order and run before it, the last one
//   first.
// - A parameter receives one contribution per call, where its neuron's
//   chain runs, and none from an output the walk did not reach; across
//   calls, and beside other users of the parameter, the pass's order places
//   it. Product rules read the parameters' values as they are during the
//   pass.
//
// A call whose nodes already hold gradients from an earlier pass would have
// to add these in; it is built instead (materialise) and walked node by node.
//
// Following these rules, every value and gradient is the node-by-node
// path's to the bit, except which NaN survives where NaNs meet: IEEE 754
// leaves open which operand's NaN an operation returns, and the compiler
// may swap the operands of an addition on either path, so neither keeps a
// NaN's sign or payload by a rule of its own. A NaN stays a NaN.
//
// Note [Gathered gradients]: when no node outside the calls reaches a
// parameter of a stack, which the walk shows by leaving every parameter
// unmarked, nothing but the calls' rules reads or writes those gradients
// during the pass. They are then gathered into one array at its start, and
// each rule only lists what it would add to them, in the order the rules
// run; at the end of the pass the lists are added up, every call's
// contribution to a parameter in the listed order, many calls at a time for
// each block of parameters, and the gradients written back. Otherwise (a
// penalty over the parameters, a call built node by node) each rule reads
// the gradients it adds into from the nodes and writes them back at once, so
// that every addition keeps its place among the others.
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

// Gathers every gradient of the stack and tells whether the walk marked a
// parameter, reached from outside the calls (Note [Gathered gradients]): one
// read of each parameter node, whose mark and gradient are side by side.
bool gather_unless_reached(LayerStack& stack) noexcept {
    const NodeList& parameters = stack.parameters();
    float* gradients = stack.pass.gradients.data();
    bool reached = false;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const Node& parameter = *parameters[i];
        gradients[i] = parameter.grad;
        reached |= parameter.visited;
    }
    return !reached;
}

// Adds a call's contribution to the rows [first, first + count) of its
// stack's parameters' gradients at once, reading them from the nodes and
// writing them back (Note [Gathered gradients]).
template <class Add>
void add_in_place(LayerStack& stack, std::size_t first, std::size_t count, Add add) noexcept {
    gather(stack, first, count);
    add(stack.pass.gradients.data());
    scatter(stack, first, count);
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
    // Everything that allocates comes first: the values during the pass may
    // have to be read from the nodes, and a gathering stack needs room for
    // its lists. Nothing is changed before all of it is done.
    for (LayerStack* stack = pass.stacks; stack != nullptr; stack = stack->pass.next) {
        stack->values();
        // Gathering writes the stack's own array alone, which nothing reads
        // unless the pass begins.
        stack->pass.gathered = gather_unless_reached(*stack);
        stack->pass.calls = 0;
        stack->pass.contributions.clear();
    }
    for (FusedCall* call = pass.calls; call != nullptr; call = call->next_in_pass_) ++call->stack_->pass.calls;
    for (LayerStack* stack = pass.stacks; stack != nullptr; stack = stack->pass.next) {
        if (!stack->pass.gathered) continue;
        const std::size_t calls = stack->pass.calls;
        stack->pass.contributions.reserve(calls * (stack->neurons(stack->layers() - 1) + 1));
        stack->pass.chains.reserve(calls);
        stack->pass.inputs.reserve(calls);
    }
    for (FusedCall* call = pass.calls; call != nullptr; call = call->next_in_pass_) {
        call->at_pass_ = call->stack_->values();
    }
}

void FusedCall::run_rule(const Node& output) noexcept { output.call->run_output(output); }

void FusedCall::end_pass() noexcept {
    for (LayerStack* stack = pass.stacks; stack != nullptr; stack = stack->pass.next) {
        if (!stack->pass.gathered) continue;
        add_contributions(*stack);
        scatter(*stack, 0, stack->total_parameters());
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
    float* const chain = chain_gradients_ + s.neuron_start(last) + k;
    loops.chain_gradients(&output.data, &output.grad, 1, chain);
    const float* x = layer_inputs(last);
    if (s.pass.gathered) {
        s.pass.contributions.push_back({this, k});
    } else {
        add_in_place(s, row, n + 1, [&](float* gradients) {
            loops.add_parameter_gradients(&chain, &x, 1, n, 1, gradients + row);
        });
    }
    if (last > 0) {
        loops.add_input_gradients(chain, at_pass_->parameters.data() + row, n, 1,
                                  hidden_gradients_ + s.neuron_start(last - 1));
        if (k == first_entered_) run_hidden_layers();
    } else {
        // The input leaves' gradients are worked out when the call is built.
        outputs_run_[outputs_run_count_++] = k;
    }
}

void FusedCall::run_hidden_layers() noexcept {
    LayerStack& s = *stack_;
    const dense::Loops& loops = dense::loops();
    for (std::size_t l = s.layers() - 1; l-- > 0;) {
        const std::size_t n = s.inputs(l);
        const std::size_t neurons = s.neurons(l);
        const std::size_t first_row = s.parameter_start(l);
        const float* chains = chain_gradients_ + s.neuron_start(l);
        loops.chain_gradients(activations_ + s.neuron_start(l), hidden_gradients_ + s.neuron_start(l), neurons,
                              chain_gradients_ + s.neuron_start(l));
        if (!s.pass.gathered) {
            const float* x = layer_inputs(l);
            add_in_place(s, first_row, neurons * (n + 1), [&](float* gradients) {
                loops.add_parameter_gradients(&chains, &x, 1, n, neurons, gradients + first_row);
            });
        }
        // The input leaves' gradients are worked out when the call is built.
        if (l > 0) {
            loops.add_input_gradients(chains, at_pass_->parameters.data() + first_row, n, neurons,
                                      hidden_gradients_ + s.neuron_start(l - 1));
        }
    }
    if (s.pass.gathered && s.layers() > 1) s.pass.contributions.push_back({this, LayerStack::kHiddenLayers});
}

// The listed contributions of a gathering stack's calls, each parameter's in
// the order listed (Note [Gathered gradients]): the last layer's rows one
// contribution at a time, each lower layer many calls at a time.
void FusedCall::add_contributions(LayerStack& s) noexcept {
    const dense::Loops& loops = dense::loops();
    float* gradients = s.pass.gradients.data();
    const std::size_t last = s.layers() - 1;
    const std::size_t n = s.inputs(last);
    for (const LayerStack::Contribution& c : s.pass.contributions) {
        if (c.output == LayerStack::kHiddenLayers) continue;
        const float* chain = c.call->chain_gradients_ + s.neuron_start(last) + c.output;
        const float* x = c.call->layer_inputs(last);
        loops.add_parameter_gradients(&chain, &x, 1, n, 1, gradients + s.parameter_start(last) + c.output * (n + 1));
    }
    for (std::size_t l = 0; l < last; ++l) {
        s.pass.chains.clear();
        s.pass.inputs.clear();
        for (const LayerStack::Contribution& c : s.pass.contributions) {
            if (c.output != LayerStack::kHiddenLayers) continue;
            s.pass.chains.push_back(c.call->chain_gradients_ + s.neuron_start(l));
            s.pass.inputs.push_back(c.call->layer_inputs(l));
        }
        loops.add_parameter_gradients(s.pass.chains.data(), s.pass.inputs.data(), s.pass.chains.size(), s.inputs(l),
                                      s.neurons(l), gradients + s.parameter_start(l));
    }
}

}  // namespace korvel
