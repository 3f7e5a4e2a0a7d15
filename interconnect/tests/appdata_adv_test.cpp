// The advertising record: the BLE element walk over worked byte examples, the BLE writer and its
// round trip, the apps-data value, the DNS-SD TXT reader, GetAppData and the log form.
#include <gtest/gtest.h>

#include "base/crypto/base64.h"
#include "base/utils/string_utils.h"
#include "ipc/quv_payload.h"
#include "ipc/zeb_connect_adv_data.h"
#include "log_sink.h"

using rux::ZebConnectAdvData;
using rux::payload::QuvPayloadBase;

namespace {

// Builds from a list of numbers because the payloads contain zero bytes, at which a string made
// from a plain literal would end.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Lays out TXT data as DNS-SD carries it: one length byte, then that many characters, so "dev=14"
// becomes 0x06 and six characters. The length is a single byte, so an entry must stay within 255
// characters.
std::string Txt(std::initializer_list<std::string> entries) {
  std::string s;
  for (const std::string& e : entries) {
    s.push_back(static_cast<char>(e.size()));
    s += e;
  }
  return s;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The worked example: version 1.6, app 3 (bitmap), flags 1, id hash "abc".
const std::string kBase = B({0x08, 0x11, 0x10, 0x16, 0x41, 0x12, 0x34, 0x61, 0x62, 0x63});

}  // namespace

TEST(AdvBle, WorkedExample) {
  // In an element header the low four bits are the type and the high four a length or a small
  // value. After two leading bytes: 0x10 0x16 is a one-byte version 1.6; 0x41 is type 1 with value
  // 4, bit 2, hence app 3; 0x12 is flags 1; 0x34 is a three-byte id hash.
  auto r = ZebConnectAdvData::FromBlePayload(kBase);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->versionMajor(), 1u);
  EXPECT_EQ(r->versionMinor(), 6u);
  EXPECT_EQ(r->apps(), std::vector<uint32_t>{3});
  EXPECT_EQ(r->flags(), B({1}));
  EXPECT_EQ(r->idHash(), "abc");
  // The payload has no device type element, so 3 is the value a record holds by default. Later
  // cases rely on it to show that an element was not read.
  EXPECT_EQ(r->dev(), 3u);
  EXPECT_EQ(r->sec(), 0);
  EXPECT_TRUE(r->appsData().empty());
  EXPECT_FALSE(r->truncated());
  EXPECT_FALSE(r->isDeviceLogin());
}

