// The join procedure through the NXP receive path and the timer list on a driven clock: the
// interview of an announced device (descriptors, Basic reads, the registry entry), one device at a
// time, reports before the announce, the version read back, the CIE address of a zone device, the
// give-up after three tries, and the install-code store.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "devices/device_join.h"
#include "last_of.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zdev_fixture.h"
#include "devices/device_zdo.h"
#include "zdo/zdo.h"
#include "zlog.h"
#include "ztimer.h"

namespace device_join_test {

using Bytes = std::vector<uint8_t>;

namespace {

uint64_t g_now = 9000000;
uint64_t fake_clock(void) { return g_now; }

constexpr uint64_t kMac = 0x00158d00000a0b0cull;
constexpr uint16_t kShort = 0x4d2e;

struct Msg {
    uint16_t type;
    Bytes payload;
};

class Join : public ZdevTest {
protected:
    int devnull = -1;
    void SetUp() override
    {
        ZdevTest::SetUp();
        log_output_level_set(0);
        devnull = open("/dev/null", O_WRONLY);
        ZNXP_vResetForTest(devnull);
        ZNXP_vSetPort(nullptr);
        ZCL_vSetPort(nullptr);
        ZDO_vSetPort(nullptr);
        ZDO_vQueryTimesClear();
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5169;
        ZTIMER_vSetClock(fake_clock);
        ZWLH_vPacketRecordClear();
        ZNWKS_vJoinListClear();
        ZNWKS_vClearJoinInstallCode();
    }
    void TearDown() override
    {
        ZNWKS_vJoinListClear();
        ZWLH_vPacketRecordClear();
        ZTIMER_vClearAll();
        ZNXP_vResetForTest(-1);
        ZTIMER_vSetClock(nullptr);
        close(devnull);
        ZdevTest::TearDown();
    }
    // Frames queued for the coordinator since the last call.
    std::vector<Msg> sent()
    {
        std::vector<Msg> out;
        for (const ZNXP_tsUartMessageBuf *p = ZNXP_psGetQueueHead(); p; p = p->psNext) {
            out.push_back({p->u16MsgType, Bytes(p->pu8Payload, p->pu8Payload + p->u16Len)});
        }
        ZNXP_vResetForTest(devnull);
        return out;
    }
    std::vector<uint16_t> sent_types()
    {
        std::vector<uint16_t> t;
        for (const Msg &m : sent()) t.push_back(m.type);
        return t;
    }
    void parse(uint16_t type, const Bytes &b) { ZNXP_iDataParse(type, b.data(), (uint16_t)b.size()); }
    // Lets the clock run in 10 ms steps.
    void run(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 10) {
            g_now += 10;
            ZTIMER_vTick();
        }
    }
    static Bytes be16(uint16_t v) { return {(uint8_t)(v >> 8), (uint8_t)v}; }
    static Bytes cat(std::initializer_list<Bytes> parts)
    {
        Bytes out;
        for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    void announce(uint16_t s, uint64_t mac, uint8_t keyFlag = 1)
    {
        Bytes b = be16(s);
        for (int i = 7; i >= 0; i--) b.push_back((uint8_t)(mac >> (8 * i)));
        b.push_back(0x8E);
        b.push_back(keyFlag);
        parse(ZNXP_MSG_DEVICE_ANNOUNCE, b);
    }
    // A device announced, its descriptors answered and no endpoints: the join at its Basic reads.
    void to_basic_reads()
    {
        announce(kShort, kMac);
        run(6000);
        node_desc(kShort, 0x1234);
        run(200);
        active_ep(kShort, {});
        sent();
        run(200);
    }
    void node_desc(uint16_t s, uint16_t manu)
    {
        parse(ZNXP_MSG_NODE_DESC_RSP, cat({{1, 0}, be16(s), be16(manu), be16(80), be16(80), be16(0x2A00),
                                            {0, 0x8E, 80}, be16(0)}));
    }
    void active_ep(uint16_t s, Bytes eps)
    {
        Bytes b = cat({{2, 0}, be16(s), {(uint8_t)eps.size()}, eps});
        parse(ZNXP_MSG_ACTIVE_EP_RSP, b);
    }
    void simple_desc(uint16_t s, uint8_t ep, std::vector<uint16_t> in)
    {
        Bytes body = cat({{ep}, be16(0x0104), be16(0x0051), {1, (uint8_t)in.size()}});
        for (uint16_t c : in) body = cat({body, be16(c)});
        body.push_back(0);
        parse(ZNXP_MSG_SIMPLE_DESC_RSP, cat({{3, 0}, be16(s), {(uint8_t)body.size()}, body}));
    }
    // Read-attribute response of the Basic cluster (0x8100), matched to the last read sent.
    void basic_read_rsp(uint16_t s, uint16_t attr, uint8_t type, Bytes value, uint8_t seq)
    {
        parse(ZNXP_MSG_READ_ATTR_RSP, cat({{seq}, be16(s), {1}, be16(0x0000), be16(attr), {0, type}, value}));
    }
    void model_report(uint16_t s, const std::string &model)
    {
        Bytes b = cat({{1}, be16(s), {1, 7}, be16(0x0000), be16(0x0005), {0x42, (uint8_t)model.size()}});
        b.insert(b.end(), model.begin(), model.end());
        b.push_back(0);
        parse(ZNXP_MSG_MODEL_ID_REPORT, b);
    }
    void version_report(uint16_t s, uint8_t v)
    {
        parse(ZNXP_MSG_APP_VERSION_REPORT, cat({{1}, be16(s), {1, 8}, be16(0x0000), be16(0x0001), {0x20, v, 0}}));
    }
    // The status answer the coordinator gives a queued command: it carries the ZCL sequence number.
    void confirm(uint16_t type, uint8_t seq) { parse(ZNXP_MSG_STATUS, cat({{0, 0}, be16(type), {seq}})); }
};

// The interview of an announced device: node descriptor, active endpoints, simple descriptor, then
// the Basic reads; the answers make the device a registry device with did "velk.<mac>".
TEST_F(Join, AnnouncedDeviceIsInterviewedAndRegistered)
{
    announce(kShort, kMac);
    ASSERT_NE(ZNWKS_psJoinListHead(), nullptr);
    EXPECT_EQ(ZNWKS_psJoinListHead()->u8State, ZNWKS_STATE_ANNOUNCED);
    EXPECT_TRUE(sent().empty());
    run(1000);
    EXPECT_TRUE(sent().empty());
    run(5000);
    std::vector<Msg> m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, ZNXP_MSG_NODE_DESC_REQ);
    ASSERT_FALSE(m[0].payload.empty());
    EXPECT_EQ(m[0].payload[0], kShort >> 8);
    node_desc(kShort, 0x115F);
    run(200);
    EXPECT_EQ(sent_types(), (std::vector<uint16_t>{ZNXP_MSG_ACTIVE_EP_REQ}));
    active_ep(kShort, {1});
    run(200);
    EXPECT_EQ(sent_types(), (std::vector<uint16_t>{ZNXP_MSG_SIMPLE_DESC_REQ}));
    simple_desc(kShort, 1, {0x0000, 0x0006});
    run(200);
    EXPECT_EQ(ZNWKS_psJoinListHead()->u8State, ZNWKS_STATE_BASIC_READ);
    // The coordinator numbers the two reads (application version, then model id) 0x21 and 0x22.
    for (uint8_t seq : {0x21, 0x22}) {
        ASSERT_NE(ZNXP_psGetQueueHead(), nullptr);
        EXPECT_EQ(ZNXP_psGetQueueHead()->u16MsgType, ZNXP_MSG_READ_ATTR);
        confirm(ZNXP_MSG_READ_ATTR, seq);
    }
    EXPECT_TRUE(sent().empty());
    basic_read_rsp(kShort, 0x0001, 0x20, {3}, 0x21);
    EXPECT_EQ(ZDEV_psDeviceFindByMac(kMac), nullptr) << "the model id is still missing";
    basic_read_rsp(kShort, 0x0005, 0x42, cat({{9}, Bytes{'v', 'e', 'l', 'k', '.', 'k', 'i', 'n', 'd'}}), 0x22);
    ZDEV_tsDevObject *d = ZDEV_psDeviceFindByMac(kMac);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->au8DevDid, "velk.158d00000a0b0c");
    EXPECT_STREQ(d->au8ModelId, "velk.kind");
    EXPECT_EQ(d->u16ShortId, kShort);
    EXPECT_EQ(d->u8AppVer, 3);
    EXPECT_EQ(d->u16ManufacturerCode, 0x115F);
    EXPECT_EQ(ZNWKS_psJoinListHead(), nullptr);
    EXPECT_NE(read("device.info").find("velk.158d00000a0b0c"), std::string::npos) << read("device.info");
    // Nothing is left running for the record: no interview step goes out again (a model no handler
    // knows has its clusters bound and read; those requests are not the interview's).
    sent();
    run(10000);
    for (uint16_t t : sent_types()) {
        EXPECT_TRUE(t == 0x0030 || t == 0x0100 || t == 0x0120 || t == 0x0FE0 || t == 0x0FE2) << std::hex << t;
    }
}

