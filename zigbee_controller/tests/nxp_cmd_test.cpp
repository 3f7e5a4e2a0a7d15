// NXP ZCL and ZDO command senders: every payload layout, the retransmission forms and the
// permit-join key modes, as the bytes queued for the coordinator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_cmd.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "zconfig.h"
#include "zlog.h"

namespace nxp_cmd_test {

using Bytes = std::vector<uint8_t>;

namespace {

// One expected or captured message, cut down to the two things the tests compare. Equality needs
// the same type and the same payload bytes in the same order and length, so a missing or extra
// trailing byte fails the case.
struct Msg {
    uint16_t type;
    Bytes payload;
    bool operator==(const Msg &o) const { return type == o.type && payload == o.payload; }
};

// GoogleTest picks this up when a comparison of messages fails, so a mismatch is shown as a type
// and its hex bytes. It has to stay in the same namespace as Msg to be found by argument-dependent
// lookup.
std::ostream &operator<<(std::ostream &os, const Msg &m)
{
    // Both formats used with this buffer fit: the type takes seven characters and a payload byte
    // three, plus the terminator.
    char b[16];
    snprintf(b, sizeof(b), "0x%04x:", m.type);
    os << b;
    for (uint8_t x : m.payload) {
        snprintf(b, sizeof(b), " %02x", x);
        os << b;
    }
    return os;
}

// Joins the parts in the order given, which lets an expectation be written as a common head
// followed by the part that differs. An empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What the image header callback hands out. Empty means that no image is available. The state is
// global and the fixture does not clear it, so a case that fills it must empty it again before it
// returns.
Bytes g_imageHeader;
// Stands in for the OTA image store. It ignores the first argument and fails while no header is
// set. Otherwise it copies a fixed 69 bytes, so g_imageHeader must hold at least that many and so
// must the caller's buffer.
int image_header(uint16_t, uint8_t *out)
{
    if (g_imageHeader.empty()) return -1;
    memcpy(out, g_imageHeader.data(), 69);
    return 0;
}

// Gives each test a freshly reset sender whose serial descriptor is /dev/null. Cases build a
// command through general(), cluster() or zdo(), and run() then compares what was left in the
// transmit queue.
class NxpCmd : public ::testing::Test {
protected:
    int devnull = -1;
    // Template header with endpoints 1 and 1, short address 0x1234, no flags and sequence 0, which
    // is what HEAD encodes. general() and cluster() work on a copy, so a change made by one case
    // does not reach the next.
    ZCL_tsZclHeader hdr;

    void SetUp() override
    {
        devnull = open("/dev/null", O_WRONLY);
        // The reset comes before the port is installed and before any command is built, so a test
        // starts with an empty queue whatever the previous one left behind.
        ZNXP_vResetForTest(devnull);
        ZNXP_tsPort port = {};
        port.pfnOtaImageHeader = image_header;
        port.pfnPublishNorth = [](const char *) { return 0; };
        ZNXP_vSetPort(&port);
        log_output_level_set(3);
        // The chip type lives in process-wide settings and changes the identify payload, so it is
        // set again for every test instead of being taken from whatever ran before.
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5189;
        memset(&hdr, 0, sizeof(hdr));
        hdr.u8SrcEndpoint = 1;
        hdr.u8DstEndpoint = 1;
        hdr.sAddress = {ZCL_ADDR_MODE_SHORT, 0x1234};
    }
    void TearDown() override
    {
        // The module is reset with -1 and the port is removed while the descriptor is still open.
        // Closing comes last, so neither call can run against a closed descriptor.
        ZNXP_vResetForTest(-1);
        ZNXP_vSetPort(nullptr);
        close(devnull);
    }

    // Every message queued since the last call.
    std::vector<Msg> queued()
    {
        std::vector<Msg> out;
        // Walks the linked queue from its head, so the result keeps sending order. Cases that
        // expect two messages depend on this order as well as on the contents.
        for (const ZNXP_tsUartMessageBuf *p = ZNXP_psGetQueueHead(); p; p = p->psNext) {
            out.push_back({p->u16MsgType, Bytes(p->pu8Payload, p->pu8Payload + p->u16Len)});
        }
        // Must come after the loop, because the payloads are copied out of the queue nodes before
        // the reset drops them. Module state that a case wants to check, such as the RF test
        // channel, therefore has to be read inside its send function, before this reset.
        ZNXP_vResetForTest(devnull);
        return out;
    }

    // One table row. The send function is stored and runs only when run() reaches the row, so a
    // change it makes to settings or globals takes effect at that moment and not while the table
    // is being built.
    struct Case {
        std::string name;
        std::function<int()> send;
        int result;
        std::vector<Msg> expect;
    };

    // Runs the rows in order against the same module and drains the queue after each, so a row
    // sees only its own messages. The checks are non-fatal: one failing row is reported by name
    // and the rest still run.
    void run(const std::vector<Case> &cases)
    {
        for (const auto &c : cases) {
            int r = c.send();
            // The return value is folded to two outcomes: anything negative counts as -1 and
            // anything else as 0. A row must therefore expect 0 or -1; a sender returning 5
            // matches 0 and one returning -3 matches -1.
            EXPECT_EQ(r < 0 ? -1 : 0, c.result) << c.name;
            EXPECT_EQ(queued(), c.expect) << c.name;
        }
    }

