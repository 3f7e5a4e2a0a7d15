// The attribute manager's decoders over arbitrary peer values: the length-prefixed value format
// (plain and encrypted numbers) never reads past the bytes and gives exactly the declared length,
// and a peer's device-information write (JSON) and every other request take any value.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "attribute/attribute_manager.h"
#include "base/log/rux_log.h"
#include "base/utils/uuid_utils.h"
#include "common/app_base.h"
#include "identity/endpoint.h"

namespace {

// Stands in for the peer's app: each read gives one fixed byte and each write is dropped, so a
// request can run through the manager with no app logic behind it.
class Remote : public rux::AppBase, public rux::IRemoteAppClientCallback {
 public:
  void OnPairMsgWritten(const std::vector<uint8_t>&) override {}
  std::vector<uint8_t> OnPairMsgRead() override { return {1}; }
  std::vector<uint8_t> onAuthRead(int) override { return {2}; }
  void onAuthWritten(const std::vector<uint8_t>&) override {}
  void OnConnectMsgReceived(const std::vector<uint8_t>&, std::shared_ptr<rux::Endpoint>) override {}
  void OnPayloadReceived(const std::vector<uint8_t>&) override {}
  void deviceInfo(const std::vector<uint8_t>&, std::shared_ptr<rux::Endpoint>) override {}
};

class Server : public rux::AppBase, public rux::ILocalAppServerCallback {
 public:
  // Null until addRemoteAppClient has run; after that the same object comes back whichever
  // endpoint is asked for.
  std::shared_ptr<rux::AppBase> getRemoteAppClient(const std::shared_ptr<rux::Endpoint>&) override { return remote; }
  void addRemoteAppClient(const std::shared_ptr<rux::Endpoint>& peer) override {
    // One slot only: a later peer replaces the earlier one, and the last one stays for the inputs
    // that follow.
    remote = std::make_shared<Remote>();
    remote->setEndPoint(peer);
  }
  std::shared_ptr<rux::Endpoint> findConnectedEndpoint(const std::shared_ptr<rux::Endpoint>&) override {
    return nullptr;
  }
  void onConnectServiceResult(int, int, std::shared_ptr<rux::Endpoint>) override {}
  std::shared_ptr<Remote> remote;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole process, so the manager and its server carry
  // state from one input to the next.
  static auto* state = [] {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    auto* m = new rux::AttributeManager(nullptr, nullptr, nullptr);
    m->SetLocalDevice("fuzz", "fuzzhash");
    static auto server = std::make_shared<Server>();
    // App id 1 has to match the id given to MakeAttrUuid below, or requests would not be addressed
    // to this server.
    m->AddAppServer(1, server);
    return m;
  }();
  if (size < 1) return 0;
  auto peer = std::make_shared<rux::Endpoint>();
  peer->setLtk(std::string(32, 'k'));
  // The first byte steers the run: bit 7 turns encryption on, bit 6 picks operation 1 over 2, and
  // the low four bits give the attribute number. 0xCC means encrypted, operation 1, number 12.
  peer->transEncryptEnabled = (data[0] & 0x80) != 0;
  const uint16_t number = static_cast<uint16_t>(data[0] & 0x0F);
  auto attribute = std::make_shared<rux::Attribute>(rux::MakeAttrUuid(1, number));
  attribute->value.assign(data + 1, data + size);
  const std::vector<uint8_t> raw = rux::AttributeManager::getRawAttributeValue(attribute);
  if (!raw.empty()) {
    // The length is little-endian: 03 00 declares 3 bytes, so the value (size - 1 bytes) must hold
    // at least 5. Reading data[2] relies on a non-empty result meaning both prefix bytes were
    // present.
    const size_t n = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    if (raw.size() != n || n + 2 > size - 1) __builtin_trap();
  }
  rux::AttributeManager::getAttributeValue(attribute, number, peer);
  state->handleAttributeRequest(attribute, (data[0] & 0x40) ? 1 : 2, peer);
  // The device-information write with the same bytes framed whole.
  auto info = std::make_shared<rux::Attribute>(rux::MakeAttrUuid(1, 12));
  // Here the length prefix is added for the input, so all of its bytes reach the handler instead
  // of the first two being taken as a length.
  rux::AttributeManager::setRawAttributeValue(info, std::vector<uint8_t>(data + 1, data + size));
  state->handleAttributeRequest(info, 2, peer);
  return 0;
}
