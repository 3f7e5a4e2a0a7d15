// The CoAP message view against datagrams written out by hand from the RFC's layout, and the RPC
// messages against their protobuf bytes.
#include <gtest/gtest.h>

#include "RuxRpcCoapProto.pb.h"
#include "transport/rpcipgovernor/coap_message.h"

using namespace rux::coap;

namespace {

// The length comes from the string object and not from a terminator, so zero bytes inside a
// datagram reach Decode like the others.
DecodeError DecodeBytes(const std::string& bytes, Message* m) {
  return Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), m);
}

}  // namespace

TEST(CoapMessage, DecodesAClientRequestWithEmptyUriHostAndBlock1) {
  // CON GET, mid 0x1234, no token; Uri-Host empty (delta 3), Uri-Path "rux_request" (delta 8,
  // length 11), Block1 num 1 more szx 6 (delta 16: extended 13+3), Size1 3000 (delta 33), payload "ab".
  std::string bytes("\x40\x01\x12\x34" "\x30" "\x8b" "rux_request" "\xd1\x03\x1e" "\xd2\x14\x0b\xb8" "\xff" "ab",
                    4 + 1 + 12 + 3 + 4 + 3);
  Message m;
  ASSERT_EQ(DecodeBytes(bytes, &m), DecodeError::kNone);
  EXPECT_EQ(m.type, kCon);
  EXPECT_EQ(m.code, kGet);
  EXPECT_EQ(m.id, 0x1234);
  EXPECT_TRUE(m.token.empty());
  ASSERT_EQ(m.options.size(), 4u);
  EXPECT_EQ(m.options[0].number, kUriHost);
  EXPECT_TRUE(m.options[0].value.empty());
  ASSERT_NE(m.Find(kUriPath), nullptr);
  EXPECT_EQ(m.Find(kUriPath)->value, "rux_request");
  // The single value byte 0x1e splits into num 1 in the upper four bits, the more flag in bit 0x08
  // and szx 6 in the low three bits, which stands for 1024-byte blocks.
  Block b;
  ASSERT_TRUE(m.GetBlock(kBlock1, &b));
  EXPECT_EQ(b.num, 1u);
  EXPECT_TRUE(b.more);
  EXPECT_EQ(b.szx, 6);
  uint32_t size1 = 0;
  // The value is big-endian, so 0x0b 0xb8 reads as 3000. The option's number is 27 + 33 = 60, the
  // 33 being 13 plus the extension byte 0x14.
  ASSERT_TRUE(m.GetUint(kSize1, &size1));
  EXPECT_EQ(size1, 3000u);
  EXPECT_EQ(m.payload, "ab");
  // The round trip must give identical bytes, so the empty Uri-Host has to survive as an option of
  // its own: without it the delta of Uri-Path would be 11 instead of 8.
  EXPECT_EQ(Encode(m), bytes);
}

TEST(CoapMessage, EncodesSortedOptionsAndAPiggybackedAnswer) {
  Message m;
  m.type = kAck;
  // A three-digit status packs into one byte as class and detail: 231 becomes 2 << 5 | 31 = 0x5f,
  // the second byte of the datagram expected below.
  m.code = StatusToCode(231);
  m.id = 7;
  m.token = std::string("\x0a\xff", 2);
  // Size2 is option 28 and is added ahead of Block1, option 27. Deltas cannot be negative, so
  // Encode has to sort: Block1 goes out first with delta 13 + 14, then Size2 with delta 1 and the
  // value 0x012c.
  m.AddUint(kSize2, 300);
  m.AddBlock(kBlock1, Block{0, true, 6});
  EXPECT_EQ(Encode(m), std::string("\x62\x5f\x00\x07\x0a\xff" "\xd1\x0e\x0e" "\x12\x01\x2c", 12));
  EXPECT_EQ(StatusToCode(404), 0x84);
  EXPECT_EQ(CodeToStatus(0x44), 204);
}

