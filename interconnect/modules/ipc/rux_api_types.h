// The interconnect API's public value classes, shared by the runtime's exported interface and the
// client library. Each object holds one pointer to a private record: copies are deep, a
// moved-from object holds no record and may only be destroyed or be the target of a move
// assignment. Enumeration-typed fields are signed 32-bit integers. Setters return the object so
// calls chain, except those of IdentifyParam and RUXService::Event.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace rux {

using RUXAccountStatusType = int32_t;
using RUXAppConnType = int32_t;
using RUXAppConnLevel = int32_t;
using RUXAppLinkRole = int32_t;
using RUXRequestCode = int32_t;
using RUXAppDiscType = int32_t;
using RUXAppCommType = int32_t;
using RUXServiceSecurityType = int32_t;
using RUXVerifyStatus = int32_t;
using RUXConnectServiceCode = int32_t;
using RUXAdvertisingCode = int32_t;
using RUXSendBlockResult = int32_t;

// Request result codes with a text each.
constexpr RUXRequestCode kRequestSucceed = 0;
// The two ready codes are positive and the named failure is negative, so testing for nonzero isn't
// a test for failure. Only kRequestSucceed is 0.
constexpr RUXRequestCode kRequestReadyLocal = 1;
// A new RUXResponseInfo also starts with code 2, so a response that nobody has filled in doesn't
// read as a success.
constexpr RUXRequestCode kRequestReadyRpc = 2;
constexpr RUXRequestCode kRequestServiceNotConnected = -15;
const char* RUXRequestCodeToString(RUXRequestCode code);

// Must come first in the class body. Record is only declared here, so its fields can change
// without altering the size of the public class, and the special members have to be defined where
// Record is complete. They are all written out because a compiler-generated copy would duplicate
// the raw pointer and leave two objects sharing one record. The closing public: makes the
// accessors that follow public.
#define RUX_VALUE_CLASS(C) \
 public:                   \
  C();                     \
  ~C();                    \
  C(const C& other);       \
  C(C&& other) noexcept;   \
  C& operator=(const C& other); \
  C& operator=(C&& other) noexcept; \
                           \
 private:                  \
  struct Record;           \
  Record* d_;              \
                           \
 public:

// The same layout without copying. Declaring the copy operations, even as deleted, also stops the
// compiler from generating moves, so these objects can't be returned from a named local or stored
// by value in a growing vector. Pass them by reference or pointer.
#define RUX_PLAIN_CLASS(C)            \
 public:                              \
  C();                                \
  ~C();                               \
  C(const C&) = delete;               \
  C& operator=(const C&) = delete;    \
                                      \
 private:                             \
  struct Record;                      \
  Record* d_;                         \
                                      \
 public:

// The setters return void, so each field takes its own statement. The getters return references,
// so a caller that needs a value beyond the life of this object has to copy it.
class IdentifyParam {
  RUX_PLAIN_CLASS(IdentifyParam)
  const std::string& GetUserId() const;
  void SetUserId(const std::string& v);
  const std::string& GetSid() const;
  void SetSid(const std::string& v);
  const std::string& GetcUserId() const;
  void SetcUserId(const std::string& v);
  const std::string& GetServiceToken() const;
  void SetServiceToken(const std::string& v);
  const std::string& GetSsecurity() const;
  void SetSsecurity(const std::string& v);
  const std::string& GetTimeDiff() const;
  // Passed as text like the other fields, so a caller that needs a number has to convert it.
  void SetTimeDiff(const std::string& v);
  const std::string& GetDomain() const;
  void SetDomain(const std::string& v);
  const std::string& GetAppid() const;
  void SetAppid(const std::string& v);
};

