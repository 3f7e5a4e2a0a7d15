// ZCL indications from the NXP link: each type's frame cut below its layout is logged and
// dropped, a value or payload that claims more bytes than the frame holds is dropped, and a whole
// frame reaches the ZCL core (seen through the duplicate filter, which every handled frame enters).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "tool/utility.h"
#include "coordinator/coordinator.h"
#include "zcl/packet_record.h"
#include "zcl/zcl.h"
#include "zcl/zcl_port.h"
#include "zdo/zdo.h"
#include "zconfig.h"
#include "zlog.h"

namespace nxp_recv_test {

using Bytes = std::vector<uint8_t>;

namespace {

// Shared fixture: each test starts with an empty duplicate filter, a reset coordinator and no NXP
// port hooks, so filter counts can be compared with exact numbers. A test that needs hooks
// installs its own port.
class NxpRecv : public ::testing::Test {
protected:
    int devnull = -1;
    void SetUp() override
    {
        log_output_level_set(0);
        devnull = open("/dev/null", O_WRONLY);
        // The link gets a descriptor open on /dev/null, so whatever it writes while answering a
        // frame is discarded.
        ZNXP_vResetForTest(devnull);
        ZNXP_vSetPort(nullptr);
        ZCL_tsPort port = {};
        port.pfnNwkAddrQuery = [](uint16_t) { return 0; };  // every short address counts as known
        ZCL_vSetPort(&port);
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5169;
        ZWLH_vPacketRecordClear();
        ZCDEV_vCoordinatorReset();
        ZCDEV_vSetSaveEnable(0);  // no data directory here: the coordinator record stays in memory
    }
    void TearDown() override
    {
        ZWLH_vPacketRecordClear();
        // The link is given -1 before the descriptor is closed, so it is not left holding a number
        // the system may hand out again.
        ZNXP_vResetForTest(-1);
        close(devnull);
    }
    // Feeds one payload straight to the decoder and returns its result. An empty vector is passed
    // as a null pointer with length 0, so the "cut to 0" case covers a missing payload as well.
    int parse(uint16_t type, const Bytes &b)
    {
        return ZNXP_iDataParse(type, b.empty() ? nullptr : b.data(), (uint16_t)b.size());
    }
};

// One row of the whole-frame table; name appears in the failure text.
struct Case {
    const char *name;
    uint16_t type;
    Bytes whole;   // a frame the ZCL core takes (it enters the duplicate filter)
};

// short 0x1234, endpoint 1
const Case kCases[] = {
    {"read response", ZNXP_MSG_READ_ATTR_RSP, {1, 0x12, 0x34, 1, 0x00, 0x06, 0x00, 0x00, 0, 0x10, 1}},
    {"report", ZNXP_MSG_REPORT_ATTR, {1, 0x12, 0x34, 1, 9, 0x00, 0x06, 0x00, 0x00, 0x10, 1, 200}},
    {"private command", ZNXP_MSG_PRIVATE_CMD_IND, {3, 1, 0xFC, 0xC0, 0, 0x12, 0x34, 0x11, 0x5F, 0x02, 2, 0xAA, 0xBB}},
    {"default response", ZNXP_MSG_DEFAULT_RSP, {0x12, 0x34, 4, 1, 0x00, 0x06, 1, 0}},
};

// Tries each proper prefix of each frame, from 0 bytes up to one less than the whole, then the
// whole frame.
TEST_F(NxpRecv, CutFramesAreDroppedWholeOnesHandled)
{
    for (const Case &c : kCases) {
        ZWLH_vPacketRecordClear();
        for (size_t n = 0; n < c.whole.size(); n++) {
            Bytes cut(c.whole.begin(), c.whole.begin() + (long)n);
            // The result is not compared here because some cuts still satisfy the fixed layout.
            // The read response cut to 10 of its 11 bytes has every fixed field but no value byte,
            // so what matters is that it stays out of the filter.
            parse(c.type, cut);
            EXPECT_EQ(ZWLH_uReportFilterCount(), 0u) << c.name << " cut to " << n;
        }
        EXPECT_EQ(parse(c.type, c.whole), 0) << c.name;
        // Default responses are not filtered; every other whole frame entered the filter.
        EXPECT_EQ(ZWLH_uReportFilterCount(), c.type == ZNXP_MSG_DEFAULT_RSP ? 0u : 1u) << c.name;
    }
    // Responses that need their sent record: a cut frame is refused before anything is read.
    EXPECT_EQ(parse(ZNXP_MSG_WRITE_ATTR_RSP, {1, 0, 0x12, 0x34, 0x00, 0x06, 1}), -1);
    // Six bytes where the layout needs seven; the status frame after it has three of five.
    EXPECT_EQ(parse(ZNXP_MSG_CONFIG_REPORT_RSP, {1, 0x12, 0x34, 1, 0x04, 0x02}), -1);
    EXPECT_EQ(parse(ZNXP_MSG_STATUS, {0, 0, 0x01}), -1);
}

// These frames are long enough for their fixed layout, but an inner length, type or count asks for
// more than follows.
TEST_F(NxpRecv, ClaimsBeyondTheFrameAreDropped)
{
    // Worked cases: type 0x23 needs four bytes and two follow; a string claims 200 characters and
    // one follows; a report string claims 2, but the last byte is the LQI, leaving one; a payload
    // claims 250 and has one; a structure's count bytes are 5, 0 and a single element follows.
    struct {
        const char *name;
        uint16_t type;
        Bytes frame;
    } cases[] = {
        {"32-bit value in 2 bytes", ZNXP_MSG_READ_ATTR_RSP, {1, 0x12, 0x34, 1, 0x00, 0x06, 0x00, 0x00, 0, 0x23, 1, 2}},
        {"string longer than the frame", ZNXP_MSG_READ_ATTR_RSP,
         {1, 0x12, 0x34, 1, 0x00, 0x00, 0x00, 0x05, 0, 0x42, 200, 'a'}},
        {"report string reaching into the LQI", ZNXP_MSG_REPORT_ATTR,
         {1, 0x12, 0x34, 1, 9, 0x00, 0x00, 0x00, 0x05, 0x42, 2, 'a', 200}},
        {"private payload length beyond the frame", ZNXP_MSG_PRIVATE_CMD_IND,
         {3, 1, 0xFC, 0xC0, 0, 0x12, 0x34, 0x11, 0x5F, 0x02, 250, 0xAA}},
        {"structure claiming more elements", ZNXP_MSG_REPORT_ATTR,
         {1, 0x12, 0x34, 1, 9, 0x00, 0x00, 0xFF, 0x02, 0x4C, 5, 0, 0x20, 1, 200}},
    };
    for (const auto &c : cases) {
        // The result is 0, not -1: -1 is for a frame below its layout, while a bad claim inside a
        // long enough frame is dropped without an error. Only the empty filter shows the drop.
        EXPECT_EQ(parse(c.type, c.frame), 0) << c.name;
        EXPECT_EQ(ZWLH_uReportFilterCount(), 0u) << c.name;
    }
}

int g_readAsked = 0;
// Offset 0xDEAD stands for a block the server cannot supply; any other offset is accepted.
int ota_request(uint16_t, uint32_t offset, uint8_t) { return offset == 0xDEAD ? -2 : 0; }
int ota_read(uint16_t, uint32_t, uint8_t *out, uint8_t max)
{
    // Records how many bytes the link asked for after its own limiting, which the test compares
    // with 231.
    g_readAsked = max;
    // A rising pattern rather than a constant, so shifted or missing data changes the checksum.
    for (int i = 0; i < max; i++) out[i] = (uint8_t)i;
    return max;
}
// At namespace scope because the hooks are lambdas without captures, which cannot reach a test's
// locals.
std::vector<int> g_otaEnd;
std::vector<int> g_appVersion;

// A request for 255 bytes must shrink to what one message holds: 20 bytes of header, the data and
// 4 bytes of CRC, so 255 - 24 = 231.
TEST_F(NxpRecv, OtaBlockAnswersFitTheMessageLength)
{
    ZNXP_tsPort port = {};
    port.pfnOtaRequestBlock = ota_request;
    port.pfnOtaReadBlock = ota_read;
    ZNXP_vSetPort(&port);
    // Builds a request of exactly 30 bytes, the least this type accepts. The offset goes in bytes
    // 15 to 18, high byte first, so 0xDEAD becomes 00 00 DE AD, and the wanted size is the last
    // byte.
    auto request = [](uint32_t offset, uint8_t max) {
        Bytes b(30, 0);
        b[0] = 0x11;  // sequence
        b[1] = 2;     // device endpoint
        b[4] = 0x42;  // request byte
        b[5] = 0x12;
        b[6] = 0x34;
        b[15] = (uint8_t)(offset >> 24), b[16] = (uint8_t)(offset >> 16), b[17] = (uint8_t)(offset >> 8);
        b[18] = (uint8_t)offset;
        b[29] = max;
        return b;
    };
    parse(ZNXP_MSG_OTA_BLOCK_REQ, request(64, 255));
    const ZNXP_tsUartMessageBuf *q = ZNXP_psGetQueueHead();
    // The answer is examined in the send queue; the ASSERT ends the test before a null head could
    // be dereferenced.
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->u16MsgType, ZNXP_MSG_OTA_BLOCK_RSP);
    EXPECT_EQ(g_readAsked, 231) << "n + 24 stays within 255";
    EXPECT_EQ(q->u16Len, 255);
    // The queue entry's address field carries the request byte (b[4]), not the device's short
    // address 0x1234.
    EXPECT_EQ(q->u16ShortAddr, 0x42);
    EXPECT_EQ(q->pu8Payload[19], 231);
    // The CRC covers the data alone, bytes 20 to 250, and is stored high byte first in bytes 251
    // to 254.
    uint32_t crc = crc32_compute(0, q->pu8Payload + 20, 231);
    EXPECT_EQ(Bytes(q->pu8Payload + 251, q->pu8Payload + 255),
              (Bytes{(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc}));
    // Empties the queue so that a null head below means nothing new was queued. The check relies
    // on this reset leaving the link's memory of the last block request in place.
    ZNXP_vResetForTest(devnull);
    parse(ZNXP_MSG_OTA_BLOCK_REQ, request(64, 255));  // the same request again: dropped
    EXPECT_EQ(ZNXP_psGetQueueHead(), nullptr);
    // A different offset, so it does not count as a repeat; the refusal from ota_request turns the
    // answer into an abort.
    parse(ZNXP_MSG_OTA_BLOCK_REQ, request(0xDEAD, 50));
    q = ZNXP_psGetQueueHead();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->u16MsgType, ZNXP_MSG_OTA_BLOCK_RSP_ABORT);
    EXPECT_EQ(Bytes(q->pu8Payload, q->pu8Payload + q->u16Len), (Bytes{7, 0x12, 0x34, 2, 1, 0x11, 0x98}));
    ZNXP_vResetForTest(devnull);
    ZNXP_vSetPort(nullptr);
}

// Covers both outcomes of an upgrade: the answer sent to the device, the result given to the end
// hook, and the version report.
TEST_F(NxpRecv, OtaEndIsAnsweredAndReported)
{
    ZNXP_tsPort port = {};
    port.pfnOtaEnd = [](uint16_t, int r) { g_otaEnd.push_back(r); };
    port.pfnAppVersionReport = [](uint16_t, uint8_t v) { g_appVersion.push_back(v); };
    ZNXP_vSetPort(&port);
    Bytes end = {0x11, 2, 0, 0, 2, 0x12, 0x34, 0, 0, 0, 0x12, 0x00, 0x01, 0x11, 0x5F, 0};
    parse(ZNXP_MSG_OTA_END_REQ, end);
    const ZNXP_tsUartMessageBuf *q = ZNXP_psGetQueueHead();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->u16MsgType, ZNXP_MSG_OTA_END_RSP);
    // Bytes 7 to 14 of the request come back unchanged as the last eight bytes of the answer.
    EXPECT_EQ(Bytes(q->pu8Payload, q->pu8Payload + q->u16Len),
              (Bytes{2, 0x12, 0x34, 1, 2, 0x11, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x00, 0x01, 0x11, 0x5F}));
    end[15] = 1;  // failed upgrade
    parse(ZNXP_MSG_OTA_END_REQ, end);
    // The hook sees 0 for the successful end and 5 for the failed one, not the raw status byte 1.
    EXPECT_EQ(g_otaEnd, (std::vector<int>{0, 5}));
    // A single entry: only the successful end reports a version, taken from the low byte 0x12.
    EXPECT_EQ(g_appVersion, (std::vector<int>{0x12}));
    EXPECT_EQ(parse(ZNXP_MSG_OTA_END_REQ, Bytes(end.begin(), end.end() - 1)), -1);
    ZNXP_vSetPort(nullptr);
}

