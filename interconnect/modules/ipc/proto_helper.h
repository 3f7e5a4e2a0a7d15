// Conversions between the API's service and endpoint descriptions and their service messages.
// Endpoint fields 10 to 14 (discovery figures) and service fields 5 and 6 are not carried.
#pragma once

#include "RUXServiceProto.pb.h"
#include "ipc/rux_api_types.h"

namespace rux {

class ProtoHelper {
 public:
  static void ToRUXServiceProto(const RUXServiceInfo& info, RUXServiceProto::RUXService* proto);
  static RUXServiceInfo ToRUXServiceInfo(const RUXServiceProto::RUXService& proto);
  static void ToEndpointProto(const RUXEndpointInfo& info, RUXServiceProto::Endpoint* proto);
  static RUXEndpointInfo ToRUXEndpointInfo(const RUXServiceProto::Endpoint& proto);
};

}  // namespace rux
