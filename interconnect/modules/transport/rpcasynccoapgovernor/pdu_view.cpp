/*
 * Copies messages between libcoap's PDUs and the plain coap::Message, and runs single turns of a
 * libcoap loop that an eventfd can interrupt. FromPdu and FillPdu are the two directions; a
 * Message owns its bytes, so it may outlive the PDU it came from. CoapTurn waits in one of two
 * ways, depending on whether libcoap offers an epoll descriptor.
 */
#include "transport/rpcasynccoapgovernor/pdu_view.h"

#include <arpa/inet.h>
#include <coap3/coap.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "transport/rpcipgovernor/coap_log.h"

namespace rux {
namespace rpcasynccoapgovernor {

coap::Message FromPdu(const coap_pdu_t* pdu) {
  coap::Message m;
  m.type = static_cast<uint8_t>(coap_pdu_get_type(pdu));
  m.code = static_cast<uint8_t>(coap_pdu_get_code(pdu));
  m.id = static_cast<uint16_t>(coap_pdu_get_mid(pdu));
  coap_bin_const_t token = coap_pdu_get_token(pdu);
  // Copied by length, since a token is binary and may hold zero bytes.
  m.token.assign(reinterpret_cast<const char*>(token.s), token.length);
  coap_opt_iterator_t it;
  if (coap_option_iterator_init(pdu, &it, COAP_OPT_ALL)) {
    while (coap_opt_t* opt = coap_option_next(&it))
      m.AddOption(it.number, std::string(reinterpret_cast<const char*>(coap_opt_value(opt)), coap_opt_length(opt)));
  }
  size_t length = 0;
  const uint8_t* data = nullptr;
  if (coap_get_data(pdu, &length, &data) && length) m.payload.assign(reinterpret_cast<const char*>(data), length);
  return m;
}

void FillPdu(const coap::Message& message, coap_pdu_t* pdu) {
  coap_pdu_set_code(pdu, static_cast<coap_pdu_code_t>(message.code));
  std::vector<const coap::Option*> sorted;
  for (const auto& o : message.options) sorted.push_back(&o);
  // CoAP encodes an option's number as the difference from the one before, hence the ascending
  // order. The sort is stable so that repeated options, such as path segments, keep their
  // sequence.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->number < b->number; });
  for (const auto* o : sorted)
    coap_add_option(pdu, o->number, o->value.size(), reinterpret_cast<const uint8_t*>(o->value.data()));
  if (!message.payload.empty())
    coap_add_data(pdu, message.payload.size(), reinterpret_cast<const uint8_t*>(message.payload.data()));
}

std::string PeerAddress(const coap_session_t* session, int* port) {
  const coap_address_t* remote = coap_session_get_addr_remote(session);
  char text[INET6_ADDRSTRLEN] = "";
  *port = 0;
  if (!remote) return text;
  if (remote->addr.sa.sa_family == AF_INET) inet_ntop(AF_INET, &remote->addr.sin.sin_addr, text, sizeof(text));
  *port = coap_address_get_port(remote);
  return text;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

// 255 is drawn again instead of being folded to 0 by a modulo, which would make 0 twice as likely
// as the others.
uint32_t DrawTokenSeed() {
  for (;;) {
    uint8_t byte = 0;
    if (getrandom(&byte, 1, 0) != 1) return 0;
    if (byte != 255) return byte;
  }
}

// Puts the lowest byte in first and each higher one before it: 300 (0x012c) gives 2c, then 01 2c.
// Zero skips the loop.
std::string EncodeUint(uint32_t value) {
  std::string out;
  while (value) {
    out.insert(out.begin(), static_cast<char>(value & 0xff));
    value >>= 8;
  }
  return out;
}

void CoapStartupOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    coap_startup();
    coap_set_log_level(LOG_INFO);
    coap_set_log_handler([](coap_log_t level, const char* message) { CoapLog::Output(level, message); });
  });
}

bool CoapTurn(coap_context_t* context, int wake_fd, int wait_ms, const std::function<void()>& before_io) {
  int coap_fd = coap_context_get_coap_fd(context);
  bool woken = false;
  if (coap_fd >= 0) {
    // libcoap on epoll: its one descriptor beside the wake-up, with the time to its next timer.
    coap_tick_t now;
    coap_ticks(&now);
    unsigned int next = coap_io_prepare_epoll(context, now);
    int timeout = next == 0 ? -1 : static_cast<int>(next);
    // The shorter wait wins: a timer due in 5000 ms and wait_ms 200 give 200. With no timer and
    // wait_ms -1, poll waits for a descriptor alone.
    if (wait_ms >= 0 && (timeout < 0 || wait_ms < timeout)) timeout = wait_ms;
    struct pollfd fds[2] = {{coap_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    woken = n > 0 && (fds[1].revents & POLLIN);
  } else {
    fd_set readfds;
    FD_ZERO(&readfds);
    FD_SET(wake_fd, &readfds);
    // A wait of 0 is raised to 1 because libcoap reads 0 as COAP_IO_WAIT, which blocks without
    // limit.
    uint32_t timeout = wait_ms < 0 ? COAP_IO_WAIT : static_cast<uint32_t>(std::max(wait_ms, 1));
    coap_io_process_with_fds(context, timeout, wake_fd + 1, &readfds, nullptr, nullptr);
    woken = FD_ISSET(wake_fd, &readfds);
  }
  // Reading resets the eventfd's counter; left as it is, it would end the next wait at once.
  if (woken) {
    uint64_t count;
    (void)!read(wake_fd, &count, sizeof(count));
  }
  if (before_io) before_io();
  // The waiting is already done, so libcoap only handles what is ready. On this path before_io has
  // run with the datagrams still queued.
  if (coap_fd >= 0) coap_io_process(context, COAP_IO_NO_WAIT);
  return woken;
}

}  // namespace rpcasynccoapgovernor
}  // namespace rux
