// The advertising record against the phone peer's own writer and reader (testing/phone_peer/
// advert.py, written apart from this code): both BLE writers give the same bytes, each side reads
// what the other wrote to the same record, and both TXT readers agree on the phone's TXT records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utils/string_utils.h"
#include "ipc/zeb_connect_adv_data.h"
#include "python_tool.h"

using nlohmann::json;
using rux::ZebConnectAdvData;

namespace {

// Two digits give one byte, so "0a44" becomes 0x0a 0x44. A single digit left at the end is
// dropped, and a pair that does not start with a hex digit makes std::stoi throw.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs the peer once over the commands; one answer per command.
std::vector<json> Peer(const std::vector<json>& commands) {
  std::vector<std::string> lines;
  // dump() without an indent puts no line break in its output, so a command stays on one input
  // line.
  for (const json& c : commands) lines.push_back(c.dump());
  std::vector<json> answers;
  for (const std::string& line : RunPython("-m phone_peer.advert", lines)) answers.push_back(json::parse(line));
  return answers;
}

// Byte strings go in as hex because JSON text must be UTF-8 and a record may hold bytes such as
// 0xff. Starting from json::array() keeps an empty list as [] instead of null, which matters when
// whole objects are compared.
json ToJson(const ZebConnectAdvData& r) {
  json apps = json::array(), data = json::array();
  for (uint32_t id : r.apps()) apps.push_back(id);
  for (const std::string& e : r.appsData()) data.push_back(rux::ToHexString(e));
  return {{"version", {r.versionMajor(), r.versionMinor()}}, {"apps", apps}, {"flags", rux::ToHexString(r.flags())},
          {"id_hash", rux::ToHexString(r.idHash())}, {"name", rux::ToHexString(r.name())}, {"dev", r.dev()},
          {"sec", r.sec()}, {"apps_data", data}};
}

std::vector<ZebConnectAdvData> Records() {
  std::vector<uint32_t> many;
  std::vector<std::string> manyData;
  // The ids are deliberately unsorted. Odd ones carry a text and even ones an empty string, so 63
  // pairs with "odd63" and 6 with "", and data that slips to another id shows up.
  for (uint32_t id : {16382u, 6u, 1u, 63u, 8195u, 2u, 62u, 16376u, 4u}) {
    many.push_back(id);
    manyData.push_back(id % 2 ? "odd" + std::to_string(id) : "");
  }
  // The second name is split into two literals because the c after \xa9 would otherwise be read as
  // part of the hex escape. That record also has apps but no app data.
  return {
      ZebConnectAdvData(1, 6, {1, 3, 8194}, "\x02", "kitchen", "abc", 14, 1, {"d1", "", "d3"}, {}),
      ZebConnectAdvData(1, 4, {2}, "\x01", "ab\xc3\xa9" "cdefghijkl", "xyz", 0, 0, {}, {}),
      ZebConnectAdvData(1, 6, many, "\x02", "", "q\x01\xff", 5, 15, manyData, {}),
      ZebConnectAdvData(1, 5, {5, 1}, std::string("\x0a\x44", 2), "n", "abcdefgh", 200000, 2, {"x", "y"}, {}),
  };
}

}  // namespace

TEST(AdvPeerCross, BlePayloadsBothWays) {
  const auto records = Records();
  std::vector<json> commands;
  for (const auto& r : records) {
    const auto ours = r.ToBlePayload();
    json rec = ToJson(r);
    rec.erase("version");
    rec["version"] = {r.versionMajor(), r.versionMinor()};
    // Two commands go out per record, so record i has its decode answer at 2 * i and its encode
    // answer at 2 * i + 1.
    commands.push_back({{"op", "decode-ble"}, {"hex", rux::ToHexString(ours.data(), ours.size())}});
    commands.push_back({{"op", "encode-ble"}, {"record", rec}});
  }
  const auto answers = Peer(commands);
  ASSERT_EQ(answers.size(), commands.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const json& theirDecode = answers[2 * i];
    const std::string theirBytes = FromHex(answers[2 * i + 1]["hex"]);
    const auto ourBytes = records[i].ToBlePayload();
    EXPECT_EQ(rux::ToHexString(theirBytes), rux::ToHexString(ourBytes.data(), ourBytes.size()));
    // Our reader gets the peer's bytes here, while the peer's decode above worked on ours.
    auto ourDecode = ZebConnectAdvData::FromBlePayload(theirBytes);
    ASSERT_TRUE(ourDecode);
    ASSERT_FALSE(theirDecode.is_null());
    json mine = ToJson(*ourDecode);
    // The peer reports this member and ToJson does not. Setting it to false lets the whole objects
    // compare, and also requires that the peer saw nothing cut off.
    mine["truncated"] = false;
    EXPECT_EQ(mine, theirDecode);
    // Every app's data reaches the reader with its own id.
    for (size_t k = 0; k < records[i].apps().size() && k < records[i].appsData().size(); ++k) {
      // The lookup goes by id, not by position, so it holds even if the decoded record lists its
      // apps in another order.
      EXPECT_EQ(ourDecode->GetAppData(records[i].apps()[k]), records[i].appsData()[k]);
    }
  }
}

// The peer writes the TXT records and both readers decode the same bytes; our own TXT writer takes
// no part.
TEST(AdvPeerCross, TxtRecordsOfThePhone) {
  const auto records = Records();
  std::vector<json> encode;
  for (const auto& r : records) encode.push_back({{"op", "encode-txt"}, {"record", ToJson(r)}});
  const auto txts = Peer(encode);
  ASSERT_EQ(txts.size(), records.size());
  std::vector<json> decode;
  for (const json& t : txts) decode.push_back({{"op", "decode-txt"}, {"hex", t["hex"]}});
  // A second run is needed because the decode commands carry the hex that the first run returned.
  const auto theirs = Peer(decode);
  ASSERT_EQ(theirs.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    auto ours = ZebConnectAdvData::FromBonjourPayload(FromHex(txts[i]["hex"]));
    ASSERT_TRUE(ours);
    json mine = ToJson(*ours);
    mine["truncated"] = false;
    EXPECT_EQ(mine, theirs[i]);
    EXPECT_EQ(mine["apps"], ToJson(records[i])["apps"]);  // TXT keeps the order as written
    // Agreement of the two readers would not reveal a value lost in writing, so these fields are
    // also compared with the source record.
    EXPECT_EQ(ours->appsData(), records[i].appsData());
    EXPECT_EQ(ours->name(), records[i].name());
  }
}
