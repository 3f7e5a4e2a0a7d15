// The attribute manager: the attribute tables of the local device and its apps, their publishing
// on the governors, the attribute operations an app makes on a peer, the value format, and the
// common attributes this device serves. What peers ask of the apps' attributes is handled in
// attribute_requests.cpp.
#include "attribute/attribute_manager.h"

#include <nlohmann/json.hpp>

#include "base/log/rux_log.h"
#include "base/utils/uuid_utils.h"
#include "common/app_base.h"
#include "common/app_types.h"
#include "common/conn_msg_utils.h"
#include "governor/ble/ble_governor.h"
#include "governor/bt/bt_governor.h"
#include "governor/coap/coap_governor.h"
#include "identity/endpoint.h"
#include "identity/zeb_identity.h"

namespace rux {

namespace {

constexpr const char* kAttributeManagerTag = AttributeManager::kLogTag;

// One row of the app table. The number goes into the attribute's uuid; the other two values are
// passed to the Attribute as they stand.
struct CatalogueEntry {
  uint32_t number;
  int properties;
  int permissions;
};

// Each allowed app gets one attribute per row, and the row order fixes the handles. The properties
// are sums of bits: 0x1A is 0x10 + 0x08 + 0x02. In these rows permission 0x01 goes with property
// bit 0x02, and permission 0x10 with property bit 0x08, so a change to one column needs the
// matching change in the other.
constexpr CatalogueEntry kAppEntries[] = {
    {1, 0x02, 0x01},  {2, 0x02, 0x01},
    {3, 0x02, 0x01},  {4, 0x02, 0x01},
    {5, 0x02, 0x01},  {6, 0x1A, 0x11},
    {7, 0x08, 0x10},  {8, 0x0A, 0x11},
    {9, 0x18, 0x10},  {10, 0x12, 0x01},
    {11, 0x18, 0x10}, {12, 0x08, 0x10},
    {13, 0x0A, 0x11}, {APP_ATTRIBUTE_ID_RMI, 0x18, 0x10},
};

// The positions matter. handleCommonAttribute picks the value to serve by the index of the uuid, 0
// to 5, and BuildAttributeCatalogue gives the last entry wider properties. Inserting or moving an
// entry shifts both.
const char* const* CommonUuids() {
  static const char* const uuids[] = {
      AttributeDefs::ZEB_ATTR_UUID_LOCAL_VERSION,
      AttributeDefs::ZEB_ATTR_UUID_LOCAL_APPS,
      AttributeDefs::ZEB_ATTR_UUID_LOCAL_NAME,
      AttributeDefs::ZEB_ATTR_UUID_LOCAL_ID_HASH,
      AttributeDefs::ZEB_ATTR_UUID_LOCAL_DEVICE_TYPE,
      AttributeDefs::ZEB_ATTR_UUID_LOCAL_ATTR6,
      AttributeDefs::ZEB_ATTR_UUID_LOCAL_ACCEPT_INVITATION_APPS,
      AttributeDefs::ZEB_ATTR_UUID_LOCAL_ATTR7,
  };
  return uuids;
}
// Must equal the number of uuids above, because the loops index the array up to this count and a
// larger value would read past its end.
constexpr size_t kCommonCount = 8;

// Compares the whole string exactly, so the same uuid in another letter case does not match.
bool IsCommonUuid(const std::string& uuid) {
  for (size_t i = 0; i < kCommonCount; ++i) {
    if (uuid == CommonUuids()[i]) return true;
  }
  return false;
}

// The governor through which the peer was found. The result is null without a peer or when no
// governor was recorded, and callers must check for that.
IGovernor* DefaultGovernor(const std::shared_ptr<Endpoint>& peer) { return peer ? peer->foundByGovernor.load() : nullptr; }

// Level 0 stands for no particular level and falls back to the governor that found the peer; other
// levels ask the endpoint, which may have none for them.
IGovernor* LevelGovernor(const std::shared_ptr<Endpoint>& peer, uint32_t level) {
  if (!peer) return nullptr;
  return level == 0 ? DefaultGovernor(peer) : peer->GetGovernor(level);
}

}  // namespace

// Handles are handed out in one run across all lists. Starting from 0, the eight common attributes
// get 0 to 7, the first allowed app gets 8 to 21 for its fourteen rows, and the second gets 22 to
// 35. next_handle is left at the first unused value. Reordering the uuids, the rows or the app ids
// therefore changes the handles.
AttributeCatalogue BuildAttributeCatalogue(uint32_t* next_handle) {
  AttributeCatalogue catalogue;
  for (size_t i = 0; i < kCommonCount; ++i) {
    const bool last = i + 1 == kCommonCount;  // attribute 7: readable, writable and notifying
    catalogue.common.push_back(
        std::make_shared<Attribute>(CommonUuids()[i], (*next_handle)++, last ? 0x1A : 0x02, last ? 0x11 : 0x01));
  }
  for (uint16_t app_id : GetAllowedAppIds()) {
    AttributeList list;
    for (const auto& entry : kAppEntries) {
      // The RMI attribute has its own uuid form, so code that looks it up must build the uuid with
      // MakeRmiUuid and not with MakeAttrUuid.
      std::string uuid =
          entry.number == APP_ATTRIBUTE_ID_RMI ? MakeRmiUuid(app_id, entry.number) : MakeAttrUuid(app_id, entry.number);
      list.push_back(std::make_shared<Attribute>(uuid, (*next_handle)++, entry.properties, entry.permissions));
    }
    catalogue.apps[app_id] = std::move(list);
  }
  return catalogue;
}

AttributeManager* AttributeManager::GetInstance() {
  static AttributeManager instance;
  return &instance;
}

// The attribute lists exist from construction on, while the governors stay unset until Init, so
// nothing can be published before that.
AttributeManager::AttributeManager() : injected_(false) { BuildLists(); }

// Governors given here are used as they are. A null one is skipped in Init and not replaced by the
// runtime's singleton.
AttributeManager::AttributeManager(IGovernor* ble, IGovernor* bt, IGovernor* coap)
    : injected_(true), injectedBle_(ble), injectedBt_(bt), injectedCoap_(coap) {
  BuildLists();
}

AttributeManager::~AttributeManager() = default;

void AttributeManager::BuildLists() {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t handle = 0;
  AttributeCatalogue catalogue = BuildAttributeCatalogue(&handle);
  common_ = std::move(catalogue.common);
  for (auto& entry : catalogue.apps) apps_[entry.first] = std::move(entry.second);
}

// These values replace the ones from ZebIdentity when a peer reads the name or the id hash. A
// separate flag records that they were set, so an empty name given here still counts.
void AttributeManager::SetLocalDevice(const std::string& name, const std::string& id_hash) {
  std::lock_guard<std::mutex> guard(deviceLock_);
  deviceSet_ = true;
  deviceName_ = name;
  deviceIdHash_ = id_hash;
}

void AttributeManager::Init() {
  RUX_LOGI(kAttributeManagerTag, "AttributeManager Init");
  IGovernor* governors[3];
  if (injected_) {
    governors[0] = injectedBle_;
    governors[1] = injectedBt_;
    governors[2] = injectedCoap_;
  } else {
    governors[0] = BleGovernor::GetInstance();
    governors[1] = BtGovernor::GetInstance();
    governors[2] = &CoapGovernor::GetInstance();
  }
  // Each pointer is stored under lock_, but the governor's own calls run after the lock is
  // released. lock_ is a plain mutex, so a governor that called straight back into a locking
  // method would otherwise deadlock.
  for (int i = 0; i < 3; ++i) {
    IGovernor* governor = governors[i];
    {
      std::lock_guard<std::mutex> guard(lock_);
      (i == 0 ? bleGovernor_ : i == 1 ? btGovernor_ : coapGovernor_) = governor;
    }
    if (!governor) continue;
    // The governor is initialised before it gets the callback, so it is ready when attribute
    // requests can first reach this manager.
    governor->Init();
    governor->SetAttributeCallback(this);
  }
}

// Undoes Init. The governors are copied out under the lock and shut down outside it, and only then
// are the pointers, flags and app records cleared. The attribute lists survive, so a later Init
// can publish them again, but the apps must be added anew.
void AttributeManager::UnInit() {
  RUX_LOGI(kAttributeManagerTag, "AttributeManager UnInit");
  IGovernor* governors[3];
  {
    std::lock_guard<std::mutex> guard(lock_);
    governors[0] = bleGovernor_;
    governors[1] = btGovernor_;
    governors[2] = coapGovernor_;
  }
  for (IGovernor* governor : governors) {
    if (!governor) continue;
    // The callback is taken away before DeInit, so the governor shuts down without a pointer to
    // this manager.
    governor->SetAttributeCallback(nullptr);
    governor->DeInit();
  }
  std::lock_guard<std::mutex> guard(lock_);
  bleGovernor_ = btGovernor_ = coapGovernor_ = fourthGovernor_ = nullptr;
  bleServiceAdded_ = btServiceAdded_ = coapServiceAdded_ = fourthServiceAdded_ = false;
  servers_.clear();
  clients_.clear();
}

// The first registration for an app id wins; a second is logged and ignored. The new record has no
// discovery bits until an Update names the app. It does not keep the app object alive, so the
// caller must.
void AttributeManager::AddAppServer(uint16_t app_id, const std::shared_ptr<AppBase>& app) {
  RUX_LOGI(kAttributeManagerTag, "AddAppServer: appId 0x%x", app_id);
  std::lock_guard<std::mutex> guard(lock_);
  if (servers_.count(app_id)) {
    RUX_LOGE(kAttributeManagerTag, "%s: Error: app was already added! appId %d", "AddAppServer", app_id);
    return;
  }
  servers_[app_id] = AppServerRecord{app_id, 0, app};
}

void AttributeManager::AddAppClient(uint16_t app_id, const std::shared_ptr<AppBase>& app) {
  RUX_LOGI(kAttributeManagerTag, "AddAppClient: appId 0x%x", app_id);
  std::lock_guard<std::mutex> guard(lock_);
  // As with servers, an existing entry is not replaced; call RemoveAppClient first to register
  // another object for the same id.
  if (clients_.count(app_id)) {
    RUX_LOGE(kAttributeManagerTag, "%s: Error: app was already added! appId %d", "AddAppClient", app_id);
    return;
  }
  clients_[app_id] = app;
}

void AttributeManager::RemoveAppClient(uint16_t app_id) {
  RUX_LOGI(kAttributeManagerTag, "RemoveAppClient: appId 0x%x", app_id);
  std::lock_guard<std::mutex> guard(lock_);
  // Erasing an id that was not registered does nothing, whereas RemoveAppServer logs an error for
  // it.
  clients_.erase(app_id);
}

// Reads the pointers without locking, so the caller must hold lock_. A bit other than the first
// three selects the fourth governor, and the result can be null.
IGovernor* AttributeManager::GovernorOfBit(uint32_t bit) const {
  switch (bit) {
    case kDiscBitBle:
      return bleGovernor_;
    case kDiscBitBt:
      return btGovernor_;
    case kDiscBitCoap:
      return coapGovernor_;
    default:
      return fourthGovernor_;
  }
}

// Gives a pointer into the manager's own state, so it may be read or written only while lock_ is
// held.
bool* AttributeManager::PublishedOfBit(uint32_t bit) {
  switch (bit) {
    case kDiscBitBle:
      return &bleServiceAdded_;
    case kDiscBitBt:
      return &btServiceAdded_;
    case kDiscBitCoap:
      return &coapServiceAdded_;
    default:
      return &fourthServiceAdded_;
  }
}

// The order in which Update publishes. RemoveAppServer also uses it to match its copied governor
// pointers to their bits by index.
static constexpr uint32_t kBitOrder[] = {kDiscBitBle, kDiscBitBt, kDiscBitCoap, kDiscBitFourth};

// Takes the complete set of wanted advertising, not a change to it: an app that no request names
// ends up with no discovery bits. lock_ is held throughout, including the calls into the
// governors, so a governor must not call a locking method of this manager from inside them.
void AttributeManager::Update(const std::vector<AttrAdvertisingRequest>& requests) {
  std::lock_guard<std::mutex> guard(lock_);
  RUX_LOGI(kAttributeManagerTag, "AttributeManager Update");
  // The old service goes before a new one is built, so attributes of apps that dropped out are not
  // carried over. If the governor is unavailable the flag stays set, and a later Update withdraws
  // the service once the governor is back.
  if (bleGovernor_ && bleServiceAdded_ && bleGovernor_->IsAvailable()) {
    bleGovernor_->RemoveService();
    bleServiceAdded_ = false;
  }
  if (btGovernor_ && btServiceAdded_ && btGovernor_->IsAvailable()) {
    btGovernor_->RemoveService();
    btServiceAdded_ = false;
  }
  // The server records learn which governors carry their app, so RemoveAppServer can withdraw it.
  for (auto& entry : servers_) entry.second.discBits = 0;
  // Bits from several requests for the same app add up: one request with the BLE bit and another
  // with the CoAP bit leave both on the record. Requests for an app without a server record are
  // passed over here.
  for (const auto& request : requests) {
    auto it = servers_.find(request.appId);
    if (it != servers_.end())
      it->second.discBits |= request.discBits & (kDiscBitBle | kDiscBitBt | kDiscBitCoap | kDiscBitFourth);
  }
  // One round per governor. It collects the apps that want this governor, adds the common
  // attributes once, then each app's own, and publishes them together. A governor that no app
  // wants, that is missing or that is unavailable is left alone.
  for (uint32_t bit : kBitOrder) {
    std::vector<uint16_t> ids;
    for (const auto& request : requests) {
      if (request.discBits & bit) ids.push_back(request.appId);
    }
    IGovernor* governor = GovernorOfBit(bit);
    if (ids.empty() || !governor || !governor->IsAvailable()) continue;
    for (const auto& attribute : common_) governor->AddAttribute(attribute);
    for (uint16_t id : ids) {
      auto list = apps_.find(id);
      // An app id without an attribute list is skipped, and the rest of the service is still
      // published.
      if (list == apps_.end()) continue;
      for (const auto& attribute : list->second) governor->AddAttribute(attribute);
    }
    if (bit == kDiscBitCoap) RUX_LOGI(kAttributeManagerTag, "AttributeManager coap AddService");
    // Comes after all attributes have been added, so that they go out as one service.
    governor->AddService();
    if (bit == kDiscBitBle) bleServiceAdded_ = true;
    if (bit == kDiscBitBt) btServiceAdded_ = true;
  }
}

// Works in two steps: under the lock it erases the record and notes what is needed, then it calls
// the governors without the lock. The common attributes are shared by the apps on a governor, so
// they may go only with the last one.
void AttributeManager::RemoveAppServer(uint16_t app_id) {
  RUX_LOGI(kAttributeManagerTag, "RemoveAppServer: appId 0x%x", app_id);
  uint32_t bits = 0;
  uint32_t still_used = 0;
  IGovernor* governors[4];
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = servers_.find(app_id);
    if (it == servers_.end()) {
      RUX_LOGE(kAttributeManagerTag, "%s: Error: app is not found! appId %d", "RemoveAppServer", app_id);
      return;
    }
    bits = it->second.discBits;
    servers_.erase(it);
    // Collected after the erase, so it covers just the remaining servers. If the removed app used
    // BLE and CoAP and another still uses BLE, bits holds both and still_used only BLE: the app's
    // attributes leave both governors, the common ones leave CoAP alone.
    for (const auto& entry : servers_) still_used |= entry.second.discBits;
    for (int i = 0; i < 4; ++i) governors[i] = GovernorOfBit(kBitOrder[i]);
  }
  // No Update has assigned the app to a governor, so there is nothing to withdraw. Its record is
  // already gone by now.
  if (bits == 0) {
    RUX_LOGI(kAttributeManagerTag, "%s: app server disc type is NONE! appId %d", "RemoveAppServer", app_id);
    return;
  }
  auto list = apps_.find(app_id);  // the lists are built once and never change
  if (list == apps_.end()) {
    RUX_LOGE(kAttributeManagerTag, "%s: Error: app attributes list is null! appId %d", "RemoveAppServer", app_id);
    return;
  }
  for (int i = 0; i < 4; ++i) {
    const uint32_t bit = kBitOrder[i];
    IGovernor* governor = governors[i];
    // An unavailable governor is skipped and its published flag keeps its value.
    if (!(bits & bit) || !governor || !governor->IsAvailable()) continue;
    governor->RemoveAttributeList(list->second);
    if (!(still_used & bit)) {
      governor->RemoveAttributeList(common_);
      // The lock is taken again just for the flag, after the governor calls have returned.
      std::lock_guard<std::mutex> guard(lock_);
      *PublishedOfBit(bit) = false;
    }
  }
}