// While one device is interviewed every other announcing device is sent away; once the first is
// done (here given up), the second's next announce starts its own join.
TEST_F(Join, OneDeviceAtATime)
{
    announce(kShort, kMac);
    sent();
    announce(0x7777, 0x00158d0000000777ull);
    std::vector<Msg> m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, ZNXP_MSG_MGMT_LEAVE_REQ);
    ASSERT_NE(ZNWKS_psJoinListHead(), nullptr);
    EXPECT_EQ(ZNWKS_psJoinListHead()->psNext, nullptr);
    // The first device announces again: it stays, with its new short address.
    announce(0x1212, kMac);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ZNWKS_psJoinListHead()->u16ShortId, 0x1212);
    // Three unanswered node descriptor requests, then the join is given up.
    run(1000 + 5000);
    for (int i = 0; i < 3; i++) run(2000);
    EXPECT_EQ(sent_types(), (std::vector<uint16_t>(3, ZNXP_MSG_NODE_DESC_REQ)));
    EXPECT_EQ(ZNWKS_psJoinListHead(), nullptr);
    EXPECT_EQ(ZDEV_psDeviceFindByMac(kMac), nullptr);
    announce(0x7777, 0x00158d0000000777ull);
    ASSERT_NE(ZNWKS_psJoinListHead(), nullptr);
    EXPECT_EQ(ZNWKS_psJoinListHead()->u64IEEEAddr, 0x00158d0000000777ull);
}

