// Every ConnectionProto message over any bytes (the first byte chooses): parsing never crashes, and
// a parsed message writes bytes that parse again to an equal message.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "ConnectionProto.pb.h"

namespace {

template <class M>
void RoundTrip(const std::string& input) {
  M m;
  if (!m.ParseFromString(input)) return;
  const std::string out = m.SerializeAsString();
  M again;
  if (!again.ParseFromString(out)) return;  // a string field of invalid UTF-8 is written, not read
  if (again.SerializeAsString() != out) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int,
                                                                 const std::string&) {}),
                             true);
  (void)quiet;
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace pb = ConnectionProto;
  switch (data[0] % 14) {
    case 0: RoundTrip<pb::AppCommSubTypeBt>(input); break;
    case 1: RoundTrip<pb::AppCommSubTypeIp>(input); break;
    case 2: RoundTrip<pb::AppCommSubTypeP2p>(input); break;
    case 3: RoundTrip<pb::AppCommSubTypeSoftap>(input); break;
    case 4: RoundTrip<pb::AppConnSetting>(input); break;
    case 5: RoundTrip<pb::AppConnSettings>(input); break;
    case 6: RoundTrip<pb::AppCurrSetting>(input); break;
    case 7: RoundTrip<pb::AppSuppSetting>(input); break;
    case 8: RoundTrip<pb::AppPairWrite>(input); break;
    case 9: RoundTrip<pb::AppPairRead>(input); break;
    case 10: RoundTrip<pb::AppAuthWrite>(input); break;
    case 11: RoundTrip<pb::AppAuthRead>(input); break;
    case 12: RoundTrip<pb::ConnectionMsg>(input); break;
    default: RoundTrip<pb::AppPayloadMsg>(input); break;
  }
  return 0;
}