    // Builds and sends a general ZCL command. The header callback runs after the cluster is set
    // and may override any header field. Either callback may be null, which leaves the payload
    // zeroed or the header as in the template.
    int general(uint8_t kind, uint16_t cluster, std::function<void(ZCL_tsGeneralCmd &)> fill,
                std::function<void(ZCL_tsZclHeader &)> h = nullptr)
    {
        ZCL_tsZclHeader copy = hdr;
        copy.u16ClusterId = cluster;
        if (h) h(copy);
        ZCL_tsGeneralCmd cmd;
        memset(&cmd, 0, sizeof(cmd));
        cmd.u8Kind = kind;
        // The command only points at the local header copy, which stays alive until the send call
        // returns.
        cmd.psHeader = &copy;
        if (fill) fill(cmd);
        return ZNXP_iZclSendGeneralCmdInstance(&cmd);
    }

    // Like general(), but for cluster-specific commands. Here fill is mandatory: it is called
    // without a check, and an empty std::function would throw. The payload is zeroed first, so
    // fields a case leaves out are sent as 0.
    int cluster(uint16_t clusterId, std::function<void(ZCL_tuClusterPayload &)> fill,
                std::function<void(ZCL_tsZclHeader &)> h = nullptr)
    {
        ZCL_tsZclHeader copy = hdr;
        copy.u8SrcEndpoint = 9;  // the sender puts 1 there
        copy.u16ClusterId = clusterId;
        if (h) h(copy);
        ZCL_tsClusterCmd cmd;
        memset(&cmd, 0, sizeof(cmd));
        cmd.psHeader = &copy;
        fill(cmd.uPayload);
        return ZNXP_iZclSendClusterCmdInstance(&cmd);
    }

    // Builds and sends a ZDO or coordinator command, aimed at short address 0x1234 by default. The
    // address is attached before fill runs, so a case can replace the target through c.psAddress.
    int zdo(uint16_t code, std::function<void(ZDO_tsZdoCmd &)> fill)
    {
        ZDO_tsZdoAddr addr = {0, 0, {ZCL_ADDR_MODE_SHORT, 0x1234}};
        ZDO_tsZdoCmd cmd;
        memset(&cmd, 0, sizeof(cmd));
        cmd.u16Code = code;
        cmd.psAddress = &addr;
        if (fill) fill(cmd);
        return ZNXP_iZdoSendMessageInstance(&cmd);
    }
};

// The heads share one layout: address mode, 16-bit address with the high byte first, source
// endpoint, destination endpoint. For a short address the acknowledgement flag turns the mode from
// 7 into 2, while a group uses 1.
const Bytes HEAD_ACK = {0x02, 0x12, 0x34, 0x01, 0x01};   // APS ack, short 0x1234, endpoints 1, 1
const Bytes HEAD = {0x07, 0x12, 0x34, 0x01, 0x01};       // without APS ack
const Bytes HEAD_GROUP = {0x01, 0x01, 0x00, 0x01, 0x01};  // group 0x0100

auto ack = [](ZCL_tsZclHeader &h) { h.u8Flags |= ZCL_HDR_FLAG_APS_ACK; };
auto group = [](ZCL_tsZclHeader &h) { h.sAddress = {ZCL_ADDR_MODE_GROUP, 0x0100}; };
// Marks the command as a repeat of the one sent with sequence 0x55. The flag selects another
// message type, and the old sequence goes into the payload at a place that depends on the command,
// so the expected bytes are spelled out in each case.
auto retrans = [](ZCL_tsZclHeader &h) {
    h.u8Flags |= ZCL_HDR_FLAG_RETRANS;
    h.u8Seq = 0x55;
};

// Covers the profile-wide commands. After the head, a read or write carries the cluster, a zero
// byte, a manufacturer-specific flag, the manufacturer code and an attribute count, here 00 06 00
// 00 00 00 01 for a plain read of cluster 6.
TEST_F(NxpCmd, GeneralCommands)
{
    static const uint8_t u16Value[] = {0x34, 0x12};  // 0x1234 in the controller's form
    static const uint8_t str[] = {'a', 'b', 'c'};
    run({
        {"read, APS ack", [&] { return general(0x00, 0x0006, [](auto &c) { c.uPayload.sRead.u16AttributeId = 0; }, ack); },
         0, {{0x0100, cat({HEAD_ACK, {0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}})}}},
        {"read colour y asks x and y, manufacturer-specific",
         [&] {
             // A request for attribute 4 alone goes out as count 2 with attributes 3 and 4, so
             // both coordinates are fetched together. The nonzero manufacturer code also turns the
             // flag byte before it into 1.
             return general(0x00, 0x0300, [](auto &c) { c.uPayload.sRead.u16AttributeId = 4; },
                            [](auto &h) { h.u16ManufacturerCode = 0x115F; });
         },
         0, {{0x0100, cat({HEAD, {0x03, 0x00, 0x00, 0x01, 0x11, 0x5F, 0x02, 0x00, 0x03, 0x00, 0x04}})}}},
        {"read retransmitted: old sequence after the target address",
         [&] { return general(0x00, 0x0006, [](auto &c) { c.uPayload.sRead.u16AttributeId = 0; }, retrans); },
         0, {{0x0FE0, {0x07, 0x12, 0x34, 0x55, 0x01, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}}}},
        {"write 16-bit 0x1234 goes most significant first",
         [&] {
             return general(0x02, 0x0000, [](auto &c) {
                 // The fields are type, length, attribute and data. For this integer type the
                 // stored bytes 34 12 are sent as 12 34. The string case below uses the same
                 // sender and must keep its order, so the reversal has to depend on the data type.
                 c.uPayload.sWrite = {0x21, 2, 0x0010, u16Value};
             });
         },
         0, {{0x0110, cat({HEAD, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x21, 0x00, 0x10, 0x12, 0x34}})}}},
        {"write character string in stored order, to a group",
         [&] {
             return general(0x02, 0x0000, [](auto &c) { c.uPayload.sWrite = {0x42, 3, 0x0005, str}; }, group);
         },
         0, {{0x0110, cat({HEAD_GROUP, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00, 0x05, 'a', 'b', 'c'}})}}},
        {"write broadcast keeps mode 4",
         [&] {
             // The flags ask for no acknowledgement, yet the first byte stays 4 and does not
             // become 7: the switch to 7 applies to a short address, not to a broadcast. The
             // length of 1 means that only the 'a' of the string is sent.
             return general(0x02, 0x0006, [](auto &c) { c.uPayload.sWrite = {0x10, 1, 0x0000, str}; },
                            [](auto &h) { h.sAddress = {ZCL_ADDR_MODE_BROADCAST, 0xFFFC}; });
         },
         0, {{0x0110, {0x04, 0xFF, 0xFC, 0x01, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 'a'}}}},
        {"configure reporting, 16-bit change",
         [&] {
             // The maximum interval 300 is sent as 01 2C, followed by two zero bytes and the
             // change 00 05. The change takes the width of the attribute type, two bytes for 0x29
             // here and four for 0x23 in the next case. Source endpoint 7 is replaced by 1, as the
             // expected head shows.
             return general(0x06, 0x0402, [](auto &c) { c.uPayload.sConfigure = {0x29, 0x0000, 1, 300, 5}; },
                            [](auto &h) { h.u8SrcEndpoint = 7; });
         },
         0,
         {{0x0120, cat({HEAD, {0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x29, 0x00, 0x00, 0x00, 0x01, 0x01,
                                0x2C, 0x00, 0x00, 0x00, 0x05}})}}},
        {"configure reporting, 32-bit change is four bytes",
         [&] { return general(0x06, 0x0702, [](auto &c) { c.uPayload.sConfigure = {0x23, 0x0400, 10, 60, 0x0102}; }); },
         0,
         {{0x0120, cat({HEAD, {0x07, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x23, 0x04, 0x00, 0x00, 0x0A, 0x00,
                                0x3C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02}})}}},
        {"discover attributes",
         [&] { return general(0x0C, 0x0006, [](auto &c) { c.uPayload.sDiscover = {0x0000, 20}; }); },
         0, {{0x0140, cat({HEAD, {0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14}})}}},
        {"discover extended attributes",
         [&] { return general(0x15, 0x0006, [](auto &c) { c.uPayload.sDiscover = {0x0010, 5}; }); },
         0, {{0x0141, cat({HEAD, {0x00, 0x06, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x05}})}}},
        {"other kinds send nothing", [&] { return general(0x0B, 0x0006, nullptr); }, 0, {}},
        {"unknown IEEE address",
         [&] {
             // No short address is known for this IEEE address, so the call must fail and leave
             // the queue empty rather than send to a wrong or zero target.
             return general(0x00, 0x0006, nullptr, [](auto &h) { h.sAddress = {ZCL_ADDR_MODE_IEEE, 0x1122334455667788ULL}; });
         },
         -1, {}},
        {"write value longer than a message",
         [&] {
             // The array is static so that the inner lambda can use it without a capture and the
             // data pointer stays valid. A value of 255 bytes must be refused outright; a
             // truncated write would reach the device as a different value.
             static uint8_t big[255];
             return general(0x02, 0x0000, [](auto &c) { c.uPayload.sWrite = {0x41, 255, 0x0005, big}; });
         },
         -1, {}},
    });
}