// Model id and version reported before the announce: the announce completes the join at once,
// without descriptor requests, when it comes within 5 s; later, the record is gone and the
// announce starts a full interview.
TEST_F(Join, ReportsBeforeTheAnnounce)
{
    model_report(kShort, "velk.kind");
    version_report(kShort, 7);
    EXPECT_EQ(ostrel_test::Found(ZNWKS_psJoinListHead())->u8State, ZNWKS_STATE_MODEL_FIRST);
    run(3000);
    announce(kShort, kMac);
    ASSERT_NE(ZDEV_psDeviceFindByMac(kMac), nullptr);
    EXPECT_EQ(ZDEV_psDeviceFindByMac(kMac)->u8AppVer, 7);
    EXPECT_EQ(ZNWKS_psJoinListHead(), nullptr);
    EXPECT_TRUE(sent().empty());

    const uint64_t mac2 = 0x00158d0000000222ull;
    model_report(0x2222, "velk.kind");
    run(5000);
    EXPECT_EQ(ZNWKS_psJoinListHead(), nullptr) << "never announced: freed at the first expiry";
    announce(0x2222, mac2);
    ASSERT_NE(ZNWKS_psJoinListHead(), nullptr);
    EXPECT_EQ(ZNWKS_psJoinListHead()->u8State, ZNWKS_STATE_ANNOUNCED);
    EXPECT_EQ(ZDEV_psDeviceFindByMac(mac2), nullptr);
}

