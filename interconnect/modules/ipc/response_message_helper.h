// Turns a request envelope into its response: a copy of the request with msg_mode 2, sync_id the
// request's msg_id and a fresh msg_id, carrying an IntValue or StringValue as its parameters.
// The sender later overwrites msg_id with its connection's own counter.
#pragma once

#include <string>

#include "rux_runtime_ipc.pb.h"

namespace rux {

enum MsgMode : int { kMsgModeNoAnswer = 0, kMsgModeRequest = 1, kMsgModeResponse = 2 };

enum MsgClass : int {
  kMsgClassClient = 1,
  kMsgClassServer = 2,
  kMsgClassUnused = 3,
  kMsgClassBasicInfo = 4,
  kMsgClassZebApp = 5,
};

class ResponseMessageHelper {
 public:
  // The process-wide response counter's next value; the first is 1. Thread-safe.
  static int NextResponseId();
  // 0, or -1 when the request expects no answer (response then an unchanged copy).
  static int BuildResponseHeader(const runtime::ipc::Message& request, runtime::ipc::Message& response);
  // The header's result; the parameters are set either way.
  static int BuildResponse(const runtime::ipc::Message& request, runtime::ipc::Message& response, int value);
  static int BuildResponse(const runtime::ipc::Message& request, runtime::ipc::Message& response,
                           const std::string& value);
};

}  // namespace rux
