// Packet records and the ZCL core on a driven clock: sending through the records to the NXP link,
// sequence stamping, matching answers into attribute nodes, resends and retention, same-command
// replacement with held-back sends, group commands, the duplicate filters and the frame cache.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "last_of.h"
#include "link_fixture.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "tool/utility.h"
#include "zcl/packet_record.h"
#include "zcl/zcl.h"
#include "zcl/zcl_port.h"
#include "zdev_fixture.h"
#include "zlog.h"
#include "ztimer.h"

namespace packet_record_test {

using Bytes = std::vector<uint8_t>;

namespace {

uint64_t g_now = 1000000;
uint64_t fake_clock(void) { return g_now; }

std::vector<std::string> g_ignored;
void record_ignored(const ZCL_tsClusterCmd *psCmd)
{
    g_ignored.push_back(std::to_string(psCmd->psHeader->u32PacketId));
}
int g_silabsGeneral = 0;
int silabs_general(const ZCL_tsGeneralCmd *) { return ++g_silabsGeneral, 0; }

struct Msg {
    uint16_t type;
    Bytes payload;
};

class PacketRecord : public ZdevTest {
protected:
    int devnull = -1;
    static constexpr uint16_t kShort = 0x1234;

    void SetUp() override
    {
        ZdevTest::SetUp();
        log_output_level_set(3);
        devnull = open("/dev/null", O_WRONLY);
        ZNXP_vResetForTest(devnull);
        ZNXP_vSetPort(nullptr);
        ZCL_tsPort port = {};
        port.pfnReportIgnorePacket = record_ignored;
        port.pfnNwkAddrQuery = [](uint16_t) { return 0; };  // every short address counts as known
        ZCL_vSetPort(&port);
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5189;
        ZTIMER_vSetClock(fake_clock);
        ZWLH_vPacketRecordClear();
        g_ignored.clear();
        g_silabsGeneral = 0;
    }
    void TearDown() override
    {
        ZWLH_vPacketRecordClear();
        ZNXP_vResetForTest(-1);
        ZCL_vSetPort(nullptr);
        ZTIMER_vSetClock(nullptr);
        close(devnull);
        ZdevTest::TearDown();
    }

    static ZCL_tsAddress shortAddr(uint16_t s) { return {ZCL_ADDR_MODE_SHORT, s}; }

    // Messages waiting on the NXP link.
    std::vector<Msg> peek()
    {
        std::vector<Msg> out;
        for (const ZNXP_tsUartMessageBuf *p = ZNXP_psGetQueueHead(); p; p = p->psNext) {
            out.push_back({p->u16MsgType, Bytes(p->pu8Payload, p->pu8Payload + p->u16Len)});
        }
        return out;
    }
    // Messages queued on the NXP link since the last call (the queue is emptied).
    std::vector<Msg> sent()
    {
        std::vector<Msg> out = peek();
        ZNXP_vResetForTest(devnull);
        return out;
    }

    // The coordinator's status answer to the message at the head of the queue, with its ZCL
    // sequence number.
    void status(uint8_t seq)
    {
        const ZNXP_tsUartMessageBuf *p = ZNXP_psGetQueueHead();
        ASSERT_NE(p, nullptr);
        uint8_t pl[5] = {0, 0, (uint8_t)(p->u16MsgType >> 8), (uint8_t)p->u16MsgType, seq};
        ZNXP_iDataParse(ZNXP_MSG_STATUS, pl, sizeof(pl));
    }

    int records() { return (int)ZWLH_u32GetPacketCount(); }
    ZWLH_tsPacketRecord *first() { return ZWLH_psGetPacketListHead(); }

    void tick(uint64_t ms)
    {
        g_now += ms;
        ZWLH_vPacketRecordTask();
    }

    int readCmd(uint16_t cluster, uint16_t attr, uint8_t origin = 0, uint32_t packetId = 7)
    {
        ZCL_tsRequestInfo req = {};
        req.u8Origin = origin;
        req.u32PacketId = packetId;
        return ZclGeneralCmd_iReadAttributeCmd(shortAddr(kShort), cluster, attr, 1, 0, &req);
    }

    int write(const char *keyName, uint32_t packetId, uint8_t value, ZCL_tsAddress addr = shortAddr(kShort))
    {
        ZCL_tsRequestInfo req = {};
        req.u32PacketId = packetId;
        if (keyName) {
            UTLT_iNameHashGet(keyName, req.acCommandKey);
        }
        return ZclGeneralCmd_iWriteAttributeCmd(addr, 0x0006, 0x0000, 1, 0, 0x20, &value, 1, &req);
    }

