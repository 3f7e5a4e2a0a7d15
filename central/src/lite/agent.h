// The procedural core of brivel_lite: one record, brivel_agent, that the hub link, the local
// socket, the four timers and the hand-over from the client thread all work on. Everything here
// runs on the main thread inside the epoll loop; the client of the primary runs on a thread of its
// own and reaches this record only through the post queue (client_posts.h) and the guarded handle.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

#include <pthread.h>

#include "brivel/log.h"
#include "central_client_api.h"
#include "hovo_util/log.h"

#define BRIVEL_VERSION "0.2.1"
#define BRIVEL_COMMON_NAME "brivel_lite_common"
#define HOVO_AGENT_SOCKET "/tmp/hovo_agent.socket"
#define BRIVEL_LOCAL_SOCKET "/tmp/brivel_lite.socket"
#define DEVICE_UID_FILE "/data/hovo/device.uid"
#define DEVICE_CONF_FILE "/data/hovo/device.conf"
#define DEVICE_HOMEID_FILE "/data/hovo/device.homeid"

#define BRIVEL_BIND_ADDRESS 128u
#define GATEWAY_APP_ADDRESS 4u
#define AUTOMATION_ADDRESS 16u

// The hub reads at most this much of one client packet: the one bound on texts sent to the hub.
#define HUB_PACKET_MAX 1024
// What one read of the hub or the local socket takes: the hub passes on cloud objects of up to
// 64 KiB, and the primary's and the local program's requests have no bound of 1024 either.
#define READ_PACKET_MAX (64 * 1024)
// Packets read from one socket before the loop turns to the others.
#define PACKETS_PER_TURN 64
#define METHOD_MAX 32
#define IDENTITY_TEXT_MAX 31
#define DID_MAX 31

#define SEND_RETRY_MS 1000u
#define GET_HOMEID_MS 3000u
#define HUB_RECONNECT_MS 10000u
#define CLIENT_RESTART_MS 1000u
#define SEND_RETRY_TICKS 2
// A home id whose write failed is written again after 1 s, 2 s, then every 4 s until it lands.
#define HOMEID_SAVE_FIRST_MS 1000u
#define HOMEID_SAVE_MAX_MS 4000u
// At a stop a pending home id gets this many more tries, a second apart.
#define HOMEID_STOP_ATTEMPTS 3u

enum gateway_role : uint32_t {
    ROLE_NONE = 0,       // no link to the primary
    ROLE_CONNECTED = 3,  // connected to the primary
};

// hovo_agent_connect's results.
enum hub_connect_result {
    HUB_CONNECTED = 0,
    HUB_NO_SOCKET = -1,
    HUB_CONNECT_FAILED = -2,
    HUB_CONFIG_FAILED = -3,
    HUB_LOOP_REFUSED = -4,
};

// A request sent and awaiting its reply; with a route, the reply is relayed to the primary.
struct send_retry_entry {
    send_retry_entry *next;
    int32_t id;
    int sock;
    int ticks;
    char *text;
    size_t len;
    bool routed;
    uint32_t route_id;
    char *route_topic;
};

struct dev_entry {
    dev_entry *next;
    char did[DID_MAX + 1];
};

// The client of the primary. The main thread owns everything but handle and running: the client
// thread publishes its handle under handle_lock while central_client_run may be called, and
// clears it before it destroys the client, so a send or stop from the main thread never meets a
// freed client and never waits for more than that call.
struct central_slot {
    std::mutex handle_lock;
    central_client *handle = nullptr;
    bool stop_requested = false;   // under handle_lock: a stop that came before the handle
    std::atomic<bool> running{false};
    std::atomic<bool> done{false};   // set by the thread as its last act
    pthread_t thread{};
    bool thread_live = false;       // main thread: started and its end not yet taken
    int connect_retry_timer = -1;
    central_ids ids{};               // what the running thread was started with
};

struct brivel_agent {
    struct {
        int sock = -1;
        int connect_retry_timer = -1;
    } agent_client;
    struct {
        int listen_sock = -1;
        int client_sock = -1;
        std::string path;  // the socket file bound, with its identity: removed at exit while it is ours
        dev_t dev = 0;
        ino_t ino = 0;
    } local;
    central_slot central;
    uint64_t did = 0;
    uint64_t uid = 0;
    uint64_t homeid = 0;
    uint32_t role = ROLE_NONE;
    struct {
        int send_retry_timer = -1;
        int get_homeid_timer = -1;
        bool homeid_received = false;
        // The poll's line while the cloud leaves it unanswered.
        brivel::LogRepeat homeid_line{&log_info, "request homeid from cloud."};
        // A home id held but not yet in its file: the retry timer (-1 when none is pending), its
        // next delay, the failed writes since the last that landed and the last one's errno.
        int homeid_save_timer = -1;
        unsigned homeid_save_ms = HOMEID_SAVE_FIRST_MS;
        unsigned homeid_save_failures = 0;
        int homeid_save_errno = 0;
    } self;
    send_retry_entry *send_retry_list = nullptr;
    dev_entry *dev_list = nullptr;
    int post_fd = -1;  // eventfd the client thread rings
};

extern brivel_agent *agent;

// --- ids -------------------------------------------------------------------------------------------
// 1, 2, ... 2147483646, 1, ...: 2147483647 is never used. Atomic: any thread may take one.
int32_t message_id_take(void);
// For tests: the next id taken is next (1 .. 2147483647).
void message_id_set(int32_t next);

