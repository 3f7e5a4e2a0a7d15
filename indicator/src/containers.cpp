/*
 * Keeps nodes in insertion order and searches them linearly, by pointer or id.
 */
#include "containers.h"

#include <algorithm>

void list::add(node *n)
{
    nodes_.push_back(n);
    n->parent_ = this;
}

void list::remove(node *n)
{
    auto it = std::find(nodes_.begin(), nodes_.end(), n);
    if (it == nodes_.end()) return;
    nodes_.erase(it);
    if (n->parent_ == this) n->parent_ = nullptr;
}

void list::destroy()
{
    // The list is emptied before deletion starts, so node destructors that reach it find no
    // entries.
    std::vector<node *> nodes;
    nodes.swap(nodes_);
    if (!owning_) return;
    for (node *n : nodes) delete n;
}

node *list::find(int32_t key) const
{
    for (node *n : nodes_)
        if (n->id() == key) return n;
    return nullptr;
}
