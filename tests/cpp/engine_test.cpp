// What Python cannot reach: handle counts, an array input whose handle holds
// no array, the node pool's bookkeeping, and the nodes of the functions and
// losses coming back to it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/node_pool.h"
#include "engine/operations.h"
#include "nn/losses.h"
#include "nn/mlp.h"

namespace korvel {
namespace {

// Every node a test makes is gone again when its handles are.
class Engine : public ::testing::Test {
protected:
    void SetUp() override { live_before_ = pool::live_slots(); }
    void TearDown() override { EXPECT_EQ(pool::live_slots(), live_before_); }

private:
    std::size_t live_before_ = 0;
};

TEST_F(Engine, HandlesCountCopiesAndInputs) {
    NodePtr a = Node::leaf(2.0f);
    EXPECT_EQ(a.use_count(), 1u);
    NodePtr copy = a;
    EXPECT_EQ(a.use_count(), 2u);
    NodePtr sum = ops::add(a, a);  // the same input twice holds two handles
    EXPECT_EQ(a.use_count(), 4u);
    copy.reset();
    sum.reset();
    EXPECT_EQ(a.use_count(), 1u);
}

TEST_F(Engine, CountThatWouldOverflowThrowsAndKeepsTheNode) {
    NodePtr a = Node::leaf(1.0f);
    a->handles = std::numeric_limits<std::uint32_t>::max();
    EXPECT_THROW(ops::neg(a), std::overflow_error);
    EXPECT_THROW(NodePtr{a}, std::overflow_error);
    EXPECT_EQ(a->handles, std::numeric_limits<std::uint32_t>::max());
    a->handles = 1;
}

TEST_F(Engine, ClearPrevFreesWhatOnlyTheInputsHeld) {
    NodePtr x = Node::leaf(3.0f);
    NodePtr y = ops::mul(ops::add(x, 1.0f), ops::neg(x));
    const std::size_t live = pool::live_slots();
    y->clear_prev();
    EXPECT_EQ(pool::live_slots(), live - 3);  // the sum, its leaf and the negation
    EXPECT_EQ(x.use_count(), 1u);
    EXPECT_EQ(y->op(), "*");
    EXPECT_TRUE(y->inputs().empty());
    y->backward();
    EXPECT_EQ(x->grad, 0.0f);
}

TEST_F(Engine, NativeChainOfAMillionLayersIsFreed) {
    const std::size_t live = pool::live_slots();
    NodePtr x = Node::leaf(1.0f);
    for (int i = 0; i < 1000000; ++i) x = ops::relu(ops::mul(std::move(x), 1.0f));
    x->backward();
    EXPECT_EQ(pool::live_slots(), live + 3000001);
    x.reset();
    EXPECT_EQ(pool::live_slots(), live);
}

// exp, log, tanh and sigmoid hold one input each: a chain of them is walked
// and freed like any other, and clearing one frees its input.
TEST_F(Engine, ChainOfTheFunctionsIsWalkedAndFreed) {
    const std::size_t live = pool::live_slots();
    NodePtr x = Node::leaf(0.5f);
    NodePtr (*const functions[])(NodePtr) = {ops::exp, ops::log, ops::tanh, ops::sigmoid};
    for (int i = 0; i < 1000000; ++i) x = functions[i % 4](std::move(x));
    EXPECT_EQ(x->op(), "sigmoid");
    x->backward();
    EXPECT_EQ(pool::live_slots(), live + 1000001);
    NodePtr y = ops::tanh(x);
    y->clear_prev();
    EXPECT_EQ(y->op(), "tanh");
    EXPECT_TRUE(y->inputs().empty());
    x.reset();
    EXPECT_EQ(pool::live_slots(), live + 1);
}

// Every node a loss makes, its shared leaf -M included, goes with the loss.
TEST_F(Engine, LossesFreeEveryNodeTheyMake) {
    NodeList logits;
    for (int i = 0; i < 10; ++i) logits.push_back(Node::leaf(0.1f * static_cast<float>(i)));
    std::vector<Node*> given;
    for (const NodePtr& x : logits) given.push_back(x.get());
    const std::size_t live = pool::live_slots();
    {
        NodePtr loss = losses::cross_entropy(given.data(), given.size(), 3);
        EXPECT_EQ(pool::live_slots(), live + 33);
        loss->backward();
        NodeList probabilities = losses::softmax(given.data(), given.size());
        std::vector<losses::Target> targets(given.size(), losses::Target{nullptr, 0.5});
        targets[2].node = given[0];
        NodePtr squared = losses::mse(given.data(), targets.data(), given.size());
        squared->backward();
    }
    EXPECT_EQ(pool::live_slots(), live);
    for (const NodePtr& x : logits) EXPECT_EQ(x.use_count(), 1u);
}

// A tree whose every node has two inputs that die with it: release sets one
// aside at each level.
TEST_F(Engine, WideGraphWithSharedInputsIsFreed) {
    NodeList level;
    for (int i = 0; i < 1 << 16; ++i) level.push_back(Node::leaf(static_cast<float>(i)));
    NodePtr shared = level[7];
    while (level.size() > 1) {
        NodeList next;
        for (std::size_t i = 0; i + 1 < level.size(); i += 2) next.push_back(ops::add(level[i], ops::mul(level[i + 1], shared)));
        level = std::move(next);
    }
    level.front()->backward();
    level.clear();
    EXPECT_EQ(shared.use_count(), 1u);
}

TEST_F(Engine, ArrayInputWithoutAnArrayIsRefusedFirst) {
    const MLP mlp(2, {1});
    const FloatArray missing{false, 0, nullptr, nullptr, nullptr};
    try {
        mlp(missing);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Input array is null");
    }
}

#if KORVEL_NODE_POOL

// Slots made and given back in a random order: no slot handed out may be
// one still in use, and each keeps what was written into it until it is
// given back.
TEST_F(Engine, PoolSlotsNeverOverlapOrChange) {
    std::map<std::uintptr_t, unsigned char> live;  // slot address, mark
    std::mt19937 random(12345);
    auto give_back = [&](std::map<std::uintptr_t, unsigned char>::iterator it) {
        auto* bytes = reinterpret_cast<unsigned char*>(it->first);
        for (std::size_t i = 0; i < pool::kSlotBytes; ++i) ASSERT_EQ(bytes[i], it->second);
        pool::deallocate(bytes);
        live.erase(it);
    };
    for (int step = 0; step < 400000; ++step) {
        // Grows in waves past a block's worth of slots and shrinks again.
        const bool growing = (step / 100000) % 2 == 0;
        if (!live.empty() && random() % 8 < (growing ? 3u : 5u)) {
            std::uniform_int_distribution<std::uintptr_t> address(live.begin()->first, live.rbegin()->first);
            give_back(live.lower_bound(address(random)));
            continue;
        }
        auto* bytes = static_cast<unsigned char*>(pool::allocate());
        const auto start = reinterpret_cast<std::uintptr_t>(bytes);
        ASSERT_EQ(start % pool::kSlotBytes, 0u);
        ASSERT_EQ(live.count(start), 0u);
        const auto mark = static_cast<unsigned char>(step);
        std::memset(bytes, mark, pool::kSlotBytes);
        live.emplace(start, mark);
    }
    while (!live.empty()) give_back(live.begin());
}

// After the graph before it is gone, a graph takes the same slots in the
// same order: creation order is address order again.
TEST_F(Engine, PoolHandsOutTheLowestFreeSlotFirst) {
    auto build = [] {
        NodeList nodes;
        NodePtr x = Node::leaf(0.0f);
        for (int i = 0; i < 1000; ++i) {
            x = ops::add(std::move(x), 1.0f);
            nodes.push_back(x);
        }
        return nodes;
    };
    std::vector<Node*> first;
    for (const NodePtr& node : build()) first.push_back(node.get());
    for (std::size_t i = 1; i < first.size(); ++i) ASSERT_LT(first[i - 1], first[i]);
    const NodeList second = build();
    for (std::size_t i = 0; i < second.size(); ++i) ASSERT_EQ(second[i].get(), first[i]);
}

// Blocks beyond the reserve go back to the system as soon as they are empty.
TEST_F(Engine, PoolGivesEmptyBlocksBackBeyondItsReserve) {
    const std::size_t nodes = (pool::kReserveBlocks + 4) * (pool::kBlockBytes / pool::kSlotBytes);
    NodePtr x = Node::leaf(0.0f);
    for (std::size_t i = 0; i < nodes; ++i) x = ops::neg(std::move(x));
    EXPECT_GT(pool::blocks_held(), pool::kReserveBlocks + 4);
    x.reset();
    // Nothing else lives, so every block left is an empty one in reserve.
    EXPECT_EQ(pool::live_slots(), 0u);
    EXPECT_EQ(pool::blocks_held(), pool::kReserveBlocks);
    // And the pool goes on working from what it kept.
    NodePtr y = ops::add(Node::leaf(1.0f), 2.0f);
    EXPECT_EQ(y->data, 3.0f);
}

#endif

}  // namespace
}  // namespace korvel
