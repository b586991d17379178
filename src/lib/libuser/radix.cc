#include "lib/libuser/radix.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "lib/libuser/lock.h"

namespace korvell::user {
namespace {

// Small blocks of every tree are recycled through free lists of one size each, shared by the
// process and never shrunk, so that frequent adds and deletes do not reach the heap.
constexpr std::size_t kBlockGrain = 8;
constexpr std::size_t kRecycledBelow = 256;
// Keys up to this length are masked on the stack during a lookup.
constexpr std::size_t kStackKeySize = 16;
constexpr int kBitsPerByte = 8;

struct free_block {
    free_block* next;
};

struct block_pool {
    mutex_t lock;
    std::array<free_block*, kRecycledBelow / kBlockGrain> lists{};
};

block_pool& pool() {
    static block_pool* the_pool = new block_pool;
    return *the_pool;
}

std::size_t rounded(std::size_t size) {
    return (size + kBlockGrain - 1) / kBlockGrain * kBlockGrain;
}

void* take_block(std::size_t size) {
    size = rounded(size);
    if (size < kRecycledBelow) {
        block_pool& p = pool();
        std::scoped_lock hold(p.lock);
        free_block*& list = p.lists[size / kBlockGrain];
        if (list != nullptr) {
            free_block* block = list;
            list = block->next;
            std::memset(block, 0, size);
            return block;
        }
    }
    return std::calloc(1, size);
}

void give_block(void* block, std::size_t size) {
    if (block == nullptr)
        return;
    size = rounded(size);
    if (size < kRecycledBelow) {
        block_pool& p = pool();
        std::scoped_lock hold(p.lock);
        auto* entry = static_cast<free_block*>(block);
        entry->next = p.lists[size / kBlockGrain];
        p.lists[size / kBlockGrain] = entry;
        return;
    }
    std::free(block);
}

radix_node* new_node() {
    void* block = take_block(sizeof(radix_node));
    return block != nullptr ? new (block) radix_node : nullptr;
}

void free_node(radix_node* node) {
    node->~radix_node();
    give_block(node, sizeof(radix_node));
}

// The prefix length of a mask, -1 when it is not a contiguous prefix; no mask is a host.
int prefix_length(const std::uint8_t* mask, std::size_t key_length) {
    const int host = static_cast<int>(key_length) * kBitsPerByte;
    if (mask == nullptr)
        return host;
    std::size_t i = 0;
    while (i < key_length && mask[i] == 0xFF)
        ++i;
    int length = static_cast<int>(i) * kBitsPerByte;
    if (i == key_length)
        return length;
    const std::uint8_t partial = mask[i];
    // Ones contiguous from the top bit: the complement plus one is a power of two.
    const auto below = static_cast<std::uint8_t>(~partial);
    if ((below & (below + 1)) != 0)
        return -1;
    for (std::uint8_t bit = 0x80; (partial & bit) != 0; bit >>= 1)
        ++length;
    for (++i; i < key_length; ++i) {
        if (mask[i] != 0)
            return -1;
    }
    return length;
}

bool test_bit(const std::uint8_t* key, const radix_node* node) {
    return (key[node->byte_index] & node->bit_mask) != 0;
}

int prefix_of(const radix_node* leaf, std::size_t key_length) {
    return leaf->mask != nullptr ? leaf->mask->length : static_cast<int>(key_length) * kBitsPerByte;
}

radix_node* descend(radix_head* head, const std::uint8_t* key) {
    radix_node* node = &head->top;
    while (!node->is_leaf)
        node = test_bit(key, node) ? node->right : node->left;
    return node;
}

// The first bit at which two keys differ; 8 * key length when they are equal.
int first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t key_length) {
    for (std::size_t i = 0; i < key_length; ++i) {
        const auto x = static_cast<std::uint8_t>(a[i] ^ b[i]);
        if (x == 0)
            continue;
        int bit = static_cast<int>(i) * kBitsPerByte;
        for (std::uint8_t m = 0x80; (x & m) == 0; m >>= 1)
            ++bit;
        return bit;
    }
    return static_cast<int>(key_length) * kBitsPerByte;
}

void apply_mask(std::uint8_t* out, const std::uint8_t* key, const radix_mask* mask, std::size_t key_length) {
    for (std::size_t i = 0; i < key_length; ++i)
        out[i] = mask != nullptr ? static_cast<std::uint8_t>(key[i] & mask->bytes[i]) : key[i];
}

// A masked copy of a key: on the stack for short keys.
class key_buffer {
  public:
    explicit key_buffer(std::size_t key_length) {
        if (key_length > kStackKeySize) {
            heap_.resize(key_length);
            data_ = heap_.data();
        }
    }
    std::uint8_t* data() { return data_; }

