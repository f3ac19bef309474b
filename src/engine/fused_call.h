#pragma once

// Note [Fused calls]: called on an array of numbers, a stack of rectified
// layers would build one node per product, sum and rectifier (some 650 per
// point for a small network), each made, linked, walked and freed, while a
// program only ever looks at the outputs. A fused call records the call
// instead: the input values, every layer's activations, the stack's
// parameter nodes and their values at the call. Only the outputs are nodes
// (Rule::fused, holding their call and their place in it). The activations
// are computed when a value is first needed, for all the stack's pending
// calls at once (Note [Values when read], pending.h). What a program can
// observe stays what the node-by-node path makes:
//
// - Values. Each neuron's sum runs in the node-by-node order, the bias, then
//   + w0 x0, then + w1 x1, ..., each product and sum rounded on its own
//   (dense_loops.h); only the neurons run side by side.
// - Built on demand. When a program asks an output for its inputs, or a
//   reverse pass meets a call that already took part in one, the call builds
//   the very nodes the node-by-node path would have built (materialise): the
//   values of the call, the real parameter nodes as leaves, fresh input
//   leaves, and every gradient those nodes would hold by then, which the
//   call keeps compactly: per neuron the gradient its chain carries, the
//   hidden activations' gradients, and the values the parameters had during
//   the pass, from which the input leaves' gradients follow (in a stack of
//   one layer, with the order its outputs' rules ran in). Its outputs then
//   become ordinary nodes and the record goes.
// - The reverse pass (fused_pass.cpp) adds into every gradient in the order
//   of the node-by-node pass (Note [Fused order]).
// - clear_prev on an output lets go of the call for that output alone; the
//   record lives while any output still holds it.
//
// The parameter nodes of a stack never change (an MLP's layers are fixed),
// only their values, and only through the owner's steps and setters, which
// hand the stack the new values (Note [Stepped values], layer_stack.cpp) or
// have it forget the values it kept (LayerStack::forget_values).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "layer_stack.h"
#include "node_ptr.h"

namespace korvel {

struct FusedRecord;

class FusedCall {
public:
    // Records a call of `stack`, with its parameters' present values, on the
    // inputs read from `first`, one 32-bit float every `stride` bytes, and
    // returns one fresh output node per neuron of the last layer, pending:
    // the forward runs in run_pending(). Pending calls made with other
    // values run first.
    static NodeList evaluate(const std::shared_ptr<LayerStack>& stack, const char* first, std::ptrdiff_t stride);

    // Runs the forward of every pending call of `stack`, layer by layer for
    // a group of calls at a time, in tiles of calls (Note [Call tiles],
    // dense_loops_body.h), and gives their outputs their values.
    static void run_pending(LayerStack& stack) noexcept;
    LayerStack& stack() const noexcept { return *stack_; }

    // Builds the call's nodes and turns its outputs into ordinary nodes; a
    // failure (std::bad_alloc) leaves everything as it was.
    void materialise();

    // The nodes with a rule that materialise() builds below one output (its
    // neuron's products and sums), and below all of them (every hidden
    // layer's chains and rectifiers): what a pass's steps are counted by
    // before anything is built (backward_steps.h).
    std::size_t chain_nodes() const noexcept;
    std::size_t hidden_layer_nodes() const noexcept;

    // Output `output` lets go of its call: cleared, or freed.
    void detach(std::size_t output) noexcept;

    // Sets to 0 every gradient the call holds compactly and the gradients
    // of its stack's parameters, which leaves the call as a reverse pass
    // first finds it (zero_grad.h).
    void zero_grad() noexcept;

    // The reverse pass's side (fused_pass.cpp). The walk calls enter() as it
    // first meets an output, before reading its inputs: a call that already
    // took part in a pass is materialised there (it may throw). Between the
    // walk and the first rule, begin_pass() prepares the calls and stacks met
    // (it may throw, and then changes nothing). run_rule() is an output's
    // rule. end_pass() closes the pass once every rule has run;
    // abandon_pass() forgets a pass that failed before its first rule.
    static void start_pass() noexcept;
    static void enter(Node& output);
    static void begin_pass();
    static void run_rule(const Node& output) noexcept;
    static void end_pass() noexcept;
    static void abandon_pass() noexcept;

    // A drawing reads the record as it is (fused_record.h).
    friend bool read_record(const Node& output, FusedRecord& record);

    FusedCall(const FusedCall&) = delete;
    FusedCall& operator=(const FusedCall&) = delete;

private:
    FusedCall(std::shared_ptr<LayerStack> stack, std::shared_ptr<const StackValues> at_call);
    ~FusedCall() = default;

    // One allocation holds the record and its arrays.
    static FusedCall* make(const std::shared_ptr<LayerStack>& stack, const std::shared_ptr<const StackValues>& at_call);
    void hold() noexcept { ++holders_; }
    // Takes `holds` holds away; the last one frees the call.
    void release(std::size_t holds = 1) noexcept;
    // Joins, or leaves, the end of its stack's pending calls.
    void list_pending() noexcept;
    void unlist_pending() noexcept;

    // The chain and hidden gradients all 0, as a new call has them.
    void clear_compact_gradients() noexcept;
    // Layer `l`'s inputs: the call's inputs, or the layer below's activations.
    const float* layer_inputs(std::size_t l) const noexcept;
    void run_output(const Node& output) noexcept;
    void run_hidden_layers() noexcept;
    static void add_contributions(LayerStack& stack) noexcept;
    void input_gradients(float* gradients) const noexcept;
    NodePtr build_chain(std::size_t l, std::size_t k, const NodeList& below) const;

    std::shared_ptr<LayerStack> stack_;
    std::shared_ptr<const StackValues> at_call_;
    // The parameters' values during the pass the call took part in.
    std::shared_ptr<const StackValues> at_pass_;
    // The outputs still holding the call, and anyone making or building it.
    std::size_t holders_ = 1;
    bool took_part_ = false;
    // Listed among its stack's pending calls, its forward not run yet; a
    // call freed while pending leaves the list.
    bool pending_ = false;
    FusedCall* previous_pending_ = nullptr;
    FusedCall* next_pending_ = nullptr;
    // The pass under way: its stamp when the walk has met the call, the
    // output met first, the next call met.
    std::uint64_t stamp_ = 0;
    std::size_t first_entered_ = 0;
    FusedCall* next_in_pass_ = nullptr;

    Node** outputs_;  // null once detached
    // In a stack of one layer, whose inputs receive from its outputs (Note
    // [Fused order]): the outputs whose rules ran in the pass, in the order
    // they ran. Null in a deeper stack.
    std::size_t* outputs_run_;
    std::size_t outputs_run_count_ = 0;
    float* inputs_;
    float* activations_;  // every layer's, neuron_start(l) on
    float* chain_gradients_;  // per neuron, every layer
    float* hidden_gradients_;  // per neuron of every layer but the last
};

}  // namespace korvel