TEST_F(NxpRecv, ModelIdentifierAndZoneStatusLengthsAreChecked)
{
    // K = 3 identifier bytes: the frame is exactly 15 bytes.
    Bytes model = {1, 0x12, 0x34, 1, 9, 0x00, 0x00, 0x00, 0x05, 0x42, 3, 'a', 'b', 'c', 200};
    // Without its last byte the frame has 14 bytes, while 11 fixed bytes, 3 characters and the LQI
    // need 15.
    parse(ZNXP_MSG_MODEL_ID_REPORT, Bytes(model.begin(), model.end() - 1));
    parse(ZNXP_MSG_MODEL_ID_REPORT, Bytes({1, 0x12}));
    EXPECT_EQ(ZWLH_uReportFilterCount(), 0u);
    parse(ZNXP_MSG_MODEL_ID_REPORT, model);
    EXPECT_EQ(ZWLH_uReportFilterCount(), 1u);
    // Zone status from an IEEE address: the 8 address bytes must be there.
    Bytes zone = {7, 1, 0x05, 0x00, 3, 0, 0x15, 0x8d, 0, 0, 0, 0, 1, 0x00, 0x21, 0, 1, 0, 0};
    // Ten bytes pass the 7-byte minimum but hold only five of the eight address bytes, so the
    // address mode must be checked too.
    parse(ZNXP_MSG_IAS_ZONE_STATUS, Bytes(zone.begin(), zone.begin() + 10));
    parse(ZNXP_MSG_IAS_ZONE_STATUS, Bytes({7, 1, 0x05, 0x00, 9, 0x12, 0x34}));  // unknown mode
    EXPECT_EQ(ZWLH_uReportFilterCount(), 1u);
    parse(ZNXP_MSG_IAS_ZONE_STATUS, zone);
    EXPECT_EQ(ZWLH_uReportFilterCount(), 2u);
    // Modes 7 and 8 address by short and by IEEE address as 2 and 3 do.
    parse(ZNXP_MSG_IAS_ZONE_STATUS, {8, 1, 0x05, 0x00, 7, 0x12, 0x34, 0x00, 0x21, 0, 1, 0, 0});
    EXPECT_EQ(ZWLH_uReportFilterCount(), 3u);
    // A new first byte makes this frame differ from those already in the filter, so the count can
    // rise.
    zone[0] = 9;
    zone[4] = 8;
    parse(ZNXP_MSG_IAS_ZONE_STATUS, zone);
    EXPECT_EQ(ZWLH_uReportFilterCount(), 4u);
}