TEST(AdvBle, ElementTable) {
  // The check runs only when a record came back, and it may be null when the case is only about
  // acceptance.
  struct Case {
    const char* what;
    std::string payload;
    bool record;
    std::function<void(const ZebConnectAdvData&)> check;
  };
  // The first byte announces a length of 0 although more follows, and the cases still decode, so
  // the walk is bounded by the bytes that arrived and not by this announcement.
  const std::string head = B({0x00, 0x11, 0x10, 0x16});
  const std::string flagsId = B({0x12, 0x34, 0x61, 0x62, 0x63});
  // A list id below 64 takes one byte. A larger one takes two with 0x4000 added: 0x60 0x02 is
  // 0x6002, less 0x4000 is 0x2002, or 8194. In the long device type, 0x85 0x01 0x02 0x03 reads
  // little-endian below the header's high bits, giving 0x80030201. A name ending in 0xff was cut
  // by its sender: the broken character before the mark is dropped and ".." is added.
  const Case cases[] = {
      {"no id hash", B({0x06, 0x11, 0x10, 0x16, 0x41, 0x12}), false, nullptr},
      {"list-form apps", head + B({0x01, 0x02, 0x05, 0x60, 0x02}) + flagsId, true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.apps(), (std::vector<uint32_t>{5, 8194})); }},
      {"list id with a first byte of 0x80 or more ends the walk", head + B({0x01, 0x01, 0x80}) + flagsId, false,
       nullptr},
      {"long device type", head + B({0x41}) + flagsId + B({0x85, 0x01, 0x02, 0x03}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.dev(), 0x80030201u); }},
      {"short device type and security", head + B({0x41, 0x22, 0x34, 0x61, 0x62, 0x63, 0x75, 0x26}), true,
       [](const ZebConnectAdvData& r) {
         // 0x75 is type 5 with value 7 and 0x26 is type 6 with value 2; in this short form the
         // value sits in the header and no bytes follow.
         EXPECT_EQ(r.dev(), 7u);
         EXPECT_EQ(r.sec(), 2);
         EXPECT_TRUE(r.isDeviceLogin());
       }},
      {"two name elements join", head + B({0x41}) + flagsId + B({0x23, 0x67, 0x61, 0x23, 0x74, 0x65}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.name(), "gate"); }},
      {"name cut by its sender", head + B({0x41}) + flagsId + B({0x43, 0x67, 0x61, 0xc3, 0xff}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.name(), "ga.."); }},
      {"name cut inside a character", head + B({0x41}) + flagsId + B({0x33, 0x67, 0xe2, 0x82}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.name(), "g"); }},
      {"an end element stops the walk", head + B({0x41}) + flagsId + B({0x0a, 0x75}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.dev(), 3u); }},
      {"first element of a type counts", head + B({0x41, 0x21}) + flagsId, true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.apps(), std::vector<uint32_t>{3}); }},
      {"second flags byte", head + B({0x41, 0x92, 0x07, 0x34, 0x61, 0x62, 0x63}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.flags(), B({0x09, 0x07})); }},
      {"two-byte version", B({0x00, 0x11, 0x20, 0x01, 0x05, 0x41}) + flagsId, true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.versionMinor(), 5u); }},
      {"version without bytes reads 0.0 and needs version-0 apps data",
       B({0x00, 0x11, 0x30, 0x41}) + flagsId + B({0x28, 0x38}), true,
       [](const ZebConnectAdvData& r) {
         // 0x30 promises three version bytes but none are taken, and 0x41 is read as the next
         // header. Type 8 elements carry one small value each, so 0x28 and 0x38 join into the
         // bytes 2 and 3.
         EXPECT_EQ(r.versionMajor(), 0u);
         EXPECT_EQ(r.appsData(), std::vector<std::string>{B({2, 3})});
       }},
      {"version 0 without apps data", B({0x00, 0x11, 0x10, 0x00, 0x41}) + flagsId, false, nullptr},
      {"version 0 raw apps data", B({0x00, 0x11, 0x10, 0x00, 0x41}) + flagsId + B({0x29, 0xaa, 0xbb}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.appsData(), std::vector<std::string>{B({0xaa, 0xbb})}); }},
      {"apps data", head + B({0x61}) + flagsId + B({0x47, 0x03, 0x01, 0x61, 0x00}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.appsData(), (std::vector<std::string>{"a", ""})); }},
      {"apps data whose entry does not fit", head + B({0x61}) + flagsId + B({0x37, 0x03, 0x05, 0x61}), false,
       nullptr},
      {"long-form apps data", head + B({0x41}) + flagsId + B({0x07, 0x03, 0x01, 0x01, 0x7a}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.GetAppData(3), "z"); }},
      {"an element past the end ends the walk, what came before counts",
       head + B({0x41}) + flagsId + B({0x75, 0x53, 0x61}), true,
       [](const ZebConnectAdvData& r) {
         // 0x75 was complete and is kept. 0x53 then claims five name bytes with only one left, so
         // no part of that name is used.
         EXPECT_EQ(r.dev(), 7u);
         EXPECT_EQ(r.name(), "");
       }},
      {"empty id hash element", head + B({0x41, 0x12, 0x04}), false, nullptr},
      {"one byte", B({0x05}), false, nullptr},
      {"count byte beyond the payload", head + B({0x01}), false, nullptr},
  };
  for (const Case& c : cases) {
    auto r = ZebConnectAdvData::FromBlePayload(c.payload);
    EXPECT_EQ(static_cast<bool>(r), c.record) << c.what;
    // A case that wrongly yields no record has already failed above; this test keeps it from also
    // dereferencing an empty result.
    if (r && c.check) {
      SCOPED_TRACE(c.what);
      c.check(*r);
    }
  }
}

