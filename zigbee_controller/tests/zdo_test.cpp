// ZDO layer: the rate-limited query for unknown short addresses, address responses repairing the
// registry and the deleted-device list, bind responses matched to their request, announces, and
// the NXP ZDO indications with counts beyond their frame.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "last_of.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "storage.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zdev_fixture.h"
#include "devices/device_zdo.h"
#include "zdo/zdo.h"
#include "zlog.h"
#include "ztimer.h"

namespace zdo_test {

using Bytes = std::vector<uint8_t>;

namespace {

// Drives the ZDO layer from both ends: hand-made frames go in through ZNXP_iDataParse, and the
// effects are read from the port callbacks' records (g_join, g_announced), the outgoing message
// queue, the registry and the entry lists. SetUp installs the recording port and the fake clock,
// so time moves when a test adds to g_now. The clock is not set back between tests, which is why
// the query times are cleared for each one.
uint64_t g_now = 5000000;
uint64_t fake_clock(void) { return g_now; }

std::vector<ZDO_tsZdoCmd> g_join;
std::vector<uint16_t> g_announced;
// Stores a copy of the command, so that a test can look at it after the parse call has returned.
void join_rsp(const ZDO_tsZdoCmd *c) { g_join.push_back(*c); }
void join_announce(uint16_t s, uint64_t, uint8_t, uint8_t) { g_announced.push_back(s); }

struct Msg {
    uint16_t type;
    Bytes payload;
    // Lets a whole queue be compared in one EXPECT_EQ: number and order of messages, type, and
    // payload bytes.
    bool operator==(const Msg &o) const { return type == o.type && payload == o.payload; }
};

class Zdo : public ZdevTest {
protected:
    int devnull = -1;
    void SetUp() override
    {
        ZdevTest::SetUp();
        log_output_level_set(0);
        devnull = open("/dev/null", O_WRONLY);
        // The link gets /dev/null as its descriptor, so the tests need no serial device.
        ZNXP_vResetForTest(devnull);
        ZNXP_vSetPort(nullptr);
        ZCL_vSetPort(nullptr);
        ZDO_tsPort port = {};
        port.pfnJoinResponse = join_rsp;
        port.pfnJoinAnnounce = join_announce;
        ZDO_vSetPort(&port);
        // An address queried by an earlier test could still be inside its window, and its query
        // would then be held back.
        ZDO_vQueryTimesClear();
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5169;
        ZTIMER_vSetClock(fake_clock);
        ZWLH_vPacketRecordClear();
        g_join.clear();
        g_announced.clear();
    }
    void TearDown() override
    {
        ZWLH_vPacketRecordClear();
        // The link gives up the descriptor before it is closed below, so it is not left with a
        // number that a later open may reuse.
        ZNXP_vResetForTest(-1);
        ZDO_vSetPort(nullptr);
        ZTIMER_vSetClock(nullptr);
        close(devnull);
        ZdevTest::TearDown();
    }
    // Reading empties the queue: the messages are copied out, then the link is reset. A second
    // call therefore shows just what was queued since the first, and the tests rely on that to
    // check one step at a time.
    std::vector<Msg> sent()
    {
        std::vector<Msg> out;
        for (const ZNXP_tsUartMessageBuf *p = ZNXP_psGetQueueHead(); p; p = p->psNext) {
            out.push_back({p->u16MsgType, Bytes(p->pu8Payload, p->pu8Payload + p->u16Len)});
        }
        ZNXP_vResetForTest(devnull);
        return out;
    }
    // Passes the true frame length, so a count byte inside the frame can be made to claim more
    // than is there.
    int parse(uint16_t type, const Bytes &b) { return ZNXP_iDataParse(type, b.data(), (uint16_t)b.size()); }
};

// The same question sent twice, first to the coordinator (0x0000) and then to the broadcast
// address 0xFFFF. Both ask about 0x4444, high byte first. The comparison includes this order.
const std::vector<Msg> kQueries4444 = {
    {ZNXP_MSG_IEEE_ADDR_REQ, {0x00, 0x00, 0x44, 0x44, 0, 0}},
    {ZNXP_MSG_IEEE_ADDR_REQ, {0xFF, 0xFF, 0x44, 0x44, 0, 0}},
};

TEST_F(Zdo, UnknownShortAddressIsQueriedOncePerWindow)
{
    EXPECT_EQ(ZDO_vNwkAddrQueryHandle(0x4444), 1);
    EXPECT_EQ(sent(), kQueries4444);
    for (int i = 0; i < 10; i++) {
        // Ten steps of 2900 ms make 29000 ms, one second short of the 30 s window, so none of the
        // ten calls may send.
        g_now += 2900;
        EXPECT_EQ(ZDO_vNwkAddrQueryHandle(0x4444), 1);  // still unknown: the frame is not handled
    }
    EXPECT_TRUE(sent().empty()) << "a chatty unknown device causes no broadcast storm";
    EXPECT_EQ(ZDO_vNwkAddrQueryHandle(0x5555), 1);  // another address has its own window
    EXPECT_EQ(sent().size(), 2u);
    // 29000 + 1000 = 30000 ms: the window is over at exactly 30 s, not just after it.
    g_now += 1000;  // 30 s after the first query
    EXPECT_EQ(ZDO_vNwkAddrQueryHandle(0x4444), 1);
    EXPECT_EQ(sent(), kQueries4444);
}

TEST_F(Zdo, KnownAndDeletedDevicesAreNotQueried)
{
    ASSERT_EQ(join(0x00158d0000000001ull, 0x1111, "velk.kind"), 0);
    EXPECT_EQ(ZDO_vNwkAddrQueryHandle(0x1111), 0);
    cJSON *del = cJSON_Parse("{\"mac\":\"0x99\",\"shortId\":\"0x2222\"}");
    storage_entry_list_add(ZDEV_LIST_DEL_DEVICES, del);
    // The test frees its own object as soon as it has been added; the list is still queried
    // afterwards.
    cJSON_Delete(del);
    // 0x2222 is not in the registry, so the deleted-device entry alone is enough to hold the query
    // back and return 0.
    EXPECT_EQ(ZDO_vNwkAddrQueryHandle(0x2222), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Zdo, ChildTableEntryRepairsTheShortAddressAndStillQueries)
{
    const uint64_t mac = 0x00158d0000000002ull;
    ASSERT_EQ(join(mac, 0x1111, "velk.kind"), 0);
    // The MAC is written without its leading zeros here, and this form has to match the registry's
    // 0x00158d0000000002.
    cJSON *child = cJSON_Parse("{\"mac\":\"0x158d0000000002\",\"shortId\":\"0x3333\"}");
    storage_entry_list_add("childTables", child);
    cJSON_Delete(child);
    // The result is still 1 and both queries still go out, although this very call moves the
    // device from 0x1111 to 0x3333.
    EXPECT_EQ(ZDO_vNwkAddrQueryHandle(0x3333), 1);
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceFindByMac(mac))->u16ShortId, 0x3333);
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(Zdo, AddressResponseUpdatesRegistryAndDeletedList)
{
    const uint64_t mac = 0x00158d0000000003ull;
    ASSERT_EQ(join(mac, 0x1111, "velk.kind"), 0);
    // 0x8041: sequence, status, IEEE, short
    parse(ZNXP_MSG_IEEE_ADDR_RSP, {1, 0, 0x00, 0x15, 0x8d, 0, 0, 0, 0, 3, 0x77, 0x77});
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceFindByMac(mac))->u16ShortId, 0x7777);
    // The new address must reach the device file as well, or a restart would bring 0x1111 back.
    EXPECT_NE(read("device.info").find("\"shortId\":\"0x7777\""), std::string::npos) << read("device.info");
    cJSON *del = cJSON_Parse("{\"mac\":\"0xabc\",\"shortId\":\"0x0001\"}");
    storage_entry_list_add(ZDEV_LIST_DEL_DEVICES, del);
    cJSON_Delete(del);
    // The last four bytes are the end of MAC 0xabc and the short address 0x1234. No device with
    // this MAC was joined, so the deleted-device entry is what has to change.
    parse(ZNXP_MSG_NWK_ADDR_RSP, {2, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, 0x12, 0x34});
    cJSON *e = storage_entry_list_query_string(ZDEV_LIST_DEL_DEVICES, "mac", "0xabc");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(e, "shortId")), "0x1234");
    // A coordinator or broadcast short address never goes into the list.
    for (uint16_t u16Short : {0x0000, 0xFFFC, 0xFFFD, 0xFFFF}) {
        // The short address goes in high byte first: 0xFFFC becomes 0xFF, 0xFC. The entry must
        // keep 0x1234 from the response before the loop.
        parse(ZNXP_MSG_NWK_ADDR_RSP, {3, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, (uint8_t)(u16Short >> 8), (uint8_t)u16Short});
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(e, "shortId")), "0x1234") << u16Short;
    }
    // An IEEE address response with a failure status is only logged.
    parse(ZNXP_MSG_IEEE_ADDR_RSP, {4, 0x81, 0x00, 0x15, 0x8d, 0, 0, 0, 0, 3, 0x66, 0x66});
    // Status 0x81 came with address 0x6666; the earlier 0x7777 must remain.
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceFindByMac(mac))->u16ShortId, 0x7777);
}

