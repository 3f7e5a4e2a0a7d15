// The record's timers, the identity files, the address-check script and the life of the client
// thread. The client thread runs central_client_create, central_client_run and
// central_client_destroy (which waits about a second) on its own, then posts its end; the main
// loop only starts it, asks it to stop and takes its end, so it never waits for the client.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "brivel/command_runner.h"
#include "hovo_util/log.h"
#include "lite/agent.h"
#include "lite/client_posts.h"
#include "loop.h"

brivel_agent *agent = nullptr;
const char *homeid_file_path = DEVICE_HOMEID_FILE;

namespace {

std::atomic<int32_t> id_counter{1};

// Arms the one-shot timer in *field unless it is armed already.
void timer_start(brivel_agent *a, int *field, unsigned ms, loop_timer_cb cb)
{
    if (*field != -1) return;
    int fd = loop_timer_add(ms, cb, a, nullptr);
    if (fd < 0) {
        log_err("add timer. %d", fd);
        return;
    }
    *field = fd;
}

void hovo_get_homeid_timer_cb(int, void *user)
{
    brivel_agent *a = static_cast<brivel_agent *>(user);
    // A closed hub link stops the poll; the next connection starts it again.
    if (a->self.homeid_received || a->agent_client.sock == -1) {
        timer_release(&a->self.get_homeid_timer);
        a->self.homeid_line.Reset();
        return;
    }
    std::string note;
    if (a->self.homeid_line.Due(&note)) log_info("request homeid from cloud.%s\n", note.c_str());
    char text[HUB_PACKET_MAX + 1];
    int n = snprintf(text, sizeof text, "{\"id\":%d, \"method\":\"_sync.get_homeroom_info\",\"params\":{}}",
                     message_id_take());
    hub_send(a, text, static_cast<size_t>(n));
    timer_again(&a->self.get_homeid_timer, GET_HOMEID_MS);
}

void hovo_agent_timer_cb(int, void *user)
{
    brivel_agent *a = static_cast<brivel_agent *>(user);
    if (a->agent_client.sock != -1) {
        timer_release(&a->agent_client.connect_retry_timer);
        return;
    }
    log_info("hovo_agent reconnecting...\n");
    hovo_agent_connect(a);
    timer_again(&a->agent_client.connect_retry_timer, HUB_RECONNECT_MS);
}

void *central_client_thread(void *arg)
{
    brivel_agent *a = static_cast<brivel_agent *>(arg);
    central_slot &c = a->central;
    central_client_ops ops{central_on_connected, central_on_disconnected, central_on_data};
    central_client *handle = central_client_create(&c.ids, &ops, nullptr);
    bool stop_now;
    {
        std::lock_guard<std::mutex> hold(c.handle_lock);
        c.handle = handle;
        stop_now = c.stop_requested;
    }
    if (stop_now) central_client_stop(handle);
    c.running.store(true);
    int status = central_client_run(handle);
    c.running.store(false);
    {
        std::lock_guard<std::mutex> hold(c.handle_lock);
        c.handle = nullptr;
    }
    central_client_destroy(handle);
    client_post post{POST_ENDED};
    post.code = status;
    client_post_push(std::move(post));
    c.done.store(true);
    return nullptr;
}

// Starts the client thread with the record's ids.
void central_client_start(brivel_agent *a)
{
    central_slot &c = a->central;
    c.ids = central_ids{a->did, a->uid, a->homeid};
    {
        std::lock_guard<std::mutex> hold(c.handle_lock);
        c.stop_requested = false;
    }
    int rc = pthread_create(&c.thread, nullptr, central_client_thread, a);
    if (rc != 0) {
        log_err("central client thread: %s", strerror(rc));
        central_client_timer_reconnect(a);  // tried again a second later
        return;
    }
    c.done.store(false);
    c.thread_live = true;
}

void central_client_timer_cb(int, void *user)
{
    brivel_agent *a = static_cast<brivel_agent *>(user);
    central_slot &c = a->central;
    if (c.running.load()) {
        timer_release(&c.connect_retry_timer);
        return;
    }
    // A thread still starting or still ending is waited for, a tick at a time.
    if (!c.thread_live) {
        log_info("rux_client restart...\n");
        log_info("did=%llu, uid=%llu, homeid=%llu", static_cast<unsigned long long>(a->did),
                 static_cast<unsigned long long>(a->uid), static_cast<unsigned long long>(a->homeid));
        central_client_start(a);
    }
    timer_again(&c.connect_retry_timer, CLIENT_RESTART_MS);
}

// The first line of a file, at most IDENTITY_TEXT_MAX characters: false when it cannot be read.
bool read_first_line(const char *path, char *line, size_t size)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        log_err("Read (open file) %s error!\n", path);
        return false;
    }
    bool ok = fgets(line, static_cast<int>(size), f) != nullptr;
    fclose(f);
    if (!ok) return false;
    line[strcspn(line, "\r\n")] = '\0';
    return true;
}

