// The sealed LAN packet inside one process: frame checks, padding, sealing lengths, the reader's
// answers to broken packets, the legacy port's checks (clock window, checksum, address moves)
// and vectors made by the LAN device emulator's own cipher. The process takes a network
// namespace of its own first, so the discovery's socket never sees the machine's network.
#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock.h"
#include "device/device.h"
#include "device/legacy/discovery.h"
#include "device/legacy/port.h"
#include "device/manager.h"
#include "evaluator/device_rpc.h"
#include "evaluator/rule.h"
#include "kv_database.h"
#include "lan/codec.h"
#include "lan/device_token.h"
#include "lan/packet.h"
#include "testing/support/temp_dir.h"
#include "test_parts.h"

using namespace lan;

namespace {

// Two digits make one byte, so the output has exactly the room the decoder needs for text of even
// length.
std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    util::util_hex_decode(hex.data(), hex.size(), out.data());
    return out;
}

// Tied to the emulator's packet below: that packet opens, and can be reproduced byte for byte,
// only with this token and this did. Change them together.
const uint8_t TOKEN[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint64_t DID = 123456789;
// Made by testing/lan_device_emulator.py: did 123456789, clock 1000, {"id":7,"result":["ok"]}.
const char EMULATOR_PACKET[] =
    "2131004000000000075bcd15000003e8fd13b361430e2dcb434eb426581620478203b8be5f1cf80c0f06e3cd0c9a76"
    "1632ab4fd8ffbc5bf42d367c5b4b696613";

// Address and port are stored in network byte order, as a received datagram's sender would be.
sockaddr_in sender(const char *ip, uint16_t port = DEVICE_PORT)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

class LanPacket : public ::testing::Test {
protected:
    // Runs once for the suite and is not undone, so later tests in this process stay in the new
    // namespace too.
    static void SetUpTestSuite() { ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root for a network namespace"; }
    void SetUp() override
    {
        dir = test_support::MakeTempDir("lan-packet");
        store = std::make_unique<KeyValueDatabase>(dir + "/db.unqlite");
        // A token is stored as 16 raw bytes under "token-" and the decimal did. The length is
        // given because the first byte is 0, which would otherwise end the string at once.
        store->update("token-" + std::to_string(DID), std::string(reinterpret_cast<const char *>(TOKEN), 16));
    }
    void TearDown() override
    {
        // Closes the store before its folder is removed.
        store.reset();
        engine_clock::set_source(nullptr);
        test_support::RemoveTree(dir);
    }
    // Builds a packet as the device would send it. Key and iv are both derived from the token, so
    // passing another token yields a well-formed packet that fails against the stored one; ts is
    // the device's clock, not local time.
    std::vector<uint8_t> sealed(const std::string &text, uint32_t ts = 1000, const uint8_t *token = TOKEN)
    {
        TokenKeys k = derive_keys(token);
        CbcCipher c;
        c.setKey(k.key);
        std::vector<uint8_t> out(PACKET_MAX);
        // The buffer starts at the largest packet size and is then cut to the length that seal
        // returns.
        out.resize(seal(c, k.iv, token, DID, ts, text.data(), text.size(), out.data(), out.size(), nullptr));
        return out;
    }
    std::string dir;
    std::unique_ptr<KeyValueDatabase> store;
    Logger log{"test"};
};

TEST_F(LanPacket, SealedLengthsAndTheLargestText)
{
    // A 32-byte header plus the text padded to the next multiple of 16, with at least one pad
    // byte. 15 gives 32 + 16 = 48, but 16 needs a further block: 32 + 32 = 64. 4063 just fits with
    // 32 + 4064 = 4096; 4064 would need 4112, so the answer is 0. 70000 checks that a size beyond
    // 16 bits is refused and does not wrap.
    struct Case {
        size_t text;
        size_t packet;
    } cases[] = {{0, 48}, {15, 48}, {16, 64}, {17, 64}, {4063, 4096}, {4064, 0}, {70000, 0}};
    for (auto &c : cases) EXPECT_EQ(sealed_length(c.text, PACKET_MAX), c.packet) << c.text;
    auto p = sealed(std::string(16, 'x'));
    ASSERT_EQ(p.size(), 64u);
    // The total length stands big-endian in bytes 2 and 3, header included.
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[3], 64);
}

TEST_F(LanPacket, PaddingLengths)
{
    // The expected value is the length of the data before the padding. 0 stands both for a refusal
    // and for a block that is padding only, so a caller cannot tell the two apart.
    struct Case {
        std::vector<uint8_t> data;
        uint32_t length;
    } cases[] = {
        {std::vector<uint8_t>(15, 'a'), 0},                      // not a whole block
        {std::vector<uint8_t>(16, 16), 0},                       // padding only
        {std::vector<uint8_t>(16, 0), 0},                        // pad byte 0
        {[] { std::vector<uint8_t> v(16, 'a'); v[15] = 17; return v; }(), 0},
        {[] { std::vector<uint8_t> v(32, 17); v[0] = 'a'; return v; }(), 0},  // 17 whole pad bytes: more than a block
        {[] { std::vector<uint8_t> v(16, 'a'); v[15] = 1; return v; }(), 15},
        {[] { std::vector<uint8_t> v(16, 'a'); v[14] = 2; v[15] = 2; return v; }(), 14},
        {[] { std::vector<uint8_t> v(16, 'a'); v[14] = 3; v[15] = 2; return v; }(), 0},  // differing pad bytes
        {[] { std::vector<uint8_t> v(32, 'a'); for (int i = 16; i < 32; ++i) v[i] = 16; return v; }(), 16},
    };
    for (auto &c : cases)
        EXPECT_EQ(pkcs7_padding_data_length(c.data.data(), uint32_t(c.data.size()), 16), c.length);
}

TEST_F(LanPacket, FrameChecks)
{
    auto good = sealed("{\"id\":1}");
    uint8_t probe[32];
    otu_probe(probe);
    std::vector<uint8_t> ack(probe, probe + 32);
    // The probe with byte 4 changed is what an answer to it looks like.
    ack[4] = 0;
    std::vector<uint8_t> longer = good;
    // Adds 16 bytes without touching the header, so the length field still gives the old size.
    longer.resize(good.size() + 16);
    std::vector<uint8_t> swapped = good;
    std::swap(swapped[0], swapped[1]);
    // size is separate from the data so that a case can present a cut datagram: 31 is one less
    // than a header, and good.size() - 16 lacks the last block.
    struct Case {
        std::vector<uint8_t> data;
        size_t size;
        Frame frame;
    } cases[] = {
        {good, 31, Frame::Short},
        {swapped, swapped.size(), Frame::BadMagic},
        {longer, longer.size(), Frame::LongerThanSays},
        {good, good.size() - 16, Frame::ShorterThanSays},
        {std::vector<uint8_t>(probe, probe + 32), 32, Frame::Probe},
        {ack, 32, Frame::ProbeAck},
        {good, good.size(), Frame::Sealed},
    };
    for (auto &c : cases) {
        Header h;
        EXPECT_EQ(check_frame(c.data.data(), c.size, h), c.frame);
    }
    uint8_t mdid[32];
    mdid_probe(mdid, 112233);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mdid + 16), 4), "MDID");
    // 112233 & 0xFF is 105, so the low byte of the id sits at offset 27.
    EXPECT_EQ(mdid[27], 112233 & 0xFF);
}