// The pointer is stored without taking ownership, so the interceptor must stay alive until it is
// replaced or cleared with null.
void AttributeManager::setRmiInterceptor(IRmiInceptor* interceptor) { interceptor_ = interceptor; }

// Null means either that no server has this id or that its object has already been destroyed. The
// returned pointer keeps the app alive after the lock is released.
std::shared_ptr<AppBase> AttributeManager::getAppServer(uint16_t app_id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = servers_.find(app_id);
  return it == servers_.end() ? nullptr : it->second.app.lock();
}

std::vector<uint8_t> AttributeManager::getAppServerIds() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The 16-bit ids are widened to 32-bit words before they are turned into bytes, the form in
    // which a peer reads the app list. With no servers the result comes from an empty list.
    for (const auto& entry : servers_) ids.push_back(entry.first);
  }
  return WordsToBytes(ids);
}

// Needs no lock because the lists stay as the constructor built them. The pointer belongs to the
// manager and must not be freed or used after it.
const AttributeList* AttributeManager::appAttributes(uint16_t app_id) const {
  auto it = apps_.find(app_id);
  return it == apps_.end() ? nullptr : &it->second;
}

// A result of 0 covers two cases, an unknown app and one that no Update has assigned to a governor
// yet.
uint32_t AttributeManager::serverDiscBits(uint16_t app_id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = servers_.find(app_id);
  return it == servers_.end() ? 0 : it->second.discBits;
}

