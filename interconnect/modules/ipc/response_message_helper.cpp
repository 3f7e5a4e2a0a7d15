/*
 * Builds the reply to an IPC request by copying the envelope, swapping the ids and serializing the
 * result value into packed_para. Both BuildResponse overloads go through BuildResponseHeader first
 * and return its code.
 */
#include "ipc/response_message_helper.h"

#include <atomic>

#include "base/log/rux_log.h"

namespace rux {

namespace {
const char kResponseMessageHelperTag[] = "ResponseMessageHelper";
std::atomic<int> response_counter{0};
}  // namespace

// fetch_add returns the value before the addition, hence the + 1: the first call reads 0 and gives
// 1.
int ResponseMessageHelper::NextResponseId() { return response_counter.fetch_add(1) + 1; }

int ResponseMessageHelper::BuildResponseHeader(const runtime::ipc::Message& request,
                                               runtime::ipc::Message& response) {
  // Mode and id are read first because response may be the same object as request. A request with
  // msg_id 7 must end up with sync_id 7, even though set_msg_id overwrites that field below.
  const int mode = request.msg_mode();
  const int id = request.msg_id();
  if (&response != &request) response.CopyFrom(request);
  if (mode != kMsgModeRequest) {
    RUX_LOGE(kResponseMessageHelperTag, "not need to response to Request");
    return -1;
  }
  RUX_LOGD(kResponseMessageHelperTag, "need to response to Request");
  response.set_msg_id(NextResponseId());
  response.set_sync_id(id);
  response.set_msg_mode(kMsgModeResponse);
  return 0;
}

int ResponseMessageHelper::BuildResponse(const runtime::ipc::Message& request,
                                         runtime::ipc::Message& response, int value) {
  int rc = BuildResponseHeader(request, response);
  runtime::ipc::IntValue result;
  result.set_value(value);
  response.set_packed_para(result.SerializeAsString());
  return rc;
}

int ResponseMessageHelper::BuildResponse(const runtime::ipc::Message& request,
                                         runtime::ipc::Message& response, const std::string& value) {
  int rc = BuildResponseHeader(request, response);
  runtime::ipc::StringValue result;
  result.set_value(value);
  response.set_packed_para(result.SerializeAsString());
  return rc;
}

}  // namespace rux
