// Invitations: asks a nearby device to connect to this one for a set of apps. A BLE invitation
// advertises a short connection-info text naming the invited device; a letter invitation (soft AP,
// connect type 2, or CoAP, connect type 32) writes a Base64 invitation letter for the app client to
// hand over; on the invited side an invitation advert for this device becomes a letter with the
// soft-AP password derived from the advertised random key and the invitation key.
//
// The 200 ms tick on the runtime timer times invitations out; an expired invitation is always
// stopped, and the callback told when one is set. The invitation key is a provisioned setting (the
// Wi-Fi key file), never built in: without it no invitation password is derived. Neither the
// password, the letter nor anything derived from the key is logged.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/timer/timer.h"
#include "governor/igovernor.h"

namespace InvitationProto {
class InviteLetter;
}

namespace rux {

class Endpoint;
class ZebConnectAdvData;

// Result codes.
enum InviteResult : int {
  kInviteStarted = 16,
  kInviteStopped = 17,
  kInviteInvalid = -134,
  kInviteTimeout = -135,
  kInviteNotFound = -136,
  kInviteBusy = -137,
  kInviteNotInviting = -138,
};

struct InviteContext {
  enum Kind : int { kNone = 0, kLetter = 1, kBle = 2 };
  InviteContext();
  uint32_t id;
  int kind = kNone;
  int64_t startTime;
  int64_t timeout = 0;
  std::vector<uint32_t> appIds;
  std::vector<std::string> appNames;  // parallel to appIds; may be shorter
  int channel = 0;
  uint8_t randomKey = 0;
  std::string mac;
  std::string pwd;  // never logged
  std::string ssid;
  uint32_t coapPort = 0;
  uint32_t invite_type = 0;
  uint32_t connect_type = 0;  // 2 soft AP, 32 CoAP
  uint32_t disc_type = 0;
  std::shared_ptr<Endpoint> endpoint;
  int result = 0;
  std::string letter;  // Base64 of the serialised letter; never logged
};

struct InviteClient {
  int state = 1;  // 1 inviting
  std::shared_ptr<InviteContext> context;
};

class InviteManagerCallback {
 public:
  virtual ~InviteManagerCallback() = default;
  virtual void OnInviteTimeout(int code, std::shared_ptr<InviteContext> context) = 0;
  virtual void OnInvitationReceived(int code, std::shared_ptr<InviteContext> context) = 0;
};

// What the manager needs of the rest of the runtime; the runtime's defaults use the device
// identity, the stored endpoints and the advertising side; tests put their own.
struct InviteEnvironment {
  std::function<std::string()> shortIdHash;
  std::function<std::string()> deviceName;
  std::function<uint32_t()> deviceType;
  std::function<void(uint8_t* buffer, size_t length)> localBtAddress;  // 8-byte buffer, 6 used
  // The BLE connection-info advert: started (a code of 0 or above) or refused (negative).
  std::function<int(const std::vector<uint32_t>& apps, const std::string& data, uint32_t timeout_ms)> startBleAdvert;
  std::function<void()> stopBleAdvert;
  // True when the peer of this id hash is a stored one.
  std::function<bool(const std::string& id_hash)> peerKnown;
};

class InviteManager : public ITimerCallback, public IDiscoveryCallback {
 public:
  static InviteManager& GetInstance();
  void Init();
  void DeInit();
  int InviteConnection(std::shared_ptr<InviteContext> context);
  int AbortInvitation(std::shared_ptr<InviteContext> context);
  int NotifyInvited(std::shared_ptr<InviteContext> context);
  void OnTimer(const std::string& name) override;

  void OnDiscoveryResult(std::vector<uint32_t>, int, int) override {}
  void OnEndpointFound(std::shared_ptr<Endpoint>, AdvDataPtr) override {}
  void OnEndpointLost(std::shared_ptr<Endpoint>, std::vector<uint32_t>) override {}
  void OnInvitationFound(std::shared_ptr<Endpoint> peer, AdvDataPtr adv) override;

  void SetEnvironment(InviteEnvironment env);
  // The invitation key (16 characters); the provisioned one until replaced.
  void SetInviteKey(const std::string& key);
  // Tests: back to no invitation and no invited state.
  void Reset();

  // Reads a Base64 invitation letter (standard alphabet, "=" padding) as a receiver does; false
  // for anything that is not one.
  static bool DecodeLetter(const std::string& text, InvitationProto::InviteLetter* letter);
  // The soft-AP password of an invitation with this random key; empty without a 16-character key.
  static std::string DerivePassword(const std::string& key, uint8_t random_key);

  InviteManagerCallback* inviteCallback = nullptr;  // set by the app client; not owned

  static constexpr int kTickMs = 200;
  static constexpr int64_t kInvitedTimeoutMs = 10000;

 private:
  InviteManager();
  int StartInvite(const std::shared_ptr<InviteContext>& context);
  int StartInviteByBle(const std::shared_ptr<InviteContext>& context);
  int StartLetter(const std::shared_ptr<InviteContext>& context, const char* what);
  int StopInvite(const std::shared_ptr<InviteContext>& context);
  void RmvInvitingClient(const std::shared_ptr<InviteContext>& context);
  void HandleInvitationFound(const std::shared_ptr<Endpoint>& peer, const AdvDataPtr& adv);
  bool GenerateConnectInfo(const AdvDataPtr& adv, const std::shared_ptr<InviteContext>& context);
  static bool Expired(const InviteContext& context, int64_t now);
  InviteEnvironment Env();

  std::mutex api_mutex_;   // InviteConnection, AbortInvitation, NotifyInvited and the timer's stops
  std::mutex list_mutex_;  // the list, the state bits, the last invited context; taken after api_mutex_
  std::vector<std::shared_ptr<InviteClient>> invitingClientList_;
  uint32_t state_ = 0;  // bit 0 inviting, bit 1 invited
  std::shared_ptr<InviteContext> lastInvited_;
  std::mutex env_mutex_;
  InviteEnvironment env_;
  std::string invite_key_;
  Timer timer_;
  void ArmTickLocked();
};

}  // namespace rux
