/* The entry points of the client of the primary for the procedural part of the central service:
 * an opaque handle, plain records, and three notifications that arrive on the client thread. */
#ifndef CENTRAL_CLIENT_API_H
#define CENTRAL_CLIENT_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct central_client central_client;

struct central_ids {
    uint64_t did;    /* this gateway */
    uint64_t uid;    /* the owner's account */
    uint64_t homeid; /* the home */
};

/* One publication crossing the entry points; every pointer may be null. */
struct central_mips_msg {
    uint32_t id;
    const char *source;
    const char *ret_topic;
    const uint8_t *payload;
    int payload_len;
};

struct central_client_ops {
    void (*on_connected)(uint64_t primary_did, void *user);
    void (*on_disconnected)(int code, void *user); /* code is always -1 */
    /* topic and msg are valid only during the call */
    void (*on_data)(const char *topic, const struct central_mips_msg *msg, void *user);
};

/* Null when either pointer is null. */
central_client *central_client_create(const struct central_ids *ids, const struct central_client_ops *ops,
                                      void *user);
/* After central_client_run has returned. */
void central_client_destroy(central_client *client);
/* Blocks for the life of the client on a thread of the caller's: 2 after central_client_stop,
 * 0 when the runtime went away, 1 when the client gave up; 0 for null. */
int central_client_run(central_client *client);
void central_client_stop(central_client *client);
/* The topic's first path element is cut off on the way; -1 for a null argument or while not
 * connected to the primary. */
int central_client_send(central_client *client, const char *topic, const struct central_mips_msg *msg);
/* "0.4.3-<runtime>-<sdk>" once a client has registered with the runtime and learnt its version,
 * empty before; never waits for the runtime; lives as long as the process. */
const char *central_client_version(central_client *client);

#ifdef __cplusplus
}
#endif

#endif
