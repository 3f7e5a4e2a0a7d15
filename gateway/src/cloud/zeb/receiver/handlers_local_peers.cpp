// Messages of the local programs and the cloud client: status notices, the time, the peers'
// registrations and device-list requests, the store flush, and long payloads that the cloud
// sends in numbered frames.
#include <string>
#include <vector>

#include "cloud/zeb/local/ilocal_modules.h"
#include "cloud/zeb/receiver/handlers.h"
#include "cloud/zeb/receiver/json_number.h"
#include "cloud/zeb/receiver/receiver.h"
#include "components/base/clock.h"
#include "components/base/json_text.h"
#include "components/base/logger.h"
#include "contracts/config_read.h"
#include "contracts/hub_ids.h"
#include "contracts/isender.h"
#include "contracts/result_code.h"
#include "device/device_manager.h"

namespace velk {

using json = nlohmann::json;

namespace {

// Loss notices closer together than this change the cloud state once.
constexpr int64_t kCloudLossDebounceSeconds = 61;
// Counted from the first frame of a token; later frames do not extend it. The timer takes it in
// seconds, and StoreFrame multiplies it by 1000 to compare with the monotonic clock.
constexpr int kFrameExpirySeconds = 10;
// Checked on the joined text before it is parsed, so the depth of the parse is bounded.
constexpr size_t kMaxFramePayloadNesting = 32;
constexpr const char* kJoinUnavailable = "join and coordinator commands are not available";

void RespondToPeer(Receiver& r, int id, int code) {
  if (auto sender = r.sender()) sender->sendResponse(-1, id, code);
}

// The flag is updated even when there is no device manager yet; only the notice to the manager is
// skipped.
void SetCloudState(Receiver& r, bool connected) {
  r.cloudConnected = connected;
  std::shared_ptr<DeviceManager> manager = r.deviceManager();
  if (!manager) return;
  if (connected) {
    manager->onCloudConnected();
  } else {
    manager->onCloudDisconnected();
  }
}

// With the last accepted loss at 1000, a notice at 1060 is 60 seconds later and is dropped, while
// one at 1061 passes. Dropped notices leave lastCloudLossTime alone, so a steady stream still gets
// through once per window. The time is wall time, which can be set back: a negative difference
// counts as a new loss, otherwise notices would stay blocked until the clock caught up.
void CloudLoss(Receiver& r) {
  const int64_t now = Clock::get().wallTime().tv_sec;
  const int64_t since = now - r.lastCloudLossTime;
  if (since >= 0 && since < kCloudLossDebounceSeconds) return;
  r.lastCloudLossTime = now;
  SetCloudState(r, false);
}

void CloudConnected(Receiver& r) {
  SetCloudState(r, true);
  if (auto dfu = r.systemDfu()) dfu->onCloudConnected();
}

void StartJoinFromIndicator(Receiver& r) {
  // The join commands are asked for only when a device manager exists; without either one the
  // request is logged and dropped.
  auto commands = r.deviceManager() ? r.joinCommands() : nullptr;
  if (!commands) {
    VLOGW("%s", kJoinUnavailable);
    return;
  }
  commands->startDeviceJoin(60, 0, 0, "", "", "");
}

void CleanDevices(Receiver& r) {
  auto commands = r.deviceManager() ? r.joinCommands() : nullptr;
  if (!commands) {
    VLOGW("%s", kJoinUnavailable);
    return;
  }
  commands->cleanDeviceList();
}

struct StatusRow {
  const char* status;
  void (*action)(Receiver&);
};
// Several statuses may share an action: the three kinds of loss all reach CloudLoss and share its
// one debounce time. The entry with an empty action has the same effect as a status that is not
// listed.
const StatusRow kStatusTable[] = {
    {"cloud_connected", CloudConnected},
    {"cloud_retry", CloudLoss},
    {"cloud_trying", CloudLoss},
    {"internet_failed", CloudLoss},
    {"start_dev_join", StartJoinFromIndicator},
    {"clean_dev", CleanDevices},
    {"wifi_ap_mode", [](Receiver&) {}},
};

void HandleLocalStatus(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    auto params = msg.find("params");
    const std::string status = params == msg.end() ? std::string() : params->get<std::string>();
    // Only a change of status acts. The sequence cloud_retry, cloud_retry, cloud_trying calls
    // CloudLoss twice, and the debounce there then thins the second call. The status is stored
    // before its action runs, so a repeat is ignored even if the action threw.
    if (status == r.lastLocalStatus) return;
    r.lastLocalStatus = status;
    for (const StatusRow& row : kStatusTable) {
      if (status == row.status) row.action(r);
    }
  });
}

