#include "lib/libuser/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace korvell::user {
namespace {

// Keys are stored in the data pointers themselves.
void* as_data(std::intptr_t key) {
    return reinterpret_cast<void*>(key);
}
std::intptr_t as_key(const void* data) {
    return reinterpret_cast<std::intptr_t>(data);
}

int compare_keys(const void* data, const void* key) {
    const auto a = as_key(data);
    const auto b = as_key(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

struct visit {
    std::intptr_t key;
    int order;
    int depth;
};

std::vector<visit>* visits = nullptr;

void record_visit(rb_node* node, int order, int depth) {
    visits->push_back({as_key(node->data), order, depth});
}

std::vector<std::intptr_t> in_order(rb_tree* tree) {
    std::vector<visit> seen;
    visits = &seen;
    rb_walk(tree, record_visit);
    std::vector<std::intptr_t> keys;
    for (const auto& v : seen)
        if (v.order == 1 || v.order == 3)
            keys.push_back(v.key);
    return keys;
}

// Black height of a subtree, or -1 when a red node has a red child or the heights differ.
int black_height(const rb_tree* tree, const rb_node* node) {
    if (node == tree->sentinel)
        return 1;
    const int left = black_height(tree, node->left);
    const int right = black_height(tree, node->right);
    if (left < 0 || left != right)
        return -1;
    if (node->colour == rb_colour::Red &&
        (node->left->colour == rb_colour::Red || node->right->colour == rb_colour::Red))
        return -1;
    return left + (node->colour == rb_colour::Black ? 1 : 0);
}

TEST(RbTree, WalkVisitsInOrderWithDepths) {
    rb_tree* tree = nullptr;
    for (const std::intptr_t key : {2, 1, 3})
        ASSERT_NE(rb_insert(as_data(key), &tree, compare_keys), nullptr);
    std::vector<visit> seen;
    visits = &seen;
    rb_walk(tree, record_visit);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].key, 2);
    EXPECT_EQ(seen[0].order, 0);
    EXPECT_EQ(seen[1].key, 1);
    EXPECT_EQ(seen[1].order, 3);
    EXPECT_EQ(seen[1].depth, 1);
    EXPECT_EQ(seen[2].key, 2);
    EXPECT_EQ(seen[2].order, 1);
    EXPECT_EQ(seen[2].depth, 0);
    EXPECT_EQ(seen[3].key, 3);
    EXPECT_EQ(seen[3].order, 3);
    EXPECT_EQ(seen[4].order, 2);
    rb_destroy(&tree, nullptr);
    EXPECT_EQ(tree, nullptr);
    EXPECT_TRUE(rb_is_empty(&tree));
}

TEST(RbTree, EqualDataIsStoredOnceAndAbsentKeysAreNotFound) {
    rb_tree* tree = nullptr;
    EXPECT_EQ(rb_find(as_data(1), &tree, compare_keys), nullptr);
    EXPECT_EQ(rb_find(as_data(1), nullptr, compare_keys), nullptr);
    EXPECT_EQ(rb_insert(as_data(1), nullptr, compare_keys), nullptr);
    rb_node* first = rb_insert(as_data(5), &tree, compare_keys);
    EXPECT_EQ(rb_insert(as_data(5), &tree, compare_keys), first);
    EXPECT_EQ(in_order(tree), std::vector<std::intptr_t>{5});
    EXPECT_EQ(rb_delete(as_data(6), &tree, compare_keys), nullptr);
    EXPECT_EQ(rb_delete(as_data(5), &tree, compare_keys), &tree->header);
    EXPECT_TRUE(rb_is_empty(&tree));
    EXPECT_NE(tree, nullptr);  // emptied, not destroyed
    rb_destroy(&tree, nullptr);
}

TEST(RbTree, DeletingANodeWithTwoChildrenMovesThePredecessorIntoIt) {
    rb_tree* tree = nullptr;
    for (const std::intptr_t key : {20, 10, 30, 5, 15})
        rb_insert(as_data(key), &tree, compare_keys);
    rb_node* old_node = rb_find(as_data(10), &tree, compare_keys);
    ASSERT_NE(rb_delete(as_data(10), &tree, compare_keys), nullptr);
    EXPECT_EQ(as_key(old_node->data), 5);
    EXPECT_EQ(in_order(tree), (std::vector<std::intptr_t>{5, 15, 20, 30}));
    EXPECT_GT(black_height(tree, tree->header.right), 0);
    rb_destroy(&tree, nullptr);
}

TEST(RbTree, RandomInsertsAndDeletesKeepTheTreeBalancedAndSorted) {
    rb_tree* tree = nullptr;
    std::mt19937 random(12345);
    std::vector<std::intptr_t> present{1000};
    rb_insert(as_data(1000), &tree, compare_keys);
    for (int round = 0; round < 4000; ++round) {
        const std::intptr_t key = static_cast<std::intptr_t>(random() % 500) + 1;
        const bool found = std::find(present.begin(), present.end(), key) != present.end();
        if (random() % 3 == 0) {
            EXPECT_EQ(rb_delete(as_data(key), &tree, compare_keys) != nullptr, found);
            std::erase(present, key);
        } else {
            ASSERT_NE(rb_insert(as_data(key), &tree, compare_keys), nullptr);
            if (!found)
                present.push_back(key);
        }
        ASSERT_GT(black_height(tree, tree->header.right), 0) << "round " << round;
        ASSERT_EQ(tree->header.right->colour, rb_colour::Black);
    }
    std::sort(present.begin(), present.end());
    EXPECT_EQ(in_order(tree), present);
    int freed = 0;
    static int* freed_count = nullptr;
    freed_count = &freed;
    rb_destroy(&tree, [](void*) { ++*freed_count; });
    EXPECT_EQ(freed, static_cast<int>(present.size()));
}

TEST(RbTree, AMillionAscendingInsertsStayBelowTheDepthLimit) {
    rb_tree* tree = nullptr;
    for (std::intptr_t key = 1; key <= 1'000'000; ++key)
        ASSERT_NE(rb_insert(as_data(key), &tree, compare_keys), nullptr);
    EXPECT_NE(rb_find(as_data(777'777), &tree, compare_keys), nullptr);
    rb_destroy(&tree, nullptr);
}

}  // namespace
}  // namespace korvell::user
