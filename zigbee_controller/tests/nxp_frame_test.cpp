// Frame encoder and receive parser of the NXP control-bridge line, against the worked examples
// of the line format and hand-built corrupt frames.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "links/nxp/zigbee_nxp_frame.h"

namespace nxp_frame_test {

using Bytes = std::vector<uint8_t>;

static Bytes encode(uint16_t type, const Bytes &payload)
{
    uint8_t out[ZNXP_FRAME_MAX];
    int n = ZNXP_iFrameEncode(type, payload.data(), (uint16_t)payload.size(), out, sizeof(out));
    EXPECT_GT(n, 0);
    return Bytes(out, out + (n > 0 ? n : 0));
}

// Independent escaper for hand-built frames (0x01 / 0x03 / 0x04 markers given raw).
static Bytes esc(const Bytes &fields)
{
    Bytes out;
    for (uint8_t b : fields) {
        if (b < 0x10) {
            out.push_back(0x02);
            out.push_back(b ^ 0x10);
        } else {
            out.push_back(b);
        }
    }
    return out;
}

struct ParseResult {
    std::vector<ZNXP_teParseEvent> events;
    std::vector<std::pair<uint16_t, Bytes>> frames;
    std::vector<uint8_t> seqs;
};

static ParseResult parse(const Bytes &wire)
{
    ParseResult r;
    ZNXP_tsSerialMsg msg;
    ZNXP_vSerialMsgClear(&msg);
    for (uint8_t b : wire) {
        ZNXP_teParseEvent e = ZNXP_eParseByte(&msg, b);
        if (e == ZNXP_E_PARSE_NONE) {
            continue;
        }
        r.events.push_back(e);
        if (e == ZNXP_E_PARSE_FRAME) {
            r.frames.push_back({msg.u16MsgType, Bytes(msg.au8Payload, msg.au8Payload + msg.u16Stored)});
            r.seqs.push_back(msg.u8FrameSeq);
            ZNXP_vSerialMsgClear(&msg);
        }
    }
    return r;
}

TEST(NxpFrameEncode, WorkedExamples)
{
    struct Case {
        const char *name;
        uint16_t type;
        Bytes payload;
        Bytes wire;
    } cases[] = {
        {"status answer, checksum 0xC8", 0x8000, {0x00, 0x01, 0x00, 0x49, 0x05},
         {0x01, 0x80, 0x02, 0x10, 0x02, 0x10, 0x02, 0x15, 0xC8, 0x02, 0x10, 0x02, 0x11, 0x02, 0x10, 0x49, 0x02, 0x15,
          0x03}},
        {"0x03 escaped, 0x10 plain", 0x0092, {0x03, 0x10},
         {0x01, 0x02, 0x10, 0x92, 0x02, 0x10, 0x02, 0x12, 0x83, 0x02, 0x13, 0x10, 0x03}},
        {"empty payload", 0x0010, {}, {0x01, 0x02, 0x10, 0x10, 0x02, 0x10, 0x02, 0x10, 0x10, 0x03}},
        {"start-ack", 0x6FF3, {}, {0x01, 0x6F, 0xF3, 0x02, 0x10, 0x02, 0x10, 0x9C, 0x03}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode(c.type, c.payload), c.wire) << c.name;
        ParseResult r = parse(c.wire);
        ASSERT_EQ(r.frames.size(), 1u) << c.name;
        EXPECT_EQ(r.frames[0].first, c.type) << c.name;
        EXPECT_EQ(r.frames[0].second, c.payload) << c.name;
    }
    EXPECT_EQ(ZNXP_u8FrameChecksum(0x8000, Bytes{0x00, 0x01, 0x00, 0x49, 0x05}.data(), 5, 0, 0), 0xC8);
}

TEST(NxpFrameEncode, AckFrameForSequenceSeven)
{
    uint8_t out[ZNXP_ACK_FRAME_MAX];
    int n = ZNXP_iAckEncode(7, out, sizeof(out));
    Bytes expect = {0x01, 0xFF, 0xF1, 0x02, 0x10, 0x02, 0x10, 0x02, 0x19, 0x04, 0x02, 0x17, 0x03};
    EXPECT_EQ(Bytes(out, out + n), expect);
    // The largest acknowledgement fits its buffer.
    EXPECT_GT(ZNXP_iAckEncode(0x0F, out, sizeof(out)), 0);
}

TEST(NxpFrameEncode, LimitsAndBufferSizes)
{
    Bytes big(255, 0x00);  // every byte escaped: the worst case
    uint8_t out[ZNXP_FRAME_MAX];
    int n = ZNXP_iFrameEncode(0x0101, big.data(), 255, out, sizeof(out));
    // start, type 2+2, length 2+1 (0xFF plain), checksum 0xFF, 255 escaped bytes, end
    EXPECT_EQ(n, 1 + 4 + 3 + 1 + 510 + 1);
    EXPECT_LE(n, ZNXP_FRAME_MAX);
    Bytes over(256, 0x20);
    EXPECT_EQ(ZNXP_iFrameEncode(0x0100, over.data(), 256, out, sizeof(out)), -1);
    EXPECT_EQ(ZNXP_iFrameEncode(0x0100, big.data(), 10, out, 10), -1);
    EXPECT_EQ(ZNXP_iFrameEncode(0x0100, nullptr, 3, out, sizeof(out)), -1);
    // Round trip of the worst case.
    ParseResult r = parse(Bytes(out, out + n));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].second, big);
}