// The change type starts at 1 and not 0, so a nonzero type doesn't show that anyone set it.
class RUXAccountStatusInfo {
  RUX_PLAIN_CLASS(RUXAccountStatusInfo)
  RUXAccountStatusType GetAccountChangeType() const;  // 1 at first
  RUXAccountStatusInfo& SetAccountChangeType(RUXAccountStatusType v);
  const std::string& GetIdhash() const;
  RUXAccountStatusInfo& SetIdhash(const std::string& v);
  const std::string& GetOldAccount() const;
  RUXAccountStatusInfo& SetOldAccount(const std::string& v);
  const std::string& GetNewAccount() const;
  RUXAccountStatusInfo& SetNewAccount(const std::string& v);
};

// Reaches a RUXConnParam through SetBTConfig, which takes a pointer so that the whole
// configuration can be absent.
class RUXBTConfig {
  RUX_VALUE_CLASS(RUXBTConfig)
  const std::string& GetStaticBtAddress() const;
  RUXBTConfig& SetStaticBtAddress(const std::string& v);
  int32_t GetRSSI() const;
  RUXBTConfig& SetRSSI(int32_t v);
};

class RUXBLEConfig {
  RUX_VALUE_CLASS(RUXBLEConfig)
  int32_t GetBleRole() const;
  RUXBLEConfig& SetBleRole(int32_t v);
  const std::string& GetBleAddress() const;
  RUXBLEConfig& SetBleAddress(const std::string& v);
  int32_t GetRSSI() const;
  RUXBLEConfig& SetRSSI(int32_t v);
};

// The band flag and the channel have separate setters, and so do the remote and local addresses. A
// caller that changes one of a pair has to see that the other still fits.
class RUXWifiConfig {
  RUX_VALUE_CLASS(RUXWifiConfig)
  const std::string& GetSSID() const;
  RUXWifiConfig& SetSSID(const std::string& v);
  const std::string& GetPwd() const;
  RUXWifiConfig& SetPwd(const std::string& v);
  bool IsUse5GBand() const;
  RUXWifiConfig& SetUse5GBand(bool v);
  int32_t GetChannel() const;
  RUXWifiConfig& SetChannel(int32_t v);
  const std::string& GetMacAddr() const;
  RUXWifiConfig& SetMacAddr(const std::string& v);
  const std::string& GetRomoteIP() const;
  RUXWifiConfig& SetRomoteIP(const std::string& v);
  const std::string& GetLocalIP() const;
  RUXWifiConfig& SetLocalIP(const std::string& v);
};

// The three link configurations are optional: a null pointer given to a setter clears the
// configuration's flag and keeps the stored values; a getter returns null while the flag is clear.
class RUXConnParam {
  RUX_VALUE_CLASS(RUXConnParam)
  RUXAppConnType GetConnType() const;  // 32 at first
  // The starting value 32 is the key listed as COAP in kConnTypeNames in rux_constants.cpp. A link
  // of another kind therefore needs an explicit call here.
  RUXConnParam& SetConnType(RUXAppConnType v);
  int32_t GetErrCode() const;
  RUXConnParam& SetErrCode(int32_t v);
  const std::string& GetErrMsg() const;
  RUXConnParam& SetErrMsg(const std::string& v);
  const std::string& GetIdHash() const;
  RUXConnParam& SetIdHash(const std::string& v);
  RUXAppConnLevel GetConnLevel() const;
  // ConnLevelToName has texts for 1 and 2 and renders other values as AUTO.
  RUXConnParam& SetConnLevel(RUXAppConnLevel v);
  const std::string& GetPrivateData() const;
  RUXConnParam& SetPrivateData(const std::string& v);
  RUXAppLinkRole GetLinkRole() const;
  RUXConnParam& SetLinkRole(RUXAppLinkRole v);
  // Test the result for null before use. The caller doesn't own the configuration and must not
  // delete it.
  const RUXBTConfig* GetBTConfig() const;
  // After SetBTConfig(&c) and then SetBTConfig(nullptr), GetBTConfig() returns null although the
  // values taken from c are still stored. Clearing is therefore not a way to erase the data, which
  // matters most for the Wi-Fi password.
  RUXConnParam& SetBTConfig(const RUXBTConfig* v);
  const RUXBLEConfig* GetBLEConfig() const;
  RUXConnParam& SetBLEConfig(const RUXBLEConfig* v);
  const RUXWifiConfig* GetWifiConfig() const;
  RUXConnParam& SetWifiConfig(const RUXWifiConfig* v);
};

