// ZCL indications from the NXP link: each type's frame cut below its layout is logged and
// dropped, a value or payload that claims more bytes than the frame holds is dropped, and a whole
// frame reaches the ZCL core (seen through the duplicate filter, which every handled frame enters).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devices/nxp/zigbee_nxp.h"
#include "devices/nxp/zigbee_nxp_port.h"
#include "zcl/packet_record.h"
#include "zcl/zcl.h"
#include "zcl/zcl_port.h"
#include "zconfig.h"
#include "zlog.h"

using Bytes = std::vector<uint8_t>;

namespace {

class NxpRecv : public ::testing::Test {
protected:
    int devnull = -1;
    void SetUp() override
    {
        log_output_level_set(0);
        devnull = open("/dev/null", O_WRONLY);
        ZNXP_vResetForTest(devnull);
        ZNXP_vSetPort(nullptr);
        ZCL_tsPort port = {};
        port.pfnNwkAddrQuery = [](uint16_t) { return 0; };  // every short address counts as known
        ZCL_vSetPort(&port);
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5169;
        ZWLH_vPacketRecordClear();
    }
    void TearDown() override
    {
        ZWLH_vPacketRecordClear();
        ZNXP_vResetForTest(-1);
        close(devnull);
    }
    int parse(uint16_t type, const Bytes &b)
    {
        return ZNXP_iDataParse(type, b.empty() ? nullptr : b.data(), (uint16_t)b.size());
    }
};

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

TEST_F(NxpRecv, CutFramesAreDroppedWholeOnesHandled)
{
    for (const Case &c : kCases) {
        ZWLH_vPacketRecordClear();
        for (size_t n = 0; n < c.whole.size(); n++) {
            Bytes cut(c.whole.begin(), c.whole.begin() + (long)n);
            parse(c.type, cut);
            EXPECT_EQ(ZWLH_uReportFilterCount(), 0u) << c.name << " cut to " << n;
        }
        EXPECT_EQ(parse(c.type, c.whole), 0) << c.name;
        // Default responses are not filtered; every other whole frame entered the filter.
        EXPECT_EQ(ZWLH_uReportFilterCount(), c.type == ZNXP_MSG_DEFAULT_RSP ? 0u : 1u) << c.name;
    }
    // Responses that need their sent record: a cut frame is refused before anything is read.
    EXPECT_EQ(parse(ZNXP_MSG_WRITE_ATTR_RSP, {1, 0, 0x12, 0x34, 0x00, 0x06, 1}), -1);
    EXPECT_EQ(parse(ZNXP_MSG_CONFIG_REPORT_RSP, {1, 0x12, 0x34, 1, 0x04, 0x02}), -1);
    EXPECT_EQ(parse(ZNXP_MSG_STATUS, {0, 0, 0x01}), -1);
}

TEST_F(NxpRecv, ClaimsBeyondTheFrameAreDropped)
{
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
        EXPECT_EQ(parse(c.type, c.frame), 0) << c.name;
        EXPECT_EQ(ZWLH_uReportFilterCount(), 0u) << c.name;
    }
}

}  // namespace