TEST(AdvBle, TruncatedFlagAndNoLogOnRefusal) {
  LogSink log;
  std::string p = kBase;
  p[0] = 0x20;  // announces more than arrived
  auto r = ZebConnectAdvData::FromBlePayload(p);
  ASSERT_TRUE(r);
  // The first byte now announces 32 bytes after the two leading ones, but only 8 arrived. That
  // marks the record as truncated and does not refuse it.
  EXPECT_TRUE(r->truncated());
  EXPECT_FALSE(ZebConnectAdvData::FromBlePayload(B({0x06, 0x11, 0x10, 0x16, 0x41, 0x12})));
  EXPECT_FALSE(ZebConnectAdvData::FromBlePayload(""));
  // Covers the truncated record as well as both refusals: the BLE reader logs nothing for any of
  // them, unlike the TXT reader, which warns about a missing id hash.
  EXPECT_TRUE(log.lines().empty());
}

TEST(AdvEncode, AppsFormsAndAppsData) {
  // Sets only the minor version and the apps, so the 0x16 in the results also shows that the major
  // version is 1 by default.
  const auto encode = [](std::vector<uint16_t> apps) {
    QuvPayloadBase p;
    p.versionMinor = 6;
    p.apps = std::move(apps);
    return Bytes(p.Encode());
  };
  // Apps 1 and 2 are bits 0 and 1, value 3, so the header is 0x31 whatever the input order. The
  // first byte is the total size less 2: 5 - 2 = 3.
  EXPECT_EQ(encode({2, 1}), B({0x03, 0x11, 0x10, 0x16, 0x31}));
  // App 5 has no place among the four value bits of the header, so both ids move to the list form:
  // header 0x01, count 2, then 1 and 5.
  EXPECT_EQ(encode({1, 5}), B({0x06, 0x11, 0x10, 0x16, 0x01, 0x02, 0x01, 0x05}));
  // 63 is the largest id that fits in one byte; 8194 needs two. 16383 is left out, and the count
  // byte is 2 because it covers only the ids really written.
  EXPECT_EQ(encode({8194, 63, 16383}), B({0x07, 0x11, 0x10, 0x16, 0x01, 0x02, 0x3f, 0x60, 0x02}));
  EXPECT_EQ(encode({0}), B({0x05, 0x11, 0x10, 0x16, 0x01, 0x01, 0x00}));  // never the bare header 0x01
  // Without apps there is no payload at all, not even the leading bytes.
  EXPECT_EQ(encode({}), "");

  QuvPayloadBase p;
  p.apps = {1, 2};
  p.appsData = {"a", ""};
  std::vector<uint8_t> out;
  ASSERT_TRUE(p.EncodeAppsData(out));
  // Header 0x47 is type 7 with length 4: mask 0x03 for two apps, then length 1 and "a", then
  // length 0 for the empty entry.
  EXPECT_EQ(Bytes(out), B({0x47, 0x03, 0x01, 0x61, 0x00}));
  p.appsData = {"a"};
  // Two apps but one value: entries are matched to apps by position, so the encoder refuses
  // unequal counts.
  EXPECT_FALSE(p.EncodeAppsData(out));
  // A value above 15 bytes takes the length byte.
  p.appsData = {std::string(20, 'x'), "y"};
  out.clear();
  ASSERT_TRUE(p.EncodeAppsData(out));
  // The length byte is 24: one mask byte, 1 + 20 for the first value and 1 + 1 for the second.
  // With the length in its own byte, the header's high bits are 0.
  EXPECT_EQ(Bytes(out).substr(0, 4), B({0x07, 24, 0x03, 20}));
}

