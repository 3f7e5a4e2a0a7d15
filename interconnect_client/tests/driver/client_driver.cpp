// A program the black-box tests steer over stdin, one command a line, against the runtime
// emulator; it prints every callback and result as one line on stdout. With "logs on" it also
// prints the library's log lines ("log <tag> <text>"), so a test can wait for them.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log/rux_log.h"
#include "rux_client.h"
#include "rux_client_impl.h"
#include "rux_message_handler.h"

namespace {

// Callbacks, log lines and command results can come from different threads; the lock keeps each
// line whole, and std::endl flushes it so a test reading the pipe sees it at once.
std::mutex out_mutex;
void Out(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << line << std::endl;
}

// Decodes pairs of hex digits, so "6162" gives "ab"; a single digit left at the end is ignored.
// "-" stands for the empty string, which a word read with >> could not express.
std::string Unhex(const std::string& s) {
  std::string out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
// 32-bit FNV-1a: xor first, then multiply, with unsigned arithmetic wrapping modulo 2^32. Going
// through unsigned char keeps bytes above 0x7f from being sign-extended.
uint32_t Fnv(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}
// The bytes of a test block: every byte depends on its position and the block's length.
std::string Pattern(size_t len) {
  std::string s(len, '\0');
  // For a length of 3 the bytes are 3, 10 and 17; the mask keeps the low eight bits.
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((i * 7 + len) & 0xff);
  return s;
}

// A callback that may be held: it blocks inside until "release".
std::mutex hold_mutex;
std::condition_variable hold_cv;
bool holding = false;
void MaybeHold() {
  std::unique_lock<std::mutex> lock(hold_mutex);
  // Passes straight through when nothing is held. While it waits the mutex is free, so the main
  // thread can take it to handle "release".
  hold_cv.wait(lock, [] { return !holding; });
}

// The callbacks of the second client (command "second ...") print with "second " before each line.
class Process : public rux::RUXProcessCallback {
 public:
  explicit Process(std::string tag = "") : tag_(std::move(tag)) {}
  void OnProcessConnected() override { Out(tag_ + "process connected"); }
  void OnProcessDisconnected() override { Out(tag_ + "process disconnected"); }
  void OnProcessConnectionError() override { Out(tag_ + "process error"); }

 private:
  std::string tag_;
};

class Callback : public rux::RUXClientCallback {
 public:
  explicit Callback(std::string tag = "") : tag_(std::move(tag)) {}
  void OnDiscoveryResult(rux::RUXDiscoveryCode code) override { Out(tag_ + "discovery " + std::to_string(code)); }
  void OnServiceFound(std::shared_ptr<rux::RUXService> s) override {
    // The object's address is printed as a number, so a test can tell whether found, lost and
    // connect lines speak of the same service object.
    Out(tag_ + "found " + s->GetServiceId() + " " + s->GetName() + " " +
        std::to_string(reinterpret_cast<uintptr_t>(s.get())));
    // Comes after the output, so a test that has read the "found" line knows the callback was
    // entered before it could block.
    MaybeHold();
  }
  void OnServiceLost(std::shared_ptr<rux::RUXService> s) override {
    Out(tag_ + "lost " + s->GetServiceId() + " " + std::to_string(reinterpret_cast<uintptr_t>(s.get())));
  }
  void OnServiceConnectStatus(rux::RUXConnectServiceCode code, const std::string& id, const rux::RUXEndpointInfo* e,
                              const rux::RUXConnParam* p) override {
    // The endpoint and the connection parameters may be null; only their presence is printed, as 1
    // or 0.
    Out(tag_ + "connect_status " + std::to_string(code) + " " + id + " " + (e ? "1" : "0") + " " + (p ? "1" : "0"));
  }
  void OnInviteConnection(rux::RUXInvitationCode code, const std::string& text) override {
    Out(tag_ + "invite " + std::to_string(code) + " " + text);
  }
  void OnInvitationAccepted(std::shared_ptr<rux::RUXService> s) override {
    Out(tag_ + "accepted " + s->GetServiceId());
  }

 private:
  std::string tag_;
};

class Factory : public rux::RUXServiceFactoryBase {
 public:
  bool refuse = false;
  std::shared_ptr<rux::RUXService> CreateRUXService(rux::RUXClient*, const rux::RUXServiceInfo& info) override {
    // Printed before the refusal check, so a refused service still shows that the factory was
    // asked.
    Out("factory " + info.GetServiceId());
    if (refuse) return nullptr;
    return std::make_shared<rux::RUXService>(info);
  }
};

// A bare status callback of the runtime service, for the bind and unbind tests.
class Status : public rux::RUXRuntimeStatusCallback {
 public:
  explicit Status(int k) : k_(k) {}
  void OnRuntimeConnected() override { Out("status " + std::to_string(k_) + " connected"); }
  void OnRuntimeDisconnected() override { Out("status " + std::to_string(k_) + " disconnected"); }
  void OnRuntimeError() override { Out("status " + std::to_string(k_) + " error"); }

 private:
  int k_;
};

}  // namespace

int main(int argc, char** argv) {
  // One optional argument: the pipe's path. It is a path, never an option.
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    // Asked-for help goes to standard output with exit code 0; wrong usage prints the same text to
    // standard error and returns 2.
    const bool help = argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help");
    (help ? std::cout : std::cerr) << "usage: ruxclient_driver [PIPE_PATH]\n"
        "The tests' driver of the client library: one command a line on standard input, one line\n"
        "per callback or result on standard output. ruxclient_road_client is the example program.\n";
    return help ? 0 : 2;
  }
  if (argc > 1) rux::RuntimeService::SetPipePath(argv[1]);
  // The client gets these objects by address. They are declared before it and so outlive it.
  Process process;
  Callback callback;
  Factory factory;
  std::string client_id = "KHGL0071";
  auto client = std::make_unique<rux::RUXClient>(client_id, &factory, &process);
  // A second client object under the same client id.
  Process second_process("second ");
  Callback second_callback("second ");
  std::unique_ptr<rux::RUXClient> second;
  std::map<int, std::unique_ptr<Status>> statuses;
  // Threads started by commands collect here and are joined only when the command loop ends.
  std::vector<std::thread> threads;
  int block_no = 0;
  Out("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    // A blank line leaves cmd empty and falls through the whole chain without output.
    std::string cmd;
    in >> cmd;
    if (cmd == "logs") {
      // Log lines go through Out as well, so they never cut into a result line.
      rux::log::SetSink([](int level, const std::string& tag, const std::string& text) {
        Out("log " + std::string(rux::log::LevelLetter(level)) + " " + tag + " " + text);
      });
    } else if (cmd == "init") {
      client->Init();
    } else if (cmd == "register") {
      rux::IdentifyParam identity;
      Out("register " + std::to_string(client->RegisterRUX(&callback, identity)));
    } else if (cmd == "register_null") {
      rux::IdentifyParam identity;
      // A null callback is passed on purpose; the result is printed in the same form as for
      // "register".
      Out("register " + std::to_string(client->RegisterRUX(nullptr, identity)));
    } else if (cmd == "start_discovery") {
      // Takes all remaining words as types; with none the filter stays empty.
      rux::ServiceFilter filter;
      std::string type;
      while (in >> type) filter.AddType(type);
      rux::StartDiscoveryParam param(filter);
      client->StartDiscovery(param);
      // Says only that the call has returned; discovery results are printed by the callback
      // object.
      Out("start_discovery done");
    } else if (cmd == "stop_discovery") {
      client->StopDiscovery();
      Out("stop_discovery done");
    } else if (cmd == "connect") {
      std::string service, priv;
      // Stays 0 when the line gives no third value. The two words before it are hex, with "-" for
      // empty.
      int security = 0;
      in >> service >> priv >> security;
      rux::ConnectServiceParam param(Unhex(service));
      param.SetPrivateData(Unhex(priv)).SetServiceSecurityType(security);
      auto s = client->ConnectService(param);
      // Prints "connect ok" with the object's address, or "connect empty" when no service came
      // back.
      Out(std::string("connect ") + (s ? "ok " + std::to_string(reinterpret_cast<uintptr_t>(s.get())) : "empty"));
    } else if (cmd == "accept") {
      std::string id;
      in >> id;
      client->AcceptConnection(id);
      Out("accept done");
    } else if (cmd == "refuse") {
      std::string how;
      in >> how;
      // Any word other than "off", or no word at all, turns refusal on.
      factory.refuse = how != "off";
      Out("refuse done");
    } else if (cmd == "send_block") {
      std::string id;
      size_t len = 0;
      in >> id >> len;
      // The number is taken before the call and captured by value, so a result can be matched to
      // its block even if its line comes out before the "send_block" line.
      int n = block_no++;
      int ret = client->SendBlock(id, Pattern(len), [n](rux::RUXSendBlockResult r) {
        Out("block_result " + std::to_string(n) + " " + std::to_string(r));
      });
      Out("send_block " + std::to_string(n) + " " + std::to_string(ret));
    } else if (cmd == "set_block_callback") {
      client->SetBlockCallback([](const std::string& peer, const std::string& block) {
        char sum[16];
        // Eight zero-padded hex digits and the terminator need 9 of the 16 bytes. A test can
        // compare size and checksum without reading the block itself.
        snprintf(sum, sizeof(sum), "%08x", Fnv(block));
        Out("block " + peer + " " + std::to_string(block.size()) + " " + sum);
      });
      Out("set_block_callback done");
    } else if (cmd == "hold") {
      {
        std::lock_guard<std::mutex> lock(hold_mutex);
        holding = true;
      }
      Out("hold done");
    } else if (cmd == "release") {
      {
        // The flag changes under the mutex the waiters use; otherwise one could test it, miss the
        // notification and sleep on.
        std::lock_guard<std::mutex> lock(hold_mutex);
        holding = false;
      }
      hold_cv.notify_all();
    } else if (cmd == "pending") {
      // The count is taken from the implementation object, reached through impl().
      Out("pending " + std::to_string(client->impl()->PendingCount()));
    } else if (cmd == "services") {
      Out("services " + std::to_string(client->impl()->ServiceCount()));
    } else if (cmd == "destroy") {
      client->Destroy();
      Out("destroy done");
    } else if (cmd == "destroy_async") {
      // Destroy runs on its own thread so the loop can go on reading commands, "release" among
      // them. The thread holds a plain pointer, so the client must exist until "destroy done" is
      // printed.
      rux::RUXClient* c = client.get();
      threads.emplace_back([c] {
        c->Destroy();
        Out("destroy done");
      });
    } else if (cmd == "version") {
      int size = 0;
      in >> size;
      std::vector<char> buf(size > 0 ? size : 1, 'x');
      // A size of 0 passes a null buffer. The vector still has one element then, so it is never
      // empty.
      int ret = RUXGetRuntimeVersion(size > 0 ? buf.data() : nullptr, static_cast<unsigned>(size));
      // The buffer is read only after a return of 0; otherwise "-" takes its place.
      Out("version " + std::to_string(ret) + " " + (ret == 0 ? std::string(buf.data()) : "-"));
    } else if (cmd == "sdk_version") {
      Out(std::string("sdk_version ") + RUXGetSdkVersion());
    } else if (cmd == "calls") {
      // n threads each ask the runtime's API level at once.
      int n = 0;
      in >> n;
      for (int i = 0; i < n; ++i) {
        // The index is captured by value because i changes while the threads start; it also
        // identifies the lines, which come out in any order.
        threads.emplace_back([i] {
          Out("call " + std::to_string(i) + " " +
              std::to_string(rux::RUXMessageHandler::GetInstance()->GetRuntimeApiLevel()));
        });
      }
    } else if (cmd == "invoke") {
      // An API-level call with its own time-out, in a thread of its own; its message id is the
      // next generated one unless given ("invoke TIMEOUT_MS [MSG_ID]").
      long timeout = 0;
      in >> timeout;
      int msg_id = 0;
      // Records whether a number was read rather than testing its value, so an explicit id of 0 is
      // used as given.
      const bool own_id = static_cast<bool>(in >> msg_id);
      threads.emplace_back([timeout, own_id, msg_id] {
        rux::runtime::ipc::Message request, reply;
        request.set_msg_id(own_id ? msg_id : rux::RuntimeService::GetInstance()->GenMessageId());
        // Class 4 with type 3 is the basic-information request for the API level.
        request.set_msg_class(4);
        request.set_msg_type(3);
        int ret = rux::RuntimeService::GetInstance()->InvokeMessage(request, reply, timeout);
        // Printed as -1 when the call fails, since no reply is parsed then.
        int value = -1;
        if (ret == 0) rux::ParseResponse(reply, value);
        Out("invoke " + std::to_string(ret) + " " + std::to_string(value));
      });
    } else if (cmd == "bind" || cmd == "unbind") {
      int k = 0;
      in >> k;
      // Looking up a new number creates an empty entry, filled on first use. Later commands with
      // that number reuse the object, so "unbind" passes the same pointer that "bind" did.
      auto& s = statuses[k];
      if (!s) s.reset(new Status(k));
      if (cmd == "bind") {
        rux::RuntimeService::GetInstance()->Bind(s.get());
      } else {
        rux::RuntimeService::GetInstance()->Unbind(s.get());
      }
      Out(cmd + " " + std::to_string(k) + " done");
    } else if (cmd == "service_side") {
      // The two requests the client facade never makes, sent as they are.
      rux::RUXMessageHandler::GetInstance()->EventResponse(client_id, "event-answer");
      // Only this call's return value is printed; EventResponse returns nothing.
      int ret = rux::RUXMessageHandler::GetInstance()->ServerSendBlock(client_id, "server-block");
      Out("service_side " + std::to_string(ret));
    } else if (cmd == "second") {
      std::string what;
      in >> what;
      // Created by the first "second" command, whatever its next word. It shares the factory with
      // the first client, so "factory" lines carry no "second " prefix.
      if (!second) second = std::make_unique<rux::RUXClient>(client_id, &factory, &second_process);
      if (what == "init") {
        second->Init();
      } else if (what == "register") {
        rux::IdentifyParam identity;
        Out("second register " + std::to_string(second->RegisterRUX(&second_callback, identity)));
      }
    } else if (cmd == "delete") {
      // Leaves client empty: after this only commands that do not use it may follow, such as
      // "second" or "quit".
      client.reset();
      Out("deleted");
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      Out("unknown " + cmd);
    }
  }
  // Reached by "quit" and by the end of input alike. The joins come first because the threads may
  // still be using the client or the runtime service.
  for (auto& t : threads) t.join();
  // The service was handed plain pointers, so every status object is unbound before the map frees
  // it, including those a command already unbound.
  for (auto& entry : statuses) rux::RuntimeService::GetInstance()->Unbind(entry.second.get());
  // Cleared before the clients are destroyed, so their teardown no longer logs through the
  // driver's sink.
  rux::log::SetSink(nullptr);
  second.reset();
  client.reset();
  return 0;
}