// Every dispatched type with the least payload its layout reads: one byte less is logged and
// dropped (-1), and the controller goes on serving the next frame.
TEST_F(NxpRecv, EveryTypeShorterThanItsLayoutIsDropped)
{
    const struct {
        uint16_t type;
        uint16_t least;
    } rows[] = {
        {ZNXP_MSG_STATUS, 5},           {ZNXP_MSG_CMD_RECEIVED, 5},       {ZNXP_MSG_READ_ATTR_RSP, 10},
        {ZNXP_MSG_DEFAULT_RSP, 8},      {ZNXP_MSG_WRITE_ATTR_RSP, 8},     {ZNXP_MSG_CONFIG_REPORT_RSP, 7},
        {ZNXP_MSG_REPORT_ATTR, 11},     {ZNXP_MSG_PRIVATE_CMD_IND, 11},   {ZNXP_MSG_DEVICE_ANNOUNCE, 12},
        {ZNXP_MSG_BIND_RSP, 4},         {ZNXP_MSG_NWK_ADDR_RSP, 12},      {ZNXP_MSG_IEEE_ADDR_RSP, 12},
        {ZNXP_MSG_NODE_DESC_RSP, 17},   {ZNXP_MSG_SIMPLE_DESC_RSP, 13},   {ZNXP_MSG_ACTIVE_EP_RSP, 5},
        {ZNXP_MSG_BASIC_FF02_REPORT, 11}, {ZNXP_MSG_APP_VERSION_REPORT, 11}, {ZNXP_MSG_BASIC_FF01_REPORT, 11},
        {ZNXP_MSG_MAKER_DEVICE_REPORT, 18}, {ZNXP_MSG_IAS_ZONE_STATUS, 7}, {ZNXP_MSG_OTA_BLOCK_REQ, 30},
        {ZNXP_MSG_OTA_END_REQ, 16},     {ZNXP_MSG_COOR_NETWORK_RECORD, 41}, {ZNXP_MSG_LIGHT_RSP_7EC2, 3},
        {ZNXP_MSG_LIGHT_RSP_7EC8, 3},   {ZNXP_MSG_LUX_VOLTAGE_REPORT, 2}, {ZNXP_MSG_LUX_CFG_RSP, 4},
        {ZNXP_MSG_PEAK_VOLTAGE_REPORT, 2}, {ZNXP_MSG_PEAK_VOLTAGE_REPORT_2, 2}, {ZNXP_MSG_VERSION, 1},
        {ZNXP_MSG_NWK_PARAMS, 12},      {ZNXP_MSG_COOR_QUERY_RSP, 1},     {ZNXP_MSG_PA_STATUS_9FE1, 1},
        {ZNXP_MSG_PA_STATUS_9FE3, 1},   {ZNXP_MSG_DEVICE_SEEN, 2},        {ZNXP_MSG_LEAVE_IND, 9},
        {ZNXP_MSG_DEVICE_LEFT, 8},      {ZNXP_MSG_COOR_MANU_CODE, 2},
    };
    for (const auto &row : rows) {
        // Each minimum must be at least 1, or the subtraction would go negative and ask for a huge
        // vector. A minimum of 1 gives an empty frame.
        Bytes cut(row.least - 1, 0);
        EXPECT_EQ(ZNXP_iDataParse(row.type, cut.data(), (uint16_t)cut.size()), -1) << std::hex << row.type;
        Bytes whole(row.least, 0);
        EXPECT_EQ(ZNXP_iDataParse(row.type, whole.data(), (uint16_t)whole.size()), 0) << std::hex << row.type;
        // Over-long frames (the largest a frame holds) are taken too, reading only their layout.
        Bytes big(ZNXP_RX_PAYLOAD_MAX, 0xFF);
        // The result is left unchecked, since length fields of 0xFF may claim more than the frame
        // holds; the point is that decoding returns.
        ZNXP_iDataParse(row.type, big.data(), (uint16_t)big.size());
        // Clears queued answers and filter entries so one type's frame cannot affect the next row.
        ZNXP_vResetForTest(devnull);
        ZWLH_vPacketRecordClear();
    }
}