    // 0x8100 read attribute response from the device, through the link's dispatch.
    void readRsp(uint8_t seq, uint16_t cluster, uint16_t attr, uint8_t status, uint8_t type, Bytes value,
                 uint16_t from = kShort)
    {
        Bytes pl = {seq, (uint8_t)(from >> 8), (uint8_t)from, 1, (uint8_t)(cluster >> 8), (uint8_t)cluster,
                    (uint8_t)(attr >> 8), (uint8_t)attr, status, type};
        pl.insert(pl.end(), value.begin(), value.end());
        ZNXP_iDataParse(ZNXP_MSG_READ_ATTR_RSP, pl.data(), (uint16_t)pl.size());
    }
};

TEST_F(PacketRecord, ReadIsRecordedStampedAndMatchedIntoTheAttributeNode)
{
    const uint64_t mac = 0x00158d0000000001ull;
    ASSERT_EQ(join(mac, kShort, "some.unknown.model"), 0);
    ASSERT_EQ(readCmd(0x0702, 0x0301, ZCL_ORIGIN_CLUSTER_INIT, 4242), 0);
    ASSERT_EQ(records(), 1);
    EXPECT_EQ(first()->i8ResendCnt, 3);  // recorded and sent now
    EXPECT_EQ(first()->u16ShortId, kShort);
    std::vector<Msg> out = peek();
    status(0x42);
    EXPECT_EQ(ZWLH_psRecordHeader(first())->u8Seq, 0x42);
    EXPECT_TRUE(ZWLH_psRecordHeader(first())->u8Flags & ZCL_HDR_FLAG_STAMPED);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, ZNXP_MSG_READ_ATTR);
    EXPECT_EQ(out[0].payload, (Bytes{7, 0x12, 0x34, 1, 1, 0x07, 0x02, 0, 0, 0, 0, 1, 0x03, 0x01}));

    // A 24-bit value arrives in its 4-byte field: the record matches, the cluster-init origin
    // creates the node and the value is stored widened into it.
    readRsp(0x42, 0x0702, 0x0301, 0, 0x22, {0x00, 0x12, 0x34, 0x56});
    EXPECT_EQ(first()->i8ResendCnt, 0);
    EXPECT_EQ(first()->u8ReportCnt, 1);
    ZCL_tsDevAttribute *a = ZDEV_psDevAttributeFind(ZDEV_psDeviceListFindByMac(mac)->psAttributeList, 0x0702, 0x0301, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->uValue.u32Value, 0x123456u);
    EXPECT_NE(read("158d0000000001.data").find("\"attribute\":\"0x0301\""), std::string::npos)
        << read("158d0000000001.data");

    // A node whose first value is its zero default reaches the file too.
    readCmd(0x0006, 0x0000, ZCL_ORIGIN_CLUSTER_INIT);
    status(0x44);
    readRsp(0x44, 0x0006, 0x0000, 0, 0x10, {0});
    EXPECT_NE(read("158d0000000001.data").find("\"cluster\":\"0x0006\""), std::string::npos)
        << read("158d0000000001.data");

    // The same answer again within the window is a repeat; no second node either.
    readRsp(0x42, 0x0702, 0x0301, 0, 0x22, {0x00, 0x99, 0x99, 0x99});
    EXPECT_EQ(a->uValue.u32Value, 0x123456u);
    int nodes = 0;
    for (ZCL_tsDevAttribute *p = ZDEV_psDeviceListFindByMac(mac)->psAttributeList; p; p = p->psNext) nodes++;
    EXPECT_EQ(nodes, 2);
    // A string answer to another read, and a short frame that is dropped.
    readCmd(0x0000, 0x0005, ZCL_ORIGIN_CLUSTER_INIT);
    status(0x43);
    readRsp(0x43, 0x0000, 0x0005, 0, 0x42, {3, 'a', 'b'});  // claims 3 bytes, holds 2
    readRsp(0x43, 0x0000, 0x0005, 0, 0x42, {3, 'a', 'b', 'c'});
    ZCL_tsDevAttribute *s = ZDEV_psDevAttributeFind(ZDEV_psDeviceListFindByMac(mac)->psAttributeList, 0x0000, 0x0005, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->uValue.sArray.u8Length, 4);
    EXPECT_EQ(memcmp(s->uValue.sArray.pu8Data, "\x03" "abc", 4), 0);
}

TEST_F(PacketRecord, UnansweredCommandIsResentThreeTimesThenKeptAndDeleted)
{
    readCmd(0x0006, 0x0000);
    status(0x10);
    sent();
    std::vector<uint16_t> types;
    for (int step = 0; step < 3; step++) {
        tick(3499);
        EXPECT_TRUE(sent().empty()) << "not due before 3500 ms, step " << step;
        tick(1);
        std::vector<Msg> out = sent();
        ASSERT_EQ(out.size(), 1u) << step;
        types.push_back(out[0].type);
        // The retransmission form carries the stamped sequence number after the address.
        ASSERT_GE(out[0].payload.size(), 4u) << step;
        EXPECT_EQ(out[0].payload[3], 0x10);
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{ZNXP_MSG_READ_ATTR_RETRANS, ZNXP_MSG_READ_ATTR_RETRANS,
                                            ZNXP_MSG_READ_ATTR_RETRANS}));
    EXPECT_EQ(first()->i8ResendCnt, 0);
    // Out of resends: six more due times of retention, then the record goes.
    for (int step = 0; step < 5; step++) {
        tick(3500);
        ASSERT_EQ(records(), 1) << step;
        EXPECT_EQ(first()->i8ResendCnt, -1 - step);
    }
    tick(3500);
    EXPECT_EQ(records(), 0);
    EXPECT_TRUE(sent().empty());
}