TEST_F(LanPacket, ReaderTakesTheEmulatorsPacketAndRefusesBrokenOnes)
{
    // The reader finds the token in the store through the did in the packet's header, so no key is
    // passed in.
    PacketCodec codec(log, store.get());
    auto from = sender("10.0.0.2");
    auto emu = from_hex(EMULATOR_PACKET);
    json message;
    ASSERT_TRUE(codec.read(emu.data(), unsigned(emu.size()), from, message));
    EXPECT_EQ(message, json::parse(R"({"id":7,"result":["ok"]})"));

    // The same text sealed here is byte for byte the emulator's.
    auto mine = sealed(R"({"id":7,"result":["ok"]})");
    // Equality holds only while header layout, key derivation, padding and checksum all agree with
    // the emulator, which makes this the check against an independent implementation.
    EXPECT_EQ(mine, from_hex(EMULATOR_PACKET));

    // First byte 9 and the rest zero: the frame is valid, but the packet does not match the stored
    // token.
    const uint8_t other[16] = {9};
    // The value matters for accepted packets alone. Any JSON value will do, an array included, but
    // text left over after it refuses the packet.
    struct Case {
        std::vector<uint8_t> packet;
        bool ok;
        json value;
    } cases[] = {
        {sealed("[1,2]"), true, json::array({1, 2})},
        {sealed("{"), false, nullptr},
        {sealed("{\"a\":1} x"), false, nullptr},
        {sealed("{\"id\":1}", 1000, other), false, nullptr},
        {sealed(""), false, nullptr},  // padding only
    };
    for (auto &c : cases) {
        json m;
        EXPECT_EQ(codec.read(c.packet.data(), unsigned(c.packet.size()), from, m), c.ok);
        if (c.ok) {
            EXPECT_EQ(m, c.value);
        }
    }
    uint8_t probe[32];
    otu_probe(probe);
    json untouched;
    // A probe is accepted yet carries no message, so true does not promise one; the caller has to
    // look for null.
    EXPECT_TRUE(codec.read(probe, 32, from, untouched));
    EXPECT_TRUE(untouched.is_null());
}

