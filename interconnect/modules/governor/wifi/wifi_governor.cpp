/*
 * Create, Connect and Disconnect claim on_calling_ under mutex_, ask WifiSysGovernor with that
 * lock released, and leave a watch behind. A state event or the watch's expiry then frees the
 * flag, updates the shared record info_ and goes up through the registered callback with a copy.
 * Destory makes no claim and overrides whatever is in progress. Requests and event handlers call
 * ApplyWatch after letting go of mutex_, because timer_mu_ has to be taken first. A callback must
 * be registered before a request, and Enable must run before events or expiries can arrive.
 */
#include "governor/wifi/wifi_governor.h"

#include <string.h>

#include "base/log/rux_log.h"
#include "governor/wifi/wifi_encrypt.h"

namespace rux {

namespace {

const char* const kWifiGovernorTag = "wifi_governor";
constexpr int kCreateWatchMs = 10000;
constexpr int kWatchMs = 5000;
constexpr uint32_t kSsidHashSeed = 0xc70f6907u;

}  // namespace

WifiGovernor& WifiGovernor::GetInstance() {
  static WifiGovernor instance;
  return instance;
}

WifiGovernor::WifiGovernor() { Init(); }

WifiGovernor::~WifiGovernor() {
  std::lock_guard<std::mutex> lock(timer_mu_);
  if (mWatchTimerPtr) mWatchTimerPtr->SetCallback(nullptr);
}

// The length is mixed into the start value, and words are put together by shifts, so the result is
// the same on either byte order. The bytes are read as unsigned char; a signed char above 0x7f
// would spread its sign into the upper bits. An empty string gives the seed after the final
// mixing.
uint32_t WifiGovernor::Murmur2(const std::string& bytes, uint32_t seed) {
  const uint32_t m = 0x5bd1e995u;
  size_t len = bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  uint32_t h = seed ^ static_cast<uint32_t>(len);
  while (len >= 4) {
    uint32_t k = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24;
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    len -= 4;
  }
  // One to three bytes are left. With 7 input bytes the loop takes 4 and len is 3: bytes 2, 1 and
  // 0 are folded in by falling through, then multiplied once. With nothing left, that multiply is
  // skipped too.
  switch (len) {
    case 3:
      h ^= static_cast<uint32_t>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// The low nibble is 1, the role sits in the bits from 4 up, and the hash or channel from bit 8 up,
// so the top 8 bits of a hash are lost. Role 2 on channel 36 gives 36 << 8 | 2 << 4 | 1 = 9249
// (0x2421). Roles 0 and 4 have no hash part: their ids are fixed at 0x01 and 0x41.
unsigned WifiGovernor::GenPhyBusId(const CreateOption& options) {
  const uint32_t r = static_cast<uint32_t>(options.config.role);
  uint32_t h = 0;
  if (r == 1 || r == 3) h = Murmur2(options.config.ssid, kSsidHashSeed);
  if (r == 2) h = static_cast<uint32_t>(options.config.channel);
  const uint32_t id = (h << 8) | (r << 4) | 1u;
  RUX_LOGD(kWifiGovernorTag, "PhyBusId:%ld", static_cast<long>(id));
  return id;
}

int WifiGovernor::TimeoutCode(int cmd) {
  switch (cmd) {
    case kCmdCreate:
      return 401;
    case kCmdDestroy:
      return 402;
    case kCmdConnect:
      return 403;
    case kCmdDisconnect:
      return 404;
    default:
      return 405;
  }
}

// The state is the index: 2 gives 4 and 6 gives 8. States 7 and 8, which onWifiDirectStateChanged
// also accepts, lie beyond the table and give 11, as does a negative one.
int WifiGovernor::DirectStatus(int state) {
  static const int map[] = {0, 1, 4, 5, 6, 7, 8};
  return state >= 0 && state <= 6 ? map[state] : 11;
}

// Serves both the polled status and the station events, so it also sees values without a case of
// their own: 3 from a failed connect and 255 from an unclear interface status both give 11.
int WifiGovernor::StationStatus(int state) {
  switch (state) {
    case 0:
      return 5;
    case 1:
      return 4;
    case 2:
      return 9;
    case -1:
      return 10;
    default:
      return 11;
  }
}

// Runs from the constructor. The old timer is stopped and detached before it is replaced, and the
// new one starts with no callback: until Enable attaches this object, an expiry goes nowhere.
bool WifiGovernor::Init() {
  enabled_ = false;
  std::lock_guard<std::mutex> tlock(timer_mu_);
  if (mWatchTimerPtr) {
    mWatchTimerPtr->Stop();
    mWatchTimerPtr->SetCallback(nullptr);
  }
  mWatchTimerPtr = std::make_shared<Timer>(nullptr, "WifiWatch");
  // Zero stands for "no watch applied". It can't be mistaken for a real watch, since
  // startWatchTimer raises watch_seq_ before the number is used, so the first watch is 1.
  applied_seq_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  watch_armed_ = false;
  return true;
}

void WifiGovernor::Reset() {
  std::lock_guard<std::mutex> tlock(timer_mu_);
  if (mWatchTimerPtr) mWatchTimerPtr->Stop();
  applied_seq_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  cmd_ = kCmdNone;
  on_calling_ = false;
  link_id_ = 0;
  info_ = WifiLinkInfo();
  watch_armed_ = false;
}

bool WifiGovernor::Enable() {
  RUX_LOGD(kWifiGovernorTag, "wifigovernor enable");
  // The exchange lets one caller through; a repeated Enable returns true without attaching or
  // registering again.
  if (enabled_.exchange(true)) {
    RUX_LOGD(kWifiGovernorTag, "wifi was enabled");
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    if (mWatchTimerPtr) mWatchTimerPtr->SetCallback(this);
  }
  return WifiSysGovernor::GetInstance().RegisterCallback(this);
}

bool WifiGovernor::Disable() {
  enabled_ = false;
  RUX_LOGD(kWifiGovernorTag, "wifigovernor disable");
  {
    // The two locks are taken one after the other, not nested: nesting them in this order would
    // reverse the timer_mu_ before mutex_ rule and could deadlock with ApplyWatch. Disarming first
    // makes an expiry that is already under way return without a report.
    std::lock_guard<std::mutex> lock(mutex_);
    stopWatchTimer();
  }
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    if (mWatchTimerPtr) {
      mWatchTimerPtr->Stop();
      mWatchTimerPtr->SetCallback(nullptr);
    }
    applied_seq_ = 0;
  }
  return WifiSysGovernor::GetInstance().UnregisterCallback();
}

// The pointer is not owned. Methods load it once and may call it well after that, so the object
// has to outlive calls still running when it is unregistered.
bool WifiGovernor::RegisterCallback(IWifiConnectionCallback* cb) {
  callback_ = cb;
  return true;
}

bool WifiGovernor::UnregisterCallback() {
  callback_ = nullptr;
  return true;
}

bool WifiGovernor::IsBusy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return on_calling_;
}

// The number goes up even when cmd and ms are the same as before; that is how ApplyWatch tells a
// new watch from the one the timer already runs for.
void WifiGovernor::startWatchTimer(int ms, int cmd) {
  RUX_LOGD(kWifiGovernorTag, "startWatchTimer, cmd:%d", cmd);
  cmd_ = cmd;
  watch_armed_ = true;
  watch_ms_ = ms;
  watch_seq_++;
}

void WifiGovernor::stopWatchTimer() { watch_armed_ = false; }

// Reads the latest recorded watch instead of taking one from the caller, so when two threads
// arrive in the wrong order the timer still ends up on the newest. If watch 3 is running and
// Destory has recorded watch 4 for 5000 ms, 3 differs from 4 and the timer is stopped and started
// afresh. If an event has ended the watch, the timer is just stopped.
void WifiGovernor::ApplyWatch() {
  std::lock_guard<std::mutex> tlock(timer_mu_);
  bool armed;
  uint64_t seq;
  int ms;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed = watch_armed_;
    seq = watch_seq_;
    ms = watch_ms_;
  }
  if (!mWatchTimerPtr) {
    RUX_LOGE(kWifiGovernorTag, "fail, mWatchTimerPtr nullptr");
    return;
  }
  if (armed && applied_seq_ == seq) return;  // the timer already runs for this watch
  mWatchTimerPtr->Stop();
  applied_seq_ = 0;
  if (armed) {
    mWatchTimerPtr->StartOnce(ms);
    applied_seq_ = seq;
  }
}