// Two ways of sending nothing are kept apart here. An unsupported command of a handled cluster,
// such as identify query or group remove all, returns an error, while the basic cluster and an
// unknown cluster return success with an empty queue.
TEST_F(NxpCmd, IdentifyGroupsDoorLockAndOnOff)
{
    run({
        {"identify", [&] { return cluster(0x0003, [](auto &p) { p.sIdentify = {0, 10}; }); }, 0,
         {{0x0070, cat({HEAD, {0x00, 0x0A}})}}},
        {"identify with a JN5169 carries a 0 byte",
         [&] {
             // The chip is switched only around this one send and put back before returning,
             // because the remaining rows share the setting. The same ten seconds go out as 00 0A
             // for the other chip and as 00 00 0A here.
             ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5169;
             int r = cluster(0x0003, [](auto &p) { p.sIdentify = {0, 10}; });
             ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5189;
             return r;
         },
         0, {{0x0070, cat({HEAD, {0x00, 0x00, 0x0A}})}}},
        {"identify query unsupported", [&] { return cluster(0x0003, [](auto &p) { p.u32CmdId = 1; }); }, -1, {}},
        {"group add", [&] { return cluster(0x0004, [](auto &p) { p.sGroup = {0, 0x0007}; }); }, 0,
         {{0x0060, cat({HEAD, {0x00, 0x07}})}}},
        {"group view", [&] { return cluster(0x0004, [](auto &p) { p.sGroup = {1, 0x0007}; }); }, 0,
         {{0x0061, cat({HEAD, {0x00, 0x07}})}}},
        {"group membership", [&] { return cluster(0x0004, [](auto &p) { p.sGroup = {2, 0x0007}; }); }, 0,
         {{0x0062, cat({HEAD, {0x01, 0x00, 0x07}})}}},
        {"group remove", [&] { return cluster(0x0004, [](auto &p) { p.sGroup = {3, 0x0007}; }); }, 0,
         {{0x0063, cat({HEAD, {0x00, 0x07}})}}},
        {"group remove all unsupported", [&] { return cluster(0x0004, [](auto &p) { p.sGroup = {4, 0}; }); }, -1, {}},
        {"door lock", [&] { return cluster(0x0101, [](auto &p) { p.u32CmdId = 1; }); }, 0,
         {{0x00F0, cat({HEAD, {0x01}})}}},
        {"on to a group", [&] { return cluster(0x0006, [](auto &p) { p.u32CmdId = 1; }, group); }, 0,
         {{0x0092, cat({HEAD_GROUP, {0x01}})}}},
        {"off retransmitted: old sequence first",
         [&] { return cluster(0x0006, [](auto &p) { p.u32CmdId = 0; }, retrans); }, 0,
         {{0x0F07, cat({{0x55}, HEAD, {0x00}})}}},
        {"basic sends nothing", [&] { return cluster(0x0000, [](auto &p) { p.u32CmdId = 0; }); }, 0, {}},
        {"unknown cluster sends nothing", [&] { return cluster(0x0402, [](auto &p) { p.u32CmdId = 0; }); }, 0, {}},
    });
}