bool AttributeManager::blePublished() {
  std::lock_guard<std::mutex> guard(lock_);
  return bleServiceAdded_;
}

bool AttributeManager::btPublished() {
  std::lock_guard<std::mutex> guard(lock_);
  return btServiceAdded_;
}

// ---- peer-side operations

int AttributeManager::connectService(uint16_t app_id, const std::shared_ptr<Endpoint>& peer) {
  // Logged before the null check, so a missing peer shows up as endpoint 0xffffffff.
  RUX_LOGI(kAttributeManagerTag, "connectService: appId 0x%x endpointId 0x%x", app_id, peer ? peer->endpointId : -1);
  if (!peer) {
    RUX_LOGE(kAttributeManagerTag, "ConnectService: endPoint is nullptr!!");
    return -1;
  }
  IGovernor* governor = DefaultGovernor(peer);
  if (!governor) {
    RUX_LOGE(kAttributeManagerTag, "ConnectService: governor is nullptr!!");
    return -1;
  }
  // The governor's own result is passed through, so a -1 can come from here or from the governor.
  return governor->ConnectService(app_id, peer);
}

int AttributeManager::connectService(uint16_t app_id, const std::shared_ptr<Endpoint>& peer, uint32_t level) {
  RUX_LOGI(kAttributeManagerTag, "connectService: appId 0x%x endpointId 0x%x level 0x%x", app_id,
           peer ? peer->endpointId : -1, level);
  if (!peer) {
    RUX_LOGE(kAttributeManagerTag, "ConnectService: endPoint is nullptr!!");
    return -1;
  }
  // Level 0 gives the same governor as the overload without a level; a level for which the peer
  // has no governor fails with -1.
  IGovernor* governor = LevelGovernor(peer, level);
  if (!governor) {
    RUX_LOGE(kAttributeManagerTag, "ConnectService: governor is nullptr!!");
    return -1;
  }
  return governor->ConnectService(app_id, peer);
}

