// The schemas' bytes: defaults, negative numbers, nesting, repeated and packed forms, unknown
// fields kept, invalid UTF-8 refused in strings and kept in bytes; vectors written from the
// messages' field tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "RUXServiceProto.pb.h"
#include "SmgrParamProto.pb.h"
#include "ipc_param.pb.h"
#include "rux_runtime_data.pb.h"
#include "rux_runtime_ipc.pb.h"
#include "rux_zebapp_data.pb.h"

namespace {

// Gives each byte as two lowercase digits with one space between, so a failed comparison prints
// readable wire bytes; an empty string gives an empty string. The loop variable has to be unsigned
// char: with a signed char, 0xff would be -1 and the shift would index the digit table below its
// start.
std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The reverse of Hex: it skips spaces and turns each pair of digits into one byte, so "0a 01 73"
// gives three bytes. The digits must come in whole pairs, and std::stoi throws when a pair does
// not begin with a hex digit.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// A negative int32 or enum value is sign-extended to 64 bits before it becomes a varint. Nine
// groups of seven set bits, each with the continuation bit, make nine ff bytes; the 64th bit is
// left for the final 01. So -1 takes ten bytes after its key.
const std::string kMinus1 = "ff ff ff ff ff ff ff ff ff 01";

// One expected encoding: encode builds and serializes the message, hex holds the wire bytes in the
// form Bytes reads, and name is printed when the two differ.
struct Vector {
  const char* name;
  std::function<std::string()> encode;
  std::string hex;
};

}  // namespace

