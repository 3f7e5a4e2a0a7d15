// Device history transfer: bit fields read most significant bit first and only inside their packet,
// packets per request, the paged pull of a device's records (requests held 500 ms, pages acting on
// the transfer), a zero packet length and oversized bit sizes refused, and the abort frame sent
// when the transport gives a message up.
#include "automation/automate_agent.h"
#include "last_of.h"
#include "private/velk_history.h"
#include "velk_fixture.h"

namespace velk_history_test {

using namespace velk_test;

namespace {

class History : public Fixture {
protected:
    ZDEV_tsDevListItem *dev_ = nullptr;

    void SetUp() override
    {
        Fixture::SetUp();
        dev_ = device(0x3333);
        ZSDEV_tsVelkTransportV2Hooks h = {ZSDEV_vVelkTransportHistoryData, nullptr, ZSDEV_vVelkDevObjectNameTimeOut};
        ZSDEV_vVelkTransportV2SetHooks(&h);
    }

    int history(uint8_t index, std::vector<uint8_t> v)
    {
        return ZSDEV_vVelkTransportHistoryData(dev_, v.data(), v.size(), 1, index, 0);
    }

    // The payload of every 0x74 frame written (single frames).
    static std::vector<std::vector<uint8_t>> requests()
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &f : frames()) {
            if (f.size() > 7 && f[2] == 0x74) out.emplace_back(f.begin() + 7, f.end());
        }
        return out;
    }

    // Answers the request in flight so the next one can go.
    void complete_head()
    {
        ZSDEV_tsVelkTransportV2Msg *m = ZSDEV_psVelkTransportV2Head();
        if (m) ZSDEV_vVelkTransportV2Remove(m->u16ShortId, m->u8MsgType, m->u8Index, m->u8Seq);
    }

    ZSDEV_tsVelkDevObjectName *record() { return ZSDEV_psVelkDevObjectNameFind(dev_->psDevObject->u64MacAddr); }

    static std::vector<uint8_t> page_request(uint8_t first, uint8_t count)
    {
        return {5, 0x41, 8, 0, 0, 0, first, 0, 0, 0, count};
    }
};

TEST_F(History, BitFieldsAreReadMsbFirstInsideTheirSource)
{
    const uint8_t src[] = {0xA5, 0x3C, 0x80, 0xFF};
    struct Case {
        size_t off;
        unsigned bits;
        bool ok;
        uint64_t v;
    } cases[] = {{0, 8, true, 0xA5},  {8, 8, true, 0x3C},  {16, 1, true, 1},     {1, 8, true, 0x4A},
                 {4, 12, true, 0x53C}, {0, 32, true, 0xA53C80FF}, {25, 8, false, 0}, {0, 0, false, 0},
                 {0, 65, false, 0},   {31, 1, true, 1}};
    for (const Case &c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(VELK_bBitsGet(src, sizeof src, c.off, c.bits, &v), c.ok) << c.off << "+" << c.bits;
        if (c.ok) {
            EXPECT_EQ(v, c.v) << c.off << "+" << c.bits;
        }
    }
    const uint8_t eight[8] = {0x80, 0, 0, 0, 0, 0, 0, 1};
    uint64_t v = 0;
    ASSERT_TRUE(VELK_bBitsGet(eight, 8, 0, 64, &v));
    EXPECT_EQ(v, 0x8000000000000001ull);
    EXPECT_EQ(VELK_u8PacketsPerReq(25), 2);
    EXPECT_EQ(VELK_u8PacketsPerReq(40), 3);
    EXPECT_EQ(VELK_u8PacketsPerReq(3), 20);
}

