/*
 * Copies endpoint and service records field by field between the runtime's own classes and their
 * protobuf messages, in both directions. The service converters use the endpoint ones for the
 * nested endpoint. A new field has to be added to both directions, or it is lost on a round trip.
 */
#include "ipc/proto_helper.h"

namespace rux {

// The target must not be null. Fields it already holds are overwritten, so a message can be
// reused.
void ProtoHelper::ToEndpointProto(const RUXEndpointInfo& info, RUXServiceProto::Endpoint* proto) {
  proto->set_idhash(info.GetIdhash());
  proto->set_name(info.GetName());
  proto->set_mac(info.GetMac());
  proto->set_ip(info.GetIp());
  proto->set_bdaddr(info.GetBdaddr());
  proto->set_quvversion(info.GetQuvVersion());
  proto->set_verifystatus(info.GetVerifyStatus());
  proto->set_sdkversion(info.GetSdkVersion());
  proto->set_comparenum(info.GetCompareNum());
  proto->set_certcommonname(info.GetCertCommonName());
  proto->set_certexpirytime(info.GetCertExpiryTime());
}

// A field absent from the message arrives as its protobuf default, not as an error.
RUXEndpointInfo ProtoHelper::ToRUXEndpointInfo(const RUXServiceProto::Endpoint& proto) {
  RUXEndpointInfo info;
  info.SetIdhash(proto.idhash())
      .SetName(proto.name())
      .SetMac(proto.mac())
      .SetIp(proto.ip())
      .SetBdaddr(proto.bdaddr())
      .SetQuvVersion(proto.quvversion())
      .SetVerifyStatus(proto.verifystatus())
      .SetSdkVersion(proto.sdkversion())
      .SetCompareNum(proto.comparenum())
      .SetCertCommonName(proto.certcommonname())
      .SetCertExpiryTime(proto.certexpirytime());
  return info;
}

void ProtoHelper::ToRUXServiceProto(const RUXServiceInfo& info, RUXServiceProto::RUXService* proto) {
  proto->set_serviceid(info.GetServiceId());
  proto->set_type(info.GetType());
  proto->set_name(info.GetName());
  proto->set_appdata(info.GetAppData());
  // Calling mutable_endpoint creates the nested message, so the endpoint counts as present even
  // when its values are empty.
  ToEndpointProto(info.GetEndpointInfo(), proto->mutable_endpoint());
}

RUXServiceInfo ProtoHelper::ToRUXServiceInfo(const RUXServiceProto::RUXService& proto) {
  RUXServiceInfo info;
  info.SetServiceId(proto.serviceid())
      .SetType(proto.type())
      .SetName(proto.name())
      .SetAppData(proto.appdata())
      .SetEndpointInfo(ToRUXEndpointInfo(proto.endpoint()));  // the default Endpoint when absent
  return info;
}

}  // namespace rux
