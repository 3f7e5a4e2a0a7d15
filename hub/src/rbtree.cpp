/*
 * Keeps a red-black tree whose links live in nodes supplied by the caller; nothing here allocates,
 * frees or compares keys. To insert, the caller finds the empty slot, calls rb_link_node, then
 * rb_insert_color, which recolours and rotates upwards until the rules hold again. rb_erase
 * unlinks a node and calls erase_fixup if a black one went missing. Two rules bound the depth: a
 * red node has no red child, and every path down from a node passes equally many black nodes.
 * rb_first and rb_next walk in order using parent links alone.
 */
#include "rbtree.h"

namespace {

// The colour shares a word with the parent pointer, in its lowest bit, so nodes must sit at even
// addresses.
const uintptr_t RB_BLACK = 1;

// A missing child counts as black, so the fixups can test children without a null check; the
// setters need a real node.
bool is_black(const rb_node *n) { return n == nullptr || (n->parent_color & RB_BLACK); }
bool is_red(const rb_node *n) { return !is_black(n); }
void set_black(rb_node *n) { n->parent_color |= RB_BLACK; }
void set_red(rb_node *n) { n->parent_color &= ~RB_BLACK; }
void set_parent(rb_node *n, rb_node *p) { n->parent_color = reinterpret_cast<uintptr_t>(p) | (n->parent_color & RB_BLACK); }
void copy_color(rb_node *to, const rb_node *from)
{
    to->parent_color = (to->parent_color & ~RB_BLACK) | (from->parent_color & RB_BLACK);
}

// Makes child take old's place under old's parent.
void replace_child(rb_node *old, rb_node *child, rb_node *parent, rb_root *root)
{
    if (parent == nullptr)
        root->node = child;
    else if (parent->left == old)
        parent->left = child;
    else
        parent->right = child;
}

// The parent must still point to x when replace_child runs, as that is how it tells which side to
// relink.
void rotate_left(rb_node *x, rb_root *root)
{
    rb_node *y = x->right;
    rb_node *p = rb_parent(x);
    x->right = y->left;
    if (y->left) set_parent(y->left, x);
    y->left = x;
    set_parent(y, p);
    replace_child(x, y, p, root);
    set_parent(x, y);
}

void rotate_right(rb_node *x, rb_root *root)
{
    rb_node *y = x->left;
    rb_node *p = rb_parent(x);
    x->left = y->right;
    if (y->right) set_parent(y->right, x);
    y->right = x;
    set_parent(y, p);
    replace_child(x, y, p, root);
    set_parent(x, y);
}

// Rebalances after removing a black node; x (possibly null) now stands where it was, under parent.
void erase_fixup(rb_node *x, rb_node *parent, rb_root *root)
{
    while (x != root->node && is_black(x)) {
        if (x == parent->left) {
            // The sibling is never null here: x's side lacks one black node, so the other side
            // holds at least one.
            rb_node *w = parent->right;
            if (is_red(w)) {
                set_black(w);
                set_red(parent);
                rotate_left(parent, root);
                w = parent->right;
            }
            // Reddening w takes one black from its side too, so the shortage moves up to parent; a
            // red parent ends the loop and is blackened below.
            if (is_black(w->left) && is_black(w->right)) {
                set_red(w);
                x = parent;
                parent = rb_parent(x);
            } else {
                if (is_black(w->right)) {
                    set_black(w->left);
                    set_red(w);
                    rotate_right(w, root);
                    w = parent->right;
                }
                // The rotation gives x's side the missing black node and leaves the other paths'
                // counts alone, so setting x to the root finishes the work.
                copy_color(w, parent);
                set_black(parent);
                set_black(w->right);
                rotate_left(parent, root);
                x = root->node;
                break;
            }
        } else {
            rb_node *w = parent->left;
            if (is_red(w)) {
                set_black(w);
                set_red(parent);
                rotate_right(parent, root);
                w = parent->left;
            }
            if (is_black(w->left) && is_black(w->right)) {
                set_red(w);
                x = parent;
                parent = rb_parent(x);
            } else {
                if (is_black(w->left)) {
                    set_black(w->right);
                    set_red(w);
                    rotate_left(w, root);
                    w = parent->left;
                }
                copy_color(w, parent);
                set_black(parent);
                set_black(w->left);
                rotate_right(parent, root);
                x = root->node;
                break;
            }
        }
    }
    // x is null only when the last node was erased.
    if (x) set_black(x);
}

}  // namespace

