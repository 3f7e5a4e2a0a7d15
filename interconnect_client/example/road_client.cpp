// ruxclient_road_client: the example program of the client library, written against it as any app
// would be, and the local program of the phone road. Through the runtime's pipe it asks the
// runtime's version (a call), finds a service of the given type, connects to the first one found
// with the given security type (0: transport pairing), sends the given files as blocks, one after
// another, and checks the blocks it receives by their SHA-256 digests. What happens is printed a
// line each:
//
//   runtime VERSION                    found SERVICE_ID NAME
//   connect_status CODE SERVICE_ID     sent FILE BYTES RESULT
//   received SERVICE_ID BYTES SHA256 expected|unexpected
//   done ok | done failed: WHY
//
// Exit status: 0 for "done ok", 1 for "done failed: ...", 2 for a command line it cannot run.
// It ends when every block has its result and every expected digest has arrived, or at the time-out;
// with --find-only 1 once the service is found.
#include <mbedtls/sha256.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/proto_helper.h"
#include "runtime_service.h"
#include "rux_client.h"

namespace {

std::mutex mu;
std::condition_variable changed;

void Out(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu);
  std::cout << line << std::endl;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char sum[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum, 0);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

struct State {
  bool process_up = false;
  bool process_lost = false;
  std::shared_ptr<rux::RUXService> found;
  bool connected = false;
  int connect_code = 0;
  bool connect_answered = false;
  int results = 0;
  bool block_failed = false;
  std::vector<std::string> expected;  // digests not yet received
  int unexpected = 0;
} state;

class Process : public rux::RUXProcessCallback {
 public:
  void OnProcessConnected() override { Set([] { state.process_up = true; }); }
  void OnProcessDisconnected() override { Set([] { state.process_lost = true; }); }
  void OnProcessConnectionError() override { Set([] { state.process_lost = true; }); }
  template <typename F>
  static void Set(F f) {
    std::lock_guard<std::mutex> lock(mu);
    f();
    changed.notify_all();
  }
};

class Callback : public rux::RUXClientCallback {
 public:
  void OnDiscoveryResult(rux::RUXDiscoveryCode) override {}
  void OnServiceFound(std::shared_ptr<rux::RUXService> s) override {
    Out("found " + s->GetServiceId() + " " + s->GetName());
    Process::Set([&] {
      if (!state.found) state.found = s;
    });
  }
  void OnServiceLost(std::shared_ptr<rux::RUXService> s) override { Out("lost " + s->GetServiceId()); }
  void OnServiceConnectStatus(rux::RUXConnectServiceCode code, const std::string& id, const rux::RUXEndpointInfo*,
                              const rux::RUXConnParam*) override {
    Out("connect_status " + std::to_string(code) + " " + id);
    // A connection the runtime has set up waits for this program's accept, as for any app.
    if (code == kConnectionInitiated) {
      if (client != nullptr) client->AcceptConnection(id);
      return;
    }
    Process::Set([&] {
      state.connect_answered = true;
      state.connect_code = code;
      state.connected = code == 0;
    });
  }
  void OnInviteConnection(rux::RUXInvitationCode, const std::string&) override {}
  void OnInvitationAccepted(std::shared_ptr<rux::RUXService>) override {}