TEST(NxpFrameParse, SequenceTrailerIsReadAndChecked)
{
    // 0x8000 with trailer 0x04 0x02 0x17 (sequence 7): checksum covers the sequence byte.
    Bytes payload = {0x00, 0x00, 0x00, 0x10, 0x01};
    uint8_t crc = ZNXP_u8FrameChecksum(0x8000, payload.data(), 5, 1, 7);
    Bytes wire = {0x01};
    Bytes head = esc({0x80, 0x00, 0x00, 0x05, crc});
    wire.insert(wire.end(), head.begin(), head.end());
    Bytes body = esc(payload);
    wire.insert(wire.end(), body.begin(), body.end());
    wire.insert(wire.end(), {0x04, 0x02, 0x17, 0x03});
    ParseResult r = parse(wire);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.seqs[0], 7);
    EXPECT_EQ(r.frames[0].second, payload);

    // The same frame without the sequence byte in the checksum is rejected.
    wire[wire.size() - 4] = 0x04;
    Bytes bad = wire;
    uint8_t wrong = ZNXP_u8FrameChecksum(0x8000, payload.data(), 5, 0, 0);
    Bytes head2 = esc({0x80, 0x00, 0x00, 0x05, wrong});
    bad.erase(bad.begin() + 1, bad.begin() + 1 + head.size());
    bad.insert(bad.begin() + 1, head2.begin(), head2.end());
    EXPECT_EQ(parse(bad).events, std::vector<ZNXP_teParseEvent>{ZNXP_E_PARSE_CRC_ERROR});
}

