// The app layer's names, allowed app ids and peer version tests, as one table of cases each.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/app_types.h"
#include "identity/endpoint.h"

namespace {

// Conversions never fail: a value outside the known set gets a fallback, which differs by function
// (a NONE or UNKNOWN name, a default such as AUTO, or an empty text).
TEST(AppTypes, NamesAllowedIdsAndVersionTests) {
  struct Name {
    const std::string& got;
    const char* want;
  };
  // Combined bits are not split: 3 is 1 | 2 and gives COMM_TYPE_NONE, although 2 alone is
  // COMM_TYPE_IP. Key 28 is one past the last named one.
  const Name names[] = {
      {rux::AppCommTypeToString(2), "COMM_TYPE_IP"},
      {rux::AppCommTypeToString(3), "COMM_TYPE_NONE"},  // two bits
      {rux::AppCommTypeToString(16), "COMM_TYPE_NONE"},
      {rux::AppCommTypeToString(4294967295u), "COMM_TYPE_NONE"},
      {RUXAppConnTypeToString(0), "WIFI_P2P_GO"},
      {RUXAppConnTypeToString(5), "UNKNOWN"},
      {RUXAppConnTypeToString(2048), "UNKNOWN"},
      {RUXAppConnLevelToString(0), "AUTO"},
      {RUXAppConnLevelToString(3), "AUTO"},
      {RUXAppConnLevelToString(1), "BASIC"},
      {RUXVerifyStatusToString(2), "VERIFIED_FAILED"},
      {RUXVerifyStatusToString(7), "NOT_VERIFIED"},
      {rux::DisconnectModeToString(-1), "None"},
      {rux::DisconnectModeToString(0), "Active"},
      {GetCommSettingKeyName(27), "WIFI_IS_AP"},
      {GetCommSettingKeyName(28), ""},
      {GetCommSettingKeyName(4294967295u), ""},
  };
  for (const auto& n : names) EXPECT_EQ(n.got, n.want);
  // A reference to one constant text: no copy made per call.
  EXPECT_EQ(&RUXAppConnTypeToString(5), &RUXAppConnTypeToString(4096));

  struct FromText {
    int got, want;
  };
  // Matching is exact, case included: "active" gives -1 although mode 0 is named "Active".
  const FromText texts[] = {
      {static_cast<int>(rux::AppCommTypeFromString("COMM_TYPE_WIFI_SOFTAP")), 8},
      {static_cast<int>(rux::AppCommTypeFromString("COMM_TYPE_NONE")), 0},
      {static_cast<int>(rux::AppCommTypeFromString("comm_type_bt")), 0},
      {static_cast<int>(rux::AppCommTypeFromString("")), 0},
      {rux::DisconnectModeFromString("Passive"), 1},
      {rux::DisconnectModeFromString("active"), -1},
      {rux::DisconnectModeFromString(""), -1},
  };
  for (const auto& t : texts) EXPECT_EQ(t.got, t.want);

  for (uint16_t id : {1, 6, 62, 63, 8194, 8195, 16376, 16382}) EXPECT_TRUE(rux::IsAppIdAllowed(id)) << id;
  // Apart from 65535, the largest 16-bit id, these are the direct neighbours of the allowed
  // ranges, such as 61 and 64 around 62 and 63.
  for (uint16_t id : {0, 7, 61, 64, 8193, 8196, 16375, 16383, 65535}) EXPECT_FALSE(rux::IsAppIdAllowed(id)) << id;
  EXPECT_EQ(rux::GetAllowedAppIds(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 62, 63, 8194, 8195, 16376, 16377,
                                                            16378, 16379, 16380, 16381, 16382}));

  struct Version {
    int major, minor;
    bool at14, at15;
  };
  // The major number decides first: 2.0 passes both tests despite its minor 0, and -1.99 fails
  // both despite its high minor.
  const Version versions[] = {
      {1, 3, false, false}, {1, 4, true, false}, {1, 5, true, true}, {2, 0, true, true},
      {0, 9, false, false}, {-1, 99, false, false}, {1, 6, true, true},
  };
  // A local type with just these two fields: the peer test works on any type that has ver_major
  // and ver_minor.
  struct Peer {
    int32_t ver_major, ver_minor;
  };
  for (const auto& v : versions) {
    auto ep = std::make_shared<rux::Endpoint>();
    ep->verMajor = v.major;
    ep->verMinor = v.minor;
    EXPECT_EQ(rux::IsVersionAtLeast14(ep), v.at14) << v.major << "." << v.minor;
    EXPECT_EQ(IsEndpointVersion15OrHigher(ep), v.at15) << v.major << "." << v.minor;
    EXPECT_EQ(IsPeerVersion15OrHigher(Peer{v.major, v.minor}), v.at15) << v.major << "." << v.minor;
  }
}

}  // namespace
