// Advertises and browses DNS-SD in one network namespace for the black-box test. Commands on
// stdin, one answer line each ("ok CMD" or "err CMD"):
//
//   advertise NAME PORT IDHASH APPS [APPDATA]   register one instance; IDHASH hex; APPS "1,2"; APPDATA text for
//                                               the first app; prints "published NAME" after a rename
//   update NAME IDHASH APPS [APPDATA]           replace its TXT record
//   unadvertise                                 deregister everything (goodbyes)
//   txt NAME IDHASH APPS [APPDATA]              print "rdata HEX" of the TXT record, publish nothing
//   browse | stop                               start / stop the browse of the service type
//   quit
//
// Browse results print "found|update|lost NAME ADDR PORT IDHASH" for a record that decodes,
// "advdata-null KIND NAME" otherwise, and "complete" when the browse stops.
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/rux_log.h"
#include "governor/bonjour/mdns_discovery.h"
#include "governor/bonjour/mdns_responder.h"
#include "governor/bonjour/txt_record.h"
#include "ipc/zeb_connect_adv_data.h"

namespace {

std::mutex out_mutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << line << std::endl;
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string Unhex(const std::string& hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s += static_cast<char>(strtoul(hex.substr(i, 2).c_str(), 0, 16));
  return s;
}

bool Txt(std::istringstream& in, std::string* rdata) {
  std::string idHashHex, apps, appData;
  in >> idHashHex >> apps >> appData;
  const std::string idHash = Unhex(idHashHex);
  std::vector<uint32_t> ids;
  std::stringstream ss(apps);
  for (std::string id; std::getline(ss, id, ',');) ids.push_back(static_cast<uint32_t>(strtoul(id.c_str(), 0, 10)));
  std::vector<std::string> data(ids.size());
  if (!data.empty()) data[0] = appData;
  rux::ZebConnectAdvData adv(1, 0, ids, std::string(1, '\x02'), "dev", idHash, 14, 2, data, {});
  return rux::bonjour::BuildTxtRecord(adv, rdata) == 0;
}

class Results : public rux::ResultService {
 public:
  void OnServiceResult(const rux::ServiceInfo* info, int kind) override {
    if (kind == rux::RESULT_COMPLETE) {
      Say("complete");
      return;
    }
    const char* k = kind == rux::RESULT_FOUND ? "found" : kind == rux::RESULT_LOST ? "lost" : "update";
    auto adv = rux::ZebConnectAdvData::FromBonjourPayload(info->txt);
    if (!adv) {
      Say(std::string("advdata-null ") + k + " " + info->name);
      return;
    }
    Say(std::string(k) + " " + info->name + " " + info->addr + " " + std::to_string(info->port) + " " + Hex(adv->idHash()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  rux::log::SetSink([](int level, const std::string& tag, const std::string& text) {
    if (level <= rux::log::kWarning) Say("log " + std::to_string(level) + " " + tag + ": " + text);
  });
  const std::string host = argc > 1 ? argv[1] : "";
  auto responder = std::make_shared<rux::MDNSResponder>(host);
  rux::MDNSDiscovery discovery;
  Results results;
  std::string advertised;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    bool ok = true;
    if (cmd == "advertise") {
      std::string name, rdata;
      unsigned port = 0;
      in >> name >> port;
      ok = Txt(in, &rdata) && (responder->isInited() || responder->init()) &&
           responder->registerOneService(name, rux::bonjour::kServiceType, rux::bonjour::kDomain,
                                         static_cast<uint16_t>(port), rdata);
      if (ok) Say("published " + responder->publishedName(name));
    } else if (cmd == "update") {
      std::string name, rdata;
      in >> name;
      ok = Txt(in, &rdata) && responder->updateService(name, rdata);
    } else if (cmd == "txt") {
      std::string name, rdata;
      in >> name;
      ok = Txt(in, &rdata);
      if (ok) Say("rdata " + Hex(rdata));
    } else if (cmd == "unadvertise") {
      ok = responder->deInit();
    } else if (cmd == "browse") {
      ok = discovery.startDiscovery(rux::bonjour::kServiceType, rux::bonjour::kDomain, &results);
    } else if (cmd == "stop") {
      ok = discovery.stopAllQuery();
    } else if (cmd == "quit") {
      break;
    } else {
      ok = false;
    }
    Say((ok ? "ok " : "err ") + cmd);
  }
  discovery.deInit();
  responder->deInit();
  return 0;
}
