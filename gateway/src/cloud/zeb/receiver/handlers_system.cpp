// Commands that act on the gateway itself: the time zone, reboot, the telnet service, the Wi-Fi
// configuration and network information, the HomeKit software token, the debug bridge to the
// local MQTT broker, and ready-made reports for the cloud. Other programs run through the command
// runner with argument vectors, never a shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/zeb/receiver/handlers.h"
#include "cloud/zeb/receiver/receiver.h"
#include "components/base/command_runner.h"
#include "components/base/json_text.h"
#include "components/base/logger.h"
#include "components/mqtt_cpp/mqtt_client.h"
#include "contracts/isender.h"
#include "contracts/result_code.h"
#include "main/sysinfo.h"

namespace velk {

using json = nlohmann::json;

namespace {

// Ends in a slash because the zone name is appended to it directly to form the link target.
constexpr const char* kZoneFiles = "/usr/share/zoneinfo/";
constexpr const char* kSoftTokenFailed = "Set soft token failed, maybe mfi chip exist or factory failed.";
constexpr const char* kWifiInterface = "wlan0";
constexpr const char* kDebugClientId = "zigbee_gateway_debug";
// Leaves the reply to the reboot request time to go out before the system goes down.
constexpr int kRebootDelaySeconds = 2;

// `to` is the bind address of a local program, or -1 when the request did not come from one.
void RespondSystem(Receiver& r, int to, int id, int code, const char* message = nullptr) {
  if (auto sender = r.sender()) sender->sendResponse(to, id, code, message);
}

void QueueSystemReply(Receiver& r, const json& msg) {
  if (auto sender = r.sender()) sender->send(msg, false);
}

// A zone name that stays below the zone-file directory: not empty, not absolute, no "..".
bool SafeZoneName(const std::string& zone) {
  if (zone.empty() || zone[0] == '/') return false;
  // Each part between slashes is compared as a whole: "Europe/Rome" passes, "Asia/../x" is
  // refused, and "a..b" passes because no part is exactly two dots. The loop also runs with start
  // equal to the size, which handles an empty last part and then ends.
  size_t start = 0;
  while (start <= zone.size()) {
    size_t end = zone.find('/', start);
    if (end == std::string::npos) end = zone.size();
    if (zone.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  // The path is later handed over as a C string, which would stop at a NUL. Refusing one keeps the
  // checked name and the linked name the same.
  return zone.find('\0') == std::string::npos;
}

// Points the time-zone link at the zone: a new link beside it renamed over the old one, so the
// link is never missing or half made.
void LinkZone(const Receiver::SystemFiles& files, const std::string& zone) {
  if (!SafeZoneName(zone)) {
    VLOGW("refuse time zone name:%s", zone.c_str());
    return;
  }
  ::mkdir(files.zoneDir.c_str(), 0755);
  const std::string link = files.zoneLink();
  const std::string target = std::string(kZoneFiles) + zone;
  // It lies in the same directory as the link because a rename replaces its target in one step
  // only within one file system. A leftover from an interrupted run is removed first, as symlink
  // fails when the name already exists.
  const std::string temp = link + ".new";
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) {
    VLOGE("symlink %s failed: %s", temp.c_str(), std::strerror(errno));
    return;
  }
  // rename replaces the link itself, not the zone file that it points to. When it fails, the old
  // link stays in place and the temporary one is removed.
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    VLOGE("rename %s failed: %s", temp.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
  }
}

void HandleGetTimezone(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    char buf[512];
    const std::string link = r.systemFiles().zoneLink();
    // readlink does not end the text with a NUL, so the string below is built from the returned
    // length.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
    std::string zone;
    if (n < 0) {
      VLOGE("readlink failed!");
      zone = "readlink failed";
    } else {
      const std::string target(buf, static_cast<size_t>(n));
      const size_t last = target.rfind('/');
      // Finds the slash before the last two parts, so "/usr/share/zoneinfo/Europe/Rome" gives
      // "Europe/Rome". The test for 0 keeps last - 1 from wrapping round to npos, which would
      // search the whole text again. With fewer than two slashes the whole target is returned.
      const size_t before = (last == std::string::npos || last == 0) ? std::string::npos : target.rfind('/', last - 1);
      zone = before == std::string::npos ? target : target.substr(before + 1);
    }
    QueueSystemReply(r, {{"id", id}, {"code", 0}, {"result", json::array({zone})}});
  });
}

void HandleSetTimezone(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    const std::string zone = msg.at("params").at(0).get<std::string>();
    // The zone is read first, so a request without a text at params[0] throws before it is
    // acknowledged. The kOk only says that the request was accepted: a refused name or a failed
    // link is logged later, on the loop.
    RespondSystem(r, -1, id, kOk);
    // Taken by value so that the task on the loop needs nothing from the receiver.
    const Receiver::SystemFiles files = r.systemFiles();
    if (auto loop = r.loop()) loop->runInLoop([files, zone] { LinkZone(files, zone); });
  });
}