// The id starts at -1, so a request whose id was never set can be told from one with id 0.
class RUXRequestInfo {
  RUX_VALUE_CLASS(RUXRequestInfo)
  int32_t GetAid() const;  // -1 at first
  RUXRequestInfo& SetAid(int32_t v);
  const std::string& GetRequest() const;
  RUXRequestInfo& SetRequest(const std::string& v);
};

// ReturnError and ReturnResult replace code, description and response together, so a reused object
// keeps nothing of its previous answer. Both return an lvalue reference, so a handler that writes
// "return r.ReturnError(code);" makes a deep copy, while "return r;" on a local can move or skip
// the copy.
class RUXResponseInfo {
  RUX_VALUE_CLASS(RUXResponseInfo)
  RUXRequestCode GetCode() const;  // 2 at first
  RUXResponseInfo& SetCode(RUXRequestCode v);
  const std::string& GetDescription() const;
  RUXResponseInfo& SetDescription(const std::string& v);
  const std::string& GetResponse() const;
  RUXResponseInfo& SetResponse(const std::string& v);
  // code, its text, empty response
  RUXResponseInfo& ReturnError(RUXRequestCode code);
  // code 0, its text, the response
  RUXResponseInfo& ReturnResult(const std::string& response);
};

class RegisterServiceParam {
  RUX_PLAIN_CLASS(RegisterServiceParam)
  RUXAppDiscType GetDiscType() const;  // 2 at first
  // SplitDiscTypes in rux_constants.cpp treats discovery types as a bit mask: the starting value 2
  // is a single bit, while 6 would split into 2 and 4.
  RegisterServiceParam& SetDiscType(RUXAppDiscType v);
  RUXAppCommType GetCommType() const;  // 8 at first
  RegisterServiceParam& SetCommType(RUXAppCommType v);
  RUXServiceSecurityType GetServiceSecurityType() const;
  RegisterServiceParam& SetServiceSecurityType(RUXServiceSecurityType v);
  const std::string& GetAppData() const;
  RegisterServiceParam& SetAppData(const std::string& v);
};

// Held by value inside RUXServiceInfo, so a copied service description brings its own endpoint
// with it.
class RUXEndpointInfo {
  RUX_VALUE_CLASS(RUXEndpointInfo)
  const std::string& GetIdhash() const;
  RUXEndpointInfo& SetIdhash(const std::string& v);
  const std::string& GetName() const;
  RUXEndpointInfo& SetName(const std::string& v);
  const std::string& GetMac() const;
  RUXEndpointInfo& SetMac(const std::string& v);
  const std::string& GetIp() const;
  RUXEndpointInfo& SetIp(const std::string& v);
  const std::string& GetBdaddr() const;
  RUXEndpointInfo& SetBdaddr(const std::string& v);
  int32_t GetQuvVersion() const;
  RUXEndpointInfo& SetQuvVersion(int32_t v);
  RUXVerifyStatus GetVerifyStatus() const;
  // VerifyStatusToName has texts for 0, 1 and 2, where 1 is the succeeded state. Testing for
  // nonzero would therefore also accept 2, the failed state.
  RUXEndpointInfo& SetVerifyStatus(RUXVerifyStatus v);
  int32_t GetSdkVersion() const;
  RUXEndpointInfo& SetSdkVersion(int32_t v);
  const std::string& GetCompareNum() const;
  RUXEndpointInfo& SetCompareNum(const std::string& v);
  const std::string& GetCertCommonName() const;
  RUXEndpointInfo& SetCertCommonName(const std::string& v);
  const std::string& GetCertExpiryTime() const;
  RUXEndpointInfo& SetCertExpiryTime(const std::string& v);
};

