// The service messages in their fixed log form, the parse and serialise wrappers, and the two peer
// lookups over the service manager's agents. The printers are pure; names, addresses, passwords
// and accounts are dropped (label and value) through HideSensitive, so they never reach a log.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "RUXServiceProto.pb.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace rux {

class RemoteClient;
class RemoteServiceAgent;

// The empty text, whatever the segment.
std::string HideSensitive(const std::string& segment);

bool ParseProtoFromString(const std::string& data, google::protobuf::MessageLite& message);
void SerializeProtoToBytes(std::vector<uint8_t>& out, const google::protobuf::MessageLite& message);

std::string EndpointToString(const RUXServiceProto::Endpoint& m);
std::string ServiceToString(const RUXServiceProto::RUXService& m);
std::string RequestToString(const RUXServiceProto::RUXRequest& m);
std::string ResponseToString(const RUXServiceProto::RUXResponse& m);
std::string EventToString(const RUXServiceProto::RUXEvent& m);
std::string WifiConfigToString(const RUXServiceProto::WifiConfig& m);
std::string BTConfigToString(const RUXServiceProto::BTConfig& m);
std::string ConnParamToString(const RUXServiceProto::ConnParam& m);
std::string ConnectServiceRequestToString(const RUXServiceProto::RUXConnectServiceRequest& m);
std::string ConnectServiceResponseToString(const RUXServiceProto::RUXConnectServiceResponse& m);
std::string AccountChangeResultToString(const RUXServiceProto::OnAccountChangeResult& m);
std::string ServiceChangeResultToString(const RUXServiceProto::OnServiceChangeResult& m);

// The remote service the client agent of clientId holds for serviceId; empty when either is missing.
std::shared_ptr<RemoteServiceAgent> getRemoteServiceForClient(const std::string& clientId,
                                                              const std::string& serviceId);
// The remote client the service agent of serviceId holds: by full id when clientId is longer than
// 8 characters and holds ':', else by pure id. Empty when either is missing.
std::shared_ptr<RemoteClient> getRemoteClientForService(const std::string& clientId, const std::string& serviceId);

}  // namespace rux