TEST_F(NxpCmd, ScenesAndLevelControl)
{
    static const uint8_t ext[] = {0x00, 0x06, 0x01, 0x01};
    // Returns a fill function for the given scene command. Both arguments are captured by value
    // because the returned lambda outlives this call. It sets all the scene fields every time, so
    // the expected payloads show which ones each command really sends.
    auto scene = [](uint32_t cmd, uint8_t tag = 0) {
        return [cmd, tag](ZCL_tuClusterPayload &p) {
            p.sScene.u32CmdId = cmd;
            p.sScene.u16GroupId = 0x0002;
            p.sScene.u8SceneId = 0x21;
            p.sScene.u16TransitionTime = 0x000A;
            // Matters for recall only in these cases: with tag 0 the message is 0x00A5, while tag
            // 0x09 changes the type to 0x0F51 and puts the tag in front of the address.
            p.sScene.u8Tag = tag;
            // The extension is sent as a 16-bit length and then the bytes unchanged, so adding
            // this scene ends in 00 04 00 06 01 01.
            p.sScene.u16ExtLength = sizeof(ext);
            p.sScene.pu8Ext = ext;
        };
    };
    // Level commands come in pairs that share a message type and differ in the first byte after
    // the head: move to level is 0 as command 0 and 1 as command 4. Stop is the exception, with
    // type 0x0083 for command 3 and 0x0084 for command 7.
    run({
        {"add scene", [&] { return cluster(0x0005, scene(0)); }, 0,
         {{0x00A1, cat({HEAD, {0x00, 0x02, 0x21, 0x00, 0x0A, 0x00, 0x00, 0x04, 0x00, 0x06, 0x01, 0x01}})}}},
        {"add scene without extension",
         [&] {
             return cluster(0x0005, [&](auto &p) {
                 // The common fields are filled first and the length is cleared afterwards; in the
                 // other order the helper would set it back to 4. Adding a scene with no extension
                 // data must fail and queue nothing.
                 scene(0)(p);
                 p.sScene.u16ExtLength = 0;
             });
         },
         -1, {}},
        {"view scene", [&] { return cluster(0x0005, scene(1)); }, 0, {{0x00A0, cat({HEAD, {0x00, 0x02, 0x21}})}}},
        {"remove scene", [&] { return cluster(0x0005, scene(2)); }, 0, {{0x00A2, cat({HEAD, {0x00, 0x02, 0x21}})}}},
        {"remove all scenes", [&] { return cluster(0x0005, scene(3)); }, 0, {{0x00A3, cat({HEAD, {0x00, 0x02}})}}},
        {"store scene", [&] { return cluster(0x0005, scene(4)); }, 0, {{0x00A4, cat({HEAD, {0x00, 0x02, 0x21}})}}},
        {"recall scene to a group", [&] { return cluster(0x0005, scene(5), group); }, 0,
         {{0x00A5, cat({HEAD_GROUP, {0x00, 0x02, 0x21, 0x00, 0x0A}})}}},
        {"recall scene with a tag", [&] { return cluster(0x0005, scene(5, 0x09)); }, 0,
         {{0x0F51, cat({{0x09}, HEAD, {0x00, 0x02, 0x21, 0x00, 0x0A}})}}},
        {"scene membership", [&] { return cluster(0x0005, scene(6)); }, 0, {{0x00A6, cat({HEAD, {0x00, 0x02}})}}},
        {"move to level with on/off to a group: 1 before the level",
         [&] { return cluster(0x0008, [](auto &p) { p.sMoveToLevel = {4, 0x80, 10, 0, 0}; }, group); }, 0,
         {{0x0081, cat({HEAD_GROUP, {0x01, 0x80, 0x00, 0x0A, 0x00, 0x00}})}}},
        {"move to level", [&] { return cluster(0x0008, [](auto &p) { p.sMoveToLevel = {0, 0x40, 0, 1, 1}; }); }, 0,
         {{0x0081, cat({HEAD, {0x00, 0x40, 0x00, 0x00, 0x01, 0x01}})}}},
        {"move", [&] { return cluster(0x0008, [](auto &p) { p.sLevelMove = {1, 1, 20}; }); }, 0,
         {{0x0080, cat({HEAD, {0x00, 0x01, 0x14}})}}},
        {"step with on/off", [&] { return cluster(0x0008, [](auto &p) { p.sLevelStep = {6, 0, 16, 3}; }); }, 0,
         {{0x0082, cat({HEAD, {0x01, 0x00, 0x10, 0x00, 0x03}})}}},
        {"stop", [&] { return cluster(0x0008, [](auto &p) { p.u32CmdId = 3; }); }, 0,
         {{0x0083, cat({HEAD, {0x00}})}}},
        {"stop with on/off", [&] { return cluster(0x0008, [](auto &p) { p.u32CmdId = 7; }); }, 0,
         {{0x0084, cat({HEAD, {0x01}})}}},
        {"level command 8 unsupported", [&] { return cluster(0x0008, [](auto &p) { p.u32CmdId = 8; }); }, -1, {}},
        {"move to level retransmitted",
         [&] { return cluster(0x0008, [](auto &p) { p.sMoveToLevel = {0, 0x40, 0, 0, 0}; }, retrans); }, 0,
         {{0x0F27, cat({{0x55}, HEAD, {0x00, 0x40, 0x00, 0x00, 0x00, 0x00}})}}},
    });
}