class RUXServiceInfo {
  RUX_VALUE_CLASS(RUXServiceInfo)
  const std::string& GetServiceId() const;
  RUXServiceInfo& SetServiceId(const std::string& v);
  const std::string& GetName() const;
  RUXServiceInfo& SetName(const std::string& v);
  const std::string& GetType() const;
  RUXServiceInfo& SetType(const std::string& v);
  const std::string& GetAppData() const;
  RUXServiceInfo& SetAppData(const std::string& v);
  // Returns a reference where RUXConnParam returns pointers, so there is no null to signal a
  // missing endpoint. A caller has to look at the endpoint's own fields.
  const RUXEndpointInfo& GetEndpointInfo() const;
  RUXServiceInfo& SetEndpointInfo(const RUXEndpointInfo& v);
};

// Shared through std::shared_ptr by RUXService::GetCallingClient, so a holder may keep it after
// the request has ended.
class RUXClientInfo {
  RUX_VALUE_CLASS(RUXClientInfo)
  const std::string& GetClientId() const;
  RUXClientInfo& SetClientId(const std::string& v);
};

#undef RUX_VALUE_CLASS
#undef RUX_PLAIN_CLASS

// A service object of the SDK, meant to be derived from. Its description is guarded by its own
// mutex; getters return copies. The block callables are filled by the client library's service
// publishing code, which is their only writer.
class RUXService {
 public:
  // Meant to be subclassed, with the work in Invoke. The setters return Action&, so in a chain
  // that starts on a subclass only members of Action can follow.
  class Action {
   public:
    Action(int32_t aid, const std::string& service_id);
    // The request comes before the service id, while the shorter constructor takes the service id
    // second. Both are strings, so the compiler won't notice swapped arguments.
    Action(int32_t aid, const std::string& request, const std::string& service_id);
    virtual ~Action() = default;
    virtual RUXResponseInfo Invoke();
    int32_t GetAid() const { return aid_; }
    Action& SetAid(int32_t v) { aid_ = v; return *this; }
    const std::string& GetServiceId() const { return service_id_; }
    Action& SetServiceId(const std::string& v) { service_id_ = v; return *this; }
    const std::string& GetRequest() const { return request_; }
    Action& SetRequest(const std::string& v) { request_ = v; return *this; }

   private:
    // Has no initializer, unlike eid_ in Event, so each constructor must set it.
    int32_t aid_;
    std::string service_id_;
    std::string request_;
  };

  // Can be created empty and filled through the setters, with an id of -1 until then. Copying a
  // subclass into a plain Event loses its OnEvent override, so pass events by reference.
  class Event {
   public:
    Event() = default;
    Event(int32_t eid, const std::string& service_id) : eid_(eid), service_id_(service_id) {}
    virtual ~Event() = default;
    // The return value carries the status and out carries the text. The method isn't const, so a
    // RUXEventCallback, which receives a const Event&, can read the event but can't call this on
    // it.
    virtual int32_t OnEvent(const std::string& in, std::string& out);  // -9999 by default
    int32_t GetEid() const { return eid_; }
    void SetEid(int32_t v) { eid_ = v; }
    const std::string& GetServiceId() const { return service_id_; }
    void SetServiceId(const std::string& v) { service_id_ = v; }
    const std::string& GetEvent() const { return event_; }
    void SetEvent(const std::string& v) { event_ = v; }

   private:
    int32_t eid_ = -1;
    std::string service_id_;
    std::string event_;
  };

  class RUXEventCallback {
   public:
    virtual ~RUXEventCallback() = default;
    // out comes before in here, the reverse of Event::OnEvent. The width of long depends on the
    // platform, 32 bits on Windows and 64 on 64-bit Linux, so portable callers should stay within
    // 32 bits.
    virtual int32_t OnNotifyEvent(const Event& event, std::string& out, const std::string& in, long value) = 0;
  };