TEST_F(LanPacket, WriterStampsTheDeviceClockAndRefusesTooLongTexts)
{
    PacketCodec codec(log, store.get());
    engine_clock::set_source([] { return std::chrono::system_clock::time_point(std::chrono::seconds(5000)); });
    wlan_device d;
    d.did = DID;
    d.ts_offset = 100;
    uint8_t out[PACKET_MAX];
    unsigned n = 0;
    std::string text = "{\"id\":1}";
    ASSERT_TRUE(codec.write(d, text.data(), unsigned(text.size()), out, &n));
    Header h;
    EXPECT_EQ(check_frame(out, n, h), Frame::Sealed);
    // Local time minus the device's offset: 5000 - 100 = 4900.
    EXPECT_EQ(h.ts, 4900u);
    d.ts_offset = 6000;  // ahead of local time: wraps modulo 2^32
    ASSERT_TRUE(codec.write(d, text.data(), unsigned(text.size()), out, &n));
    check_frame(out, n, h);
    // 5000 - 6000 = -1000, which as an unsigned 32-bit stamp is 4294966296.
    EXPECT_EQ(h.ts, uint32_t(-1000));
    // One character more than the largest text that fits a packet.
    std::string huge(4064, 'x');
    EXPECT_FALSE(codec.write(d, huge.data(), unsigned(huge.size()), out, &n));
    // The store holds a token for the fixture's did alone, so there is nothing to seal with.
    d.did = 42;  // no token
    EXPECT_FALSE(codec.write(d, text.data(), unsigned(text.size()), out, &n));
}