  private:
    std::array<std::uint8_t, kStackKeySize> stack_{};
    std::vector<std::uint8_t> heap_;
    std::uint8_t* data_ = stack_.data();
};

radix_mask* find_mask(radix_head* head, int length) {
    for (radix_mask* m = head->masks; m != nullptr && m->length >= length; m = m->next) {
        if (m->length == length)
            return m;
    }
    return nullptr;
}

// A reference to the record of this length, made when the length is new.
radix_mask* take_mask(radix_head* head, int length) {
    if (radix_mask* existing = find_mask(head, length)) {
        ++existing->refs;
        return existing;
    }
    void* block = take_block(sizeof(radix_mask));
    auto* bytes = static_cast<std::uint8_t*>(take_block(head->key_length));
    if (block == nullptr || bytes == nullptr) {
        give_block(block, sizeof(radix_mask));
        give_block(bytes, head->key_length);
        return nullptr;
    }
    auto* mask = new (block) radix_mask;
    mask->length = length;
    mask->refs = 1;
    mask->bytes = bytes;
    for (int bit = 0; bit < length; ++bit)
        bytes[bit / kBitsPerByte] |= static_cast<std::uint8_t>(0x80 >> (bit % kBitsPerByte));
    radix_mask** at = &head->masks;
    while (*at != nullptr && (*at)->length > length)
        at = &(*at)->next;
    mask->next = *at;
    *at = mask;
    return mask;
}

void release_mask(radix_head* head, radix_mask* mask) {
    if (mask == nullptr || --mask->refs > 0)
        return;
    for (radix_mask** at = &head->masks; *at != nullptr; at = &(*at)->next) {
        if (*at == mask) {
            *at = mask->next;
            break;
        }
    }
    give_block(mask->bytes, head->key_length);
    mask->~radix_mask();
    give_block(mask, sizeof(radix_mask));
}

// In a leaf's duplicate chain: the entry with exactly this prefix length.
radix_node* chain_entry(radix_node* head_leaf, int length, std::size_t key_length) {
    for (radix_node* e = head_leaf; e != nullptr; e = e->dup_next) {
        if (prefix_of(e, key_length) == length)
            return e;
    }
    return nullptr;
}

// Puts `replacement` where `old` hangs in the tree.
void replace_child(radix_node* old, radix_node* replacement) {
    radix_node* parent = old->parent;
    if (parent->left == old)
        parent->left = replacement;
    else
        parent->right = replacement;
    replacement->parent = parent;
}

radix_node* make_leaf(radix_head* head, const std::uint8_t* key, int length) {
    radix_node* leaf = new_node();
    if (leaf == nullptr)
        return nullptr;
    leaf->key = static_cast<std::uint8_t*>(take_block(head->key_length));
    radix_mask* mask = nullptr;
    const bool host = length == static_cast<int>(head->key_length) * kBitsPerByte;
    if (!host)
        mask = take_mask(head, length);
    if (leaf->key == nullptr || (!host && mask == nullptr)) {
        give_block(leaf->key, head->key_length);
        free_node(leaf);
        return nullptr;
    }
    std::memcpy(leaf->key, key, head->key_length);
    leaf->is_leaf = true;
    leaf->mask = mask;
    leaf->length_value = -1 - length;
    return leaf;
}

void free_leaf(radix_head* head, radix_node* leaf) {
    release_mask(head, leaf->mask);
    give_block(leaf->key, head->key_length);
    free_node(leaf);
}

// Links a new entry into the duplicate chain headed by `first`, by decreasing prefix length;
// a new most specific entry takes the head's place in the tree.
void chain_insert(radix_node* first, radix_node* entry, std::size_t key_length) {
    const int length = prefix_of(entry, key_length);
    if (length > prefix_of(first, key_length)) {
        replace_child(first, entry);
        first->parent = nullptr;
        entry->dup_next = first;
        first->dup_prev = entry;
        return;
    }
    radix_node* after = first;
    while (after->dup_next != nullptr && prefix_of(after->dup_next, key_length) > length)
        after = after->dup_next;
    entry->dup_next = after->dup_next;
    entry->dup_prev = after;
    if (after->dup_next != nullptr)
        after->dup_next->dup_prev = entry;
    after->dup_next = entry;
}

// A lookup's next result from this mask on (nullptr: start with host entries).
std::uintptr_t lookup_from(radix_head* head, const std::uint8_t* key, radix_mask* from, bool hosts,
                           radix_node** node_cursor, radix_mask** mask_cursor) {
    const std::size_t key_length = head->key_length;
    if (hosts) {
        radix_node* leaf = descend(head, key);
        if (std::memcmp(leaf->key, key, key_length) == 0 && leaf->mask == nullptr && leaf->data != 0) {
            *node_cursor = leaf;
            *mask_cursor = nullptr;
            return leaf->data;
        }
        from = head->masks;
    }
    key_buffer masked(key_length);
    for (radix_mask* mask = from; mask != nullptr; mask = mask->next) {
        apply_mask(masked.data(), key, mask, key_length);
        radix_node* leaf = descend(head, masked.data());
        if (std::memcmp(leaf->key, masked.data(), key_length) != 0)
            continue;
        radix_node* entry = chain_entry(leaf, mask->length, key_length);
        if (entry != nullptr && entry->data != 0) {
            *node_cursor = entry;
            *mask_cursor = mask;
            return entry->data;
        }
    }
    *node_cursor = nullptr;
    *mask_cursor = nullptr;
    return 0;
}

void clear_below(radix_head* head, radix_node* node, radix_data_fn release) {
    if (!node->is_leaf) {
        clear_below(head, node->left, release);
        clear_below(head, node->right, release);
        if (node != &head->top)
            free_node(node);
        return;
    }
    radix_node* entry = node;
    while (entry != nullptr) {
        radix_node* next = entry->dup_next;
        if (entry->data != 0)
            release(entry->data);
        if (entry->end_marker) {
            entry->data = 0;
            entry->dup_next = nullptr;
        } else {
            free_leaf(head, entry);
        }
        entry = next;
    }
}

void set_up_built_in(radix_head* head) {
    const std::size_t key_length = head->key_length;
    head->top = radix_node{};
    head->top.bit = 0;
    head->top.byte_index = 0;
    head->top.bit_mask = 0x80;
    head->top.left = &head->left_end;
    head->top.right = &head->right_end;
    for (radix_node* end : {&head->left_end, &head->right_end}) {
        *end = radix_node{};
        end->is_leaf = true;
        end->end_marker = true;
        end->parent = &head->top;
        end->length_value = -1 - static_cast<int>(key_length) * kBitsPerByte;
    }
    head->left_end.key = head->marker_keys;
    head->right_end.key = head->marker_keys + key_length;
    head->nodes = 3;
    head->entries = 0;
}

}  // namespace