void HandleLocalTime(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    // A missing params or a value that is not a usable number throws here, before the device
    // manager hears of a new time.
    const int64_t seconds = JsonToInt64(msg.at("params"));
    if (auto manager = r.deviceManager()) manager->onTimeUpdated(seconds);
  });
}

// Gives JSON null when the message has no params, so callers can pass the result on without a
// check of their own.
json Params(const json& msg) {
  auto it = msg.find("params");
  return it == msg.end() ? json() : *it;
}

// Serves three registration methods. Only the id, the sender's address and the params are passed
// on, so what is being registered has to be told from the params, not from the method name.
void HandleLocalRegDev(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    if (auto local = r.localMsg()) {
      local->registerDevice(Receiver::getMsgId(msg), Receiver::getLocalAddress(msg), Params(msg));
    }
  });
}

void HandleLocalUnRegDev(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    if (auto local = r.localMsg()) {
      local->unregisterDevice(Receiver::getMsgId(msg), Receiver::getLocalAddress(msg), Params(msg));
    }
  });
}

void HandleLocalGetDevList(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    if (auto local = r.localMsg()) local->getDeviceList(Receiver::getMsgId(msg), Receiver::getLocalAddress(msg));
  });
}

// Has two forms. With did and zb_ver it raises the save priority of that one device; with anything
// else it syncs the whole database. Both forms then answer with the storage directory, so the peer
// learns where the stored data lies.
void HandleLocalSyncProp(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    const int from = Receiver::getLocalAddress(msg);
    std::shared_ptr<DeviceManager> manager = r.deviceManager();
    if (!manager) return;
    const json params = Params(msg);
    if (params.is_object() && params.contains("did") && params.contains("zb_ver")) {
      std::string did = params.at("did").get<std::string>();
      // For "3.0" the did in the message is the cloud's and is translated to the manager's own
      // before the lookup. Any other zb_ver, also one that is not a string, uses the did as it
      // came.
      if (params.at("zb_ver").is_string() && params.at("zb_ver").get<std::string>() == "3.0") {
        did = manager->getDidByCloudDid(did);
      }
      if (auto device = manager->getDevice(did)) {
        VLOGD("set device :%s priority to medium!", params.at("did").get<std::string>().c_str());
        device->setSavePriority(1);
      }
    } else {
      std::shared_ptr<DatabaseAccessInterface> db = manager->getDatabase();
      if (!db) {
        VLOGW("database pointer is invalid");
        return;
      }
      db->sync();
    }
    std::shared_ptr<iConfigRead> config = r.config();
    // Without a configuration the directory is an empty string, and the code is still 0.
    json answer = {{"id", id}, {"code", 0}, {"result", {{"dir", config ? config->getStorageDir() : ""}}}};
    std::shared_ptr<ISender> sender = r.sender();
    if (!sender) return;
    // An address of -1 means that the message carried no local sender. Any other address is
    // written to "_to" so that the answer goes back to that program.
    if (from != -1) {
      answer["_to"] = from;
      sender->send(answer, true);
    } else {
      sender->send(answer, false);
    }
  });
}

// The bridge asks whether an arming mode may be entered: every security device of its list ready.
void HandleGetHomekitSetAlarm(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    const int from = Receiver::getLocalAddress(msg);
    const json params = Params(msg);
    int mode = 0;
    // No params at all means mode 0, but params without a "mode" number throw and no answer is
    // sent.
    if (!params.is_null()) mode = params.at("mode").get<int>();
    // Stays true when there is no device manager or no arming lists; otherwise any nonzero result
    // from the lists counts as ready.
    bool state = true;
    std::shared_ptr<DeviceManager> manager = r.deviceManager();
    if (manager && manager->getArmingLists()) state = manager->getArmingLists()->getArmingModeState(mode) != 0;
    json answer = {{"id", id}, {"result", {{"state", state}, {"target_mode", mode}}}};
    if (from != -1) answer["_to"] = from;
    if (std::shared_ptr<ISender> sender = r.sender()) sender->send(answer, false);
  });
}