TEST_F(LanPacket, DeviceIdsInKeyForm)
{
    // Leading spaces and a plus sign are taken, while zero, empty text and trailing letters are
    // refused. The largest signed 64-bit value is refused as well, and "-1" wraps to the largest
    // unsigned one.
    struct Case {
        const char *text;
        bool ok;
        uint64_t number;
    } cases[] = {
        {"123", true, 123}, {"  42", true, 42}, {"+7", true, 7}, {"0", false, 0}, {"", false, 0},
        {"12a", false, 0}, {"9223372036854775807", false, 0}, {"-1", true, UINT64_MAX},
    };
    for (auto &c : cases) {
        // 99 is a marker: a refused text must leave the output as it was.
        uint64_t did = 99;
        EXPECT_EQ(device::legacy::parseDeviceId(did, c.text), c.ok) << c.text;
        EXPECT_EQ(did, c.ok ? device::legacy::did_key(c.number) : 99u) << c.text;
    }
    uint64_t did = 0;
    device::legacy::parseDeviceId(did, "123");
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&did);
    // The key form holds the number big-endian in memory: 123 is 0x7B and ends up in the last of
    // the 8 bytes.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x7B}));
}

TEST_F(LanPacket, DeviceTokenFromTheEmulatorsCipher)
{
    uint8_t gw[16], out[16] = {};
    // Gateway token bytes 100 to 115; the device token expected from the decryption is 200 to 215.
    for (int i = 0; i < 16; ++i) gw[i] = uint8_t(100 + i);
    // 16 bytes need exactly 32 hex digits. One fewer or one more is refused before anything is
    // written to out.
    EXPECT_FALSE(decrypt_device_token(gw, std::string(31, '0'), out, log));
    EXPECT_FALSE(decrypt_device_token(gw, std::string(33, '0'), out, log));
    EXPECT_EQ(out[0], 0);
    ASSERT_TRUE(decrypt_device_token(gw, "0ba489cceaed6c4eb8f2619ccbeabfea", out, log));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 200 + i);
}

TEST_F(LanPacket, PortChecksClockChecksumAndMovesTheAddressOnlyForGoodDatagrams)
{
    test_parts::LanOver lan(*store);
    device::legacy::Discovery discovery(store.get(), test_parts::agent(), test_parts::record(), lan.link, lan.broker);
    auto dev = std::make_shared<device::Device>(std::to_string(DID));
    // Built directly, not through assign, so the test can set address and token itself.
    auto port = std::make_shared<device::legacy::LegacyPort>(*dev, discovery, device::legacy::did_key(DID));
    device::legacy::RemoteHovoAddress record;
    record.ip = sender("10.0.0.2").sin_addr.s_addr;
    // The port keeps this pointer and writes a new sender address through it, which is how the
    // test sees a move. The record has to stay in place while the port uses it.
    port->setAddress(&record);
    port->setToken(TOKEN);
    engine_clock::set_source([] { return std::chrono::system_clock::time_point(std::chrono::seconds(100000)); });
    // 99000 s, local time minus device time. A stamp of 1060 thus stands for 100060, 60 s ahead
    // and still accepted, as is 940 on the other side; 1061 is 61 s off and refused.
    const int64_t offset = 100000 - 1000;  // device clock 1000 is local time
    auto moved = sender("10.0.0.9");

    // alive and moves are separate because they can differ. The padding-only packet passes the
    // checksum, so the address moves, yet it is no sign of life; a wrong token or a late stamp
    // changes neither.
    struct Case {
        std::vector<uint8_t> packet;
        bool alive;
        bool moves;
    } cases[] = {
        {sealed("{\"id\":1}", 1060), true, true},
        {sealed("{\"id\":1}", 940), true, true},
        {sealed("{\"id\":1}", 1061), false, false},
        {sealed("{\"id\":1}", 1000, (const uint8_t[16]){1}), false, false},
        {sealed(""), false, true},          // checksum right, padding only
        {sealed("not json"), true, true},    // checksum right: a sign of life
    };
    for (auto &c : cases) {
        // Set back on each pass, so a move made by the previous case cannot count for this one.
        record.ip = sender("10.0.0.2").sin_addr.s_addr;
        EXPECT_EQ(port->feed(c.packet.data(), unsigned(c.packet.size()), moved, offset), c.alive);
        EXPECT_EQ(record.ip == moved.sin_addr.s_addr, c.moves);
    }
    auto longer = sealed("{\"id\":1}");
    longer.resize(longer.size() + 16);
    EXPECT_FALSE(port->feed(longer.data(), unsigned(longer.size()), moved, offset));
    // 64 - 32 = 32 bytes, less than the 48 the header gives, so this is the cut datagram and the
    // line above the overlong one.
    EXPECT_FALSE(port->feed(longer.data(), unsigned(longer.size() - 32), moved, offset));

    uint8_t ack[32];
    otu_probe(ack);
    ack[4] = 1;
    // Starts from no address, so an answered probe alone is enough to give the port one.
    record.ip = 0;
    EXPECT_TRUE(port->feed(ack, 32, moved, offset));
    EXPECT_EQ(record.ip, moved.sin_addr.s_addr);

    EXPECT_EQ(port->name(), "Legacy(Available)");
    port->setAddress(nullptr);
    EXPECT_EQ(port->name(), "Legacy(Lost)");
    port->close();
    EXPECT_EQ(port->name(), "Legacy(Closed)");
    EXPECT_FALSE(port->send("m", json::array()));
    // The three ways to send fail differently on a closed port: send returns false, call hands
    // back a result that already holds NO_TOKEN, and call2 throws.
    EXPECT_EQ(port->call("m", json::array())->value(), device::legacy::NO_TOKEN);
    EXPECT_THROW(port->call2("m", json::array()), std::runtime_error);
}