WifiLinkInfo WifiGovernor::GetConnectionInfo() {
  WifiLinkConfig config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config = info_.options.config;
  }
  // Asked with mutex_ released, as the query goes out to a helper and would hold up event
  // handling. Roles other than 2 and 3 leave wifi_status as it was.
  const int rc = WifiSysGovernor::GetInstance().GetStatus(config);
  std::lock_guard<std::mutex> lock(mutex_);
  if (config.role == 2) {
    static const int map[] = {1, 2, 3, 7};
    info_.wifi_status = rc >= 0 && rc <= 3 ? map[rc] : 11;
  } else if (config.role == 3) {
    info_.wifi_status = StationStatus(rc);
  }
  return info_;
}

int WifiGovernor::Create(const CreateOption& options) {
  IWifiConnectionCallback* cb = Callback();
  if (cb == nullptr) {
    RUX_LOGE(kWifiGovernorTag, "fail, callback nullptr");
    return -1;
  }
  WifiLinkInfo work;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (on_calling_) {
      RUX_LOGE(kWifiGovernorTag, "fail, wifi link is busy");
      return -2;
    }
    // Claimed under the same lock that tested it, so of two concurrent callers one gets -2.
    on_calling_ = true;
    // State 2 means up. The caller gets the existing record and id, and its new options are not
    // applied. The flag is cleared and the lock released before the callback, so the callback may
    // call back into the governor.
    if (info_.link_state == 2) {
      RUX_LOGW(kWifiGovernorTag, "wifi link already up");
      WifiLinkInfo copy = info_;
      const uint32_t id = link_id_;
      on_calling_ = false;
      lock.unlock();
      cb->onCreate(copy, id);
      return 0;
    }
    // Computed from the caller's options, before genSsid gets to change the SSID, and kept for
    // this link's later callbacks; Connect does not compute a new one.
    link_id_ = GenPhyBusId(options);
    info_.options = options;
    work = info_;
  }
  // The credentials are made on a copy, outside the lock: nothing else writes the options while
  // the busy flag is set.
  WifiEncrypt& enc = WifiEncrypt::GetInstance();
  if (!enc.genWifiPsk(options.compressed, &work)) {
    RUX_LOGE(kWifiGovernorTag, "fail, genWifiPsk");
    std::lock_guard<std::mutex> lock(mutex_);
    on_calling_ = false;
    return -1;
  }
  enc.genSsid(&work);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Just the generated parts are written back; copying all of work would undo whatever an event
    // has changed in the record meanwhile.
    info_.options = work.options;
    info_.random_key = work.random_key;
  }
  WifiSysGovernor& sys = WifiSysGovernor::GetInstance();
  // mutex_ must be free here: for roles 1 and 4 Start calls onWifiDirectStateChanged on this same
  // thread, and that takes mutex_.
  const int r = sys.Start(work.options.config);
  if (r != 0) {
    RUX_LOGE(kWifiGovernorTag, "wifi start failed, ret = %d, stop and retry.", r);
    sys.Stop(work.options.config);
    std::lock_guard<std::mutex> lock(mutex_);
    on_calling_ = false;
    return r;
  }
  RUX_LOGI(kWifiGovernorTag, "wifi start finish");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A request that an event already completed (a group client reports from inside Start, a
    // group may come up before this line) is not watched.
    if (work.options.config.role != 3 && on_calling_) startWatchTimer(kCreateWatchMs, kCmdCreate);
  }
  ApplyWatch();
  return 0;
}

