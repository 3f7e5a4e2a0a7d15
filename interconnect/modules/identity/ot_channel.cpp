/*
 * Turns a method name and parameters into JSON text, exchanges it with the local cloud client over
 * a socket of its own, and reads typed members out of the answer. Each query runs through
 * PostRequest, which connects, sends, collects bytes in an OtReplyReader, closes and parses; one
 * of the Read functions then fills the caller's result. JSON exceptions are caught here and come
 * back as a status and a log line. Threads share the time-out, the record of connect errors and
 * the id generator, while a socket and a reader belong to one call.
 */
#include "identity/ot_channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <mutex>
#include <random>

#include "base/crypto/base64.h"
#include "base/log/rux_log.h"

namespace rux {

namespace {

const char* const kChannelTag = "OtChannel";
const char* const kApiTag = "NetWorkApiManager";

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, at least 0.
int LeftMs(Clock::time_point deadline) {
  // The clamp at zero matters because poll takes a negative time-out as an endless wait.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // A signal ends poll with EINTR, and the next round asks LeftMs again, so interruptions do not
    // stretch the wait. A positive result also covers POLLERR and POLLHUP, so the caller learns
    // the real outcome from SO_ERROR, send or recv.
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, LeftMs(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The lock is needed because one generator serves all threads. The mask keeps 31 bits, so an
// echoed id fits the int32_t that ReadUidReply reads.
int64_t NextRequestId() {
  static std::mutex mutex;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int64_t>(rng() & 0x7fffffffu);
}

}  // namespace

// The scan state lives in the object, so a string, an escape or a nesting level may be split
// between two calls. For {"a":[1]} the depth runs 1, 2, 1, 0 and the last brace completes the
// value.
OtReplyReader::State OtReplyReader::Feed(const char* data, size_t length) {
  for (size_t i = 0; i < length && state_ == State::kNeedMore; ++i) {
    if (text_.size() >= kMaxReply) {
      state_ = State::kTooLong;
      break;
    }
    const char c = data[i];
    text_.push_back(c);
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      started_ = true;
      ++depth_;
    } else if ((c == '}' || c == ']') && started_) {
      // Braces and brackets share one counter, so a mismatched pair such as {] also completes, and
      // ParseOtReply is what refuses it. A closer before any opener is not counted, which keeps
      // the depth from going negative.
      if (--depth_ == 0) state_ = State::kComplete;
    }
  }
  return state_;
}

bool ParseOtReply(const std::string& text, nlohmann::json& out) {
  out = nullptr;
  try {
    nlohmann::json reply = nlohmann::json::parse(text);
    if (!reply.is_object()) {
      RUX_LOGE(kChannelTag, "parseOTResp exception, what=%s", "reply is not an object");
      return false;
    }
    out = std::move(reply);
    return true;
  } catch (const nlohmann::json::exception& e) {
    RUX_LOGE(kChannelTag, "parseOTResp exception, what=%s", e.what());
    return false;
  }
}

// An integer member as T; a float, or an integer outside T's range, is refused like a wrong type
// (converting such a value straight to T is undefined).
template <class T>
T IntegerOf(const nlohmann::json& v) {
  // The library stores a parsed non-negative integer as unsigned, and is_number_integer is true
  // for both kinds, so the unsigned test comes first. For int32_t, 2147483647 passes, while
  // 2147483648 and 1.0 reach the throw. That exception is not one of the JSON library's, which is
  // why the Read functions catch std::exception.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        i <= static_cast<int64_t>(std::numeric_limits<T>::max()))
      return static_cast<T>(i);
  }
  throw std::out_of_range("number is not an integer of the expected range");
}

// The id is read first so that the error line can name it. A reply with both result and error
// fills the uid yet returns kOtBadReply. An empty object gives kOtOk with has_uid unchanged, so
// the caller has to look at has_uid before using uid.
int ReadUidReply(const nlohmann::json& reply, OtUidResult& result) {
  try {
    if (reply.contains("id")) result.id = IntegerOf<int32_t>(reply.at("id"));
    if (reply.contains("result")) {
      result.uid = IntegerOf<int64_t>(reply.at("result").at("uid"));
      result.has_uid = true;
    }
    if (reply.contains("error")) {
      const auto& error = reply.at("error");
      result.code = IntegerOf<int32_t>(error.at("code"));
      result.message = error.at("message").get<std::string>();
      RUX_LOGE(kChannelTag, "%s id %d error code %d message %s", "GetUid", result.id, result.code,
               result.message.c_str());
      return kOtBadReply;
    }
  } catch (const std::exception& e) {
    RUX_LOGE(kChannelTag, "getUid exception, what=%s", e.what());
    return kOtBadReply;
  }
  return kOtOk;
}

// The code is stored, not judged: a reply with a code and no result returns kOtOk and leaves cert
// as the caller had it. A result without a cert throws and becomes kOtBadReply.
int ReadCertReply(const nlohmann::json& reply, OtCertResult& result, const char* exception_name) {
  try {
    if (reply.contains("code")) result.code = IntegerOf<int32_t>(reply.at("code"));
    if (reply.contains("message")) result.message = reply.at("message").get<std::string>();
    if (reply.contains("result")) result.cert = reply.at("result").at("cert").get<std::string>();
  } catch (const std::exception& e) {
    RUX_LOGE(kApiTag, "%s exception, what=%s", exception_name, e.what());
    return kOtBadReply;
  }
  return kOtOk;
}

int ReadCheckDidsReply(const nlohmann::json& reply, OtCheckDidsResult& result) {
  try {
    if (reply.contains("code")) result.code = IntegerOf<int32_t>(reply.at("code"));
    if (reply.contains("message")) result.message = reply.at("message").get<std::string>();
    if (reply.contains("result") && reply.at("result").contains("devices")) {
      const auto& devices = reply.at("result").at("devices");
      // Without this test a null would loop zero times and pass as an empty list, and an object
      // would have its member values visited as if they were entries.
      if (!devices.is_array()) {
        RUX_LOGE(kApiTag, "GetSign exception, what=%s", "devices is not an array");
        return kOtBadReply;
      }
      for (const auto& d : devices)
        result.devices.emplace_back(d.at("didHash").get<std::string>(), d.at("did").get<std::string>());
    }
  } catch (const std::exception& e) {
    RUX_LOGE(kApiTag, "GetSign exception, what=%s", e.what());
    return kOtBadReply;
  }
  return kOtOk;
}

// Never destroyed: the identity threads may still post requests while the process exits, and
// must not meet a channel (and its repeat line) torn down under them.
OtChannel& OtChannel::getInstance() {
  static OtChannel* channel = new OtChannel();
  return *channel;
}

int OtChannel::createConn() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    inet_pton(AF_INET, kHost, &addr.sin_addr);
    int ret = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    if (ret != 0 && errno == EINPROGRESS) {
      // Becoming writable does not mean connected: a refused connection wakes poll too, and
      // SO_ERROR tells the two apart. The preset ETIMEDOUT stands when the wait fails, so a
      // time-out is not taken for success.
      int err = ETIMEDOUT;
      socklen_t len = sizeof(err);
      if (WaitFor(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(timeout_ms_.load())))
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ret = err == 0 ? 0 : -1;
    }
    if (ret == 0) {
      RUX_LOGI(kChannelTag, "%s, Connect to server success, sockfd: %d\n", "createConn", fd);
      connect_errors_.Clear();
      return fd;
    }
  }
  // While the cloud client stays away every caller's retry fails here: one line, then a count.
  uint64_t skipped = 0;
  if (connect_errors_.Due(&skipped)) {
    if (skipped > 0) SayConnectErrors(skipped);
    RUX_LOGE(kChannelTag, "%s, Connect to server error: %s:%d:%d \n", "createConn", kHost, kPort, 1);
  }
  if (fd >= 0) close(fd);
  return -1;
}