TEST(AdvEncode, RoundTripsThroughTheReader) {
  // Device type 14, the local one: the long form, never a short header with bit 7 set.
  ZebConnectAdvData rec(1, 6, {1, 3, 8194}, B({0x02}), "gateway-kitchen", "xyz", 14, 3, {"d1", "", "d3"}, {});
  const std::vector<uint8_t> bytes = rec.ToBlePayload();
  const std::string wire = Bytes(bytes);
  // Offset 15 comes from 2 leading bytes, 2 for the version, 6 for the app list (header, count, 1,
  // 3 and two bytes for 8194), 1 for flags and 4 for the id hash. 0x36 after the device type is
  // security 3.
  EXPECT_EQ(wire.find(B({0x85, 14, 0, 0, 0x36})), 15u) << rux::ToHexString(wire);  // after the id hash
  auto back = ZebConnectAdvData::FromBlePayload(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->apps(), rec.apps());
  EXPECT_EQ(back->idHash(), "xyz");
  // The reader keeps the header's high bits in the top byte, so the device type comes back as
  // 0x8000000e; only the low 24 bits match what was written.
  EXPECT_EQ(back->dev() & 0xFFFFFF, 14u);
  EXPECT_EQ(back->sec(), 3);
  EXPECT_EQ(back->appsData(), rec.appsData());
  EXPECT_EQ(back->flags(), rec.flags());
  EXPECT_TRUE(back->isDeviceLogin());
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), wire.size() - 2);
  // The name had no room left: no name element.
  EXPECT_EQ(back->name(), "");
  // Encoding the decoded record again gives the same bytes (the long form keeps its low 24 bits).
  EXPECT_EQ(back->ToBlePayload(), bytes);

  // A short record leaves room for a name, cut at a character boundary.
  ZebConnectAdvData small(1, 6, {1}, B({0x01}), "ab\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "abc", 14, 0, {}, {});
  auto s = ZebConnectAdvData::FromBlePayload(Bytes(small.ToBlePayload()));
  ASSERT_TRUE(s);
  // "ab" and two accented letters make 6 bytes; a third would need 8, one more than the room. This
  // cut adds no "..".
  EXPECT_EQ(s->name(), "ab\xc3\xa9\xc3\xa9");  // room 7: whole characters only
  EXPECT_EQ(s->dev(), 3u);  // discovery records carry no device type

  // Two flag bytes travel with the header's bit 3 set; one flag byte with it clear.
  ZebConnectAdvData two(1, 6, {1}, B({0x01, 0x44}), "", "abc", 0, 0, {}, {});
  auto t = ZebConnectAdvData::FromBlePayload(Bytes(two.ToBlePayload()));
  ASSERT_TRUE(t);
  // Written as 0x01 0x44, read as 0x09 0x44: the reader returns the first byte with bit 3 still
  // set, so two-byte flags do not compare equal to their source.
  EXPECT_EQ(t->flags(), B({0x09, 0x44}));
  ZebConnectAdvData bit3(1, 6, {1}, B({0x09}), "", "abc", 5, 0, {}, {});
  t = ZebConnectAdvData::FromBlePayload(Bytes(bit3.ToBlePayload()));
  ASSERT_TRUE(t);
  // Bit 3 has to be cleared for a single flag byte. If it were sent, the reader would take the
  // next byte, the id hash header 0x34, as a second flag byte.
  EXPECT_EQ(t->flags(), B({0x01}));
}

