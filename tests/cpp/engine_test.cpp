// What Python cannot reach: nodes that no handle holds, an array input whose
// handle holds no array, and the node pool's bookkeeping.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/node.h"
#include "engine/pool.h"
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

// Node and list parts made and given back in a random order, nodes sometimes
// right after a list and sometimes not: no part handed out may overlap one
// still in use, and each part keeps what was written into it until it is
// given back.
TEST(Pool, LivePartsNeverOverlapOrChange) {
    struct Part {
        unsigned char* bytes;
        std::size_t size;
        bool is_list;
        unsigned char mark;
    };
    std::map<std::uintptr_t, Part> live;  // by start address
    std::mt19937 random(12345);
    auto give_back = [&](std::map<std::uintptr_t, Part>::iterator it) {
        const Part& part = it->second;
        for (std::size_t i = 0; i < part.size; ++i) ASSERT_EQ(part.bytes[i], part.mark);
        part.is_list ? pool::deallocate_list(part.bytes) : pool::deallocate_node(part.bytes);
        live.erase(it);
    };
    for (int step = 0; step < 200000; ++step) {
        const unsigned choice = random() % 8;
        if (choice < 3 && !live.empty()) {
            std::uniform_int_distribution<std::uintptr_t> address(live.begin()->first, live.rbegin()->first);
            give_back(live.lower_bound(address(random)));
            continue;
        }
        const bool is_list = choice % 2 == 0;
        const std::size_t size = is_list ? pool::kListBytes : pool::kNodeBytes;
        auto* bytes = static_cast<unsigned char*>(is_list ? pool::allocate_list() : pool::allocate_node());
        const auto start = reinterpret_cast<std::uintptr_t>(bytes);
        auto next = live.lower_bound(start);
        ASSERT_TRUE(next == live.end() || start + size <= next->first);
        if (next != live.begin()) {
            const Part& before = std::prev(next)->second;
            ASSERT_LE(reinterpret_cast<std::uintptr_t>(before.bytes) + before.size, start);
        }
        const auto mark = static_cast<unsigned char>(step);
        std::memset(bytes, mark, size);
        live.emplace(start, Part{bytes, size, is_list, mark});
    }
    while (!live.empty()) give_back(live.begin());
}

}  // namespace
}  // namespace korvel
