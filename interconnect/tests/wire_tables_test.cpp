// The constant tables' lookups, the service type ids and the advertising header forms.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "ipc/rux_constants.h"
#include "ipc/service_type_ids.h"
#include "log_sink.h"

using namespace rux;

// Looking up a name never fails: a number outside the table gives a fallback text. Several numbers
// can share one name, so a name does not always lead back to its number.
TEST(RuxConstants, NameLookups) {
  struct Case {
    std::string got, want;
  };
  // Comm types match single values only: 3, with two bits set, gives COMM_TYPE_NONE just as 0
  // does. An unlisted connection level reads as AUTO, while a sub type outside 0 to 27 gives an
  // empty string.
  const Case cases[] = {
      {CommTypeToName(1), "COMM_TYPE_BT"},       {CommTypeToName(8), "COMM_TYPE_WIFI_SOFTAP"},
      {CommTypeToName(3), "COMM_TYPE_NONE"},     {CommTypeToName(16), "COMM_TYPE_NONE"},
      {CommTypeToName(0), "COMM_TYPE_NONE"},     {ConnTypeToName(-1), "UNKNOWN"},
      {ConnTypeToName(5), "UNKNOWN"},            {ConnTypeToName(1024), "WLAN_GC_SOFTAP"},
      {ConnTypeToName(0), "WIFI_P2P_GO"},        {ConnTypeToName(32), "COAP"},
      {ConnLevelToName(0), "AUTO"},              {ConnLevelToName(3), "AUTO"},
      {ConnLevelToName(2), "ADVANCED"},          {VerifyStatusToName(-1), "NOT_VERIFIED"},
      {VerifyStatusToName(1), "VERIFIED_SUCCEED"}, {DisconnectModeToName(2), "None"},
      {DisconnectModeToName(1), "Passive"},      {CommSubTypeToName(27), "WIFI_IS_AP"},
      {CommSubTypeToName(0), "BT_BDADDR"},       {CommSubTypeToName(18), "WIFI_P2P_EFFECTIVE_PERIOD"},
      {CommSubTypeToName(28), ""},               {CommSubTypeToName(-1), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Ties the table size to the rows above: 27 is the last valid index and 28 the first one
  // outside.
  EXPECT_EQ(kCommSubTypeNames.size(), 28u);
  // Matching is exact, including letter case and trailing spaces. The result 0 stands both for
  // COMM_TYPE_NONE and for a name that is not known.
  for (const char* name : {"", "COMM_TYPE_NONE", "comm_type_bt", "COMM_TYPE_BT "}) EXPECT_EQ(CommTypeFromName(name), 0) << name;
  EXPECT_EQ(CommTypeFromName("COMM_TYPE_WIFI_P2P"), 4);
  EXPECT_EQ(DisconnectModeFromName("Active"), 0);
  EXPECT_EQ(DisconnectModeFromName("Passive"), 1);
  // Here the failure value is -1, because 0 already means Active. "None" is what
  // DisconnectModeToName gives for 2, yet it does not convert back.
  for (const char* name : {"None", "active", ""}) EXPECT_EQ(DisconnectModeFromName(name), -1) << name;
}

TEST(RuxConstants, AppIdsDiscTypesAndSecurityModes) {
  // The ids are the two ends of each allowed range, and the next line takes their neighbours just
  // outside. The ranges 1-6, 62-63, 8194-8195 and 16376-16382 add up to the 17 ids expected below.
  for (uint16_t id : {1, 6, 62, 63, 8194, 8195, 16376, 16382}) EXPECT_TRUE(IsAllowedAppId(id)) << id;
  for (uint16_t id : {0, 7, 61, 64, 8193, 8196, 16375, 16383}) EXPECT_FALSE(IsAllowedAppId(id)) << id;
  auto ids = AllowedAppIds();
  // Must stop the test on failure, since the next check steps nine elements into the list.
  ASSERT_EQ(ids.size(), 17u);
  EXPECT_EQ(std::vector<uint16_t>(ids.begin(), ids.begin() + 9),
            (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 62, 63, 8194}));

  // The mask is split into its set bits, lowest first: 66 is 2 plus 64. The seven known bits add
  // up to 127, so 128 has none of them and gives an empty list.
  EXPECT_EQ(SplitDiscTypes(66), (std::vector<int>{2, 64}));
  EXPECT_EQ(SplitDiscTypes(127).size(), 7u);
  EXPECT_TRUE(SplitDiscTypes(128).empty());

  EXPECT_EQ(AppSecurityModeRank.at(QUV_ZEB_SEC_COMM), 2);
  EXPECT_EQ(AppSecurityModeRank.at(QUV_ZEB_SEC_TRANS), 1);
  EXPECT_EQ(AppSecurityModeRank.at(QUV_ZEB_SEC_NONE), 0);
  // The combined mode has no rank, so looking it up with at() would throw. Code that compares
  // ranks has to deal with it separately.
  EXPECT_EQ(AppSecurityModeRank.count(QUV_ZEB_SEC_COMM_TRANS), 0u);
  struct Case {
    uint16_t stored, requested;
    bool ok;
  };
  // Strength does not follow the numbers: stored 1 covers a request for 2, but stored 2 does not
  // cover 1. Mode 3 matches itself but neither covers 1 nor is covered by it, and the unlisted
  // mode 9 does not even satisfy a request for 0.
  const Case cases[] = {{3, 3, true}, {3, 1, false}, {2, 1, false}, {1, 0, true}, {1, 2, true},
                        {2, 0, true}, {0, 0, true},  {0, 2, false}, {1, 3, false}, {9, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(SecurityModeSatisfies(c.stored, c.requested), c.ok) << c.stored << " for " << c.requested;
}

TEST(RuxConstants, FixedTexts) {
  EXPECT_STREQ(CommonConstant::ERROR_MAC, "00:00:00:00:00:00");
  EXPECT_STREQ(AttributeDefs::ZEB_ATTR_UUID_LOCAL_ACCEPT_INVITATION_APPS, "00000008-09da-4bed-9652-f507366fcfc5");
  EXPECT_STREQ(AttributeDefs::ZEB_ATTR_UUID_LOCAL_NAME, "00000003-09da-4bed-9652-f507366fcfc5");
  EXPECT_EQ(ZebIdentityEnum::HandShakeAuthStatus::ON_AUTH_ERROR.code, -3);
  EXPECT_STREQ(ZebIdentityEnum::HandShakeAuthStatus::ON_CLIENT_HELLO_ERROR.name, "onClientHelloError");
  EXPECT_STREQ(MsgParam::kTimerAdvanced, "Timer.Advanced");
  // The ports stay distinct names even where numbers agree.
  EXPECT_EQ(ports::kRmiDefaultPort & 0xFF00, ports::kRmiAdvPortBase);
  EXPECT_NE(ports::kRpcCoapDtlsPort, ports::kAsyncRpcCoapDtlsPort);
}

// The id table is static and shared by the whole process. The first block needs it still empty, so
// this test fails if anything in the same process calls init() earlier.
TEST(ServiceTypeIds, LookupsBeforeAndAfterInit) {
  const std::string input = "urn:zanth-spec-v3:service:input:00000001:1";
  {
    // This sink lives only for the block, so its counts cover the single lookup made before
    // init(). That lookup logs twice: once for the empty table and once for the failed search.
    LogSink sink;
    EXPECT_EQ(ServiceTypeIds::getServiceTypeId(input), 0xFFFF);
    EXPECT_EQ(sink.count(log::kInfo, "SMGR_ServiceTypeIds", "getServiceTypeId, serviceTypeIds is empty"), 1);
    EXPECT_EQ(sink.count(log::kError, "SMGR_ServiceTypeIds", "getServiceTypeId(" + input + ") fail"), 1);
  }
  ServiceTypeIds::init();
  EXPECT_EQ(ServiceTypeIds::getServiceTypeId(input), 8194);
  struct Case {
    uint16_t id;
    const char* type;
  };
  const Case table[] = {{3, ServiceTypeIds::QUV_ZEB_MIRROR_TYPE}, {4, ServiceTypeIds::ZEBCAST_TV_TYPE},
                        {5, ServiceTypeIds::ZEBPLAY_AUDIO_TYPE},  {6, ServiceTypeIds::ZEBHOME_HUB_TYPE},
                        {8193, ServiceTypeIds::HANDOFF_TYPE},     {8194, ServiceTypeIds::INPUT_TYPE},
                        {8195, ServiceTypeIds::NOTIFICATION_LOCAL_TYPE}, {16382, ServiceTypeIds::RUX_TEST_TYPE}};
  // Each pair is checked in both directions, so a type entered under the wrong id is noticed
  // either way.
  for (const auto& c : table) {
    EXPECT_EQ(ServiceTypeIds::getServiceType(c.id), c.type);
    EXPECT_EQ(ServiceTypeIds::getServiceTypeId(c.type), c.id);
  }
  EXPECT_EQ(ServiceTypeIds::getServiceType(16382), "urn:zanth-spec-v3:service:rux-test:00000001:1");
  LogSink sink;
  EXPECT_EQ(ServiceTypeIds::getServiceType(7), "");
  EXPECT_EQ(sink.count(log::kError, "SMGR_ServiceTypeIds", "getServiceType(7) fail"), 1);
  EXPECT_FALSE(ServiceTypeIds::isKnownServiceType(""));
  EXPECT_FALSE(ServiceTypeIds::isKnownServiceType(input + " "));
  EXPECT_TRUE(ServiceTypeIds::isKnownServiceType(input));
  // 0xFFFF is what a failed lookup returns, so it must not count as a valid id. 0 is valid in this
  // check even though it is not an allowed app id.
  EXPECT_FALSE(isValidServiceTypeId(0xFFFF));
  EXPECT_TRUE(isValidServiceTypeId(0));
}

TEST(ServiceAdvHeader, WriterForms) {
  // 55683 is 0xD983, and only the low byte 83 goes into the header; the high byte D9 is implied.
  // In memory the first byte is 40, but ToAir() gives 04, with the two halves swapped. Copying the
  // struct's raw memory into an advertisement would therefore send the wrong first byte.
  ServiceAdvHeader h;
  ASSERT_EQ(assembleServiceAdvData(&h, 55683), &h);
  unsigned char raw[2];
  memcpy(raw, &h, 2);
  EXPECT_EQ(raw[0], 0x40);
  EXPECT_EQ(raw[1], 0x83);
  EXPECT_EQ(h.ToAir(), std::string("\x04\x83", 2));
}

TEST(ServiceAdvHeader, ReaderForms) {
  // One input with its expected return code, port, header length and log text. A null line means
  // that the log is not checked for that row.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int rc, port, header_length;
    const char* line;
  };
  // A value that none of the rows decodes to, so a reader that writes the port before it rejects
  // the data is caught.
  const int kUntouched = -7;
  // The upper half of the first byte selects the form. For 0 the lower half must be 4, and the
  // port is 0xD900 plus the second byte, so 83 gives 55683; app data may follow. For D the data
  // must be exactly four bytes, which together are the port, high byte first. The header length is
  // reported even for a rejected form, and stays 0 for an unknown version or empty data.
  const Case cases[] = {
      {"short form with app data", {0x04, 0x83, 0x61, 0x62}, 0, 55683, 2, nullptr},
      {"short form, no app data", {0x04, 0x00}, 0, 0xD900, 2, nullptr},
      {"short form, wrong length field", {0x05, 0x83}, -1, kUntouched, 2, "Length not match the spec of version 0"},
      {"short form cut after its first byte", {0x04}, -1, kUntouched, 2, "Length not match the spec of version 0"},
      {"init form", {0xD1, 0x02, 0x03, 0x04}, 0, static_cast<int>(0xD1020304u), 4, nullptr},
      {"init form of three bytes", {0xD1, 0x02, 0x03}, -1, kUntouched, 4, "Length not match the spec of version init"},
      {"init form of five bytes", {0xD0, 0, 0, 0, 0}, -1, kUntouched, 4, "Length not match the spec of version init"},
      {"other version", {0x15}, -1, kUntouched, 0, "Unrecongnised version 1"},
      {"empty", {}, -1, kUntouched, 0, "Empty advdata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink sink;
    // Both outputs are reset for each row, so a value left by an earlier row cannot satisfy a
    // later one.
    int port = kUntouched, header_length = 0;
    // The reader gets exactly the bytes: a copy on the heap, so a read past them is caught.
    std::vector<uint8_t> data(c.data);
    data.shrink_to_fit();
    EXPECT_EQ(disassembleServiceAdvData(&port, data, &header_length), c.rc);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(header_length, c.header_length);
    if (c.line) {
      EXPECT_EQ(sink.count(log::kError, "rux-tag", c.line), 1);
    }
  }
}
