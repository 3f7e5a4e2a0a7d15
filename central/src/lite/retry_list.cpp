// send_retry_list: the requests this service sent whose replies it routes, aged out by a 1000 ms
// tick; and dev_list: the sub-devices other programs announced. Both newest first.
#include <stdlib.h>
#include <string.h>

#include "hovo_util/log.h"
#include "lite/agent.h"

namespace {

// Keeps two linked lists on the agent: sent requests whose replies are awaited, and announced
// dids. send_retry_add copies a request into an entry, send_retry_match finds it for a reply, and
// send_retry_timer_cb drops it when none came; the tick counts and logs but does not send the text
// again. Each request entry owns its two strings, and entry_free also takes a half-built one,
// because calloc leaves the unset pointers null.
void entry_free(send_retry_entry *e)
{
    free(e->text);
    free(e->route_topic);
    free(e);
}

}  // namespace

// Both strings are copied, so the caller may release its own at once. On failure the list is
// unchanged. The caller starts the timer itself.
int send_retry_add(brivel_agent *a, int32_t id, int sock, const char *text, size_t len, const char *route_topic,
                   uint32_t route_id)
{
    send_retry_entry *e = static_cast<send_retry_entry *>(calloc(1, sizeof *e));
    if (e == nullptr) {
        log_err("no memory");
        return -1;
    }
    e->text = static_cast<char *>(malloc(len + 1));
    if (e->text == nullptr || (route_topic != nullptr && (e->route_topic = strdup(route_topic)) == nullptr)) {
        log_err("no memory");
        entry_free(e);
        return -1;
    }
    memcpy(e->text, text, len);
    e->text[len] = '\0';
    e->len = len;
    e->id = id;
    e->sock = sock;
    // Null alone means not routed; an empty topic would count as routed, so callers with a
    // primary's topic test for that first.
    e->routed = route_topic != nullptr;
    e->route_id = route_id;
    e->next = a->send_retry_list;
    a->send_retry_list = e;
    return 0;
}

send_retry_entry *send_retry_match(brivel_agent *a, int32_t id, int sock)
{
    for (send_retry_entry *e = a->send_retry_list; e != nullptr; e = e->next) {
        // An entry with id 7 on socket 12 takes a reply with id 7 from socket 12, not from 13. In
        // an entry, socket 0 accepts any socket and id 0 any id. With duplicates the newest wins.
        if ((e->id == id && (e->sock == sock || e->sock == 0)) || (e->id == 0 && e->sock == sock)) return e;
    }
    return nullptr;
}

void send_retry_remove(brivel_agent *a, send_retry_entry *entry)
{
    // Walking the links rather than the entries lets the head be unlinked like any other. An entry
    // that is not on the list is not freed.
    for (send_retry_entry **p = &a->send_retry_list; *p != nullptr; p = &(*p)->next) {
        if (*p != entry) continue;
        *p = entry->next;
        log_debug("send_retry_list remove:%s[%d]", log_text(entry->text, entry->len).c_str(), static_cast<int>(entry->len));
        entry_free(entry);
        return;
    }
}

void send_retry_clear(brivel_agent *a)
{
    while (a->send_retry_list != nullptr) send_retry_remove(a, a->send_retry_list);
}

size_t send_retry_count(brivel_agent *a)
{
    size_t n = 0;
    for (send_retry_entry *e = a->send_retry_list; e != nullptr; e = e->next) n++;
    return n;
}

void send_retry_timer_cb(int, void *user)
{
    brivel_agent *a = static_cast<brivel_agent *>(user);
    // The timer is given up only on a tick that finds the list already empty.
    if (a->send_retry_list == nullptr) {
        timer_release(&a->self.send_retry_timer);
        return;
    }
    send_retry_entry *next;
    for (send_retry_entry *e = a->send_retry_list; e != nullptr; e = next) {
        // Read first, since send_retry_remove frees e.
        next = e->next;
        // ticks starts at 0, so with a limit of 3 an entry is counted on three ticks and removed
        // on the fourth.
        if (e->ticks < SEND_RETRY_TICKS) {
            e->ticks++;
            log_debug("retry send %d(%d):%s[%d]", e->sock, e->ticks, log_text(e->text, e->len).c_str(),
                      static_cast<int>(e->len));
        } else {
            send_retry_remove(a, e);
        }
    }
    timer_again(&a->self.send_retry_timer, SEND_RETRY_MS);
}

dev_entry *dev_list_find(brivel_agent *a, const char *did)
{
    // The whole did: a stored "12" is not the device "123".
    for (dev_entry *d = a->dev_list; d != nullptr; d = d->next)
        if (strcmp(d->did, did) == 0) return d;
    return nullptr;
}

// Does not look for duplicates: a did added twice has two entries, and dev_list_answer reports it
// once.
int dev_list_add(brivel_agent *a, const char *did)
{
    size_t len = strlen(did);
    if (len > DID_MAX) {
        log_warning("did %s... is longer than %d, not kept", log_text(did, len < 40 ? len : 40).c_str(), DID_MAX);
        return -1;
    }
    dev_entry *d = static_cast<dev_entry *>(calloc(1, sizeof *d));
    if (d == nullptr) {
        log_err("no memory");
        return -1;
    }
    // The extra byte is the terminator that strlen left out.
    memcpy(d->did, did, len + 1);
    d->next = a->dev_list;
    a->dev_list = d;
    return 0;
}

void dev_list_remove(brivel_agent *a, dev_entry *entry)
{
    for (dev_entry **p = &a->dev_list; *p != nullptr; p = &(*p)->next) {
        if (*p != entry) continue;
        *p = entry->next;
        free(entry);
        return;
    }
}

void dev_list_clear(brivel_agent *a)
{
    while (a->dev_list != nullptr) dev_list_remove(a, a->dev_list);
}

size_t dev_list_count(brivel_agent *a)
{
    size_t n = 0;
    for (dev_entry *d = a->dev_list; d != nullptr; d = d->next) n++;
    return n;
}