// A record freed when the count says none are held (one that never entered the list) leaves the
// count at 0: it must not wrap and make every later resend look like a busy list.
TEST_F(PacketRecord, FreeWithNoRecordCountedKeepsTheCountAtZero)
{
    ASSERT_EQ(records(), 0);
    ZWLH_vZclWirelessPacketFree((ZWLH_tsPacketRecord *)calloc(1, sizeof(ZWLH_tsPacketRecord)));
    EXPECT_EQ(records(), 0);
}

TEST_F(PacketRecord, AnswerDuringRetentionStillMatches)
{
    readCmd(0x0006, 0x0000, 0, 99);
    status(0x20);
    readRsp(0x20, 0x0006, 0x0000, 0, 0x10, {1});
    tick(3500);
    EXPECT_EQ(first()->i8ResendCnt, -1);
    tick(7000);  // 10 s after the first answer: purged from the report filter, still recorded
    readRsp(0x20, 0x0006, 0x0000, 0, 0x10, {1});
    EXPECT_EQ(first()->u8ReportCnt, 2);
    EXPECT_TRUE(sent().size() <= 1u);  // nothing resent
}

TEST_F(PacketRecord, SameCommandReplacesThePendingOneAndIsHeldBackWhenTheLinkIsBusy)
{
    // Five messages wait in the coordinator's queue.
    for (int i = 0; i < 5; i++) {
        ZNXP_iUartSend(ZNXP_MSG_GET_VERSION, 0, nullptr, 0);
    }
    EXPECT_EQ(write("100", 1, 1), 0);
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(first()->i8ResendCnt, 3);  // nothing replaced: sent now
    EXPECT_EQ(write("100", 2, 0), 0);
    ASSERT_EQ(records(), 1);
    EXPECT_EQ(ZWLH_psRecordHeader(first())->u32PacketId, 2u);
    EXPECT_EQ(first()->i8ResendCnt, 4);  // held back
    std::vector<Msg> out = sent();
    EXPECT_EQ(out.size(), 6u);  // the five and the first write only
    EXPECT_TRUE(g_ignored.empty());  // general commands tell nobody
    // The next task run sends it (fewer than 50 waiting) as a first transmission.
    tick(500);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, ZNXP_MSG_WRITE_ATTR);
    EXPECT_EQ(ostrel_test::LastOf(out[0].payload), 0);
    EXPECT_EQ(first()->i8ResendCnt, 3);
}

// A command to an address that no device has is not recorded (the caller sends it all the same).
TEST_F(PacketRecord, CommandToAnUnknownAddressIsNotRecorded)
{
    ZCL_tsZclHeader h = {};
    h.sAddress = {ZCL_ADDR_MODE_IEEE, 0x00158d00000000EEull};
    h.u16ClusterId = 0x0006;
    ZCL_tsGeneralCmd g = {};
    g.u8Kind = ZCL_GENERAL_READ_ATTR;
    g.psHeader = &h;
    EXPECT_EQ(ZWLH_iInsertZclGeneralCmd(&g), -1);
    ZCL_tsClusterCmd c = {};
    c.psHeader = &h;
    EXPECT_EQ(ZWLH_iInsertZclClusterCmd(&c), -1);
    ZDO_tsZdoAddr a = {0, 0, h.sAddress};
    ZDO_tsZdoCmd z = {};
    z.u16Code = 0x0002;
    z.psAddress = &a;
    EXPECT_EQ(ZWLH_iInsertZdoCmd(&z), -1);
    EXPECT_EQ(records(), 0);
}

// A replacement is held back when 5 or more messages wait on the link, and sent now below that.
TEST_F(PacketRecord, ReplacementIsHeldBackFromFiveWaitingMessages)
{
    for (int waiting : {4, 5}) {
        ZWLH_vPacketRecordClear();
        sent();
        write("100", 1, 1);
        while (ZNXP_iUartCommandBufCount() < waiting) {
            ZNXP_iUartSend(ZNXP_MSG_GET_VERSION, 0, nullptr, 0);
        }
        ASSERT_EQ(ZNXP_iUartCommandBufCount(), waiting);
        write("100", 2, 0);
        ASSERT_EQ(records(), 1);
        EXPECT_EQ(first()->i8ResendCnt, waiting >= 5 ? 4 : 3) << waiting << " waiting";
    }
}

