/*
 * Keeps a red-black tree of string keys, each node carrying a small array of descriptors.
 * Searching and inserting both descend by strcmp and have to agree on that order. Within a node
 * the used entries are packed at the front, with KEY_FD_EMPTY behind them; insertion and removal
 * both rely on this and preserve it. A node is freed when its last descriptor goes, so a key_node
 * pointer must not be kept across a removal.
 */
#include "key_map.h"

#include <stdlib.h>
#include <string.h>

key_node *key_map_find(const rb_root *map, const char *key)
{
    rb_node *n = map->node;
    while (n) {
        key_node *k = rb_entry(n, key_node, node);
        int c = strcmp(key, k->key);
        if (c < 0)
            n = n->left;
        else if (c > 0)
            n = n->right;
        else
            return k;
    }
    return nullptr;
}

key_node *key_map_first(const rb_root *map)
{
    rb_node *n = rb_first(map);
    return n ? rb_entry(n, key_node, node) : nullptr;
}

key_node *key_map_next(const key_node *k)
{
    rb_node *n = rb_next(&k->node);
    return n ? rb_entry(n, key_node, node) : nullptr;
}

int key_insert(rb_root *map, const char *key, int fd, int *displaced)
{
    if (displaced != nullptr) *displaced = KEY_FD_EMPTY;
    // link is the address of the pointer being followed, so after the loop it is the very slot the
    // new node hangs in; in an empty tree that is the root, with a null parent.
    rb_node **link = &map->node;
    rb_node *parent = nullptr;
    while (*link) {
        key_node *k = rb_entry(*link, key_node, node);
        int c = strcmp(key, k->key);
        parent = *link;
        if (c < 0) {
            link = &(*link)->left;
        } else if (c > 0) {
            link = &(*link)->right;
        } else {
            // Entries are packed, so the first empty slot proves that fd is not registered further
            // on.
            for (int i = 0; i < KEY_MAX_FDS - 1; i++) {
                if (k->fds[i] == fd) return 1;
                if (k->fds[i] == KEY_FD_EMPTY) {
                    k->fds[i] = fd;
                    return 0;
                }
            }
            if (k->fds[KEY_MAX_FDS - 1] == fd) return 1;
            // Slots 0 to 30 belong to others here. Slot 31 may still be empty, and then *displaced
            // simply stays KEY_FD_EMPTY.
            if (displaced != nullptr) *displaced = k->fds[KEY_MAX_FDS - 1];
            k->fds[KEY_MAX_FDS - 1] = fd;
            return 0;
        }
    }
    key_node *k = static_cast<key_node *>(calloc(1, sizeof *k));
    if (k == nullptr) abort();  // out of memory: no sane way on
    // calloc zeroed the field, so copying at most 31 bytes leaves a terminator.
    strncpy(k->key, key, KEY_MAX_LEN - 1);
    for (int i = 0; i < KEY_MAX_FDS; i++) k->fds[i] = KEY_FD_EMPTY;
    k->fds[0] = fd;
    rb_link_node(&k->node, parent, link);
    rb_insert_color(&k->node, map);
    return 0;
}

int key_node_remove_fd(rb_root *map, key_node *k, int fd)
{
    for (int i = 0; i < KEY_MAX_FDS && k->fds[i] != KEY_FD_EMPTY; i++) {
        if (k->fds[i] != fd) continue;
        // Removing 7 from 5, 7, 9 moves 9 down to slot 1, keeping registration order. The shift
        // leaves the last slot's old value behind, hence the explicit clearing.
        memmove(&k->fds[i], &k->fds[i + 1], (KEY_MAX_FDS - 1 - i) * sizeof k->fds[0]);
        k->fds[KEY_MAX_FDS - 1] = KEY_FD_EMPTY;
        if (k->fds[0] != KEY_FD_EMPTY) return 0;
        rb_erase(&k->node, map);
        free(k);
        return 1;
    }
    return -1;
}

int key_tree_remove_fd(rb_root *map, int fd)
{
    int removed = 0;
    key_node *k = key_map_first(map);
    while (k) {
        // Taken before the removal, which may free k.
        key_node *next = key_map_next(k);
        int rc = key_node_remove_fd(map, k, fd);
        if (rc >= 0) removed++;
        // Restarting counts nothing twice, since the keys already visited no longer hold fd.
        if (rc == 1)
            k = key_map_first(map);  // the tree was rebalanced: start again
        else
            k = next;
    }
    return removed;
}

void key_map_clear(rb_root *map)
{
    while (map->node) {
        key_node *k = rb_entry(map->node, key_node, node);
        rb_erase(&k->node, map);
        free(k);
    }
}
