// The Wi-Fi link records: what the app endpoints ask the connection manager for (WifiLinkConfig,
// CreateOption, LinkCreateOption), what the Wi-Fi system governor reports (WifiSysInfo), the whole
// link record (WifiLinkInfo) and what link callbacks deliver (ConnectionInfo, ConnectionReason).
// The connection manager, the Wi-Fi governors and helpers fill and copy these same records.
// All are plain values; ToString gives their one-line log texts, which never hold a passphrase or
// key material.
//
// init_key, the key material from which a governor derives a link passphrase, is a provisioned
// setting of the device (the file WifiInitKeyPath(), 0600), never built in: without it the default
// link record's init_key is empty and a derived-passphrase link must be refused.
#pragma once

#include <stdint.h>

#include <string>

namespace rux {

struct EndpointLinkAddr;

struct WifiLinkConfig {
  int32_t role = 5;  // 0 group owner, 1 and 4 group client, 2 soft access point, 3 station, 5 none
  int32_t channel = 0;  // 0: the governor chooses
  std::string mac;
  std::string pwd;  // passphrase: never shown
  std::string ssid;
  uint8_t flag1 = 0;  // carried unchanged
  uint8_t flag2 = 0;
  std::string extra1;
  std::string extra2;
};

struct CreateOption {
  CreateOption() = default;
  CreateOption(bool compressed_, std::string idhash_, WifiLinkConfig config_)
      : compressed(compressed_), idhash(std::move(idhash_)), config(std::move(config_)) {}

  int32_t platform = 3;
  bool compressed = false;  // true: the governor derives config.pwd from init_key and random_key
  int32_t flag = 0;
  std::string idhash;  // the local device's
  WifiLinkConfig config;
};

struct BtLinkInfo {
  std::string mac;
};

struct LinkCreateOption {
  int32_t link_type = 1;  // 1 Wi-Fi, 2 Bluetooth
  CreateOption wifi;
  BtLinkInfo bt;
};

struct WifiSysInfo {
  int32_t state = 0;
  int32_t channel = 161;
  std::string ssid;
  int32_t role = 5;  // numbered as WifiLinkConfig.role
  std::string pwd;   // never shown
  std::string local_mac;
  std::string peer_mac;
  std::string local_ip = "192.168.137.1";  // as soft access point; 192.168.49.1 as group owner
  std::string peer_ip;
  std::string local_id;
  std::string peer_id;
};

struct WifiLinkInfo {
  WifiLinkInfo();  // init_key from the provisioned setting

  CreateOption options;
  int32_t link_state = 0;  // 2: up
  int32_t wifi_status = 11;
  WifiSysInfo wifisys_info;
  std::string init_key;      // 16 characters of key material: never shown
  uint8_t random_key = 255;  // a drawn key is 0 to 254; 255: none drawn
};

struct ConnectionInfo {
  int32_t link_type = 0;  // 1 Wi-Fi, 2 Bluetooth
  WifiLinkInfo wifi;
  BtLinkInfo bt;
};

struct ConnectionReason {
  ConnectionReason() = default;
  explicit ConnectionReason(int32_t code) : reason(code) {}
  ConnectionReason(int32_t code, std::string text) : reason(code), description(std::move(text)) {}

  static constexpr int32_t kCreateTimeout = 401;
  static constexpr int32_t kDestroyTimeout = 402;
  static constexpr int32_t kConnectTimeout = 403;
  int32_t reason = 0;
  std::string description = "unkown";
};

// The Wi-Fi key file: the init key on its first line, then "iv <32 hex digits>", "block <32 hex
// digits>" (the fixed inputs of the passphrase derivation) and "invite_key <16 letters and
// digits>" (the invitation key), each checked; a missing or malformed value stays empty and the
// feature that needs it refuses.
struct WifiSecrets {
  std::string init_key;
  std::string iv;     // 16 bytes
  std::string block;  // 16 bytes
  std::string invite_key;
};
WifiSecrets LoadWifiSecrets(const std::string& path);
// The file at kWifiInitKeyPath, read once per process.
const WifiSecrets& ProvisionedWifiSecrets();

// The provisioned init_key: the first line of the file, used only when the file is a regular file
// closed to group and others and holds 16 ASCII letters and digits; empty (logged once) otherwise.
// Read once per process.
const std::string& WifiInitKey();
// Reads a key file by the same rules, for the runtime and the tests.
std::string LoadWifiInitKey(const std::string& path);
constexpr const char* kWifiInitKeyPath = "/data/local/rux/wifi_init_key";

std::string ToString(const EndpointLinkAddr& addr);
std::string ToString(const WifiLinkConfig& config);  // no passphrase
std::string ToString(const CreateOption& option);
std::string ToString(const WifiSysInfo& info);      // no passphrase
std::string ToString(const WifiLinkInfo& info);     // no init_key, no random_key
std::string ToString(const ConnectionInfo& info);
std::string ToString(const ConnectionReason& reason);

}  // namespace rux
