// Pending requests to the cloud client, keyed by the id the hub gave them. Each session also sits
// on a list in creation order so that stale ones are found without walking the whole map.
#pragma once

#include <stdint.h>

#include "log_limit.h"
#include "rbtree.h"

#define SESSION_TIMEOUT_S 5
// A method name as a timeout's line shows it, cut to this length less one.
#define SESSION_METHOD_MAX 48
// Timeouts come in runs while the cloud is silent: one named in full, the rest counted per period.
#define SESSION_TIMEOUT_LOG_PERIOD_S 60

struct session_node {
    rb_node node;
    int32_t agent_id;
    int32_t client_id;
    int client_fd;
    int64_t created;  // seconds on the hub's monotonic clock
    char method[SESSION_METHOD_MAX];
    session_node *older;
    session_node *newer;
};

struct session_map {
    rb_root root;
    session_node *oldest;
    session_node *newest;
    int32_t next_id;  // starts at 1
    unsigned count;
    log_limit timeouts;
};

void session_map_init(session_map *map);
// Logs the timeouts counted in a period that ended by now_ms; the hub's timer calls it when the
// period ends (log_limit_deadline of timeouts), so the count needs no further timeout.
void session_timeouts_flush(session_map *map, int64_t now_ms);
// Ids run 1 .. 2147483646 and start again at 1.
int32_t session_take_id(session_map *map);
// Returns 0 when stored, 1 when a session with that id is still pending (the new one is dropped).
int session_insert(session_map *map, int32_t agent_id, int32_t client_id, int client_fd, int64_t now,
                   const char *method = nullptr);
session_node *session_find(const session_map *map, int32_t agent_id);
void session_remove(session_map *map, session_node *s);
// Deletes every session older than the timeout; returns how many. "session timeout" names the method
// and ids of the first of a period; the others are counted, the count logged once the period is over.
unsigned session_purge(session_map *map, int64_t now);
// Deletes the sessions of a client that went away; returns how many.
unsigned session_remove_fd(session_map *map, int fd);
void session_map_clear(session_map *map);
