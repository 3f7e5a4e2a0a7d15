// The pairing write as a peer sends it (attribute 8): the account handshake message test, then the
// key pairing request in both forms with its Base64 values.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "HandShakeProto.pb.h"
#include "appmanager/app_conn_codec.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/utils/uuid_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (rux::log::SetSink([](int, const std::string&, const std::string&) {}), true);
  (void)quiet;
  HandShakeProto::HandShakeMessage hs;
  if (hs.ParseFromArray(data, static_cast<int>(size))) (void)rux::IsValidUuid(hs.sessionid());
  for (bool protobuf : {false, true}) {
    rux::PairWrite msg;
    std::string reason;
    if (!rux::DecodePairWrite(data, size, protobuf, &msg, &reason)) continue;
    (void)base64::decode(msg.pa, true);
    (void)base64::decode(msg.na, true);
  }
  return 0;
}
