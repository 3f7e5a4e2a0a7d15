/*
 * Runs a libmosquitto client on the application's event loop. The blocking connect call is made in
 * a helper thread, which posts its result back with runInLoop(); the other work belongs to the
 * loop thread. Once the socket is up, a read event and a one-shot write event drive libmosquitto's
 * input and output, and a timer keeps the link alive or dials again after a loss. state_ follows
 * the socket, while connected_ follows the broker's acceptance. MQTTClient is a thin front that
 * forwards to MQTTClientImp; initialize() must come before start().
 */
#include "components/mqtt_cpp/mqtt_client.h"

#include <mosquitto.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "components/base/clock.h"
#include "components/base/guarded_call.h"
#include "components/base/logger.h"
#include "components/base/repeated_failure.h"

namespace velk {
namespace mqtt_cpp {

namespace {
// Guards g_instances and stays held during the library's global init and cleanup, so a second
// client cannot go on before the init is complete.
std::mutex g_libMutex;
int g_instances = 0;

// Called before the first mosquitto_new() of a client and paired with libRelease() after its
// mosquitto_destroy().
void libAcquire() {
  std::lock_guard<std::mutex> g(g_libMutex);
  if (g_instances++ == 0) mosquitto_lib_init();
}

void libRelease() {
  std::lock_guard<std::mutex> g(g_libMutex);
  if (--g_instances == 0) mosquitto_lib_cleanup();
}
}  // namespace

// Holds the connection's state and reacts to three sources: the timer, the socket events and
// libmosquitto's callbacks, which arrive through the static thunks.
class MQTTClientImp {
 public:
  explicit MQTTClientImp(event_cpp::Loop* loop);
  virtual ~MQTTClientImp();

  int initialize(const std::string& host, int port, int keepalive);
  bool start();
  bool stop();
  void cleanup();
  int subscribe(const std::string& topic, int* mid, int qos);
  int unsubscribe(const std::string& topic, int* mid);
  int publish(const std::string& topic, const void* payload, int len, int qos, bool retain, int* mid);

  event_cpp::Loop* loop_;
  // Owned. While connectThread_ runs, that thread is inside a connect call on it, so it must be
  // joined before the handle is destroyed.
  struct mosquitto* handle_ = nullptr;
  std::unique_ptr<event_cpp::TimerEvent> tickTimer_;
  // The interval last given to tickTimer_; the initial 1 matches the constructor's.
  int tickSeconds_ = 1;
  std::unique_ptr<event_cpp::FdEvent> readEvent_;
  std::unique_ptr<event_cpp::FdEvent> writeEvent_;
  // initialize() leads from kNotInitialized to kStopped and start() to kConnecting. From there the
  // client moves between kConnecting and kSocketConnected as the link comes and goes, until stop()
  // or cleanup().
  int state_ = MQTTClient::kNotInitialized;
  std::string clientId_;
  std::string host_ = "localhost";
  int port_ = 1883;
  int keepalive_ = 60;
  MQTTClient::ConnectCallback connectCb_;
  MQTTClient::DisconnectCallback disconnectCb_;
  MQTTClient::MessageCallback messageCb_;
  // How many user callbacks are on the stack; the destructor refuses to run unless it is 0.
  int cb_count_ = 0;
  // Set when the broker accepts the session, which is later than kSocketConnected; subscribe,
  // unsubscribe and publish depend on it.
  bool connected_ = false;
  // Non-null from the start of a dial until its result is handled or stop() joins it. The tick
  // dials only while it is null, so two dials never overlap.
  std::unique_ptr<std::thread> connectThread_;

 private:
  // Lets results posted by a connect thread find out whether this client still exists and
  // whether the attempt they belong to is still the current one.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Number of the latest dial; a posted result carrying an older number is ignored.
  unsigned attempt_ = 0;
  RepeatedFailure connectFailures_;
  // The descriptor readEvent_ was last armed on, or -1 after disableSocketEvents().
  int watchedFd_ = -1;

  void startConnectThread(bool reconnect);
  void onMosquittoConnectDone(int result, int err);
  void onMosquittoReconnectDone(int result, int err);
  // One line per failed attempt naming the broker and the reason: a warning for the first and
  // then once a minute with the count, debug lines in between.
  void logConnectFailure(int result, int err);
  // Says the failures not yet said, if any, and starts the count over.
  void logConnected();
  void joinConnectThread();
  // The tick dials again every kRetrySeconds while the link is down; while it is up it only keeps
  // the link alive (pings), which a quarter of the keepalive interval serves in time.
  static constexpr int kRetrySeconds = 1;
  // A keepalive of 60 ticks every 15 s; one of 3 would give 0 by integer division and is raised to
  // 1.
  int connectedTickSeconds() const { return keepalive_ / 4 > kRetrySeconds ? keepalive_ / 4 : kRetrySeconds; }
  void setTickSeconds(int seconds);
  void onTimerTick();
  void watchSocket();
  void rearmWrite();
  void disableSocketEvents();
  void onReadable();
  void onWritable();