// Each expected field opens with a key, the field number shifted left by three plus the wire type.
// 08 is field 1 as a varint, 0a is field 1 length-delimited and 6d is field 13 as four fixed
// bytes. A change of field number or type in a schema shows up here as a different key.
TEST(WireSchema, EncodedVectors) {
  const Vector vectors[] = {
      {"RegisterApp 7 role 2",
       [] {
         ZebAppProto::ZebAppRegisterAppRequest m;
         m.set_app_id(7);
         m.set_app_role(2);
         return m.SerializeAsString();
       },
       "08 07 10 02"},
      {"StopDiscovery all defaults", [] { return ZebAppProto::ZebAppStopDiscoveryRequest().SerializeAsString(); }, ""},
      {"EndpointFound adv data 01 ff packed",
       [] {
         // The length after key 22 counts bytes, not elements. The two values take three bytes,
         // since 255 does not fit in seven bits and becomes ff 01.
         ZebAppProto::OnEndpointFoundResponse m;
         m.add_app_adv_data(1);
         m.add_app_adv_data(255);
         return m.SerializeAsString();
       },
       "22 03 01 ff 01"},
      {"AdvertisingResult -1",
       [] {
         ZebAppProto::OnAdvertisingResultResponse m;
         m.set_app_result(-1);
         return m.SerializeAsString();
       },
       "10 " + kMinus1},
      {"AcceptConnection trusted",
       [] {
         ZebAppProto::ZebAppAcceptConnectionRequest m;
         m.set_app_trusted(true);
         return m.SerializeAsString();
       },
       "20 01"},
      {"ConnectionInitiated without connection record",
       [] {
         // Fields left unset leave no trace, so the output goes straight from field 1 to key 2a,
         // which is field 5 with one byte of text.
         ZebAppProto::OnConnectionInitiatedResponse m;
         m.set_app_id(3);
         m.set_app_comm_data("x");
         return m.SerializeAsString();
       },
       "08 03 2a 01 78"},
      {"RegisterProc 2001999",
       [] {
         // 2001999 splits into seven-bit groups, lowest first: 0x4f, 0x18 and 0x7a. The first two
         // get the continuation bit and become cf and 98; the last stays 7a. Key 78 is field 15,
         // the highest number whose key still fits in one byte.
         IPCParam::RegisterProc m;
         m.set_sdkversion(2001999);
         return m.SerializeAsString();
       },
       "78 cf 98 7a"},
      {"RegisterProc 0", [] { return IPCParam::RegisterProc().SerializeAsString(); }, ""},
      {"ConnectService connLevel -1",
       [] {
         IPCParam::ConnectService m;
         m.set_connlevel(-1);
         return m.SerializeAsString();
       },
       "20 " + kMinus1},
      {"ConnectService isSameAccount",
       [] {
         IPCParam::ConnectService m;
         m.set_issameaccount(true);
         return m.SerializeAsString();
       },
       "28 01"},
      {"OnServiceFound empty but set service",
       [] {
         // Calling the mutable accessor is enough to mark the submessage as present, though
         // nothing is set in it. It is written with length zero, which a reader can tell apart
         // from the absent service in the next vector.
         IPCParam::OnServiceFound m;
         m.mutable_ruxservice();
         return m.SerializeAsString();
       },
       "0a 00"},
      {"OnServiceFound without service", [] { return IPCParam::OnServiceFound().SerializeAsString(); }, ""},
      {"StartDiscovery list with an empty element",
       [] {
         // Empty elements of a repeated string are written as 0a 00, unlike an empty singular
         // string, which is skipped. Dropping them would shift the positions of later elements.
         IPCParam::StartDiscovery m;
         m.add_servicetypes("a");
         m.add_servicetypes("");
         m.add_servicetypes("b");
         return m.SerializeAsString();
       },
       "0a 01 61 0a 00 0a 01 62"},
      {"RUXRequest serviceId svc",
       [] {
         RUXServiceProto::RUXRequest m;
         m.set_serviceid("svc");
         return m.SerializeAsString();
       },
       "0a 03 73 76 63"},
      {"RUXRequest empty", [] { return RUXServiceProto::RUXRequest().SerializeAsString(); }, ""},
      {"RUXResponse code -15",
       [] {
         // Only the low group differs from the bytes of -1: the low seven bits of -15 are 0x71,
         // sent as f1 with the continuation bit.
         RUXServiceProto::RUXResponse m;
         m.set_code(-15);
         return m.SerializeAsString();
       },
       "08 f1 ff ff ff ff ff ff ff ff 01"},
      {"ConnParam UNKNOWN",
       [] {
         // This enum has a negative member, and enums are encoded like int32, so it also takes the
         // ten-byte form.
         RUXServiceProto::ConnParam m;
         m.set_conntype(RUXServiceProto::UNKNOWN);
         return m.SerializeAsString();
       },
       "08 " + kMinus1},
      {"ServiceInfo unknown type id",
       [] {
         // Sixteen set bits split into groups of 7, 7 and 2, hence ff ff 03.
         RUXServiceProto::ServiceInfo m;
         m.set_servicetypeid(65535);
         return m.SerializeAsString();
       },
       "10 ff ff 03"},
      {"Endpoint altitude 1.5 and certExpiryTime",
       [] {
         // 1.5f is 0x3fc00000, sent low byte first as 00 00 c0 3f. The azimuth of zero is the
         // default and is not written, even though it was set. certExpiryTime is field 16, whose
         // key value 130 needs two bytes, 82 01.
         RUXServiceProto::Endpoint m;
         m.set_altitude(1.5f);
         m.set_azimuth(0.0f);
         m.set_certexpirytime("t");
         return m.SerializeAsString();
       },
       "6d 00 00 c0 3f 82 01 01 74"},
      {"Endpoint fields 10 to 12",
       [] {
         // Keys 50, 58 and 60 are fields 10, 11 and 12. The negative rssi takes ten bytes,
         // starting with fe.
         RUXServiceProto::Endpoint m;
         m.set_devicetype(1);
         m.set_rssi(-2);
         m.set_distance(3);
         return m.SerializeAsString();
       },
       "50 01 58 fe ff ff ff ff ff ff ff ff 01 60 03"},
      {"RUXEvent unsubscribe",
       [] {
         // Setting enable to false writes nothing, because a plain bool has no presence. An
         // unsubscribe therefore reaches the reader as a missing field that reads back as false.
         RUXServiceProto::RUXEvent m;
         m.set_enable(false);
         m.set_eid(2);
         return m.SerializeAsString();
       },
       "10 02"},
      {"OnAccountChangeResult login",
       [] {
         // LOGIN is the enum's zero value, so a message that carries only a login is zero bytes
         // long. A reader must not take an empty payload as a missing one.
         RUXServiceProto::OnAccountChangeResult m;
         m.set_subchangetype(RUXServiceProto::OnAccountChangeResult::LOGIN);
         return m.SerializeAsString();
       },
       ""},
      {"ServerUpdateService notifyValue",
       [] {
         // The fields come out by number, not in the order they were set: appData is field 4 and
         // notifyValue field 5. The explicit length of 2 matters, since a string built from the
         // bare literal would end at its leading zero byte.
         RUXServiceProto::ServerUpdateService m;
         m.set_notifyvalue(1);
         m.set_appdata(std::string("\x00\xff", 2));
         return m.SerializeAsString();
       },
       "22 02 00 ff 28 01"},
      {"IPC ServerUpdateService hotUpdate",
       [] {
         // Field 4 is a varint here, key 20, while in the RUXServiceProto message of the same name
         // it is length-delimited, key 22. The two messages cannot stand in for each other on the
         // wire.
         IPCParam::ServerUpdateService m;
         m.set_hotupdate(1);
         m.set_updateappdata(true);
         return m.SerializeAsString();
       },
       "20 01 30 01"},
      {"OnOobInfoCreatedResult default", [] { return SMGRParamProto::OnOobInfoCreatedResult().SerializeAsString(); }, ""},
      {"OnOobInfoCreatedResult code -1",
       [] {
         SMGRParamProto::OnOobInfoCreatedResult m;
         m.set_code(-1);
         return m.SerializeAsString();
       },
       "10 " + kMinus1},
      {"OnOobInfoCreatedResult head.ack",
       [] {
         // The outer length 4 covers the whole inner field: its key 12, its length 02 and the two
         // letters of "ok".
         SMGRParamProto::OnOobInfoCreatedResult m;
         m.mutable_head()->set_ack("ok");
         return m.SerializeAsString();
       },
       "0a 04 12 02 6f 6b"},
      {"envelope",
       [] {
         // The zero sync_id is set but not written, so nothing stands between key 28 and key 38.
         // The app_id of -1 takes the full ten bytes, which shows the field is signed; an unsigned
         // 32-bit field would need five.
         rux::runtime::ipc::Message m;
         m.set_msg_id(1);
         m.set_client_id("c");
         m.set_msg_type(5);
         m.set_msg_class(1);
         m.set_msg_mode(1);
         m.set_sync_id(0);
         m.set_app_id(-1);
         m.set_packed_para("p");
         return m.SerializeAsString();
       },
       "08 01 12 01 63 18 05 20 01 28 01 38 " + kMinus1 + " 7a 01 70"},
      {"AccountStatus logout",
       [] {
         rux::runtime::data::AccountStatus m;
         m.set_uid("u");
         m.set_status(1);
         return m.SerializeAsString();
       },
       "0a 01 75 10 01"},
  };
  // Passing the expected text through Bytes and back through Hex gives both sides the same spacing
  // and letter case, so only a difference in bytes can fail the comparison.
  for (const auto& v : vectors) EXPECT_EQ(Hex(v.encode()), Hex(Bytes(v.hex))) << v.name;
}

