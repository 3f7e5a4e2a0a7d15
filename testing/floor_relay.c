/* A do-nothing relay for the benchmarks' floors: the hops a road takes through the hub, the broker
 * and a serial line, with nothing parsed and nothing decided, so a benchmark can measure what the
 * hops themselves cost in the same run as the programs that do the work.
 *
 *   floor_relay hub <hub socket> <method> <topic>
 *       registers for <method> at the hub and publishes every message the hub delivers, as it
 *       came, on <topic> (what the gateway application does before any work of its own);
 *   floor_relay line <tty> <in topic> [<out topic>]
 *       writes every message on <in topic> to the tty, one line each, and publishes every line
 *       read from the tty on <out topic> (what the Zigbee controller does before any work).
 *
 * One thread and one poll loop per process, the broker at 127.0.0.1:1883 through libmosquitto
 * (QoS 0), as the programs it stands beside. Prints "ready" on standard output once connected and
 * subscribed; runs until killed or until the broker or the hub goes away. */
#include <errno.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#define BROKER_HOST "127.0.0.1"
#define BROKER_PORT 1883
#define KEEPALIVE_S 60
#define MSG_MAX 65536

static int line_fd = -1;
static const char *out_topic;
static int subscribed;

static void on_subscribe(struct mosquitto *m, void *u, int mid, int n, const int *granted)
{
    (void)m, (void)u, (void)mid, (void)n, (void)granted;
    subscribed = 1;
}

static void on_message(struct mosquitto *m, void *u, const struct mosquitto_message *msg)
{
    (void)m, (void)u;
    struct iovec iov[2] = {{msg->payload, (size_t)msg->payloadlen}, {"\n", 1}};
    if (writev(line_fd, iov, 2) < 0) perror("floor_relay: tty");
}

static int fail(const char *what)
{
    fprintf(stderr, "floor_relay: %s: %s\n", what, strerror(errno));
    return 1;
}

static struct mosquitto *connect_broker(const char *id)
{
    mosquitto_lib_init();
    struct mosquitto *m = mosquitto_new(id, 1, NULL);
    if (m == NULL || mosquitto_connect(m, BROKER_HOST, BROKER_PORT, KEEPALIVE_S) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "floor_relay: no broker at %s:%d\n", BROKER_HOST, BROKER_PORT);
        exit(1);
    }
    mosquitto_message_callback_set(m, on_message);
    mosquitto_subscribe_callback_set(m, on_subscribe);
    return m;
}

/* One turn of the broker's socket: reads what came, writes what waits. 0, or -1 when it is gone. */
static int broker_turn(struct mosquitto *m, short revents)
{
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && mosquitto_loop_read(m, 1) != MOSQ_ERR_SUCCESS) return -1;
    if (mosquitto_want_write(m) && mosquitto_loop_write(m, 1) != MOSQ_ERR_SUCCESS) return -1;
    return mosquitto_loop_misc(m) == MOSQ_ERR_SUCCESS ? 0 : -1;
}

/* Polls the broker and one more descriptor; pfn(fd) runs when that one is readable. */
static int run(struct mosquitto *m, int fd, int (*pfn)(struct mosquitto *, int))
{
    for (;;) {
        struct pollfd fds[2] = {{mosquitto_socket(m), POLLIN, 0}, {fd, POLLIN, 0}};
        if (mosquitto_want_write(m)) fds[0].events |= POLLOUT;
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) return fail("poll");
        if (broker_turn(m, fds[0].revents) != 0) {
            fprintf(stderr, "floor_relay: the broker went away\n");
            return 1;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && pfn(m, fd) != 0) return 1;
    }
}

static int hub_message(struct mosquitto *m, int fd)
{
    static char buf[MSG_MAX];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
        fprintf(stderr, "floor_relay: the hub went away\n");
        return -1;
    }
    mosquitto_publish(m, NULL, out_topic, (int)n, buf, 0, 0);
    return 0;
}

static int line_input(struct mosquitto *m, int fd)
{
    static char buf[MSG_MAX];
    static size_t held;
    ssize_t n = read(fd, buf + held, sizeof buf - held);
    if (n <= 0) return n < 0 && errno == EAGAIN ? 0 : fail("tty read");
    held += (size_t)n;
    char *start = buf, *nl;
    while ((nl = memchr(start, '\n', held - (size_t)(start - buf))) != NULL) {
        if (out_topic != NULL) mosquitto_publish(m, NULL, out_topic, (int)(nl - start), start, 0, 0);
        start = nl + 1;
    }
    held -= (size_t)(start - buf);
    memmove(buf, start, held);
    if (held == sizeof buf) held = 0; /* a line longer than any message: dropped */
    return 0;
}

static void wait_subscribed(struct mosquitto *m)
{
    while (!subscribed) {
        struct pollfd p = {mosquitto_socket(m), POLLIN, 0};
        if (mosquitto_want_write(m)) p.events |= POLLOUT;
        poll(&p, 1, 1000);
        if (broker_turn(m, p.revents) != 0) {
            fprintf(stderr, "floor_relay: the broker went away\n");
            exit(1);
        }
    }
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "hub") == 0) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        struct sockaddr_un sa = {.sun_family = AF_UNIX};
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", argv[2]);
        if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) return fail(argv[2]);
        char reg[256];
        int len = snprintf(reg, sizeof reg, "{\"method\": \"register\", \"key\": \"%s\"}", argv[3]);
        if (send(fd, reg, (size_t)len, 0) != len) return fail("register");
        out_topic = argv[4];
        struct mosquitto *m = connect_broker("floor-relay-hub");
        printf("ready\n");
        fflush(stdout);
        return run(m, fd, hub_message);
    }
    if ((argc == 5 || argc == 4) && strcmp(argv[1], "line") == 0) {
        line_fd = open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (line_fd < 0) return fail(argv[2]);
        out_topic = argc == 5 ? argv[4] : NULL;
        struct mosquitto *m = connect_broker("floor-relay-line");
        mosquitto_subscribe(m, NULL, argv[3], 0);
        wait_subscribed(m);
        printf("ready\n");
        fflush(stdout);
        return run(m, line_fd, line_input);
    }
    fprintf(stderr, "usage: floor_relay hub <hub socket> <method> <topic>\n"
                    "       floor_relay line <tty> <in topic> [<out topic>]\n");
    return 2;
}