TEST(AdvEncode, AppsDataFollowsItsAppOnTheAir) {
  // Ids go out ascending; each entry must still belong to its id at the reader, and an id the list
  // form cannot hold goes with its entry.
  ZebConnectAdvData rec(1, 6, {8194, 16383, 2}, B({0x02}), "", "abc", 0, 0, {"far", "gone", "near"}, {});
  // Sorting gives 2, 8194, 16383 and the last is dropped, so the entries must travel as "near",
  // "far". Sent in their original order, app 2 would receive "far".
  auto back = ZebConnectAdvData::FromBlePayload(Bytes(rec.ToBlePayload()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->apps(), (std::vector<uint32_t>{2, 8194}));
  EXPECT_EQ(back->GetAppData(2), "near");
  EXPECT_EQ(back->GetAppData(8194), "far");
  EXPECT_EQ(back->appsData().size(), 2u);
}

TEST(AdvEncode, SevenAppsOrMoreUseSevenBitsPerBitmapByte) {
  std::vector<uint32_t> apps;
  std::vector<std::string> data;
  for (uint32_t i = 1; i <= 9; ++i) {
    // Nine ids make the mask two bytes long, seven bits in the first and two in the second. The
    // ids are already ascending, so the entries come back in the order given here.
    apps.push_back(i == 9 ? 16376 : i);
    data.push_back(std::string(1, static_cast<char>('a' + i)));
  }
  ZebConnectAdvData rec(1, 6, apps, B({0x02}), "", "abc", 0, 0, data, {});
  auto back = ZebConnectAdvData::FromBlePayload(Bytes(rec.ToBlePayload()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->appsData(), data);
  // The ninth entry is 'a' + 9 = 'j'; its presence bit is in the second mask byte, so this lookup
  // fails if the mask is read as eight bits per byte.
  EXPECT_EQ(back->GetAppData(16376), "j");
}

TEST(AdvBonjour, TxtReader) {
  LogSink log;
  const std::string id = base64::encode("abc");
  auto r = ZebConnectAdvData::FromBonjourPayload(
      Txt({"version=65542", "dev=14", "name=kitchen", "idHash=" + id, "flags=" + base64::encode(B({0x02})),
           "sec=258", "apps=[3,8194]", "appsData=" + base64::encode(B({0x03, 0x01, 0x61, 0x00})), "other=1"}));
  ASSERT_TRUE(r);
  // 65542 is 0x10006: the major version is taken from bit 16 upwards, the minor from the low end,
  // giving 1.6.
  EXPECT_EQ(r->versionMajor(), 1u);
  EXPECT_EQ(r->versionMinor(), 6u);
  EXPECT_EQ(r->dev(), 14u);
  // 258 is 0x102, and only the low byte is kept as the security value.
  EXPECT_EQ(r->sec(), 2);
  EXPECT_EQ(r->name(), "kitchen");
  EXPECT_EQ(r->idHash(), "abc");
  EXPECT_EQ(r->apps(), (std::vector<uint32_t>{3, 8194}));
  EXPECT_EQ(r->appsData(), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(r->isDeviceLogin());
  EXPECT_FALSE(r->truncated());

  struct Case {
    const char* what;
    std::string txt;
    bool record;
    std::function<void(const ZebConnectAdvData&)> check;
  };
  // Strings are handled in the order they arrive, and appsData is split using the apps known so
  // far, so the key order changes the result. A mask byte has its top bit set when another
  // follows, which is why eight apps with the lone mask byte 0x01 are refused.
  const Case cases[] = {
      {"apps data before apps gives one empty entry per app",
       Txt({"appsData=" + base64::encode(B({3, 1, 0x61, 1, 0x62})), "apps=[1,2]", "idHash=" + id}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.appsData(), (std::vector<std::string>{"", ""})); }},
      {"a mask shorter than the apps", Txt({"apps=[1,2,3,4,5,6,7,8]", "appsData=" + base64::encode(B({0x01, 1, 0x61})),
                                            "idHash=" + id}),
       false, nullptr},
      {"bitmap bytes only, as the writer makes them for empty data",
       Txt({"apps=[1]", "appsData=" + base64::encode(B({0x80, 0x00})), "idHash=" + id}), true, nullptr},
      {"an entry past the end of the apps data", Txt({"apps=[1]", "appsData=" + base64::encode(B({1, 5, 0x61})),
                                                      "idHash=" + id}),
       false, nullptr},
      {"apps adds, a single number is one id", Txt({"apps=4", "apps=[5]", "idHash=" + id}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.apps(), (std::vector<uint32_t>{4, 5})); }},
      {"a later value replaces", Txt({"apps=[1]", "dev=1", "dev= -7x", "idHash=" + id}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.dev(), static_cast<uint32_t>(-7)); }},
      {"no digits read 0, huge saturate", Txt({"apps=[1]", "dev=x", "version=99999999999", "idHash=" + id}), true,
       [](const ZebConnectAdvData& r) {
         EXPECT_EQ(r.dev(), 0u);
         // 99999999999 saturates to 0x7fffffff. The major version keeps just bits 16 to 23, so it
         // reads 0xff and not 0x7fff.
         EXPECT_EQ(r.versionMajor(), 0xffu);  // 0x7fffffff
       }},
      {"keys are exact", Txt({"apps=[1]", "IDHASH=" + id}), false, nullptr},
      {"no id hash", Txt({"apps=[1]", "dev=3"}), false, nullptr},
      {"id hash of bad Base64", Txt({"apps=[1]", "idHash=!!!!"}), false, nullptr},
      {"apps not JSON", Txt({"apps=[1", "idHash=" + id}), false, nullptr},
      {"apps not numbers", Txt({"apps=[\"1\"]", "idHash=" + id}), false, nullptr},
      {"a zero length ends the walk, what was read stays", Txt({"apps=[1]", "idHash=" + id}) + B({0, 5}) + "dev=9",
       true, [](const ZebConnectAdvData& r) { EXPECT_EQ(r.dev(), 3u); }},
      {"a string past the end ends the walk", Txt({"apps=[1]", "idHash=" + id}) + B({40}) + "dev=9", true, nullptr},
      {"strings without a key are skipped", Txt({"=x", "noequals", "apps=[2]", "idHash=" + id}), true, nullptr},
      {"name cut mark", Txt({"apps=[1]", "idHash=" + id, "name=ab\xc3\xff"}), true,
       [](const ZebConnectAdvData& r) { EXPECT_EQ(r.name(), "ab.."); }},
      {"empty", "", false, nullptr},
  };
  for (const Case& c : cases) {
    auto rec = ZebConnectAdvData::FromBonjourPayload(c.txt);
    EXPECT_EQ(static_cast<bool>(rec), c.record) << c.what;
    if (rec && c.check) {
      SCOPED_TRACE(c.what);
      c.check(*rec);
    }
  }
  // The log sink was created at the top of the test, so this looks over the refused cases of the
  // whole table at once.
  EXPECT_TRUE(log.has(rux::log::kWarning, "ZebConnectAdvData", "idHash is NULL or length error!"));
}

