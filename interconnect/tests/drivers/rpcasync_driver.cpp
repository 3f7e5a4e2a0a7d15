// Stands in for the RMI layer in the black-box tests and the benchmark: one asynchronous RPC
// governor driven by commands on stdin, what happens printed on stdout.
//
//   start D                              StartService(D) with a handler: "started RC port P"
//   link STAT COMMID LTKHEX IP           DeliverRpcInfo with role 1: "linked"
//   send ID COMMID LTKHEX IP CMD LEN     SendMsg of LEN pattern bytes: "sent ID RC", later
//                                        "done ID CODE BODYLEN on=THREAD"
//   burst FIRST N COMMID LTKHEX IP CMD LEN   N sends with ids FIRST.. (one line "burst N")
//   dtls                                 "dtls 0|1"
//   hold / release                       the handler waits from its next call until release: "held",
//                                        "released"
// The handler prints "handled cmd=C len=L intact=0|1 on=THREAD" (intact: the bytes are the
// pattern; THREAD the name of the thread it ran on). Every
// runtime log line is echoed as "log L TAG: TEXT". EOF ends it (DeInit).
#include <stdio.h>
#include <sys/prctl.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "driver_io.h"
#include "transport/rpcasynccoapgovernor/rpc_async_coap_governor.h"

namespace {

std::mutex hold_mutex;
std::condition_variable hold_cv;
bool holding = false;

std::string Pattern(size_t length) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

// The calling thread's name.
std::string ThreadName() {
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main() {
  PrintRuntimeLog();
  using rux::rpcasynccoapgovernor::RpcAsyncCoapGovernor;
  {
    RpcAsyncCoapGovernor governor;
    auto send = [&governor](int id, const std::string& comm, const std::string& ltk, const std::string& ip,
                            uint32_t cmd, size_t length) {
      int rc = governor.SendMsg(comm, ltk, ip, 0, cmd, Pattern(length),
                                [id](uint32_t code, uint32_t, std::string body) {
                                  Print("done " + std::to_string(id) + " " + std::to_string(code) + " " +
                                        std::to_string(body.size()) + " on=" + ThreadName());
                                  return 0;
                                });
      return rc;
    };
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string verb;
      in >> verb;
      if (verb == "start") {
        int dtls = 0;
        in >> dtls;
        int rc = governor.StartService(dtls != 0, [](const std::string& data, uint32_t cmd) {
          {
            std::unique_lock<std::mutex> lock(hold_mutex);
            hold_cv.wait(lock, [] { return !holding; });
          }
          Print("handled cmd=" + std::to_string(cmd) + " len=" + std::to_string(data.size()) +
                " intact=" + (data == Pattern(data.size()) ? "1" : "0") + " on=" + ThreadName());
          return 0;
        });
        Print("started " + std::to_string(rc) + " port " + std::to_string(governor.ServerPort()));
      } else if (verb == "link") {
        rux::RpcIpGovernorInfo info;
        int stat = 0;
        std::string ltk;
        in >> stat >> info.communication_Identification_ >> ltk >> info.ip;
        info.role = 1;
        info.connStat = static_cast<uint8_t>(stat);
        info.ltk = FromHex(ltk);
        governor.DeliverRpcInfo(info);
        Print("linked");
      } else if (verb == "send") {
        int id = 0;
        std::string comm, ltk, ip;
        uint32_t cmd = 0;
        size_t length = 0;
        in >> id >> comm >> ltk >> ip >> cmd >> length;
        Print("sent " + std::to_string(id) + " " + std::to_string(send(id, comm, FromHex(ltk), ip, cmd, length)));
      } else if (verb == "burst") {
        int first = 0, n = 0;
        std::string comm, ltk, ip;
        uint32_t cmd = 0;
        size_t length = 0;
        in >> first >> n >> comm >> ltk >> ip >> cmd >> length;
        for (int i = 0; i < n; ++i) send(first + i, comm, FromHex(ltk), ip, cmd, length);
        Print("burst " + std::to_string(n));
      } else if (verb == "hold" || verb == "release") {
        {
          std::lock_guard<std::mutex> lock(hold_mutex);
          holding = verb == "hold";
        }
        hold_cv.notify_all();
        Print(verb == "hold" ? "held" : "released");
      } else if (verb == "dtls") {
        Print(std::string("dtls ") + (governor.GetCurrentEnableDtls() ? "1" : "0"));
      }
    }
  }
  rux::log::SetSink(nullptr);
  return 0;
}
