#include "lib/libuser/radix.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <vector>

namespace korvell::user {
namespace {

using key4 = std::array<std::uint8_t, 4>;

key4 prefix_mask(int length) {
    key4 mask{};
    for (int bit = 0; bit < length; ++bit)
        mask[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    return mask;
}

class RadixTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(rn_init(&tree_, 4), 0); }
    void TearDown() override {
        radix_walk_clear(tree_, [](std::uintptr_t) {});
        radix_free(&tree_);
        EXPECT_EQ(tree_, nullptr);
    }

    radix_node* add(key4 key, int length, std::uintptr_t data) {
        const key4 mask = prefix_mask(length);
        radix_node* leaf = radix_add(tree_, key.data(), length == 32 ? nullptr : mask.data());
        if (leaf != nullptr)
            leaf->data = data;
        return leaf;
    }

    std::vector<std::uintptr_t> matches(key4 key) {
        std::vector<std::uintptr_t> found;
        radix_node* node = nullptr;
        radix_mask* mask = nullptr;
        for (std::uintptr_t d = radix_lookup_first(tree_, key.data(), &node, &mask); d != 0;
             d = radix_lookup_next(tree_, key.data(), &node, &mask))
            found.push_back(d);
        EXPECT_EQ(node, nullptr);
        EXPECT_EQ(mask, nullptr);
        return found;
    }