int AttributeManager::disconnectService(uint16_t app_id, const std::shared_ptr<Endpoint>& peer) {
  RUX_LOGI(kAttributeManagerTag, "disconnectService: endpointId 0x%x", peer ? peer->endpointId : -1);
  if (!peer) {
    RUX_LOGE(kAttributeManagerTag, "DisconnectService: endPoint is nullptr!!");
    return -1;
  }
  // A service connected with a level should be disconnected with the same level, since this
  // overload reaches only the governor that found the peer.
  IGovernor* governor = DefaultGovernor(peer);
  if (!governor) {
    RUX_LOGE(kAttributeManagerTag, "DisconnectService: governor is nullptr!!");
    return -1;
  }
  return governor->DisconnectService(app_id, peer);
}

int AttributeManager::disconnectService(uint16_t app_id, const std::shared_ptr<Endpoint>& peer, uint32_t level) {
  RUX_LOGI(kAttributeManagerTag, "disconnectService: endpointId 0x%x level 0x%x", peer ? peer->endpointId : -1, level);
  if (!peer) {
    RUX_LOGE(kAttributeManagerTag, "DisconnectService: endPoint is nullptr!!");
    return -1;
  }
  IGovernor* governor = LevelGovernor(peer, level);
  if (!governor) {
    RUX_LOGE(kAttributeManagerTag, "DisconnectService: governor is nullptr!!");
    return -1;
  }
  return governor->DisconnectService(app_id, peer);
}