int WifiGovernor::Connect(const CreateOption& options) {
  RUX_LOGD(kWifiGovernorTag, "wifi connect option:%s", ToString(options).c_str());
  IWifiConnectionCallback* cb = Callback();
  if (cb == nullptr) {
    RUX_LOGE(kWifiGovernorTag, "fail, callback nullptr");
    return -1;
  }
  WifiLinkConfig config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on_calling_) {
      RUX_LOGE(kWifiGovernorTag, "fail, wifi link is busy");
      return -2;
    }
    on_calling_ = true;
    config = info_.options.config;
  }
  WifiSysGovernor& sys = WifiSysGovernor::GetInstance();
  // Asked for the recorded configuration, not the new one, because its role picks the helper that
  // answers. For a station, 1 means the association is complete.
  if (sys.GetStatus(config) == 1) {
    RUX_LOGW(kWifiGovernorTag, "wifi station already connected");
    WifiLinkInfo copy;
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      on_calling_ = false;
      copy = info_;
      id = link_id_;
    }
    cb->onConnect(copy, id);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the request goes out, since an event may arrive before Connect returns and its
    // callback copies info_.
    info_.options = options;
  }
  const int r = sys.Connect(options.config);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (r != 0) {
      RUX_LOGE(kWifiGovernorTag, "wifi connect failed, ret:%d", r);
      on_calling_ = false;
      EndFailedJoin();
      return r;
    }
    if (on_calling_) startWatchTimer(kWatchMs, kCmdConnect);
  }
  ApplyWatch();
  return 0;
}