TEST(AdvRecord, GetAppDataAndLogForm) {
  LogSink log;
  // Three apps but two data entries, so the last app has none. 0x12003 is wider than 16 bits, to
  // show where the id is shortened and where it is not.
  ZebConnectAdvData rec(1, 6, {1, 0x12003, 5}, B({0x02, 0x1f}), "hall", "ab\x01", 14, 0, {"x", B({0x0a, 0xff})}, {});
  EXPECT_EQ(rec.GetAppData(1), "x");
  // The lookup compares the full id, although the log form below prints the same app as 2003, its
  // low 16 bits in hex.
  EXPECT_EQ(rec.GetAppData(0x12003), B({0x0a, 0xff}));
  // An app without an entry gives an empty string, the same answer as an app whose entry is empty;
  // the warning is what tells them apart.
  EXPECT_EQ(rec.GetAppData(5), "");
  // The mismatch is reported on each lookup, also on the two that find their entry, hence 3 for
  // three calls.
  EXPECT_EQ(log.count(rux::log::kWarning, "ZebConnectAdvData", "appsSize != appsDataSize !!!"), 3);
  EXPECT_TRUE(log.has(rux::log::kWarning, "ZebConnectAdvData", "appsSize = 3"));
  EXPECT_TRUE(log.has(rux::log::kWarning, "ZebConnectAdvData", "appsDataSize = 2"));
  EXPECT_EQ(rec.ToString(),
            "ZebConnectAdvData: version=1.6\napps=1 2003 5 \ndev=e\nflags=2 1f \nname_=hall\n"
            "idHash_=0x61 0x62 0x01 \nappsData=[0x78 ] [0x0a 0xff ] ");
}