  rux::RUXClient* client = nullptr;
  static constexpr rux::RUXConnectServiceCode kConnectionInitiated = 13;
};

class Factory : public rux::RUXServiceFactoryBase {
 public:
  std::shared_ptr<rux::RUXService> CreateRUXService(rux::RUXClient*, const rux::RUXServiceInfo& info) override {
    return std::make_shared<rux::RUXService>(info);
  }
};

constexpr rux::RUXAppCommType kCommIp = 2;

const char kUsage[] =
    "usage: ruxclient_road_client --type TYPE [--pipe PATH] [--client-id ID] [--security N]\n"
    "                             [--send FILE]... [--expect SHA256HEX]... [--timeout SECONDS]\n"
    "                             [--find-only 1]\n"
    "Asks the runtime's version, finds a service of TYPE, connects to it (security 0: transport\n"
    "pairing), sends each FILE as a block and waits for a block of each expected SHA-256 digest.\n"
    "  --pipe       the runtime's pipe (default the runtime's own path)\n"
    "  --client-id  the id this program registers with (8 characters at most, default RDCL0001)\n"
    "  --timeout    seconds for the whole run (default 60)\n"
    "  --find-only  1: end once the service is found\n"
    "Exit status: 0 done ok, 1 done failed (the last line says why), 2 a wrong command line.\n";

int Usage(const std::string& why) {
  std::cerr << "ruxclient_road_client: " << why << "\n" << kUsage;
  return 2;
}

int Fail(const std::string& why) {
  Out("done failed: " + why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string type, client_id = "RDCL0001";
  int security = 0;
  long timeout_s = 60;
  bool find_only = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return Usage(a.compare(0, 2, "--") == 0 ? "no value for " + a : "unexpected argument '" + a + "'");
    std::string v = argv[++i];
    if (a == "--type") {
      type = v;
    } else if (a == "--pipe") {
      rux::RuntimeService::SetPipePath(v);
    } else if (a == "--client-id") {
      client_id = v;
    } else if (a == "--security") {
      security = std::atoi(v.c_str());
    } else if (a == "--send") {
      files.push_back(v);
    } else if (a == "--expect") {
      state.expected.push_back(v);
    } else if (a == "--find-only") {
      find_only = v == "1";
    } else if (a == "--timeout") {
      timeout_s = std::atol(v.c_str());
    } else {
      return Usage("unknown option '" + a + "'");
    }
  }
  if (type.empty()) return Usage("no service type (--type TYPE)");
  std::vector<std::string> blocks;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return Fail("cannot read " + f);
    blocks.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  auto wait = [&](auto until) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_until(lock, deadline, [&] { return until() || state.process_lost; }) && !state.process_lost;
  };

  Process process;
  Callback callback;
  Factory factory;
  rux::RUXClient client(client_id, &factory, &process);
  callback.client = &client;
  client.Init();
  if (!wait([] { return state.process_up; })) return Fail("no runtime");
  char version[64];
  if (RUXGetRuntimeVersion(version, sizeof version) == 0) Out(std::string("runtime ") + version);
  rux::IdentifyParam identity;
  int rc = client.RegisterRUX(&callback, identity);
  if (rc != 0) return Fail("register " + std::to_string(rc));
  client.SetBlockCallback([](const std::string& peer, const std::string& block) {
    std::string sum = Sha256Hex(block);
    bool expected = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto it = state.expected.begin(); it != state.expected.end(); ++it) {
        if (*it == sum) {
          state.expected.erase(it);
          expected = true;
          break;
        }
      }
      if (!expected) ++state.unexpected;
      changed.notify_all();
    }
    Out("received " + peer + " " + std::to_string(block.size()) + " " + sum + (expected ? " expected" : " unexpected"));
  });
  rux::ServiceFilter filter;
  filter.AddType(type);
  client.StartDiscovery(rux::StartDiscoveryParam(filter));
  if (!wait([] { return state.found != nullptr; })) return Fail("no service of type " + type);
  if (find_only) {
    Out("done ok");
    client.Destroy();
    return 0;
  }

  RUXServiceProto::RUXService proto;
  rux::ProtoHelper::ToRUXServiceProto(state.found->GetRUXServiceInfo(), &proto);
  rux::ConnectServiceParam param(proto.SerializeAsString());
  // Over the network both share, not over a soft AP of the gateway's own (the library's default).
  param.SetCommType(kCommIp).SetServiceSecurityType(security);
  if (!client.ConnectService(param)) return Fail("connect refused by the library");
  if (!wait([] { return state.connect_answered; }) || !state.connected)
    return Fail("not connected (" + std::to_string(state.connect_code) + ")");
  client.StopDiscovery();

  const std::string service_id = state.found->GetServiceId();
  for (size_t i = 0; i < blocks.size(); ++i) {
    int ret = client.SendBlock(service_id, blocks[i], [i, &files, &blocks](rux::RUXSendBlockResult r) {
      Out("sent " + files[i] + " " + std::to_string(blocks[i].size()) + " " + std::to_string(r));
      Process::Set([r] {
        ++state.results;
        state.block_failed |= r != 0;
      });
    });
    if (ret != 0) return Fail("SendBlock " + std::to_string(ret));
    // One block at a time: the next goes once this one has its result.
    if (!wait([i] { return state.results > static_cast<int>(i); })) return Fail("no result for " + files[i]);
  }
  if (!wait([] { return state.expected.empty(); })) return Fail(std::to_string(state.expected.size()) + " blocks missing");
  if (state.block_failed) return Fail("a block was refused");
  if (state.unexpected) return Fail(std::to_string(state.unexpected) + " blocks unexpected");
  Out("done ok");
  client.Destroy();
  return 0;
}