// --- timers and the client of the primary (agent.cpp) -------------------------------------------------
void send_retry_timer_start(brivel_agent *a);
void hovo_get_homeid_timer_start(brivel_agent *a);
void hovo_agent_timer_reconnect(brivel_agent *a);
void central_client_timer_reconnect(brivel_agent *a);
// Ends the timer in *field (its descriptor is closed) and sets the field to -1.
void timer_release(int *field);
// Re-arms a timer from its own callback; one that cannot be re-armed is logged "modify timer." and
// released, so its start function can arm it again.
void timer_again(int *field, unsigned ms);
void central_client_reconnect(brivel_agent *a);
void homeid_update(brivel_agent *a, uint64_t homeid, uint64_t uid);
// Whether the home id the record holds is in its file; while it is not, a retry is pending.
bool homeid_stored(const brivel_agent *a);
// Why the pending home id is not stored yet ("disk full" for ENOSPC).
const char *homeid_save_reason(const brivel_agent *a);
// At a stop, after the loop: a home id still pending gets a few more tries a second apart (none
// when nothing is pending); one that does not land is said in one error line. True when stored.
bool homeid_flush_at_stop(brivel_agent *a);
// The client's end as the main thread takes it: join, role 0, notices, restart timer.
void central_client_ended(brivel_agent *a, int status);
// Stops the running client, if any, without waiting for it.
void central_client_stop_async(brivel_agent *a);
// After the loop: stops the client and waits up to wait_ms for its thread. False when the thread
// is still ending (a runtime that does not answer holds the SDK's calls for their whole time-out):
// the process then ends without it.
bool central_client_shutdown(brivel_agent *a, unsigned wait_ms);
// Under the handle lock: central_client_send, or -1 without a client.
int central_send(brivel_agent *a, const char *topic, const central_mips_msg *msg);
const char *central_version(brivel_agent *a);

uint64_t read_device_uid(const char *path = DEVICE_UID_FILE);
uint64_t read_device_did(const char *path = DEVICE_CONF_FILE);
uint64_t read_device_homeid(const char *path = DEVICE_HOMEID_FILE);
// Writes the home id file (homeid_file_path unless a path is given), through a temporary file;
// -1 with errno set on a failure, which the caller logs.
int write_device_homeid(uint64_t homeid, const char *path = nullptr);
// Where homeid_update writes; a fuzz target points it into its private tmpfs.
extern const char *homeid_file_path;
int ip_check_control(bool start);

// --- send_retry_list and dev_list (retry_list.cpp) ---------------------------------------------------
// Adds an entry at the front (the text is copied); route_topic null for none. 0, or -1 (logged).
int send_retry_add(brivel_agent *a, int32_t id, int sock, const char *text, size_t len,
                   const char *route_topic, uint32_t route_id);
// The first entry from the front that matches a reply with id arriving on sock.
send_retry_entry *send_retry_match(brivel_agent *a, int32_t id, int sock);
void send_retry_remove(brivel_agent *a, send_retry_entry *entry);
void send_retry_clear(brivel_agent *a);
void send_retry_timer_cb(int fd, void *user);
dev_entry *dev_list_find(brivel_agent *a, const char *did);
int dev_list_add(brivel_agent *a, const char *did);
void dev_list_remove(brivel_agent *a, dev_entry *entry);
void dev_list_clear(brivel_agent *a);
size_t send_retry_count(brivel_agent *a);
size_t dev_list_count(brivel_agent *a);

// --- sending and publishing (relay.cpp) ----------------------------------------------------------------
// One packet on a non-blocking socket; a full socket drops it with a log line. 0 or -1.
int sock_send(int fd, const char *text, size_t len);
// A packet for the hub: refused (logged) beyond HUB_PACKET_MAX.
int hub_send(brivel_agent *a, const char *text, size_t len);
// A publication to the primary, logged "send to %s:%s[%d]" first.
int publish(brivel_agent *a, const char *topic, uint32_t id, const char *ret_topic, const char *text, size_t len);
// The plain text of an object (valid until the object changes or is put).
struct json_object;
const char *json_plain(json_object *obj, size_t *len);
// Parses (data, len) as exactly one JSON object (blanks around it allowed); null otherwise.
json_object *json_parse_object(const char *data, size_t len);
// The string member name copied into buffer (size bytes with the terminator): 0, -1 absent,
// -2 not a string (or one with a NUL), -3 too long.
int json_member_string(json_object *obj, const char *name, char *buffer, size_t size);
// The member as a 32-bit integer: true only for a json integer within range.
bool json_member_int32(json_object *obj, const char *name, int32_t *value);
// The reply routing both sockets share: true when the message was taken (relayed or settled).
bool reply_route(brivel_agent *a, int sock, int32_t id, json_object *msg, const char *text, size_t len);

// --- hub link (hub_link.cpp) ----------------------------------------------------------------------------
int hovo_agent_connect(brivel_agent *a);
void hovo_agent_message_consume(int fd, uint32_t events, void *user);
void hovo_agent_close(brivel_agent *a);
void subscribe_all_dev_send(brivel_agent *a);
// One packet from the hub, over its bytes.
void hub_message_handle(brivel_agent *a, const char *data, size_t len);

// --- local socket and relay (local_socket.cpp) --------------------------------------------------------
int local_server_start(brivel_agent *a, const char *path = BRIVEL_LOCAL_SOCKET);
// Closes the listening socket and removes its file, unless another program has put its own there.
void local_server_stop(brivel_agent *a);
void local_client_accept(int fd, uint32_t events, void *user);
void local_message_consume(int fd, uint32_t events, void *user);
void local_message_handle(brivel_agent *a, int fd, const char *data, size_t len);
void local_connection_close(brivel_agent *a, int fd);
void gateway_role_notify(brivel_agent *a);
// The client's three notifications, as the main thread carries them out.
void primary_connected(brivel_agent *a, uint64_t primary_did);
void primary_disconnected(brivel_agent *a, int code);
void primary_data(brivel_agent *a, const char *topic, const central_mips_msg *msg);
