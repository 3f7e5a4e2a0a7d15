// The common base of every app-layer object: the local app client and server of a registered app
// and, through the task runner, the remote app server and client that stand for one peer. It holds
// the app's identity and requests, its callback, the peer endpoint the object stands for and the
// four connection settings it offers to the peer (supported and current, and a pair for
// BASIC-level connections), and keeps the peer's stored endpoint record in step with the live one.
//
// No lock of its own: settings are built on the thread that handles the app's request and replaced
// whole; updateEndPoint and storeEndPoint run on the remote object's task thread.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/connset/app_setting.h"

namespace rux {

class Endpoint;
class IAppManagerCallback;

class AppBase {
 public:
  // States a remote object's connection last entered. Prefixed: every runtime object derives from
  // this class, and bare names such as kConnected would hide the report codes of derived classes.
  enum ConnStatus : int32_t {
    kConnStatusDisconnected = 0,
    kConnStatusInitiated = 3,
    kConnStatusLocalAccepted = 4,
    kConnStatusRemoteAccepted = 5,
    kConnStatusBothAccepted = 6,
    kConnStatusConnected = 8,
  };

  AppBase() = default;
  virtual ~AppBase() = default;
  AppBase(const AppBase&) = delete;
  AppBase& operator=(const AppBase&) = delete;

  virtual void setCallback(IAppManagerCallback* cb) { callback_ = cb; }
  virtual void setEndPoint(const std::shared_ptr<Endpoint>& endpoint) { endPoint_ = endpoint; }

  // Set commSetting_ (and for a connection request commDataType_ and linkRole_) first, and build
  // the supported setting before the current one.
  // Current: the first of the bits BT, IP, WIFI_P2P, WIFI_SOFTAP in commSetting_; NONE for 0;
  // unchanged when commSetting_ holds none of them but is not 0.
  void initCurrSetting(const std::string& prv);
  // One entry per bit of commSetting_.
  void initSuppSetting(const std::string& prv);
  void initBasicCurrSetting(const std::string& prv);
  void initBasicSuppSetting(const std::string& prv);

  // Merges what is stored for the peer (trust, a key valid for its stored security type with the
  // certificate record, the Bluetooth address) into the live endpoint.
  void updateEndPoint();
  // Writes the live endpoint when it is trusted or of service security type 1, first taking the
  // stored Wi-Fi service record when the live one lacks its name or type.
  void storeEndPoint();

  // The setting items as the app base builds them for one comm type (exposed for the tests).
  SettingItems CurrItems(uint32_t commType) const;
  SettingItems SuppItems(uint32_t commType) const;

  std::shared_ptr<AppSuppSetting> suppSetting_;
  std::shared_ptr<AppCurrSetting> currSetting_;
  std::shared_ptr<AppSuppSetting> basicSuppSetting_;
  std::shared_ptr<AppCurrSetting> basicCurrSetting_;
  uint16_t appId_ = 0;
  std::string appUuid_;
  std::string appText_;  // a free text of the app that peers read as its attribute 2
  uint32_t discType_ = 0;
  uint32_t commSetting_ = 0;
  uint32_t commDataType_ = 0;
  int32_t connType_ = -1;  // the advanced level's link type (1024, 256, 32 or 4); -1 for none
  int32_t linkRole_ = 0;
  std::map<uint32_t, uint32_t> advModeByDiscType_;
  std::vector<uint8_t> advData_;
  IAppManagerCallback* callback_ = nullptr;  // not owned
  std::shared_ptr<Endpoint> endPoint_;
  int32_t connStatus_ = kConnStatusDisconnected;
  std::unordered_map<uint32_t, uint16_t> secTypeByLevel_;
};

}  // namespace rux
