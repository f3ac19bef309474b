// Making a fused call, building its nodes on demand, and letting it go
// (Note [Fused calls]).
#include "fused_call.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "dense_loops.h"
#include "rules.h"

namespace korvel {

FusedCall::FusedCall(std::shared_ptr<LayerStack> stack, std::shared_ptr<const StackValues> at_call)
    : stack_(std::move(stack)), at_call_(std::move(at_call)) {}

FusedCall* FusedCall::make(const std::shared_ptr<LayerStack>& stack,
                           const std::shared_ptr<const StackValues>& at_call) {
    const LayerStack& s = *stack;
    const std::size_t last = s.layers() - 1;
    const std::size_t outputs = s.neurons(last);
    const std::size_t outputs_run = last == 0 ? outputs : 0;
    const std::size_t floats = s.inputs(0) + 2 * s.total_neurons() + s.neuron_start(last);
    static_assert(alignof(FusedCall) >= alignof(Node*) && alignof(Node*) >= alignof(std::size_t) &&
                      alignof(std::size_t) >= alignof(float),
                  "arrays follow the record");
    const std::size_t bytes =
        sizeof(FusedCall) + outputs * sizeof(Node*) + outputs_run * sizeof(std::size_t) + floats * sizeof(float);
    void* memory = ::operator new(bytes);
    FusedCall* call = new (memory) FusedCall(stack, at_call);
    auto* arrays = reinterpret_cast<char*>(call + 1);
    call->outputs_ = reinterpret_cast<Node**>(arrays);
    arrays += outputs * sizeof(Node*);
    call->outputs_run_ = outputs_run > 0 ? reinterpret_cast<std::size_t*>(arrays) : nullptr;
    arrays += outputs_run * sizeof(std::size_t);
    call->inputs_ = reinterpret_cast<float*>(arrays);
    call->activations_ = call->inputs_ + s.inputs(0);
    call->chain_gradients_ = call->activations_ + s.total_neurons();
    call->hidden_gradients_ = call->chain_gradients_ + s.total_neurons();
    std::fill(call->outputs_, call->outputs_ + outputs, nullptr);
    call->clear_compact_gradients();
    return call;
}

void FusedCall::release(std::size_t holds) noexcept {
    holders_ -= holds;
    if (holders_ > 0) return;
    if (pending_) unlist_pending();
    this->~FusedCall();
    ::operator delete(this);
}

void FusedCall::list_pending() noexcept {
    LayerStack& s = *stack_;
    previous_pending_ = s.last_pending;
    (s.last_pending != nullptr ? s.last_pending->next_pending_ : s.first_pending) = this;
    s.last_pending = this;
    pending_ = true;
}

void FusedCall::unlist_pending() noexcept {
    LayerStack& s = *stack_;
    (previous_pending_ != nullptr ? previous_pending_->next_pending_ : s.first_pending) = next_pending_;
    (next_pending_ != nullptr ? next_pending_->previous_pending_ : s.last_pending) = previous_pending_;
    previous_pending_ = nullptr;
    next_pending_ = nullptr;
    pending_ = false;
}

const float* FusedCall::layer_inputs(std::size_t l) const noexcept {
    return l == 0 ? inputs_ : activations_ + stack_->neuron_start(l - 1);
}

NodeList FusedCall::evaluate(const std::shared_ptr<LayerStack>& stack, const char* first, std::ptrdiff_t stride) {
    LayerStack& s = *stack;
    const std::shared_ptr<const StackValues>& values = stack->values();
    // The calls pending together share the values they were made with.
    if (s.first_pending != nullptr && s.first_pending->at_call_ != values) run_pending(s);
    FusedCall* const call = make(stack, values);
    for (std::size_t j = 0; j < s.inputs(0); ++j) {
        std::memcpy(&call->inputs_[j], first + static_cast<std::ptrdiff_t>(j) * stride, sizeof(float));
    }
    const std::size_t last = s.layers() - 1;
    // The record is held by its maker until every output holds it.
    try {
        NodeList outputs;
        outputs.reserve(s.neurons(last));
        for (std::size_t k = 0; k < s.neurons(last); ++k) {
            outputs.push_back(Node::fused_output(call, k));
            call->outputs_[k] = outputs.back().get();
            call->hold();
        }
        call->list_pending();
        call->release();
        return outputs;
    } catch (...) {
        call->release();
        throw;
    }
}

// Every layer of a group of calls, then the next group: the group's
// inputs and activations stay in the cache from layer to layer while the
// tiles of the loops read each weight once per tile (Note [Call tiles]).
void FusedCall::run_pending(LayerStack& s) noexcept {
    constexpr std::size_t kGroup = 24;
    const dense::Loops& loops = dense::loops();
    const std::size_t last = s.layers() - 1;
    while (s.first_pending != nullptr) {
        const StackValues& values = *s.first_pending->at_call_;
        FusedCall* group[kGroup];
        std::size_t count = 0;
        for (; count < kGroup && s.first_pending != nullptr; ++count) {
            group[count] = s.first_pending;
            s.first_pending->unlist_pending();
        }
        const float* xs[kGroup];
        float* outs[kGroup];
        for (std::size_t l = 0; l < s.layers(); ++l) {
            for (std::size_t c = 0; c < count; ++c) {
                xs[c] = group[c]->layer_inputs(l);
                outs[c] = group[c]->activations_ + s.neuron_start(l);
            }
            loops.forward_calls(values.by_input.data() + s.by_input_start(l), values.biases.data() + s.neuron_start(l),
                                xs, count, s.inputs(l), s.neurons(l), outs);
        }
        for (std::size_t c = 0; c < count; ++c) {
            const float* out = group[c]->activations_ + s.neuron_start(last);
            for (std::size_t k = 0; k < s.neurons(last); ++k) {
                Node* const output = group[c]->outputs_[k];
                if (output == nullptr) continue;
                output->data = out[k];
                output->mark_known();
            }
        }
    }
}

void FusedCall::detach(std::size_t output) noexcept {
    outputs_[output] = nullptr;
    release();
}

std::size_t FusedCall::chain_nodes() const noexcept { return 2 * stack_->inputs(stack_->layers() - 1); }

std::size_t FusedCall::hidden_layer_nodes() const noexcept {
    const LayerStack& s = *stack_;
    std::size_t nodes = 0;
    for (std::size_t l = 0; l + 1 < s.layers(); ++l) nodes += s.neurons(l) * (2 * s.inputs(l) + 1);
    return nodes;
}

void FusedCall::clear_compact_gradients() noexcept {
    const LayerStack& s = *stack_;
    // The chain gradients and, right after them, the hidden ones.
    std::fill(chain_gradients_, chain_gradients_ + s.total_neurons() + s.neuron_start(s.layers() - 1), 0.0f);
}

void FusedCall::zero_grad() noexcept {
    const LayerStack& s = *stack_;
    clear_compact_gradients();
    outputs_run_count_ = 0;
    took_part_ = false;
    at_pass_.reset();
    for (const NodePtr& parameter : s.parameters()) parameter->grad = 0.0f;
}

// The gradients the input leaves got from the pass: each first-layer neuron
// whose rules ran adds its chain's gradient times its weight, read as it was
// during the pass, in the order the rules ran (Note [Fused order]). Below a
// hidden layer that is every neuron, from the last to the first; in a stack
// of one layer, the outputs the pass reached, as it reached them.
void FusedCall::input_gradients(float* gradients) const noexcept {
    const LayerStack& s = *stack_;
    const dense::Loops& loops = dense::loops();
    const std::size_t n = s.inputs(0);
    std::fill(gradients, gradients + n, 0.0f);
    if (!took_part_) return;
    const float* rows = at_pass_->parameters.data() + s.parameter_start(0);
    if (s.layers() > 1) {
        loops.add_input_gradients(chain_gradients_, rows, n, s.neurons(0), gradients);
        return;
    }
    for (std::size_t r = 0; r < outputs_run_count_; ++r) {
        const std::size_t k = outputs_run_[r];
        loops.add_input_gradients(chain_gradients_ + k, rows + k * (n + 1), n, 1, gradients);
    }
}

// Neuron `k` of layer `l` as the node-by-node path builds it on the nodes
// `below`: ((bias + w0 * x0) + w1 * x1) + ..., with the values of the call;
// every node of the chain carries the neuron's chain gradient.
NodePtr FusedCall::build_chain(std::size_t l, std::size_t k, const NodeList& below) const {
    const LayerStack& s = *stack_;
    const std::size_t n = s.inputs(l);
    const std::size_t row = s.parameter_start(l) + k * (n + 1);
    const float* weights = at_call_->parameters.data() + row;
    const float* x = layer_inputs(l);
    const float g = chain_gradients_[s.neuron_start(l) + k];
    const NodeList& parameters = s.parameters();
    float value = weights[n];
    NodePtr sum = parameters[row + n];
    for (std::size_t i = 0; i < n; ++i) {
        const float product_value = rules::mul(weights[i], x[i]);
        NodePtr product = Node::result(product_value, Label::mul, Rule::mul, parameters[row + i], below[i]);
        product->grad = g;
        value = rules::add(value, product_value);
        sum = Node::result(value, Label::add, Rule::add, std::move(sum), std::move(product));
        sum->grad = g;
    }
    return sum;
}

void FusedCall::materialise() {
    if (pending_) run_pending(*stack_);
    // Everything is built into handles of this function first, so that a
    // failure frees what was built and touches nothing else.
    const LayerStack& s = *stack_;
    const std::size_t last = s.layers() - 1;
    NodeList below;
    below.reserve(s.inputs(0));
    std::unique_ptr<float[]> gradients(new float[s.inputs(0)]);
    input_gradients(gradients.get());
    for (std::size_t j = 0; j < s.inputs(0); ++j) {
        below.push_back(Node::leaf(inputs_[j]));
        below.back()->grad = gradients[j];
    }
    for (std::size_t l = 0; l < last; ++l) {
        NodeList layer;
        layer.reserve(s.neurons(l));
        for (std::size_t k = 0; k < s.neurons(l); ++k) {
            NodePtr sum = build_chain(l, k, below);
            const float value = rules::relu(sum->data);
            layer.push_back(Node::result(value, Label::relu, Rule::relu, std::move(sum), NodePtr()));
            layer.back()->grad = hidden_gradients_[s.neuron_start(l) + k];
        }
        below = std::move(layer);
    }
    NodeList sums(s.neurons(last));
    for (std::size_t k = 0; k < s.neurons(last); ++k) {
        if (outputs_[k] != nullptr) sums[k] = build_chain(last, k, below);
    }
    // Nothing from here on throws. Each output takes its sum and lets go of
    // the call, which goes with the last of them.
    std::size_t let_go = 0;
    for (std::size_t k = 0; k < s.neurons(last); ++k) {
        Node* const output = outputs_[k];
        if (output == nullptr) continue;
        output->rule = Rule::relu;
        output->first = sums[k].release();
        output->second = nullptr;
        outputs_[k] = nullptr;
        ++let_go;
    }
    release(let_go);
}

}  // namespace korvel