// A version of 1 is read back once from endpoint 1 and counts only when reported again.
TEST_F(Join, VersionOneIsConfirmedByASecondReport)
{
    announce(kShort, kMac);
    model_report(kShort, "velk.kind");
    sent();
    version_report(kShort, 1);
    std::vector<Msg> m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, ZNXP_MSG_READ_ATTR);
    EXPECT_EQ(ZDEV_psDeviceFindByMac(kMac), nullptr);
    version_report(kShort, 1);
    ASSERT_NE(ZDEV_psDeviceFindByMac(kMac), nullptr);
    EXPECT_TRUE(sent().empty());
}

// Events that end a join unnoticed: an announce with a zero address (IEEE or short), an empty
// model id, a version of all ones.
TEST_F(Join, BadEventsEndTheJoin)
{
    announce(kShort, 0);
    EXPECT_EQ(ZNWKS_psJoinListHead(), nullptr);
    announce(0x0000, kMac);
    EXPECT_EQ(ZNWKS_psJoinListHead(), nullptr);
    announce(kShort, kMac);
    ZNWKS_iJoinModelId({ZCL_ADDR_MODE_SHORT, kShort}, "");
    EXPECT_EQ(ZNWKS_psJoinListHead(), nullptr);
    announce(kShort, kMac);
    ZNWKS_iJoinVersion({ZCL_ADDR_MODE_SHORT, kShort}, 0xFFFFFFFFu);
    EXPECT_EQ(ZNWKS_psJoinListHead(), nullptr);
    // A model id that does not fit the record is refused and leaves the join as it was.
    announce(kShort, kMac);
    ZNWKS_iJoinModelId({ZCL_ADDR_MODE_SHORT, kShort}, std::string(40, 'x').c_str());
    ASSERT_NE(ZNWKS_psJoinListHead(), nullptr);
    EXPECT_STREQ(ZNWKS_psJoinListHead()->acModelId, "");
}

// A zone device gets the coordinator's IEEE address written to its CIE address before the Basic
// reads; the write response moves the join on at once.
TEST_F(Join, ZoneDeviceGetsTheCieAddressFirst)
{
    announce(kShort, kMac);
    run(6000);
    node_desc(kShort, 0x1234);
    run(200);
    active_ep(kShort, {1});
    run(200);
    simple_desc(kShort, 1, {0x0000, 0x0500});
    sent();
    // A duplicate simple descriptor changes nothing.
    simple_desc(kShort, 1, {0x0006});
    run(200);
    ASSERT_NE(ZNXP_psGetQueueHead(), nullptr);
    EXPECT_EQ(ZNXP_psGetQueueHead()->u16MsgType, ZNXP_MSG_WRITE_ATTR);
    EXPECT_EQ(ostrel_test::Found(ZNWKS_psJoinListHead())->u8State, ZNWKS_STATE_IAS_CIE);
    confirm(ZNXP_MSG_WRITE_ATTR, 0x31);
    EXPECT_TRUE(sent().empty());
    // 0x8110: sequence, 1 byte, short, cluster, endpoint, status
    parse(ZNXP_MSG_WRITE_ATTR_RSP, cat({{0x31, 0}, be16(kShort), be16(0x0500), {1, 0}}));
    EXPECT_EQ(ostrel_test::Found(ZNWKS_psJoinListHead())->u8State, ZNWKS_STATE_BASIC_READ);
    run(200);
    EXPECT_EQ(sent_types(), (std::vector<uint16_t>{ZNXP_MSG_READ_ATTR, ZNXP_MSG_READ_ATTR}));
}

// An active endpoint response without endpoints skips the simple descriptors.
TEST_F(Join, NoEndpointsGoesStraightToTheBasicReads)
{
    to_basic_reads();
    EXPECT_EQ(ostrel_test::Found(ZNWKS_psJoinListHead())->u8State, ZNWKS_STATE_BASIC_READ);
    run(200);
    EXPECT_EQ(sent_types(), (std::vector<uint16_t>{ZNXP_MSG_READ_ATTR, ZNXP_MSG_READ_ATTR}));
}