// Empty input is a valid message for these schemas, so a successful parse does not show that the
// sender filled anything in. Only submessages have a has_ accessor here to tell absent from
// default.
TEST(WireSchema, DefaultsReadFromNothing) {
  ZebAppProto::ZebAppStopDiscoveryRequest stop;
  ASSERT_TRUE(stop.ParseFromString(""));
  EXPECT_EQ(stop.app_id(), 0u);
  IPCParam::RegisterProc reg;
  ASSERT_TRUE(reg.ParseFromString(""));
  EXPECT_EQ(reg.sdkversion(), 0);
  IPCParam::OnServiceFound found;
  ASSERT_TRUE(found.ParseFromString(Bytes("0a 00")));
  EXPECT_TRUE(found.has_ruxservice());
  // ParseFromString clears the message first, so the service found by the previous parse is gone.
  // Without that, reusing a message object would mix old and new fields.
  ASSERT_TRUE(found.ParseFromString(""));
  EXPECT_FALSE(found.has_ruxservice());
  // An absent endpoint reads as the default and is not written back.
  RUXServiceProto::RUXService svc;
  ASSERT_TRUE(svc.ParseFromString(Bytes("0a 01 73")));
  EXPECT_FALSE(svc.has_endpoint());
  // The const accessor returns a shared default instance and does not create the submessage. The
  // serialization below would gain an empty endpoint if mutable_endpoint() were used here instead.
  EXPECT_EQ(svc.endpoint().idhash(), "");
  EXPECT_EQ(svc.endpoint().quvversion(), 0);
  EXPECT_EQ(Hex(svc.SerializeAsString()), "0a 01 73");
  SMGRParamProto::OnOobInfoCreatedResult oob;
  EXPECT_FALSE(oob.has_head());
  // The type names include the package. Renaming a package would leave the wire bytes as they are
  // but change these strings.
  EXPECT_EQ(oob.GetTypeName(), "SMGRParamProto.OnOobInfoCreatedResult");
  EXPECT_EQ(IPCParam::ConnectService().GetTypeName(), "IPCParam.ConnectService");
  EXPECT_EQ(RUXServiceProto::RUXService().GetTypeName(), "RUXServiceProto.RUXService");
  EXPECT_EQ(ZebAppProto::OnEndpointLostResponse().GetTypeName(), "ZebAppProto.OnEndpointLostResponse");
}

