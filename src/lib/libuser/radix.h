// The radix tree of keys matched under prefix masks: a binary PATRICIA tree of fixed-length
// keys whose leaves chain the entries of one key by decreasing prefix length. A lookup yields
// every entry whose masked search key equals its key, the most specific first, and can be
// resumed for the next. The tree takes no lock: callers serialise their use of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvell::user {

// One record per prefix length in use, in decreasing order of length, shared by the entries
// that use it and counted.
struct radix_mask {
    radix_mask* next = nullptr;
    int length = 0;  // prefix length in bits
    int refs = 0;
    std::uint8_t* bytes = nullptr;  // key-length bytes
};

struct radix_node {
    radix_node* parent = nullptr;  // null for entries behind the head of a duplicate chain
    bool is_leaf = false;

    // Internal nodes: the bit tested (0 is the top bit of key byte 0) and the two subtrees.
    int bit = 0;
    std::size_t byte_index = 0;
    std::uint8_t bit_mask = 0;
    radix_node* left = nullptr;
    radix_node* right = nullptr;

    // Leaves, one for each entry.
    std::uint8_t* key = nullptr;
    radix_mask* mask = nullptr;  // null: a host entry, matched on every bit
    int length_value = 0;        // -1 - prefix length
    radix_node* dup_next = nullptr;
    radix_node* dup_prev = nullptr;
    std::uintptr_t data = 0;  // the caller's; 0 when the entry is made
    bool end_marker = false;
};

struct radix_head {
    std::size_t key_length = 0;
    std::uint8_t* marker_keys = nullptr;  // key length zero bytes, then as many 0xFF bytes
    radix_node top;
    radix_node left_end;   // host entry of the all-zero key
    radix_node right_end;  // host entry of the all-ones key
    radix_mask* masks = nullptr;
    radix_mask* zero_mask = nullptr;  // always in the list, so that a default entry is found
    std::size_t nodes = 3;            // the three built-in nodes included
    std::size_t entries = 0;
};

// 0, or -1 for a NULL pointer, a length below 1 or no memory.
int rn_init(radix_head** head, std::size_t key_length);

// The entry with exactly this key and mask, made (data word 0) when there is none. A mask must
// be a contiguous prefix; all ones is the same as none. NULL for an invalid mask, NULL
// arguments or no memory (the tree is then unchanged).
radix_node* radix_add(radix_head* head, const std::uint8_t* key, const std::uint8_t* mask);
radix_node* radix_find(radix_head* head, const std::uint8_t* key, const std::uint8_t* mask);

// The data word of the most specific entry that matches the key, then of the next ones by
// decreasing prefix length; 0 at the end (both cursors are then cleared). Entries with data
// word 0 are passed over.
std::uintptr_t radix_lookup_first(radix_head* head, const std::uint8_t* key, radix_node** node_cursor,
                                  radix_mask** mask_cursor);
std::uintptr_t radix_lookup_next(radix_head* head, const std::uint8_t* key, radix_node** node_cursor,
                                 radix_mask** mask_cursor);

// Removes the entry (its data word is the caller's to free first); for an end marker only the
// data word is cleared. -1 for a NULL head or node or an internal node.
int radix_delete(radix_head* head, radix_node* leaf);

using radix_data_fn = void (*)(std::uintptr_t data);
// Calls `release` for every non-zero data word, frees every entry and leaves an empty tree.
void radix_walk_clear(radix_head* head, radix_data_fn release);
bool radix_is_empty(const radix_head* head);
// Frees an empty tree and sets the pointer to NULL; a tree that holds entries is left alone.
void radix_free(radix_head** head);

}  // namespace korvell::user