  using BlockDone = std::function<void(RUXSendBlockResult)>;
  using SendBlockFunc = std::function<void(const std::string& service_id, const std::string& client_id,
                                           const std::string& data, BlockDone done)>;
  using BlockReceiver = std::function<void(const std::string& client_id, const std::string& data)>;
  using RecvBlockFunc = std::function<void(const std::string& service_id, BlockReceiver receiver)>;

  // Three strings in a row, in the order id, name, type; a mix-up compiles without complaint.
  RUXService(const std::string& service_id, const std::string& name, const std::string& type);
  // Explicit, so a description is never turned silently into a temporary service.
  explicit RUXService(const RUXServiceInfo& info);
  virtual ~RUXService();
  // A member-by-member copy would leave two services with the same record and mutex, and would cut
  // a subclass down to its base.
  RUXService(const RUXService&) = delete;
  RUXService& operator=(const RUXService&) = delete;

  // A subclass that doesn't override this answers with code 2, which is not kRequestSucceed.
  virtual RUXResponseInfo Request(const RUXRequestInfo& request);  // a default response (code 2)
  virtual int32_t OnConnectServiceStatus(RUXConnectServiceCode code, const std::string& service_id,
                                         RUXEndpointInfo* endpoint, RUXConnParam* param);  // 0
  virtual void OnAdvertisingResult(RUXAdvertisingCode code);
  virtual int32_t OnSubscribeEventStatus(const std::string& client_id, int32_t eid, bool subscribe);  // -4

  // A returned reference would be read after the mutex is released, while a setter on another
  // thread might be changing the string.
  std::string GetName() const;
  std::string GetType() const;
  std::string GetServiceId() const;
  std::string GetAppData() const;
  RUXEndpointInfo GetEndpointInfo() const;
  // Use this when several fields must belong together: separate getter calls can mix old and new
  // values if a setter runs between them.
  RUXServiceInfo GetRUXServiceInfo() const;
  void SetName(const std::string& v);
  void SetType(const std::string& v);
  void SetServiceId(const std::string& v);
  void SetAppData(const std::string& v);
  void SetEndpointInfo(const RUXEndpointInfo& v);
  void SetRUXServiceInfo(const RUXServiceInfo& v);
  void SetEventCallback(std::shared_ptr<RUXEventCallback> callback);

  // The callback's result, or -9 without a callback.
  int32_t NotifyEvent(const Event& event, std::string& out, const std::string& in, long value);
  // 0 once handed to the send callable; -2 when no callable is set.
  int32_t SendBlock(const std::string& client_id, const std::string& data, BlockDone done);
  // The receiver is told the client id but not the service id, so one function used for several
  // services has to capture which service it was set on.
  void SetBlockCallback(BlockReceiver receiver);

  // The serialized RUXServiceProto.RUXService of the description.
  std::string ToProtobuff() const;
  // False for empty or unparsable bytes, the description then unchanged.
  bool FromProtobuff(const std::string& bytes);

  // The client whose request the current thread is serving.
  static std::shared_ptr<RUXClientInfo> GetCallingClient();
  // The client belongs to the thread, so a handler that passes work to another thread must fetch
  // it first and take the pointer along. Code that dispatches requests has to set it on the
  // serving thread before the handler runs and replace it afterwards, or later work on that thread
  // sees the previous client.
  static void SetCallingClient(std::shared_ptr<RUXClientInfo> client);

 protected:
  // For the client library's publishing code.
  void SetBlockFunctions(SendBlockFunc send, RecvBlockFunc recv);

 private:
  // Private, so subclasses go through the locking accessors and can't touch the description
  // without the mutex.
  struct Record;
  Record* d_;
};

}  // namespace rux
