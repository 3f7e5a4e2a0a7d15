/*
 * Runs a transfer without a thread of its own. libcurl asks for sockets and wake-ups through
 * handleSocket and handleTimer; the event loop answers through onSocketEvent and onTimeout, which
 * drive libcurl on and then let checkMultiInfo collect the result. perform opens the file and adds
 * the easy handle, while dropTransfer releases both for cancel, retry, completion and the
 * destructor. Progress arrives from inside libcurl, feeds the user's callback and arms the
 * watchdog that restarts a stalled transfer. Null handles and timers mark what is not present, and
 * are tested before use.
 */
#include "ota/https_task.h"

#include <mutex>

#include "components/base/logger.h"
#include "components/base/make_dir.h"
#include "ota/ota_state.h"

namespace velk {

namespace {

// curl_global_init serves the whole process, so call_once runs it for the first task only; the
// stored result lets later tasks see the same failure.
bool globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_ALL); });
  return result == CURLE_OK;
}

}  // namespace

// Without a loop both timers stay null. The result of initialize() is not kept: a failure shows
// later, because multi_ stays null and perform() returns false.
HttpsTask::HttpsTask(std::weak_ptr<event_cpp::Loop> loop, int retries, int stallSeconds)
    : loop_(std::move(loop)), retriesLeft_(retries), stallSeconds_(stallSeconds) {
  if (auto l = loop_.lock()) {
    timeoutTimer_.reset(l->newTimerEvent());
    watchdogTimer_.reset(l->newTimerEvent());
  }
  initialize();
}

HttpsTask::~HttpsTask() {
  // Order matters: the easy handle leaves the multi handle before either is freed.
  // curl_multi_cleanup may still call the socket and timer callbacks while closing kept
  // connections, so it comes last, when sockets_ is empty and timeoutTimer_ is null but the
  // members still exist.
  dropTransfer();
  sockets_.clear();
  timeoutTimer_.reset();
  watchdogTimer_.reset();
  if (multi_) curl_multi_cleanup(multi_);
}

bool HttpsTask::initialize() {
  if (!globalInit()) {
    VLOGE("Cloud not init cURL!");
    return false;
  }
  multi_ = curl_multi_init();
  if (!multi_) {
    VLOGE("Cloud not init cURL multi!");
    return false;
  }
  // libcurl keeps `this` for both callbacks, so the object must stay at its address as long as
  // multi_ lives.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpsTask::socketCallback);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpsTask::timerCallback);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  if (timeoutTimer_) timeoutTimer_->setCallback([this] { onTimeout(); });
  if (watchdogTimer_) watchdogTimer_->setCallback([this] { onProgressCheck(); });
  return true;
}

// Expects no running transfer, since easy_ and file_ are overwritten. The arguments are stored
// first for retry(), which passes the same strings back in; that self-assignment leaves them
// unchanged. The watchdog is first armed by a new percentage, so until then the connect and total
// timeouts bound the transfer.
bool HttpsTask::perform(const std::string& url, const std::string& dir, const std::string& name) {
  url_ = url;
  dir_ = dir;
  fileName_ = name;
  if (!multi_) return false;
  if (!name.empty()) MakeDirs(dir);
  // The parts are simply joined, so dir must end in a slash. Mode wb+ empties an existing file,
  // which lets a restart begin at byte 0 without leftovers.
  const std::string path = dir + name;
  file_ = fopen(path.c_str(), "wb+");
  if (!file_) {
    VLOGE("Error opening:%s", path.c_str());
    return false;
  }
  easy_ = curl_easy_init();
  if (!easy_) {
    VLOGE("Cloud not init cURL easy handle!");
    fclose(file_);
    file_ = nullptr;
    return false;
  }
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, file_);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, file_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpsTask::writeData);
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  // A URL from the cloud must not reach another protocol (http, file, ...), not even by redirect.
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // The peer check ties the chain to caBundle_, and the host check ties the certificate to the
  // URL's host name; the first alone would accept a trusted certificate issued for another host.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_CAINFO, caBundle_.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &HttpsTask::progressCallback);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy_, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  // Adding only queues the transfer: libcurl requests a wake-up through timerCallback, and the
  // work begins when the loop fires that timer, after perform() has returned.
  CURLMcode rc = curl_multi_add_handle(multi_, easy_);
  if (rc != CURLM_OK) {
    VLOGE("add download failed: %s", curl_multi_strerror(rc));
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
    fclose(file_);
    file_ = nullptr;
    return false;
  }
  VLOGD("add download: %s -> %s", url.c_str(), path.c_str());
  return true;
}

