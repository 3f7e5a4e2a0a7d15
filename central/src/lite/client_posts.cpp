/*
 * Hands the client's notifications over from its own thread to the main loop. The central_on_*
 * callbacks copy what their arguments point at into a client_post, client_post_push appends it
 * under posts_lock and rings the eventfd, and posts_ready on the loop pops posts and passes them
 * to client_post_run. The queue, its data count and the descriptor number are shared by both
 * threads, so they change under that lock. client_posts_start has to run before a push can wake
 * the loop.
 */
#include "lite/client_posts.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "hovo_util/log.h"
#include "lite/agent.h"
#include "loop.h"

namespace {

std::mutex posts_lock;
std::deque<client_post> posts;
// Counts just the POST_DATA entries in posts, so state posts use up none of the limit. It must
// move together with each push and pop under the lock.
size_t data_posts = 0;
int ring_fd = -1;  // under posts_lock: the client thread rings it

void ring(int fd)
{
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void posts_ready(int fd, uint32_t events, void *user)
{
    brivel_agent *a = static_cast<brivel_agent *>(user);
    uint64_t count;
    // One read takes the whole counter and sets it to zero, so several rings may give a single
    // wake. That is why the loop below drains the queue instead of running one post per ring.
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    for (int done = 0; done < CLIENT_POSTS_PER_TURN; done++) {
        client_post post;
        {
            // The lock covers the pop alone. The mutex is not recursive, so a handler that pushed
            // a post while it was held would deadlock.
            std::lock_guard<std::mutex> hold(posts_lock);
            if (posts.empty()) return;
            post = std::move(posts.front());
            posts.pop_front();
            if (post.kind == POST_DATA) data_posts--;
        }
        client_post_run(a, post);
    }
    // More wait: ring again, so the loop serves its other descriptors first and then comes back.
    std::lock_guard<std::mutex> hold(posts_lock);
    if (!posts.empty()) ring(fd);
}

}  // namespace

int client_posts_start(brivel_agent *a)
{
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        log_err("eventfd: %m");
        return -1;
    }
    if (loop_add_fd(fd, EPOLLIN, posts_ready, a, nullptr) < 0) {
        log_err("post mainloop add");
        close(fd);
        return -1;
    }
    a->post_fd = fd;
    std::lock_guard<std::mutex> hold(posts_lock);
    ring_fd = fd;
    return 0;
}

void client_posts_stop(brivel_agent *a)
{
    // Closing under the lock means a push either rings before the close or finds ring_fd at -1. It
    // can't write to a descriptor number that has since been reused.
    std::lock_guard<std::mutex> hold(posts_lock);
    if (a->post_fd >= 0) close(a->post_fd);
    a->post_fd = -1;
    ring_fd = -1;
    posts.clear();
    data_posts = 0;
}

bool client_post_push(client_post &&post)
{
    std::lock_guard<std::mutex> hold(posts_lock);
    if (post.kind == POST_DATA) {
        if (data_posts >= CLIENT_POSTS_MAX) {
            log_err("post queue full, %s[%d] dropped", log_text(post.topic.c_str(), post.topic.size()).c_str(),
                    static_cast<int>(post.payload.size()));
            return false;
        }
        data_posts++;
    }
    posts.push_back(std::move(post));
    if (ring_fd >= 0) ring(ring_fd);
    return true;
}

void client_post_run(brivel_agent *a, const client_post &post)
{
    switch (post.kind) {
    case POST_CONNECTED:
        primary_connected(a, post.did);
        break;
    case POST_DISCONNECTED:
        primary_disconnected(a, post.code);
        break;
    case POST_DATA: {
        // The message borrows its pointers from post, so they hold only as long as post does. A
        // source or ret_topic that came in as null arrives here as "".
        central_mips_msg msg{};
        msg.id = post.id;
        msg.source = post.source.c_str();
        msg.ret_topic = post.ret_topic.c_str();
        msg.payload = reinterpret_cast<const uint8_t *>(post.payload.data());
        msg.payload_len = static_cast<int>(post.payload.size());
        primary_data(a, post.topic.c_str(), &msg);
        break;
    }
    case POST_ENDED:
        central_client_ended(a, post.code);
        break;
    }
}

void central_on_connected(uint64_t primary_did, void *)
{
    client_post post{POST_CONNECTED};
    post.did = primary_did;
    client_post_push(std::move(post));
}

void central_on_disconnected(int code, void *)
{
    client_post post{POST_DISCONNECTED};
    post.code = code;
    client_post_push(std::move(post));
}

void central_on_data(const char *topic, const central_mips_msg *msg, void *)
{
    if (topic == nullptr || msg == nullptr) return;
    client_post post{POST_DATA};
    post.id = msg->id;
    post.topic = topic;
    if (msg->ret_topic != nullptr) post.ret_topic = msg->ret_topic;
    if (msg->source != nullptr) post.source = msg->source;
    if (msg->payload != nullptr && msg->payload_len > 0)
        post.payload.assign(reinterpret_cast<const char *>(msg->payload), static_cast<size_t>(msg->payload_len));
    client_post_push(std::move(post));
}
