// The generic containers the scene machine is built from: a node with an id and the list that
// holds it, and a list of node pointers that may own its nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class list;

class node {
public:
    explicit node(int32_t id = 0) : id_(id) {}
    virtual ~node() = default;
    node(const node &) = delete;
    node &operator=(const node &) = delete;

    int32_t id() const { return id_; }
    list *parent() const { return parent_; }

private:
    friend class list;
    int32_t id_;
    list *parent_ = nullptr;
};

class list {
public:
    explicit list(bool owning) : owning_(owning) {}
    virtual ~list() { destroy(); }
    list(const list &) = delete;
    list &operator=(const list &) = delete;

    // Appends the node and makes this list its parent.
    virtual void add(node *n);
    // Removes the first entry equal to n; the order of the rest is kept.
    virtual void remove(node *n);
    // Drops every entry; an owning list destroys its nodes.
    virtual void destroy();
    // The first node whose id equals key, or none.
    virtual node *find(int32_t key) const;

    size_t count() const { return nodes_.size(); }
    node *at(size_t i) const { return nodes_[i]; }

private:
    std::vector<node *> nodes_;
    bool owning_;
};