int rn_init(radix_head** out, std::size_t key_length) {
    if (out == nullptr || key_length < 1)
        return -1;
    auto* head = new (std::nothrow) radix_head;
    if (head == nullptr)
        return -1;
    head->key_length = key_length;
    head->marker_keys = new (std::nothrow) std::uint8_t[2 * key_length];
    if (head->marker_keys == nullptr) {
        delete head;
        return -1;
    }
    std::memset(head->marker_keys, 0, key_length);
    std::memset(head->marker_keys + key_length, 0xFF, key_length);
    set_up_built_in(head);
    head->zero_mask = take_mask(head, 0);
    if (head->zero_mask == nullptr) {
        delete[] head->marker_keys;
        delete head;
        return -1;
    }
    *out = head;
    return 0;
}

radix_node* radix_find(radix_head* head, const std::uint8_t* key, const std::uint8_t* mask) {
    if (head == nullptr || key == nullptr)
        return nullptr;
    const int length = prefix_length(mask, head->key_length);
    if (length < 0)
        return nullptr;
    key_buffer masked(head->key_length);
    std::memcpy(masked.data(), key, head->key_length);
    if (mask != nullptr) {
        for (std::size_t i = 0; i < head->key_length; ++i)
            masked.data()[i] &= mask[i];
    }
    radix_node* leaf = descend(head, masked.data());
    if (std::memcmp(leaf->key, masked.data(), head->key_length) != 0)
        return nullptr;
    return chain_entry(leaf, length, head->key_length);
}

