// The parse of every wire schema over any bytes: the first byte picks the message type. What
// parses serializes, and the serialized bytes parse again to the same bytes.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "RUXServiceProto.pb.h"
#include "SmgrParamProto.pb.h"
#include "ipc_param.pb.h"
#include "rux_runtime_data.pb.h"
#include "rux_runtime_ipc.pb.h"
#include "rux_zebapp_data.pb.h"

namespace {

// Gives the list of message types the first input byte chooses from. It holds pointers to the
// generated default instances, which protobuf owns and keeps for the life of the program, so
// nothing here frees them and callers use them only to create new messages.
const std::vector<const google::protobuf::MessageLite*>& Prototypes() {
  // The position in this list is the selector: with 36 entries, byte 40 gives 40 % 36 = 4,
  // ConnectionQRCode. Inserting or reordering entries makes saved inputs run against other types.
  // One byte reaches at most 256 entries.
  static const std::vector<const google::protobuf::MessageLite*> all = {
      &rux::runtime::ipc::Message::default_instance(),
      &rux::runtime::ipc::IntValue::default_instance(),
      &rux::runtime::ipc::StringValue::default_instance(),
      &rux::runtime::data::AccountStatus::default_instance(),
      &rux::runtime::data::ConnectionQRCode::default_instance(),
      &RUXServiceProto::RUXService::default_instance(),
      &RUXServiceProto::ServiceInfo::default_instance(),
      &RUXServiceProto::Endpoint::default_instance(),
      &RUXServiceProto::RUXRequest::default_instance(),
      &RUXServiceProto::RUXResponse::default_instance(),
      &RUXServiceProto::RUXEvent::default_instance(),
      &RUXServiceProto::RUXEventResult::default_instance(),
      &RUXServiceProto::RUXEventResponse::default_instance(),
      &RUXServiceProto::RUXConnectServiceRequest::default_instance(),
      &RUXServiceProto::ConnParam::default_instance(),
      &RUXServiceProto::WifiConfig::default_instance(),
      &RUXServiceProto::BTConfig::default_instance(),
      &RUXServiceProto::BLEConfig::default_instance(),
      &RUXServiceProto::CommunicationData::default_instance(),
      &RUXServiceProto::OnAccountChangeResult::default_instance(),
      &RUXServiceProto::ServerUpdateService::default_instance(),
      &RUXServiceProto::RUXBlock::default_instance(),
      &SMGRParamProto::OnOobInfoCreatedResult::default_instance(),
      &IPCParam::RegisterRUXClient::default_instance(),
      &IPCParam::StartDiscovery::default_instance(),
      &IPCParam::ConnectService::default_instance(),
      &IPCParam::OnConnectServiceResponse::default_instance(),
      &IPCParam::ServerUpdateService::default_instance(),
      &IPCParam::Event::default_instance(),
      &IPCParam::OnServiceLost::default_instance(),
      &IPCParam::ServerAcceptConnection::default_instance(),
      &IPCParam::Block::default_instance(),
      &ZebAppProto::ZebAppStartDiscoveryRequest::default_instance(),
      &ZebAppProto::ZebAppSendPayloadRequest::default_instance(),
      &ZebAppProto::OnEndpointFoundResponse::default_instance(),
      &ZebAppProto::OnConnectionInitiatedResponse::default_instance(),
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  // Without a first byte there is no type to pick, and size - 1 below would wrap.
  if (size == 0) return 0;
  const auto& all = Prototypes();
  const auto* prototype = all[data[0] % all.size()];
  // New() makes an empty message of the prototype's own concrete type and hands ownership to the
  // caller, so one path through MessageLite serves the whole list.
  std::unique_ptr<google::protobuf::MessageLite> m(prototype->New());
  if (!m->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  // The comparison starts from this first output, not from the input. Protobuf accepts several
  // encodings of the same message, such as fields out of order or overlong varints, so input bytes
  // may differ from what is written back.
  std::string once = m->SerializeAsString();
  std::unique_ptr<google::protobuf::MessageLite> again(prototype->New());
  if (!again->ParseFromString(once)) abort();
  if (again->SerializeAsString() != once) abort();
  return 0;
}