TEST_F(History, ObjectNamesThenPagedPullToTheEnd)
{
    // No record: history data asks for the object names at once.
    EXPECT_EQ(history(6, {1, 2}), 0);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], (std::vector<uint8_t>{3, 0x20}));
    // Three objects of 8, 8 and 1 bits: packets of 3 bytes.
    EXPECT_EQ(history(4, {3, 0, 1, 0, 85, 0x20, 0, 8, 0, 2, 0, 85, 0x20, 0, 8, 3, 1, 0, 85, 0x10, 0, 1}), 0);
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(record()->u16OnePacketLen, 3);
    advance(490);
    EXPECT_EQ(requests().size(), 1u);  // held 500 ms
    advance(10);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[1], (std::vector<uint8_t>{1, 0x20}));
    // Current data: a 7-byte value holds two whole packets, the seventh byte is ignored.
    g_published.clear();
    EXPECT_EQ(history(10, {0x11, 0x22, 0x80, 0x33, 0x44, 0x00, 0xEE}), 0);
    EXPECT_EQ(g_published.size(), 2u);

    // History state: 5 packets of 25 bytes, 2 per request.
    EXPECT_EQ(history(2, {0, 0, 0, 5, 0, 25}), 0);
    EXPECT_EQ(record()->u8PacketsPerReq, 2);
    advance(500);
    ASSERT_EQ(requests().size(), 3u);
    EXPECT_EQ(requests()[2], page_request(1, 2));
    // Pages of bit fields move the transfer on by themselves; packets are numbered 1 to 5, so the
    // fifth is asked for alone before the end.
    std::vector<uint8_t> page(50, 0x5A);
    complete_head();
    EXPECT_EQ(history(11, page), 0);
    advance(500);
    ASSERT_EQ(requests().size(), 4u);
    EXPECT_EQ(requests()[3], page_request(3, 2));
    complete_head();
    EXPECT_EQ(history(11, page), 0);
    advance(500);
    ASSERT_EQ(requests().size(), 5u);
    EXPECT_EQ(requests()[4], page_request(5, 1));
    complete_head();
    EXPECT_EQ(history(11, std::vector<uint8_t>(25, 0x5A)), 0);
    advance(500);
    ASSERT_EQ(requests().size(), 6u);
    EXPECT_EQ(requests()[5], (std::vector<uint8_t>{7, 0x20, 0}));
    EXPECT_EQ(record()->u32PacketNum, 0u);
    // A page with no whole packet is refused.
    EXPECT_EQ(history(11, {1, 2}), -1);
}

// A device that answers a page request with its page and then its history state: each state that
// follows a page moves the transfer on once; a state repeated (the device answering both copies of
// a resent request) or sent before the page asks for nothing new, so no packet is skipped.
TEST_F(History, HistoryStateAfterEachPageMovesTheTransferOnOnce)
{
    EXPECT_EQ(history(4, {1, 0, 1, 0, 85, 0x20, 0, 8}), 0);
    const std::vector<uint8_t> state = {0, 0, 0, 5, 0, 25};  // 5 packets of 25 bytes: 2 a request
    const std::vector<uint8_t> page(50, 0x5A);
    struct Step {
        uint8_t index;
        const std::vector<uint8_t> *value;
        std::vector<uint8_t> request;  // the request written 500 ms later; empty: none
    } steps[] = {
        {2, &state, page_request(1, 2)},
        {2, &state, {}},  // a repeat before the page: the transfer neither restarts nor moves on
        {6, &page, {}},
        {2, &state, page_request(3, 2)},
        {2, &state, {}},  // the same state again
        {6, &page, {}},
        {2, &state, page_request(5, 1)},
        {6, &page, {}},
        {2, &state, {7, 0x20, 0}},
        {2, &state, page_request(1, 2)},  // idle again: a state starts a new transfer
    };
    size_t n = requests().size();
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(i++);
        complete_head();
        EXPECT_EQ(history(s.index, *s.value), 0);
        advance(500);
        if (s.request.empty()) {
            EXPECT_EQ(requests().size(), n);
        } else {
            ASSERT_EQ(requests().size(), n + 1);
            EXPECT_EQ(requests().back(), s.request);
        }
        n = requests().size();
    }
}

