// What Python cannot reach: nodes that no handle holds, and an array input
// whose handle holds no array.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/node.h"
#include "nn/mlp.h"

namespace korvel {
namespace {

TEST(UnheldNode, OperationsRefuseWithoutMakingANode) {
    Node unheld(2.0f);
    NodePtr held = Node::make(3.0f);
    EXPECT_THROW(unheld + *held, std::bad_weak_ptr);
    EXPECT_THROW(*held * unheld, std::bad_weak_ptr);
    EXPECT_THROW(unheld.relu(), std::bad_weak_ptr);
    EXPECT_EQ(held.use_count(), 1);  // nothing kept a handle to it
}

TEST(UnheldNode, BackwardRefusesAndChangesNoGradient) {
    Node unheld(2.0f);
    EXPECT_THROW(unheld.backward(), std::bad_weak_ptr);
    EXPECT_EQ(unheld.grad, 0.0f);
}

TEST(ArrayInput, MissingArrayIsRefusedFirst) {
    const MLP mlp(2, {1});
    const FloatArray missing{false, 0, nullptr, nullptr, nullptr};
    try {
        mlp(missing);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Input array is null");
    }
}

TEST(Release, NativeChainOfAMillionLayersIsFreed) {
    // A weak handle to the first node tells when the whole chain is gone.
    NodePtr first = Node::make(1.0f);
    std::weak_ptr<Node> watch = first;
    NodePtr x = first;
    first.reset();
    for (int i = 0; i < 1000000; ++i) x = (*x * 1.0f)->relu();
    x->backward();
    x.reset();
    EXPECT_TRUE(watch.expired());
}

// A node and a short list share a slot (Note [Node pool]); a slot must not be
// handed out again while either part is still in use.
TEST(Pool, NodeOutlivesTheListItsSlotWasTakenFor) {
    NodePtr leaf;
    {
        NodeList list;
        list.reserve(2);  // takes a slot and keeps its node part for the next node
        leaf = Node::make(1.0f);
    }
    std::vector<NodePtr> later;
    for (int i = 0; i < 64; ++i) later.push_back(*leaf * static_cast<float>(i));
    EXPECT_EQ(leaf->data, 1.0f);
    EXPECT_EQ(leaf.use_count(), 65);  // its own handle and one in each product's inputs
    for (int i = 0; i < 64; ++i) EXPECT_EQ(later[i]->data, static_cast<float>(i));
}

}  // namespace
}  // namespace korvel
