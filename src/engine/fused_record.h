#pragma once

// What a fused call recorded, read without building its nodes: a drawing
// of the graph shows each neuron of a call from these numbers alone, where
// building the call would make some 650 nodes for a small network.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "node_ptr.h"

namespace korvel {

struct FusedRecord {
    // Tells the calls apart while the call lives; the same for every output
    // of one call.
    std::uintptr_t call = 0;
    // The output's place among the call's outputs.
    std::size_t place = 0;
    // The stack's first parameter node: which network made the call.
    NodePtr first_parameter;
    // The input values and the gradients the input leaves would hold.
    std::vector<float> inputs;
    std::vector<float> input_gradients;
    // Per layer: every neuron's activation, the gradient its chain carries,
    // and, below the last layer, the gradient its activation received.
    std::vector<std::vector<float>> activations;
    std::vector<std::vector<float>> chain_gradients;
    std::vector<std::vector<float>> hidden_gradients;
};

// The record of the fused call that `output` is an output of; false, and
// nothing read, for any other node (an ordinary node, or an output whose
// call was built or let go).
bool read_record(const Node& output, FusedRecord& record);

}  // namespace korvel
