// The authentication write as a peer sends it (attribute 13), in both forms, through what the
// advertising side does with it: Base64, AES-256-ECB under a fixed key, the 15-byte answer.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "appmanager/app_conn_codec.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "identity/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  static rux::Endpoint* endpoint = [] {
    auto* ep = new rux::Endpoint();
    ep->setLtk(std::string(32, '\x42'));
    return ep;
  }();
  for (bool protobuf : {false, true}) {
    rux::AuthWrite msg;
    std::string reason;
    if (!rux::DecodeAuthWrite(data, size, protobuf, &msg, &reason)) continue;
    const std::string cipher = base64::decode(msg.data, true);
    const std::vector<uint8_t> plain =
        endpoint->do_decrypt(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size());
    std::vector<uint8_t> answer;
    if (rux::MakeAuthAnswer(plain, &answer) && answer.size() != rux::kAuthChallengeSize) __builtin_trap();
  }
  return 0;
}