TEST(NxpFrameParse, RejectedFrames)
{
    Bytes good = encode(0x8000, {0x00, 0x01, 0x00, 0x49, 0x05});
    Bytes badCrc = good;
    badCrc[8] ^= 0x01;  // checksum byte 0xC8

    // Declared length 257: dropped at the length, then the end byte arrives outside a frame.
    Bytes len257 = {0x01};
    Bytes h = esc({0x81, 0x00, 0x01, 0x01, 0x00});
    len257.insert(len257.end(), h.begin(), h.end());
    len257.insert(len257.end(), {0x20, 0x21, 0x03});

    // Checksum good but two payload bytes for a declared length of three.
    Bytes shortFrame = {0x01};
    Bytes pl = {0x20, 0x21};
    uint8_t crc = (uint8_t)(0x81 ^ 0x00 ^ 0x00 ^ 0x03 ^ 0x20 ^ 0x21);
    Bytes hs = esc({0x81, 0x00, 0x00, 0x03, crc});
    shortFrame.insert(shortFrame.end(), hs.begin(), hs.end());
    shortFrame.insert(shortFrame.end(), pl.begin(), pl.end());
    shortFrame.push_back(0x03);

    // Surplus byte beyond the declared length (not in the checksum either).
    Bytes surplus = good;
    surplus.insert(surplus.end() - 1, 0x77);

    struct Case {
        const char *name;
        Bytes wire;
        std::vector<ZNXP_teParseEvent> events;
    } cases[] = {
        {"bad checksum", badCrc, {ZNXP_E_PARSE_CRC_ERROR}},
        {"end byte in header", {0x01, 0x80, 0x00, 0x03}, {ZNXP_E_PARSE_CRC_ERROR}},
        {"declared length 257", len257, {ZNXP_E_PARSE_LENGTH_ERROR, ZNXP_E_PARSE_CRC_ERROR}},
        {"short payload", shortFrame, {ZNXP_E_PARSE_LENGTH_MISMATCH}},
        {"surplus payload", surplus, {ZNXP_E_PARSE_LENGTH_MISMATCH}},
    };
    for (const auto &c : cases) {
        ParseResult r = parse(c.wire);
        EXPECT_EQ(r.events, c.events) << c.name;
        EXPECT_TRUE(r.frames.empty()) << c.name;
        // The parser recovers: a good frame right after is accepted.
        Bytes then = c.wire;
        then.insert(then.end(), good.begin(), good.end());
        EXPECT_EQ(parse(then).frames.size(), 1u) << c.name;
    }
}

TEST(NxpFrameParse, Length256AcceptedStartByteRestartsStrayBytesIgnored)
{
    Bytes payload(256);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(0x20 + i % 0x50);
    uint8_t crc = 0x90 ^ 0x00 ^ 0x01 ^ 0x00;
    for (uint8_t b : payload) crc ^= b;
    Bytes wire = {0x55, 0x66, 0x01};  // stray bytes first
    Bytes h = esc({0x90, 0x00, 0x01, 0x00, crc});
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), payload.begin(), payload.end());
    wire.push_back(0x03);
    ParseResult r = parse(wire);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].second.size(), 256u);

    // A start byte in the middle of a frame restarts reception without an event.
    Bytes good = encode(0x8010, {0x00, 0x31, 0x32});
    Bytes cut = {0x01, 0x80, 0x02, 0x10, 0x02, 0x10};
    cut.insert(cut.end(), good.begin(), good.end());
    ParseResult r2 = parse(cut);
    EXPECT_EQ(r2.events, std::vector<ZNXP_teParseEvent>{ZNXP_E_PARSE_FRAME});
    ASSERT_EQ(r2.frames.size(), 1u);
    EXPECT_EQ(r2.frames[0].second, (Bytes{0x00, 0x31, 0x32}));
}

TEST(NxpFrameParse, ThirtyTwoBitFieldStaysOutOfThePayload)
{
    Bytes payload = {0x20, 0x21};
    uint8_t crc = (uint8_t)(0x80 ^ 0x10 ^ 0x00 ^ 0x02 ^ 0x20 ^ 0x21 ^ 0xAA ^ 0xBB);
    Bytes wire = {0x01};
    Bytes h = esc({0x80, 0x10, 0x00, 0x02, crc});
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), {0x20, 0x21, 0x05, 0xAA, 0xBB, 0x03});
    ParseResult r = parse(wire);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].second, payload);
}