TEST_F(NxpCmd, ColourOtaAndPrivateCluster)
{
    static const uint8_t priv[] = {0x01, 0x02, 0x03};
    Bytes image(69);
    // Gives each of the 69 bytes its own value, 0x20 up to 0x64, so a shifted, repeated or
    // shortened copy shows up in the comparison.
    for (size_t i = 0; i < image.size(); i++) image[i] = (uint8_t)(0x20 + i);
    // The colour cases check field order and 16-bit byte order: a temperature of 370 appears as 01
    // 72 and a limit of 153 as 00 99. Leading command numbers such as 0x0A or 0x4B select the
    // message type and do not appear in the payload.
    run({
        {"move to hue", [&] { return cluster(0x0300, [](auto &p) { p.sMoveToHue = {0x00, 0x80, 0, 10}; }); }, 0,
         {{0x00B0, cat({HEAD, {0x80, 0x00, 0x00, 0x0A}})}}},
        {"move to colour", [&] { return cluster(0x0300, [](auto &p) { p.sMoveToColor = {0x07, 0x1111, 0x2222, 5, 0, 0}; }); },
         0, {{0x00B7, cat({HEAD, {0x11, 0x11, 0x22, 0x22, 0x00, 0x05, 0x00, 0x00}})}}},
        {"move to colour retransmitted",
         [&] { return cluster(0x0300, [](auto &p) { p.sMoveToColor = {0x07, 0x1111, 0x2222, 5, 0, 0}; }, retrans); },
         0, {{0x0F14, cat({{0x55}, HEAD, {0x11, 0x11, 0x22, 0x22, 0x00, 0x05, 0x00, 0x00}})}}},
        {"move to colour temperature",
         [&] { return cluster(0x0300, [](auto &p) { p.sMoveToColorTemp = {0x0A, 370, 10, 1, 1}; }); }, 0,
         {{0x00C0, cat({HEAD, {0x01, 0x72, 0x00, 0x0A, 0x01, 0x01}})}}},
        {"move colour temperature",
         [&] { return cluster(0x0300, [](auto &p) { p.sMoveColorTemp = {0x4B, 1, 50, 153, 370}; }); }, 0,
         {{0x00C1, cat({HEAD, {0x01, 0x00, 0x32, 0x00, 0x99, 0x01, 0x72}})}}},
        {"step colour temperature",
         [&] { return cluster(0x0300, [](auto &p) { p.sStepColorTemp = {0x4C, 3, 20, 10, 153, 370}; }); }, 0,
         {{0x00C2, cat({HEAD, {0x03, 0x00, 0x14, 0x00, 0x0A, 0x00, 0x99, 0x01, 0x72}})}}},
        {"colour command 1 unsupported", [&] { return cluster(0x0300, [](auto &p) { p.u32CmdId = 1; }); }, -1, {}},
        {"query next image answer, no image: 7 bytes",
         [&] { return cluster(0x0019, [](auto &p) { p.sOtaQueryNextImageRsp = {2, 0x31, 0x98, 0, 0, 0, 0}; }); }, 0,
         {{0x9F86, {0x02, 0x12, 0x34, 0x01, 0x01, 0x31, 0x98}}}},
        {"query next image answer",
         [&] {
             return cluster(0x0019, [](auto &p) {
                 // With status 0 the answer goes on with manufacturer, image type, version and
                 // size, 7 + 2 + 2 + 4 + 4 = 19 bytes. With status 0x98 in the case before, it
                 // stops after the status. Both use address mode 2 although the header does not
                 // set the acknowledgement flag.
                 p.sOtaQueryNextImageRsp = {2, 0x31, 0x00, 0x115F, 0x0102, 0x00000020, 0x00012345};
             });
         },
         0,
         {{0x9F86, {0x02, 0x12, 0x34, 0x01, 0x01, 0x31, 0x00, 0x11, 0x5F, 0x01, 0x02, 0x00, 0x00, 0x00, 0x20, 0x00,
                    0x01, 0x23, 0x45}}}},
        {"image notify without an image header sends nothing",
         [&] { return cluster(0x0019, [](auto &p) { p.sOtaImageNotify = {0, 0, 0x20, 0x0102, 0x115F, 48}; }); }, -1,
         {}},
        {"image notify: image load, then notify",
         [&] {
             // The header is made available for this one send and cleared again before returning.
             // Two messages must follow in order: the image header is loaded into the coordinator
             // with 0x0500, and only then does 0x0505 notify the device. The 48 passed in arrives
             // as 72, so that last field is converted and not copied.
             g_imageHeader = image;
             int r = cluster(0x0019, [](auto &p) { p.sOtaImageNotify = {0, 0, 0x20, 0x0102, 0x115F, 48}; });
             g_imageHeader.clear();
             return r;
         },
         0,
         {{0x0500, cat({{0x02, 0x00, 0x00}, image})},
          {0x0505, {0x02, 0x12, 0x34, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x20, 0x01, 0x02, 0x11, 0x5F, 72}}}},
        {"other OTA commands send nothing", [&] { return cluster(0x0019, [](auto &p) { p.u32CmdId = 5; }); }, 0, {}},
        {"private cluster",
         [&] {
             // After the head come the manufacturer code, the second field (0x02) and the three
             // data bytes. Neither the leading 1 nor the data length is sent.
             return cluster(0xFCC0, [](auto &p) { p.sPrivate = {1, 0x02, 3, priv}; },
                            [](auto &h) { h.u16ManufacturerCode = 0x115F; });
         },
         0, {{0x6FE1, cat({HEAD, {0x11, 0x5F, 0x02, 0x01, 0x02, 0x03}})}}},
        {"private cluster retransmitted: old sequence after the target address",
         [&] {
             return cluster(0xFCC0, [](auto &p) { p.sPrivate = {1, 0x02, 3, priv}; },
                            [](auto &h) {
                                h.u16ManufacturerCode = 0x115F;
                                // The two flags act independently: the acknowledgement flag gives
                                // address mode 2 and the retransmission flag changes the type from
                                // 0x6FE1 to 0x6FE3. The old sequence 0x66 then sits between the
                                // short address and the endpoints.
                                h.u8Flags = ZCL_HDR_FLAG_RETRANS | ZCL_HDR_FLAG_APS_ACK;
                                h.u8Seq = 0x66;
                            });
         },
         0, {{0x6FE3, {0x02, 0x12, 0x34, 0x66, 0x01, 0x01, 0x11, 0x5F, 0x02, 0x01, 0x02, 0x03}}}},
    });
}

