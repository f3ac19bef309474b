// What Python cannot reach: nodes that no handle holds, and an array input
// whose handle holds no array.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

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

}  // namespace
}  // namespace korvel
