// The service messages' log forms: exact texts, hidden segments, and the parse and serialise wrappers.
#include <gtest/gtest.h>

#include "service_manager/service_text.h"

namespace {

// The text of an endpoint with no field set. Even unset fields are printed with their defaults, so
// it serves as the tail of any service whose endpoint was left empty.
const char kDefaultEndpoint[] =
    "RUXServiceProto.Endpoint{id_hash: , quv_version: 0, sdk_version: 0, verify_status: VERIFIED_UNKNOWN, "
    "compare_num: , device_type: 0, rssi: 0, distance: 0, altitude: 0.000000, azimuth: 0.000000}";

TEST(ServiceText, ExactForms) {
  RUXServiceProto::RUXService service;
  service.set_serviceid("abc6");
  service.set_type("urn:t");
  service.set_name("hub");
  EXPECT_EQ(rux::ServiceToString(service),
            std::string("RUXServiceProto.RUXService{service_id: abc6, service_type: urn:t, name: hub, endpoint: ") +
                kDefaultEndpoint + "}");

  RUXServiceProto::RUXRequest req;
  req.set_serviceid("abc6");
  req.set_aid(-2);
  req.set_requestid("r1");
  req.set_clientid("cli12345");
  // The address is set on purpose: the expected text goes from clientId straight to port, so
  // printing it would break the comparison.
  req.set_ip("192.168.1.9");
  req.set_port(55683);
  req.set_request("x");
  EXPECT_EQ(rux::RequestToString(req), "RUXServiceProto.RUXRequest{service_id: abc6, aid: -2, requestId: r1, "
                                       "clientId: cli12345, port: 55683, request: x}");

  RUXServiceProto::WifiConfig wifi;
  wifi.set_ssid("net");
  // Password and hardware address are filled in and must leave no segment behind.
  wifi.set_pwd("secret");
  wifi.set_use5gband(true);
  wifi.set_channel(36);
  wifi.set_macaddr("aa:bb");
  EXPECT_EQ(rux::WifiConfigToString(wifi), "RUXServiceProto.WifiConfig{ssid: net, use5GBand: 1, channel: 36}");

  RUXServiceProto::BTConfig bt;
  // The hidden address takes its text with it but not the separator, hence the form "{, rssi".
  bt.set_staticbtaddress("11:22");
  bt.set_rssi(-40);
  EXPECT_EQ(rux::BTConfigToString(bt), "RUXServiceProto.BTConfig{, rssi: -40}");

  RUXServiceProto::OnAccountChangeResult acc;
  // The value is printed as an unsigned 32-bit number: -1 becomes 2^32 - 1 = 4294967295.
  acc.set_subchangetype(-1);
  acc.set_idhash("def");
  acc.set_newaccount("12345");
  EXPECT_EQ(rux::AccountChangeResultToString(acc),
            "RUXServiceProto.OnAccountChangeResult{subChangeType: 4294967295, idHash: def}");

  // The separator before subChangeType differs from the others in this text, and its three bytes
  // are compared exactly.
  RUXServiceProto::OnServiceChangeResult change;
  change.set_oldserviceid("abc6");
  change.set_newserviceid("def6");
  change.set_idhash("def");
  change.set_subchangetype(1);
  EXPECT_EQ(rux::ServiceChangeResultToString(change),
            "RUXServiceProto.OnServiceChangeResult{oldServiceId: abc6, newServiceId: def6, idHash: def"
            "\xEF\xBC\x8C subChangeType: 1}");
}

// The connection type decides how the configuration bytes are read: 8 as Bluetooth, 3 as Wi-Fi, 16
// not at all. Bytes that do not parse still give a segment, filled with defaults, rather than an
// error.
TEST(ServiceText, ConnParamConfigurationByType) {
  struct Case {
    int type;
    std::string config;
    const char* tail;
  } cases[] = {
      {16, "", ""},  // BLE_GATT: no configuration segment
      {8, std::string("\xff", 1), ", bt_config: RUXServiceProto.BTConfig{, rssi: 0}"},  // does not parse
      {3, RUXServiceProto::WifiConfig().SerializeAsString(),
       ", wifi_config: RUXServiceProto.WifiConfig{ssid: , use5GBand: 0, channel: 0}"},
  };
  for (const auto& c : cases) {
    RUXServiceProto::ConnParam p;
    p.set_conntype(c.type);
    p.set_connlevel(2);
    p.set_config(c.config);
    // The comparison covers the whole text, so private data leaking into any position would fail
    // it.
    p.set_privatedata("never printed");
    const std::string text = rux::ConnParamToString(p);
    EXPECT_EQ(text, std::string("RUXServiceProto.ConnParam{conn_type: ") +
                        (c.type == 16 ? "BLE_GATT" : c.type == 8 ? "BT_GATT" : "WIFI_STATION") +
                        ", err_code: 0, err_msg: , id_hash: , conn_level: ADVANCED, link_role: 0" + c.tail + "}");
  }
  RUXServiceProto::RUXConnectServiceRequest r;
  r.set_connresult(13);
  const std::string text = rux::ConnectServiceRequestToString(r);
  // The full text holds two line breaks, counted here; the find() below returns 0 only if the text
  // starts with the given prefix.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.find("RUXServiceProto.RUXConnectServiceRequest{conn_result: 13, service_id: , client_id: ,\nendpoint: "),
            0u);
}

TEST(ServiceText, Wrappers) {
  RUXServiceProto::RUXBlock blk;
  blk.set_sn(1);
  // The buffer starts longer than needed and filled with 0xAA, to show that serialising replaces
  // and shrinks it. The two bytes left are the tag of field 3 as a varint, 3 << 3 = 0x18, and the
  // value 1.
  std::vector<uint8_t> out(100, 0xAA);
  rux::SerializeProtoToBytes(out, blk);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x18, 0x01}));
  RUXServiceProto::RUXBlock back;
  // An old value is planted first: parsing must clear the message, not merge into it.
  back.set_clientid("old");
  EXPECT_TRUE(rux::ParseProtoFromString(std::string(out.begin(), out.end()), back));
  EXPECT_EQ(back.clientid(), "");
  EXPECT_EQ(back.sn(), 1);
  // Field 1 with length 2 holds bytes that are not valid UTF-8, since 0xC3 needs a continuation
  // byte and 0x28 is none. The framing is correct, so the refusal comes from the text check alone.
  EXPECT_FALSE(rux::ParseProtoFromString(std::string("\x0a\x02\xc3\x28", 4), back));
  EXPECT_EQ(rux::HideSensitive("anything"), "");
}

}  // namespace