// link is the empty child slot under parent, or the root's slot with a null parent. The node
// starts red, which leaves black counts unchanged, so only a red parent can need repair.
void rb_link_node(rb_node *node, rb_node *parent, rb_node **link)
{
    node->parent_color = reinterpret_cast<uintptr_t>(parent);  // red
    node->left = node->right = nullptr;
    *link = node;
}

void rb_insert_color(rb_node *node, rb_root *root)
{
    rb_node *parent;
    while ((parent = rb_parent(node)) != nullptr && is_red(parent)) {
        rb_node *gparent = rb_parent(parent);  // exists: a red node is never the root
        if (parent == gparent->left) {
            rb_node *uncle = gparent->right;
            if (is_red(uncle)) {
                set_black(uncle);
                set_black(parent);
                set_red(gparent);
                node = gparent;
                continue;
            }
            // An inner child is first turned into an outer one. Inserting 10, 5, 7: 7 rotates
            // above 5, then above 10, ending as a black root with red children 5 and 10.
            if (node == parent->right) {
                rotate_left(parent, root);
                node = parent;
                parent = rb_parent(node);
            }
            set_black(parent);
            set_red(gparent);
            rotate_right(gparent, root);
        } else {
            rb_node *uncle = gparent->left;
            if (is_red(uncle)) {
                set_black(uncle);
                set_black(parent);
                set_red(gparent);
                node = gparent;
                continue;
            }
            if (node == parent->left) {
                rotate_right(parent, root);
                node = parent;
                parent = rb_parent(node);
            }
            set_black(parent);
            set_red(gparent);
            rotate_left(gparent, root);
        }
    }
    set_black(root->node);
}

// The erased node keeps its stale links, so a walk that erases must call rb_next first.
void rb_erase(rb_node *node, rb_root *root)
{
    rb_node *child;
    rb_node *parent;
    bool removed_black;

    if (node->left == nullptr || node->right == nullptr) {
        child = node->left ? node->left : node->right;
        parent = rb_parent(node);
        removed_black = is_black(node);
        if (child) set_parent(child, parent);
        replace_child(node, child, parent, root);
    } else {
        // Two children: the in-order successor takes node's place, colour included.
        rb_node *succ = node->right;
        while (succ->left) succ = succ->left;
        child = succ->right;
        // The successor takes over node's colour, so the colour lost from the tree is the
        // successor's own.
        removed_black = is_black(succ);
        if (rb_parent(succ) == node) {
            // The successor keeps its right child here, so child's parent is already correct.
            parent = succ;
        } else {
            parent = rb_parent(succ);
            parent->left = child;
            if (child) set_parent(child, parent);
            succ->right = node->right;
            set_parent(node->right, succ);
        }
        succ->left = node->left;
        set_parent(node->left, succ);
        rb_node *np = rb_parent(node);
        succ->parent_color = node->parent_color;
        replace_child(node, succ, np, root);
    }
    if (removed_black) erase_fixup(child, parent, root);
}

rb_node *rb_first(const rb_root *root)
{
    rb_node *n = root->node;
    if (n == nullptr) return nullptr;
    while (n->left) n = n->left;
    return n;
}

rb_node *rb_next(const rb_node *node)
{
    if (node->right) {
        const rb_node *n = node->right;
        while (n->left) n = n->left;
        return const_cast<rb_node *>(n);
    }
    // With no right subtree, the next node is the first ancestor reached from its left side; null
    // after the last node.
    const rb_node *n = node;
    rb_node *p;
    while ((p = rb_parent(n)) != nullptr && n == p->right) n = p;
    return p;
}
