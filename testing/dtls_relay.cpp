// dtls_relay: a DTLS-PSK relay for CoAP datagrams, the secured leg of the test phone.
//
// The phone peer speaks plain CoAP; the runtime's asynchronous RPC links speak DTLS 1.2 with a
// pre-shared key. This relay sits between them and passes each datagram through unchanged:
//
//   --serve PORT HOST:PORT     listen DTLS-PSK on PORT; every DTLS session gets its own plain UDP
//                              socket towards HOST:PORT, so answers find their way back.
//   --connect PORT HOST:PORT   listen plain UDP on 127.0.0.1:PORT; datagrams go out over one
//                              DTLS-PSK session to HOST:PORT (opened on the first datagram and
//                              again after it ends), answers go back to the last plain sender.
//   --identity ID              the PSK identity the connecting side presents.
//   --bind ADDR                the address the served side listens on (default 0.0.0.0).
//   --idle SECONDS             a served session without traffic for this long is dropped (300),
//                              so peers that vanish without a close do not fill the table.
//
// Keys arrive on standard input, one line each, and may change while the relay runs:
//   "IDENTITY HEXKEY"   adds or replaces the key of IDENTITY
//   "- IDENTITY"        removes it
//   "= IDENTITY"        the connecting side presents IDENTITY from now on (its session closes)
// The served side accepts only identities of this table; the connecting side uses the key of its
// --identity at each handshake, and a changed key closes its session so the next datagram opens a
// new one. Keys are never logged, only identities. Log lines go to standard error.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cookie.h>
#include <mbedtls/timing.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kDatagramMax = 16384;
constexpr size_t kQueueMax = 64;     // plain datagrams held while the connecting side shakes hands
constexpr size_t kSessionsMax = 32;  // served sessions at once
constexpr int kTickMs = 50;          // poll interval while a handshake waits on its timers
constexpr int kIdleCheckMs = 1000;   // poll interval while served sessions may go idle
// Handshake retransmission from 1 s doubling to 8 s: a peer with another key (it drops our
// Finished in silence) is given up after about 15 s rather than mbedtls's default minute.
constexpr uint32_t kHandshakeMinMs = 1000, kHandshakeMaxMs = 8000;