// The handle is removed before it is cleaned up, as libcurl requires, and fclose then flushes what
// writeData left in the stdio buffer. Nulling both pointers makes a second call do nothing.
void HttpsTask::dropTransfer() {
  if (easy_) {
    if (multi_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
}

void HttpsTask::cancel() {
  VLOGW("cancel an exist download.");
  dropTransfer();
  if (watchdogTimer_) watchdogTimer_->disable();
}

// Each restart fetches the whole file again with the stored arguments. With 2 retries the counter
// goes 2, 1, 0, and a further call returns at once.
void HttpsTask::retry() {
  if (retriesLeft_ <= 0) return;
  VLOGE("progress timeout, retry!!!");
  if (easy_) {
    dropTransfer();
    perform(url_, dir_, fileName_);
  }
  retrying_ = true;
  --retriesLeft_;
}

int HttpsTask::socketCallback(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp) {
  if (!userp) return -1;
  return static_cast<HttpsTask*>(userp)->handleSocket(easy, s, what, socketp);
}

int HttpsTask::handleSocket(CURL*, curl_socket_t s, int what, void* socketData) {
  std::shared_ptr<event_cpp::Loop> loop = loop_.lock();
  switch (what) {
    case CURL_POLL_IN:
    case CURL_POLL_OUT:
    case CURL_POLL_INOUT: {
      if (!loop) return 0;
      // libcurl passes this pointer back as socketData on later calls; the removal case below uses
      // it to tell a socket that was set up here from one that was not.
      if (multi_) curl_multi_assign(multi_, s, this);
      Watch& w = sockets_[s];
      w.flags |= (what == CURL_POLL_IN ? event_cpp::FdEvent::kReadable : 0) |
                 (what == CURL_POLL_OUT ? event_cpp::FdEvent::kWritable : 0) |
                 (what == CURL_POLL_INOUT ? event_cpp::FdEvent::kReadable | event_cpp::FdEvent::kWritable : 0);
      // libcurl calls again for a known socket when the wanted directions change; the existing
      // event is then set up anew instead of being replaced.
      if (!w.event) w.event.reset(loop->newFdEvent());
      w.event->disable();
      w.event->initialize(s, w.flags, false);
      w.event->setCallback([this, s](int events) { onSocketEvent(s, events); });
      w.event->enable();
      return 0;
    }
    case CURL_POLL_REMOVE: {
      if (!socketData) return 0;
      auto it = sockets_.find(s);
      if (it != sockets_.end()) {
        if (it->second.event && it->second.event->isPending()) it->second.event->disable();
        // Released on a later loop turn: this may run inside the event's own callback.
        std::shared_ptr<event_cpp::FdEvent> old(it->second.event.release());
        sockets_.erase(it);
        if (loop && old) loop->runInLoop([old] {});
      }
      if (multi_) curl_multi_assign(multi_, s, nullptr);
      return 0;
    }
    default:
      VLOGE("Unsupported action: %d!!", what);
      return 0;
  }
}

// Uses find, not operator[], so that asking about an unknown socket adds no entry.
int HttpsTask::watchedFlags(curl_socket_t s) const {
  auto it = sockets_.find(s);
  return it == sockets_.end() ? 0 : it->second.flags;
}

int HttpsTask::timerCallback(CURLM*, long timeoutMs, void* userp) {
  if (!userp) return -1;
  return static_cast<HttpsTask*>(userp)->handleTimer(timeoutMs);
}

// A negative value stops the timer, and any other replaces the earlier wake-up. 0 becomes 1 ms, so
// that libcurl is entered again from the loop and not from within its own callback. 1500 becomes 1
// s and 500000 microseconds.
int HttpsTask::handleTimer(long timeoutMs) {
  if (!timeoutTimer_) return 0;
  if (timeoutMs < 0) {
    timeoutTimer_->disable();
    timerMillis_ = -1;
    return 0;
  }
  long ms = timeoutMs == 0 ? 1 : timeoutMs;
  timeoutTimer_->disable();
  timeoutTimer_->initialize({static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)}, true);
  timeoutTimer_->setCallback([this] { onTimeout(); });
  timeoutTimer_->enable();
  timerMillis_ = ms;
  return 0;
}

void HttpsTask::onTimeout() {
  // Cleared before entering libcurl, which may arm the next wake-up during the call; clearing it
  // afterwards would wipe out that new value.
  timerMillis_ = -1;
  int running = 0;
  if (multi_) curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  checkMultiInfo();
}

void HttpsTask::onSocketEvent(curl_socket_t s, int events) {
  int bits = 0;
  if (events & event_cpp::FdEvent::kReadable) bits |= CURL_CSELECT_IN;
  if (events & event_cpp::FdEvent::kWritable) bits |= CURL_CSELECT_OUT;
  int running = 0;
  if (multi_) curl_multi_socket_action(multi_, s, bits, &running);
  checkMultiInfo();
}

// Only name lookup and connection failures keep their own codes; a timeout, a certificate failure
// or a write error all become kOtaDownError.
int HttpsTask::mapResult(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return kOtaOk;
    case CURLE_COULDNT_RESOLVE_HOST:
      return kOtaDnsError;
    case CURLE_COULDNT_CONNECT:
      return kOtaConnectError;
    default:
      return kOtaDownError;
  }
}

