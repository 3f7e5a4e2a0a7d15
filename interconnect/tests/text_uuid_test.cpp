/*
 * Checks the text helpers and the UUID helpers as pure functions, mostly by tables of input and
 * expected output. The UUID tests go from building ids out of 16-bit halves and reading them back,
 * through conversion to 16 raw bytes, to the form check, which the test of random ids then uses.
 * The tables also fix the lenient cases, such as unchecked continuation bytes and unpaired braces,
 * so tightening a helper shows up here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/utils/string_utils.h"
#include "base/utils/uuid_utils.h"

using namespace rux;

TEST(Text, HexAndUtf8SafeCopy) {
  const uint8_t bytes[] = {0x00, 0xAB};
  EXPECT_EQ(ToHexString(bytes, 2), "00ab");
  EXPECT_EQ(ToHexString(bytes, 0), "");
  // The byte 0xFF must come out as "ff": read as a signed char it would be widened to a negative
  // number.
  EXPECT_EQ(ToHexString(std::string("\x01\xff", 2)), "01ff");

  // The copy stops at the first sequence that is cut short or has an invalid lead byte, and drops
  // everything after it: "a", 0x80, "bc" gives just "a". That literal is split because "\x80bc"
  // would be read as one long hex escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ab\xe4\xbd", "ab"},                          // three-byte sequence cut short
      {"ab\xe4\xbd\xa0", "ab\xe4\xbd\xa0"},          // whole
      {"\xc3\xa9z", "\xc3\xa9z"},
      {"a\x80" "bc", "a"},                           // continuation byte cannot lead
      {"a\xfe", "a"},
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"x\xfc\x80\x80\x80\x80", "x"},  // six-byte lead, one byte short
      {"\xe4\x41\x41", "\xe4\x41\x41"},              // continuation bytes are not checked
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8SafeCopy(c.in), c.out) << ToHexString(c.in);
}

TEST(Text, SplitAndSubstringBeforeTable) {
  // A separator that does not occur gives an empty list, not a list with the whole text, so a
  // caller has to handle a single item itself. Empty pieces at either end are kept.
  struct Split {
    std::string text, sep;
    std::vector<std::string> pieces;
  } splits[] = {
      {"a,b,", ",", {"a", "b", ""}},
      {",a", ",", {"", "a"}},
      {"abc", ",", {}},
      {"", ",", {}},
      {"abc", "", {}},
      {"a::b::c", "::", {"a", "b", "c"}},
      {",", ",", {"", ""}},
  };
  for (const auto& s : splits) EXPECT_EQ(SplitString(s.text, s.sep), s.pieces) << s.text;

  // The function returns the part before the first separator and cuts it, with the separator, from
  // the text passed in. If the separator is missing or empty, it returns "" and leaves the text
  // whole. "=v" returns "" too, so only the changed text tells the two apart.
  struct Before {
    std::string text, sep, before, rest;
  } befores[] = {
      {"k=v", "=", "k", "v"},
      {"k=v=w", "=", "k", "v=w"},
      {"=v", "=", "", "v"},
      {"kv", "=", "", "kv"},
      {"", "=", "", ""},
      {"k=v", "", "", "k=v"},
  };
  for (auto b : befores) {
    std::string text = b.text;
    EXPECT_EQ(SubstringBefore(text, b.sep), b.before) << b.text;
    EXPECT_EQ(text, b.rest) << b.text;
  }
}

TEST(Uuid, MadeFormsAndTheirIds) {
  EXPECT_EQ(MakeAttrUuid(0x12, 0x34), "00120034-09da-4bed-9652-f507366fcfc5");
  // Each half is cut to 16 bits: 0x12345 becomes 2345 and 0xABCDE becomes bcde.
  EXPECT_EQ(MakeAttrUuid(0x12345, 0xABCDE), "2345bcde-09da-4bed-9652-f507366fcfc5");
  EXPECT_EQ(MakeRmiUuid(1, 0xFFFF), "0001ffff-05d0-42ec-905e-c7b171cfc5cf");
  // The app form has ffff as its upper half; the lower is 0x1FFFE & 0xFFFF = fffe.
  EXPECT_EQ(MakeAppUuid(0x1FFFE), "fffffffe-09da-4bed-9652-f507366fcfc5");

  std::string u = MakeAttrUuid(0x12, 0x34);
  EXPECT_EQ(GetUuidHigh16(u), 0x12);
  EXPECT_EQ(GetUuidLow16(u), 0x34);
  uint16_t hi = 7, lo = 7;
  EXPECT_EQ(ParseUuidIds(u, hi, lo), 0);
  EXPECT_EQ(hi, 0x12);
  EXPECT_EQ(lo, 0x34);
  // Both outputs are set to 7 again to show that a failed parse does not write to them. The single
  // getters return 0 on failure, which looks like a real id of 0; only ParseUuidIds() tells the
  // two apart.
  hi = lo = 7;
  EXPECT_EQ(GetUuidHigh16("00120034"), 0);
  EXPECT_EQ(GetUuidLow16("00120034"), 0);
  EXPECT_EQ(ParseUuidIds("00120034", hi, lo), 0xFFFF);
  EXPECT_EQ(hi, 7);
  EXPECT_EQ(lo, 7);
}

TEST(Uuid, ToBytesAndValidityTable) {
  EXPECT_EQ(ToHexString(UuidToBytes("00112233-4455-6677-8899-aabbccddeeff")), "00112233445566778899aabbccddeeff");
  // Short groups are padded with zeros on the left, so a lone 1 ends up in the last byte.
  EXPECT_EQ(ToHexString(UuidToBytes("0-0-0-0-1")), "00000000000000000000000000000001");
  // Extra digits beyond a group's width spill into the next bits, as the combining rule gives.
  EXPECT_EQ(ToHexString(UuidToBytes("1-12345-0-0-0")), "00000001234500000000000000000000");
  // These have four groups, six groups, an empty fifth group, no dashes, digits that are not hex,
  // and no text. The result is an empty string each time, never a partial one.
  struct Bad {
    const char* text;
  } bad[] = {{"00112233-4455-6677-8899"}, {"00112233-4455-6677-8899-aabb-ccdd"}, {"00112233-4455-6677-8899-"},
             {"001122334455667788"},      {"zz-1-2-3-4"},                       {""}};
  for (const auto& b : bad) EXPECT_EQ(UuidToBytes(b.text), "") << b.text;

  // Group widths are exact here, unlike in UuidToBytes(), which accepts "0-0-0-0-1". Upper case is
  // accepted, and at most one brace at each end.
  struct Valid {
    const char* text;
    bool ok;
  } valid[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", true},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
      {"{00112233-4455-6677-8899-aabbccddeeff}", true},
      {"{00112233-4455-6677-8899-aabbccddeeff", true},  // braces need not pair
      {"00112233-4455-6677-8899-aabbccddeeff}", true},
      {"00112233-4455-667-8899-aabbccddeeff", false},
      {"00112233-4455-6677-8899-aabbccddeefg", false},
      {"00112233-4455-6677-8899-aabbccddeeff0", false},
      {"{{00112233-4455-6677-8899-aabbccddeeff}", false},
      {"", false},
  };
  for (const auto& v : valid) EXPECT_EQ(IsValidUuid(v.text), v.ok) << v.text;
}

TEST(Uuid, GeneratedIdsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    std::string u = GenerateUuid();
    ASSERT_EQ(u.size(), 36u);
    ASSERT_TRUE(IsValidUuid(u)) << u;
    EXPECT_EQ(u[14], '4');
    // The digit at position 19 holds the variant: its top two bits are 10, which leaves 8, 9, a
    // and b. With 2000 draws all four are practically certain to appear.
    variants.insert(u[19]);
    // Stricter than IsValidUuid(), which would also let upper case and braces pass.
    for (char c : u) ASSERT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}