std::vector<ZDO_tsZdoCmd> g_coor;
std::vector<int> g_scene;

TEST_F(NxpRecv, SceneRecallAndViewStatusesReachTheSceneHook)
{
    ZNXP_tsPort port = {};
    // Packs both arguments into one number: type 0xA5 with sequence 0x31 is stored as 0xA531.
    port.pfnSceneStatus = [](uint16_t type, uint8_t seq) { g_scene.push_back(type << 8 | seq); };
    ZNXP_vSetPort(&port);
    parse(ZNXP_MSG_STATUS, {0, 0, 0x00, 0xA5, 0x31});
    parse(ZNXP_MSG_STATUS, {0, 0, 0x00, 0xA0, 0x32});
    // Status for type 0x92 must not reach the hook, so the list below has two entries.
    parse(ZNXP_MSG_STATUS, {0, 0, 0x00, 0x92, 0x33});
    EXPECT_EQ(g_scene, (std::vector<int>{0xA531, 0xA032}));
    ZNXP_vSetPort(nullptr);
}

TEST_F(NxpRecv, CoordinatorReportsReachTheCoordinatorAsVendorIndications)
{
    ZDO_tsPort zp = {};
    zp.pfnCoordinatorResponse = [](const ZDO_tsZdoCmd *c) { g_coor.push_back(*c); };
    ZDO_vSetPort(&zp);
    // Millivolts and the expected level, from zero to the largest two-byte value; 12 mV still
    // gives level 0.
    struct {
        uint16_t mv;
        uint32_t level;
    } lux[] = {{0, 0}, {12, 0}, {1000, 37}, {65535, 2470}};
    for (const auto &l : lux) {
        g_coor.clear();
        // The voltage travels high byte first: 1000 is sent as 0x03, 0xE8.
        parse(ZNXP_MSG_LUX_VOLTAGE_REPORT, {(uint8_t)(l.mv >> 8), (uint8_t)l.mv});
        ASSERT_EQ(g_coor.size(), 1u);
        EXPECT_EQ(g_coor[0].u16Code, ZDO_COOR_ILL_REPORT);
        EXPECT_EQ(g_coor[0].uPayload.sCoorRsp.u32Value, l.level) << l.mv;
    }
    g_coor.clear();
    parse(ZNXP_MSG_NWK_PARAMS, {0x1A, 0x62, 15, 0, 0x00, 0x15, 0x8D, 0, 1, 2, 3, 4});
    // The text starts after the first byte and has no terminator in the frame, so the string
    // comparison below also checks that the decoder ends it.
    parse(ZNXP_MSG_VERSION, {0, '0', '.', '1'});
    ASSERT_EQ(g_coor.size(), 2u);
    EXPECT_EQ(g_coor[0].u16Code, ZDO_COOR_NWK_INFO_RSP);
    EXPECT_EQ(g_coor[0].uPayload.sNwkInfoRsp.u16PanId, 0x1A62);
    EXPECT_EQ(g_coor[0].uPayload.sNwkInfoRsp.u8Channel, 15);
    EXPECT_EQ(g_coor[0].uPayload.sNwkInfoRsp.u64Mac, 0x00158D0001020304ull);
    EXPECT_STREQ(g_coor[1].uPayload.sVersionRsp.acVersion, "0.1");
    // The fixture does not reset the ZDO port, so the hook must be removed here or later tests
    // would still call it.
    ZDO_vSetPort(nullptr);
}

