// The profile a primary advertises, the group id, the rewriting of publications that cross the
// link, and the link frame: bytes written out by hand, the hash computed by Python.
#include <stdio.h>

#include <gtest/gtest.h>

#include <string>

#include "brivel/central_base.h"
#include "brivel/schema.h"
#include "log_capture.h"
#include "message.pb.h"

namespace {

using brivel::CentralBase;
using brivel::MipsClient;
using Profile = CentralBase::profile_t;
using Frame = CentralBase::peer_data_t;

// Checks CentralBase's conversions against bytes spelt out as hex text, which this helper turns
// into raw strings. Profiles are decoded, and encoded back where byte 0 varies; group ids are
// compared with a value that Python works out in a child process. Publications are composed into
// and parsed from PbMipsPub bytes, and link frames are encoded and decoded. A refusal shows in the
// return value or the emptied output, and in the log text written after a mark taken just before
// the call.
std::string Hex(const std::string &hex)
{
    std::string out;
    // Two digits make one byte: "c4" becomes 196 and is stored as the byte 0xc4. The bound i + 1
    // leaves out an odd last digit instead of reading past the text.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(Profile, DecodesTheWireLayout)
{
    // byte 0 | did | group | priority role link | rssi | capability
    const std::string base = "00" "0102030405060708" "1112131415161718" "00000513" "c4" "01";
    // The layout is 1 + 8 + 8 + 4 + 1 + 1 = 23 bytes, numbers with the high byte first. In the
    // word 00000513 the upper three bytes give priority 5, and the low byte 0x13 splits into role
    // 1 and link 3. The rssi byte is signed: 0xc4 is 196 - 256 = -60.
    Profile p;
    ASSERT_TRUE(CentralBase::string_to_profile(Hex(base), p));
    EXPECT_EQ(p.did, 0x0102030405060708ull);
    EXPECT_EQ(p.group, 0x1112131415161718ull);
    EXPECT_EQ(p.priority, 5u);
    EXPECT_EQ(p.role, 1u);
    EXPECT_EQ(p.link, 3u);
    EXPECT_EQ(p.rssi, -60);
    EXPECT_EQ(p.capability, 1);

    // Byte 0 holds fixed in bit 0, online in bit 2 and spare bits in the rest. 0xa8 is 1010 1000:
    // the high nibble is 0xa and bit 3 is set, while fixed and online stay 0.
    struct Case {
        const char *byte0;
        unsigned fixed, online, spare_high, spare_bit3, spare_bit1;
    } cases[] = {
        {"01", 1, 0, 0, 0, 0},  // fixed and offline
        {"04", 0, 1, 0, 0, 0},
        {"a8", 0, 0, 0xa, 1, 0},
        {"ff", 1, 1, 0xf, 1, 1},
    };
    for (const Case &c : cases) {
        std::string wire = Hex(c.byte0 + base.substr(2));
        ASSERT_TRUE(CentralBase::string_to_profile(wire, p));
        EXPECT_EQ(p.fixed, c.fixed) << c.byte0;
        EXPECT_EQ(p.online, c.online) << c.byte0;
        EXPECT_EQ(p.spare_high, c.spare_high) << c.byte0;
        EXPECT_EQ(p.spare_bit3, c.spare_bit3) << c.byte0;
        EXPECT_EQ(p.spare_bit1, c.spare_bit1) << c.byte0;
        // Encoding must give back the same bytes, so the spare bits have to survive the round trip
        // although they carry no meaning here.
        EXPECT_EQ(CentralBase::profile_to_string(p), wire) << c.byte0;
    }
    // Priority takes the top 24 bits of the word.
    ASSERT_TRUE(CentralBase::string_to_profile(Hex("00" + base.substr(2, 32) + "ffffff7f" "80" "fe"), p));
    // The low byte 0x7f gives the largest role and link, 7 and 15, with its top bit clear. The
    // bytes 0x80 and 0xfe show that rssi is read as signed and capability as unsigned.
    EXPECT_EQ(p.priority, 0xffffffu);
    EXPECT_EQ(p.role, 7u);
    EXPECT_EQ(p.link, 15u);
    EXPECT_EQ(p.rssi, -128);
    EXPECT_EQ(p.capability, 0xfe);
}

TEST(Profile, ShortDataGivesAnEmptyProfileAndALine)
{
    const std::string full = Hex("05" "0102030405060708" "1112131415161718" "00000513" "c4" "01");
    // 22 is one byte short of the full 23, so it catches a length check that is off by one.
    for (size_t size : {size_t(0), size_t(1), size_t(22)}) {
        // A copy of exactly size bytes: a read past the end shows under the sanitizers.
        std::string cut(full.data(), size);
        Profile p;
        // A leftover did must be wiped on failure, so a caller that ignores the result does not go
        // on with an old profile.
        p.did = 99;
        size_t mark = brivel_test::LogMark();
        EXPECT_FALSE(CentralBase::string_to_profile(cut, p)) << size;
        EXPECT_EQ(p.did, 0u);
        EXPECT_EQ(p.online, 0u);
        EXPECT_NE(brivel_test::LogSince(mark).find("profile size " + std::to_string(size)), std::string::npos);
    }
    Profile p;
    // Bytes after the 23rd are ignored, not refused.
    EXPECT_TRUE(CentralBase::string_to_profile(full + "extra", p));
    EXPECT_EQ(p.did, 0x0102030405060708ull);
}

// The hash is computed by Python's hashlib from the same text, not by the code under test.
std::string PythonGroup(uint64_t uid, uint64_t homeid)
{
    // The digest covers uid, text and homeid joined as decimal text, and its first 8 bytes are
    // read with the low byte first. The text goes unquoted into the shell line, so it has to stay
    // a single plain word there.
    std::string cmd = "/usr/bin/python3 -c 'import hashlib,sys; d=hashlib.sha1((sys.argv[1]+sys.argv[2]+sys.argv[3]).encode()).digest(); "
                      "print(int.from_bytes(d[:8], \"little\"))' " +
                      std::to_string(uid) + " " + brivel::GROUP_ID_TEXT + " " + std::to_string(homeid);
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    // A 64-bit number has at most 20 decimal digits, so the line and its newline fit.
    char line[64] = {};
    if (fgets(line, sizeof(line), p) == nullptr) line[0] = '\0';
    pclose(p);
    std::string out = line;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(GroupId, MatchesSha1OfTheDecimalIdsAroundTheServiceText)
{
    const std::pair<uint64_t, uint64_t> ids[] = {
        {0, 0}, {1, 2}, {1234567890, 987654321012}, {UINT64_MAX, UINT64_MAX}, {10, 1}, {101, 0},
    };
    for (const auto &id : ids) {
        std::string want = PythonGroup(id.first, id.second);
        // A Python that could not be run gives an empty string, which must fail here and not be
        // mistaken for a wrong hash.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(std::to_string(CentralBase::generate_group_id(id.first, id.second)), want)
            << id.first << " " << id.second;
    }
    // No separator between the parts: only the text keeps (1, 01...) apart from (10, 1...).
    EXPECT_NE(CentralBase::generate_group_id(1, 2), CentralBase::generate_group_id(2, 1));
}

TEST(Relay, ComposeCutsTheFirstPathElement)
{
    struct Case {
        const char *topic, *ret_topic;
        bool composed;
        const char *wire_topic, *wire_ret;
    } cases[] = {
        {"master/bt/rpcReq", "local/bridge/btResponse", true, "bt/rpcReq", "bridge/btResponse"},
        {"a/b/c", "", true, "b/c", ""},
        {"master/bridge/devMsg", "x", true, "bridge/devMsg", ""},
        {"master/x", "/lead", true, "x", ""},
        {"master/", "r/", true, "", ""},
        {"abc", "local/r", false, "", ""},
        {"/abc", "local/r", false, "", ""},
        {"", "", false, "", ""},
    };
    for (const Case &c : cases) {
        MipsClient::message_t in;
        in.id = 42;
        in.topic = c.topic;
        in.ret_topic = c.ret_topic;
        in.payload = "{\"k\":1}";
        in.source = "local";
        Frame out;
        // Values that must not survive: compose has to set peer and kind even when it refuses the
        // topic.
        out.peer = 5;
        out.kind = 9;
        size_t mark = brivel_test::LogMark();
        CentralBase::compose_remote_mips_pub(in, out, 0);
        EXPECT_EQ(out.peer, 0u) << c.topic;
        EXPECT_EQ(out.kind, brivel::MIPS_PUB) << c.topic;
        std::string log = brivel_test::LogSince(mark);
        if (!c.composed) {
            EXPECT_EQ(out.data, "") << c.topic;
            EXPECT_NE(log.find(std::string("[warn] [app]topic without a far end: \"") + c.topic + "\""),
                      std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(log, "") << c.topic;
        brivel::PbMipsPub pub;
        ASSERT_TRUE(pub.ParseFromString(out.data)) << c.topic;
        EXPECT_EQ(pub.id(), 42u);
        EXPECT_EQ(pub.topic(), c.wire_topic) << c.topic;
        EXPECT_EQ(pub.ret_topic(), c.wire_ret) << c.topic;
        EXPECT_EQ(pub.payload(), in.payload);
    }
}

TEST(Relay, ParsePutsTheSenderInFront)
{
    struct Case {
        // Peer 0 is named "master" and another peer by its decimal number. That name goes in front
        // of a ret_topic, so a reply finds its way back, while an empty ret_topic stays empty. The
        // topic itself gets "local/".
        uint64_t peer;
        const char *topic, *ret_topic;
        const char *local_topic, *local_ret, *source;
    } cases[] = {
        {0, "bridge/rpcReq", "bt/reply", "local/bridge/rpcReq", "master/bt/reply", "master"},
        {0, "bridge/getDevList", "", "local/bridge/getDevList", "", "master"},
        {7, "btGw/rpcReq", "r", "local/btGw/rpcReq", "7/r", "7"},
    };
    for (const Case &c : cases) {
        brivel::PbMipsPub pub;
        pub.set_id(9);
        pub.set_topic(c.topic);
        pub.set_ret_topic(c.ret_topic);
        // The third byte is a NUL, so a payload handled as a C string would come out one byte
        // short.
        pub.set_payload(std::string("{}\0", 3));
        Frame in;
        in.peer = c.peer;
        in.data = pub.SerializeAsString();
        MipsClient::message_t out;
        ASSERT_TRUE(CentralBase::parse_remote_mips_pub(in, out)) << c.topic;
        EXPECT_EQ(out.topic, c.local_topic);
        EXPECT_EQ(out.ret_topic, c.local_ret);
        EXPECT_EQ(out.source, c.source);
        EXPECT_EQ(out.id, 9u);
        EXPECT_EQ(out.payload, std::string("{}\0", 3));
    }
}

TEST(Relay, UnusableInputIsRefusedWithALine)
{
    struct Case {
        // Empty data is a valid protobuf message with default fields, so it is the missing topic
        // that gets it refused. In the others, 0x12 opens topic, 0x1a ret_topic and 0x22 payload;
        // the truncated case announces 5 bytes and brings 2. In c3 28 the second byte cannot
        // continue the UTF-8 sequence, and 0x0f asks for wire type 7, which does not exist.
        const char *what;
        std::string data;
    } cases[] = {
        {"nothing at all (no topic)", ""},
        {"payload without topic", Hex("2202" "7b7d")},
        {"truncated length", Hex("1205" "6162")},
        {"topic not UTF-8", Hex("1202" "c328")},
        {"ret_topic not UTF-8", Hex("1201" "61" "1a02" "c328")},
        {"bad wire type", Hex("0f")},
    };
    for (const Case &c : cases) {
        Frame in;
        in.data = c.data;
        MipsClient::message_t out;
        out.topic = "kept";
        size_t mark = brivel_test::LogMark();
        EXPECT_FALSE(CentralBase::parse_remote_mips_pub(in, out)) << c.what;
        // A refused frame must leave the caller's message as it was.
        EXPECT_EQ(out.topic, "kept") << c.what;
        std::string log = brivel_test::LogSince(mark);
        EXPECT_NE(log.find("[err] [app]pb parse [" + std::to_string(c.data.size()) + "]"), std::string::npos)
            << c.what << ": " << log;
    }
}

TEST(LinkFrame, OnlyPublicationsPass)
{
    Frame out;
    Frame pub;
    pub.kind = brivel::MIPS_PUB;
    pub.data = "abc";
    // The sender's number comes from the argument 3, not from the frame, whose own peer was never
    // set.
    ASSERT_TRUE(CentralBase::decode_link_frame(CentralBase::encode_link_frame(pub), 3, out));
    EXPECT_EQ(out.peer, 3u);
    EXPECT_EQ(out.data, "abc");

    struct Case {
        // 0x08 opens kind and 0x12 data. A negative kind is extended to 64 bits and so takes ten
        // varint bytes, nine 0xff and 0x01. 0x0b starts a group that never ends. The number in the
        // parse lines is the size of the input.
        const char *what;
        std::string bytes;
        const char *line;
    } cases[] = {
        {"kind 1", Hex("0801" "1201" "61"), "link frame kind 1 dropped"},
        {"kind -1", Hex("08ffffffffffffffffff01"), "link frame kind -1 dropped"},
        {"truncated data", Hex("1205" "61"), "link frame parse [3]"},
        {"group wire type", Hex("0b"), "link frame parse [1]"},
    };
    for (const Case &c : cases) {
        size_t mark = brivel_test::LogMark();
        EXPECT_FALSE(CentralBase::decode_link_frame(c.bytes, 0, out)) << c.what;
        EXPECT_NE(brivel_test::LogSince(mark).find(c.line), std::string::npos) << c.what;
    }
}

}  // namespace
