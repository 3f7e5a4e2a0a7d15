// The CoAP governor's attribute server side: the find, read, write, notify-set and protocol-entry
// requests of peers, answered from the local attributes (Block2 for long answers) and handed to
// the attribute callback.
#include "governor/coap/coap_governor.h"

#include <coap3/coap.h>
#include <netdb.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "CoapMessageProto.pb.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/utils/uuid_utils.h"
#include "governor/coap/coap_query.h"
#include "identity/endpoint.h"
#include "transport/rpcasynccoapgovernor/pdu_view.h"

namespace rux {
namespace {

// Answers peers' requests from the local attributes. The libcoap entry points pass through Serve,
// which turns the request into a plain message, runs the governor's handler and copies the reply
// back. Find, read, write and protobuf requests first go through sliceProcessor_, which sorts out
// duplicates and gathers blocks; the record it yields is closed with RespondAndRemove on each
// later way out. Notify-set requests need no record. DispatchWrite chooses between local
// attributes and the subscriptions in remoteAttributes_, and the attribute callback is called
// without remoteAttrLock_ held.
constexpr int kWriteConflict = -17;  // a write callback's refusal, answered 4.09

using rpcasynccoapgovernor::NowMs;

// Copies by length rather than relying on a terminator, and turns a missing query into an empty
// string, which the parsers can take like any other text.
std::string QueryText(const coap_string_t* query) {
  return query && query->s ? std::string(reinterpret_cast<const char*>(query->s), query->length) : std::string();
}

// Peer text in a log line: at most 32 characters, so a long role cannot flood the log.
std::string Clip(const std::string& text) { return text.size() > 32 ? text.substr(0, 32) + "..." : text; }

// A request served by a handler: the message view in, the message view out, the governor from the
// context, so the handlers themselves never touch libcoap.
template <typename Work>
void Serve(coap_session_t* session, const coap_pdu_t* request, coap_pdu_t* response, Work work) {
  // The governor must have been stored as the context's app data. Without it the response is left
  // as libcoap passed it in.
  auto* self = static_cast<CoapGovernor*>(coap_get_app_data(coap_session_get_context(session)));
  if (!self) return;
  int port = 0;
  std::string address = rpcasynccoapgovernor::PeerAddress(session, &port);
  coap::Message in = rpcasynccoapgovernor::FromPdu(request);
  coap::Message out;
  // Runs before Serve returns, so the lambdas may capture the entry points' local strings by
  // reference.
  work(self, in, address, port, &out);
  rpcasynccoapgovernor::FillPdu(out, response);
}

}  // namespace

// ---- handlers ----

void CoapGovernor::OnFind(coap_resource_t*, coap_session_t* session, const coap_pdu_t* request,
                          const coap_string_t* query, coap_pdu_t* response) {
  std::string text = QueryText(query);
  Serve(session, request, response, [&](CoapGovernor* self, const coap::Message& in, const std::string& address,
                                        int port, coap::Message* out) {
    self->HandleAttrFindRequest(in, text, address, port, out);
  });
}

void CoapGovernor::OnRead(coap_resource_t*, coap_session_t* session, const coap_pdu_t* request,
                          const coap_string_t* query, coap_pdu_t* response) {
  std::string text = QueryText(query);
  Serve(session, request, response, [&](CoapGovernor* self, const coap::Message& in, const std::string& address,
                                        int port, coap::Message* out) {
    self->HandleAttrReadRequest(in, text, address, port, out);
  });
}

void CoapGovernor::OnWrite(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                           const coap_string_t* query, coap_pdu_t* response) {
  std::string text = QueryText(query);
  // The handle travels in the resource name, not in the query, so HandleAttrWriteRequest has to
  // parse it back out of this text.
  std::string name = ResourceName(resource);
  Serve(session, request, response, [&](CoapGovernor* self, const coap::Message& in, const std::string& address,
                                        int port, coap::Message* out) {
    self->HandleAttrWriteRequest(in, name, text, address, port, out);
  });
}

void CoapGovernor::OnNotifySet(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                               const coap_string_t* query, coap_pdu_t* response) {
  std::string text = QueryText(query);
  std::string name = ResourceName(resource);
  Serve(session, request, response, [&](CoapGovernor* self, const coap::Message& in, const std::string& address,
                                        int port, coap::Message* out) {
    self->attrNotifySetHandle(in, name, text, address, port, out);
  });
}

// The query is ignored: everything a protobuf request says is in its body. The name only serves
// the slice processor.
void CoapGovernor::OnProtoEntry(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                                const coap_string_t*, coap_pdu_t* response) {
  std::string name = ResourceName(resource);
  Serve(session, request, response, [&](CoapGovernor* self, const coap::Message& in, const std::string& address,
                                        int port, coap::Message* out) {
    self->OnRequestProtoMessagesHandle(in, name, address, port, out);
  });
}

// Builds a new endpoint for the peer behind one request, so that callbacks have something to
// identify it by and address it with. The port is the one the peer states, or empty when it states
// none. The endpoint is given a plain pointer to this governor, so it must not be used after the
// governor is gone.
std::shared_ptr<Endpoint> CoapGovernor::MakeRequester(const std::string& address, const std::string& port) {
  auto endpoint = std::make_shared<Endpoint>();
  BonjourServiceInfo record;
  record.texts[3] = address;
  record.texts[4] = port;
  endpoint->setBonjourService(record);
  endpoint->SetGovernor(BASIC, this);
  // Reached over this governor: Endpoint::isSameEndpoint then matches a requester without an id
  // hash to the app objects' stored peer by its address.
  endpoint->foundByGovernor = this;
  return endpoint;
}

namespace {

// Later Block2 blocks of a stored find or read answer; true when the request was one.
bool ServeLaterBlock(CoapSliceProcessing& slices, const coap::Message& request, coap::Message* response,
                     const char* name, const std::string& address, int port) {
  coap::Block block;
  // A request without Block2, or one for block 0, starts a new exchange and takes the normal path;
  // block 1 and up continue an answer already given.
  if (!request.GetBlock(coap::kBlock2, &block) || block.num == 0) return false;
  std::shared_ptr<RequestMessage> record;
  // The result is not needed: the caller stops here in any case, with the response as
  // CombinePackage left it.
  slices.CombinePackage(request, response, name, address, port, &record, NowMs());
  return true;
}

}  // namespace

// Looks the uuid up among the local attributes and answers with a JSON description, including the
// handle that older peers need for writes and subscriptions. A query without a uuid and an unknown
// uuid both give 404.
void CoapGovernor::HandleAttrFindRequest(const coap::Message& request, const std::string& query,
                                         const std::string& address, int port, coap::Message* response) {
  RUX_LOGD(kLogTag, "HandleAttrFindRequest");
  if (ServeLaterBlock(*sliceProcessor_, request, response, kFindName, address, port)) return;
  std::shared_ptr<RequestMessage> record;
  // The record is used only after a true result. On false the response stays as the filter left it
  // and no lookup takes place.
  if (!sliceProcessor_->FilteringRequests(request, response, kFindName, address, port, &record, NowMs())) {
    RUX_LOGD(kLogTag, "filtering duplicate requests");
    return;
  }
  std::string uuid;
  if (!coapgov::ParseUuidQuery(query, &uuid)) {
    RUX_LOGE(kLogTag, "3. reponse %d", 404);
    // Error endings also pass the record's key, so the record taken out by the filter does not
    // outlive its request.
    sliceProcessor_->RespondAndRemove(request, response, 404, record->key, std::string());
    return;
  }
  auto attribute = FindLocalAttribute(uuid);
  if (!attribute) {
    RUX_LOGD(kLogTag, "2. reponse %d", 404);
    sliceProcessor_->RespondAndRemove(request, response, 404, record->key, std::string());
    return;
  }
  nlohmann::json answer;
  answer["handle"] = attribute->handle;
  answer["properties"] = attribute->properties;
  answer["self"] = "/gatt/characteristics/" + std::to_string(attribute->handle);
  answer["uuid"] = attribute->uuid;
  // Strict dumping throws on text that is not valid UTF-8. The replace handler puts a substitute
  // character in its place, so an odd uuid cannot raise an exception inside a libcoap callback.
  std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  RUX_LOGD(kLogTag, "2. reponse %d\xef\xbc\x8c data:%s", 205, text.c_str());
  // Statuses are written as decimal class and detail: 205 stands for CoAP 2.05 and 404 for 4.04.
  sliceProcessor_->RespondAndRemove(request, response, 205, record->key, text);
}

// Like the find handler, but the value comes from the attribute callback at the time of the
// request, not from what was stored earlier.
void CoapGovernor::HandleAttrReadRequest(const coap::Message& request, const std::string& query,
                                         const std::string& address, int port, coap::Message* response) {
  RUX_LOGD(kLogTag, "HandleAttrReadRequest");
  // Comes first so that a long value asks the callback once, for the first block; later blocks are
  // cut from the stored answer and so belong to the same value.
  if (ServeLaterBlock(*sliceProcessor_, request, response, kReadName, address, port)) return;
  std::shared_ptr<RequestMessage> record;
  if (!sliceProcessor_->FilteringRequests(request, response, kReadName, address, port, &record, NowMs())) {
    RUX_LOGD(kLogTag, "filtering duplicate requests");
    return;
  }
  std::string uuid;
  if (!coapgov::ParseUuidQuery(query, &uuid)) {
    RUX_LOGD(kLogTag, "4. reponse %d", 404);
    sliceProcessor_->RespondAndRemove(request, response, 404, record->key, std::string());
    return;
  }
  auto attribute = FindLocalAttribute(uuid);
  if (!attribute) {
    RUX_LOGD(kLogTag, "3. reponse %d", 404);
    sliceProcessor_->RespondAndRemove(request, response, 404, record->key, std::string());
    return;
  }
  // Without this, a callback that sets nothing, or a missing callback, would let the value of an
  // earlier read or write go out as the answer.
  attribute->value.clear();
  // The pointer is read into a local once, so the test and the call use the same one. The port is
  // empty because a read query names only the uuid.
  if (IAttributeCallback* callback = callback_) callback->OnAttributeReadRequest(attribute, MakeRequester(address, ""));
  nlohmann::json answer;
  answer["handle"] = attribute->handle;
  answer["self"] = "/gatt/characteristics/" + std::to_string(attribute->handle);
  // JSON strings must be valid text, so the raw bytes travel as base64. That also leaves nothing
  // in this answer for the plain dump below to reject.
  answer["value"] = base64_encode(attribute->value.data(), attribute->value.size(), 0);
  std::string text = answer.dump();
  RUX_LOGD(kLogTag, "2. reponse %d\xef\xbc\x8c data size:%zu", 205, text.size());
  sliceProcessor_->RespondAndRemove(request, response, 205, record->key, text);
}

// Applies a complete write and returns the status to answer. The role is the sender's: "client"
// writes to an attribute of this device, and whatever else is passed is handled as "server", so
// the caller must have limited the role to these two.
int CoapGovernor::DispatchWrite(const std::string& role, int handle, const std::string& data,
                                const std::string& address, const std::string& port) {
  IAttributeCallback* callback = callback_;
  if (role == "client") {
    // A negative handle means the resource name did not parse. It is tested before the cast, since
    // -1 would turn into 0xFFFFFFFF and be looked up as if it were a real handle.
    auto attribute = handle >= 0 ? GetAttributeFromLocalGattServerByHandle(static_cast<uint32_t>(handle)) : nullptr;
    if (!attribute || !callback) {
      RUX_LOGD(kLogTag, "5. reponse %d", 404);
      return 404;
    }
    // Set before the call because the callback receives the new value through the attribute
    // itself.
    attribute->setValue(data);
    int ret = callback->OnAttributeWriteRequest(attribute, MakeRequester(address, port));
    RUX_LOGD(kLogTag, "OnAttributeWriteRequest ret = %d", ret);
    if (ret == 0) {
      RUX_LOGD(kLogTag, "2. reponse %d", 205);
      return 205;
    }
    // Of the callback's results, 0 becomes 205, -17 becomes 409, and anything else, such as -1,
    // falls through to 404.
    if (ret == kWriteConflict) {
      RUX_LOGD(kLogTag, "3. reponse %d", 409);
      return 409;
    }
    RUX_LOGD(kLogTag, "4. reponse %d", 404);
    return 404;
  }
  // "server": a peer whose attribute this device subscribed to notifies a new value.
  std::vector<std::pair<std::shared_ptr<Endpoint>, std::vector<std::shared_ptr<Attribute>>>> matches;
  {
    // Matching entries are copied out so that the callback runs unlocked. A callback that
    // subscribes or unsubscribes takes this same mutex and would otherwise deadlock. The copied
    // shared_ptrs also keep the attributes alive if the table changes meanwhile.
    std::lock_guard<std::mutex> guard(remoteAttrLock_);
    RUX_LOGD(kLogTag, "remote gatt server size:%zu", remoteAttributes_.size());
    for (auto& entry : remoteAttributes_) {
      BonjourServiceInfo record = entry.first->getBonjourService();
      // The port compared is the one stated in the query, not the source port of the request. Both
      // parts must equal the record of the endpoint stored when subscribing.
      if (record.ip() != address || record.port() != port) continue;
      RUX_LOGD(kLogTag, "match to equal ip:%s, idhash:%s", address.c_str(),
               entry.first->getShortIdHash().c_str());
      RUX_LOGD(kLogTag, "attbute lists size:%zu", entry.second.size());
      matches.emplace_back(entry.first, entry.second);
    }
  }
  for (auto& match : matches) {
    for (auto& attribute : match.second) {
      // The first match ends the search: with handles 10 and 11 stored, a notification for 11
      // skips the first entry, updates the second and returns.
      if (handle < 0 || attribute->handle != static_cast<uint32_t>(handle)) continue;
      RUX_LOGD(kLogTag, "DoHandleServerRoleWriteRequest");
      RUX_LOGD(kLogTag, "match to equal handle from traversal values");
      if (!callback) {
        RUX_LOGE(kLogTag, "3. response %d", 404);
        return 404;
      }
      attribute->setValue(data);
      // Passes the endpoint stored at subscription, not a new requester as for a client write, so
      // the callback sees the peer object it subscribed with.
      callback->OnAttributeNotification(attribute, match.first);
      RUX_LOGD(kLogTag, "2. response %d", 205);
      return 205;
    }
  }
  RUX_LOGE(kLogTag, "3. response %d", 404);
  return 404;
}

// Gathers the body over as many blocks as it takes, then dispatches once. Role and handle are
// parsed on each block, but a bad one is refused only when the body is complete.
void CoapGovernor::HandleAttrWriteRequest(const coap::Message& request, const std::string& name,
                                          const std::string& query, const std::string& address, int port,
                                          coap::Message* response) {
  RUX_LOGD(kLogTag, "HandleAttrWriteRequest");
  coapgov::WriteQuery parsed;
  // Admitting just these two roles is what lets DispatchWrite treat everything other than "client"
  // as "server".
  bool compliant = coapgov::ParseWriteQuery(query, &parsed) && !parsed.too_long &&
                   (parsed.role == "client" || parsed.role == "server");
  int handle = coapgov::ParseWriteResourceHandle(name);
  // Logged only; the negative handle goes on to DispatchWrite, which answers 404 for it under
  // either role.
  if (handle < 0) RUX_LOGE(kLogTag, "1. response %d", 404);
  RUX_LOGD(kLogTag, "attrWriteHandle remote(%s:%d) role is %s, request uri:%s", address.c_str(), port,
           Clip(parsed.role).c_str(), name.c_str());
  std::shared_ptr<RequestMessage> record;
  // With a body in three blocks, the first two return here with the response as CombinePackage
  // left it, and the third goes on to the dispatch.
  if (sliceProcessor_->CombinePackage(request, response, name, address, port, &record, NowMs()) !=
      CoapSliceProcessing::COMBINNATION_COMPLETE_PACKAGE) {
    RUX_LOGD(kLogTag, "expect to continue receive block");
    return;
  }
  RUX_LOGD(kLogTag, "1. remote request big package size:%zu", record->data.size());
  int status;
  if (compliant) {
    // Uses the port from the query, where the sender's governor listens, rather than the session's
    // port.
    status = DispatchWrite(parsed.role, handle, record->data, address, parsed.port);
  } else {
    RUX_LOGE(kLogTag, "non compliant roles(%s)", Clip(parsed.role).c_str());
    status = 404;
  }
  RUX_LOGD(kLogTag, "5. response %d", status);
  sliceProcessor_->RespondAndRemove(request, response, status, record->key, std::string());
}

// Checks a subscription request and answers it. No subscriber is stored here; NotifyAttribute is
// given its peer by its caller.
void CoapGovernor::attrNotifySetHandle(const coap::Message&, const std::string& name, const std::string& query,
                                       const std::string& address, int, coap::Message* response) {
  RUX_LOGD(kLogTag, "attrNotifySetHandle");
  int handle = coapgov::ParseNotifyResourceHandle(name);
  RUX_LOGD(kLogTag, "client(%s) request uri:%s", address.c_str(), name.c_str());
  int notify = 0;
  int status;
  // The order of the tests decides the status: an unreadable resource name gives 404 first, then
  // an unreadable query gives 406, even if the handle is also unknown; only then is the handle
  // looked up.
  if (handle < 0) {
    status = 404;
    RUX_LOGE(kLogTag, "1. response %d", status);
  } else if (!coapgov::ParseNotifyQuery(query, &notify)) {
    status = 406;
    RUX_LOGE(kLogTag, "2. response %d", status);
  } else if (!GetAttributeFromLocalGattServerByHandle(static_cast<uint32_t>(handle))) {
    status = 404;
    RUX_LOGE(kLogTag, "3. response %d", status);
  } else {
    status = 205;
    RUX_LOGD(kLogTag, "4. response %d", status);
  }
  // Set directly, since no slice record was opened that would have to be closed.
  response->code = coap::StatusToCode(status);
}

// Handles a batch of messages from a newer peer and returns one response entry per message
// processed. The status is shared by the whole batch and the last message processed sets it: types
// 0 then 9 end in 408, while 9 then 0 end in 204.
void CoapGovernor::OnRequestProtoMessagesHandle(const coap::Message& request, const std::string& name,
                                                const std::string& address, int port, coap::Message* response) {
  std::shared_ptr<RequestMessage> record;
  if (sliceProcessor_->CombinePackage(request, response, name, address, port, &record, NowMs()) !=
      CoapSliceProcessing::COMBINNATION_COMPLETE_PACKAGE) {
    RUX_LOGD(kLogTag, "result != COMBINNATION_COMPLETE_PACKAGE, need to return early");
    return;
  }
  CoapMessageProto::CoapMessages messages;
  if (!messages.ParseFromString(record->data)) {
    RUX_LOGW(kLogTag, "batch of %zu bytes from %s:%d does not decode, answered 4.00", record->data.size(),
             address.c_str(), port);
    sliceProcessor_->RespondAndRemove(request, response, 400, record->key, std::string());
    return;
  }
  CoapMessageProto::CoapResponses responses;
  // A batch whose list is empty (only fields of other numbers) has nothing to refuse.
  int status = 204;
  IAttributeCallback* callback = callback_;
  for (const auto& message : messages.messages()) {
    const int32_t target = message.coapmessagetargetid();
    // Undoes the packing of TargetId. The cast comes before the shift because a signed shift would
    // drag the sign along: 0x80010002 must give app 0x8001, not 0xFFFF8001.
    const uint32_t app_id = static_cast<uint32_t>(target) >> 16;
    const uint32_t attr_id = static_cast<uint32_t>(target) & 0xFFFF;
    RUX_LOGD(kLogTag,
             "%s, coapMessageType = %d, coapMessageTargetId = 0x%x, coapMessageIp = %d, coapMessagePort = %d, "
             "coapMessageValue size = %lu",
             "OnRequestProtoMessagesHandle", message.coapmessagetype(), static_cast<unsigned>(target),
             message.coapmessageip(), message.coapmessageport(),
             static_cast<unsigned long>(message.coapmessagevalue().size()));
    // A temporary attribute, made from the two ids without consulting the local table; whether
    // such an attribute exists is left to the callback.
    auto attribute = std::make_shared<Attribute>(MakeAttrUuid(app_id, attr_id));
    attribute->setValue(message.coapmessagevalue());
    // The port comes from the message, as the session's port is only that of the sender's client
    // socket.
    auto peer = MakeRequester(address, std::to_string(message.coapmessageport()));
    peer->setIdHash(message.coapmessageidhash());
    // Added before the type is examined, so heartbeats and unknown types get an entry too.
    auto* answer = responses.add_responses();
    answer->set_coapresponsetype(message.coapmessagetype());
    answer->set_coapresponsetargetid(target);
    answer->set_coapresponseanswered(true);
    // Any message from a joined client keeps it alive.
    ConnEndpoint sender(kRemoteClient, static_cast<int>(app_id), address, std::string(), std::string());
    RefreshConnectedRemote(sender);
    // A heartbeat does no attribute work. Its status tells the sender whether it is still in the
    // table of connected remotes: 204 if so, 405 if not.
    if (attr_id == kHeartbeatAttrId) {
      if (FindConnectedRemote(sender)) {
        status = 204;
      } else {
        status = 405;
        RUX_LOGW(kLogTag, "not found the connected remote %s", address.c_str());
      }
      // Leaves the message loop, unlike the breaks in the switch below, so messages after a
      // heartbeat in the same batch are not processed.
      break;
    }
    switch (message.coapmessagetype()) {
      case 0:
        // The attribute holds the message's own value at this point, and the callback is expected
        // to replace it. ReadAttribute sends an empty value, so an untouched one goes back empty.
        if (callback) callback->OnAttributeReadRequest(attribute, peer);
        answer->set_coapresponsehasvalue(true);
        answer->set_coapresponsevalue(std::string(attribute->value.begin(), attribute->value.end()));
        RUX_LOGD(kLogTag, "value size:%zu", attribute->value.size());
        status = 204;
        break;
      case 1:
        if (callback)
          RUX_LOGD(kLogTag, "OnAttributeWriteRequest ret = %d",
                   callback->OnAttributeWriteRequest(attribute, peer));
        // Says that the message was handled; the callback's own result goes to the log alone.
        status = 204;
        break;
      case 2:
        // No subscription is looked up, since newer peers notify without one, and the callback
        // gets a requester endpoint built from the message.
        if (callback) callback->OnAttributeNotification(attribute, peer);
        status = 204;
        break;
      default:
        // An unknown type does not stop the batch; the next message is still processed and may set
        // the status anew.
        status = 408;
        break;
    }
  }
  // The entries collected so far are sent with every status, so a 405 or 408 also carries them.
  sliceProcessor_->RespondAndRemove(request, response, status, record->key, responses.SerializeAsString());
}

}  // namespace rux
