// The governor interface's fixed answers, the attribute record's uuid numbers, the CoAP governor's
// query parsers and the byte form of its batch messages.
#include <gtest/gtest.h>

#include "CoapMessageProto.pb.h"
#include "governor/coap/coap_governor.h"
#include "governor/coap/coap_query.h"

using rux::Attribute;
using namespace rux::coapgov;

namespace {

// Takes ints because values above 0x7f, such as 0xca, would be a narrowing error in a brace list
// of signed char. Bytes are appended one by one, so a zero byte does not end the string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

}  // namespace

// The service number comes from the first four characters and the characteristic number from the
// hex digits starting at the fifth. In "zz010002-x" the first four, "zz01", stop at once and give
// 0, while the rest gives 2.
TEST(Attribute, NumbersFromTheUuid) {
  struct Case {
    const char* uuid;
    int32_t service;
    int32_t characteristic;
    // Equals the service number in every row; 0x8000 stays positive and is not sign-extended from
    // 16 bits.
    int app;
  } cases[] = {
      {"00010002-09da-4bed-9652-f507366fcfc5", 1, 2, 1},
      {"00000002-09da-4bed-9652-f507366fcfc5", 0, 2, 0},  // app id 0 until set
      {"8000ffff-09da-4bed-9652-f507366fcfc5", 0x8000, 0xffff, 0x8000},
      {"ABCDEF01", 0xabcd, 0xef01, 0xabcd},
      {"0001ffffffff", 1, -1, 1},  // eight hex digits fill the 32 bits
      {"12", 0x12, 0, 0x12},
      {"zz010002-x", 0, 0x0002, 0},  // each number stops at its first non-hex character
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    Attribute a(c.uuid);
    EXPECT_EQ(a.serviceNumber, c.service) << c.uuid;
    EXPECT_EQ(a.characteristicNumber, c.characteristic) << c.uuid;
    EXPECT_EQ(a.appId, c.app) << c.uuid;
    EXPECT_EQ(a.handle, 0u);
  }
  auto a = std::make_shared<Attribute>("00010002-09da", 5, Attribute::kPropRead, Attribute::kPermRead);
  EXPECT_EQ(a->handle, 5u);
  EXPECT_EQ(a->getUuid(), "00010002-09da");
  // The length is passed explicitly, so the literal's terminating zero is not part of the value.
  a->setValue(reinterpret_cast<const uint8_t*>("ab"), 2);
  EXPECT_EQ(a->value, (std::vector<uint8_t>{'a', 'b'}));
}

// The order of calls matters: the lookups after registration need the records that RemoveService
// drops at the end, and the governor is never started in between.
TEST(CoapGovernorSlots, FixedAnswersOfTheInterface) {
  rux::CoapGovernor governor;
  rux::IGovernor& g = governor;
  EXPECT_EQ(g.GetConnType(), 32);
  EXPECT_EQ(g.GetDiscType(), 0);
  EXPECT_EQ(g.Reserved19(), 0);
  EXPECT_EQ(g.Reserved21(), 0);
  EXPECT_EQ(g.StartAdvertising(nullptr), 0);
  EXPECT_EQ(g.StopDiscovery(), 0);
  EXPECT_FALSE(g.IsAvailable());
  EXPECT_EQ(governor.GetServerPort(), 56666);
  // Not started: DeInit is prompt and harmless, registration makes records without resources.
  EXPECT_EQ(g.DeInit(), 0);
  g.AddAttribute(std::make_shared<Attribute>("00010002-09da", 5, 0, 0));
  g.AddAttribute(std::make_shared<Attribute>("00010002-09da", 6, 0, 0));  // the uuid keeps its entry
  g.AddAttribute(std::make_shared<Attribute>("", 7, 0, 0));
  // Asserted, since the next line dereferences the result.
  ASSERT_TRUE(governor.FindLocalAttribute("00010002-09da"));
  EXPECT_EQ(governor.FindLocalAttribute("00010002-09da")->handle, 5u);
  // Handle 7 was registered with an empty uuid, and the lookup by handle does not find it.
  EXPECT_EQ(governor.GetAttributeFromLocalGattServerByHandle(7), nullptr);
  EXPECT_EQ(g.AddService(), 0);
  EXPECT_FALSE(governor.HasUriSource("gatt-characteristics-5-value"));
  EXPECT_EQ(g.RemoveService(), 0);
  EXPECT_EQ(governor.FindLocalAttribute("00010002-09da"), nullptr);
}