// Each datagram breaks one rule, and the exact error is compared, so a check that fires in the
// wrong order shows up too. In the last case the first option is already too large: an extended
// delta of 0xffff means 65535 + 269 = 65804.
TEST(CoapMessage, RefusesMalformedDatagrams) {
  struct Case {
    const char* name;
    // Built with an explicit length where the datagram holds a zero byte, since a plain literal
    // would be cut off there.
    std::string bytes;
    DecodeError error;
  } cases[] = {
      {"three bytes", std::string("\x40\x01\x00", 3), DecodeError::kTooShort},
      {"version 2", std::string("\x80\x01\x00\x01", 4), DecodeError::kVersion},
      {"token length 9", std::string("\x49\x01\x00\x01" "123456789", 13), DecodeError::kTokenLength},
      {"token past end", std::string("\x44\x01\x00\x01" "12", 6), DecodeError::kTooShort},
      {"option value past end", std::string("\x40\x01\x00\x01" "\xb5" "ab", 7), DecodeError::kTooShort},
      {"extended delta past end", std::string("\x40\x01\x00\x01" "\xd0", 5), DecodeError::kTooShort},
      {"delta nibble 15", std::string("\x40\x01\x00\x01" "\xf1" "a", 6), DecodeError::kOptionReserved},
      {"length nibble 15", std::string("\x40\x01\x00\x01" "\x1f" "a", 6), DecodeError::kOptionReserved},
      {"marker alone", std::string("\x40\x01\x00\x01" "\xff", 5), DecodeError::kEmptyPayload},
      {"empty message with payload", std::string("\x40\x00\x00\x01" "\xff" "x", 6), DecodeError::kEmptyMessage},
      {"option number above 65535",
       std::string("\x40\x01\x00\x01" "\xe0\xff\xff" "\xe0\xff\xff", 10), DecodeError::kOptionNumber},
  };
  for (const auto& c : cases) {
    // A new message for each case keeps options or a token parsed from an earlier datagram out of
    // the next result.
    Message m;
    EXPECT_EQ(DecodeBytes(c.bytes, &m), c.error) << c.name;
  }
}

// The value is an unsigned number of at most three bytes: the low three bits are szx, the next bit
// is more, the rest is num. For example 0x0105 is 261, so num is 261 >> 4 = 16, more is clear and
// szx is 5, a block of 512 bytes.
TEST(CoapMessage, BlockOptionForms) {
  struct Case {
    std::string value;
    bool ok;
    uint32_t num;
    bool more;
    uint8_t szx;
  } cases[] = {
      {"", true, 0, false, 0},                       // empty value: block 0 of 16 bytes
      {"\x0e", true, 0, true, 6},
      {std::string("\x01\x05", 2), true, 16, false, 5},
      {"\x07", false, 0, false, 0},                  // reserved size exponent
      {std::string("\x01\x02\x03\x04", 4), false, 0, false, 0},  // longer than 3 bytes
  };
  for (const auto& c : cases) {
    Message m;
    m.AddOption(kBlock2, c.value);
    Block b;
    ASSERT_EQ(m.GetBlock(kBlock2, &b), c.ok);
    // A refused option gives no block to compare, so the remaining checks apply to accepted values
    // only.
    if (!c.ok) continue;
    EXPECT_EQ(b.num, c.num);
    EXPECT_EQ(b.more, c.more);
    EXPECT_EQ(b.szx, c.szx);
  }
}

// Block numbers count in units of the block's own size. With block 2 of 1024 bytes in flight,
// bytes 2048 to 3071 are covered; an answer in 512-byte blocks fits as number 4 (offset 2048) or 5
// (2560), while 6 starts at 3072 and is outside. The unchanged number 2 is accepted as well.
TEST(CoapMessage, AnAnswerIsTakenOnlyForTheBlockInFlight) {
  struct Case {
    Block answer;
    Block in_flight;
    bool taken;
  } cases[] = {
      {{2, true, 6}, {2, true, 6}, true},
      {{1, true, 6}, {2, true, 6}, false},   // the answer to the block before, delivered late
      {{3, true, 6}, {2, true, 6}, false},
      {{0, true, 5}, {0, true, 6}, true},    // block 0 taken, 512-byte blocks from here on
      {{4, true, 5}, {2, true, 6}, true},    // the smaller size's own numbering: offset 2048
      {{5, true, 5}, {2, true, 6}, true},    // the last 512 bytes of the 1024 in flight
      {{2, true, 5}, {2, true, 6}, true},    // the in-flight block's number in the smaller size
      {{6, true, 5}, {2, true, 6}, false},   // past the block in flight
      {{1, true, 5}, {2, true, 6}, false},
      {{0, true, 6}, {2, true, 5}, false},   // the 1024-byte answer to block 0, after the size dropped
      {{2, true, 6}, {2, true, 5}, true},    // a larger size: its number alone
      {{1, true, 6}, {2, true, 5}, false},
  };
  for (const auto& c : cases) {
    // The casts make szx print as a number; a byte-sized integer would be streamed as a character.
    EXPECT_EQ(AnswersBlock(c.answer, c.in_flight), c.taken)
        << c.answer.num << "/" << int(c.answer.szx) << " against " << c.in_flight.num << "/" << int(c.in_flight.szx);
  }
}

