// The library's ordered table: a red-black tree of the caller's data pointers, ordered by a
// comparison that each call supplies, with its own mutex so that every operation is atomic.
#pragma once

#include "lib/libuser/lock.h"

namespace korvell::user {

enum class rb_colour : int { Black = 1, Red = 2 };

struct rb_node {
    void* data = nullptr;  // the caller's
    rb_node* left = nullptr;
    rb_node* right = nullptr;
    rb_colour colour = rb_colour::Black;
};

// The header is a node of its own whose right child is the root.
struct rb_tree {
    rb_node header;
    rb_node* sentinel = nullptr;
    mutex_t mutex;
};

// compare(node data, key): negative when the data orders before the key, positive after, 0
// equal. It is also called as compare(key, key) and must answer 0 then.
using rb_compare = int (*)(const void* data, const void* key);
// Visit orders: 0 before the children, 1 between them, 2 after them, 3 for a node without
// children. Orders 1 and 3 together visit every node once, in ascending order.
using rb_visit = void (*)(rb_node* node, int order, int depth);
using rb_visit_args = void (*)(rb_node* node, int order, int depth, void* a, void* b);
using rb_free = void (*)(void* data);

// Insertion and deletion follow at most this many levels; a tree that deep would hold more
// than 2^31 nodes.
inline constexpr int kRbMaxDepth = 63;

// The node that holds data equal to `data` (nothing is stored then), or a new node holding it;
// creates the tree when *tree is NULL. NULL for a NULL address, no memory or the depth limit.
rb_node* rb_insert(void* data, rb_tree** tree, rb_compare compare);
rb_node* rb_find(const void* key, rb_tree** tree, rb_compare compare);
// Removes the entry equal to `key` (its data is not freed) and answers its former parent (the
// header for the root); NULL when there is none. Node pointers other than the one answered are
// not kept across a deletion.
rb_node* rb_delete(const void* key, rb_tree** tree, rb_compare compare);
void rb_walk(rb_tree* tree, rb_visit visit);
void rb_walk_with_args(rb_tree* tree, rb_visit_args visit, void* a, void* b);
// Frees every node (calling free_data for each non-NULL data first, when given) and the tree,
// and sets *tree to NULL.
void rb_destroy(rb_tree** tree, rb_free free_data);
bool rb_is_empty(rb_tree** tree);

}  // namespace korvell::user
