// Door locks ("lock"): the speaker and door volume calls, the user-id read (a cloud read of
// "all_uid" makes the lock send its user ids), the log copies of the lock-control and door states,
// unlock verifications raised as events by method, the per-model forms of the reverse-lock and
// square-lock reports, the user-id list uploaded as groups (a reset of every group at once, the
// groups a second later) and the answer to a query of the encryption state. Which models take
// which form is configuration: the model lists below in "accessory_models.conf".
#pragma once

#include <map>

#include "device/z12_device.h"
#include "device/z12_devices/accessory_support.h"

namespace velk {

// Models whose reverse lock is an event (and, through the event, also a property).
constexpr const char* kLockReverseEventModels = "lock_reverse_event";
// Models whose reverse lock is only a property.
constexpr const char* kLockReversePropModels = "lock_reverse_prop";
// Models whose reverse-lock event is mirrored as the property.
constexpr const char* kLockReverseMirrorModels = "lock_reverse_mirror";
// Models whose square lock is also an event.
constexpr const char* kLockSquareEventModels = "lock_square_event";
// Models whose unlock from inside clears "open_door".
constexpr const char* kLockOpenDoorModels = "lock_open_door";

class Z12LockDevice : public Z12Device {
 public:
  static constexpr int kUidDelaySeconds = 1;
  static constexpr int kUidGroupSize = 50;
  static constexpr int kUidGroupSlots = 32;

  Z12LockDevice(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config);

  int onCloudRpc(int from, int id, const std::string& method, const nlohmann::json& params,
                 nlohmann::json& result) override;
  int getProps(int reqId, const std::vector<std::string>& names, nlohmann::json& result, bool refresh) override;

  static int HandleSetSpkVol(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                             Z12LockDevice& device);
  static int HandleSetDoorVol(int from, int id, const nlohmann::json& params, nlohmann::json& result,
                              Z12LockDevice& device);

  // Uploads the log copy of a translated lock-control or door state.
  void mirrorLogProperty(const std::string& name, const Value& value, bool isHeartbeat);

  // The event of an unlock verification code (its high 16 bits name the method); "" for none.
  static const char* VerifyEventName(uint32_t code);
  void uploadVerifyEvent(int64_t code);
  // Groups the user-id list text, uploads the reset of all groups at once and the groups a second
  // later; a newer list before then replaces the pending groups.
  void handleAllUid(const std::string& text);
  // Uploads the groups as "uid_group_N" texts and then their count "uid_group_num", in as many
  // messages as the hub's packet limit needs (a field is never split). A group too long for a
  // packet of its own is logged and left out, and then the count is not sent.
  void uploadAllUid(const std::map<int, nlohmann::json>& groups);
  void uploadResetAllUid();
  // Reads the encryption state and answers cloud request `id` with it when the read completes.
  void handleGetEncryptState(int id);
  void replyEncryptState(int code, int id, int state);

 protected:
  void handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat, bool checkChange,
                             const std::string& devSrc) override;
  void uploadEvent(const std::string& name, const nlohmann::json& args, bool isHeartbeat, bool noDeviceKeys) override;

 private:
  bool modelIn(const char* list);
  static bool FitsHubPacket(const nlohmann::json& message);
  std::shared_ptr<ISender> cloudSender();
  nlohmann::json propsMessage(ISender& sender, const nlohmann::json& params);
  void sendProps(const nlohmann::json& params);

  accessory::OwnedTimer uidTimer_;
  std::map<int, nlohmann::json> pendingGroups_;
};

}  // namespace velk