TEST(NxpFrameMask, SecretSpansCoverTheKeyBytesOnly)
{
    Bytes payload = {0x01, 0x10, 0x00};
    for (int i = 0; i < 16; i++) payload.push_back((uint8_t)(0x05 + i));  // some escaped
    Bytes wire = encode(0x0022, payload);
    int start, end;
    ZNXP_vFramePayloadSpan(wire.data(), (int)wire.size(), 3, (uint16_t)payload.size(), &start, &end);
    // Decode just the span back: it must be exactly the 16 key bytes.
    Bytes keyEsc(wire.begin() + start, wire.begin() + end);
    Bytes key;
    for (size_t i = 0; i < keyEsc.size(); i++) {
        key.push_back(keyEsc[i] == 0x02 ? (uint8_t)(keyEsc[++i] ^ 0x10) : keyEsc[i]);
    }
    EXPECT_EQ(key, Bytes(payload.begin() + 3, payload.end()));
    EXPECT_EQ(ZNXP_iSecretPayloadOffset(0x0022), 3);
    EXPECT_EQ(ZNXP_iSecretPayloadOffset(0x9FF0), 8);
    EXPECT_EQ(ZNXP_iSecretPayloadOffset(0x0C11), 23);
    EXPECT_EQ(ZNXP_iSecretPayloadOffset(0x0C12), 23);
    EXPECT_EQ(ZNXP_iSecretPayloadOffset(0x0092), -1);
}

// Fuzz-style: random byte streams (biased towards the control bytes) through the parser, many
// seeds. After every byte the record stays within its bounds; every accepted frame carries
// exactly its declared length and a checksum that matches what was stored.
TEST(NxpFrameFuzz, RandomStreamsKeepTheRecordInBounds)
{
    for (uint32_t seed = 1; seed <= 200; seed++) {
        std::mt19937 rng(seed);
        ZNXP_tsSerialMsg msg;
        ZNXP_vSerialMsgClear(&msg);
        for (int i = 0; i < 20000; i++) {
            uint32_t r = rng();
            uint8_t b = (r % 3 == 0) ? (uint8_t)(1 + (r >> 8) % 5) : (r % 5 == 0) ? 0x00 : (uint8_t)(r >> 16);
            ZNXP_teParseEvent e = ZNXP_eParseByte(&msg, b);
            ASSERT_LE(msg.u8State, 6) << "seed " << seed;
            ASSERT_LE(msg.u16Stored, ZNXP_RX_PAYLOAD_MAX) << "seed " << seed;
            ASSERT_LE(msg.u16Stored, msg.u16Length) << "seed " << seed;
            if (e == ZNXP_E_PARSE_FRAME) {
                ASSERT_EQ(msg.u16Stored, msg.u16Length) << "seed " << seed;
                if (!msg.bField32) {  // the 32-bit field's bytes are in the checksum but not kept
                    uint8_t crc = ZNXP_u8FrameChecksum(msg.u16MsgType, msg.au8Payload, msg.u16Stored, 1, msg.u8FrameSeq);
                    ASSERT_EQ(crc, msg.u8RecvChecksum) << "seed " << seed;
                }
                ZNXP_vSerialMsgClear(&msg);
            } else if (e != ZNXP_E_PARSE_NONE && e != ZNXP_E_PARSE_LENGTH_ERROR) {
                ASSERT_EQ(msg.u8State, 0) << "seed " << seed;  // rejected frames leave a cleared record
            }
        }
    }
}

// Encoded frames of random types and payloads, with random noise (holding no end byte, so it
// can complete no frame of its own) before each: every frame comes out whole and in order.
TEST(NxpFrameFuzz, FramesSurviveNoiseBetweenThem)
{
    for (uint32_t seed = 1; seed <= 200; seed++) {
        std::mt19937 rng(seed);
        std::vector<std::pair<uint16_t, Bytes>> sent;
        Bytes wire;
        for (int f = 0; f < 20; f++) {
            for (uint32_t k = rng() % 40; k > 0; k--) {
                uint8_t b = (uint8_t)rng();
                wire.push_back(b == ZNXP_END_BYTE ? 0x00 : b);
            }
            Bytes payload(rng() % 256);
            for (auto &b : payload) b = (uint8_t)rng();
            uint16_t type = (uint16_t)rng();
            Bytes frame = encode(type, payload);
            wire.insert(wire.end(), frame.begin(), frame.end());
            sent.push_back({type, payload});
        }
        ParseResult r = parse(wire);
        ASSERT_EQ(r.frames, sent) << "seed " << seed;
    }
}

}  // namespace nxp_frame_test