void OtChannel::SayConnectErrors(uint64_t n) {
  RUX_LOGE(kChannelTag, "createConn: %llu more connect errors since the last line", static_cast<unsigned long long>(n));
}

void OtChannel::closeConn(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

// dump throws on text that is not UTF-8, and the empty string returned then makes PostRequest
// report kOtSendFailed. A caller without parameters passes nullptr, which goes out as
// "params":null.
std::string OtChannel::buildOTReq(const std::string& method, const nlohmann::json& params) {
  try {
    nlohmann::json req;
    req["id"] = NextRequestId();
    req["method"] = method;
    req["params"] = params;
    std::string text = req.dump(-1, ' ', false);
    RUX_LOGD(kChannelTag, "%s, len:%d reqStr %s ", "buildOTReq", static_cast<int>(text.size()), text.c_str());
    return text;
  } catch (const nlohmann::json::exception& e) {
    RUX_LOGE(kChannelTag, "buildOTReq exception, what=%s", e.what());
    return std::string();
  }
}

int OtChannel::PostRequest(const std::string& method, const nlohmann::json& params, nlohmann::json& response) {
  response = nullptr;
  const int fd = createConn();
  if (fd < 0) return kOtNoConnection;
  // Read once, so a SetTimeoutMs during the call cannot give sending and receiving different
  // bounds. Connecting has its own bound too, so with 5000 ms a call may take about 15 seconds.
  const int timeout_ms = timeout_ms_.load();

  const std::string req = buildOTReq(method, params);
  size_t sent = 0;
  const auto send_deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!req.empty() && sent < req.size()) {
    // The kernel may accept only part of the text, so sent marks where the next call continues.
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && WaitFor(fd, POLLOUT, send_deadline)) {
      continue;
    } else {
      break;
    }
  }
  // An empty request also satisfies sent == req.size(), so it needs its own test; otherwise the
  // code would wait for an answer to nothing.
  if (req.empty() || sent != req.size()) {
    RUX_LOGE(kChannelTag, "send otReq %s fail, n=%d", req.c_str(), static_cast<int>(sent));
    closeConn(fd);
    return kOtSendFailed;
  }

  OtReplyReader reader;
  const auto recv_deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  char buf[4096];
  // recv may return a fraction of the value, and the reader decides when it is whole. If the peer
  // closes first, the text so far still goes to ParseOtReply, which accepts it only as a complete
  // object.
  while (reader.state() == OtReplyReader::State::kNeedMore) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      reader.Feed(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFor(fd, POLLIN, recv_deadline)) {
        timed_out = true;
        break;
      }
    } else {
      break;  // closed by the peer, or an error
    }
  }
  closeConn(fd);
  RUX_LOGD(kChannelTag, "%s, recv %d byte, data:%s", "PostRequest", static_cast<int>(reader.text().size()),
           reader.text().c_str());
  if (timed_out) {
    RUX_LOGE(kChannelTag, "%s, no reply within %d ms", "PostRequest", timeout_ms);
    return kOtNoConnection;
  }
  if (reader.state() == OtReplyReader::State::kTooLong) {
    RUX_LOGE(kChannelTag, "%s, reply longer than %d bytes", "PostRequest", static_cast<int>(OtReplyReader::kMaxReply));
    return kOtBadReply;
  }
  return ParseOtReply(reader.text(), response) ? kOtOk : kOtBadReply;
}