// A device call hands its token to the LAN discovery, which stores it, only when it is 32
// characters long and the did is a decimal device id; any other token is ignored and the action
// is still made.
TEST_F(LanPacket, DeviceCallTokenIsStoredOnlyWhenWhole)
{
    test_parts::LanOver lan(*store);
    device::Manager devices(test_parts::agent(), test_parts::record());
    // The manager makes its LAN discovery on this store, so a token handed over by an action can
    // be looked up here directly.
    devices.startLegacy(*store, lan.link, lan.broker);
    evaluator::Env env = test_parts::env();
    env.devices = &devices;
    evaluator::Rule rule(env, 42ULL);
    // A did of its own for each case, so a token stored by one cannot be found by another.
    struct Case {
        std::string did, token;
        bool stored;
    } cases[] = {
        {"501", std::string(31, 'a'), false},
        {"502", std::string(33, 'a'), false},
        {"velk.503", std::string(32, 'a'), false},
        {"504", std::string(32, 'a'), true},
    };
    for (auto &c : cases) {
        // Building the action is enough to hand the token over; it is never run in this test.
        evaluator::action::DeviceRpc action(rule, 1, {{"did", c.did}, {"command", "a.b.c.m"}, {"token", c.token}});
        std::string value;
        EXPECT_EQ(store->query("token-" + c.did, value), c.stored) << c.did << " " << c.token.size();
    }
}

// A device gets one port however often it is assigned; a closed port leaves the discovery, so the
// device made again for that did gets a port of its own.
TEST_F(LanPacket, DiscoveryGivesOnePortPerDeviceAndForgetsAClosedOne)
{
    test_parts::LanOver lan(*store);
    device::legacy::Discovery discovery(store.get(), test_parts::agent(), test_parts::record(), lan.link, lan.broker);
    auto dev = std::make_shared<device::Device>(std::to_string(DID));
    discovery.assign(*dev);
    // The second assignment must find the existing port and add none.
    discovery.assign(*dev);
    ASSERT_EQ(dev->ports().size(), 1u);
    dev->ports()[0]->close();
    // The closed port stays in the device's own list; only the discovery has let go of it.
    EXPECT_EQ(dev->ports()[0]->getState(), int(device::PortState::Closed));
    auto again = std::make_shared<device::Device>(std::to_string(DID));
    discovery.assign(*again);
    ASSERT_EQ(again->ports().size(), 1u);
    // dev still holds the old port, so its address cannot have been reused and differing pointers
    // do mean a new port.
    EXPECT_NE(again->ports()[0], dev->ports()[0]);
}

}  // namespace