TEST(WireSchema, RepeatedPackedAndUnpacked) {
  // The same two numbers in both forms: a separate key 20 before each value, or a single key 22
  // with a byte length. The parser takes either, but the writer uses the packed form, so both
  // messages serialize alike.
  ZebAppProto::ZebAppSendPayloadRequest a, b;
  ASSERT_TRUE(a.ParseFromString(Bytes("20 05 20 06")));
  ASSERT_TRUE(b.ParseFromString(Bytes("22 02 05 06")));
  ASSERT_EQ(a.app_payload_size(), 2);
  EXPECT_EQ(a.app_payload(0), 5u);
  EXPECT_EQ(a.app_payload(1), 6u);
  EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
  EXPECT_EQ(Hex(a.SerializeAsString()), "22 02 05 06");
  // Both forms mixed append in the order met.
  ASSERT_TRUE(a.ParseFromString(Bytes("20 01 22 02 02 03 20 04")));
  // Four elements, not six: this parse replaced the 5 and 6 read earlier, and within it the values
  // are 1, 2, 3, 4.
  ASSERT_EQ(a.app_payload_size(), 4);
  EXPECT_EQ(a.app_payload(3), 4u);

  IPCParam::StartDiscovery d;
  // Strings cannot be packed, so each element has its own key, and the empty one keeps its place
  // at index 1. Key 12 is the second list, the service UUIDs.
  ASSERT_TRUE(d.ParseFromString(Bytes("0a 01 61 0a 00 0a 01 62 12 01 75")));
  ASSERT_EQ(d.servicetypes_size(), 3);
  EXPECT_EQ(d.servicetypes(1), "");
  EXPECT_EQ(d.servicetypes(2), "b");
  EXPECT_EQ(d.serviceuuids(0), "u");
}