std::vector<uint8_t> AttributeManager::readAttribute(uint16_t app_id, const std::string& uuid,
                                                     const std::shared_ptr<Endpoint>& peer) {
  RUX_LOGI(kAttributeManagerTag, "readAttribute: attr Uuid %s", uuid.c_str());
  if (!peer) {
    RUX_LOGE(kAttributeManagerTag, "readAttribute: endPoint is nullptr!!");
    return {};
  }
  // Reads by uuid are limited to the common attributes. Attributes of an app are read by number,
  // because the number decides whether the value has to be decrypted.
  if (!IsCommonUuid(uuid)) {
    RUX_LOGE(kAttributeManagerTag, "readAttribute: attrId is not valid!!");
    return {};
  }
  IGovernor* governor = DefaultGovernor(peer);
  if (!governor) {
    RUX_LOGE(kAttributeManagerTag, "readAttribute: governor is not valid!!");
    return {};
  }
  auto attribute = std::make_shared<Attribute>(uuid);
  // A common uuid does not name an app, so the id is put on the attribute for the governor.
  attribute->appId = app_id;
  // A failed read and an empty value both give an empty vector; the caller cannot tell them apart.
  if (governor->ReadAttribute(attribute, peer) != 0) return {};
  return getRawAttributeValue(attribute);
}

std::vector<uint8_t> AttributeManager::readAttribute(uint16_t app_id, uint16_t number,
                                                     const std::shared_ptr<Endpoint>& peer) {
  return readAttribute(app_id, number, peer, 0);
}