int OtChannel::GetUid(OtUidResult& result) {
  nlohmann::json reply;
  int status = PostRequest("_sync.get_uid", nullptr, reply);
  if (status != kOtOk) {
    RUX_LOGE(kChannelTag, "%s error", "GetUid");
    return status;
  }
  return ReadUidReply(reply, result);
}

NetWorkApiManager& NetWorkApiManager::getInstance() {
  static NetWorkApiManager manager;
  return manager;
}

int NetWorkApiManager::GetNubraSecondClassCert(OtCertResult& result) {
  nlohmann::json reply;
  int status = OtChannel::getInstance().PostRequest("_sync.rux_lv2_cert", nullptr, reply);
  if (status != kOtOk) {
    RUX_LOGE(kApiTag, "GetNubraSecondClassCert error");
    return status;
  }
  return ReadCertReply(reply, result, "GetNubraSecondClassCert");
}

int NetWorkApiManager::GetNubraThirdClassCert(const std::string& did, const std::string& did_hash,
                                              const std::string& csr, uint32_t device_type, OtCertResult& result) {
  nlohmann::json params = nlohmann::json::object();
  try {
    params["did"] = did;
    params["didHash"] = did_hash;
    params["deviceType"] = device_type;
    params["csr"] = base64_encode(reinterpret_cast<const uint8_t*>(csr.data()), csr.size(), 0);
  } catch (const nlohmann::json::exception& e) {
    RUX_LOGE(kApiTag, "GetSign exception, what=%s", e.what());
  }
  nlohmann::json reply;
  int status = OtChannel::getInstance().PostRequest("_sync.rux_get_cert", params, reply);
  if (status != kOtOk) {
    RUX_LOGE(kApiTag, "GetNubraThirdClassCert error");
    return status;
  }
  return ReadCertReply(reply, result, "GetSign");
}

int NetWorkApiManager::CheckDids(const std::vector<std::string>& did_hashes, OtCheckDidsResult& result) {
  nlohmann::json params = nlohmann::json::object();
  try {
    nlohmann::json devices = nlohmann::json::array();
    // The doubled braces build an object, so the hashes a and b give
    // {"devices":[{"didHash":"a"},{"didHash":"b"}]}. Starting from array() keeps an empty list as
    // [] instead of null.
    for (const auto& h : did_hashes) devices.push_back({{"didHash", h}});
    params["devices"] = std::move(devices);
  } catch (const nlohmann::json::exception& e) {
    RUX_LOGE(kApiTag, "CheckDids exception, what=%s", e.what());
  }
  nlohmann::json reply;
  int status = OtChannel::getInstance().PostRequest("_sync.rux_check_dids", params, reply);
  if (status != kOtOk) {
    RUX_LOGE(kApiTag, "CheckDids error");
    return status;
  }
  return ReadCheckDidsReply(reply, result);
}

int NetWorkApiManager::CheckDids(const std::string& did_hash, OtCheckDidsResult& result) {
  return CheckDids(std::vector<std::string>{did_hash}, result);
}

}  // namespace rux
