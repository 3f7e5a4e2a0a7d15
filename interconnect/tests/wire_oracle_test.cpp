// The C++ wire library and the hand-written Python codec of testing/rux_ipc.py agree both ways:
// every message type of every schema, filled by Python with values drawn in this run and sent
// with its fields in descending order behind a field unknown to all, parses here and serializes
// to Python's ascending form with only that field at the end (so no field the Python codec writes
// is unknown here); and messages built here decode in Python to the values set.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RUXServiceProto.pb.h"
#include "SmgrParamProto.pb.h"
#include "ipc_param.pb.h"
#include "rux_runtime_data.pb.h"
#include "rux_runtime_ipc.pb.h"
#include "rux_zebapp_data.pb.h"
#include "ipc/trans_message.h"
#include "python_tool.h"

namespace {

// Hides the message class behind one function signature, so a test can choose the type at run time
// from the name in a line of text.
struct Codec {
  // Parses data; on success *again receives the re-serialization.
  std::function<bool(const std::string& data, std::string* again)> roundtrip;
};

// The key is the full protobuf name with its package, such as IPCParam.DisconnectService, which is
// also how the Python side names types. T is fixed when the template is instantiated, so the
// lambda captures nothing.
template <typename T>
void Add(std::map<std::string, Codec>& m) {
  m[T().GetTypeName()] = {[](const std::string& data, std::string* again) {
    T msg;
    // A refused input returns before the output is touched, so the caller must look at the result
    // before using it.
    if (!msg.ParseFromString(data)) return false;
    *again = msg.SerializeAsString();
    return true;
  }};
}

// The map is built on the first call and shared afterwards. A new message type has to be added
// here and in the Python codec together, since the first test fails on a type that either side
// lacks.
const std::map<std::string, Codec>& Codecs() {
  static const std::map<std::string, Codec> codecs = [] {
    std::map<std::string, Codec> m;
    namespace ipc = rux::runtime::ipc;
    namespace data = rux::runtime::data;
    Add<ipc::Message>(m), Add<ipc::IntValue>(m), Add<ipc::StringValue>(m);
    Add<data::AccountStatus>(m), Add<data::WifiSettingResult>(m), Add<data::ConnectionQRCode>(m);
    Add<data::WifiConnectionSetting>(m), Add<data::FilterServiceConfig>(m), Add<data::ServerKey>(m);
    using namespace RUXServiceProto;
    Add<RUXService>(m), Add<ServiceInfo>(m), Add<Endpoint>(m), Add<RUXAdvertisingResult>(m);
    Add<RUXRequest>(m), Add<RUXResponse>(m), Add<RUXBlockSendResult>(m), Add<RUXEvent>(m);
    Add<RUXEventResult>(m), Add<RUXEventResponse>(m), Add<RUXConnectServiceRequest>(m);
    Add<RUXConnectServiceResponse>(m), Add<ConnParam>(m), Add<WifiConfig>(m), Add<BTConfig>(m);
    Add<BLEConfig>(m), Add<CommunicationData>(m), Add<OnAccountChangeResult>(m);
    Add<OnServiceChangeResult>(m), Add<InviteParam>(m), Add<RUXServiceProto::ServerUpdateService>(m);
    Add<RUXBlock>(m);
    Add<SMGRParamProto::TransHead>(m), Add<SMGRParamProto::OnOobInfoCreatedResult>(m);
    using namespace ZebAppProto;
    Add<ZebAppRegisterAppRequest>(m), Add<ZebAppStartDiscoveryRequest>(m), Add<ZebAppStopDiscoveryRequest>(m);
    Add<ZebAppRequestConnectionRequest>(m), Add<ZebAppAcceptConnectionRequest>(m);
    Add<ZebAppDisconnectFromEndPointRequest>(m), Add<ZebAppSendPayloadRequest>(m), Add<ZebAppDestroyRequest>(m);
    Add<OnAdvertisingResultResponse>(m), Add<OnDiscoveryResultResponse>(m), Add<OnEndpointFoundResponse>(m);
    Add<OnConnectionInitiatedResponse>(m), Add<OnConnectionResultResponse>(m), Add<OnDisconnectionResponse>(m);
    Add<OnPayloadSentResultResponse>(m), Add<OnPayloadReceivedResponse>(m), Add<OnEndpointLostResponse>(m);
    using namespace IPCParam;
    Add<IdentifyParam>(m), Add<RegisterRUXClient>(m), Add<RegisterProc>(m), Add<StartDiscovery>(m);
    Add<Request>(m), Add<OnRequest>(m), Add<Response>(m), Add<OnResponse>(m), Add<Block>(m);
    Add<ConnectService>(m), Add<SetEventCallback>(m), Add<OnEvent>(m), Add<OnSetEventCallback>(m);
    Add<OnSubscribeEventStatus>(m), Add<SubscribeEventResult>(m), Add<OnSubscribeEventResult>(m);
    Add<EventResponse>(m), Add<OnEventResponse>(m), Add<OnBlockSendResult>(m);
    Add<OnConnectServiceResponse>(m), Add<OnConnectServiceRequest>(m), Add<OnAccountChanged>(m);
    Add<StopAdvertisingRUX>(m), Add<OnServiceFound>(m), Add<OnInvitationAccepted>(m);
    Add<InviteConnection>(m), Add<AbortInvitation>(m), Add<DisconnectService>(m);
    Add<ClientAcceptConnection>(m), Add<ClientRejectConnection>(m), Add<ServerAcceptConnection>(m);
    Add<ServerRejectConnection>(m), Add<ServerDisconnectClient>(m), Add<AcceptInvitation>(m);
    // Both RUXServiceProto and IPCParam have a ServerUpdateService and both namespaces are open at
    // this point, so the bare name would be ambiguous. Their full names differ, so the map keeps
    // two entries.
    Add<StartAdvertisingRUX>(m), Add<IPCParam::ServerUpdateService>(m), Add<Event>(m);
    Add<OnServiceLost>(m), Add<OnInviteConnection>(m), Add<OnAdvertisingResult>(m);
    Add<OnDiscoveryResult>(m);
    return m;
  }();
  return codecs;
}

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  // An empty value becomes "-" so that it still counts as a word; otherwise a line split at blanks
  // would lose a field and shift those after it.
  if (s.empty()) return "-";
  std::string out;
  // The unsigned type matters: as a signed char, 0xC3 would be negative and index outside the
  // digit table. Here it gives 12 and 3, written "c3".
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

std::string Unhex(const std::string& h) {
  std::string out;
  if (h == "-") return out;
  // Reads two digits at a time, so "c328" gives the bytes C3 28. A single digit left over at the
  // end is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// All commands go in one call and the answers are matched by position, so callers must keep
// commands and expected results in the same order.
std::vector<std::string> AskOracle(const std::vector<std::string>& commands) { return RunPython(WIRE_ORACLE, commands); }

}  // namespace

TEST(WireOracle, PythonEncodesCppDecodesEveryType) {
  const unsigned seed = std::random_device()();
  // The values differ on each run, so the seed is attached to any failure message; giving the same
  // number to gen repeats the failing input.
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto lines = AskOracle({"gen " + std::to_string(seed)});
  ASSERT_FALSE(lines.empty());
  // The closing word shows that the generator got to its end and did not stop partway through the
  // types.
  EXPECT_EQ(lines.back(), "end");
  std::set<std::string> seen;
  for (const auto& line : lines) {
    if (line == "end") break;
    std::istringstream words(line);
    std::string type, sent, want;
    // Each line has three words: the type, the bytes to parse, and the bytes expected after
    // serializing again, both in hex.
    words >> type >> sent >> want;
    auto it = Codecs().find(type);
    if (it == Codecs().end()) {
      ADD_FAILURE() << "the C++ library has no type " << type;
      // An unknown type is recorded as a failure and skipped, so one run reports all the types
      // missing on this side.
      continue;
    }
    seen.insert(type);
    std::string again;
    ASSERT_TRUE(it->second.roundtrip(Unhex(sent), &again)) << line;
    // Comparing hex text instead of raw bytes makes a mismatch readable in the test output.
    EXPECT_EQ(Hex(again), want) << type;
  }
  // The loop above sees just what Python sent, so a type known here but absent there would go
  // unnoticed without this check.
  for (const auto& c : Codecs()) EXPECT_TRUE(seen.count(c.first)) << "the Python codec has no type " << c.first;
}

TEST(WireOracle, CppEncodesPythonDecodes) {
  // The expected text is what Python prints after decoding: keys in alphabetical order, unset
  // plain fields with their defaults, bytes fields as "hex:" plus digits, and an unset message
  // field as null.
  struct Case {
    std::string type, data, json;
  };
  std::vector<Case> cases;
  {
    rux::runtime::ipc::Message m;
    m.set_msg_id(-7);
    m.set_client_id("cl\xc3\xa9");
    m.set_msg_type(29);
    m.set_msg_class(5);
    m.set_msg_mode(2);
    m.set_sync_id(2147483647);
    m.set_app_id(16382);
    // The length is passed explicitly because the first byte is zero and would otherwise end the
    // literal, leaving an empty string.
    m.set_packed_para(std::string("\x00\xff", 2));
    cases.push_back({m.GetTypeName(), m.SerializeAsString(),
                     "{\"app_id\":16382,\"client_id\":\"cl\xc3\xa9\",\"msg_class\":5,\"msg_id\":-7,\"msg_mode\":2,"
                     "\"msg_type\":29,\"packed_para\":\"hex:00ff\",\"sync_id\":2147483647}"});
  }
  {
    IPCParam::ConnectService m;
    auto* s = m.mutable_ruxservice();
    s->set_serviceid("s1");
    s->set_appdata("ad");
    // 1.5 has an exact binary form, so it prints the same after travelling as a 32-bit float; 0.1
    // would not.
    s->mutable_endpoint()->set_altitude(1.5f);
    s->mutable_endpoint()->set_certexpirytime("2030");
    s->mutable_endpoint()->set_verifystatus(-1);
    m.set_connlevel(-1);
    m.set_issameaccount(true);
    // C3 28 is not valid UTF-8 and is accepted here because the field holds bytes. The same two
    // bytes in a string field are refused further down.
    m.set_privatedata(std::string("\xc3\x28", 2));
    // 65538 needs more than 16 bits, so a codec that cut the value short would answer 2.
    m.set_servicesecuritytype(65536 + 2);
    cases.push_back({m.GetTypeName(), m.SerializeAsString(),
                     "{\"commDataType\":0,\"commType\":0,\"connLevel\":-1,\"isSameAccount\":true,\"linkRole\":0,"
                     "\"privateData\":\"hex:c328\",\"ruxService\":{\"appData\":\"hex:6164\",\"endpoint\":{"
                     "\"altitude\":1.5,\"azimuth\":0.0,\"bdAddr\":\"\",\"certCommonName\":\"\",\"certExpiryTime\":"
                     "\"2030\",\"compareNum\":\"\",\"deviceType\":0,\"distance\":0,\"idhash\":\"\",\"ip\":\"\","
                     "\"mac\":\"\",\"name\":\"\",\"quvVersion\":0,\"rssi\":0,\"sdkVersion\":0,\"verifyStatus\":-1},"
                     "\"name\":\"\",\"originalUuid\":\"\",\"serviceId\":\"s1\",\"superType\":\"\",\"type\":\"\"},"
                     "\"serviceSecurityType\":65538}"});
  }
  {
    IPCParam::StartDiscovery m;
    m.add_servicetypes("a");
    // An empty entry in a repeated field still takes its place on the wire, so the decoded list
    // must have two elements.
    m.add_servicetypes("");
    m.add_serviceuuids("u");
    m.set_disctype(66);
    cases.push_back({m.GetTypeName(), m.SerializeAsString(),
                     "{\"discType\":66,\"serviceSecurityType\":0,\"serviceTypes\":[\"a\",\"\"],\"serviceUuids\":[\"u\"]}"});
  }
  {
    ZebAppProto::ZebAppSendPayloadRequest m;
    // The largest unsigned 32-bit value, which would come back as -1 if either side treated the
    // field as signed.
    m.set_app_id(4294967295u);
    m.set_app_role(1);
    for (int b : {0, 1, 128, 255}) m.add_app_payload(b);
    cases.push_back({m.GetTypeName(), m.SerializeAsString(),
                     "{\"app_end_point_id\":0,\"app_id\":4294967295,\"app_payload\":[0,1,128,255],\"app_role\":1}"});
  }
  {
    RUXServiceProto::RUXConnectServiceRequest m;
    m.set_connresult(13);
    // UNKNOWN has the value -1, so this also covers a negative enum. The endpoint is deliberately
    // left unset, and the answer shows null for it instead of an object full of defaults.
    m.mutable_connparam()->set_conntype(RUXServiceProto::UNKNOWN);
    m.mutable_connparam()->set_config("c");
    m.set_clientid("abc:12345678");
    cases.push_back({m.GetTypeName(), m.SerializeAsString(),
                     "{\"clientId\":\"abc:12345678\",\"connParam\":{\"config\":\"hex:63\",\"connLevel\":0,\"connType\":-1,"
                     "\"errCode\":0,\"errMsg\":\"\",\"idHash\":\"\",\"linkRole\":0,\"privateData\":\"hex:\"},"
                     "\"connResult\":13,\"endpoint\":null,\"serviceId\":\"\"}"});
  }
  {
    RUXServiceProto::OnAccountChangeResult m;
    m.set_subchangetype(RUXServiceProto::OnAccountChangeResult::CHANGE);
    // idHash holds bytes in this message, so FF 00 is legal and shown as hex, while the idHash
    // inside ConnParam above is a plain string.
    m.set_idhash(std::string("\xff\x00", 2));
    m.set_newaccount("n");
    cases.push_back({m.GetTypeName(), m.SerializeAsString(),
                     "{\"idHash\":\"hex:ff00\",\"newAccount\":\"n\",\"oldAccount\":\"\",\"subChangeType\":2}"});
  }
  {
    SMGRParamProto::OnOobInfoCreatedResult m;
    m.mutable_head()->set_seq("1");
    m.set_code(-69);
    m.set_oobinfo("oob");
    cases.push_back({m.GetTypeName(), m.SerializeAsString(),
                     "{\"code\":-69,\"head\":{\"ack\":\"\",\"seq\":\"1\"},\"oobInfo\":\"oob\"}"});
  }
  {
    rux::runtime::data::AccountStatus m;
    // The status is not set, yet the answer lists it as 0, because decoding fills in the default
    // of an absent field.
    m.set_uid("u1");
    cases.push_back({m.GetTypeName(), m.SerializeAsString(), "{\"status\":0,\"uid\":\"u1\"}"});
  }
  // What both refuse: invalid UTF-8 in a string, a length past the end.
  cases.push_back({"IPCParam.DisconnectService", std::string("\x0a\x02\xc3\x28", 4), "error: invalid UTF-8 in serviceId"});
  // 0A announces field 1 with a length, and 05 promises five bytes where one follows. In the case
  // above the length is right, but C3 opens a two-byte character that 28 cannot complete.
  cases.push_back({"RUXServiceProto.RUXRequest", std::string("\x0a\x05\x61", 3), "error: length past the end"});

  std::vector<std::string> commands;
  for (const auto& c : cases) commands.push_back("decode " + c.type + " " + Hex(c.data));
  auto answers = AskOracle(commands);
  // This has to stop the test on a mismatch, since the loop below uses the index of a case to pick
  // its answer.
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i], cases[i].json) << cases[i].type;
    // For the inputs Python refuses, the C++ parser is run as well and must return false; its
    // wording is not compared, since it gives none.
    if (cases[i].json.rfind("error", 0) == 0) {
      std::string again;
      EXPECT_FALSE(Codecs().at(cases[i].type).roundtrip(cases[i].data, &again)) << cases[i].type;
    }
  }
}

