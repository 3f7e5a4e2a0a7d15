/*
 * Joins the hub link to the receiver and the sender. Incoming bytes are checked for depth, parsed,
 * logged and given to the receiver; outgoing texts go straight to the link or through a queue
 * paced by a ring of recent send times. A new connection, the pacing timer and each queued send
 * made while that timer is idle all lead into send_cloud, the one place that drains the queue.
 * Call initialize first, since it builds the parts in the order they depend on each other.
 */
#include "cloud/zeb/cloud_brek.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "cloud/zeb/receiver/receiver.h"
#include "components/base/clock.h"
#include "components/base/guarded_call.h"
#include "components/base/json_framer.h"
#include "components/base/log_redact.h"
#include "components/base/logger.h"
#include "contracts/config_path.h"

namespace velk {

using json = nlohmann::json;

namespace {

// Only warns: the caller still sends or queues the text. A text of exactly the limit passes
// without a warning.
void WarnIfTooLong(const std::string& text) {
  if (text.size() > ISender::kHubPacketLimit) {
    VLOGW("message of %zu bytes is longer than the hub takes (%zu), it will be dropped there", text.size(),
          ISender::kHubPacketLimit);
  }
}
}  // namespace

BrekTask::BrekTask() {
  // Long enough ago that the first messages leave at once.
  for (int64_t& at : sentAt_) at = INT64_MIN / 2;
}

BrekTask::~BrekTask() {
  sendQueue_.clear();
  sendTimer_.reset();
  receiver_.reset();
  sender_.reset();
  agentConnection_.reset();
  localModules_.reset();
  logUploadTable_.reset();
}

bool BrekTask::initialize(std::weak_ptr<event_cpp::Loop> loop, std::weak_ptr<iConfigRead> config) {
  std::shared_ptr<BrekTask> self = shared_from_this();
  loop_ = loop;
  sender_ = std::make_shared<Sender>(self);
  localModules_ = std::make_shared<LocalModules>(sender_, loop, config);

  if (receiverFactory_) {
    receiver_ = receiverFactory_(self, config);
  } else {
    receiver_ = std::make_shared<Receiver>(self, config);
  }
  // The receiver is made and started before the link dials, because onAgentConnected asks it for
  // the method names to register.
  receiver_->initialize();
  receiver_->start();
  sender_->setLocalModules(localModules_);
  localModules_->initialize();

  std::shared_ptr<iConfigRead> sp_config = config.lock();
  if (!sp_config) throw std::logic_error("sp_config");
  logUploadTable_->loadConfig(ConfigFilePath(*sp_config, "log_upload_table.conf"));
  std::shared_ptr<event_cpp::Loop> sp_loop = loop.lock();
  if (!sp_loop) throw std::logic_error("sp_loop != nullptr");

  agentConnection_.reset();
  agentConnection_.reset(new AgentConnection(sp_loop.get()));
  agentConnection_->initialize(agentPath_);
  // The link and the timer belong to this task, so a shared pointer in their callbacks would form
  // a cycle and the task would never be destroyed. A callback that runs after the task has gone
  // does nothing.
  std::weak_ptr<BrekTask> weak = self;
  agentConnection_->setConnectedCallback([weak] {
    if (auto task = weak.lock()) task->onAgentConnected();
  });
  agentConnection_->setMessageCallback([weak](const char* data, size_t length) {
    auto task = weak.lock();
    return task ? task->on_message(data, length) : true;
  });
  // A failed start is only logged, and initialize still returns true; queued messages then wait in
  // the queue.
  if (!agentConnection_->start()) VLOGW("start agent_connection failed!");

  // One-shot, armed by send_cloud() only while the rate holds a message back.
  sendTimer_.reset(sp_loop->newTimerEvent());
  sendTimer_->setCallback([weak] {
    if (auto task = weak.lock()) task->send_cloud();
  });
  return true;
}

void BrekTask::cleanup() {
  if (receiver_) receiver_->stop();
  if (agentConnection_) {
    agentConnection_->stop();
    agentConnection_->cleanup();
  }
}

void BrekTask::onAgentConnected() {
  VLOGD("connected to agent server.");
  // The announcement is sent as local messages, so it passes neither the queue nor the rate limit
  // and reaches the link ahead of anything that was waiting.
  send(json{{"address", kBindAddress}, {"method", "bind"}}.dump(), true);
  std::vector<std::string> names;
  if (receiver_) receiver_->getMethodNames(names);
  json reg = {{"method", "register"}};
  for (const auto& name : names) {
    reg["key"] = name;
    send(reg.dump(), true);
  }
  if (receiver_) receiver_->onAgentConnected();
  // What waited for the link leaves now, after the announcement.
  send_cloud();
}

int BrekTask::isLocalRegistered(const std::string& did, const std::string& model, int kind) const {
  return localModules_ ? localModules_->isRegistered(did, model, kind) : 0;
}

void BrekTask::send(const std::string& text, bool local) {
  WarnIfTooLong(text);
  if (local) {
    // The result is ignored: a local message is lost when the link is down, and it is logged
    // either way.
    if (agentConnection_) agentConnection_->send(text);
    VLOGD("%s", LogTextOfRaw(text.data(), text.size()).c_str());
    return;
  }
  // With 3000 texts waiting, the new one is dropped without a log line and the older ones keep
  // their places.
  if (sendQueue_.size() >= kQueueCap) return;
  sendQueue_.push_back(text);
  // Behind others it waits its turn: the timer or the link's return drains the queue.
  if (!sendTimerArmed()) send_cloud();
}

bool BrekTask::sendTimerArmed() const { return sendTimer_ && sendTimer_->isPending(); }

void BrekTask::send_cloud() {
  while (!sendQueue_.empty()) {
    const int64_t now = Clock::get().monotonicMs();
    // The slot at sentNext_ holds the time of the fifth-last message sent. If five left at 1000,
    // 1010, 1020, 1030 and 1040, a sixth tried at 1050 has freeAt 1100 and waits 50 ms, giving the
    // timer 0 s and 50000 us. Sent at 1100, it overwrites the slot of 1000, and the next message
    // is free at 1110.
    const int64_t freeAt = sentAt_[sentNext_] + kWindowMs;
    if (now < freeAt) {
      if (sendTimer_) {
        const int64_t wait = freeAt - now;
        sendTimer_->initialize({static_cast<time_t>(wait / 1000), static_cast<suseconds_t>((wait % 1000) * 1000)},
                               true);
        sendTimer_->enable();
      }
      return;
    }
    const std::string& text = sendQueue_.front();
    // A refused message (link down) is not sent: it waits, first in the queue, for the link.
    if (!agentConnection_ || !agentConnection_->send(text)) return;
    // The text is a reference to the front of the queue, so it must be logged before pop_front
    // destroys it.
    VLOGD("%s", LogTextOfRaw(text.data(), text.size()).c_str());
    // Stamped only after the link took the message, so refused attempts use up none of the rate.
    sentAt_[sentNext_] = now;
    sentNext_ = (sentNext_ + 1) % kPerWindow;
    sendQueue_.pop_front();
  }
  if (sendTimer_) sendTimer_->disable();
}

json BrekTask::recvFromCloud(const char* data, size_t length, bool* ok) {
  *ok = false;
  // Depth is measured on the raw bytes before parsing, so a tree deeper than the limit is never
  // built.
  if (JsonNestingDepth(data, length) > kMaxJsonNesting) {
    VLOGW("Exception:message of %zu bytes nested deeper than %zu levels", length, kMaxJsonNesting);
    return json();
  }
  try {
    json msg = json::parse(data, data + length);
    *ok = true;
    return msg;
  } catch (const json::parse_error& e) {
    // The parser's own text quotes the input, which may hold a secret: give the position only.
    VLOGW("Exception:parse error at byte %zu of %zu", e.byte, length);
  }
  return json();
}

bool BrekTask::on_message(const char* data, size_t length) {
  bool ok = false;
  const json msg = recvFromCloud(data, length, &ok);
  if (ok) {
    VLOGD("%s", LogText(msg).c_str());
  } else {
    VLOGI("<unparsable message of %zu bytes>", length);
  }
  // A message that failed to parse still goes on, as JSON null, so handleMessage must cope with a
  // value that is not an object. The local shared pointer keeps the receiver alive through the
  // call even if receiver_ is reset meanwhile.
  if (receiver_) {
    std::shared_ptr<IReceiver> receiver = receiver_;
    util::guardedCall([&] { receiver->handleMessage(msg); });
  }
  return true;
}

}  // namespace velk
