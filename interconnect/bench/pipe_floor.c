/* The floor of the runtime's daemon benchmark (runtime_daemon.py): a do-nothing pipe server in C.
 * It listens on the path given, prints "listening" once it does, and answers every frame
 * (2-byte magic, 4-byte little-endian length, body) on every connection with the same frame, so
 * a client's request costs the kernel's share alone. It keeps every connection it accepts, as the
 * runtime does, and waits for all of them in one epoll set, as the runtime's loop does, so idle
 * connections held open beside the one timed cost it what they cost a poll loop; a connection's
 * buffer is made when its first bytes come. Ends on SIGTERM. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define BUF_SIZE (1 << 16)

struct conn {
  char* buf;
  size_t have;
};

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Reads what the connection has and answers each whole frame; -1 when it is to be closed. */
static int serve(int fd, struct conn* c) {
  if (!c->buf && !(c->buf = malloc(BUF_SIZE))) return -1;
  ssize_t n = read(fd, c->buf + c->have, BUF_SIZE - c->have);
  if (n <= 0) return -1;
  c->have += (size_t)n;
  size_t used = 0;
  while (c->have - used >= 6) {
    uint32_t len;
    memcpy(&len, c->buf + used + 2, 4);
    if (len > BUF_SIZE - 6) return -1;
    if (c->have - used < 6 + (size_t)len) break;
    if (write_all(fd, c->buf + used, 6 + (size_t)len) != 0) return -1;
    used += 6 + (size_t)len;
  }
  memmove(c->buf, c->buf + used, c->have - used);
  c->have -= used;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  /* As many connections as the process may hold descriptors. */
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  size_t max_fds = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 65536 ? 65536 : (size_t)lim.rlim_cur;
  struct conn* conns = calloc(max_fds, sizeof(struct conn));
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  unlink(argv[1]);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = s};
  if (!conns || bind(s, (struct sockaddr*)&addr, sizeof(addr)) != 0 || listen(s, 128) != 0 || ep < 0 ||
      epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev) != 0) {
    perror("pipe_floor");
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  for (;;) {
    struct epoll_event events[64];
    int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == s) {
        int c = accept(s, NULL, NULL);
        if (c < 0) continue;
        struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
        if ((size_t)c >= max_fds || epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev) != 0) close(c);
        continue;
      }
      if (serve(fd, &conns[fd]) != 0) {
        close(fd); /* leaves the epoll set with its last descriptor */
        free(conns[fd].buf);
        conns[fd].buf = NULL;
        conns[fd].have = 0;
      }
    }
  }
}
