// Requests of the bridge that await a reply. A reply is matched by id against the list, oldest
// first; on the way every session more than 20 seconds old gets the time-out text once and goes.
// Sessions therefore expire only while a reply is being matched.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace velk {

using SessionCallback = std::function<void(void* user, const char* text)>;

struct Session {
    uint32_t id;
    int64_t created;  // steady seconds
    SessionCallback callback;
    void* user;
};

extern const char kSessionTimeoutText[];  // {"result":"timeout","code":-1}
const int64_t kSessionLifetime = 20;      // seconds

class SessionList {
public:
    Session* add(uint32_t id, SessionCallback callback, void* user);
    // 0, also when the session is not in the list; -1 for an empty list or a null session.
    int del(Session* session);
    // 0 when a session took the reply, 1 otherwise. A callback runs with no lock held; a session
    // is removed after its callback returns, so one whose callback throws stays in the list.
    int match(int id, const char* text);
    size_t size();

private:
    std::shared_ptr<Session> find(Session* session);

    std::mutex mutex_;
    std::list<std::shared_ptr<Session>> list_;
};

SessionList& pending_sessions();
Session* velkot_add_session(unsigned id, SessionCallback callback, void* user);
int velkot_del_session(Session* session);

}  // namespace velk