TEST(WireSchema, RepeatedScalarsAndNestedMerge) {
  // The input holds commType 1, commType 2, a ruxService with only the id "a" and another with
  // only the type "t". The second ruxService does not reset the first, so both values remain.
  IPCParam::ConnectService m;
  // commType twice: the last wins; ruxService twice: merged.
  ASSERT_TRUE(m.ParseFromString(Bytes("10 01 10 02 0a 03 0a 01 61 0a 03 12 01 74")));
  EXPECT_EQ(m.commtype(), 2);
  EXPECT_EQ(m.ruxservice().serviceid(), "a");
  EXPECT_EQ(m.ruxservice().type(), "t");
  // Nesting three deep: connect response, endpoint and connection parameters.
  RUXServiceProto::RUXConnectServiceResponse r;
  r.set_connresult(13);
  r.mutable_endpoint()->set_comparenum("1234");
  r.mutable_connparam()->set_conntype(RUXServiceProto::BT_GATT);
  // The Bluetooth settings travel as an already serialized message inside the config field.
  // Parsing the outer message does not look into them, so the reader has to parse config itself,
  // as is done with bt2 below.
  RUXServiceProto::BTConfig bt;
  bt.set_staticbtaddress("aa");
  r.mutable_connparam()->set_config(bt.SerializeAsString());
  IPCParam::OnConnectServiceResponse wrap;
  *wrap.mutable_ruxconnectserviceresponse() = r;
  IPCParam::OnConnectServiceResponse back;
  ASSERT_TRUE(back.ParseFromString(wrap.SerializeAsString()));
  EXPECT_EQ(back.ruxconnectserviceresponse().endpoint().comparenum(), "1234");
  RUXServiceProto::BTConfig bt2;
  ASSERT_TRUE(bt2.ParseFromString(back.ruxconnectserviceresponse().connparam().config()));
  EXPECT_EQ(bt2.staticbtaddress(), "aa");
}

TEST(WireSchema, UnknownFieldsKept) {
  // Field 2 of DisconnectService arriving length-delimited is kept as unknown, after the known.
  IPCParam::DisconnectService d;
  ASSERT_TRUE(d.ParseFromString(Bytes("12 01 78 0a 01 73 18 03")));
  EXPECT_EQ(d.connlevel(), 0);
  EXPECT_EQ(d.reason(), 3);
  EXPECT_EQ(Hex(d.SerializeAsString()), "0a 01 73 18 03 12 01 78");
  // An unknown field 20 of RUXEvent comes back after field 15.
  RUXServiceProto::RUXEvent e;
  ASSERT_TRUE(e.ParseFromString(Bytes("a0 01 05 7a 01 65 10 00")));
  EXPECT_EQ(Hex(e.SerializeAsString()), "7a 01 65 a0 01 05");
  // Field 9 of OnOobInfoCreatedResult.
  SMGRParamProto::OnOobInfoCreatedResult o;
  ASSERT_TRUE(o.ParseFromString(Bytes("48 07 10 01")));
  EXPECT_EQ(Hex(o.SerializeAsString()), "10 01 48 07");
  // Unknown fields of the envelope survive a copy into a response.
  rux::runtime::ipc::Message m;
  ASSERT_TRUE(m.ParseFromString(Bytes("08 01 50 09")));
  rux::runtime::ipc::Message copy(m);
  EXPECT_EQ(Hex(copy.SerializeAsString()), "08 01 50 09");
  // The bytes of a RUXEventResponse read as a RUXResponse and come back the same.
  RUXServiceProto::RUXEventResponse er;
  er.set_code(-2);
  er.set_msg("m");
  er.set_requestid("r");
  er.set_serviceid("s");
  er.set_clientid("c");
  er.set_response("x");
  RUXServiceProto::RUXResponse as;
  ASSERT_TRUE(as.ParseFromString(er.SerializeAsString()));
  EXPECT_EQ(as.ip(), "");
  EXPECT_EQ(as.SerializeAsString(), er.SerializeAsString());
}