TEST(WireOracle, FramesAgree) {
  // Each body tries the framing differently: a single byte, a run of the magic byte 0x91 that must
  // not be taken for a new frame, a length beyond 16 bits (70000), and a tiny message.
  const std::vector<std::string> bodies = {"a", std::string(300, '\x91'), std::string(70000, '\0'), "\x08\x01"};
  std::string stream, want;
  // The frames are joined without a separator, so Python can find where each one ends from its
  // header alone.
  for (const auto& b : bodies) {
    stream += rux::TransMessage::Encode(b);
    want += (want.empty() ? "" : ",") + Hex(b);
  }
  // The opposite direction: Python frames the same bodies in the same order, and the result must
  // equal the C++ stream byte for byte.
  std::string frame_cmd = "frame";
  for (const auto& b : bodies) frame_cmd += " " + Hex(b);
  // A correct magic followed by four zero length bytes; the explicit 6 keeps those zeros in the
  // string. A frame without a body is an error, not an empty message.
  std::string zero_length = std::string("\x91\x91\0\0\0\0", 6) + "x";
  auto answers = AskOracle({"split " + Hex(stream), frame_cmd, "split " + Hex(zero_length),
                            "split " + Hex(std::string("\x91\x92\x01\0\0\0x", 7))});
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], want);
  EXPECT_EQ(answers[1], Hex(stream));
  EXPECT_EQ(answers[2], "error: body length 0");
  EXPECT_EQ(answers[3], "error: bad magic 9192");
}