TEST_F(Zdo, BindResponseTakesItsRequestOrIsDropped)
{
    ZCL_tsAddress dev = {ZCL_ADDR_MODE_SHORT, 0x1234};
    ZCL_tsAddress gw = {ZCL_ADDR_MODE_IEEE, 0x00158D0001020304ull};
    // Leaves a packet record behind, which the response is matched against later.
    ZDO_vBindRequest(dev, 0x1111, 2, 0x0006, gw, 1);
    ASSERT_EQ(ZWLH_u32GetPacketCount(), 1u);
    // Gives the record its sequence number by hand, 0x21, for the bind request to 0x1234.
    ZWLH_iInsertZdoCmdSeq(0x1234, ZDO_BIND_REQ, 0x21);
    // Status and address fit and just the sequence number differs. The record must survive this,
    // since the next response still needs it.
    parse(ZNXP_MSG_BIND_RSP, {0x22, 0, 0x12, 0x34});  // another sequence number: no record
    EXPECT_TRUE(g_join.empty());
    parse(ZNXP_MSG_BIND_RSP, {0x21, 0, 0x12, 0x34});
    ASSERT_EQ(g_join.size(), 1u);
    // The response frame holds a sequence number, a status and a short address. Endpoints 2 and 1
    // and cluster 0x0006 can therefore come from the recorded request alone.
    EXPECT_EQ(g_join[0].uPayload.sBindRsp.u8SrcEndpoint, 2);
    EXPECT_EQ(g_join[0].uPayload.sBindRsp.u8DstEndpoint, 1);
    EXPECT_EQ(g_join[0].uPayload.sBindRsp.u16ClusterId, 0x0006);
    EXPECT_EQ(ZWLH_u32GetPacketCount(), 0u) << "an answered ZDO record goes";
}

