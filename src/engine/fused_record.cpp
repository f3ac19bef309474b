// Reading a fused call's record for a drawing (fused_record.h).
#include "fused_record.h"

#include "fused_call.h"

namespace korvel {

bool read_record(const Node& output, FusedRecord& record) {
    if (output.rule != Rule::fused) return false;
    const FusedCall& call = *output.call;
    // A pending call's forward has not run yet, so this must come before the activations are read
    // below; it runs the stack's other pending calls too.
    if (call.pending_) FusedCall::run_pending(*call.stack_);
    const LayerStack& s = *call.stack_;
    record.call = reinterpret_cast<std::uintptr_t>(&call);
    record.place = output.output;
    record.first_parameter = s.parameters().front();
    record.inputs.assign(call.inputs_, call.inputs_ + s.inputs(0));
    record.input_gradients.resize(s.inputs(0));
    // The reverse pass leaves these gradients to be worked out on demand; the buffer is sized
    // first because only a raw pointer is passed.
    call.input_gradients(record.input_gradients.data());
    // The loop appends, so a reused record must start empty.
    record.activations.clear();
    record.chain_gradients.clear();
    record.hidden_gradients.clear();
    for (std::size_t l = 0; l < s.layers(); ++l) {
        // With widths 3, 4, 2, layer 0 takes entries 0 to 3 and layer 1 entries 4 and 5.
        const std::size_t start = s.neuron_start(l);
        const std::size_t end = start + s.neurons(l);
        record.activations.emplace_back(call.activations_ + start, call.activations_ + end);
        record.chain_gradients.emplace_back(call.chain_gradients_ + start, call.chain_gradients_ + end);
        // The last layer has no entry, since its gradients are held by the output nodes
        // themselves.
        if (l + 1 < s.layers()) {
            record.hidden_gradients.emplace_back(call.hidden_gradients_ + start, call.hidden_gradients_ + end);
        }
    }
    return true;
}

}  // namespace korvel
