// The one way from the client thread to the main loop: the client's notifications are copied into
// posts, queued under a mutex, and an eventfd that the loop watches is rung. The loop takes them
// in order and carries them out, so the record, the lists, the sockets and the loop's watchers
// are only ever touched by the main thread. Data posts are bounded; the client's state posts
// (connected, disconnected, ended) are never refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "central_client_api.h"

struct brivel_agent;

enum client_post_kind {
    POST_CONNECTED,
    POST_DISCONNECTED,
    POST_DATA,
    POST_ENDED,
};

struct client_post {
    client_post_kind kind;
    uint64_t did = 0;  // connected: the primary
    int code = 0;      // disconnected: its code; ended: central_client_run's status
    uint32_t id = 0;
    std::string topic;
    std::string ret_topic;
    std::string source;
    std::string payload;
};

// Data posts waiting at most; more are dropped with a log line.
#define CLIENT_POSTS_MAX 4096
// Posts carried out per wake of the loop before it looks at its other descriptors.
#define CLIENT_POSTS_PER_TURN 256

// Creates the eventfd and watches it on the loop. 0, or -1 (logged).
int client_posts_start(brivel_agent *a);
// Closes the eventfd (the loop has ended) and drops what is left.
void client_posts_stop(brivel_agent *a);
// Client thread: queues one post and rings the loop. False when a data post was dropped.
bool client_post_push(client_post &&post);
// Main thread: carries out one post.
void client_post_run(brivel_agent *a, const client_post &post);

// The three client_ops handed to central_client_create; they only post.
void central_on_connected(uint64_t primary_did, void *user);
void central_on_disconnected(int code, void *user);
void central_on_data(const char *topic, const central_mips_msg *msg, void *user);
