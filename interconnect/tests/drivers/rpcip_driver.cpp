// Stands in for the RMI layer in the black-box tests and the benchmark: runs the RPC server with a
// handler, or sends calls through one governor per call, and prints what happens on stdout.
//
//   rpcip_driver server [fail_cmd]      "port N", then "handled cmd=C len=L" per handler call; a
//                                        call with command fail_cmd fails (result 5)
//   rpcip_driver client                 reads commands on stdin:
//       send ID ADDR PORT WAIT CMD LEN  "sent ID RC"; later "done ID STATUS"
//       again ID                         a second SendRequest on ID's governor: "again ID RC"
//       drop ID                          destroys ID's governor (client_quit): "dropped ID"
// Every runtime log line is echoed as "log L TAG: TEXT". With RPCIP_DTLS_PSK_FILE set, the server
// and the calls run DTLS with the key in that file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "driver_io.h"
#include "transport/rpcipgovernor/coap_log.h"
#include "transport/rpcipgovernor/rux_rpc_ip_governor.h"

namespace {

int OnDone(int status, int request_id) {
  Print("done " + std::to_string(request_id) + " " + std::to_string(status));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s server [fail_cmd] | client\n", argv[0]);
    return 2;
  }
  PrintRuntimeLog();
  // The runtime's other CoAP parts install libcoap's log hook; the driver stands in for them.
  coap_set_log_handler([](coap_log_t level, const char* message) { rux::CoapLog::Output(level, message); });
  std::string mode = argv[1];
  if (mode == "server") {
    long fail_cmd = argc > 2 ? strtol(argv[2], nullptr, 10) : -1;
    rux::RuxRpcIpGovernor governor;
    if (getenv("RPCIP_DTLS_PSK_FILE")) {
      governor.SetDtls(true);
      governor.SetPskFile(getenv("RPCIP_DTLS_PSK_FILE"));
    }
    int port = governor.StartServer([fail_cmd](const std::string& data, unsigned cmd) {
      Print("handled cmd=" + std::to_string(cmd) + " len=" + std::to_string(data.size()));
      return static_cast<long>(cmd) == fail_cmd ? 5 : 0;
    });
    Print("port " + std::to_string(port));
    if (port <= 0) return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  std::map<int, std::unique_ptr<rux::RuxRpcIpGovernor>> calls;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    int id = 0;
    in >> verb >> id;
    if (verb == "send") {
      std::string address;
      unsigned port = 0;
      int wait = 0, cmd = 0;
      size_t length = 0;
      in >> address >> port >> wait >> cmd >> length;
      std::string data(length, '\0');
      for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>('a' + i % 26);
      auto& governor = calls[id];
      governor.reset(new rux::RuxRpcIpGovernor());
      if (getenv("RPCIP_DTLS_PSK_FILE")) {
        governor->SetDtls(true);
        governor->SetPskFile(getenv("RPCIP_DTLS_PSK_FILE"));
      }
      int rc = governor->SendRequest(address, port, wait, cmd, id, data, &OnDone);
      Print("sent " + std::to_string(id) + " " + std::to_string(rc));
    } else if (verb == "again") {
      int rc = calls.count(id) ? calls[id]->SendRequest("127.0.0.1", 1, 1, 0, id, "x", &OnDone) : -100;
      Print("again " + std::to_string(id) + " " + std::to_string(rc));
    } else if (verb == "drop") {
      calls.erase(id);
      Print("dropped " + std::to_string(id));
    }
  }
  calls.clear();
  // Detached client threads end within a second of their quit.
  sleep(1);
  return 0;
}