TEST_F(History, BadLengthsAreRefusedWithoutDividing)
{
    // Bit sizes of 0 or above 64 are refused when the record is built.
    EXPECT_EQ(history(4, {1, 0, 1, 0, 85, 0x20, 0, 65}), -1);
    EXPECT_EQ(history(4, {1, 0, 1, 0, 85, 0x20, 0, 0}), -1);
    EXPECT_EQ(history(4, {2, 0, 1, 0, 85, 0x20, 0, 8}), -1);  // two objects announced, one given
    EXPECT_EQ(record(), nullptr);
    // A record that holds no packet length and a state that gives none: ask for the names.
    ZSDEV_tsVelkDevObjectName *r = (ZSDEV_tsVelkDevObjectName *)calloc(1, sizeof *r);
    r->u64MacAddr = dev_->psDevObject->u64MacAddr;
    r->u16ShortId = 0x3333;
    r->u8ItemNum = 1;
    r->sObjectNameList = (ZSDEV_tsVelkObjectName *)calloc(1, sizeof(ZSDEV_tsVelkObjectName));
    r->sObjectNameList->u16BitSize = 8;
    ZSDEV_vVelkDevObjectNameAdd(r);
    EXPECT_EQ(history(2, {0, 0, 0, 5, 0, 0}), 0);
    EXPECT_EQ(r->u32PacketNum, 0u);
    advance(500);
    ASSERT_FALSE(requests().empty());
    EXPECT_EQ(requests().back(), (std::vector<uint8_t>{3, 0x20}));
    EXPECT_EQ(history(10, {1, 2}), 0);  // current data without a packet length asks for the state
}

TEST_F(History, GivenUpRequestAbortsTheTransferWithItsEndFrame)
{
    EXPECT_EQ(history(4, {1, 0, 1, 0, 85, 0x20, 0, 8}), 0);
    EXPECT_EQ(history(2, {0, 0, 0, 9, 0, 0}), 0);
    advance(500);  // the page request goes out and is never answered
    ASSERT_EQ(ZSDEV_uVelkTransportV2QueueCount(), 1u);
    g_written.clear();
    advance(7500);
    EXPECT_EQ(ZSDEV_uVelkTransportV2QueueCount(), 0u);
    EXPECT_EQ(record()->u32PacketNum, 0u);
    const auto f = ostrel_test::LastOf(frames());
    ASSERT_EQ(f.size(), 10u);
    EXPECT_EQ(f[0], 9);
    EXPECT_EQ(f[1], 0xAA);
    EXPECT_EQ(f[2], 0x74);
    EXPECT_EQ(f[3], 3);
    EXPECT_EQ(f[4], 0x44);
    EXPECT_EQ((std::vector<uint8_t>(f.begin() + 7, f.end())), (std::vector<uint8_t>{7, 0x20, 0x81}));
    unsigned s = 0;
    for (int i = 1; i <= 6; i++) s += f[i];
    EXPECT_EQ(s % 256, 0u);
    EXPECT_EQ(ostrel_test::LastOf(g_written).addr.u32Mode, (uint32_t)ZCL_ADDR_MODE_IEEE);
}

// Automation frames: only a device's reports (operator type 4) are taken, and only sync and delete
// are ever sent; what is refused writes nothing.
TEST_F(History, AutomationTakesOnlyReportsAndSendsOnlySyncOrDelete)
{
    const uint8_t data[4] = {0, 0, 0, 0};
    for (uint8_t op : {0, 1, 2, 3, 5, 7}) {
        EXPECT_EQ(ZSDEV_vVelkDevAutomateReport(dev_, data, sizeof data, op, 8, 0), -1) << (int)op;
    }
    EXPECT_EQ(ZSDEV_vVelkDevAutomateReport(dev_, data, sizeof data, VELK_V2_OP_REPORT, 8, 0), 0);
    EXPECT_EQ(ZSDEV_vVelkDevAutomateReport(dev_, nullptr, 0, VELK_V2_OP_REPORT, 8, 0), -1);

    cJSON *j = cJSON_Parse("[]");
    ASSERT_NE(j, nullptr);
    const uint64_t mac = dev_->psDevObject->u64MacAddr;
    for (uint8_t op : {0, 3, 6}) {
        EXPECT_EQ(ZSDEV_vVelkDevAutomate(mac, j, op, 1), -1) << (int)op;
    }
    EXPECT_EQ(ZSDEV_vVelkDevAutomate(mac + 1, j, AUTOMATE_IDX_DELETE, 1), -1);  // no such device
    EXPECT_TRUE(frames().empty());
    cJSON_Delete(j);
}

}  // namespace

}  // namespace velk_history_test