// link_id serves the log line alone; the request goes to the station helper whatever its value.
int WifiGovernor::Disconnect(int link_id) {
  RUX_LOGD(kWifiGovernorTag, "wifi disconnect link_id:%d", link_id);
  if (Callback() == nullptr) {
    RUX_LOGE(kWifiGovernorTag, "fail, callback nullptr");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on_calling_) {
      RUX_LOGE(kWifiGovernorTag, "fail, wifi link is busy");
      return -2;
    }
    on_calling_ = true;
  }
  const int r = WifiSysGovernor::GetInstance().Disconnect();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (r != 0) {
      RUX_LOGE(kWifiGovernorTag, "wifi disconnect failed, ret:%d", r);
      on_calling_ = false;
      return r;
    }
    if (on_calling_) startWatchTimer(kWatchMs, kCmdDisconnect);
  }
  ApplyWatch();
  return 0;
}

int WifiGovernor::Destory() {
  if (Callback() == nullptr) {
    RUX_LOGE(kWifiGovernorTag, "fail, callback nullptr");
    return -1;
  }
  WifiLinkConfig config;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // No busy test: a request in progress loses its claim and its watch is replaced by this one.
    // Link state 1 means down, so a later Create builds a new link even if the stop below fails.
    config = info_.options.config;
    // Armed before the stop, so a removal event that comes at once ends the watch.
    on_calling_ = false;
    info_.link_state = 1;
    startWatchTimer(kWatchMs, kCmdDestroy);
    seq = watch_seq_;
  }
  ApplyWatch();
  const int r = WifiSysGovernor::GetInstance().Stop(config);
  if (r != 0) {
    RUX_LOGE(kWifiGovernorTag, "fail: WifiSysGovernor stop, ret = %d", r);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Ends the watch only if it is still the one recorded above. If that was number 7 and a new
      // request has recorded 8 meanwhile, 8 stays armed.
      if (watch_seq_ == seq) stopWatchTimer();
    }
    ApplyWatch();
    return -1;
  }
  RUX_LOGI(kWifiGovernorTag, "wifi destory()");
  return 0;
}

void WifiGovernor::EndFailedJoin() {
  // A group client's link is "up" from its creation on, before any join; a join that was refused
  // or never completed takes it down again, so the next Create makes a fresh link rather than
  // answering with this one's stale record.
  const int role = info_.options.config.role;
  if (role == 1 || role == 4) info_.link_state = 1;
}

// The state kept in the record is the mapped status, not the system's code: direct state 2 is
// stored as 4. Clearing the flag here means that an accepted event ends the current request,
// whichever request that is.
void WifiGovernor::Update(const WifiSysInfo& s, int status) {
  info_.wifisys_info = s;
  info_.wifisys_info.state = status;
  on_calling_ = false;
}