    radix_head* tree_ = nullptr;
};

TEST_F(RadixTest, LookupYieldsMatchesFromTheMostSpecific) {
    add({10, 0, 0, 0}, 8, 8);
    add({10, 1, 0, 0}, 16, 16);
    add({10, 1, 2, 3}, 32, 32);
    EXPECT_EQ(matches({10, 1, 2, 3}), (std::vector<std::uintptr_t>{32, 16, 8}));
    EXPECT_EQ(matches({10, 2, 0, 1}), (std::vector<std::uintptr_t>{8}));
    EXPECT_EQ(matches({11, 0, 0, 1}), (std::vector<std::uintptr_t>{}));
    add({0, 0, 0, 0}, 0, 1);
    EXPECT_EQ(matches({10, 1, 2, 3}), (std::vector<std::uintptr_t>{32, 16, 8, 1}));
    EXPECT_EQ(matches({192, 0, 2, 1}), (std::vector<std::uintptr_t>{1}));
    EXPECT_EQ(tree_->entries, 4u);
}

TEST_F(RadixTest, ExistingEntriesAreReturnedAndBadMasksRejected) {
    radix_node* first = add({10, 0, 0, 0}, 8, 5);
    const key4 key{10, 0, 0, 0};
    const key4 mask = prefix_mask(8);
    EXPECT_EQ(radix_add(tree_, key.data(), mask.data()), first);
    EXPECT_EQ(first->data, 5u);
    const key4 gap{255, 0, 255, 0};
    EXPECT_EQ(radix_add(tree_, key.data(), gap.data()), nullptr);
    EXPECT_EQ(radix_find(tree_, key.data(), gap.data()), nullptr);
    const key4 all_ones{255, 255, 255, 255};
    radix_node* host = radix_add(tree_, key.data(), all_ones.data());
    EXPECT_EQ(radix_find(tree_, key.data(), nullptr), host);  // all ones is no mask
    EXPECT_EQ(radix_add(nullptr, key.data(), nullptr), nullptr);
    EXPECT_EQ(rn_init(nullptr, 4), -1);
    radix_head* bad = nullptr;
    EXPECT_EQ(rn_init(&bad, 0), -1);
}

TEST_F(RadixTest, KeysOfTheEndMarkersAreEntriesToo) {
    add({255, 255, 255, 255}, 32, 7);
    add({0, 0, 0, 0}, 32, 9);
    EXPECT_EQ(matches({255, 255, 255, 255}), (std::vector<std::uintptr_t>{7}));
    EXPECT_EQ(matches({0, 0, 0, 0}), (std::vector<std::uintptr_t>{9}));
    EXPECT_TRUE(radix_is_empty(tree_));  // the end markers carry the data; no node was made
    radix_node* marker = radix_find(tree_, key4{255, 255, 255, 255}.data(), nullptr);
    EXPECT_EQ(radix_delete(tree_, marker), 0);
    EXPECT_EQ(marker->data, 0u);
    EXPECT_EQ(matches({255, 255, 255, 255}), (std::vector<std::uintptr_t>{}));
}

TEST_F(RadixTest, DeletingTheHeadOfADuplicateChainKeepsTheOthers) {
    radix_node* host = add({10, 0, 0, 0}, 32, 32);
    add({10, 0, 0, 0}, 24, 24);
    add({10, 0, 0, 0}, 8, 8);
    EXPECT_EQ(radix_delete(tree_, host), 0);
    EXPECT_EQ(matches({10, 0, 0, 0}), (std::vector<std::uintptr_t>{24, 8}));
    ASSERT_NE(radix_find(tree_, key4{10, 0, 0, 0}.data(), prefix_mask(8).data()), nullptr);
    EXPECT_EQ(radix_delete(tree_, radix_find(tree_, key4{10, 0, 0, 0}.data(), prefix_mask(24).data())), 0);
    EXPECT_EQ(matches({10, 0, 0, 5}), (std::vector<std::uintptr_t>{8}));
    EXPECT_EQ(radix_delete(tree_, &tree_->top), -1);
    EXPECT_FALSE(radix_is_empty(tree_));
}

TEST_F(RadixTest, ClearAndFreeLeaveNothingBehind) {
    EXPECT_TRUE(radix_is_empty(tree_));
    add({10, 0, 0, 0}, 8, 1);
    add({172, 16, 0, 0}, 12, 2);
    add({0, 0, 0, 0}, 0, 3);
    EXPECT_FALSE(radix_is_empty(tree_));
    radix_head* keep = tree_;
    radix_free(&keep);
    EXPECT_EQ(keep, tree_);  // not empty: left alone
    static int released = 0;
    radix_walk_clear(tree_, [](std::uintptr_t) { ++released; });
    EXPECT_EQ(released, 3);
    EXPECT_TRUE(radix_is_empty(tree_));
    EXPECT_EQ(tree_->nodes, 3u);
    EXPECT_EQ(matches({10, 1, 1, 1}), (std::vector<std::uintptr_t>{}));
}

// Against a brute-force model: every matching entry, longest prefix first.
TEST_F(RadixTest, RandomEntriesMatchAsABruteForceSearchDoes) {
    std::mt19937 random(7);
    std::map<std::pair<std::uint32_t, int>, std::uintptr_t> model;
    auto to_key = [](std::uint32_t v) {
        return key4{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                    static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    };
    for (int round = 0; round < 3000; ++round) {
        const int length = static_cast<int>(random() % 33);
        const std::uint32_t mask = length == 0 ? 0 : ~0u << (32 - length);
        const std::uint32_t value =
            (static_cast<std::uint32_t>(random() % 64) << 24 | random() % 0x1000) & mask;
        const auto id = std::make_pair(value, length);
        const key4 m = prefix_mask(length);
        if (random() % 3 == 0 && model.count(id)) {
            radix_node* leaf = radix_find(tree_, to_key(value).data(), length == 32 ? nullptr : m.data());
            ASSERT_NE(leaf, nullptr);
            ASSERT_EQ(radix_delete(tree_, leaf), 0);
            model.erase(id);
        } else {
            const std::uintptr_t data = static_cast<std::uintptr_t>(round) + 1;
            if (!model.count(id)) {
                add(to_key(value), length, data);
                model[id] = data;
            }
        }
    }
    for (int probe = 0; probe < 500; ++probe) {
        const std::uint32_t key = static_cast<std::uint32_t>(random() % 64) << 24 | random() % 0x1000;
        std::vector<std::uintptr_t> expected;
        for (int length = 32; length >= 0; --length) {
            const std::uint32_t mask = length == 0 ? 0 : ~0u << (32 - length);
            const auto it = model.find({key & mask, length});
            if (it != model.end())
                expected.push_back(it->second);
        }
        ASSERT_EQ(matches(to_key(key)), expected) << std::hex << key;
    }
}

TEST(Radix, LongKeysWorkByteWise) {
    radix_head* tree = nullptr;
    ASSERT_EQ(rn_init(&tree, 20), 0);
    std::array<std::uint8_t, 20> key{};
    key.fill(0x5A);
    std::array<std::uint8_t, 20> mask{};
    std::fill(mask.begin(), mask.begin() + 10, 0xFF);
    std::array<std::uint8_t, 20> masked{};
    std::fill(masked.begin(), masked.begin() + 10, 0x5A);
    radix_add(tree, key.data(), nullptr)->data = 1;
    radix_add(tree, masked.data(), mask.data())->data = 2;
    radix_node* node = nullptr;
    radix_mask* cursor = nullptr;
    EXPECT_EQ(radix_lookup_first(tree, key.data(), &node, &cursor), 1u);
    EXPECT_EQ(radix_lookup_next(tree, key.data(), &node, &cursor), 2u);
    EXPECT_EQ(radix_lookup_next(tree, key.data(), &node, &cursor), 0u);
    radix_walk_clear(tree, [](std::uintptr_t) {});
    radix_free(&tree);
    EXPECT_EQ(tree, nullptr);
}

}  // namespace
}  // namespace korvell::user