std::vector<uint8_t> AttributeManager::readAttribute(uint16_t app_id, uint16_t number,
                                                     const std::shared_ptr<Endpoint>& peer, uint32_t level) {
  RUX_LOGI(kAttributeManagerTag, "readAttribute: appId 0x%x attrId 0x%x", app_id, number);
  if (!peer) {
    RUX_LOGE(kAttributeManagerTag, "readAttribute: endPoint is nullptr!!");
    return {};
  }
  // The arguments are checked before a governor is asked, so a bad app id or number causes no
  // traffic to the peer.
  if (!IsAppIdAllowed(app_id)) {
    RUX_LOGE(kAttributeManagerTag, "readAttribute: appId is not valid!!: %u", app_id);
    return {};
  }
  if (!ValidNumber(number)) {
    RUX_LOGE(kAttributeManagerTag, "readAttribute: attrId is not valid!!");
    return {};
  }
  IGovernor* governor = LevelGovernor(peer, level);
  if (!governor) {
    RUX_LOGE(kAttributeManagerTag, "readAttribute: governor is not valid!!");
    return {};
  }
  auto attribute = std::make_shared<Attribute>(MakeAttrUuid(app_id, number));
  if (governor->ReadAttribute(attribute, peer) != 0) {
    RUX_LOGE(kAttributeManagerTag, "readAttribute: error!");
    return {};
  }
  RUX_LOGI(kAttributeManagerTag, "readAttribute: getGovernor read ok!");
  // Removes the length prefix and, for the encrypted numbers, decrypts with this peer. A framing
  // error also comes back as an empty vector.
  return getAttributeValue(attribute, number, peer);
}

int AttributeManager::writeAttribute(uint16_t app_id, uint16_t number, const std::vector<uint8_t>& value,
                                     const std::shared_ptr<Endpoint>& peer) {
  RUX_LOGI(kAttributeManagerTag, "writeAttribute: appId 0x%x attrId 0x%x, value size:%d", app_id, number,
           static_cast<int>(value.size()));
  return WriteChecked(app_id, number, value, peer, 0);
}

int AttributeManager::writeAttribute(uint16_t app_id, uint16_t number, const std::vector<uint8_t>& value,
                                     const std::shared_ptr<Endpoint>& peer, uint32_t level) {
  RUX_LOGI(kAttributeManagerTag, "writeAttribute: appId 0x%x attrId 0x%x conn_level 0x%x", app_id, number, level);
  return WriteChecked(app_id, number, value, peer, level);
}

// Holds the checks that both write overloads share; level 0 picks the governor that found the
// peer. An empty value is refused here, while notifyAttribute lets one through.
int AttributeManager::WriteChecked(uint16_t app_id, uint16_t number, const std::vector<uint8_t>& value,
                                   const std::shared_ptr<Endpoint>& peer, uint32_t level) {
  if (!peer) {
    RUX_LOGE(kAttributeManagerTag, "writeAttribute: endPoint is nullptr!!");
    return -1;
  }
  if (value.empty()) {
    RUX_LOGE(kAttributeManagerTag, "writeAttribute: value is empty!!");
    return -1;
  }
  if (!IsAppIdAllowed(app_id)) {
    RUX_LOGE(kAttributeManagerTag, "writeAttribute: appId is not valid!!");
    return -1;
  }
  if (!ValidNumber(number)) {
    RUX_LOGE(kAttributeManagerTag, "writeAttribute: attrId is not valid!!");
    return -1;
  }
  IGovernor* governor = LevelGovernor(peer, level);
  if (!governor) {
    RUX_LOGE(kAttributeManagerTag, "writeAttribute: governor is not valid!!");
    return -1;
  }
  // makeAttribute encrypts where the number calls for it and adds the length prefix, so callers
  // pass the plain value.
  return governor->WriteAttribute(makeAttribute(app_id, number, value, peer), peer);
}

int AttributeManager::notifyAttribute(uint16_t app_id, uint16_t number, const std::vector<uint8_t>& value,
                                      const std::shared_ptr<Endpoint>& peer) {
  RUX_LOGI(kAttributeManagerTag, "notifyAttribute: appId 0x%x attrId 0x%x", app_id, number);
  // Looked up before the null check on peer, which works because DefaultGovernor accepts a null
  // peer. There is no level here: a notification goes out through the governor that found the
  // peer.
  IGovernor* governor = DefaultGovernor(peer);
  if (!peer || !governor) {
    RUX_LOGE(kAttributeManagerTag, "notifyAttribute: endPoint or governor is nullptr!!");
    return -1;
  }
  RUX_LOGD(kAttributeManagerTag, "notifyAttribute: endpoint: %d, %s", peer->endpointId, peer->name.c_str());
  if (!IsAppIdAllowed(app_id)) {
    RUX_LOGE(kAttributeManagerTag, "notifyAttribute: appId is not valid!!: %u", app_id);
    return -1;
  }
  if (!ValidNumber(number)) {
    RUX_LOGE(kAttributeManagerTag, "notifyAttribute: attrId is not valid!!");
    return -1;
  }
  return governor->NotifyAttribute(makeAttribute(app_id, number, value, peer), peer);
}

