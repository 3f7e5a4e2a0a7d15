// Registry of method keys: for each key the client sockets registered under it, in order of
// registration. Ordered by strcmp of the key. A key node exists only while it holds a descriptor.
#pragma once

#include "rbtree.h"

#define KEY_MAX_LEN 32      // field size, terminator included
#define KEY_MAX_FDS 32
#define KEY_FD_EMPTY (-1)   // descriptor 0 is a valid client socket

struct key_node {
    rb_node node;
    char key[KEY_MAX_LEN];
    int fds[KEY_MAX_FDS];
};

key_node *key_map_find(const rb_root *map, const char *key);
key_node *key_map_first(const rb_root *map);
key_node *key_map_next(const key_node *k);
// Adds fd under key (creating the node). A key that already holds 32 other clients gives its last
// entry to the newcomer; its holder is stored in *displaced (else KEY_FD_EMPTY). Returns 0 when
// added, 1 when fd was already registered.
int key_insert(rb_root *map, const char *key, int fd, int *displaced = nullptr);
// 1 when the node was deleted (it became empty), 0 when fd was removed, -1 when not found.
int key_node_remove_fd(rb_root *map, key_node *k, int fd);
// Removes fd from every key; returns how many entries it held.
int key_tree_remove_fd(rb_root *map, int fd);
void key_map_clear(rb_root *map);