std::vector<uint64_t> g_left;

// A leave indication with the rejoin flag set keeps the device (it comes back); without it, and on
// the device-left message, the device is reported gone.
TEST_F(NxpRecv, LeaveWithTheRejoinFlagKeepsTheDevice)
{
    ZDO_tsPort zp = {};
    zp.pfnDeviceLeave = [](uint64_t ieee) { g_left.push_back(ieee); };
    ZDO_vSetPort(&zp);
    // Eight address bytes, high byte first, then the rejoin flag.
    parse(ZNXP_MSG_LEAVE_IND, {0x00, 0x15, 0x8D, 0, 0, 0, 0, 0x01, 1});
    EXPECT_TRUE(g_left.empty());
    parse(ZNXP_MSG_LEAVE_IND, {0x00, 0x15, 0x8D, 0, 0, 0, 0, 0x02, 0});
    parse(ZNXP_MSG_DEVICE_LEFT, {0x00, 0x15, 0x8D, 0, 0, 0, 0, 0x03});
    // The differing last address bytes show which frames were reported and in what order; address
    // 1, which had the flag set, is absent.
    EXPECT_EQ(g_left, (std::vector<uint64_t>{0x00158D0000000002ull, 0x00158D0000000003ull}));
    ZDO_vSetPort(nullptr);
}

}  // namespace

}  // namespace nxp_recv_test
