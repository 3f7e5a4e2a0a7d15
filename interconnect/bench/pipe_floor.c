/* The floor of the runtime's daemon benchmark (runtime_daemon.py): a do-nothing pipe server in C.
 * It listens on the path given, prints "listening" once it does, and answers every frame
 * (2-byte magic, 4-byte little-endian length, body) on every connection with the same frame, so
 * a client's request costs the kernel's share alone. One connection at a time; ends on SIGTERM. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static void serve(int fd) {
  static char buf[1 << 16];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof(buf) - have);
    if (n <= 0) return;
    have += (size_t)n;
    size_t used = 0;
    while (have - used >= 6) {
      uint32_t len;
      memcpy(&len, buf + used + 2, 4);
      if (len > sizeof(buf) - 6) return;
      if (have - used < 6 + (size_t)len) break;
      if (write_all(fd, buf + used, 6 + (size_t)len) != 0) return;
      used += 6 + (size_t)len;
    }
    memmove(buf, buf + used, have - used);
    have -= used;
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  unlink(argv[1]);
  if (bind(s, (struct sockaddr*)&addr, sizeof(addr)) != 0 || listen(s, 8) != 0) {
    perror("pipe_floor");
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  for (;;) {
    int c = accept(s, NULL, NULL);
    if (c < 0) continue;
    serve(c);
    close(c);
  }
}
