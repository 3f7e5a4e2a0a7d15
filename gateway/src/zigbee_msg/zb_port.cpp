/*
 * Sends JSON commands through one MQTT client and pairs each waiting command with its answer
 * through a map keyed by the numeric "id". initialize builds the timer and the client, so it has
 * to run before start. publish adds a map entry and arms the tick; the entry leaves the map either
 * in subscribed, when its answer comes, or in checkPendingTimeouts, when its ticks are used up. No
 * lock guards the map, the timer or the started flag.
 */
#include "zigbee_msg/zb_port.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "components/base/json_framer.h"
#include "components/base/log_redact.h"
#include "components/base/logger.h"

namespace velk {

using json = nlohmann::json;

namespace {

// What follows the last underscore of a command ("rsp" marks an answer); the whole text without one.
std::string CmdSuffix(const std::string& cmd) {
  // "read_rsp" gives "rsp", "report" stays whole, and a trailing underscore gives an empty text.
  const size_t pos = cmd.rfind('_');
  return pos == std::string::npos ? cmd : cmd.substr(pos + 1);
}

// With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would make dump
// throw.
std::string Serialise(const json& msg) { return msg.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

ZbPort::ZbPort(std::shared_ptr<event_cpp::Loop> loop, const std::string& clientId) : loop_(loop), clientId_(clientId) {}

// The client goes first because its callbacks capture this and reach the members cleared after it.
// Commands still waiting are dropped without a call to their callbacks.
ZbPort::~ZbPort() {
  client_.reset();
  pendingRequests_.clear();
  recvCallback_ = nullptr;
  timer_.reset();
}

void ZbPort::initialize() {
  std::shared_ptr<event_cpp::Loop> loop = loop_.lock();
  if (!loop) throw std::logic_error("loop is gone");

  timer_.reset(loop->newTimerEvent());
  timer_->initialize({1, 0}, false);
  timer_->setCallback([this] { checkPendingTimeouts(); });

  client_.reset(new mqtt_cpp::MQTTClient(loop.get()));
  client_->initialize(kBrokerHost, kBrokerPort, kKeepAlive);
  client_->setClientId(clientId_);
  // The lambdas hold their own copy, so an observer set after this point is not told of anything.
  std::shared_ptr<ZbLinkObserver> observer = linkObserver_;
  client_->setConnectCallback([this, observer] {
    if (observer) {
      VLOGD("connected to borker.");
      observer->onSdkConnected();
    }
    // Subscribing inside the connect callback renews the subscription after each reconnect.
    client_->subscribe(kSendTopic, nullptr, 0);
  });
  client_->setDisconnectCallback([this, observer] {
    client_->unsubscribe(kSendTopic, nullptr);
    if (observer) {
      VLOGW("disconnected to borker.");
      observer->onSdkDisconnected();
    }
  });
  client_->setMessageCallback([this](int, const std::string& topic, const void* payload, int len, int, bool) {
    // A negative length would turn into a huge size_t in the cast below.
    if (topic != kSendTopic || len < 0) return;
    subscribed(static_cast<const char*>(payload), static_cast<size_t>(len));
  });
}

bool ZbPort::start() {
  started_ = true;
  // Commands published before start are already in the map with no tick running.
  if (timer_ && !pendingRequests_.empty()) timer_->enable();
  return client_ && client_->start();
}

void ZbPort::stop() {
  // Waiting commands stay in the map with their remaining ticks, and the count goes on at the next
  // start.
  started_ = false;
  if (timer_) timer_->disable();
  if (client_) client_->stop();
}

void ZbPort::cleanup() {}

void ZbPort::publish(const json& msg, ResponseCallback callback, uint16_t timeout) {
  int id = 0;
  try {
    // A missing or non-numeric id ends here: nothing is sent and the callback is not called.
    const json& value = msg.at("id");
    if (!value.is_number()) throw std::invalid_argument("id is not a number");
    id = JsonToInt(value);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    return;
  }
  const std::string text = Serialise(msg);
  VLOGD("%s", LogText(msg).c_str());
  // Registered before sending, so the answer finds its entry. emplace keeps an existing entry, so
  // ids must differ among waiting commands.
  pendingRequests_.emplace(id, PendingRequest{std::move(callback), timeout});
  // The timer counts the answers' time only while one is awaited.
  if (timer_ && started_) timer_->enable();
  if (client_) client_->publish(kRecvTopic, text.data(), static_cast<int>(text.size()), 0, false);
}

void ZbPort::publish(const json& msg) {
  const std::string text = Serialise(msg);
  VLOGD("%s", LogText(msg).c_str());
  if (client_) client_->publish(kRecvTopic, text.data(), static_cast<int>(text.size()), 0, false);
}

void ZbPort::subscribed(const char* data, size_t length) {
  VLOGD("%s", LogTextOfRaw(data, length).c_str());
  if (JsonNestingDepth(data, length) > kMaxJsonNesting) {
    VLOGW("Exception: message of %zu bytes nested deeper than %zu levels", length, kMaxJsonNesting);
    return;
  }
  try {
    const json msg = json::parse(data, data + length);
    const std::string cmd = msg.at("cmd").get<std::string>();
    if (CmdSuffix(cmd) != "rsp") {
      if (recvCallback_) recvCallback_(&msg);
      return;
    }
    const int id = JsonToInt(msg.at("id"));
    auto it = pendingRequests_.find(id);
    if (it == pendingRequests_.end()) {
      handleZ12VersionReport(msg);
      return;
    }
    // The entry is gone before the callback runs, so the callback may publish again, even with the
    // same id.
    ResponseCallback callback = std::move(it->second.callback);
    pendingRequests_.erase(it);
    if (callback) callback(kZbAnswered, &msg);
  } catch (const json::parse_error& e) {
    // The parser's own text quotes the input, which may hold a secret: give the position only.
    VLOGW("Exception: parse error at byte %zu of %zu", e.byte, length);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void ZbPort::handleZ12VersionReport(const json& msg) {
  if (!msg.is_object()) return;
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || *cmd != "read_rsp" || !msg.contains("results")) return;
  try {
    const json& first = msg.at("results").at(0);
    if (first.at("res_name") != "8.0.2022") return;
    json report = {
        {"id", msg.at("id")},
        {"did", msg.at("did")},
        {"time", msg.at("time")},
        {"zseq", msg.at("zseq")},
        {"cmd", "report"},
        {"params", json::array({{{"res_name", first.at("res_name")}, {"value", first.at("value")}}})},
    };
    if (recvCallback_) recvCallback_(&report);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

// An entry expires on the tick that finds it at 0: a time-out of 2 goes to 1, then 0, and ends on
// the third tick. The first tick may follow the publish at once, so two whole seconds still pass.
void ZbPort::checkPendingTimeouts() {
  std::vector<ResponseCallback> expired;
  for (auto it = pendingRequests_.begin(); it != pendingRequests_.end();) {
    if (it->second.ticksLeft > 0) {
      --it->second.ticksLeft;
      ++it;
    } else {
      expired.push_back(std::move(it->second.callback));
      it = pendingRequests_.erase(it);
    }
  }
  // Callbacks run after the loop and after this check because they may publish, which changes the
  // map and must be able to arm the timer again.
  if (timer_ && pendingRequests_.empty()) timer_->disable();
  const json null;
  for (auto& callback : expired) {
    if (!callback) continue;
    // One throwing callback must not keep the others from learning of their time-out.
    try {
      callback(kZbTimedOut, &null);
    } catch (const std::exception& e) {
      VLOGW("Exception: %s", e.what());
    }
  }
}

}  // namespace velk