void log_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("dtls_relay: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

std::string tls_error(int code) {
  char text[128];
  mbedtls_strerror(code, text, sizeof(text));
  char out[160];
  std::snprintf(out, sizeof(out), "-0x%04x %s", static_cast<unsigned>(-code), text);
  return out;
}

bool parse_hostport(const std::string& text, std::string& host, std::string& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

bool resolve(const std::string& host, const std::string& port, sockaddr_in& out) {
  std::memset(&out, 0, sizeof(out));
  out.sin_family = AF_INET;
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (*end || p <= 0 || p > 65535) return false;
  out.sin_port = htons(static_cast<uint16_t>(p));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

std::string addr_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool from_hex(const std::string& hex, std::string& out) {
  if (hex.empty() || hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// The PSK table, identity to key bytes.
std::map<std::string, std::string> g_keys;

struct Tls {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_cookie_ctx cookies;
  mbedtls_ssl_config server;
  mbedtls_ssl_config client;
  Tls() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_cookie_init(&cookies);
    mbedtls_ssl_config_init(&server);
    mbedtls_ssl_config_init(&client);
  }
  ~Tls() {
    mbedtls_ssl_config_free(&client);
    mbedtls_ssl_config_free(&server);
    mbedtls_ssl_cookie_free(&cookies);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

int psk_lookup(void*, mbedtls_ssl_context* ssl, const unsigned char* id, size_t id_len) {
  std::string identity(reinterpret_cast<const char*>(id), id_len);
  auto it = g_keys.find(identity);
  if (identity.empty() || it == g_keys.end()) {
    log_line("refused identity \"%s\": not in the key table", identity.c_str());
    return -1;
  }
  return mbedtls_ssl_set_hs_psk(ssl, reinterpret_cast<const unsigned char*>(it->second.data()),
                                it->second.size());
}

// One DTLS session: a served one (with its own plain socket towards the forward address) or the
// connecting side's one.
struct Session {
  mbedtls_net_context net;
  mbedtls_ssl_context ssl;
  mbedtls_timing_delay_context timer;
  int plain_fd = -1;
  bool up = false;
  std::string name;  // the remote address, for log lines
  std::chrono::steady_clock::time_point active = std::chrono::steady_clock::now();
  Session() {
    mbedtls_net_init(&net);
    mbedtls_ssl_init(&ssl);
  }
  ~Session() {
    if (up) mbedtls_ssl_close_notify(&ssl);
    mbedtls_ssl_free(&ssl);
    mbedtls_net_free(&net);
    if (plain_fd >= 0) close(plain_fd);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool setup(mbedtls_ssl_config* conf) {
    if (mbedtls_ssl_setup(&ssl, conf) != 0) return false;
    mbedtls_ssl_set_timer_cb(&ssl, &timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
    mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);  // non-blocking
    return true;
  }
};

enum class Step { kMore, kUp, kFailed };

// Drives the handshake one step; logs its end.
Step handshake(Session& s, const char* side) {
  int rc = mbedtls_ssl_handshake(&s.ssl);
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return Step::kMore;
  if (rc == MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED) return Step::kFailed;  // quiet: cookie round
  if (rc != 0) {
    log_line("%s handshake with %s failed: %s", side, s.name.c_str(), tls_error(rc).c_str());
    return Step::kFailed;
  }
  s.up = true;
  log_line("%s session with %s up (%s)", side, s.name.c_str(), mbedtls_ssl_get_ciphersuite(&s.ssl));
  return Step::kUp;
}

class Relay {
 public:
  bool serving = false, connecting = false;
  std::string bind_addr = "0.0.0.0", serve_port, identity;
  sockaddr_in forward{}, remote{};
  std::string local_port;
  std::chrono::seconds idle{300};

  bool start() {
    const char pers[] = "dtls_relay";
    if (mbedtls_ctr_drbg_seed(&tls_.drbg, mbedtls_entropy_func, &tls_.entropy,
                              reinterpret_cast<const unsigned char*>(pers), sizeof(pers)) != 0)
      return false;
    if (serving) {
      auto& c = tls_.server;
      if (mbedtls_ssl_config_defaults(&c, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
          mbedtls_ssl_cookie_setup(&tls_.cookies, mbedtls_ctr_drbg_random, &tls_.drbg) != 0)
        return false;
      mbedtls_ssl_conf_rng(&c, mbedtls_ctr_drbg_random, &tls_.drbg);
      mbedtls_ssl_conf_psk_cb(&c, psk_lookup, nullptr);
      mbedtls_ssl_conf_dtls_cookies(&c, mbedtls_ssl_cookie_write, mbedtls_ssl_cookie_check,
                                    &tls_.cookies);
      mbedtls_ssl_conf_authmode(&c, MBEDTLS_SSL_VERIFY_NONE);
      mbedtls_ssl_conf_handshake_timeout(&c, kHandshakeMinMs, kHandshakeMaxMs);
      mbedtls_net_init(&listen_);
      int rc = mbedtls_net_bind(&listen_, bind_addr.c_str(), serve_port.c_str(),
                                MBEDTLS_NET_PROTO_UDP);
      if (rc != 0) {
        log_line("cannot listen on %s:%s: %s", bind_addr.c_str(), serve_port.c_str(),
                 tls_error(rc).c_str());
        return false;
      }
      mbedtls_net_set_nonblock(&listen_);
      log_line("serving DTLS-PSK on %s:%s, plain to %s", bind_addr.c_str(), serve_port.c_str(),
               addr_text(forward).c_str());
    }
    if (connecting) {
      auto& c = tls_.client;
      if (mbedtls_ssl_config_defaults(&c, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return false;
      mbedtls_ssl_conf_rng(&c, mbedtls_ctr_drbg_random, &tls_.drbg);
      mbedtls_ssl_conf_authmode(&c, MBEDTLS_SSL_VERIFY_NONE);
      mbedtls_ssl_conf_handshake_timeout(&c, kHandshakeMinMs, kHandshakeMaxMs);
      local_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      if (local_fd_ < 0 || !resolve("127.0.0.1", local_port, local) ||
          bind(local_fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        log_line("cannot listen on 127.0.0.1:%s: %s", local_port.c_str(), std::strerror(errno));
        return false;
      }
      log_line("plain on 127.0.0.1:%s, DTLS-PSK to %s as \"%s\"", local_port.c_str(),
               addr_text(remote).c_str(), identity.c_str());
    }
    return true;
  }

  void run() {
    log_line("ready");
    std::string input;
    bool stdin_open = true;
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    for (;;) {
      std::vector<pollfd> fds;
      auto watch = [&](int fd) { fds.push_back({fd, POLLIN, 0}); };
      if (stdin_open) watch(0);
      size_t listen_at = fds.size();
      if (serving) watch(listen_.fd);
      if (connecting) watch(local_fd_);
      bool handshaking = false;
      for (auto& s : served_) {
        watch(s->net.fd);
        watch(s->plain_fd);
        handshaking |= !s->up;
      }
      if (out_) {
        watch(out_->net.fd);
        handshaking |= !out_->up;
      }
      int wait_ms = handshaking ? kTickMs : served_.empty() ? -1 : kIdleCheckMs;
      int n = poll(fds.data(), fds.size(), wait_ms);
      if (n < 0 && errno != EINTR) {
        log_line("poll: %s", std::strerror(errno));
        return;
      }
      if (serving && (fds[listen_at].revents & POLLIN)) accept_one();
      if (stdin_open && fds[0].revents) stdin_open = read_keys(input);
      if (connecting) from_local();
      auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < served_.size();) {
        if (now - served_[i]->active >= idle) {
          log_line("served session with %s idle, dropped", served_[i]->name.c_str());
          served_.erase(served_.begin() + static_cast<long>(i));
        } else if (serve_step(*served_[i])) {
          ++i;
        } else {
          served_.erase(served_.begin() + static_cast<long>(i));
        }
      }
      if (out_ && !connect_step()) out_.reset();
    }
  }

 private:
  // Reads key lines; false at the end of input (the table then stays as it is).
  bool read_keys(std::string& input) {
    char buf[1024];
    for (;;) {
      ssize_t n = read(0, buf, sizeof(buf));
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      input.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = input.find('\n')) != std::string::npos) {
        std::string line = input.substr(0, eol);
        input.erase(0, eol + 1);
        key_line(line);
      }
      if (input.size() > 4096) input.clear();  // no line is that long
    }
  }

  void key_line(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return;
    size_t space = line.find(' ');
    if (space == std::string::npos) {
      log_line("key line without a key: ignored");
      return;
    }
    std::string first = line.substr(0, space), second = line.substr(space + 1);
    if (first == "=") {
      if (second != identity) out_.reset();
      identity = second;
      log_line("connecting as \"%s\"", identity.c_str());
      return;
    }
    if (first == "-") {
      g_keys.erase(second);
      log_line("identity \"%s\" removed", second.c_str());
      if (second == identity) out_.reset();
      return;
    }
    std::string key;
    if (!from_hex(second, key)) {
      log_line("key of identity \"%s\" is not hex: ignored", first.c_str());
      return;
    }
    auto it = g_keys.find(first);
    bool changed = it == g_keys.end() || it->second != key;
    g_keys[first] = key;
    log_line("identity \"%s\" set", first.c_str());
    if (changed && first == identity) out_.reset();  // the next datagram shakes hands anew
  }

  void accept_one() {
    auto s = std::make_unique<Session>();
    unsigned char client_id[16];
    size_t id_len = 0;
    int rc = mbedtls_net_accept(&listen_, &s->net, client_id, sizeof(client_id), &id_len);
    if (rc != 0) {
      if (rc != MBEDTLS_ERR_SSL_WANT_READ) log_line("accept: %s", tls_error(rc).c_str());
      return;
    }
    mbedtls_net_set_nonblock(&listen_);  // accept binds a fresh listening socket
    mbedtls_net_set_nonblock(&s->net);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    getpeername(s->net.fd, reinterpret_cast<sockaddr*>(&peer), &len);
    s->name = addr_text(peer);
    if (served_.size() >= kSessionsMax) {
      log_line("session from %s refused: %zu sessions open", s->name.c_str(), served_.size());
      return;
    }
    s->plain_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->plain_fd < 0 ||
        connect(s->plain_fd, reinterpret_cast<const sockaddr*>(&forward), sizeof(forward)) != 0 ||
        !s->setup(&tls_.server) ||
        mbedtls_ssl_set_client_transport_id(&s->ssl, client_id, id_len) != 0) {
      log_line("session from %s: cannot set up", s->name.c_str());
      return;
    }
    if (handshake(*s, "served") != Step::kFailed) served_.push_back(std::move(s));
  }

  // Moves what is waiting on a served session; false when it has ended.
  bool serve_step(Session& s) {
    if (!s.up) {
      Step st = handshake(s, "served");
      if (st == Step::kFailed) return false;
      if (st == Step::kMore) return true;
    }
    unsigned char buf[kDatagramMax];
    for (;;) {
      int rc = mbedtls_ssl_read(&s.ssl, buf, sizeof(buf));
      if (rc > 0) {
        s.active = std::chrono::steady_clock::now();
        if (send(s.plain_fd, buf, static_cast<size_t>(rc), 0) < 0)
          log_line("plain send towards %s: %s", addr_text(forward).c_str(), std::strerror(errno));
        continue;
      }
      if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) break;
      if (rc == MBEDTLS_ERR_SSL_CLIENT_RECONNECT) {
        // The same address and port open a new session (a restarted peer, a new key).
        log_line("served session with %s: new handshake from the same address", s.name.c_str());
        s.up = false;
        return handshake(s, "served") != Step::kFailed;
      }
      if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == 0) {
        log_line("served session with %s closed by the peer", s.name.c_str());
      } else {
        log_line("served session with %s ended: %s", s.name.c_str(), tls_error(rc).c_str());
      }
      s.up = false;
      return false;
    }
    for (;;) {
      ssize_t n = recv(s.plain_fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      int rc = mbedtls_ssl_write(&s.ssl, buf, static_cast<size_t>(n));
      if (rc < 0) log_line("write to %s: %s", s.name.c_str(), tls_error(rc).c_str());
    }
    return true;
  }

  void from_local() {
    unsigned char buf[kDatagramMax];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(local_fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      local_peer_ = from;
      have_local_peer_ = true;
      if (out_ && out_->up) {
        int rc = mbedtls_ssl_write(&out_->ssl, buf, static_cast<size_t>(n));
        if (rc < 0) log_line("write to %s: %s", out_->name.c_str(), tls_error(rc).c_str());
        continue;
      }
      if (queue_.size() < kQueueMax)
        queue_.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      if (!out_) open_out();
    }
  }

  void open_out() {
    auto it = g_keys.find(identity);
    if (it == g_keys.end()) {
      log_line("no key for identity \"%s\": datagram dropped", identity.c_str());
      queue_.clear();
      return;
    }
    auto s = std::make_unique<Session>();
    s->name = addr_text(remote);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &remote.sin_addr, ip, sizeof(ip));
    int rc = mbedtls_net_connect(&s->net, ip, std::to_string(ntohs(remote.sin_port)).c_str(),
                                 MBEDTLS_NET_PROTO_UDP);
    if (rc == 0)
      rc = mbedtls_ssl_conf_psk(&tls_.client,
                                reinterpret_cast<const unsigned char*>(it->second.data()),
                                it->second.size(),
                                reinterpret_cast<const unsigned char*>(identity.data()),
                                identity.size());
    if (rc != 0 || !s->setup(&tls_.client)) {
      log_line("cannot open a session to %s: %s", s->name.c_str(), tls_error(rc).c_str());
      queue_.clear();
      return;
    }
    mbedtls_net_set_nonblock(&s->net);
    out_ = std::move(s);
    if (!connect_step()) out_.reset();
  }

  // Moves what is waiting on the connecting side's session; false when it has ended.
  bool connect_step() {
    Session& s = *out_;
    if (!s.up) {
      Step st = handshake(s, "connecting");
      if (st == Step::kFailed) {
        queue_.clear();
        return false;
      }
      if (st == Step::kMore) return true;
      for (auto& d : queue_)
        mbedtls_ssl_write(&s.ssl, reinterpret_cast<const unsigned char*>(d.data()), d.size());
      queue_.clear();
    }
    unsigned char buf[kDatagramMax];
    for (;;) {
      int rc = mbedtls_ssl_read(&s.ssl, buf, sizeof(buf));
      if (rc > 0) {
        if (have_local_peer_)
          sendto(local_fd_, buf, static_cast<size_t>(rc), 0,
                 reinterpret_cast<const sockaddr*>(&local_peer_), sizeof(local_peer_));
        continue;
      }
      if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return true;
      if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == 0) {
        log_line("connecting session with %s closed by the peer", s.name.c_str());
      } else {
        log_line("connecting session with %s ended: %s", s.name.c_str(), tls_error(rc).c_str());
      }
      s.up = false;
      return false;
    }
  }

  Tls tls_;
  mbedtls_net_context listen_{};
  std::vector<std::unique_ptr<Session>> served_;
  int local_fd_ = -1;
  sockaddr_in local_peer_{};
  bool have_local_peer_ = false;
  std::unique_ptr<Session> out_;
  std::deque<std::string> queue_;
};

const char kUsage[] =
    "usage: dtls_relay [--bind ADDR] [--idle SECONDS] [--serve PORT HOST:PORT] "
    "[--connect PORT HOST:PORT --identity ID]\n"
    "Relays plain CoAP datagrams over DTLS-PSK. Keys come on standard input, one line each:\n"
    "\"IDENTITY HEXKEY\" sets a key, \"- IDENTITY\" removes it.\n";

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Relay relay;
  std::string host, port;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool two = i + 2 < argc, one = i + 1 < argc;
    if (a == "--serve" && two && parse_hostport(argv[i + 2], host, port) &&
        resolve(host, port, relay.forward)) {
      relay.serving = true;
      relay.serve_port = argv[i + 1];
      i += 2;
    } else if (a == "--connect" && two && parse_hostport(argv[i + 2], host, port) &&
               resolve(host, port, relay.remote)) {
      relay.connecting = true;
      relay.local_port = argv[i + 1];
      i += 2;
    } else if (a == "--identity" && one) {
      relay.identity = argv[++i];
    } else if (a == "--bind" && one) {
      relay.bind_addr = argv[++i];
    } else if (a == "--idle" && one && std::atol(argv[i + 1]) > 0) {
      relay.idle = std::chrono::seconds(std::atol(argv[++i]));
    } else {
      std::fputs(kUsage, a == "-h" || a == "--help" ? stdout : stderr);
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  if ((!relay.serving && !relay.connecting) || (relay.connecting && relay.identity.empty())) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  setvbuf(stderr, nullptr, _IOLBF, 0);
  if (!relay.start()) return 1;
  relay.run();
  return 1;
}