// Each count byte is held against the bytes that really follow. 255 input clusters would need 510
// bytes where 2 are left, 3 output clusters need 6 where 2 are left, and 3 endpoints are claimed
// where 2 are listed. Such a frame must not reach the join callback, even in part.
TEST_F(Zdo, DescriptorResponsesWithCountsBeyondTheFrameAreDropped)
{
    struct {
        const char *name;
        uint16_t type;
        Bytes frame;
        // True if the frame must lead to exactly one join callback, false if to none.
        bool handled;
    } cases[] = {
        {"simple descriptor, no clusters", ZNXP_MSG_SIMPLE_DESC_RSP,
         {1, 0, 0x12, 0x34, 8, 1, 0x01, 0x04, 0x00, 0x51, 1, 0, 0}, true},
        {"simple descriptor, two in one out", ZNXP_MSG_SIMPLE_DESC_RSP,
         {1, 0, 0x12, 0x34, 14, 1, 0x01, 0x04, 0x00, 0x51, 1, 2, 0, 0, 0, 6, 1, 0, 0x19}, true},
        {"simple descriptor, 255 input clusters claimed", ZNXP_MSG_SIMPLE_DESC_RSP,
         {1, 0, 0x12, 0x34, 8, 1, 0x01, 0x04, 0x00, 0x51, 1, 255, 0, 0}, false},
        {"simple descriptor, output count beyond", ZNXP_MSG_SIMPLE_DESC_RSP,
         {1, 0, 0x12, 0x34, 8, 1, 0x01, 0x04, 0x00, 0x51, 1, 0, 3, 0, 1}, false},
        {"simple descriptor, failure status", ZNXP_MSG_SIMPLE_DESC_RSP,
         {1, 0x80, 0x12, 0x34, 8, 1, 0x01, 0x04, 0x00, 0x51, 1, 0, 0}, false},
        {"active endpoints", ZNXP_MSG_ACTIVE_EP_RSP, {1, 0, 0x12, 0x34, 2, 1, 2}, true},
        {"active endpoints, failure status", ZNXP_MSG_ACTIVE_EP_RSP, {1, 0x81, 0x12, 0x34, 2, 1, 2}, false},
        {"active endpoints, count beyond", ZNXP_MSG_ACTIVE_EP_RSP, {1, 0, 0x12, 0x34, 3, 1, 2}, false},
        {"node descriptor cut", ZNXP_MSG_NODE_DESC_RSP, {1, 0, 0x12, 0x34, 0x11, 0x5F}, false},
        {"node descriptor", ZNXP_MSG_NODE_DESC_RSP,
         {1, 0, 0x12, 0x34, 0x11, 0x5F, 0, 80, 0, 80, 0, 0, 0, 0x8E, 80, 0xFF, 0xFF}, true},
        {"node descriptor, failure status", ZNXP_MSG_NODE_DESC_RSP,
         {1, 0x80, 0x12, 0x34, 0x11, 0x5F, 0, 80, 0, 80, 0, 0, 0, 0x8E, 80, 0xFF, 0xFF}, false},
    };
    for (const auto &c : cases) {
        // Cleared per row, so the count below belongs to this frame alone.
        g_join.clear();
        parse(c.type, c.frame);
        EXPECT_EQ(g_join.size(), c.handled ? 1u : 0u) << c.name;
    }
    g_join.clear();
    // The table checks just whether a frame gets through; this one is sent again to check the
    // decoded values. Its length byte 14 covers endpoint 1, profile 2, device 2, version 1, input
    // count 1, two input clusters 4, output count 1 and one output cluster 2.
    parse(ZNXP_MSG_SIMPLE_DESC_RSP, {1, 0, 0x12, 0x34, 14, 1, 0x01, 0x04, 0x00, 0x51, 1, 2, 0, 0, 0, 6, 1, 0, 0x19});
    ASSERT_EQ(g_join.size(), 1u);
    // Refers into g_join, so it must not be used after the next parse: a further push_back may
    // move the elements.
    const auto &d = g_join[0].uPayload.sSimpleDescRsp;
    EXPECT_EQ(d.u16DeviceId, 0x0051);
    EXPECT_EQ(d.u8InClusterCount, 2);
    EXPECT_EQ(d.u8OutClusterCount, 1);
    parse(ZNXP_MSG_NODE_DESC_RSP, {1, 0, 0x12, 0x34, 0x11, 0x5F, 0, 80, 0, 80, 0, 0, 0, 0x8E, 80, 0xFF, 0xFF});
    EXPECT_EQ(g_join.back().uPayload.sNodeDescRsp.u16BitFields, 0xFB7B);
    // Taken from the bytes 0x11, 0x5F right after the short address, high byte first.
    EXPECT_EQ(g_join.back().uPayload.sNodeDescRsp.u16ManufacturerCode, 0x115F);
}