// Requests sent to a device start with its short address, high byte first. Bind is different: it
// starts with the source IEEE address, and the short target 0x1234 does not appear in it.
TEST_F(NxpCmd, ZdoRequests)
{
    run({
        {"network address request",
         [&] { return zdo(0x0000, [](auto &c) { c.uPayload.sAddrReq.u64IeeeAddr = 0x0011223344556677ULL; }); }, 0,
         {{0x0040, {0x12, 0x34, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00, 0x00}}}},
        {"IEEE address request", [&] { return zdo(0x0001, [](auto &c) { c.uPayload.sAddrReq.u16ShortAddr = 0x5678; }); },
         0, {{0x0041, {0x12, 0x34, 0x56, 0x78, 0x00, 0x00}}}},
        {"node descriptor request", [&] { return zdo(0x0002, nullptr); }, 0, {{0x0042, {0x12, 0x34}}}},
        {"simple descriptor request", [&] { return zdo(0x0004, [](auto &c) { c.uPayload.sSimpleDescReq.u8Endpoint = 2; }); },
         0, {{0x0043, {0x12, 0x34, 0x02}}}},
        {"active endpoints request", [&] { return zdo(0x0005, nullptr); }, 0, {{0x0045, {0x12, 0x34}}}},
        {"bind to the gateway's IEEE address: 21 bytes",
         [&] {
             return zdo(0x0021, [](auto &c) {
                 // The destination's address mode decides the length. An IEEE destination adds
                 // eight address bytes and an endpoint, 8 + 1 + 2 + 1 + 8 + 1 = 21. A group adds
                 // only its two-byte number and no endpoint, which gives 14.
                 c.uPayload.sBind = {0x0102030405060708ULL, 1, 0x0006, {ZCL_ADDR_MODE_IEEE, 0x1112131415161718ULL}, 1};
             });
         },
         0,
         {{0x0030, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x01, 0x00, 0x06, 0x03, 0x11, 0x12, 0x13, 0x14,
                    0x15, 0x16, 0x17, 0x18, 0x01}}}},
        {"bind to a group: 14 bytes",
         [&] {
             return zdo(0x0021, [](auto &c) {
                 c.uPayload.sBind = {0x0102030405060708ULL, 1, 0x0006, {ZCL_ADDR_MODE_GROUP, 0x0100}, 0};
             });
         },
         0,
         {{0x0030, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x01, 0x00, 0x06, 0x01, 0x01, 0x00}}}},
        {"leave request",
         [&] { return zdo(0x0034, [](auto &c) { c.uPayload.sLeave = {1, 0, 0x0011223344556677ULL}; }); }, 0,
         {{0x0047, {0x12, 0x34, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00, 0x01}}}},
        {"unknown ZDO request sends nothing", [&] { return zdo(0x0031, nullptr); }, 0, {}},
        {"leave request for an unknown IEEE address is not sent to the coordinator",
         [&] {
             return zdo(0x0034, [](auto &c) {
                 // Replaces the default short target with an IEEE address that has no known short
                 // address. Putting the same address in the leave payload does not help: the
                 // target has to be resolved first, so the call fails with nothing queued.
                 c.psAddress->sAddress = {ZCL_ADDR_MODE_IEEE, 0x1122334455667788ULL};
                 c.uPayload.sLeave = {1, 0, 0x1122334455667788ULL};
             });
         },
         -1, {}},
        {"coordinator commands need no known target",
         [&] {
             // Uses the same unresolvable address as the leave case above, but this command is for
             // the coordinator itself. It must succeed, so target lookup may not be applied to all
             // commands alike.
             return zdo(0xFF05, [](auto &c) { c.psAddress->sAddress = {ZCL_ADDR_MODE_IEEE, 0x1122334455667788ULL}; });
         },
         0, {{0x001A, {}}}},
    });
}