// Decimal digits only (a leading '+' or '-' is not a home id); 0 for anything else.
uint64_t parse_decimal(const char *text)
{
    if (text[0] < '0' || text[0] > '9') return 0;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return 0;
    return v;
}

}  // namespace

int32_t message_id_take(void)
{
    int32_t id = id_counter.load();
    int32_t next;
    do {
        next = id == INT32_MAX ? 2 : id + 1;
    } while (!id_counter.compare_exchange_weak(id, next));
    return id == INT32_MAX ? 1 : id;
}

void message_id_set(int32_t next) { id_counter.store(next); }

void timer_release(int *field)
{
    if (*field == -1) return;
    loop_del_fd(*field);  // closes the timer's descriptor
    *field = -1;
}

void timer_again(int *field, unsigned ms)
{
    if (loop_timer_restart(*field, ms) == 0) return;
    log_err("modify timer.");
    timer_release(field);
}

void send_retry_timer_start(brivel_agent *a)
{
    timer_start(a, &a->self.send_retry_timer, SEND_RETRY_MS, send_retry_timer_cb);
}

void hovo_get_homeid_timer_start(brivel_agent *a)
{
    timer_start(a, &a->self.get_homeid_timer, GET_HOMEID_MS, hovo_get_homeid_timer_cb);
}

void hovo_agent_timer_reconnect(brivel_agent *a)
{
    timer_start(a, &a->agent_client.connect_retry_timer, HUB_RECONNECT_MS, hovo_agent_timer_cb);
}

void central_client_timer_reconnect(brivel_agent *a)
{
    timer_start(a, &a->central.connect_retry_timer, CLIENT_RESTART_MS, central_client_timer_cb);
}

void central_client_reconnect(brivel_agent *a)
{
    if (a->central.running.load() || a->central.thread_live) {
        log_err("central client is already running.");
        return;
    }
    log_info("did=%llu, uid=%llu, homeid=%llu", static_cast<unsigned long long>(a->did),
             static_cast<unsigned long long>(a->uid), static_cast<unsigned long long>(a->homeid));
    central_client_start(a);
}

void central_client_stop_async(brivel_agent *a)
{
    central_slot &c = a->central;
    if (!c.thread_live) return;
    std::lock_guard<std::mutex> hold(c.handle_lock);
    if (c.handle != nullptr)
        central_client_stop(c.handle);
    else
        c.stop_requested = true;
}

void central_client_ended(brivel_agent *a, int status)
{
    central_slot &c = a->central;
    if (c.thread_live) {
        // The thread posted its end as its last act: the join only waits for it to return.
        pthread_join(c.thread, nullptr);
        c.thread_live = false;
    }
    a->role = ROLE_NONE;
    log_err("central client stop working. %d", status);
    gateway_role_notify(a);
    subscribe_all_dev_send(a);
    central_client_timer_reconnect(a);
}

bool central_client_shutdown(brivel_agent *a, unsigned wait_ms)
{
    central_slot &c = a->central;
    if (!c.thread_live) return true;
    central_client_stop_async(a);
    for (unsigned waited = 0; !c.done.load() && waited < wait_ms; waited += 10) usleep(10 * 1000);
    if (!c.done.load()) {
        log_err("central client still ending, not waited for");
        return false;
    }
    pthread_join(c.thread, nullptr);
    c.thread_live = false;
    return true;
}

int central_send(brivel_agent *a, const char *topic, const central_mips_msg *msg)
{
    std::lock_guard<std::mutex> hold(a->central.handle_lock);
    return central_client_send(a->central.handle, topic, msg);
}

const char *central_version(brivel_agent *a)
{
    std::lock_guard<std::mutex> hold(a->central.handle_lock);
    return central_client_version(a->central.handle);
}

