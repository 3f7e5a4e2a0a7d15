/*
 * Keeps a record for each local client: its process, when it arrived and whether it has done any
 * work. local_client_add creates the record, the spoke, hold and routed calls update it, and the
 * deadline, expiry and eviction queries scan the records to find clients that may be closed. Those
 * queries only name descriptors; closing the socket and calling local_client_remove are left to
 * the caller. Updates for an unknown descriptor are ignored.
 */
#include "local_client.h"

#include <stdio.h>
#include <sys/socket.h>

#include <unordered_map>

#include "agent.h"

namespace {
// One hub per process: the records live here, keyed by the client's descriptor.
std::unordered_map<int, local_client> clients;
// Runs on through local_client_clear, and tells clients apart by age even when they arrived in the
// same millisecond.
uint64_t accepted;
}  // namespace

void local_client_add(int fd, int64_t now_ms)
{
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    pid_t pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : -1;
    // Descriptor numbers are reused by the system; assigning replaces a leftover record whole, so
    // no flag or hold carries over.
    clients[fd] = local_client{fd, pid, now_ms, ++accepted, false, false, false, false, 0};
}

local_client *local_client_find(int fd)
{
    auto it = clients.find(fd);
    return it == clients.end() ? nullptr : &it->second;
}

void local_client_remove(int fd) { clients.erase(fd); }

void local_client_clear(void) { clients.clear(); }

void local_client_spoke(int fd)
{
    local_client *c = local_client_find(fd);
    if (c != nullptr) c->spoke = true;
}

void local_client_hold(int fd, int delta)
{
    local_client *c = local_client_find(fd);
    if (c == nullptr) return;
    if (delta > 0) {
        c->holds += static_cast<unsigned>(delta);
        // Releasing holds later does not clear this, so the client stays exempt from the bind
        // window.
        c->worked = true;
    } else {
        unsigned lost = static_cast<unsigned>(-delta);
        // Stops at zero: 2 holds less 3 gives 0, where the unsigned subtraction would wrap.
        c->holds = lost < c->holds ? c->holds - lost : 0;
    }
}

void local_client_routed(int fd)
{
    local_client *c = local_client_find(fd);
    if (c != nullptr) c->routed = c->worked = true;
}

size_t local_client_working_count(pid_t pid)
{
    size_t n = 0;
    for (const auto &entry : clients)
        if (entry.second.pid == pid && local_client_is_working(entry.second)) n++;
    return n;
}

int64_t local_client_next_deadline(void)
{
    // -1 means no client is waiting to do its first work. A returned deadline may already have
    // passed.
    int64_t next = -1;
    for (const auto &entry : clients) {
        const local_client &c = entry.second;
        if (c.worked) continue;
        int64_t end = c.since_ms + CLIENT_BIND_WINDOW_MS;
        if (next < 0 || end < next) next = end;
    }
    return next;
}

size_t local_client_expired(int64_t now_ms, int *fds, size_t max)
{
    size_t n = 0;
    for (const auto &entry : clients) {
        const local_client &c = entry.second;
        if (n == max) break;
        // A client expires exactly at the time local_client_next_deadline gives, so a wake-up at
        // that moment finds it. Clients beyond max are left for another call.
        if (!c.worked && now_ms - c.since_ms >= CLIENT_BIND_WINDOW_MS) fds[n++] = c.fd;
    }
    return n;
}

int local_client_evictable(int newcomer_fd)
{
    const local_client *newcomer = local_client_find(newcomer_fd);
    if (newcomer == nullptr) return -1;
    const local_client *oldest = nullptr;
    for (const auto &entry : clients) {
        const local_client &c = entry.second;
        if (local_client_is_working(c) || c.fd == newcomer_fd) continue;
        // A single idle connection from the newcomer's own process rules out eviction, whatever
        // the map's order, so a process piling up idle connections cannot push out those of
        // others.
        if (c.pid == newcomer->pid) return -1;
        if (oldest == nullptr || c.order < oldest->order) oldest = &c;
    }
    return oldest == nullptr ? -1 : oldest->fd;
}

const char *local_client_name(const agent_ctx *agent, int fd, char *out, size_t size)
{
    // Bit i stands for slot i: a client in slots 0 and 4 is shown as address 00000011.
    uint32_t mask = 0;
    if (agent != nullptr)
        for (int i = 0; i < AGENT_ADDR_SLOTS; i++)
            if (agent->addr_slots[i] == fd) mask |= 1u << i;
    const local_client *c = local_client_find(fd);
    char pid[16] = "?";
    if (c != nullptr && c->pid > 0) snprintf(pid, sizeof pid, "%d", static_cast<int>(c->pid));
    if (mask != 0)
        snprintf(out, size, "fd %d (pid %s, address %8.8X)", fd, pid, mask);
    else
        snprintf(out, size, "fd %d (pid %s)", fd, pid);
    return out;
}
