/*
 * Keeps each pending session in two structures at once: a red-black tree ordered by agent_id for
 * lookups, and a doubly linked list in insertion order for expiry. session_insert and
 * session_remove change both together with the count, and every deletion here goes through
 * session_remove. Purging looks only at the oldest end of the list, so it counts on callers
 * passing a clock that does not go backwards.
 */
#include "session_map.h"

#include <stdlib.h>

#include "agent_log.h"

void session_map_init(session_map *map)
{
    map->root.node = nullptr;
    map->oldest = map->newest = nullptr;
    map->next_id = 1;
    map->count = 0;
    map->timeouts = log_limit_init(SESSION_TIMEOUT_LOG_PERIOD_S * 1000LL);
}

int32_t session_take_id(session_map *map)
{
    // Wrapping before the id is taken keeps id + 1 at or below INT32_MAX, so the addition cannot
    // overflow.
    if (map->next_id == INT32_MAX) map->next_id = 1;
    int32_t id = map->next_id;
    map->next_id = id + 1;
    return id;
}

int session_insert(session_map *map, int32_t agent_id, int32_t client_id, int client_fd, int64_t now,
                   const char *method)
{
    // link ends at the empty child pointer the new node will fill, or at root.node in an empty
    // tree, while parent stays one step behind it.
    rb_node **link = &map->root.node;
    rb_node *parent = nullptr;
    while (*link) {
        session_node *s = rb_entry(*link, session_node, node);
        parent = *link;
        if (agent_id < s->agent_id)
            link = &(*link)->left;
        else if (agent_id > s->agent_id)
            link = &(*link)->right;
        else
            return 1;
    }
    // The zeroed memory leaves newer null, which is what marks s as the newest end of the list.
    session_node *s = static_cast<session_node *>(calloc(1, sizeof *s));
    if (s == nullptr) abort();  // out of memory: no sane way on
    s->agent_id = agent_id;
    s->client_id = client_id;
    s->client_fd = client_fd;
    s->created = now;
    // A client's text: cut, with control characters shown as '?', so it cannot forge a line.
    size_t n = 0;
    for (; method != nullptr && method[n] != '\0' && n < SESSION_METHOD_MAX - 1; n++)
        s->method[n] = static_cast<unsigned char>(method[n]) < 0x20 || method[n] == 0x7f ? '?' : method[n];
    s->method[n] = '\0';
    s->older = map->newest;
    if (map->newest)
        map->newest->newer = s;
    else
        map->oldest = s;
    map->newest = s;
    rb_link_node(&s->node, parent, link);
    rb_insert_color(&s->node, &map->root);
    map->count++;
    return 0;
}

session_node *session_find(const session_map *map, int32_t agent_id)
{
    rb_node *n = map->root.node;
    while (n) {
        session_node *s = rb_entry(n, session_node, node);
        if (agent_id < s->agent_id)
            n = n->left;
        else if (agent_id > s->agent_id)
            n = n->right;
        else
            return s;
    }
    return nullptr;
}

void session_remove(session_map *map, session_node *s)
{
    rb_erase(&s->node, &map->root);
    if (s->older)
        s->older->newer = s->newer;
    else
        map->oldest = s->newer;
    if (s->newer)
        s->newer->older = s->older;
    else
        map->newest = s->older;
    map->count--;
    free(s);
}

void session_timeouts_flush(session_map *map, int64_t now_ms)
{
    unsigned more = log_limit_due(&map->timeouts, now_ms);
    if (more > 0)
        agent_log(LOG_LEVEL_WARNING, "session timeout: %u more in the last %d s\n", more, SESSION_TIMEOUT_LOG_PERIOD_S);
}

unsigned session_purge(session_map *map, int64_t now)
{
    unsigned purged = 0;
    // A finished period's count is taken before new timeouts are offered to the limiter, or they
    // would join the old count. The limiter works in milliseconds, now is in seconds.
    session_timeouts_flush(map, now * 1000);
    // The comparison is strict: a session created at 10 is kept at 15 and removed at 16. The first
    // one young enough ends the scan, since those after it were created no earlier.
    while (map->oldest && map->oldest->created + SESSION_TIMEOUT_S < now) {
        const session_node *s = map->oldest;
        if (log_limit_take(&map->timeouts, now * 1000))
            agent_log(LOG_LEVEL_WARNING, "session timeout: method %s, id %d (the client's id %d)\n",
                      s->method[0] ? s->method : "-", static_cast<int>(s->agent_id), static_cast<int>(s->client_id));
        session_remove(map, map->oldest);
        purged++;
    }
    return purged;
}

unsigned session_remove_fd(session_map *map, int fd)
{
    unsigned removed = 0;
    session_node *s = map->oldest;
    while (s) {
        // session_remove frees s, so the next link has to be read first.
        session_node *next = s->newer;
        if (s->client_fd == fd) {
            session_remove(map, s);
            removed++;
        }
        s = next;
    }
    return removed;
}

void session_map_clear(session_map *map)
{
    while (map->oldest) session_remove(map, map->oldest);
}