void HandleReboot(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    RespondSystem(r, Receiver::getLocalAddress(msg), id, kOk);
    // The task captures nothing, so it does not depend on the receiver or on the message when it
    // runs.
    r.runAfter(kRebootDelaySeconds, [] { util::CommandRunner::get().run({"reboot"}); });
  });
}

void HandleDisableTelnetService(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    util::CommandRunner::get().run({"tty0_disable"});
    // Only this status decides the answer. killall also returns nonzero when no process of that
    // name is running, so a second request in a row can be answered kFail.
    const int status = util::CommandRunner::get().run({"killall", "dovrel"});
    RespondSystem(r, Receiver::getLocalAddress(msg), id, status == 0 ? kOk : kFail);
  });
}

void HandleSetIpInfo(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    // Fields that are missing leave their text empty, and the script is still started with it. A
    // field that is present but not a string throws before the reply.
    std::string ssid;
    std::string pswd;
    auto params = msg.find("params");
    if (params != msg.end() && params->is_object()) {
      if (params->contains("ssid")) ssid = params->at("ssid").get<std::string>();
      if (params->contains("pswd")) pswd = params->at("pswd").get<std::string>();
    }
    // The reply is queued before the script starts, since a reset of the Wi-Fi can cut the link
    // that carries it. Only the network name is logged afterwards, not the password.
    QueueSystemReply(r, {{"id", id}, {"result", json::array({"ok"})}});
    VLOGD("start resetting the wifi configuration, ssid:%s", ssid.c_str());
    // The script gets the network name as its argument and the password as one line on its
    // standard input: an argument would show the password to every local user.
    if (auto loop = r.loop()) {
      loop->runInLoop([ssid, pswd] { util::CommandRunner::get().startInput({"wifi_info_clear.sh", ssid}, pswd + "\n"); });
    }
  });
}

void HandleGetIpInfo(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    // The values are read anew for each request, and the result is an array that holds this one
    // object.
    const json info = {{"ssid", SysInfo::getSSID()},
                       {"ip", SysInfo::getLocalIp(kWifiInterface)},
                       {"gw", SysInfo::getGatewayIp(kWifiInterface)}};
    QueueSystemReply(r, {{"id", id}, {"result", json::array({info})}});
  });
}

// Writes the token file whole: a 0600 file beside it, synced, renamed over it.
bool WriteSoftToken(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  // O_TRUNC drops what an interrupted write may have left behind. The mode given to open counts
  // only when the file is created, so the fchmod below also sets it on a file that was already
  // there.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    VLOGW("open:%s failed.", temp.c_str());
    return false;
  }
  ::fchmod(fd, 0600);
  size_t done = 0;
  bool ok = true;
  // write may take only part of the text: if 40 of 100 bytes are taken, the next round offers the
  // remaining 60 from offset 40. An interrupted call is repeated, while a result of 0 counts as a
  // failure so that the loop cannot spin.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the storage before the rename; otherwise a power loss could leave the
  // final name on an incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false;
  // The descriptor is closed on the failure path too, and an error from close also prevents the
  // rename. After any failure the old token file is still the one in place.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    VLOGW("write:%s failed.", path.c_str());
    ::unlink(temp.c_str());
  }
  return ok;
}

void HandleSetSoftToken(Receiver& r, const json& msg) {
  const int id = Receiver::getMsgId(msg);
  const int from = Receiver::getLocalAddress(msg);
  auto params = msg.find("params");
  // The order of the tests matters: contains comes before at, which throws for a missing key, and
  // is_object comes before both. This handler has no GuardHandler around it, so the checks have to
  // keep the accesses from throwing.
  const bool valid = params != msg.end() && params->is_object() && params->contains("token_uuid") &&
                     params->at("token_uuid").is_string() && params->contains("token_key") &&
                     params->at("token_key").is_string();
  if (!valid) {
    // The values are never logged: only that the request was not usable.
    VLOGW("soft token params are not an object with token_uuid and token_key texts");
    RespondSystem(r, from, id, kFail);
    return;
  }
  struct stat st;
  const std::string& path = r.systemFiles().softToken;
  // The token file must already exist: this command replaces it but does not create the first one.
  if (::stat(path.c_str(), &st) != 0) {
    RespondSystem(r, from, id, kFail, kSoftTokenFailed);
    return;
  }
  // The whole params object is stored, with any further keys it has. Invalid UTF-8 is replaced,
  // because dump would otherwise throw.
  const std::string text = params->dump(-1, ' ', false, json::error_handler_t::replace);
  if (!WriteSoftToken(path, text)) {
    RespondSystem(r, from, id, kFail, kSoftTokenFailed);
    return;
  }
  RespondSystem(r, from, id, kOk);
}