namespace {

void homeid_save_timer_cb(int, void *user);

// Writes the home id the record holds now; a failure keeps it pending and arms the retry, whose
// delay doubles up to its bound. The failure is said once; the line that says it landed counts
// the attempts.
void homeid_save(brivel_agent *a)
{
    auto &s = a->self;
    if (write_device_homeid(a->homeid) == 0) {
        if (s.homeid_save_failures != 0)
            log_warning("homeid %llu written to file after %u failed attempts.",
                        static_cast<unsigned long long>(a->homeid), s.homeid_save_failures);
        s.homeid_save_failures = 0;
        s.homeid_save_errno = 0;
        s.homeid_save_ms = HOMEID_SAVE_FIRST_MS;
        timer_release(&s.homeid_save_timer);
        return;
    }
    s.homeid_save_errno = errno;
    if (s.homeid_save_failures++ == 0)
        log_err("write homeid to file failed. (%s), trying again", homeid_save_reason(a));
    if (s.homeid_save_timer == -1) {
        s.homeid_save_ms = HOMEID_SAVE_FIRST_MS;
        timer_start(a, &s.homeid_save_timer, s.homeid_save_ms, homeid_save_timer_cb);
    } else {
        s.homeid_save_ms = s.homeid_save_ms * 2 > HOMEID_SAVE_MAX_MS ? HOMEID_SAVE_MAX_MS : s.homeid_save_ms * 2;
        timer_again(&s.homeid_save_timer, s.homeid_save_ms);
    }
}

void homeid_save_timer_cb(int, void *user) { homeid_save(static_cast<brivel_agent *>(user)); }

}  // namespace

bool homeid_stored(const brivel_agent *a) { return a->self.homeid_save_failures == 0; }

bool homeid_flush_at_stop(brivel_agent *a)
{
    auto &s = a->self;
    for (unsigned attempt = 0; attempt < HOMEID_STOP_ATTEMPTS && !homeid_stored(a); ++attempt) {
        if (attempt > 0) sleep(1);
        if (write_device_homeid(a->homeid) == 0) {
            log_warning("homeid %llu written to file after %u failed attempts.",
                        static_cast<unsigned long long>(a->homeid), s.homeid_save_failures);
            s.homeid_save_failures = 0;
            s.homeid_save_errno = 0;
        } else {
            s.homeid_save_errno = errno;
            s.homeid_save_failures++;
        }
    }
    timer_release(&s.homeid_save_timer);
    if (homeid_stored(a)) return true;
    log_err("homeid %llu not written to file at the stop (%s)", static_cast<unsigned long long>(a->homeid),
            homeid_save_reason(a));
    return false;
}

const char *homeid_save_reason(const brivel_agent *a)
{
    int err = a->self.homeid_save_errno;
    return err == ENOSPC ? "disk full" : strerror(err);
}

void homeid_update(brivel_agent *a, uint64_t homeid, uint64_t uid)
{
    log_info("old_homeid=%llu, new_homeid=%llu", static_cast<unsigned long long>(a->homeid),
             static_cast<unsigned long long>(homeid));
    a->homeid = homeid;
    a->uid = uid;
    homeid_save(a);
    if (a->central.thread_live) {
        // Its end (posted) reports role 0 and arms the restart, which takes the new ids.
        central_client_stop_async(a);
        return;
    }
    if (a->homeid != 0 && a->uid != 0) central_client_reconnect(a);
}

uint64_t read_device_uid(const char *path)
{
    char line[IDENTITY_TEXT_MAX + 2];
    if (!read_first_line(path, line, sizeof line)) return 0;
    return parse_decimal(line);
}

uint64_t read_device_homeid(const char *path) { return read_device_uid(path); }

uint64_t read_device_did(const char *path)
{
    char line[IDENTITY_TEXT_MAX + 2];
    if (!read_first_line(path, line, sizeof line)) return 0;
    if (strncmp(line, "did=", 4) != 0) return 0;
    return parse_decimal(line + 4);
}

int write_device_homeid(uint64_t homeid, const char *path)
{
    if (path == nullptr) path = homeid_file_path;
    // Written beside the file and renamed over it: a power cut leaves the old id or the new one.
    char temp[256];
    snprintf(temp, sizeof temp, "%s.tmp", path);
    FILE *f = fopen(temp, "we");
    if (f == nullptr) return -1;
    // The first step that fails keeps its errno.
    int err = 0;
    if (fprintf(f, "%llu", static_cast<unsigned long long>(homeid)) <= 0) err = errno;
    if (fflush(f) != 0 && err == 0) err = errno;
    if (fsync(fileno(f)) != 0 && err == 0) err = errno;
    if (fclose(f) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temp, path) != 0) err = errno;
    if (err != 0) {
        unlink(temp);
        errno = err;
        return -1;
    }
    return 0;
}

int ip_check_control(bool start)
{
    int status = brivel::RunCommand({"killall", "ruxipd.sh"});
    if (!start) return status;
    return brivel::RunDetached({"ruxipd.sh"});
}
