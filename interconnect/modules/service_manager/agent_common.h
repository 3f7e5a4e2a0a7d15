// What the local service agent and the client agent share: reading the app layer's endpoint
// descriptions into their records, and the endpoint and link parameters of the connection
// reports they hand to their applications. Free of state; any thread.
#pragma once

#include <string>

#include "RUXServiceProto.pb.h"
#include "appmanager/app_info.h"
#include "appmanager/conn_object_base.h"

namespace rux {

// The peer's short id hash in an app endpoint description: the first three characters of its id
// hash, or the short id hash the app layer fills in when the long one is not given.
std::string ShortIdHashOf(const AppEndPointInfo& desc);
// The peer's description from an app endpoint description (the id hash cut to 3 characters, the
// version kept when the new one is 0 or -128); nothing without one.
void FillEndpointInfo(AgentEndpointInfo& info, const AppEndPointInfo* desc);
// A level's link parameters: from the description at level 0 without parameters, else from them.
void FillLevelConnInfo(LevelConnInfo& level, int connLevel, const AppEndPointInfo* desc,
                       const AppConnectionInfo* params);
// The Wi-Fi connection types, whose reports carry a WifiConfig.
bool IsWifiConnType(int connType);

// A peer's records of its three connection levels (0 auto, 1 basic, 2 advanced). Levels outside
// them are logged under tag and read as level 0.
int ClampConnLevel(int level, const char* tag);
bool AnyLevelConnected(const LevelConnInfo (&levels)[3]);
// The record traffic goes on: level 1 for the mirror type while it is connected, else level 2 when
// connected, else level 1 when connected, else level 0 (connected or not).
const LevelConnInfo& TrafficLevel(const LevelConnInfo (&levels)[3], const std::string& serviceType);

// The endpoint of a report or a service record, and back.
void EndpointInfoToProto(const AgentEndpointInfo& info, RUXServiceProto::Endpoint* ep);
AgentEndpointInfo EndpointInfoFromProto(const RUXServiceProto::Endpoint& ep);
// A report's link parameters: level, type, role, the private data and the link's own settings (a
// WifiConfig for the Wi-Fi types, a BTConfig for types 4 and 8).
void FillConnParam(RUXServiceProto::ConnParam* param, int connLevel, const LevelConnInfo& level,
                   const std::string& privateData);

}  // namespace rux