radix_node* radix_add(radix_head* head, const std::uint8_t* key, const std::uint8_t* mask) {
    if (head == nullptr || key == nullptr)
        return nullptr;
    const std::size_t key_length = head->key_length;
    const int length = prefix_length(mask, key_length);
    if (length < 0)
        return nullptr;
    if (radix_node* existing = radix_find(head, key, mask))
        return existing;
    // The stored key has no one bits outside its mask.
    key_buffer masked(key_length);
    std::memcpy(masked.data(), key, key_length);
    if (mask != nullptr) {
        for (std::size_t i = 0; i < key_length; ++i)
            masked.data()[i] &= mask[i];
    }
    radix_node* found = descend(head, masked.data());
    const int difference = first_difference(found->key, masked.data(), key_length);
    radix_node* entry = make_leaf(head, masked.data(), length);
    if (entry == nullptr)
        return nullptr;
    if (difference == static_cast<int>(key_length) * kBitsPerByte) {
        chain_insert(found, entry, key_length);
        ++head->nodes;
        ++head->entries;
        return entry;
    }
    radix_node* branch = new_node();
    if (branch == nullptr) {
        free_leaf(head, entry);
        return nullptr;
    }
    branch->bit = difference;
    branch->byte_index = static_cast<std::size_t>(difference / kBitsPerByte);
    branch->bit_mask = static_cast<std::uint8_t>(0x80 >> (difference % kBitsPerByte));
    // Where the path from the top first meets a leaf or a node that tests a later bit.
    radix_node* below = &head->top;
    while (!below->is_leaf && below->bit < difference)
        below = test_bit(masked.data(), below) ? below->right : below->left;
    replace_child(below, branch);
    if (test_bit(masked.data(), branch)) {
        branch->right = entry;
        branch->left = below;
    } else {
        branch->left = entry;
        branch->right = below;
    }
    below->parent = branch;
    entry->parent = branch;
    head->nodes += 2;
    ++head->entries;
    return entry;
}

std::uintptr_t radix_lookup_first(radix_head* head, const std::uint8_t* key, radix_node** node_cursor,
                                  radix_mask** mask_cursor) {
    if (head == nullptr || key == nullptr || node_cursor == nullptr || mask_cursor == nullptr)
        return 0;
    return lookup_from(head, key, nullptr, true, node_cursor, mask_cursor);
}

std::uintptr_t radix_lookup_next(radix_head* head, const std::uint8_t* key, radix_node** node_cursor,
                                 radix_mask** mask_cursor) {
    if (head == nullptr || key == nullptr || node_cursor == nullptr || mask_cursor == nullptr ||
        *node_cursor == nullptr)
        return 0;
    radix_mask* from = *mask_cursor != nullptr ? (*mask_cursor)->next : head->masks;
    return lookup_from(head, key, from, false, node_cursor, mask_cursor);
}

int radix_delete(radix_head* head, radix_node* leaf) {
    if (head == nullptr || leaf == nullptr || !leaf->is_leaf)
        return -1;
    if (leaf->end_marker) {
        leaf->data = 0;
        return 0;
    }
    if (leaf->parent == nullptr) {
        // Behind the head of its chain.
        leaf->dup_prev->dup_next = leaf->dup_next;
        if (leaf->dup_next != nullptr)
            leaf->dup_next->dup_prev = leaf->dup_prev;
        free_leaf(head, leaf);
        --head->nodes;
        --head->entries;
        return 0;
    }
    if (radix_node* next = leaf->dup_next) {
        // The next entry of the chain takes the head's place, keeping its own node.
        replace_child(leaf, next);
        next->dup_prev = nullptr;
        free_leaf(head, leaf);
        --head->nodes;
        --head->entries;
        return 0;
    }
    radix_node* branch = leaf->parent;
    radix_node* sibling = branch->left == leaf ? branch->right : branch->left;
    replace_child(branch, sibling);
    free_node(branch);
    free_leaf(head, leaf);
    head->nodes -= 2;
    --head->entries;
    return 0;
}

void radix_walk_clear(radix_head* head, radix_data_fn release) {
    if (head == nullptr || release == nullptr)
        return;
    clear_below(head, &head->top, release);
    radix_mask* zero = head->zero_mask;
    set_up_built_in(head);
    // Only the head's own reference to the zero-length mask is left.
    head->masks = zero;
    zero->next = nullptr;
    zero->refs = 1;
}

bool radix_is_empty(const radix_head* head) {
    return head == nullptr ||
           (head->nodes == 3 && head->left_end.dup_next == nullptr && head->right_end.dup_next == nullptr);
}

void radix_free(radix_head** head) {
    if (head == nullptr || *head == nullptr || (*head)->nodes != 3)
        return;
    radix_head* h = *head;
    release_mask(h, h->zero_mask);
    delete[] h->marker_keys;
    delete h;
    *head = nullptr;
}

}  // namespace korvell::user
