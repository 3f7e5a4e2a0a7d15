/* The client side of the runtime's daemon benchmark (runtime_daemon.py): one small C program
 * that starts the servers, sends the requests and runs the device commands, so every timed step
 * costs the same on the runtime's side and on the floor's (pipe_floor.c), and no interpreter's
 * time is added to either. The driver script keeps what is not timed (the system log listener,
 * the idle counts) and steers this program with one command a line on standard input:
 *
 *   start NAME PATH ARGV...    spawns ARGV, connects to the pipe at PATH as soon as it listens,
 *                              sends the request and waits for its answer:
 *                              "started NAME PID MS" (spawn to answer)
 *   requests ROUNDS COUNT NAME...
 *                              ROUNDS rounds, each COUNT requests on every named connection in
 *                              turn (the order reversed every other round), one at a time:
 *                              "round I NAME P50_US P99_US" per round and name, then "done"
 *   commands GROUP...          runs each GROUP (commands joined by commas, run side by side, each
 *                              read to its end as the runtime reads them) after the one before:
 *                              "commands MS"
 *   hold NAME N                keeps N idle connections to the started server NAME open beside
 *                              the timed one (connects more or closes some): "held NAME N"
 *   stop NAME                  SIGTERM, then SIGKILL after 5 s: "stopped NAME"
 *
 * The request is the frame given in hexadecimal as the only argument; each answer is read whole
 * (2-byte magic, 4-byte little-endian length, body). A failure is one line "error TEXT" and the
 * program ends with status 1. Words are separated by spaces: no quoting. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

#define MAX_SERVERS 4
#define MAX_WORDS 64
#define MAX_SAMPLES 1000000

struct server {
  char name[32];
  pid_t pid;
  int fd;
  struct sockaddr_un addr;
  int* idle; /* the idle connections held open */
  int idle_count;
};

static struct server servers[MAX_SERVERS];
static unsigned char request[4096];
static size_t request_len;
static pid_t starting; /* a server spawned but not yet answering */

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

/* Says what failed and ends, taking every server it started with it. */
static void fail(const char* what) {
  printf("error %s%s%s\n", what, errno ? ": " : "", errno ? strerror(errno) : "");
  for (int i = 0; i < MAX_SERVERS; ++i)
    if (servers[i].pid > 0) kill(servers[i].pid, SIGKILL);
  if (starting > 0) kill(starting, SIGKILL);
  exit(1);
}

static int write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int read_all(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

/* One request out and its answer read whole; the body is read and dropped. */
static int round_trip(int fd) {
  static unsigned char body[1 << 16];
  unsigned char head[6];
  if (write_all(fd, request, request_len) != 0 || read_all(fd, head, sizeof(head)) != 0) return -1;
  uint32_t len = (uint32_t)head[2] | (uint32_t)head[3] << 8 | (uint32_t)head[4] << 16 | (uint32_t)head[5] << 24;
  while (len > 0) {
    size_t part = len < sizeof(body) ? len : sizeof(body);
    if (read_all(fd, body, part) != 0) return -1;
    len -= (uint32_t)part;
  }
  return 0;
}

static struct server* find(const char* name) {
  for (int i = 0; i < MAX_SERVERS; ++i)
    if (servers[i].pid > 0 && strcmp(servers[i].name, name) == 0) return &servers[i];
  return NULL;
}

static pid_t spawn(char** argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int r = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) {
    errno = r;
    return -1;
  }
  return pid;
}

static void start(char** words, int n) {
  if (n < 4) fail("start NAME PATH ARGV...");
  struct server* s = NULL;
  for (int i = 0; i < MAX_SERVERS && !s; ++i)
    if (servers[i].pid <= 0) s = &servers[i];
  if (!s || find(words[1])) fail("no room for the server, or its name is taken");
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, words[2], sizeof(addr.sun_path) - 1);
  double t0 = now_us();
  pid_t pid = spawn(words + 3, -1);
  if (pid < 0) fail(words[3]);
  starting = pid;
  int fd = -1;
  const struct timespec pause = {0, 100000};
  for (;;) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      starting = 0;
      errno = 0;
      fail("the server ended before it listened");
    }
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, (struct sockaddr*)&addr, sizeof(addr)) == 0) break;
    close(fd);
    if (now_us() - t0 > 30e6) {
      errno = 0;
      fail("the server never listened");
    }
    nanosleep(&pause, NULL);
  }
  if (round_trip(fd) != 0) fail("no answer to the first request");
  double ms = (now_us() - t0) / 1e3;
  snprintf(s->name, sizeof(s->name), "%s", words[1]);
  s->pid = pid;
  s->fd = fd;
  s->addr = addr;
  starting = 0;
  printf("started %s %d %.3f\n", s->name, (int)pid, ms);
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static void requests(char** words, int n) {
  if (n < 4) fail("requests ROUNDS COUNT NAME...");
  int rounds = atoi(words[1]), count = atoi(words[2]);
  if (rounds <= 0 || count <= 0 || count > MAX_SAMPLES) fail("bad round or request count");
  struct server* named[MAX_SERVERS];
  int sides = n - 3;
  if (sides > MAX_SERVERS) fail("too many names");
  for (int i = 0; i < sides; ++i)
    if (!(named[i] = find(words[3 + i]))) fail("no such server");
  double* us = malloc(sizeof(double) * (size_t)count);
  if (!us) fail("out of memory");
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < sides; ++k) {
      struct server* s = named[r % 2 ? sides - 1 - k : k];
      for (int i = 0; i < count; ++i) {
        double t0 = now_us();
        if (round_trip(s->fd) != 0) fail("the pipe closed");
        us[i] = now_us() - t0;
      }
      qsort(us, (size_t)count, sizeof(double), by_value);
      printf("round %d %s %.2f %.2f\n", r, s->name, us[count / 2], us[(size_t)count * 99 / 100]);
    }
  }
  free(us);
  printf("done\n");
}