int AttributeManager::setAttributeNotification(uint16_t app_id, uint16_t number, const std::shared_ptr<Endpoint>& peer,
                                               uint32_t level) {
  RUX_LOGI(kAttributeManagerTag, "setAttributeNotification: appId 0x%x attrId 0x%x level 0x%x", app_id, number, level);
  if (!peer) {
    RUX_LOGE(kAttributeManagerTag, "setAttributeNotification: endPoint is nullptr!!");
    return -1;
  }
  if (!IsAppIdAllowed(app_id)) {
    RUX_LOGE(kAttributeManagerTag, "setAttributeNotification: appId is not valid!!");
    return -1;
  }
  if (!ValidNumber(number)) {
    RUX_LOGE(kAttributeManagerTag, "setAttributeNotification: attrId is not valid!!");
    return -1;
  }
  IGovernor* governor = LevelGovernor(peer, level);
  if (!governor) {
    RUX_LOGE(kAttributeManagerTag, "setAttributeNotification: governor is invalid!!");
    return -1;
  }
  // The attribute carries only its uuid; no value is framed or encrypted for this call.
  return governor->SetAttributeNotification(std::make_shared<Attribute>(MakeAttrUuid(app_id, number)), peer);
}

// ---- value format

bool AttributeManager::isEncryptNeeded(uint32_t number) {
  // Writing and reading both consult this list, so the two devices must agree on it. With a number
  // listed on one side only, the reader would decrypt plain bytes or hand out encrypted ones.
  return number == 5 || number == 6 || number == 7 || number == 10 || number == 11;
}

