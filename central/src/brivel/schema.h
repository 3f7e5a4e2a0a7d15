// Names around the link schema (proto/message.proto): frame kinds, the type under which a primary
// offers the central data service, and the topics this service publishes and accepts.
#pragma once

namespace brivel {

// PbLinkData.kind. Only publications are built and accepted.
enum LinkFrameKind {
    MIPS_PUB = 0,
    MIPS_SUB = 1,
    MIPS_UNSUB = 2,
};

// The central data service: the type discovery filters on, and its (empty) uuid.
constexpr const char CENTRAL_SERVICE_TYPE[] =
    "urn:zanth-spec-v3:com.zeb.rux:service:zebhome-hub:00017805:1.0";
constexpr const char CENTRAL_SERVICE_UUID[] = "";

// Inside the program a topic's first path element names the far end; it is cut off on the wire
// and put back on arrival.
constexpr const char TOPIC_MASTER[] = "master";
constexpr const char TOPIC_LOCAL[] = "local";

// Published to the primary.
constexpr const char TOPIC_DEV_MSG[] = "master/bridge/devMsg";
constexpr const char TOPIC_DEV_OFFLINE[] = "master/bridge/devOffline";
constexpr const char TOPIC_BT_RPC_REQ[] = "master/bt/rpcReq";
constexpr const char TOPIC_BT_RESPONSE_RET[] = "local/bridge/btResponse";

// Accepted from the primary (after "local" is put in front).
constexpr const char TOPIC_IN_BTGW_RPC_REQ[] = "local/btGw/rpcReq";
constexpr const char TOPIC_IN_BT_RESPONSE[] = "local/bridge/btResponse";
constexpr const char TOPIC_IN_BRIDGE_RPC_REQ[] = "local/bridge/rpcReq";
constexpr const char TOPIC_IN_GET_DEV_LIST[] = "local/bridge/getDevList";

}  // namespace brivel