// The Basic reads of a device that does not answer go again every 5 s.
TEST_F(Join, UnansweredBasicReadsAreRepeatedEvery5s)
{
    to_basic_reads();
    ASSERT_EQ(ostrel_test::Found(ZNWKS_psJoinListHead())->u8State, ZNWKS_STATE_BASIC_READ);
    run(200);
    EXPECT_EQ(sent_types(), (std::vector<uint16_t>{ZNXP_MSG_READ_ATTR, ZNXP_MSG_READ_ATTR}));
    run(4800);  // the first try went out on the step before it was seen here
    EXPECT_EQ(sent_types(), (std::vector<uint16_t>{ZNXP_MSG_READ_ATTR, ZNXP_MSG_READ_ATTR}));
    run(4990);
    EXPECT_TRUE(sent().empty());
    run(10);
    EXPECT_EQ(sent_types(), (std::vector<uint16_t>{ZNXP_MSG_READ_ATTR, ZNXP_MSG_READ_ATTR}));
}

// What a device says twice counts once: a second model id leaves the first; a confirmed version
// of all ones ends the join.
TEST_F(Join, SecondModelIdIgnoredAndAllOnesConfirmationEndsTheJoin)
{
    announce(kShort, kMac);
    model_report(kShort, "velk.kind");
    model_report(kShort, "velk.other");
    ASSERT_NE(ZNWKS_psJoinListHead(), nullptr);
    EXPECT_STREQ(ZNWKS_psJoinListHead()->acModelId, "velk.kind");
    version_report(kShort, 1);
    ZNWKS_iJoinVersion({ZCL_ADDR_MODE_SHORT, kShort}, 0xFFFFFFFFu);
    EXPECT_EQ(ZNWKS_psJoinListHead(), nullptr);
    EXPECT_EQ(ZDEV_psDeviceFindByMac(kMac), nullptr);
    // A second version leaves the first.
    announce(kShort, kMac);
    version_report(kShort, 7);
    version_report(kShort, 9);
    ASSERT_NE(ZNWKS_psJoinListHead(), nullptr);
    EXPECT_EQ(ZNWKS_psJoinListHead()->u32Version, 7u);
}

// The Basic reads go out for model keys up to 300 (and the unknown key); a device of a higher key
// must report its model identifier and version by itself.
TEST_F(Join, BasicReadsOnlyForModelKeysUpTo300)
{
    for (uint32_t key : {300u, 301u}) {
        SCOPED_TRACE(key);
        ZNWKS_vJoinListClear();
        announce(kShort, kMac);
        run(6000);
        node_desc(kShort, 0x1234);
        run(200);
        active_ep(kShort, {});
        ostrel_test::Found(ZNWKS_psJoinListHead())->u32ModelKey = key;
        sent();
        run(200);
        ASSERT_EQ(ostrel_test::Found(ZNWKS_psJoinListHead())->u8State, ZNWKS_STATE_BASIC_READ);
        EXPECT_EQ(sent_types().size(), key <= 300 ? 2u : 0u);
    }
}

// While a device joins, its frames are not taken for an unknown device's (no address query).
TEST_F(Join, JoiningDeviceIsNotQueried)
{
    announce(kShort, kMac);
    sent();
    EXPECT_EQ(ZDO_vNwkAddrQueryHandle(kShort), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Join, InstallCodeStore)
{
    uint8_t len = 9;
    EXPECT_EQ(ZNWKS_psGetJoinInstallCode(&len), nullptr);
    EXPECT_EQ(len, 0);
    const uint8_t code[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xAA, 0xBB};
    ZNWKS_vSetJoinInstallCode(code, 18);
    const uint8_t *p = ZNWKS_psGetJoinInstallCode(&len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 18);
    EXPECT_EQ(memcmp(p, code, 18), 0);
    uint8_t longer[19] = {0};
    ZNWKS_vSetJoinInstallCode(longer, 19);  // refused: the stored code stays
    EXPECT_EQ(ZNWKS_psGetJoinInstallCode(&len), p);
    EXPECT_EQ(len, 18);
    // A completed join clears it.
    model_report(kShort, "velk.kind");
    version_report(kShort, 5);
    announce(kShort, kMac);
    ASSERT_NE(ZDEV_psDeviceFindByMac(kMac), nullptr);
    EXPECT_EQ(ZNWKS_psGetJoinInstallCode(&len), nullptr);
}

}  // namespace

}  // namespace device_join_test