// The match is case-sensitive and may sit anywhere in the query. A bare "uuid" with nothing behind
// it still succeeds, with an empty result.
TEST(CoapGovernorQuery, Uuid) {
  struct Case {
    const char* query;
    bool ok;
    const char* uuid;
  } cases[] = {
      {"uuid=abc", true, "abc"},
      {"x=1&uuid=abc&y", true, "abc&y"},  // everything after "uuid" and one more character
      {"uuid", true, ""},
      {"uuid=", true, ""},
      {"", false, ""},
      {"UUID=abc", false, ""},
  };
  for (const auto& c : cases) {
    // The preset tells a parser that stored an empty uuid from one that returned true without
    // storing anything.
    std::string uuid = "unset";
    EXPECT_EQ(ParseUuidQuery(c.query, &uuid), c.ok) << c.query;
    if (c.ok) {
      EXPECT_EQ(uuid, c.uuid) << c.query;
    }
  }
}

// The role must come first and be non-empty, while the port may be missing or empty and ends at
// its first non-digit, so "1x" gives "1".
TEST(CoapGovernorQuery, WriteRoleAndPortWithinTheirWidths) {
  struct Case {
    // An owning string, since some rows are built by concatenation and a pointer into such a
    // temporary would dangle.
    std::string query;
    bool ok;
    std::string role, port;
    // Set from 16 role characters or 10 port digits upward; 15 and 9 still fit. The parse returns
    // true either way and keeps the full text, so a caller has to check this flag as well as the
    // result.
    bool too_long;
  } cases[] = {
      {"role=client&port=56666", true, "client", "56666", false},
      {"role=server&port=1x", true, "server", "1", false},
      {"role=client", true, "client", "", false},
      {"role=client&port=", true, "client", "", false},
      {"role=" + std::string(15, 'r') + "&port=1", true, std::string(15, 'r'), "1", false},
      {"role=" + std::string(16, 'r') + "&port=1", true, std::string(16, 'r'), "1", true},
      {"role=client&port=" + std::string(9, '9'), true, "client", std::string(9, '9'), false},
      {"role=client&port=" + std::string(10, '9'), true, "client", std::string(10, '9'), true},
      {"role=&port=1", false, "", "", false},
      {"port=1&role=client", false, "", "", false},
      {"", false, "", "", false},
  };
  for (const auto& c : cases) {
    WriteQuery q;
    EXPECT_EQ(ParseWriteQuery(c.query, &q), c.ok) << c.query;
    if (!c.ok) continue;
    EXPECT_EQ(q.role, c.role) << c.query;
    EXPECT_EQ(q.port, c.port) << c.query;
    EXPECT_EQ(q.too_long, c.too_long) << c.query;
  }
}

// The number is read as a decimal int: leading space and a sign are accepted and trailing text is
// ignored, but no digits or a value outside int fails. 2147483648 is one above the maximum, while
// -2147483648 is exactly the minimum.
TEST(CoapGovernorQuery, NotifyAndResourceNames) {
  struct Case {
    const char* query;
    bool ok;
    int value;
  } cases[] = {
      {"notify=1", true, 1}, {"notify=0", true, 0},        {"notify= -3", true, -3},
      {"notify=7abc", true, 7}, {"notify=", false, 0},     {"notify=x", false, 0},
      {"", false, 0},        {"notify=2147483648", false, 0}, {"notify=-2147483648", true, INT32_MIN},
  };
  for (const auto& c : cases) {
    int value = 99;
    EXPECT_EQ(ParseNotifyQuery(c.query, &value), c.ok) << c.query;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.query;
    }
  }
  EXPECT_EQ(ParseWriteResourceHandle(WriteResourceName(5)), 5);
  // Handles come back as int with -1 meaning no match, so a handle too large for int is reported
  // like a foreign name.
  EXPECT_EQ(ParseNotifyResourceHandle(NotifyResourceName(4294967295u)), -1);  // above an int
  EXPECT_EQ(ParseNotifyResourceHandle(NotifyResourceName(7)), 7);
  // The "-value" ending separates the two kinds of resource: the notify reader refuses a name that
  // has it, the write reader one that lacks it.
  EXPECT_EQ(ParseNotifyResourceHandle("gatt-characteristics-7-value"), -1);
  EXPECT_EQ(ParseWriteResourceHandle("gatt-characteristics-7"), -1);
  EXPECT_EQ(ParseWriteResourceHandle("gatt-characteristics--value"), -1);
  EXPECT_EQ(ParseWriteResourceHandle("32"), -1);
}