// A held-back command waits while 50 messages wait on the link and goes at the first task run
// once 49 do.
TEST_F(PacketRecord, HeldBackCommandWaitsWhileFiftyMessagesWait)
{
    for (int i = 0; i < 5; i++) {
        ZNXP_iUartSend(ZNXP_MSG_GET_VERSION, 0, nullptr, 0);
    }
    write("100", 1, 1);
    write("100", 2, 0);
    ASSERT_EQ(records(), 1);
    ASSERT_EQ(first()->i8ResendCnt, 4);
    while (ZNXP_iUartCommandBufCount() < 50) {
        ZNXP_iUartSend(ZNXP_MSG_GET_VERSION, 0, nullptr, 0);
    }
    ASSERT_EQ(ZNXP_iUartCommandBufCount(), 50);
    tick(500);
    EXPECT_EQ(first()->i8ResendCnt, 4);
    EXPECT_EQ(ZNXP_iUartCommandBufCount(), 50);
    status(0x61);  // the head is answered: 49 wait
    ASSERT_EQ(ZNXP_iUartCommandBufCount(), 49);
    tick(500);
    EXPECT_EQ(first()->i8ResendCnt, 3);
    std::vector<Msg> out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().type, ZNXP_MSG_WRITE_ATTR);
}

TEST_F(PacketRecord, ReplacedClusterCommandIsReportedIgnored)
{
    ZCL_tsZclHeader h = {};
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = 1;
    h.u16ClusterId = 0x0006;
    h.sAddress = shortAddr(kShort);
    UTLT_iNameHashGet("100", h.acCommandKey);
    ZCL_tuClusterPayload p = {};
    p.u32CmdId = 1;
    h.u32PacketId = 11;
    ZCL_iInsertSendClusterCmd(&h, &p);
    h.u32PacketId = 12;
    p.u32CmdId = 0;
    ZCL_iInsertSendClusterCmd(&h, &p);
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(g_ignored, (std::vector<std::string>{"11"}));
    // Both went out: the queue was not busy.
    std::vector<Msg> out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(ostrel_test::LastOf(out[1].payload), 0);
}