void AttributeManager::setRawAttributeValue(const std::shared_ptr<Attribute>& attribute,
                                            const std::vector<uint8_t>& bytes) {
  // A value above 65535 bytes cannot be framed; it is cut rather than sent with a wrong length.
  const size_t n = bytes.size() > 0xFFFF ? 0xFFFF : bytes.size();
  // The frame is a two-byte length, low byte first, and then the data. For 300 bytes, 0x012C, it
  // starts with 0x2C 0x01 and is 302 bytes long. An empty input gives the two bytes 0 0, which
  // read back as an empty value. A value already on the attribute is replaced.
  attribute->value.clear();
  attribute->value.reserve(n + 2);
  attribute->value.push_back(static_cast<uint8_t>(n & 0xFF));
  attribute->value.push_back(static_cast<uint8_t>(n >> 8));
  attribute->value.insert(attribute->value.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

void AttributeManager::setTextAttributeValue(const std::shared_ptr<Attribute>& attribute, const std::string& text) {
  setRawAttributeValue(attribute, Bytes(text));
}

void AttributeManager::setEncryptedAttributeValue(const std::shared_ptr<Attribute>& attribute, uint32_t number,
                                                  const std::vector<uint8_t>& bytes,
                                                  const std::shared_ptr<Endpoint>& peer) {
  if (isEncryptNeeded(number) && peer) {
    // Encryption comes before framing, so the length counts the encrypted bytes, and reading has
    // to undo the steps in reverse order.
    setRawAttributeValue(attribute, peer->encrypt(bytes));
  } else {
    setRawAttributeValue(attribute, bytes);
  }
}

std::shared_ptr<Attribute> AttributeManager::makeAttribute(uint16_t app_id, uint16_t number,
                                                           const std::vector<uint8_t>& value,
                                                           const std::shared_ptr<Endpoint>& peer) {
  // Builds a fresh attribute for each message, so the published attribute lists are not changed by
  // writes and notifications.
  auto attribute = std::make_shared<Attribute>(MakeAttrUuid(app_id, number));
  setEncryptedAttributeValue(attribute, number, value, peer);
  return attribute;
}

namespace {

// The n framed bytes, or false with the error line.
bool Unframe(const std::vector<uint8_t>& raw, const char* empty_text, const char* short_text,
             std::vector<uint8_t>* out) {
  if (raw.empty()) {
    RUX_LOGE(kAttributeManagerTag, "%s", empty_text);
    return false;
  }
  if (raw.size() < 2) {
    // short_text is a format string with one %d, which receives the minimum size of 2.
    RUX_LOGE(kAttributeManagerTag, short_text, 2);
    return false;
  }
  // The reverse of the framing in setRawAttributeValue: 0x2C 0x01 gives 0x2C + 0x01 * 256 = 300.
  const size_t n = static_cast<size_t>(raw[0]) | static_cast<size_t>(raw[1]) << 8;
  // The subtraction cannot wrap, since inputs shorter than 2 have already left. Too few bytes are
  // an error, but bytes beyond the stated length are ignored.
  if (raw.size() - 2 < n) {
    RUX_LOGE(kAttributeManagerTag, "getAttributeValue: length error!!");
    return false;
  }
  out->assign(raw.begin() + 2, raw.begin() + 2 + static_cast<std::ptrdiff_t>(n));
  return true;
}

}  // namespace

std::vector<uint8_t> AttributeManager::getAttributeValue(const std::shared_ptr<Attribute>& attribute, uint32_t number,
                                                         const std::shared_ptr<Endpoint>& peer) {
  RUX_LOGD(kAttributeManagerTag, "getAttributeValue: attrId=%d", static_cast<int>(number));
  if (!attribute) return {};
  if (!attribute->value.empty()) {
    RUX_LOGD(kAttributeManagerTag, "getAttributeValue: raw_value.size() = %d",
             static_cast<int>(attribute->value.size()));
  }
  std::vector<uint8_t> bytes;
  // A length of 0 is not an error here: Unframe succeeds with no bytes, and these still go on to
  // decrypt for an encrypted number.
  if (!Unframe(attribute->value, "raw_value.empty !", "raw_value.size() < %d !", &bytes)) return {};
  RUX_LOGD(kAttributeManagerTag, "getAttributeValue: attrId=%d value.size() = %d", static_cast<int>(number),
           static_cast<int>(bytes.size()));
  if (isEncryptNeeded(number)) {
    RUX_LOGD(kAttributeManagerTag, "getAttributeValue: isEncryptNeeded()");
    // Without a peer there is no key, so an encrypted value gives an empty result and the
    // encrypted bytes are not passed on.
    return peer ? peer->decrypt(bytes) : std::vector<uint8_t>();
  }
  RUX_LOGD(kAttributeManagerTag, "getAttributeValue: not EncryptNeeded. ");
  return bytes;
}

// For values that travel unencrypted, such as the common attributes. On an error Unframe has not
// touched bytes, so the result is empty.
std::vector<uint8_t> AttributeManager::getRawAttributeValue(const std::shared_ptr<Attribute>& attribute) {
  std::vector<uint8_t> bytes;
  if (!attribute) return bytes;
  Unframe(attribute->value, "raw_value.empty !!", "raw_value.size() < %d !!", &bytes);
  return bytes;
}

// ---- the common attributes this device serves

int AttributeManager::handleCommonAttribute(const std::shared_ptr<Attribute>& attribute, int operation) {
  const std::string& uuid = attribute->uuid;
  // The search stops after the first six uuids, the ones with a value to serve here. The result is
  // 0 on all paths, so it does not tell the caller whether a value was set; when nothing is
  // served, the attribute's value is left unchanged.
  size_t index = 0;
  while (index < 6 && uuid != CommonUuids()[index]) ++index;
  if (index == 6) return 0;  // attribute 7, accepted invitations and unknown uuids: nothing to serve
  if (operation != kOpRead) {
    RUX_LOGE(kAttributeManagerTag, "operation not supported");
    return 0;
  }
  switch (index) {
    case 0:
      // The minor version comes first, so with the length prefix the value is 2, 0, minor, major.
      setRawAttributeValue(attribute, {kOwnVersionMinor, kOwnVersionMajor});
      break;
    case 1:
      setRawAttributeValue(attribute, getAppServerIds());
      break;
    case 2:
    case 3: {
      std::string text;
      bool set;
      {
        std::lock_guard<std::mutex> guard(deviceLock_);
        set = deviceSet_;
        if (set) text = index == 2 ? deviceName_ : deviceIdHash_;
      }
      // Asked outside deviceLock_, so a slow identity lookup does not hold up SetLocalDevice. The
      // text set there was copied under the lock for the same reason.
      if (!set) text = index == 2 ? ZebIdentity::getInstance().getName() : ZebIdentity::getInstance().getIdHash();
      setTextAttributeValue(attribute, text);
      break;
    }
    case 4:
      // A fixed value, the number 3 in four bytes with the low byte first; it does not follow the
      // device type that ZebIdentity reports.
      setRawAttributeValue(attribute, {3, 0, 0, 0});
      break;
    default:
      setRawAttributeValue(attribute, {2});
      break;
  }
  return 0;
}

}  // namespace rux