// The mode decides which key message goes ahead of the permit-join request. Modes 1 to 3 queue the
// key first and the request second; mode 4 queues only key material, and an unknown mode queues
// nothing and fails.
TEST_F(NxpCmd, PermitJoinKeyModes)
{
    // Serves two purposes: mode 2 sends all 18 bytes as the install code, and mode 4 uses the
    // first 16 as a link key. The length argument of permit() chooses how much is used.
    static const uint8_t code[] = {0x83, 0xFE, 0xD3, 0x40, 0x7A, 0x93, 0x97, 0x23,
                                   0xA5, 0xC6, 0x39, 0xB2, 0x69, 0x16, 0xD5, 0x05, 0xC3, 0xB5};
    // The default length 0 suits modes 1 and 3, whose key bytes do not come from the code array.
    // Mode 4 needs a full 16 bytes; a length of 8 is refused.
    auto permit = [](uint32_t mode, uint8_t len = 0) {
        return [mode, len](ZDO_tsZdoCmd &c) {
            c.psAddress->sAddress = {ZCL_ADDR_MODE_SHORT, 0xFFFC};
            c.uPayload.sPermitJoin = {mode, 180, 1, len, code, 0x00124B0001020304ULL, 0x4321, 0x0000};
        };
    };
    // The request that follows the key: broadcast address 0xFFFC, the duration of 180 seconds as
    // B4, and a zero byte.
    const Bytes pj = {0xFF, 0xFC, 0xB4, 0x00};
    const Bytes defaultKey = {'Z', 'i', 'g', 'B', 'e', 'e', 'A', 'l', 'l', 'i', 'a', 'n', 'c', 'e', '0', '9'};
    // A key message starts with a key kind, its length and a zero byte, so the install code begins
    // 00 12 00, where 0x12 is 18. Mode 4 has no such prefix and puts the device's IEEE address in
    // front of the key.
    run({
        {"mode 1: default trust-centre link key", [&] { return zdo(0x0036, permit(1)); }, 0,
         {{0x0022, cat({{0x01, 0x10, 0x00}, defaultKey})}, {0x0049, pj}}},
        {"mode 2: install code", [&] { return zdo(0x0036, permit(2, 18)); }, 0,
         {{0x0022, cat({{0x00, 0x12, 0x00}, Bytes(code, code + 18)})}, {0x0049, pj}}},
        {"mode 3: sixteen 0xFF", [&] { return zdo(0x0036, permit(3)); }, 0,
         {{0x0022, cat({{0x05, 0x10, 0x00}, Bytes(16, 0xFF)})}, {0x0049, pj}}},
        {"mode 4: link key material only", [&] { return zdo(0x0036, permit(4, 16)); }, 0,
         {{0x9FF0, cat({{0x00, 0x12, 0x4B, 0x00, 0x01, 0x02, 0x03, 0x04}, Bytes(code, code + 16)})}}},
        {"mode 4 with a short key", [&] { return zdo(0x0036, permit(4, 8)); }, -1, {}},
        {"other modes", [&] { return zdo(0x0036, permit(7)); }, -1, {}},
    });
}