TEST(CoapMessageProto, Encodings) {
  using namespace CoapMessageProto;
  CoapMessages messages;
  EXPECT_EQ(messages.SerializeAsString(), "");  // an empty list is zero bytes
  CoapMessage* write = messages.add_messages();
  write->set_coapmessagetype(1);
  // Service number 1 in the upper 16 bits, characteristic number 2 in the lower. As a varint,
  // 65538 is 82 80 04: 2 + (4 << 14).
  write->set_coapmessagetargetid(0x00010002);
  write->set_coapmessagevalue(Bytes({0xca, 0xfe}));
  // Zero is the default and is not written: the expected bytes go from field 3 (tag 0x1a) straight
  // to field 5 (tag 0x28).
  write->set_coapmessageip(0);
  write->set_coapmessageport(56666);
  write->set_coapmessageidhash("abc");
  EXPECT_EQ(write->SerializeAsString(), Bytes({0x08, 0x01, 0x10, 0x82, 0x80, 0x04, 0x1a, 0x02, 0xca, 0xfe, 0x28, 0xda,
                                              0xba, 0x03, 0x32, 0x03, 'a', 'b', 'c'}));
  // Tag 0x0a is field 1, length-delimited, and 19 is the size of the message encoded above.
  EXPECT_EQ(messages.SerializeAsString().substr(0, 2), Bytes({0x0a, 19}));

  CoapMessage negative;
  // A negative int32 is sign-extended to 64 bits before encoding, so its varint takes ten bytes
  // instead of at most five.
  negative.set_coapmessagetargetid(static_cast<int32_t>(0x80000001u));  // app id 0x8000
  EXPECT_EQ(negative.SerializeAsString(),
            Bytes({0x10, 0x81, 0x80, 0x80, 0x80, 0xf8, 0xff, 0xff, 0xff, 0xff, 0x01}));
  CoapMessage back;
  ASSERT_TRUE(back.ParseFromString(negative.SerializeAsString()));
  // The cast must come before the shift: shifting the negative int would normally drag the sign
  // along and give 0xffff8000.
  EXPECT_EQ(static_cast<uint32_t>(back.coapmessagetargetid()) >> 16, 0x8000u);

  CoapResponse read;
  read.set_coapresponsetargetid(0x00010002);
  read.set_coapresponseanswered(true);
  // This flag is what tells an empty value from no value, since the empty value itself leaves no
  // trace in the bytes.
  read.set_coapresponsehasvalue(true);
  read.set_coapresponsevalue("");
  // The answer to a read of an empty value has no field 5; type 0 is not written either.
  EXPECT_EQ(read.SerializeAsString(), Bytes({0x10, 0x82, 0x80, 0x04, 0x18, 0x01, 0x20, 0x01}));
  // Fields of other numbers survive a decode and are written back.
  CoapResponses responses;
  // One response of two bytes (field 3 set to 1), then tag 0x78, which is field 15 as a varint,
  // with value 5.
  std::string with_unknown = Bytes({0x0a, 0x02, 0x18, 0x01, 0x78, 0x05});
  ASSERT_TRUE(responses.ParseFromString(with_unknown));
  EXPECT_EQ(responses.responses_size(), 1);
  EXPECT_EQ(responses.SerializeAsString(), with_unknown);
}
