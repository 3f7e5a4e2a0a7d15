// Intrusive red-black tree. A record that lives in a map embeds an rb_node and is recovered from
// it with rb_entry; the tree never allocates. Ordering is the caller's: it walks down with its own
// comparison to find the link to fill, then calls rb_link_node and rb_insert_color.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct rb_node {
    uintptr_t parent_color;  // parent pointer, colour in bit 0 (1 = black)
    rb_node *right;
    rb_node *left;
};

struct rb_root {
    rb_node *node;
};

#define rb_entry(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

inline rb_node *rb_parent(const rb_node *n) { return reinterpret_cast<rb_node *>(n->parent_color & ~uintptr_t(1)); }

// Links a new node under parent at *link (the empty child pointer found by the caller's descent).
void rb_link_node(rb_node *node, rb_node *parent, rb_node **link);
// Restores the tree's balance after rb_link_node.
void rb_insert_color(rb_node *node, rb_root *root);
// Unlinks node from the tree; the node's memory stays the caller's.
void rb_erase(rb_node *node, rb_root *root);

rb_node *rb_first(const rb_root *root);
rb_node *rb_next(const rb_node *node);