// Commands from 0xFF00 up are for the coordinator, and many carry no payload at all. An unknown
// number returns success with an empty queue, whereas a known command with an unsupported
// argument, such as light kind 3 or power amplifier value 3, returns an error.
TEST_F(NxpCmd, VendorCoordinatorCommands)
{
    static const uint8_t code[] = {0xAA, 0xBB, 0xCC, 0xDD};
    run({
        {"create network", [&] { return zdo(0xFF00, nullptr); }, 0, {{0x0024, {}}}},
        {"erase coordinator data", [&] { return zdo(0xFF02, nullptr); }, 0, {{0x0012, {}}}},
        {"change channel", [&] { return zdo(0xFF04, [](auto &c) { c.uPayload.sChannel.u8Channel = 20; }); }, 0,
         {{0x9F03, {0x14}}}},
        {"network information", [&] { return zdo(0xFF05, nullptr); }, 0, {{0x001A, {}}}},
        {"coordinator upgrade without an upgrader", [&] { return zdo(0xFF07, nullptr); }, -1, {}},
        {"factory permit join with install code",
         [&] {
             return zdo(0xFF08, [](auto &c) {
                 c.psAddress->sAddress = {ZCL_ADDR_MODE_SHORT, 0x0000};
                 // Kind 6 queues the install code first, with its length of 4, and then the 0x9F01
                 // request. The 60 passed in appears as F0 in that request, and C8 is passed
                 // through unchanged.
                 c.uPayload.sFactoryPermitJoin = {6, 60, 0xC8, 1, 4, code, 0};
             });
         },
         0, {{0x0022, {0x00, 0x04, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}}, {0x9F01, {0x00, 0x00, 0xF0, 0x00, 0xC8}}}},
        {"factory permit join plain",
         [&] {
             return zdo(0xFF08, [](auto &c) {
                 c.psAddress->sAddress = {ZCL_ADDR_MODE_SHORT, 0x0000};
                 // The same code and length are supplied, but kind 5 does not use them: only the
                 // 0x9F01 request is queued. The key message thus depends on the kind and not on
                 // whether a code is present.
                 c.uPayload.sFactoryPermitJoin = {5, 60, 0x50, 1, 4, code, 0};
             });
         },
         0, {{0x9F01, {0x00, 0x00, 0xF0, 0x00, 0x50}}}},
        {"RF test goes straight to the line, not through the queue",
         [&] {
             int r = zdo(0xFF09, [](auto &c) { c.uPayload.sChannel.u8Channel = 15; });
             // The queue is expected to stay empty, so the recorded channel is the evidence that
             // the command took effect. It is checked here because queued() resets the module
             // right after this function returns.
             EXPECT_EQ(ZNXP_u8GetRfTestChannel(), 15);
             return r;
         },
         0,
         {}},
        {"light level report configuration",
         [&] { return zdo(0xFF0A, [](auto &c) { c.uPayload.sIllCfg = {0x003C, 0x0102}; }); }, 0,
         {{0x7FF0, {0x00, 0x3C, 0x01, 0x02}}}},
        {"coordinator time", [&] { return zdo(0xFF0C, [](auto &c) { c.uPayload.sTime.u32Time = 0x61000001; }); }, 0,
         {{0x9F06, {0x61, 0x00, 0x00, 0x01}}}},
        {"coordinator light kind 1: 7 bytes",
         [&] { return zdo(0xFF0D, [](auto &c) { c.uPayload.sLight = {1, 2, {0x0102, 0x0304, 0x0506}}; }); }, 0,
         {{0x7EC1, {0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}}},
        {"coordinator light kind 2: 17 bytes",
         [&] { return zdo(0xFF0D, [](auto &c) { c.uPayload.sLight = {2, 3, {1, 2, 3, 4, 5, 6, 7, 8}}; }); }, 0,
         {{0x7EC0, {0x03, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}}}},
        {"coordinator light other kinds", [&] { return zdo(0xFF0D, [](auto &c) { c.uPayload.sLight.u8Kind = 3; }); },
         -1, {}},
        {"coordinator query", [&] { return zdo(0xFF0F, nullptr); }, 0, {{0x9F0A, {}}}},
        {"manufacturer code after factory-new restart",
         [&] {
             // Clears the flags first, so that bit 0 being set afterwards can only come from the
             // call. The message queued is 0x0012, the same one that erases the coordinator data,
             // and the flag is what tells the two commands apart.
             ZNXP_vSetFlags(0);
             int r = zdo(0xFF10, nullptr);
             EXPECT_EQ(ZNXP_u8GetFlags() & 1, 1);
             return r;
         },
         0, {{0x0012, {}}}},
        {"power amplifier set", [&] { return zdo(0xFF12, [](auto &c) { c.uPayload.sPaStatus = {1, 1}; }); }, 0,
         {{0x9FE0, {0x01}}}},
        {"power amplifier query", [&] { return zdo(0xFF12, [](auto &c) { c.uPayload.sPaStatus = {0, 2}; }); }, 0,
         {{0x9FE2, {}}}},
        {"power amplifier other", [&] { return zdo(0xFF12, [](auto &c) { c.uPayload.sPaStatus = {0, 3}; }); }, -1, {}},
        {"voltage", [&] { return zdo(0xFF13, nullptr); }, 0, {{0x7FF4, {}}}},
        {"scan channel", [&] { return zdo(0xFF14, nullptr); }, 0, {{0x9F04, {}}}},
        {"vendor request to a device",
         [&] { return zdo(0xFF15, [](auto &c) { c.uPayload.sLqiQuery = {3, 0x1234}; }); }, 0,
         {{0x9F0C, {0x12, 0x34, 0x03}}}},
        {"network restore: 41 bytes",
         [&] {
             return zdo(0xFF19, [](auto &c) {
                 // The message order differs from the order of assignment here: the frame counter
                 // goes between the MAC and the extended PAN ID. The total is 1 + 2 + 8 + 4 + 8 +
                 // 16 + 1 + 1 = 41 bytes, and the distinct values make swapped fields visible.
                 auto &r = c.uPayload.sNwkRestore;
                 r.u8Channel = 15;
                 r.u16PanId = 0x1A62;
                 r.u64Mac = 0x0102030405060708ULL;
                 r.u64ExtPanId = 0x1112131415161718ULL;
                 r.u32FrameCounter = 0x21222324;
                 for (int i = 0; i < 16; i++) r.au8NetworkKey[i] = (uint8_t)(0x30 + i);
                 r.u8KeySeq = 0;
                 r.u8KeyType = 1;
             });
         },
         0,
         {{0x0C12, {15,   0x1A, 0x62, 1,    2,    3,    4,    5,    6,    7,    8,    0x21, 0x22, 0x23,
                    0x24, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x30, 0x31, 0x32, 0x33, 0x34,
                    0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0,    1}}}},
        {"unknown vendor command", [&] { return zdo(0xFF18, nullptr); }, 0, {}},
    });
}

// Checks the type mapping directly, including forms that no send case above covers, such as 0x0080
// to 0x0F26. A type without a retransmission form, here 0x00B0 and 0x0070, must come back
// unchanged and not as an error.
TEST_F(NxpCmd, RetransmissionFormsTable)
{
    struct { uint16_t base, form; } forms[] = {{0x0092, 0x0F07}, {0x00B7, 0x0F14}, {0x0080, 0x0F26}, {0x0081, 0x0F27},
                                               {0x0082, 0x0F28}, {0x0083, 0x0F29}, {0x0084, 0x0F2A}, {0x0100, 0x0FE0},
                                               {0x0110, 0x0FE1}, {0x0120, 0x0FE2}, {0x6FE1, 0x6FE3}, {0x00B0, 0x00B0},
                                               {0x0070, 0x0070}};
    for (auto f : forms) EXPECT_EQ(ZNXP_iRetransMsgType(f.base), f.form) << std::hex << f.base;
}

}  // namespace

}  // namespace nxp_cmd_test