  static void onConnectThunk(struct mosquitto*, void* obj, int rc);
  static void onDisconnectThunk(struct mosquitto*, void* obj, int rc);
  static void onMessageThunk(struct mosquitto*, void* obj, const struct mosquitto_message* msg);
  void onConnect(int rc);
  void onDisconnect(int rc);
  void onMessage(const struct mosquitto_message* msg);

  // libmosquitto calls back with its callback lock held: an exception unwinding through it would
  // leave that lock taken and the next callback would hang the loop, so none gets past here.
  template <typename Fn>
  void callUser(Fn&& fn) {
    // guardedCall() lets no exception out, so the decrement below is reached and the count stays
    // balanced.
    ++cb_count_;
    util::guardedCall(fn);
    --cb_count_;
  }
};

MQTTClientImp::MQTTClientImp(event_cpp::Loop* loop) : loop_(loop) {
  libAcquire();
  // `this` becomes the user pointer that the thunks cast back. The client id is settled later, in
  // start().
  handle_ = mosquitto_new(nullptr, true, this);
  tickTimer_.reset(loop_->newTimerEvent());
  readEvent_.reset(loop_->newFdEvent());
  writeEvent_.reset(loop_->newFdEvent());
  // Set up but not armed; setTickSeconds() arms it once the first dial has a result.
  tickTimer_->initialize(timeval{1, 0}, false);
  tickTimer_->setCallback([this]() { onTimerTick(); });
  readEvent_->setCallback([this](int) { onReadable(); });
  writeEvent_->setCallback([this](int) { onWritable(); });
}

MQTTClientImp::~MQTTClientImp() {
  assert(cb_count_ == 0);
  if (cb_count_ != 0) std::abort();  // destroyed from inside one of its own callbacks
  // A safety net: cleanup() joins a running connect thread, which would otherwise go on using the
  // handle destroyed below.
  if (state_ != MQTTClient::kNotInitialized) {
    VLOGW("Should cleanup() first!");
    cleanup();
  }
  // The events go before the handle, whose destruction closes the socket they watch.
  tickTimer_.reset();
  readEvent_.reset();
  writeEvent_.reset();
  if (handle_) mosquitto_destroy(handle_);
  handle_ = nullptr;
  libRelease();
}

int MQTTClientImp::initialize(const std::string& host, int port, int keepalive) {
  if (host.empty() || port < 0 || keepalive <= 0) return MQTTClient::kInvalidArgument;
  host_ = host;
  port_ = port;
  keepalive_ = keepalive;
  // A client already initialized keeps its state. When it is running, the new broker is used from
  // the next start(), because a reconnect passes no address.
  if (state_ == MQTTClient::kNotInitialized) state_ = MQTTClient::kStopped;
  return 0;
}

// Returns true as soon as the dial is under way, or when the client is already started; whether
// the broker can be reached shows later in state() and the connect callback.
bool MQTTClientImp::start() {
  if (state_ == MQTTClient::kConnecting || state_ == MQTTClient::kSocketConnected) return true;
  if (state_ == MQTTClient::kNotInitialized) {
    VLOGW("You need initialize() first!");
    return false;
  }
  if (handle_ == nullptr) return false;
  // reinitialise closes the old socket: nothing may stay armed on its descriptor.
  disableSocketEvents();
  // Brings the handle back to a fresh state, with a clean session. Without a client id, null lets
  // libmosquitto generate one. The callbacks are cleared by this too, which is why they are set
  // again below.
  int ret = mosquitto_reinitialise(handle_, clientId_.empty() ? nullptr : clientId_.c_str(), true, this);
  if (ret != MOSQ_ERR_SUCCESS) {
    VLOGW("mosquitto_reinitialise() fail, ret:%d, %s", ret, mosquitto_strerror(ret));
    return false;
  }
  mosquitto_connect_callback_set(handle_, &MQTTClientImp::onConnectThunk);
  mosquitto_disconnect_callback_set(handle_, &MQTTClientImp::onDisconnectThunk);
  mosquitto_message_callback_set(handle_, &MQTTClientImp::onMessageThunk);
  mosquitto_publish_callback_set(handle_, [](struct mosquitto*, void*, int) {});
  mosquitto_subscribe_callback_set(handle_, [](struct mosquitto*, void*, int, int, const int*) {});
  mosquitto_unsubscribe_callback_set(handle_, [](struct mosquitto*, void*, int) {});
  mosquitto_log_callback_set(handle_, [](struct mosquitto*, void*, int, const char*) {});
  state_ = MQTTClient::kConnecting;
  startConnectThread(false);
  return true;
}

// Dials in a separate thread, since resolving and connecting can block for long and would stall
// the loop. The thread works on copies of the settings, so a later initialize() cannot change them
// under it.
void MQTTClientImp::startConnectThread(bool reconnect) {
  const unsigned attempt = ++attempt_;
  std::weak_ptr<int> alive = alive_;
  struct mosquitto* handle = handle_;
  const std::string host = host_;
  const int port = port_;
  const int keepalive = keepalive_;
  event_cpp::Loop* loop = loop_;
  connectThread_.reset(new std::thread([=]() {
    // errno belongs to the thread, so it is read right after the call and sent along; the loop
    // thread could not find it later.
    errno = 0;
    const int rc = reconnect ? mosquitto_reconnect(handle) : mosquitto_connect(handle, host.c_str(), port, keepalive);
    const int err = errno;
    loop->runInLoop([this, alive, attempt, rc, err, reconnect]() {
      // The order matters: `this` may be gone, so alive is tested before a member is read. After
      // stop() and a new start(), a result of attempt 1 finds attempt_ at 2 and is dropped,
      // although connectThread_ is set again.
      if (alive.expired() || attempt != attempt_ || !connectThread_) return;  // abandoned by stop()
      if (reconnect) {
        onMosquittoReconnectDone(rc, err);
      } else {
        onMosquittoConnectDone(rc, err);
      }
    });
  }));
}

// Blocks until the dial returns. That is short when its result has already been posted, but from
// stop() it can take as long as the connect attempt itself.
void MQTTClientImp::joinConnectThread() {
  if (connectThread_) {
    if (connectThread_->joinable()) connectThread_->join();
    connectThread_.reset();
  }
}

void MQTTClientImp::logConnected() {
  // Must come before succeed(), which clears the count. It is above 0 when failures were logged at
  // debug level after the last warning.
  if (connectFailures_.unwarned() > 0) {
    VLOGW("connected to broker %s:%d after %llu more failures since the last warning", host_.c_str(), port_,
          static_cast<unsigned long long>(connectFailures_.unwarned()));
  }
  connectFailures_.succeed();
}

void MQTTClientImp::logConnectFailure(int result, int err) {
  // MOSQ_ERR_ERRNO says that the reason is in errno; the other codes have their own text in
  // libmosquitto.
  const char* reason = result == MOSQ_ERR_ERRNO ? strerror(err) : mosquitto_strerror(result);
  uint64_t count = 0;
  // fail() decides the level and sets count when it returns true: 1 for a first failure, otherwise
  // those gathered since the previous warning.
  if (!connectFailures_.fail(Clock::get().monotonicMs(), &count)) {
    VLOGD("connect fail, ret:%d, broker %s:%d: %s (%llu in a row)", result, host_.c_str(), port_, reason,
          static_cast<unsigned long long>(connectFailures_.failures()));
  } else if (count == 1) {
    VLOGW("connect fail, ret:%d, broker %s:%d: %s; retrying every second, repeats are logged at debug level", result,
          host_.c_str(), port_, reason);
  } else {
    VLOGW("connect fail, ret:%d, broker %s:%d: %s; %llu failures since the last warning", result, host_.c_str(),
          port_, reason, static_cast<unsigned long long>(count));
  }
}

// Ends the first dial after start(). On failure the state stays kConnecting, and the timer armed
// here dials again with mosquitto_reconnect().
void MQTTClientImp::onMosquittoConnectDone(int result, int err) {
  joinConnectThread();
  if (result != MOSQ_ERR_SUCCESS) {
    logConnectFailure(result, err);
  } else {
    logConnected();
    watchSocket();
    // The connect call has usually left its CONNECT packet to be sent, or part of it; the write
    // event carries it out.
    rearmWrite();
    state_ = MQTTClient::kSocketConnected;
  }
  setTickSeconds(state_ == MQTTClient::kSocketConnected ? connectedTickSeconds() : kRetrySeconds);
}

// Ends a redial. On failure nothing needs changing: the state is still kConnecting and the timer
// already runs at the retry interval.
void MQTTClientImp::onMosquittoReconnectDone(int result, int err) {
  joinConnectThread();
  if (result != MOSQ_ERR_SUCCESS) {
    logConnectFailure(result, err);
    return;
  }
  logConnected();
  watchSocket();
  rearmWrite();
  state_ = MQTTClient::kSocketConnected;
  setTickSeconds(connectedTickSeconds());
}

void MQTTClientImp::setTickSeconds(int seconds) {
  // Leaving a running timer alone keeps its current interval going. The pending test is needed
  // because stop() disarms the timer without touching tickSeconds_.
  if (seconds == tickSeconds_ && tickTimer_->isPending()) return;
  tickSeconds_ = seconds;
  tickTimer_->initialize(timeval{seconds, 0}, false);
  tickTimer_->enable();
}

void MQTTClientImp::onTimerTick() {
  if (state_ == MQTTClient::kSocketConnected) {
    // libmosquitto has closed the socket, so the link is lost.
    if (mosquitto_socket(handle_) < 0) {
      VLOGI("disconnected with broker, retry.");
      // Before the redial, because the new socket may get the same descriptor number, on which a
      // stale event must not stay armed.
      disableSocketEvents();
      connected_ = false;
      state_ = MQTTClient::kConnecting;
      setTickSeconds(kRetrySeconds);
      startConnectThread(true);
      return;
    }
    // Sends pings when due and checks for a broker that no longer answers. A ping may be left to
    // write, hence the rearm.
    mosquitto_loop_misc(handle_);
    rearmWrite();
  } else if (state_ == MQTTClient::kConnecting && !connectThread_) {
    // The last dial has failed and its thread is joined, so the next may start.
    startConnectThread(true);
  }
}

void MQTTClientImp::watchSocket() {
  const int fd = mosquitto_socket(handle_);
  if (fd < 0) return;
  // Already armed on this descriptor; a changed number needs the event initialized anew.
  if (readEvent_->isPending() && fd == watchedFd_) return;
  readEvent_->initialize(fd, event_cpp::FdEvent::kReadable, false);
  readEvent_->enable();
  watchedFd_ = fd;
}

// Arms the write event while libmosquitto has output waiting. It has to follow each call that may
// queue a packet, or the packet would sit until the next tick. One-shot, because a socket is
// writable nearly all the time and a persistent event would spin the loop.
void MQTTClientImp::rearmWrite() {
  const int fd = mosquitto_socket(handle_);
  if (!mosquitto_want_write(handle_) || fd < 0 || writeEvent_->isPending()) return;
  writeEvent_->initialize(fd, event_cpp::FdEvent::kWritable, true);
  writeEvent_->enable();
}

void MQTTClientImp::disableSocketEvents() {
  readEvent_->disable();
  writeEvent_->disable();
  watchedFd_ = -1;
}

void MQTTClientImp::onReadable() {
  mosquitto_loop_read(handle_, 1);
  // A broker that went away is seen here at once; the tick then dials again.
  if (state_ == MQTTClient::kSocketConnected && mosquitto_socket(handle_) < 0) {
    // Takes the lost-socket branch now instead of at the next tick, which at a keepalive of 60
    // could be 15 s away.
    onTimerTick();
    return;
  }
  rearmWrite();
}

void MQTTClientImp::onWritable() {
  mosquitto_loop_write(handle_, 1);
  // The event fired once and is disarmed; what could not be written in this round needs it again.
  rearmWrite();
}

// False when the client was not started. It ends redialling by disarming the timer, and leaves the
// socket events armed; onDisconnect(), start() or cleanup() disarms those.
bool MQTTClientImp::stop() {
  if (state_ != MQTTClient::kConnecting && state_ != MQTTClient::kSocketConnected) return false;
  if (state_ == MQTTClient::kSocketConnected) {
    // Asks for an orderly end of the session; the rearm below lets a DISCONNECT packet still
    // queued go out.
    mosquitto_disconnect(handle_);
    rearmWrite();
  } else {
    joinConnectThread();  // its posted result finds no thread and is ignored
  }
  tickTimer_->disable();
  connected_ = false;
  state_ = MQTTClient::kStopped;
  return true;
}

// Brings the client back to its uninitialized state from whichever state it is in; stop()
// returning false does not matter here. The user callbacks are forgotten, so they must be set
// again along with initialize() before another start().
void MQTTClientImp::cleanup() {
  stop();
  disableSocketEvents();
  connectCb_ = nullptr;
  disconnectCb_ = nullptr;
  messageCb_ = nullptr;
  state_ = MQTTClient::kNotInitialized;
}

// Refused until the broker has accepted the session. Otherwise libmosquitto's code is returned:
// success means the request was taken, not that the broker has confirmed it. `mid`, if not null,
// receives the message id.
int MQTTClientImp::subscribe(const std::string& topic, int* mid, int qos) {
  if (!connected_) return MQTTClient::kNotConnected;
  const int rc = mosquitto_subscribe(handle_, mid, topic.c_str(), qos);
  rearmWrite();
  return rc;
}

int MQTTClientImp::unsubscribe(const std::string& topic, int* mid) {
  if (!connected_) return MQTTClient::kNotConnected;
  const int rc = mosquitto_unsubscribe(handle_, mid, topic.c_str());
  rearmWrite();
  return rc;
}

int MQTTClientImp::publish(const std::string& topic, const void* payload, int len, int qos, bool retain, int* mid) {
  if (!connected_) return MQTTClient::kNotConnected;
  // libmosquitto takes the length before the payload, the reverse of this method's order. It
  // copies what it still has to send, so the caller's buffer is free afterwards.
  const int rc = mosquitto_publish(handle_, mid, topic.c_str(), len, payload, qos, retain);
  rearmWrite();
  return rc;
}

void MQTTClientImp::onConnectThunk(struct mosquitto*, void* obj, int rc) { static_cast<MQTTClientImp*>(obj)->onConnect(rc); }

void MQTTClientImp::onDisconnectThunk(struct mosquitto*, void* obj, int rc) {
  static_cast<MQTTClientImp*>(obj)->onDisconnect(rc);
}

void MQTTClientImp::onMessageThunk(struct mosquitto*, void* obj, const struct mosquitto_message* msg) {
  static_cast<MQTTClientImp*>(obj)->onMessage(msg);
}

// Runs when the broker answers the CONNECT packet. A refusal leaves connected_ false; the socket's
// later closing is what leads to a redial.
void MQTTClientImp::onConnect(int rc) {
  if (rc != 0) {
    VLOGE("connect fail, rc=%d", rc);
    return;
  }
  // Set before the user's callback, so that it can subscribe or publish at once.
  connected_ = true;
  VLOGI("connected");
  if (connectCb_) callUser([this]() { connectCb_(); });
}

void MQTTClientImp::onDisconnect(int) {
  disableSocketEvents();
  // Cleared before the user's callback, so a publish from inside it gets kNotConnected.
  connected_ = false;
  VLOGI("disconnected");
  if (disconnectCb_) callUser([this]() { disconnectCb_(); });
}

// The payload pointer belongs to libmosquitto and is valid during the callback only; a user who
// needs the data longer must copy it. A null topic is passed as empty text.
void MQTTClientImp::onMessage(const struct mosquitto_message* msg) {
  if (msg == nullptr || !messageCb_) return;
  const std::string topic = msg->topic ? msg->topic : "";
  callUser([&]() { messageCb_(msg->mid, topic, msg->payload, msg->payloadlen, msg->qos, msg->retain); });
}

// ---------------------------------------------------------------------------------------------

MQTTClient::MQTTClient(event_cpp::Loop* loop) : imp_(new MQTTClientImp(loop)) {}

MQTTClient::~MQTTClient() {
  // Done first, so the callbacks are gone and the state is kNotInitialized when MQTTClientImp's
  // destructor checks it.
  imp_->cleanup();
  imp_.reset();
}

int MQTTClient::initialize(const std::string& host, int port, int keepalive) {
  return imp_->initialize(host, port, keepalive);
}
// Takes effect at the next start() that really starts, which hands the id to
// mosquitto_reinitialise().
void MQTTClient::setClientId(const std::string& id) { imp_->clientId_ = id; }
void MQTTClient::setConnectCallback(ConnectCallback cb) { imp_->connectCb_ = std::move(cb); }
void MQTTClient::setDisconnectCallback(DisconnectCallback cb) { imp_->disconnectCb_ = std::move(cb); }
void MQTTClient::setMessageCallback(MessageCallback cb) { imp_->messageCb_ = std::move(cb); }
bool MQTTClient::start() { return imp_->start(); }
bool MQTTClient::stop() { return imp_->stop(); }
int MQTTClient::subscribe(const std::string& topic, int* mid, int qos) { return imp_->subscribe(topic, mid, qos); }
int MQTTClient::unsubscribe(const std::string& topic, int* mid) { return imp_->unsubscribe(topic, mid); }
int MQTTClient::publish(const std::string& topic, const void* payload, int len, int qos, bool retain, int* mid) {
  return imp_->publish(topic, payload, len, qos, retain, mid);
}
int MQTTClient::state() const { return imp_->state_; }
// True from the broker's acceptance until a disconnect or stop(); state() can already be
// kSocketConnected before that.
bool MQTTClient::isConnected() const { return imp_->connected_; }

}  // namespace mqtt_cpp
}  // namespace velk