TEST_F(Zdo, AnnounceWithKeyFlagEntersTheJoin)
{
    // Short address 0x5678, eight bytes of IEEE address, the capability byte 0x8E, then the key
    // flag, here 1.
    parse(ZNXP_MSG_DEVICE_ANNOUNCE, {0x56, 0x78, 0, 0x15, 0x8d, 0, 0, 0, 0, 9, 0x8E, 1});
    EXPECT_EQ(g_announced, (std::vector<uint16_t>{0x5678}));
    parse(ZNXP_MSG_DEVICE_ANNOUNCE, {0x56, 0x78, 0, 0x15, 0x8d, 0, 0, 0, 0, 9, 0x8E, 0});
    // Still the one entry from before: without the key flag the announce is not handed to the join
    // callback.
    EXPECT_EQ(g_announced.size(), 1u);
    // Three bytes cannot hold the IEEE address, so the parser refuses the frame with -1.
    EXPECT_EQ(parse(ZNXP_MSG_DEVICE_ANNOUNCE, {0x56, 0x78, 0}), -1);
}

// The device announces 0x5678 while the registry and "delDevices" still hold 0x1111. Without a
// key flag, a device listed for a fast join has only its fast-join entry told the new address;
// any other device is a rejoin, which moves the registry's address and corrects "delDevices".
TEST_F(Zdo, AnnounceMovesTheShortAddressWhereTheDeviceIsKept)
{
    const uint64_t mac = 0x00158d0000000009ull;
    struct {
        const char *name;
        uint8_t keyFlag;
        bool listed;      // has a fast-join entry
        bool known;       // in the registry
        bool joins;       // handed to the join procedure
        // An int, so that -1 stays distinct from every 16-bit address.
        int registry;     // registry's short address after, -1 for no device
        uint16_t fast;    // fast-join entry's short address after (0: none recorded)
        const char *del;  // "delDevices" entry's shortId after
    } cases[] = {
        {"key flag, listed", 1, true, true, true, 0x1111, 0, "0x1111"},
        {"key flag, not listed", 1, false, true, true, 0x1111, 0, "0x1111"},
        {"no key flag, listed", 0, true, true, false, 0x1111, 0x5678, "0x1111"},
        {"no key flag, not listed", 0, false, true, false, 0x5678, 0, "0x5678"},
        {"no key flag, not listed, removed", 0, false, false, false, -1, 0, "0x5678"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZDEV_vDeviceListEmpty();
        storage_entry_list_reset();
        // Rows two and four expect no fast-join entry although the row before each has made one,
        // so it is removed by hand.
        ZDEV_iDevFastJoinInfoRemove(mac);
        g_announced.clear();
        if (c.known) {
            ASSERT_EQ(join(mac, 0x1111, "velk.kind"), 0);
        }
        if (c.listed) {
            ASSERT_EQ(ZDEV_iDevFastJoinInfoFlashSave(mac, "00112233445566778899aabbccddeeff"), 0);
        }
        // Added in every row, known device or not. In the last row it is the one place left that
        // holds the old address.
        cJSON *del = cJSON_Parse("{\"mac\":\"0x158d0000000009\",\"shortId\":\"0x1111\"}");
        storage_entry_list_add(ZDEV_LIST_DEL_DEVICES, del);
        cJSON_Delete(del);

        parse(ZNXP_MSG_DEVICE_ANNOUNCE, {0x56, 0x78, 0, 0x15, 0x8d, 0, 0, 0, 0, 9, 0x8E, c.keyFlag});

        EXPECT_EQ(g_announced, c.joins ? std::vector<uint16_t>{0x5678} : std::vector<uint16_t>{});
        const ZDEV_tsDevObject *dev = ZDEV_psDeviceFindByMac(mac);
        EXPECT_EQ(dev ? (int)dev->u16ShortId : -1, c.registry);
        // The row that expects -1 has no known device, so the address printed here is a real one,
        // such as 0x5678.
        if (c.known) {  // and the device file says so for the next start
            char stored[32];
            snprintf(stored, sizeof stored, "\"shortId\":\"0x%04x\"", c.registry);
            EXPECT_NE(read("device.info").find(stored), std::string::npos) << read("device.info");
        }
        EXPECT_EQ(ZDEV_iDevFastJoinInfoFind(mac), c.listed ? 1 : 0) << "no entry made or lost";
        EXPECT_EQ(ZDEV_psGetDevFastJoinInfoShortID(mac), c.fast);
        const cJSON *e = storage_entry_list_query_string(ZDEV_LIST_DEL_DEVICES, "mac", "0x158d0000000009");
        const cJSON *s = e ? cJSON_GetObjectItemCaseSensitive(e, "shortId") : nullptr;
        // A missing entry or a shortId that is no string shows up as "(none)" in the failure text.
        EXPECT_STREQ(cJSON_IsString(s) ? s->valuestring : "(none)", c.del);
    }
}

}  // namespace

}  // namespace zdo_test