TEST_F(PacketRecord, CommandsWithoutKeyAreNeverReplaced)
{
    write(nullptr, 1, 1);
    write(nullptr, 2, 1);
    EXPECT_EQ(records(), 2);
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(PacketRecord, GroupCommandIsNeverResentAndMatchesAnyMember)
{
    write("100", 5, 1, {ZCL_ADDR_MODE_GROUP, 0x0101});
    ASSERT_EQ(records(), 1);
    EXPECT_EQ(first()->i8ResendCnt, 0);
    status(0x30);
    EXPECT_EQ(ZWLH_psRecordHeader(first())->u8Seq, 0x30);
    EXPECT_EQ(ZWLH_psZclWirelessPacketFind(0x7777, 0x30, ZWLH_TYPE_GENERAL), first());
    EXPECT_EQ(ZWLH_psZclWirelessPacketFind(0x7777, 0x31, ZWLH_TYPE_GENERAL), nullptr);
    sent();
    tick(3500);
    EXPECT_EQ(first()->i8ResendCnt, -1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PacketRecord, CommandToAnOfflineDeviceIsNeverResent)
{
    const uint64_t mac = 0x00158d0000000002ull;
    ASSERT_EQ(join(mac, 0x2222, "some.unknown.model"), 0);
    ZDEV_psDeviceFindByMac(mac)->u8DevStatus = 1;
    ZCL_tsRequestInfo req = {};
    ZclGeneralCmd_iReadAttributeCmd({ZCL_ADDR_MODE_IEEE, mac}, 0x0006, 0, 1, 0, &req);
    ASSERT_EQ(records(), 1);
    EXPECT_EQ(first()->u16ShortId, 0x2222);
    EXPECT_EQ(first()->i8ResendCnt, 0);
}

TEST_F(PacketRecord, OnlyDeviceAddressesAreResent)
{
    // The coordinator (0x0000) and the broadcast addresses (0xFFFC to 0xFFFF) are never resent;
    // 0x0001 and 0xFFFB are the ends of the device range.
    const struct {
        uint16_t shortId;
        bool resent;
    } cases[] = {{0x0000, false}, {0x0001, true},  {0xFFFB, true},
                 {0xFFFC, false}, {0xFFFD, false}, {0xFFFF, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shortId);
        ZWLH_vPacketRecordClear();
        ZCL_tsRequestInfo req = {};
        ASSERT_EQ(ZclGeneralCmd_iReadAttributeCmd(shortAddr(c.shortId), 0x0006, 0x0000, 1, 0, &req), 0);
        status(0x10);
        sent();
        tick(3500);
        EXPECT_EQ(sent().size(), c.resent ? 1u : 0u);
        ASSERT_EQ(records(), 1);
        EXPECT_EQ(first()->i8ResendCnt, c.resent ? 2 : -1);
    }
}

TEST_F(PacketRecord, ResendsGoToTheLinkOfThePlatformInUse)
{
    readCmd(0x0006, 0x0000);
    ZWLH_iInsertZclGeneralSeq(kShort, 0, 0x50);
    sent();
    ZCL_tsPort port = *ZCL_psGetPort();
    port.psLink = ostrel_test::silabs_link(silabs_general, nullptr);
    ZCL_vSetPort(&port);
    tick(3500);
    EXPECT_EQ(g_silabsGeneral, 1);
    EXPECT_TRUE(sent().empty()) << "nothing on the NXP line of a Silicon Labs coordinator";
}

TEST_F(PacketRecord, WriteAndConfigureResponsesNeedTheirRecord)
{
    // Without a sent record both answers are dropped without a match.
    uint8_t w[8] = {0x60, 0, 0x12, 0x34, 0x00, 0x06, 1, 0};
    ZNXP_iDataParse(ZNXP_MSG_WRITE_ATTR_RSP, w, sizeof(w));
    EXPECT_EQ(ZWLH_uReportFilterCount(), 0u);
    write("100", 3, 1);
    status(0x60);
    ZNXP_iDataParse(ZNXP_MSG_WRITE_ATTR_RSP, w, sizeof(w));
    EXPECT_EQ(first()->u8ReportCnt, 1);
    EXPECT_EQ(first()->i8ResendCnt, 0);
    EXPECT_EQ(ZWLH_uReportFilterCount(), 1u);
}

TEST_F(PacketRecord, RepeatedReportIsDroppedUntilPurged)
{
    ZCL_tsZclHeader h = {};
    h.u8Seq = 9;
    h.u8SrcEndpoint = 1;
    h.u16ClusterId = 0x0402;
    h.sAddress = shortAddr(kShort);
    EXPECT_EQ(ZWLH_vReportWirelessPacketUnique(&h, 0x0000, 10, 0, -1), 1);
    tick(5000);
    EXPECT_EQ(ZWLH_vReportWirelessPacketUnique(&h, 0x0000, 10, 0, -1), 0);
    tick(10000);  // exactly the window: kept
    EXPECT_EQ(ZWLH_vReportWirelessPacketUnique(&h, 0x0000, 10, 0, -1), 0);
    EXPECT_EQ(ZWLH_vReportWirelessPacketUnique(&h, 0x0001, 10, 0, -1), 1) << "another attribute";
    EXPECT_EQ(ZWLH_vReportWirelessPacketUnique(&h, 0x0002, 10, 1, -1), 1);
    EXPECT_EQ(ZWLH_vReportWirelessPacketUnique(&h, 0x0003, 10, 1, -1), 0) << "kind 1 ignores the attribute";
    EXPECT_EQ(ZWLH_vReportWirelessPacketUnique(&h, 0x0000, 10, 0, 10), 1) << "the caller's sequence number";
    tick(500);
    EXPECT_EQ(ZWLH_vReportWirelessPacketUnique(&h, 0x0000, 10, 0, -1), 1) << "purged after 15 s";
}

TEST_F(PacketRecord, RepeatedOtaBlockRequestIsDropped)
{
    EXPECT_EQ(ZWLH_vOtaBlockReqPacketUnique(kShort, 1, 0, 5, 6, 7), 1);
    EXPECT_EQ(ZWLH_vOtaBlockReqPacketUnique(kShort, 1, 0, 5, 6, 7), 0);
    EXPECT_EQ(ZWLH_vOtaBlockReqPacketUnique(kShort, 1, 64, 5, 6, 7), 1);
    tick(10500);
    EXPECT_EQ(ZWLH_vOtaBlockReqPacketUnique(kShort, 1, 0, 5, 6, 7), 1);
}

TEST_F(PacketRecord, CacheMarksFramesOneToThirtyTwo)
{
    uint8_t data[3] = {1, 2, 3};
    ZWLH_tsCacheInfoPacket e = {};
    e.u32PacketId = 77;
    e.u16ShortId = kShort;
    e.u8AllFramCount = 3;
    e.u16DataLen = 3;
    e.pu8Data = data;
    ASSERT_EQ(ZWLH_iCacheInfoPacketAdd(&e), 0);
    ASSERT_EQ(ZWLH_iCacheInfoPacketAdd(&e), 0);  // same key: kept once
    EXPECT_EQ(ZWLH_uCacheCount(), 1u);
    ZWLH_tsCacheInfoPacket *c = ZWLH_vRecvRpSubPacketData(2, kShort, 77, 0, 1, nullptr, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ZWLH_vRecvRpSubPacketData(2, kShort, 77, 0, 3, nullptr, 0)->u8Complete, 0);
    for (uint8_t bad : {0, 33, 255}) {
        EXPECT_EQ(ZWLH_vRecvRpSubPacketData(2, kShort, 77, 0, bad, nullptr, 0), nullptr) << int(bad);
    }
    EXPECT_EQ(ZWLH_vRecvRpSubPacketData(2, kShort, 77, 0, 2, nullptr, 0)->u8Complete, 1);
    EXPECT_EQ(ZWLH_vRecvRpSubPacketData(2, kShort, 78, 0, 2, nullptr, 0), nullptr);
    e.u32PacketId = 80;
    e.u8AllFramCount = 33;
    EXPECT_EQ(ZWLH_iCacheInfoPacketAdd(&e), -1);
    e.u8AllFramCount = 32;
    ASSERT_EQ(ZWLH_iCacheInfoPacketAdd(&e), 0);
    for (uint8_t i = 1; i <= 31; i++) {
        EXPECT_EQ(ZWLH_vRecvRpSubPacketData(2, kShort, 80, 0, i, nullptr, 0)->u8Complete, 0);
    }
    EXPECT_EQ(ZWLH_vRecvRpSubPacketData(2, kShort, 80, 0, 32, nullptr, 0)->u8Complete, 1);
    tick(15500);
    EXPECT_EQ(ZWLH_uCacheCount(), 0u);
}

TEST_F(PacketRecord, BusyListSpreadsResends)
{
    for (uint16_t i = 0; i < 26; i++) {
        ZCL_tsRequestInfo req = {};
        ZclGeneralCmd_iReadAttributeCmd(shortAddr((uint16_t)(0x100 + i)), 0x0006, 0, 1, 0, &req);
    }
    sent();
    srand(1);
    // Due time is between 3500 and 6999 ms: at 3500 ms not every record can be due.
    tick(3500);
    int resent = 0;
    for (ZWLH_tsPacketRecord *p = first(); p; p = p->psNext) resent += p->i8ResendCnt == 2;
    EXPECT_LT(resent, 26);
    for (int i = 0; i < 7; i++) tick(500);
    resent = 0;
    for (ZWLH_tsPacketRecord *p = first(); p; p = p->psNext) resent += p->i8ResendCnt <= 2;
    EXPECT_EQ(resent, 26);
}

}  // namespace

namespace {

class PacketRecordAnswer : public PacketRecord {
protected:
    void SetUp() override
    {
        PacketRecord::SetUp();
        // No device is joining (an earlier test's join record may still name kShort).
        ZCL_tsPort port = *ZCL_psGetPort();
        port.pfnDeviceJoining = [](uint16_t) { return 0; };
        ZCL_vSetPort(&port);
    }

    // An On/Off cluster command (0 Off, 1 On) through the ZCL core, stamped with the sequence
    // number the coordinator reports for it.
    void onOff(ZCL_tsAddress addr, uint32_t cmd, uint32_t packetId, uint8_t seq)
    {
        ZCL_tsZclHeader h = {};
        h.u8SrcEndpoint = 1;
        h.u8DstEndpoint = 1;
        h.u16ClusterId = 0x0006;
        h.sAddress = addr;
        h.u32PacketId = packetId;
        ZCL_tuClusterPayload p = {};
        p.u32CmdId = cmd;
        ASSERT_EQ(ZCL_iInsertSendClusterCmd(&h, &p), 0);
        status(seq);
        sent();
    }
    ZWLH_tsPacketRecord *byPacket(uint32_t packetId)
    {
        for (ZWLH_tsPacketRecord *p = first(); p; p = p->psNext) {
            if (ZWLH_psRecordHeader(p)->u32PacketId == packetId) return p;
        }
        return nullptr;
    }
};

// A group Off and a unicast On that happen to share a sequence number: each answer finds its own
// record, and the group record no longer takes over the device's default response.
TEST_F(PacketRecordAnswer, DefaultResponseFindsTheUnicastRecordBeforeAGroupOne)
{
    onOff({ZCL_ADDR_MODE_GROUP, 0x0101}, 0, 21, 0x40);
    onOff(shortAddr(kShort), 1, 22, 0x40);
    ASSERT_EQ(records(), 2);
    ZWLH_tsPacketRecord *group = byPacket(21), *unicast = byPacket(22);
    ASSERT_NE(group, nullptr);
    ASSERT_NE(unicast, nullptr);
    ASSERT_EQ(first(), group);  // the group record comes first in the list
    ASSERT_EQ(ZWLH_psRecordHeader(group)->u8Seq, 0x40);
    ASSERT_EQ(ZWLH_psRecordHeader(unicast)->u8Seq, 0x40);

    struct {
        uint16_t from;
        uint8_t seq;
        uint16_t cluster;
        int command;
        ZWLH_tsPacketRecord *expected;
    } cases[] = {
        {kShort, 0x40, 0x0006, 1, unicast},   // the device answers its own On
        {kShort, 0x40, 0x0006, -1, unicast},  // answered command unknown: the device's own record still first
        {0x7777, 0x40, 0x0006, 0, group},     // another member answers the group Off
        {0x7777, 0x40, 0x0006, 1, nullptr},   // no On went to that device or its group
        {kShort, 0x40, 0x0008, 1, nullptr},   // another cluster
        {kShort, 0x41, 0x0006, 1, nullptr},   // another sequence number
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZWLH_psZclAnswerFind(c.from, c.seq, ZWLH_TYPE_CLUSTER, c.cluster, c.command), c.expected)
            << std::hex << c.from << " seq " << (int)c.seq << " cluster " << c.cluster << " cmd " << c.command;
    }
    EXPECT_EQ(ZWLH_psZclAnswerFind(kShort, 0x40, ZWLH_TYPE_GENERAL, 0x0006, -1), nullptr);

    // Through the ZCL core: the device's default response ends the resends of its own On.
    EXPECT_EQ(unicast->i8ResendCnt, 3);
    ZCL_vReportClusterCmdHandle(shortAddr(kShort), 1, 0x0006, 1, 0, 0, nullptr, 0x40, ZCL_FRAME_KIND_DEFAULT_RSP);
    EXPECT_EQ(unicast->i8ResendCnt, 0);
    tick(ZWLH_RESEND_INTERVAL_MS);
    EXPECT_TRUE(sent().empty()) << "the answered On is not sent again";
}

// General answers likewise: a read response finds the read sent to the device, not a group write
// on the same cluster with the same number.
TEST_F(PacketRecordAnswer, ReadResponseIsNotTakenByAGroupWrite)
{
    write("100", 31, 1, {ZCL_ADDR_MODE_GROUP, 0x0101});
    status(0x50);
    sent();
    readCmd(0x0006, 0x0000, 0, 32);
    status(0x50);
    sent();
    ASSERT_EQ(records(), 2);
    ZWLH_tsPacketRecord *read = byPacket(32);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(ZWLH_psZclAnswerFind(kShort, 0x50, ZWLH_TYPE_GENERAL, 0x0006, ZCL_GENERAL_READ_ATTR), read);
    EXPECT_EQ(ZWLH_psZclAnswerFind(0x7777, 0x50, ZWLH_TYPE_GENERAL, 0x0006, ZCL_GENERAL_WRITE_ATTR), byPacket(31));
    EXPECT_EQ(ZWLH_psZclAnswerFind(0x7777, 0x50, ZWLH_TYPE_GENERAL, 0x0006, ZCL_GENERAL_READ_ATTR), nullptr);
    readRsp(0x50, 0x0006, 0x0000, 0, 0x10, {1});
    EXPECT_EQ(read->u8ReportCnt, 1);
    EXPECT_EQ(byPacket(31)->u8ReportCnt, 0);
}

TEST_F(PacketRecord, TaskTimerSleepsBetweenStepsThatComeByTime)
{
    // Run by its own timer: the resends, the retention steps and the deletion come when the 500 ms
    // task gave them, and between two steps the timer list is armed for the next one, not for
    // every tick.
    ZWLH_vPacketRecordInit();
    readCmd(0x0006, 0x0000);
    status(0x10);
    sent();
    const uint64_t start = g_now;
    std::vector<uint64_t> resends, steps;
    int8_t count = first()->i8ResendCnt;
    while (records() > 0 && g_now - start < 60000) {
        g_now += 500;
        ZTIMER_vTick();
        if (!sent().empty()) resends.push_back(g_now - start);
        if (records() == 0 || first()->i8ResendCnt != count) {
            steps.push_back(g_now - start);
            count = records() ? first()->i8ResendCnt : 0;
        }
        if (g_now - start == 4000) {
            EXPECT_GE(ZTIMER_u64NextDue(), start + 6500);
        }
    }
    EXPECT_EQ(resends, (std::vector<uint64_t>{3500, 7000, 10500}));
    EXPECT_EQ(steps, (std::vector<uint64_t>{3500, 7000, 10500, 14000, 17500, 21000, 24500, 28000, 31500}));
    ZTIMER_vClearAll();
}

int g_configured = 0;

// In the ZCL core itself (the Silicon Labs link hands every status on): a read answered with a
// failure status still gets its attribute node for a cluster-init read, once, but the attribute
// handler (which notes the answer's sequence number on the device) is not called; a
// configure-reporting answer with a failure status is not passed to the join.
TEST_F(PacketRecord, FailureStatusesReachNoHandlerInTheCore)
{
    const uint64_t mac = 0x00158d0000000001ull;
    ASSERT_EQ(join(mac, kShort, "some.unknown.model"), 0);
    ZDEV_tsDevListItem *dev = ZDEV_psDeviceListFindByMac(mac);
    ASSERT_NE(dev, nullptr);
    dev->psDevObject->u8Zseq = 0;
    readCmd(0x0702, 0x0301, ZCL_ORIGIN_CLUSTER_INIT);
    status(0x45);
    for (int i = 0; i < 2; i++) {
        ZCL_vRecvReadAttributeResponse(shortAddr(kShort), 0x86, 1, 0x0702, 0x0301, 0, 0x22, nullptr, 0, 0x45);
    }
    int nodes = 0;
    for (ZCL_tsDevAttribute *p = dev->psAttributeList; p; p = p->psNext) nodes++;
    EXPECT_EQ(nodes, 1);
    EXPECT_NE(ZDEV_psDevAttributeFind(dev->psAttributeList, 0x0702, 0x0301, 1), nullptr);
    EXPECT_EQ(dev->psDevObject->u8Zseq, 0);
    // A write answered with a failure status likewise; the same answer with status 0 reaches it.
    const uint8_t v[3] = {1, 2, 3};
    for (uint8_t st : {0x86, 0x00}) {
        uint8_t seq = st ? 0x48 : 0x49;
        ZCL_tsRequestInfo req = {};
        ASSERT_EQ(ZclGeneralCmd_iWriteAttributeCmd(shortAddr(kShort), 0x0702, 0x0301, 1, 0, 0x22, v, 3, &req), 0);
        status(seq);
        sent();
        ZCL_vRecvWriteAttributeResponse(shortAddr(kShort), st, 1, 0x0702, 0xFFFF, 0, seq);
        EXPECT_EQ(dev->psDevObject->u8Zseq, st ? 0 : seq) << "status " << (int)st;
    }

    ZCL_tsPort port = *ZCL_psGetPort();
    port.pfnConfigureReportRsp = [](ZCL_tsAddress, uint16_t) { g_configured++; };
    ZCL_vSetPort(&port);
    g_configured = 0;
    struct {
        uint8_t seq, status;
        int told;
    } cases[] = {{0x46, 0x86, 0}, {0x47, 0x00, 1}};
    for (const auto &c : cases) {
        ZclGeneralCmd_vConfigureReportCmd(shortAddr(kShort), 0x0006, 0x0000, 1, 0, 0x10, 1, 300, 0);
        status(c.seq);
        sent();
        ZCL_vRecvConfigureReportResponse(shortAddr(kShort), c.status, 1, 0x0006, 0, c.seq);
        EXPECT_EQ(g_configured, c.told) << "status " << (int)c.status;
    }
}

// A write, configure-reporting or default response whose status is not 0 answers nothing: the
// command's record keeps its resends; the same answer with status 0 ends them.
TEST_F(PacketRecordAnswer, AnswersWithAFailureStatusLeaveTheirRecord)
{
    struct {
        const char *name;
        uint16_t type;
        uint8_t seq;
        Bytes frame;  // the status byte last
    } cases[] = {
        {"write response", ZNXP_MSG_WRITE_ATTR_RSP, 0x50, {0x50, 0, 0x12, 0x34, 0x00, 0x06, 1}},
        {"configure reporting response", ZNXP_MSG_CONFIG_REPORT_RSP, 0x51, {0x51, 0x12, 0x34, 1, 0x00, 0x06}},
        {"default response", ZNXP_MSG_DEFAULT_RSP, 0x52, {0x12, 0x34, 0x52, 1, 0x00, 0x06, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZWLH_vPacketRecordClear();
        if (c.type == ZNXP_MSG_WRITE_ATTR_RSP) {
            write("100", 41, 1);
            status(c.seq);
            sent();
        } else if (c.type == ZNXP_MSG_CONFIG_REPORT_RSP) {
            ZclGeneralCmd_vConfigureReportCmd(shortAddr(kShort), 0x0006, 0x0000, 1, 0, 0x10, 1, 300, 0);
            status(c.seq);
            sent();
        } else {
            onOff(shortAddr(kShort), 1, 43, c.seq);
        }
        ASSERT_EQ(records(), 1);
        ASSERT_EQ(first()->i8ResendCnt, 3);
        for (uint8_t st : {0x86, 0x00}) {
            Bytes f = c.frame;
            f.push_back(st);
            ZNXP_iDataParse(c.type, f.data(), (uint16_t)f.size());
            ASSERT_EQ(records(), 1);
            EXPECT_EQ(first()->i8ResendCnt, st == 0 ? 0 : 3) << "status " << (int)st;
        }
    }
}

}  // namespace

}  // namespace packet_record_test
