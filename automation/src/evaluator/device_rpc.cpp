/*
 * Compiles, stores and sends one device command. The JSON constructor works out the route and
 * splits the command text into model and method, while the message constructor restores the same
 * fields from storage. activate creates the device object for parent_did, not for did, and execute
 * then chooses between two of its calls by is_profile and is_subdev.
 */
#include "evaluator/device_rpc.h"

#include <array>

#include "device/device.h"
#include "device/manager.h"
#include "device/legacy/discovery.h"
#include "evaluator/errors.h"
#include "evaluator/rule.h"
#include "gateway_did.h"
#include "kv_database.h"

namespace evaluator {
namespace action {

namespace {

constexpr size_t TOKEN_TEXT = 32;

// Hands a LAN token of 32 hexadecimal characters to the legacy discovery for the device id;
// anything else is ignored.
void register_token(device::Manager &devices, const std::string &did, const std::string &token)
{
    // The decode below reads exactly TOKEN_TEXT characters, two for each of the 16 bytes, so a
    // text of another length must not reach it.
    if (token.size() != TOKEN_TEXT) return;
    uint64_t key;
    if (!device::legacy::parseDeviceId(key, did)) return;
    device::legacy::Discovery *legacy = devices.legacy();
    if (!legacy) return;
    std::array<uint8_t, 16> bytes{};
    util::util_hex_decode(token.data(), TOKEN_TEXT, bytes.data());
    legacy->setToken(key, bytes);
}

}  // namespace

DeviceRpc::DeviceRpc(Rule &rule, int32_t id, const json &p) : Action(rule, id)
{
    if (!p.is_object()) (void)p.at("did");  // the JSON library's type error
    const json &target = required_member(p, "did");
    const json &command_value = required_member(p, "command");
    auto parent = p.find("parent_did");
    if (parent != p.end() && *parent != json("")) {
        // With gateway_did as the parent, the device's own did becomes parent_did, so activate
        // creates the device's own object although is_subdev is true.
        if (*parent == json(gateway_did))
            parent_did = target.get<std::string>();
        else
            parent_did = parent->get<std::string>();
        is_subdev = true;
    } else {
        parent_did = target.get<std::string>();
        is_subdev = false;
    }
    did = target.get<std::string>();
    std::string command = command_value.get<std::string>();
    value = p.contains("value") ? p.at("value") : json::object();
    // Cleared just for an object value that carries its own "did"; an array, a number or an empty
    // object leaves it true.
    is_profile = !(value.is_object() && value.contains("did"));
    size_t first = command.find('.');
    size_t second = first == std::string::npos ? first : command.find('.', first + 1);
    size_t third = second == std::string::npos ? second : command.find('.', second + 1);
    // A missing dot is carried down as npos to this test. "a.b.c.set_x" has its dots at 1, 3 and
    // 5, giving model "a.b.c" and method "set_x"; later dots stay in the method.
    if (third == std::string::npos) throw invalid_json(command_value, "Incompleted model in command");
    model = command.substr(0, third);
    method = command.substr(third + 1);
    auto token = p.find("token");
    if (token == p.end()) {
        // This overrides the choice made above, so even a command without a parent counts as a
        // subdevice when no token came.
        is_subdev = true;
    } else {
        register_token(*rule.env().devices, parent_did, token->get<std::string>());
    }
}

DeviceRpc::DeviceRpc(Rule &rule, int32_t id, const protobuf::ActionDeviceRpc &m)
    : Action(rule, id),
      did(m.did()),
      model(m.model()),
      method(m.method()),
      parent_did(m.parent_did()),
      is_profile(m.is_profile() != 0),
      is_subdev(m.is_subdev() != 0)
{
    // The stored text is the engine's own, but the file can be damaged: anything that does not
    // read back within the nesting limit becomes an empty object.
    try {
        value = parse_outside(m.value());
    } catch (const json::exception &) {
        value = json::object();
    }
    // activate creates its device from parent_did, so an empty one falls back to the device
    // itself.
    if (parent_did.empty()) parent_did = did;
}

DeviceRpc::~DeviceRpc() = default;

protobuf::Action DeviceRpc::serialize() const
{
    protobuf::Action a;
    a.set_id(id);
    auto *m = a.mutable_device_rpc();
    m->set_did(did);
    m->set_model(model);
    m->set_method(method);
    m->set_value(value.dump());
    m->set_parent_did(parent_did);
    m->set_is_subdev(is_subdev ? 1 : 0);
    m->set_is_profile(is_profile ? 1 : 0);
    return a;
}

void DeviceRpc::activate()
{
    if (device) return;
    device = rule_.env().devices->create(parent_did);
    if (!is_subdev)
        dev_type_flag_ = "wlan";
    else
        dev_type_flag_ = did == parent_did ? "ipc" : "wlan";
}

void DeviceRpc::deactivate()
{
    device.reset();
}

std::shared_ptr<Promise<int>> DeviceRpc::execute()
{
    if (!device) return Promise<int>::createAccept(device::NO_PORT);
    if (is_profile && is_subdev) return device->call3(method, value, did);
    return device->call(method, value);
}

}  // namespace action
}  // namespace evaluator
