/*
 * Keeps the requests that wait for a reply and hands each reply to the oldest live one with the
 * same id. The list is guarded by one mutex, which is released before callbacks run so that they
 * can call back into the list. Shared pointers keep a session alive while match works on it, even
 * if another thread deletes it.
 */
#include "cloud_interface_korvex/sessions.h"

#include <vector>

#include "utility/clock.h"
#include "utility/log.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "CloudInterface_Korvex"

namespace velk {
namespace {
const char kMatchFunction[] = "velkot_process_recv_session";
}  // namespace

const char kSessionTimeoutText[] = "{\"result\":\"timeout\",\"code\":-1}";

Session* SessionList::add(uint32_t id, SessionCallback callback, void* user)
{
    auto session = std::make_shared<Session>(Session{id, clock().steady_seconds(), std::move(callback), user});
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(session);
    // The pointer stays valid only until match or del takes the session out, so use it as a handle
    // for del.
    return session.get();
}

int SessionList::del(Session* session)
{
    std::shared_ptr<Session> doomed;  // freed after the lock is released
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_.empty() || session == nullptr) return -1;
    for (auto it = list_.begin(); it != list_.end(); ++it) {
        if (it->get() == session) {
            doomed = std::move(*it);
            list_.erase(it);
            break;
        }
    }
    return 0;
}

std::shared_ptr<Session> SessionList::find(Session* session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : list_)
        if (s.get() == session) return s;
    return nullptr;
}

int SessionList::match(int id, const char* text)
{
    std::vector<std::shared_ptr<Session>> walk;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Walking a copy lets callbacks add or delete sessions freely. Sessions added meanwhile
        // are not visited in this round.
        walk.assign(list_.begin(), list_.end());
    }
    for (auto& session : walk) {
        if (!find(session.get())) continue;  // taken out meanwhile
        int64_t now = clock().steady_seconds();
        // Age is checked before the id, so an expired session gets the time-out text even if this
        // reply was meant for it. Created at 100, it is still good at 120 and expires at 121.
        if (session->created + kSessionLifetime < now) {
            VLOG_FN(kMatchFunction, VLOG_DEBUG, "callback timeout!");
            if (session->callback) session->callback(session->user, kSessionTimeoutText);
            del(session.get());
            continue;
        }
        VLOG_FN(kMatchFunction, VLOG_DEBUG, "session_id = %d, session_ptr->session_id = %d", id,
                static_cast<int>(session->id));
        if (static_cast<uint32_t>(id) == session->id) {
            if (session->callback) session->callback(session->user, text);
            del(session.get());
            // Stopping here leaves a newer session with the same id waiting for the next reply.
            return 0;
        }
    }
    return 1;
}

size_t SessionList::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.size();
}

SessionList& pending_sessions()
{
    static SessionList* list = new SessionList();  // the hub thread may use it until the process ends
    return *list;
}

Session* velkot_add_session(unsigned id, SessionCallback callback, void* user)
{
    return pending_sessions().add(id, std::move(callback), user);
}

int velkot_del_session(Session* session) { return pending_sessions().del(session); }

}  // namespace velk

#undef PEMMIS_LOG_FILE