// The cloud's arming lists: only the string elements of "home", "away" and "sleep" count.
void HandleArmingDeviceList(Receiver& r, const json& payload, int id) {
  GuardHandler("Exception:", [&] {
    // The index order matches keys and the argument order of handleSecurityDevices below, so the
    // three must change together. A key that is missing or not an array leaves its list empty, and
    // the empty list is still passed on.
    std::vector<std::string> lists[3];
    const char* keys[] = {"home", "away", "sleep"};
    for (int i = 0; i < 3; ++i) {
      auto it = payload.find(keys[i]);
      if (it == payload.end() || !it->is_array()) continue;
      for (const json& e : *it) {
        if (e.is_string()) lists[i].push_back(e.get<std::string>());
      }
    }
    // The answer confirms that the lists were received. It goes out before they are applied, and
    // also when there is no manager to apply them.
    RespondToPeer(r, id, kOk);
    std::shared_ptr<DeviceManager> manager = r.deviceManager();
    if (manager && manager->getArmingLists()) {
      manager->getArmingLists()->handleSecurityDevices(lists[0], lists[1], lists[2], true);
    }
  });
}

// Appends a frame to its token's text and returns the whole text; a new token starts an entry,
// returns "" and is dropped unless its payload completes within the expiry.
std::string StoreFrame(Receiver& r, int64_t token, const std::string& data) {
  // Monotonic time keeps a change of the wall clock from expiring or prolonging an entry. For an
  // entry started at 5000 ms, a frame at 14999 is still joined, while one at 15000 finds the entry
  // erased and starts a new one.
  const int64_t now = Clock::get().monotonicMs();
  auto it = r.frames.find(token);
  // The expiry is also checked here, on the clock, so a late frame never joins a stale text even
  // before the timer has run.
  if (it != r.frames.end() && now - it->second.startedMs >= kFrameExpirySeconds * 1000LL) {
    VLOGW("recv data_token: %lld timeout, will delete it!", static_cast<long long>(token));
    r.frames.erase(it);
    it = r.frames.end();
  }
  if (it == r.frames.end()) {
    VLOGD("new data_did fram: %lld, if trasmit was not complete in 10s, it will be deleted.",
          static_cast<long long>(token));
    r.frames[token] = Receiver::FrameText{data, now};
    // The timer holds only a weak pointer, so a pending expiry does not keep the receiver alive.
    std::weak_ptr<Receiver> weak = r.shared_from_this();
    r.runAfter(kFrameExpirySeconds, [weak, token, now] {
      auto self = weak.lock();
      if (!self) return;
      auto entry = self->frames.find(token);
      // The token may have been finished and used again before this timer fires. If the first
      // entry started at 5000 and a new one at 8000, the timer of the first fires at about 15000,
      // sees 8000 and leaves the new entry to its own timer.
      if (entry == self->frames.end() || entry->second.startedMs != now) return;
      VLOGW("recv data_token: %lld timeout, will delete it!", static_cast<long long>(token));
      self->frames.erase(entry);
    });
    // The data is already stored. The empty string tells the caller that this frame opened the
    // entry, which HandleSendDataFrame needs to recognise an end whose start is gone.
    return "";
  }
  // Text is joined in order of arrival; the frame number is not looked at here, so the sender has
  // to send the frames in order.
  it->second.text += data;
  return it->second.text;
}

void RunFrameAction(Receiver& r, const std::string& type, const std::string& payload, int id) {
  GuardHandler("Exception: ", [&] {
    Receiver::FrameAction action = r.frameAction(type);
    // A type with no registered action ends here without an answer. For known types the answer is
    // left to the action, which gets the request id.
    if (!action) return;
    if (JsonNestingDepth(payload.data(), payload.size()) > kMaxFramePayloadNesting) {
      throw std::runtime_error("payload nested too deep");
    }
    action(json::parse(payload), id);
  });
}