static void commands(char** words, int n) {
  double t0 = now_us();
  for (int g = 1; g < n; ++g) {
    pid_t pids[16];
    int fds[16], k = 0;
    for (char* save = NULL, *cmd = strtok_r(words[g], ",", &save); cmd; cmd = strtok_r(NULL, ",", &save)) {
      if (k == 16) fail("too many commands in a group");
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) fail("pipe");
      char* argv[] = {cmd, NULL};
      pids[k] = spawn(argv, p[1]);
      close(p[1]);
      if (pids[k] < 0) fail(cmd);
      fds[k++] = p[0];
    }
    for (int i = 0; i < k; ++i) {
      char buf[512];
      while (read(fds[i], buf, sizeof(buf)) > 0) {
      }
      close(fds[i]);
      waitpid(pids[i], NULL, 0);
    }
  }
  printf("commands %.3f\n", (now_us() - t0) / 1e3);
}

static void hold(struct server* s, int count) {
  if (count > s->idle_count) {
    int* more = realloc(s->idle, sizeof(int) * (size_t)count);
    if (!more) fail("out of memory");
    s->idle = more;
  }
  while (s->idle_count < count) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&s->addr, sizeof(s->addr)) != 0) fail("idle connection");
    s->idle[s->idle_count++] = fd;
  }
  while (s->idle_count > count) close(s->idle[--s->idle_count]);
}

static void stop(char** words, int n) {
  struct server* s = n == 2 ? find(words[1]) : NULL;
  if (!s) fail("stop NAME of a started server");
  hold(s, 0);
  close(s->fd);
  kill(s->pid, SIGTERM);
  const struct timespec pause = {0, 1000000};
  for (int i = 0; waitpid(s->pid, NULL, WNOHANG) == 0; ++i) {
    if (i == 5000) {
      kill(s->pid, SIGKILL);
      waitpid(s->pid, NULL, 0);
      break;
    }
    nanosleep(&pause, NULL);
  }
  printf("stopped %s\n", s->name);
  s->pid = 0;
}

int main(int argc, char** argv) {
  if (argc != 2 || strlen(argv[1]) % 2 != 0 || strlen(argv[1]) / 2 > sizeof(request)) {
    fprintf(stderr, "usage: %s REQUEST_FRAME_HEX (commands on standard input)\n", argv[0]);
    return 2;
  }
  for (size_t i = 0; argv[1][2 * i]; ++i) {
    unsigned byte;
    if (sscanf(argv[1] + 2 * i, "%2x", &byte) != 1) {
      fprintf(stderr, "%s: the request is not hexadecimal\n", argv[0]);
      return 2;
    }
    request[request_len++] = (unsigned char)byte;
  }
  signal(SIGPIPE, SIG_IGN);
  /* Idle connections to both servers take descriptors of their own. */
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  char line[8192];
  while (fgets(line, sizeof(line), stdin)) {
    char* words[MAX_WORDS];
    int n = 0;
    for (char* save = NULL, *w = strtok_r(line, " \t\n", &save); w && n < MAX_WORDS - 1;
         w = strtok_r(NULL, " \t\n", &save))
      words[n++] = w;
    words[n] = NULL;
    errno = 0;
    if (n == 0) continue;
    if (strcmp(words[0], "start") == 0) {
      start(words, n);
    } else if (strcmp(words[0], "requests") == 0) {
      requests(words, n);
    } else if (strcmp(words[0], "commands") == 0) {
      commands(words, n);
    } else if (strcmp(words[0], "hold") == 0) {
      struct server* s = n == 3 ? find(words[1]) : NULL;
      if (!s || atoi(words[2]) < 0) fail("hold NAME N, N idle connections to a started server");
      hold(s, atoi(words[2]));
      printf("held %s %d\n", s->name, s->idle_count);
    } else if (strcmp(words[0], "stop") == 0) {
      stop(words, n);
    } else {
      fail("unknown command");
    }
  }
  for (int i = 0; i < MAX_SERVERS; ++i) {
    if (servers[i].pid > 0) {
      char* stop_words[] = {"stop", servers[i].name, NULL};
      stop(stop_words, 2);
    }
  }
  return 0;
}
