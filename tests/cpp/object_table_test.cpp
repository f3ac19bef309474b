// The object table's probing, erasing and sizing, with entries set and
// erased in orders that Python cannot choose: which addresses share a run
// depends on where the pool put the nodes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "engine/node_ptr.h"
#include "engine/object_table.h"

namespace korvel {
namespace {

using object_table::table;

// The table's own word for whether it holds no more than it must.
bool sized_to_its_count() {
    return 2 * table.count <= table.capacity &&
           (table.capacity == object_table::kMinCapacity || 8 * table.count >= table.capacity);
}

// Entries set, replaced and erased at random in waves that grow the table to
// thousands of entries and empty it again, beside a std::map of what it
// should hold. Every node, with an entry or not, is looked up again at each
// wave's turn, so that an erase that breaks a run is seen.
TEST(ObjectTable, HoldsWhatWasSetThroughGrowingAndShrinking) {
    ASSERT_EQ(table.count, 0u);
    NodeList nodes;
    for (int i = 0; i < 20000; ++i) nodes.push_back(Node::leaf(static_cast<float>(i)));
    std::vector<int> objects(nodes.size() * 2);
    std::map<Node*, void*> expected;
    std::mt19937 random(2024);
    auto check_every_node = [&] {
        for (const NodePtr& node : nodes) {
            const auto it = expected.find(node.get());
            ASSERT_EQ(node->has_object, it != expected.end());
            ASSERT_EQ(object_table::object_of(node.get()), it != expected.end() ? it->second : nullptr);
        }
    };
    for (int wave = 0; wave < 6; ++wave) {
        const bool growing = wave % 2 == 0;
        for (int step = 0; step < 40000; ++step) {
            Node* const node = nodes[random() % nodes.size()].get();
            if (random() % 8 < (growing ? 3u : 7u)) {
                object_table::erase(node);
                expected.erase(node);
            } else {
                void* const object = &objects[random() % objects.size()];
                ASSERT_TRUE(object_table::reserve());
                object_table::set(node, object);
                expected[node] = object;
            }
            ASSERT_EQ(table.count, expected.size());
            ASSERT_TRUE(sized_to_its_count()) << table.count << " in " << table.capacity;
        }
        check_every_node();
    }
    for (const NodePtr& node : nodes) object_table::erase(node.get());
    EXPECT_EQ(table.count, 0u);
    EXPECT_EQ(table.capacity, object_table::kMinCapacity);
}

// A node starts without an object even where the node before it in the same
// memory had one.
TEST(ObjectTable, NewNodeStartsWithoutAnObject) {
    NodePtr first = Node::leaf(1.0f);
    Node* const where = first.get();
    first->has_object = true;
    first.reset();
    NodePtr second = Node::leaf(2.0f);
#if KORVEL_NODE_POOL
    ASSERT_EQ(second.get(), where);  // the lowest free slot goes first
#else
    (void)where;
#endif
    EXPECT_FALSE(second->has_object);
    EXPECT_EQ(object_table::object_of(second.get()), nullptr);
}

}  // namespace
}  // namespace korvel