void HttpsTask::checkMultiInfo() {
  if (!multi_) return;
  CURLMsg* msg = nullptr;
  int left = 0;
  while ((msg = curl_multi_info_read(multi_, &left)) != nullptr) {
    if (msg->msg != CURLMSG_DONE) {
      VLOGE("CURLMSG default, code: %d, msg:%d", static_cast<int>(msg->msg), static_cast<int>(msg->data.result));
      if (finishCallback_) finishCallback_(kOtaDownError);
      continue;
    }
    // Copied now because msg points into libcurl's data and does not outlive the removal of the
    // handle in dropTransfer().
    const CURLcode result = msg->data.result;
    // A finished transfer is routine; only a failed one is worth a warning.
    if (result == CURLE_OK) {
      VLOGI("curl result code: %d, msg: %s", static_cast<int>(result), curl_easy_strerror(result));
    } else {
      VLOGW("curl result code: %d, msg: %s", static_cast<int>(result), curl_easy_strerror(result));
    }
    const int code = mapResult(result);
    // Done before the finish callback, so that its user finds the file flushed and closed.
    if (msg->easy_handle == easy_) dropTransfer();
    if (result == CURLE_WRITE_ERROR && retrying_) continue;
    retrying_ = false;
    if (watchdogTimer_) watchdogTimer_->disable();
    if (finishCallback_) finishCallback_(code);
    return;  // the callback may have released the task's user; read nothing more
  }
}

int HttpsTask::progressCallback(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  if (clientp) static_cast<HttpsTask*>(clientp)->onProgress(dltotal, dlnow);
  return 0;
}

// The total is 0 while the size is unknown, so nothing is reported then. The cast rounds down: 999
// of 1000 bytes gives 99. lastPercent_ starts at 255, which no percentage equals, so a first 0 is
// reported too. The user's callback runs inside libcurl here and must not cancel the transfer.
void HttpsTask::onProgress(curl_off_t total, curl_off_t now) {
  if (total <= 0) return;
  if (now > total) now = total;
  const uint8_t percent = static_cast<uint8_t>(static_cast<double>(now) * 100.0 / static_cast<double>(total));
  if (percent == lastPercent_) return;
  VLOGD("curl percentage: %d %%", percent);
  if (progressCallback_) progressCallback_(percent);
  armWatchdog();
  lastPercent_ = percent;
  progressSeen_ = true;
}

void HttpsTask::armWatchdog() {
  if (!watchdogTimer_) return;
  watchdogTimer_->disable();
  watchdogTimer_->initialize({stallSeconds_, 0}, false);
  watchdogTimer_->setCallback([this] { onProgressCheck(); });
  watchdogTimer_->enable();
}

// The first check after a change only clears the flag; the next one finds it clear and retries.
// With a 40 s period a restart thus comes about 80 s after the last new percentage.
void HttpsTask::onProgressCheck() {
  if (!progressSeen_) {
    if (retriesLeft_ <= 0) VLOGW("progress timeout, no retry left");
    retry();
  }
  progressSeen_ = false;
}

// libcurl passes size 1, so the item count equals the byte count. A short count, as on a full
// disk, makes libcurl end the transfer with CURLE_WRITE_ERROR.
size_t HttpsTask::writeData(char* ptr, size_t size, size_t nmemb, void* userdata) {
  return fwrite(ptr, size, nmemb, static_cast<FILE*>(userdata));
}

}  // namespace velk