// Frames are numbered from 0 to total - 1. With total 3, frame 0 opens the entry and is answered
// kOk, frame 1 is appended and answered kOk, and frame 2 completes the text and runs the action
// for the type. Missing or mistyped fields throw before anything is stored.
void HandleSendDataFrame(Receiver& r, const json& msg) {
  GuardHandler("Exception : ", [&] {
    const int id = Receiver::getMsgId(msg);
    auto params = msg.find("params");
    if (params == msg.end()) return;
    const int64_t token = JsonToInt64(params->at("data_tkn"));
    const int64_t cur = JsonToInt64(params->at("cur"));
    const int64_t total = JsonToInt64(params->at("total"));
    const std::string type = params->at("type").get<std::string>();
    const std::string data = params->at("data").get<std::string>();
    GuardHandler("Exeption: ", [&] {
      const int64_t last = total - 1;
      // A payload that fits in one frame skips the store, so its token is not used and no timer is
      // started.
      if (cur == 0 && last == 0) {
        RunFrameAction(r, type, data, id);
        return;
      }
      // Reached when total is 0 or less.
      if (cur == 0 && last < 0) {
        VLOGW("current_id > last_id, error!");
        RespondToPeer(r, id, kFail);
        return;
      }
      if (cur == 0) {
        StoreFrame(r, token, data);
        RespondToPeer(r, id, kOk);
        return;
      }
      if (cur < 0) throw std::out_of_range("negative frame number");
      const std::string payload = StoreFrame(r, token, data);
      if (cur == last) {
        if (payload.empty()) {
          // The payload's start has expired: its end alone is not processed.
          RespondToPeer(r, id, kOk);
          return;
        }
        // payload is a copy, so the entry can go before the action runs. The timer still pending
        // for this token then finds no entry, or one with another start time, and does nothing.
        r.frames.erase(token);
        VLOGD("got last pack, then will delete it, data_tkn:%lld...", static_cast<long long>(token));
        RunFrameAction(r, type, payload, id);
        return;
      }
      // A number beyond the last frame is answered kFail, a middle one kOk.
      RespondToPeer(r, id, cur > last ? kFail : kOk);
    });
  });
}

// Serves both the set and the get type. The join commands receive the id along with the payload,
// since nothing is answered from here.
void PreventDeletionAction(Receiver& r, bool set, const json& payload, int id) {
  auto commands = r.deviceManager() ? r.joinCommands() : nullptr;
  if (!commands) {
    VLOGW("%s", kJoinUnavailable);
    return;
  }
  if (set) {
    commands->setSubdevPreventAccidentalDeletion(payload, id);
  } else {
    commands->getSubdevPreventAccidentalDeletion(payload, id);
  }
}

}  // namespace

void RegisterLocalPeerHandlers(Receiver& receiver) {
  // The handlers and frame actions below all capture this plain pointer and must not run once the
  // receiver is gone.
  Receiver* r = &receiver;
  struct Row {
    const char* method;
    void (*handler)(Receiver&, const json&);
  };
  static const Row kRows[] = {
      {"local.status", HandleLocalStatus},
      {"local.time", HandleLocalTime},
      {"local.reg_dev", HandleLocalRegDev},
      {"local.reg_pid", HandleLocalRegDev},
      {"local.subscribe_all_dev", HandleLocalRegDev},
      {"local.unreg_dev", HandleLocalUnRegDev},
      {"local.unreg_pid", HandleLocalUnRegDev},
      {"local.unsubscribe_all_dev", HandleLocalUnRegDev},
      {"local.get_dev_list", HandleLocalGetDevList},
      {"local.sync_properties", HandleLocalSyncProp},
      {"send_data_frame", HandleSendDataFrame},
      {"get_homekit_set_alarm", HandleGetHomekitSetAlarm},
  };
  for (const Row& row : kRows) {
    auto handler = row.handler;
    receiver.methods().setHandler(row.method, [r, handler](const json& msg) { handler(*r, msg); });
  }
  // Frame actions are looked up by the "type" field of send_data_frame, not by method name, and
  // get the payload already joined and parsed.
  receiver.setFrameAction("set_subdev_prevent_accidental_del",
                          [r](const json& payload, int id) { PreventDeletionAction(*r, true, payload, id); });
  receiver.setFrameAction("get_subdev_prevent_accidental_del",
                          [r](const json& payload, int id) { PreventDeletionAction(*r, false, payload, id); });
  receiver.setFrameAction("arming_devlist", [r](const json& payload, int id) { HandleArmingDeviceList(*r, payload, id); });
  receiver.setFrameAction("other_type", [](const json&, int) { VLOGW("!!! Undo !!!"); });
}

}  // namespace velk