TEST(WireSchema, InvalidUtf8RefusedInStringsKeptInBytes) {
  // c3 opens a two-byte UTF-8 sequence whose second byte must lie between 80 and bf; 28 does not,
  // so the pair is invalid.
  const std::string bad = "\xc3\x28";
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> parse;
    std::string wire;
    bool ok;
  };
  // Builds one length-delimited field around the bad pair: str(0x0a) gives 0a 02 c3 28. The key is
  // a single byte, so this only works for field numbers up to 15.
  auto str = [&](int key) { return std::string(1, static_cast<char>(key)) + "\x02" + bad; };
  // The expected result depends on the declared type: string fields fail the whole parse and bytes
  // fields accept the data. The nested row wraps the four-byte field in a submessage of length 4,
  // showing that a bad string inside fails the outer message too.
  const Case cases[] = {
      {"DisconnectService.serviceId", [](const std::string& w) { return IPCParam::DisconnectService().ParseFromString(w); }, str(0x0a), false},
      {"ConnectService.privateData", [](const std::string& w) { return IPCParam::ConnectService().ParseFromString(w); }, str(0x32), true},
      {"Message.client_id", [](const std::string& w) { return rux::runtime::ipc::Message().ParseFromString(w); }, str(0x12), false},
      {"Message.packed_para", [](const std::string& w) { return rux::runtime::ipc::Message().ParseFromString(w); }, str(0x7a), true},
      {"RUXRequest.serviceId", [](const std::string& w) { return RUXServiceProto::RUXRequest().ParseFromString(w); }, str(0x0a), false},
      {"RUXRequest.request", [](const std::string& w) { return RUXServiceProto::RUXRequest().ParseFromString(w); }, std::string("\x7a\x02", 2) + bad, true},
      {"OnAccountChangeResult.idHash", [](const std::string& w) { return RUXServiceProto::OnAccountChangeResult().ParseFromString(w); }, str(0x12), true},
      {"TransHead.seq", [](const std::string& w) { return SMGRParamProto::TransHead().ParseFromString(w); }, str(0x0a), false},
      {"OnEndpointFoundResponse.app_end_point_info", [](const std::string& w) { return ZebAppProto::OnEndpointFoundResponse().ParseFromString(w); }, str(0x1a), false},
      {"nested RUXService.name in OnServiceFound", [](const std::string& w) { return IPCParam::OnServiceFound().ParseFromString(w); }, "\x0a\x04" + str(0x1a), false},
      {"AccountStatus.uid", [](const std::string& w) { return rux::runtime::data::AccountStatus().ParseFromString(w); }, str(0x0a), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.wire), c.ok) << c.name;
  IPCParam::ConnectService cs;
  // For a bytes field acceptance is not enough; the value must also come back unaltered, both from
  // the accessor and on the wire.
  ASSERT_TRUE(cs.ParseFromString(str(0x32)));
  EXPECT_EQ(cs.privatedata(), bad);
  EXPECT_EQ(cs.SerializeAsString(), str(0x32));
}

TEST(WireSchema, MalformedInputFails) {
  // The overlong varint still has its continuation bit set in the tenth byte, the last one a
  // 64-bit value may use. Field 1 of RUXRequest is a string, so the rows starting with 08 arrive
  // with the wrong wire type and show that fields the parser would only skip must be well formed
  // too.
  const char* cases[] = {
      "08",                                // truncated varint
      "0a 05 61",                          // length past the end
      "08 ff ff ff ff ff ff ff ff ff ff 01",  // overlong varint
      "00 01",                             // zero tag
  };
  for (const char* hex : cases) {
    RUXServiceProto::RUXRequest m;
    EXPECT_FALSE(m.ParseFromString(Bytes(hex))) << hex;
  }
}
