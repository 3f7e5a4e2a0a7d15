/*
 * Drives one device through its cloud authentication as a chain of states. changeStatus records a
 * state, passes its name to the device and, if asked, runs the entry action in doStatusMachine.
 * That action often enters the next state before it returns, so code after such a call must not
 * count on the old state. Did reads, confirmations, cloud answers and link changes push the chain
 * on. Watch timers repeat a step that stays unanswered, and the did read and the confirmation give
 * up after a fixed number of timeouts.
 */
#include "device/z30_device_auth.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "components/base/logger.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr const char* kRandomMethod = "_sync.zigbee3_get_auth_random";
constexpr const char* kBindMethod = "_sync.zigbee3_bind";
constexpr const char* kKeepaliveMethod = "_async.subdev_keep_alive";

// The answer as it may be logged: the random code is masked.
std::string MaskedAnswer(const json& answer) {
  // Works on a copy, so the caller still finds the real code in its answer.
  json copy = answer;
  if (copy.is_object()) {
    auto result = copy.find("result");
    if (result != copy.end() && result->is_object() && result->contains("random")) (*result)["random"] = "***";
  }
  // The replace handler substitutes invalid UTF-8. The default one would throw, and inside
  // getRandomCallback that would turn a log line into a new request.
  return copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

const std::map<std::string, int>& Authenticator::statusMap() {
  static const std::map<std::string, int> map = {
      {"Undo", kAuthUndo},       {"ReadingDid", kAuthReadingDid}, {"GotDid", kAuthGotDid},
      {"RequestingRandomCode", kAuthRequestingRandomCode},        {"WaitingConfirm", kAuthWaitingConfirm},
      {"GotConfirm", kAuthGotConfirm},                            {"Binding", kAuthBinding},
      {"AuthDone", kAuthDone},   {"AuthFailed", kAuthFailed},
  };
  return map;
}

// Searches by value because the map is keyed by name. changeStatus takes an empty result as the
// sign not to tell the device.
std::string Authenticator::statusName(int code) {
  for (const auto& kv : statusMap()) {
    if (kv.second == code) return kv.first;
  }
  return "";
}

// Both pointers are kept weak: the device holds this object through a shared pointer, so a strong
// one back would keep the two alive for good. If the device is already gone, the timers stay null,
// which is why their users check them first.
Authenticator::Authenticator(std::weak_ptr<iDeviceAdapter> adapter, std::shared_ptr<ISender> sender)
    : sender_(sender), adapter_(std::move(adapter)) {
  if (std::shared_ptr<iDeviceAdapter> device = adapter_.lock()) {
    randomTimer_.reset(device->newTimerEvent());
    bindTimer_.reset(device->newTimerEvent());
    didTimer_.reset(device->newTimerEvent());
    confirmTimer_.reset(device->newTimerEvent());
  }
}

Authenticator::~Authenticator() {
  confirmTimer_.reset();
  didTimer_.reset();
  bindTimer_.reset();
  randomTimer_.reset();
}

// shared_from_this throws unless a shared_ptr already owns the object, so this work cannot move
// into the constructor.
bool Authenticator::initialize() {
  std::weak_ptr<Authenticator> weak = shared_from_this();
  auto arm = [&weak](event_cpp::TimerEvent* timer, void (*fire)(Authenticator&)) {
    if (!timer) return;
    timer->initialize({kWatchSeconds, 0}, true);
    // The callback holds a weak copy because this object owns the timer that holds the callback; a
    // strong one would form a cycle. Locking it keeps the object alive until fire returns, even if
    // the device lets go of it meanwhile.
    timer->setCallback([weak, fire] {
      if (auto self = weak.lock()) fire(*self);
    });
  };
  // The random and bind watches enter their state again, which sends a new request and starts the
  // watch over. Unlike the did and confirmation watches, they count no retries.
  arm(randomTimer_.get(), [](Authenticator& a) { a.changeStatus(kAuthRequestingRandomCode, true); });
  arm(bindTimer_.get(), [](Authenticator& a) { a.changeStatus(kAuthBinding, true); });
  arm(didTimer_.get(), [](Authenticator& a) { a.onDidTimeout(); });
  arm(confirmTimer_.get(), [](Authenticator& a) { a.onConfirmTimeout(); });
  return true;
}

// Disables first, so that a watch already running is dropped and the new one counts from now.
void Authenticator::restart(event_cpp::TimerEvent* timer) {
  if (!timer) return;
  timer->disable();
  timer->enable();
}

bool Authenticator::start(const std::string& name) {
  auto it = statusMap().find(name);
  if (it == statusMap().end()) {
    VLOGW("Can not find status:%s", name.c_str());
    return false;
  }
  changeStatus(it->second, true);
  return true;
}

void Authenticator::stop() {
  for (auto* timer : {bindTimer_.get(), didTimer_.get(), randomTimer_.get(), confirmTimer_.get()}) {
    if (timer) timer->disable();
  }
  status_ = kAuthUndo;
}

// With run false the state is recorded and reported but its entry action is skipped; onGotDid uses
// this to rest in Undo without starting another read.
void Authenticator::changeStatus(int code, bool run) {
  status_ = code;
  const std::string name = statusName(code);
  if (!name.empty()) {
    if (std::shared_ptr<iDeviceAdapter> device = adapter_.lock()) {
      device->setAuthStatus(name);
      VLOGD("change auth status,new status:%s", name.c_str());
    }
  }
  if (run) doStatusMachine();
}

void Authenticator::doStatusMachine() {
  std::shared_ptr<iDeviceAdapter> device = adapter_.lock();
  switch (status_) {
    case kAuthUndo:
      // Without the controller link the machine rests in Undo until onLinkUp runs this action
      // again.
      if (device && device->isSdkConnected()) changeStatus(kAuthReadingDid, true);
      break;
    case kAuthReadingDid:
      // The watch starts before the read is requested, so an onGotDid that came straight back
      // would find it running and could stop it.
      restart(didTimer_.get());
      if (device) device->requestKorvexDid();
      break;
    case kAuthGotDid:
      if (!device) break;
      if (device->isCloudConnected()) {
        changeStatus(kAuthRequestingRandomCode, true);
      } else {
        VLOGW("cloud is not connected. waitting for connected...");
      }
      break;
    case kAuthRequestingRandomCode:
      requestRandomCode();
      break;
    case kAuthWaitingConfirm:
      // With the link down, neither the write nor the watch starts. The idle confirm timer then
      // tells onLinkUp that the code still has to be written.
      if (device && device->isSdkConnected()) {
        device->onRandomcode(randomCode_);
        restart(confirmTimer_.get());
      }
      break;
    case kAuthGotConfirm:
      // A confirmation that the device repeats stops here and does not start a second bind.
      if (confirmTaken_ || !device) break;
      confirmTaken_ = true;
      if (confirmTimer_) confirmTimer_->disable();
      if (device->isCloudConnected()) {
        changeStatus(kAuthBinding, true);
      } else {
        // Records that a bind is still owed; onLinkUp clears the flag before it starts the bind.
        bindWaitsForCloud_ = true;
      }
      break;
    case kAuthBinding:
      bindWithCloud();
      break;
    case kAuthDone:
      if (device && sender_.lock()) {
        sendKeepalive();
        device->onResult(true);
      }
      break;
    case kAuthFailed:
      if (device) device->onResult(false);
      break;
    default:
      VLOGW("unknow auth status:%d", status_);
      break;
  }
}

// Is not told which link came up, so the resumed step checks for the one it needs. States with a
// read or request under way, such as Binding, are left alone because their watch timers already
// repeat them.
void Authenticator::onLinkUp() {
  switch (status_) {
    case kAuthUndo:
    case kAuthGotDid:
      doStatusMachine();
      break;
    case kAuthWaitingConfirm:
      // Entered while the controller link was down: the code was never written.
      if (confirmTimer_ && !confirmTimer_->isPending()) doStatusMachine();
      break;
    case kAuthGotConfirm: {
      std::shared_ptr<iDeviceAdapter> device = adapter_.lock();
      if (bindWaitsForCloud_ && device && device->isCloudConnected()) {
        bindWaitsForCloud_ = false;
        changeStatus(kAuthBinding, true);
      }
      break;
    }
    default:
      break;
  }
}

void Authenticator::onGotDid(const std::string& did) {
  std::shared_ptr<iDeviceAdapter> device = adapter_.lock();
  if (!device) return;
  if (didTimer_) didTimer_->disable();
  if (!did.empty()) {
    // The device gets the did first: entering GotDid may run requestRandomCode within the same
    // call, and that reads the did back from the device.
    device->onGotKorvexDid(did, true);
    changeStatus(kAuthGotDid, true);
    return;
  }
  VLOGW("Read korvex did failed, change auth status to undo!!!");
  // Failures one to three return to Undo and, with the link up, read again at once. The fourth
  // clears the counter, reports the failure and rests in Undo.
  if (++didFailures_ >= kDidFailureLimit) {
    VLOGW("Read korvex did failed count > 3,Get korvex did failed,change auth status to kUndo");
    didFailures_ = 0;
    device->onGotKorvexDid("", false);
    changeStatus(kAuthUndo, false);
    return;
  }
  changeStatus(kAuthUndo, true);
}

void Authenticator::onDidTimeout() {
  // Timeouts one and two read the did again and the third ends in AuthFailed. They are counted
  // apart from the failed reads in onGotDid.
  ++didTimeouts_;
  VLOGW("Read did not response time out, count = %d", didTimeouts_);
  if (didTimeouts_ < kDidTimeoutLimit) {
    VLOGW("change status to undo, re-read did again.");
    changeStatus(kAuthUndo, true);
    return;
  }
  didTimeouts_ = 0;
  VLOGW("Read did timeout count >= 3, change status to auth failed.");
  changeStatus(kAuthFailed, true);
}

// The value is stored before the state changes, because entering GotConfirm may run bindWithCloud
// within the same call, and that sends confirm_.
void Authenticator::onConfirm(const std::string& value) {
  confirm_ = value;
  changeStatus(kAuthGotConfirm, true);
}

void Authenticator::onConfirmTimeout() {
  // The first and second timeouts write the code again and the third gives up. With the link up
  // throughout, that is three writes and about thirty seconds.
  if (++confirmRetries_ < kConfirmRetryLimit) {
    changeStatus(kAuthWaitingConfirm, true);
    return;
  }
  if (confirmTimer_) confirmTimer_->disable();
  confirmRetries_ = 0;
  changeStatus(kAuthFailed, true);
}

void Authenticator::requestRandomCode() {
  std::shared_ptr<ISender> sender = sender_.lock();
  std::shared_ptr<iDeviceAdapter> device = adapter_.lock();
  if (!sender || !device) return;
  const std::string did = device->deviceKorvexDid();
  const json msg = {{"id", sender->nextId()}, {"method", kRandomMethod}, {"params", {{"subdevice_did", did}}}};
  std::weak_ptr<Authenticator> weak = shared_from_this();
  sender->sendRequest(
      msg,
      [weak, did](int code, const json& answer) {
        // A failed request is left to randomTimer_. The request times out after 5 seconds and the
        // watch after 10, so the next try starts once this one is over.
        if (code != 0) {
          VLOGW("get auth random timeout, did:%s", did.c_str());
          return;
        }
        if (auto self = weak.lock()) self->getRandomCallback(answer);
      },
      kRequestTimeoutSeconds, false);
  restart(randomTimer_.get());
}

void Authenticator::getRandomCallback(const json& answer) {
  try {
    VLOGD("[RANDOM CODE] Responsed: %s", MaskedAnswer(answer).c_str());
    if (randomTimer_) randomTimer_->disable();
    // find() on a null json returns end(), so without this check a null answer would leave the
    // machine waiting with its watch already disabled.
    if (answer.is_null()) {
      VLOGW("get random code failed, re-request.");
      changeStatus(kAuthRequestingRandomCode, true);
      return;
    }
    auto result = answer.find("result");
    if (result != answer.end()) {
      // at() and get() throw on a missing key or a wrong type; the catch below then requests a new
      // code at once.
      const std::string subdeviceDid = result->at("subdevice_did").get<std::string>();
      const std::string random = result->at("random").get<std::string>();
      if (!subdeviceDid.empty() && !random.empty()) {
        randomCode_ = random;
        changeStatus(kAuthWaitingConfirm, true);
      } else {
        VLOGW("get random code failed, re-request.");
        changeStatus(kAuthRequestingRandomCode, true);
      }
      return;
    }
    auto error = answer.find("error");
    // A non-zero error code ends the authentication, whereas a null answer or empty fields only
    // lead to a new request.
    if (error != answer.end() && error->is_object() && error->at("code").get<int>() != 0) {
      const std::string message = error->at("message").get<std::string>();
      VLOGW("get random code failed.error : %s", message.c_str());
      changeStatus(kAuthFailed, true);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    changeStatus(kAuthRequestingRandomCode, true);
  }
}

void Authenticator::bindWithCloud() {
  std::shared_ptr<ISender> sender = sender_.lock();
  std::shared_ptr<iDeviceAdapter> device = adapter_.lock();
  if (!sender || !device) return;
  // Kept so that the callback can match an answer to the latest attempt.
  bindRequestId_ = sender->nextId();
  const json msg = {{"id", bindRequestId_},
                    {"method", kBindMethod},
                    {"params",
                     {{"subdevice_did", device->deviceKorvexDid()}, {"confirm", confirm_}, {"model", device->deviceModel()}}}};
  std::weak_ptr<Authenticator> weak = shared_from_this();
  sender->sendRequest(
      msg,
      [weak](int code, const json& answer) {
        if (auto self = weak.lock()) self->bindWithCloudCallback(code, answer);
      },
      kRequestTimeoutSeconds, false);
  restart(bindTimer_.get());
}

void Authenticator::bindWithCloudCallback(int code, const json& answer) {
  // The bind watch is still running at this point and will send the bind again.
  if (code != 0) {
    VLOGW("bind cloud failed, get random code failed.");
    return;
  }
  std::shared_ptr<iDeviceAdapter> device = adapter_.lock();
  if (!device) return;
  if (bindTimer_) bindTimer_->disable();
  try {
    // An answer under another id, such as a late one to an earlier attempt, is not taken as the
    // outcome and starts a fresh bind. A missing id throws and ends the same way.
    if (answer.at("id").get<int>() != bindRequestId_) {
      changeStatus(kAuthBinding, true);
      return;
    }
    auto result = answer.find("result");
    if (result != answer.end()) {
      const int resultCode = result->at("code").get<int>();
      const std::string message = result->at("message").get<std::string>();
      // Both must hold and the text match is exact: code 0 with "OK" counts as a failure.
      if (resultCode == 0 && message == "ok") {
        changeStatus(kAuthDone, true);
      } else {
        VLOGW("Bind device failed,err code:%d,err msg:%s,velk_did:%s,model:%s,korvex did:%s.", resultCode,
              message.c_str(), device->deviceDid().c_str(), device->deviceModel().c_str(),
              device->deviceKorvexDid().c_str());
        changeStatus(kAuthFailed, true);
      }
      return;
    }
    auto error = answer.find("error");
    if (error != answer.end() && error->is_object()) {
      const int errorCode = error->at("code").get<int>();
      const std::string message = error->at("message").get<std::string>();
      // An error object whose code is 0 counts as a successful bind.
      if (errorCode != 0) {
        VLOGW("bind failed, errcode:%d, message:%s", errorCode, message.c_str());
        changeStatus(kAuthFailed, true);
      } else {
        changeStatus(kAuthDone, true);
      }
    }
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
    changeStatus(kAuthBinding, true);
  }
}

void Authenticator::sendKeepalive() {
  std::shared_ptr<ISender> sender = sender_.lock();
  std::shared_ptr<iDeviceAdapter> device = adapter_.lock();
  if (!sender || !device) return;
  const json msg = {{"id", sender->nextId()},
                    {"method", kKeepaliveMethod},
                    {"params", {{"did", device->deviceKorvexDid()}, {"rssi", device->deviceRssi()}}}};
  sender->sendRequest(
      msg,
      [](int code, const json& answer) {
        // The outcome is only logged, so a lost keepalive leaves the state as it is and the
        // callback needs no reference to this object.
        if (code != 0) {
          VLOGW("send subdev keep alive failed, time out.");
          return;
        }
        try {
          std::string result = answer.at("result").get<std::string>();
          // Folding the case lets "OK" match too. tolower is undefined for negative char values,
          // hence the unsigned char.
          std::transform(result.begin(), result.end(), result.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
          if (result == "ok") {
            VLOGD("Send subdev keep alive to cloud succeed!");
          } else {
            VLOGW("Send subdev keep alive to cloud failed!");
          }
        } catch (const std::exception& e) {
          VLOGW("Exception:%s", e.what());
        }
      },
      kRequestTimeoutSeconds, false);
}

}  // namespace velk