bool WifiGovernor::onWifiDirectStateChanged(const WifiSysInfo& s) {
  RUX_LOGD(kWifiGovernorTag, "onWifiDirectStateChanged, info:%s", ToString(s).c_str());
  if (s.state < 1 || s.state > 8) {
    if (s.state == 0) {
      RUX_LOGE(kWifiGovernorTag, "fail, invalid wifi state");
    } else {
      RUX_LOGE(kWifiGovernorTag, "fail, invalid wifi state %d", s.state);
    }
    return true;
  }
  WifiLinkInfo copy;
  uint32_t id;
  bool save_key = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopWatchTimer();
    // State 1 brings the link up and 4 to 8 take it down. States 2 and 3, a peer coming or going,
    // leave link_state alone.
    if (s.state == 1) {
      info_.link_state = 2;
      save_key = s.role != 3 && !info_.options.compressed;
    } else if (s.state >= 4) {
      info_.link_state = 1;
    }
    Update(s, DirectStatus(s.state));
    copy = info_;
    id = link_id_;
  }
  ApplyWatch();
  if (save_key) {
    RUX_LOGD(kWifiGovernorTag, "saveEncryptInitKey");
    // The key is derived on the copy without the lock, and before the callback, so onCreate
    // already receives it. Just init_key is written back, which keeps other changes made
    // meanwhile.
    if (WifiEncrypt::GetInstance().saveEncryptInitKey(&copy)) {
      std::lock_guard<std::mutex> lock(mutex_);
      info_.init_key = copy.init_key;
    }
  }
  IWifiConnectionCallback* cb = Callback();
  if (cb == nullptr) return true;
  // Indexed by state; the first three entries are fillers, as states 1 and 2 carry no reason.
  // State 7 gives 106 and state 8 gives -5.
  static const int reasons[] = {0, 0, 0, kReasonDisconnected, kReasonDestroyed, kReasonSysState5,
                                kReasonSysState6, kReasonPskIncorrect, kReasonSysState8};
  switch (s.state) {
    case 1:
      cb->onCreate(copy, id);
      break;
    case 2:
      cb->onConnect(copy, id);
      break;
    case 3:
      cb->onDisconnect(ConnectionReason(reasons[3]), id);
      break;
    case 4:
      cb->onDestory(ConnectionReason(reasons[4]), id);
      break;
    default:
      cb->onExcepted(ConnectionReason(reasons[s.state]), id);
      break;
  }
  return true;
}

bool WifiGovernor::onWifiStationStateChanged(const WifiSysInfo& s) {
  RUX_LOGD(kWifiGovernorTag, "onWifiStationStateChanged, info:%s", ToString(s).c_str());
  if (s.state != 0 && s.state != 1 && s.state != 3) {
    RUX_LOGE(kWifiGovernorTag, "fail, invalid wifi state %d", s.state);
    return true;
  }
  WifiLinkInfo copy;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopWatchTimer();
    // States 0 and 3 both take the link down and are reported upward with the same reason; the
    // record tells them apart, with status 5 for 0 and 11 for 3.
    info_.link_state = s.state == 1 ? 2 : 1;
    Update(s, StationStatus(s.state));
    copy = info_;
    id = link_id_;
  }
  ApplyWatch();
  IWifiConnectionCallback* cb = Callback();
  if (cb == nullptr) return true;
  if (s.state == 1) {
    cb->onConnect(copy, id);
  } else {
    cb->onDisconnect(ConnectionReason(kReasonDisconnected), id);
  }
  return true;
}

void WifiGovernor::OnTimer(const std::string&) {
  // Every event stops the watch, so an expiry means the watched request got no answer.
  int code;
  uint32_t id;
  bool joinTimedOut;
  WifiLinkConfig join;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string text = " cmd:" + std::to_string(cmd_) + ", on_calling:" + (on_calling_ ? "1" : "0") +
                             ", link_id:" + std::to_string(link_id_) + ", info:{" + ToString(info_) + "}";
    RUX_LOGD(kWifiGovernorTag, "time tick, link_info:%s", text.c_str());
    // An event won the race and has already answered the request, so reporting a time-out as well
    // would answer it twice.
    if (!watch_armed_) return;
    // The spent one-shot stays started until the next ApplyWatch stops it.
    stopWatchTimer();
    on_calling_ = false;
    joinTimedOut = cmd_ == kCmdConnect;
    if (joinTimedOut) {
      // Copied under the lock: once the flag is clear, another request may replace the options
      // before the join is cancelled.
      join = info_.options.config;
      EndFailedJoin();
    }
    code = TimeoutCode(cmd_);
    id = link_id_;
  }
  // wpa_supplicant would go on with the join and could complete it with nobody waiting: it is
  // cancelled before the time-out is reported, outside the link's lock.
  if (joinTimedOut) WifiSysGovernor::GetInstance().CancelJoin(join);
  IWifiConnectionCallback* cb = Callback();
  if (cb == nullptr) {
    RUX_LOGE(kWifiGovernorTag, "fail, handleApiTimer null cb");
    return;
  }
  cb->onTimeout(ConnectionReason(code), id);
}

}  // namespace rux
