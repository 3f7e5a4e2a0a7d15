/*
 * Takes a client object through binding, notifications and release, and turns dotted versions into
 * comparable integers. Init registers the object with the runtime service, which notifies it under
 * its status lock; each notification is only posted as a task, so user callbacks run without that
 * lock. Destroy and Detach unbind before they remove tasks, since a later notification would queue
 * a new one.
 */
#include "rux_binder_base.h"

#include <cstdio>
#include <cstdlib>

#include "base/log/rux_log.h"
#include "rux_message_handler.h"

namespace rux {

namespace {
const char* const kBinderTag = "RUXBinderBase";
const char* const kImplTag = "RUXImpl";
}  // namespace

RUXBinderBase::RUXBinderBase(RUXProcessCallback* process_callback)
    : base::threading::TaskThread("RUXBinderBase"), process_callback_(process_callback) {}

RUXBinderBase::~RUXBinderBase() { Detach(); }

// The exchange lets a derived destructor and the base one both call this: only the first finds the
// flag set and unbinds.
void RUXBinderBase::Detach() {
  // A client freed while still bound must not hear from the runtime service any more.
  if (inited_.exchange(false)) RuntimeService::GetInstance()->Unbind(this);
  RemoveTask(std::string());
}

void RUXBinderBase::Init() {
  RUX_LOGI(kBinderTag, "Init");
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (inited_) {
    RUX_LOGE(kBinderTag, "already Init, return");
    return;
  }
  // Set before Bind, which notifies at once when the link is already up; the task posted then may
  // check IsInited.
  inited_ = true;
  RuntimeService::GetInstance()->Bind(this);
}

void RUXBinderBase::Destroy() {
  RUX_LOGI(kBinderTag, "Destroy");
  std::lock_guard<std::mutex> lock(init_mutex_);
  DoDestroy();
  RuntimeService::GetInstance()->Unbind(this);
  RemoveTask(std::string());
  if (!inited_) {
    RUX_LOGE(kBinderTag, "already Destroy, return");
  } else {
    inited_ = false;
  }
}

void RUXBinderBase::OnRuntimeConnected() {
  RUX_LOGI(kBinderTag, "OnRuntimeConnected");
  PostTask([this] {
    OnBinderConnected();
    if (process_callback_) process_callback_->OnProcessConnected();
  });
}

void RUXBinderBase::OnRuntimeDisconnected() {
  RUX_LOGI(kBinderTag, "OnRuntimeDisconnected");
  PostTask([this] {
    if (process_callback_) process_callback_->OnProcessDisconnected();
  });
}

void RUXBinderBase::OnRuntimeError() {
  PostTask([this] {
    if (process_callback_) process_callback_->OnProcessConnectionError();
  });
}

RUXImpl::RUXImpl(const std::string& client_id, RUXProcessCallback* process_callback)
    : RUXBinderBase(process_callback), client_id_(client_id) {
  RUX_LOGI(kImplTag, "RUXImpl Create, client_id = %s", client_id_.c_str());
  message_handler_ = RUXMessageHandler::GetInstance();
}

int RUXImpl::GetRuntimeApiLevel() {
  if (!IsInited()) return -1;
  int level = runtime_api_level_;
  if (level >= 0) return level;
  level = message_handler_->GetRuntimeApiLevel();
  // A negative answer is stored too, but fails the test above, so the next call asks again.
  runtime_api_level_ = level;
  return level;
}

int RUXVersionToInt(const char* version) {
  long parts[3] = {0, 0, 0};
  const char* p = version ? version : "";
  // Parsing stops at the first character that fits no number or dot: "3.4-beta" gives 3, 4, 0 and
  // so 3004000. Null or empty text gives 0.
  for (int i = 0; i < 3 && *p != '\0'; ++i) {
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p) break;
    parts[i] = v;
    p = end;
    if (*p != '.') break;
    ++p;
  }
  // The limit keeps each group at three digits, so groups cannot overlap and nine digits fit both
  // the buffer and a 32-bit int.
  for (long v : parts) {
    if (v < 0 || v > 999) {
      RUX_LOGE(kImplTag, "version part out of range: %s", version ? version : "");
      return -1;
    }
  }
  char text[16];
  snprintf(text, sizeof(text), "%03ld%03ld%03ld", parts[0], parts[1], parts[2]);
  RUX_LOGI(kImplTag, "version_string=%s", text);
  // Base 10 is explicit because the text may start with zeros, which base 0 would read as octal.
  int value = static_cast<int>(strtol(text, nullptr, 10));
  RUX_LOGI(kImplTag, "version_int = %d", value);
  return value;
}

}  // namespace rux
