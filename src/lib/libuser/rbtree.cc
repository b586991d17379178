#include "lib/libuser/rbtree.h"

#include <array>
#include <mutex>
#include <new>

namespace korvell::user {
namespace {

// The path from the header down to a node: the node at each step and the side taken from it
// (0 left, 1 right). Room for the depth limit and the extra step of a deletion's rotation.
struct rb_path {
    std::array<rb_node*, kRbMaxDepth + 2> node{};
    std::array<int, kRbMaxDepth + 2> side{};
    int length = 0;

    void push(rb_node* n, int s) {
        node[length] = n;
        side[length] = s;
        ++length;
    }
};

rb_node*& child(rb_node* node, int side) {
    return side == 0 ? node->left : node->right;
}

bool is_red(const rb_node* node) {
    return node->colour == rb_colour::Red;
}

rb_tree* create_tree() {
    auto* tree = new (std::nothrow) rb_tree;
    if (tree == nullptr)
        return nullptr;
    auto* sentinel = new (std::nothrow) rb_node;
    if (sentinel == nullptr) {
        delete tree;
        return nullptr;
    }
    sentinel->left = sentinel;
    sentinel->right = sentinel;
    sentinel->colour = rb_colour::Black;
    tree->sentinel = sentinel;
    tree->header.left = sentinel;
    tree->header.right = sentinel;
    tree->header.colour = rb_colour::Black;
    return tree;
}

// Walks down from the root, recording each unequal node. The node that compares equal, the
// sentinel when there is none, or NULL when the path would pass the depth limit.
rb_node* search(rb_tree* tree, const void* key, rb_compare compare, rb_path& path) {
    path.push(&tree->header, 1);
    rb_node* node = tree->header.right;
    while (node != tree->sentinel) {
        const int order = compare(node->data, key);
        if (order == 0)
            return node;
        if (path.length >= kRbMaxDepth)
            return nullptr;
        const int side = order < 0 ? 1 : 0;
        path.push(node, side);
        node = child(node, side);
    }
    return node;
}

void rebalance_after_insert(rb_tree* tree, rb_path& path) {
    int k = path.length;
    while (k >= 3 && is_red(path.node[k - 1])) {
        rb_node* parent = path.node[k - 1];
        rb_node* grand = path.node[k - 2];
        const int parent_side = path.side[k - 2];
        rb_node* uncle = child(grand, 1 - parent_side);
        if (is_red(uncle)) {
            parent->colour = rb_colour::Black;
            uncle->colour = rb_colour::Black;
            grand->colour = rb_colour::Red;
            k -= 2;
            continue;
        }
        if (path.side[k - 1] != parent_side) {
            // The new node is an inner grandchild: turn it outward first.
            rb_node* inner = child(parent, 1 - parent_side);
            child(parent, 1 - parent_side) = child(inner, parent_side);
            child(inner, parent_side) = parent;
            child(grand, parent_side) = inner;
            parent = inner;
        }
        child(grand, parent_side) = child(parent, 1 - parent_side);
        child(parent, 1 - parent_side) = grand;
        grand->colour = rb_colour::Red;
        parent->colour = rb_colour::Black;
        child(path.node[k - 3], path.side[k - 3]) = parent;
        break;
    }
    tree->header.right->colour = rb_colour::Black;
}

void rebalance_after_delete(rb_tree* tree, rb_path& path) {
    int k = path.length;
    for (;;) {
        rb_node* x = child(path.node[k - 1], path.side[k - 1]);
        if (is_red(x)) {
            x->colour = rb_colour::Black;
            break;
        }
        if (k < 2)
            break;  // x is the root
        rb_node* parent = path.node[k - 1];
        const int side = path.side[k - 1];
        rb_node* sibling = child(parent, 1 - side);
        if (is_red(sibling)) {
            sibling->colour = rb_colour::Black;
            parent->colour = rb_colour::Red;
            child(parent, 1 - side) = child(sibling, side);
            child(sibling, side) = parent;
            child(path.node[k - 2], path.side[k - 2]) = sibling;
            path.node[k] = parent;
            path.side[k] = side;
            path.node[k - 1] = sibling;
            path.side[k - 1] = side;
            ++k;
            sibling = child(parent, 1 - side);
        }
        if (!is_red(sibling->left) && !is_red(sibling->right)) {
            sibling->colour = rb_colour::Red;
            --k;
            continue;
        }
        if (!is_red(child(sibling, 1 - side))) {
            rb_node* near = child(sibling, side);
            near->colour = rb_colour::Black;
            sibling->colour = rb_colour::Red;
            child(sibling, side) = child(near, 1 - side);
            child(near, 1 - side) = sibling;
            sibling = near;
            child(parent, 1 - side) = sibling;
        }
        sibling->colour = parent->colour;
        parent->colour = rb_colour::Black;
        child(sibling, 1 - side)->colour = rb_colour::Black;
        child(parent, 1 - side) = child(sibling, side);
        child(sibling, side) = parent;
        child(path.node[k - 2], path.side[k - 2]) = sibling;
        break;
    }
    tree->sentinel->colour = rb_colour::Black;
}

template <typename Visit>
void walk(const rb_tree* tree, rb_node* node, int depth, Visit&& visit) {
    const bool has_left = node->left != tree->sentinel;
    const bool has_right = node->right != tree->sentinel;
    if (!has_left && !has_right) {
        visit(node, 3, depth);
        return;
    }
    visit(node, 0, depth);
    if (has_left)
        walk(tree, node->left, depth + 1, visit);
    visit(node, 1, depth);
    if (has_right)
        walk(tree, node->right, depth + 1, visit);
    visit(node, 2, depth);
}

void destroy_below(rb_tree* tree, rb_node* node, rb_free free_data) {
    if (node == tree->sentinel)
        return;
    destroy_below(tree, node->left, free_data);
    destroy_below(tree, node->right, free_data);
    if (free_data != nullptr && node->data != nullptr)
        free_data(node->data);
    delete node;
}

}  // namespace

rb_node* rb_insert(void* data, rb_tree** tree, rb_compare compare) {
    if (tree == nullptr)
        return nullptr;
    if (*tree == nullptr) {
        *tree = create_tree();
        if (*tree == nullptr)
            return nullptr;
    }
    std::scoped_lock hold((*tree)->mutex);
    rb_path path;
    rb_node* found = search(*tree, data, compare, path);
    if (found == nullptr || found != (*tree)->sentinel)
        return found;
    auto* node = new (std::nothrow) rb_node;
    if (node == nullptr)
        return nullptr;
    node->data = data;
    node->left = (*tree)->sentinel;
    node->right = (*tree)->sentinel;
    node->colour = rb_colour::Red;
    child(path.node[path.length - 1], path.side[path.length - 1]) = node;
    rebalance_after_insert(*tree, path);
    return node;
}

rb_node* rb_find(const void* key, rb_tree** tree, rb_compare compare) {
    if (tree == nullptr || *tree == nullptr)
        return nullptr;
    rb_tree* t = *tree;
    std::scoped_lock hold(t->mutex);
    rb_node* node = t->header.right;
    while (node != t->sentinel) {
        const int order = compare(node->data, key);
        if (order == 0)
            return node;
        node = order < 0 ? node->right : node->left;
    }
    return nullptr;
}

rb_node* rb_delete(const void* key, rb_tree** tree, rb_compare compare) {
    if (tree == nullptr || *tree == nullptr)
        return nullptr;
    rb_tree* t = *tree;
    std::scoped_lock hold(t->mutex);
    rb_path path;
    rb_node* found = search(t, key, compare, path);
    if (found == nullptr || found == t->sentinel)
        return nullptr;
    rb_node* former_parent = path.node[path.length - 1];
    rb_node* removed = found;
    rb_node* replacement = found->right;
    if (found->left != t->sentinel) {
        // The in-order predecessor leaves the tree; its data moves into the found node.
        if (path.length >= kRbMaxDepth)
            return nullptr;
        path.push(found, 0);
        rb_node* predecessor = found->left;
        while (predecessor->right != t->sentinel) {
            if (path.length >= kRbMaxDepth)
                return nullptr;
            path.push(predecessor, 1);
            predecessor = predecessor->right;
        }
        found->data = predecessor->data;
        removed = predecessor;
        replacement = predecessor->left;
    }
    child(path.node[path.length - 1], path.side[path.length - 1]) = replacement;
    if (removed->colour == rb_colour::Black)
        rebalance_after_delete(t, path);
    delete removed;
    return former_parent;
}

void rb_walk(rb_tree* tree, rb_visit visit) {
    if (tree == nullptr || visit == nullptr)
        return;
    std::scoped_lock hold(tree->mutex);
    if (tree->header.right != tree->sentinel)
        walk(tree, tree->header.right, 0, visit);
}

void rb_walk_with_args(rb_tree* tree, rb_visit_args visit, void* a, void* b) {
    if (tree == nullptr || visit == nullptr)
        return;
    std::scoped_lock hold(tree->mutex);
    if (tree->header.right != tree->sentinel)
        walk(tree, tree->header.right, 0,
             [&](rb_node* node, int order, int depth) { visit(node, order, depth, a, b); });
}

void rb_destroy(rb_tree** tree, rb_free free_data) {
    if (tree == nullptr || *tree == nullptr)
        return;
    rb_tree* t = *tree;
    {
        std::scoped_lock hold(t->mutex);
        destroy_below(t, t->header.right, free_data);
        delete t->sentinel;
    }
    mutex_destroy(t->mutex);
    delete t;
    *tree = nullptr;
}

bool rb_is_empty(rb_tree** tree) {
    return tree == nullptr || *tree == nullptr || (*tree)->header.right == (*tree)->sentinel;
}

}  // namespace korvell::user