// An answer can carry both block options, one for the upload and one for the download, and each is
// held against its own block in flight. The result is the number of the option that does not fit,
// and named receives the block it carries.
TEST(CoapMessage, ALateAnswerIsNamedByItsBlockOption) {
  // Block 3 is the upload block awaiting its answer, and fetch is the first block wanted of the
  // reply.
  const Block upload{3, false, 6};
  const Block fetch{0, false, 6};
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, Block>> options;
    bool uploading;
    // Zero means that no option is late; it cannot be confused with Block1 or Block2, whose
    // numbers are 27 and 23.
    uint16_t late;
    uint32_t named;
  } cases[] = {
      {"no block option", {}, true, 0, 0},
      {"the upload's last block, with the answer's first",
       {{kBlock1, {3, false, 6}}, {kBlock2, {0, true, 6}}}, true, 0, 0},
      {"an earlier block's 2.31", {{kBlock1, {1, true, 6}}}, true, kBlock1, 1},
      {"a Block1 option when nothing is uploaded", {{kBlock1, {1, true, 6}}}, false, 0, 0},
      {"a later block of the answer than asked", {{kBlock1, {3, false, 6}}, {kBlock2, {1, true, 6}}}, true, kBlock2, 1},
  };
  for (const auto& c : cases) {
    Message m;
    for (const auto& o : c.options) m.AddBlock(o.first, o.second);
    Block named;
    // A null upload pointer says nothing is being uploaded, and then a Block1 option is not judged
    // late.
    EXPECT_EQ(LateBlockOption(m, c.uploading ? &upload : nullptr, fetch, &named), c.late) << c.what;
    if (c.late) {
      EXPECT_EQ(named.num, c.named) << c.what;
    }
  }
}

TEST(RpcMessages, RequestAndResponseBytes) {
  ruxRpcCoapProto::RuxRpcCoapRequest request;
  EXPECT_EQ(request.SerializeAsString(), "");
  request.set_req_cmd(-1);
  // A negative int32 is sign-extended to 64 bits before varint encoding, so -1 takes ten bytes
  // after the one-byte tag, 11 in total.
  EXPECT_EQ(request.SerializeAsString(), std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
  request.set_req_cmd(3);
  request.set_req_data(std::string("\x00\xfe", 2));
  // Tag 0x12 is field 2, length-delimited. The data holds a zero byte and 0xfe, which is not valid
  // UTF-8, and both must pass through unchanged.
  EXPECT_EQ(request.SerializeAsString(), std::string("\x08\x03\x12\x02\x00\xfe", 6));
  ruxRpcCoapProto::RuxRpcCoapRequest back;
  ASSERT_TRUE(back.ParseFromString(std::string("\x08\x05\x12\x01x\x18\x07", 7)));  // unknown field 3 kept
  EXPECT_EQ(back.req_cmd(), 5);
  EXPECT_EQ(back.req_data(), "x");
  // Field 3 must be written out again after parsing, so a message with a field this schema lacks
  // passes through without loss.
  EXPECT_EQ(back.SerializeAsString(), std::string("\x08\x05\x12\x01x\x18\x07", 7));
  EXPECT_FALSE(back.ParseFromString(std::string("\x12\x05" "ab", 4)));  // length past the end

  ruxRpcCoapProto::RuxRpcCoapResponse response;
  response.set_resp_code(-1);
  EXPECT_EQ(response.SerializeAsString(), std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
  ruxRpcCoapProto::RuxRpcCoapResponse decoded;
  EXPECT_TRUE(decoded.ParseFromString(std::string("\x08\x00\x12\x02ok", 6)));
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so parsing fails.
  // The request's data field has no such restriction.
  EXPECT_FALSE(decoded.ParseFromString(std::string("\x12\x02\xc3\x28", 4)));  // resp_data not UTF-8
}