void HandleMqttSubscribe(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    const json& params = msg.at("params");
    const bool enable = params.at(0).is_string() && params.at(0).get<std::string>() == "enable";
    // Read before the running client is stopped, so an "enable" without a topic text throws and
    // leaves that client as it was. Any other first element means disable.
    const std::string topic = enable ? params.at(1).get<std::string>() : std::string();
    // There is at most one debug client. A new "enable" replaces the old one, and its topic with
    // it.
    if (r.debugMqtt) {
      r.debugMqtt->stop();
      r.debugMqtt.reset();
    }
    if (enable) {
      std::shared_ptr<event_cpp::Loop> loop = r.loop();
      if (!loop) return;
      auto client = std::make_shared<mqtt_cpp::MQTTClient>(loop.get());
      client->initialize("localhost", 1883, 60);
      client->setClientId(kDebugClientId);
      // The client stores these callbacks, so a shared pointer to itself in them would keep it
      // alive for good. The receiver holds the client in debugMqtt, so a shared pointer back to
      // the receiver would close a cycle as well.
      std::weak_ptr<mqtt_cpp::MQTTClient> weakClient = client;
      std::weak_ptr<Receiver> weakReceiver = r.shared_from_this();
      // Subscribing in the connect callback means that the topic is asked for only once a
      // connection exists, and again whenever the callback runs after a reconnect.
      client->setConnectCallback([weakClient, topic] {
        if (auto c = weakClient.lock()) c->subscribe(topic, nullptr, 0);
      });
      client->setDisconnectCallback([weakClient, topic] {
        if (auto c = weakClient.lock()) c->unsubscribe(topic);
      });
      client->setMessageCallback([weakClient, weakReceiver](int, const std::string& t, const void* payload, int len,
                                                            int, bool) {
        auto self = weakReceiver.lock();
        if (!self || !weakClient.lock()) return;
        std::shared_ptr<ISender> sender = self->sender();
        if (!sender) return;
        // The payload comes with a length and need not end in a NUL. A length of 0 or less gives
        // an empty text.
        const std::string text(static_cast<const char*>(payload), len > 0 ? static_cast<size_t>(len) : 0);
        sender->send({{"id", sender->nextId()}, {"method", "event.gw_mqtt_report"}, {"params", json::array({t, text})}},
                     false);
      });
      // Started only after all callbacks are set, so no early event is missed.
      client->start();
      r.debugMqtt = client;
    }
    RespondSystem(r, -1, id, kOk);
  });
}

void HandleMqttPublish(Receiver& r, const json& msg) {
  GuardHandler("Exception :", [&] {
    const int id = Receiver::getMsgId(msg);
    const json& params = msg.at("params");
    const std::string topic = params.at(0).get<std::string>();
    const std::string payload = params.at(1).get<std::string>();
    // Publishing uses the client that mqtt_subscribe created, so it is answered kFail until an
    // "enable" has been handled, and again after a disable.
    if (!r.debugMqtt) {
      RespondSystem(r, -1, id, kFail);
      return;
    }
    r.debugMqtt->publish(topic, payload.data(), static_cast<int>(payload.size()), 0, false);
    // Says only that the message was handed to the client; the outcome of publish is not looked
    // at.
    RespondSystem(r, -1, id, kOk);
  });
}

void HandleSendVirtualReport(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    const int from = Receiver::getLocalAddress(msg);
    auto params = msg.find("params");
    if (params != msg.end()) {
      // Each string element is itself a JSON text that is sent as a message of its own; other
      // elements are skipped. The first text that does not parse ends the request with kFail, but
      // the reports before it are already queued. For ["{}", 5, "x"], the first is sent, 5 is
      // skipped and "x" gives kFail.
      for (const json& element : *params) {
        if (!element.is_string()) continue;
        const std::string text = element.get<std::string>();
        json report;
        try {
          if (JsonNestingDepth(text.data(), text.size()) > 32) throw std::runtime_error("nested too deep");
          report = json::parse(text);
        } catch (const std::exception&) {
          // Only the size is logged, not the text of the report.
          VLOGW("Exception:virtual report %zu bytes: not JSON", text.size());
          RespondSystem(r, from, id, kFail);
          return;
        }
        QueueSystemReply(r, report);
      }
    }
    // Also reached when there are no params or no string among them, so kOk does not prove that a
    // report was sent.
    RespondSystem(r, from, id, kOk);
  });
}

}  // namespace

void RegisterSystemHandlers(Receiver& receiver) {
  Receiver* r = &receiver;
  struct Row {
    const char* method;
    void (*handler)(Receiver&, const json&);
  };
  static const Row kRows[] = {
      {"get_timezone", HandleGetTimezone},
      {"set_timezone", HandleSetTimezone},
      {"hoVO.reboot", HandleReboot},
      {"disable_telnet_service", HandleDisableTelnetService},
      {"set_ip_info", HandleSetIpInfo},
      {"get_ip_info", HandleGetIpInfo},
      {"set_soft_token", HandleSetSoftToken},
      {"mqtt_subscribe", HandleMqttSubscribe},
      {"mqtt_publish", HandleMqttPublish},
      {"send_virtual_report", HandleSendVirtualReport},
  };
  for (const Row& row : kRows) {
    auto handler = row.handler;
    // handler is copied into the lambda because row exists only inside the loop; the captured
    // receiver pointer must stay valid as long as the handlers can be called.
    receiver.methods().setHandler(row.method, [r, handler](const json& msg) { handler(*r, msg); });
  }
}

}  // namespace velk
