// Sequence numbers the Silicon Labs host announces for outgoing ZCL frames, stamped on the packet
// records. The host numbers every transmission itself, a resend too, so a resent command must take
// the new number, and an announcement must stamp the command it announces, not another one waiting
// for the same device.
#include <stdio.h>

#include "coordinator_fixture.h"
#include "silabs/silabs_link.h"
#include "silabs/silabs_recv.h"
#include "zcl/zcl.h"

using namespace coor_test;

namespace {

const uint64_t kMac = 0x00124B0000000002ull;
const uint16_t kShort = 0x2222;
const uint64_t kCoor = 0x000B57FFFE123456ull;

std::vector<std::string> g_lists;
void record(const char *, const char *pcText) { g_lists.emplace_back(pcText); }

class SilabsResend : public CoordinatorTest {
protected:
    void SetUp() override
    {
        CoordinatorTest::SetUp();
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_EFR32MG;
        ZSICL_vInstall();
        ZSICL_vResetForTest();
        ZSICL_vSetPublisher(record);
        ZCDEV_iSetCoordintorMacAddr(kCoor);
        g_lists.clear();
        ASSERT_NE(addDevice(kMac, kShort), nullptr);
    }
    void TearDown() override
    {
        ZSICL_vSetPublisher(nullptr);
        ZCL_vSetPort(nullptr);
        ZDO_vSetPort(nullptr);
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_NONE;
        g_lists.clear();
        CoordinatorTest::TearDown();
    }

    static ZCL_tsAddress addr() { return {ZCL_ADDR_MODE_SHORT, kShort}; }

    // Published command lists that contain this text.
    static int sent(const char *pcText)
    {
        int n = 0;
        for (const std::string &l : g_lists) {
            n += l.find(pcText) != std::string::npos;
        }
        return n;
    }

    static void read(uint16_t cluster, uint16_t attribute)
    {
        ZCL_tsRequestInfo r = {};
        ASSERT_EQ(ZclGeneralCmd_iReadAttributeCmd(addr(), cluster, attribute, 1, 0, &r), 0);
    }

    // A frame on one of the host's message topics ("MessagePreSentCallback" announces an outgoing
    // one, "MessageReceived" brings the device's).
    void host_frame(const char *name, uint16_t cluster, const char *hex)
    {
        char topic[64];
        snprintf(topic, sizeof topic, "gw/%016llX/%s", (unsigned long long)kCoor, name);
        char json[512];
        snprintf(json, sizeof json,
                 "{\"eui64\":\"0x%016llX\",\"sourceAddress\":\"0x%04X\",\"clusterId\":\"0x%04X\","
                 "\"profileId\":\"0x0104\",\"sourceEndpoint\":\"01\",\"APSCounter\":\"07\",\"APSPlayload\":\"0x%s\","
                 "\"linkQuality\":200,\"rssi\":-50}",
                 (unsigned long long)kMac, kShort, cluster, hex);
        ZSICL_iMqttMessageHandle(topic, (int)strlen(topic), json, (int)strlen(json));
    }

    static ZWLH_tsPacketRecord *general_record(uint8_t seq, uint16_t cluster)
    {
        return ZWLH_psZclAnswerFind(kShort, seq, ZWLH_TYPE_GENERAL, cluster, ZCL_GENERAL_READ_ATTR);
    }
};

TEST_F(SilabsResend, AnswerToAResentClusterCommandFindsItsRecord)
{
    // Through this host only one model's cluster commands are resent.
    ZDEV_psDeviceFindByShortId(kShort)->u32ModelKey = 441;
    ZCL_tsZclHeader h = {};
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = 1;
    h.u16ClusterId = 0x0006;
    h.sAddress = addr();
    ZCL_tuClusterPayload p = {};
    p.u32CmdId = 1;
    ASSERT_EQ(ZCL_iInsertSendClusterCmd(&h, &p), 0);
    ASSERT_EQ(sent("zcl on-off on"), 1);
    host_frame("MessagePreSentCallback", 0x0006, "014201");
    ASSERT_NE(ZWLH_psZclAnswerFind(kShort, 0x42, ZWLH_TYPE_CLUSTER, 0x0006, 1), nullptr);

    // No answer: the command goes out again and the host announces it under a new number.
    g_mono += ZWLH_RESEND_INTERVAL_MS + ZWLH_TASK_PERIOD_MS;
    ZWLH_vPacketRecordTask();
    ASSERT_EQ(sent("zcl on-off on"), 2);
    host_frame("MessagePreSentCallback", 0x0006, "014301");
    ZWLH_tsPacketRecord *psRecord = ZWLH_psZclAnswerFind(kShort, 0x43, ZWLH_TYPE_CLUSTER, 0x0006, 1);
    ASSERT_NE(psRecord, nullptr);
    EXPECT_EQ(ZWLH_psZclAnswerFind(kShort, 0x42, ZWLH_TYPE_CLUSTER, 0x0006, 1), nullptr);
    // An answer looked up by sequence number alone (as the private cluster's are) finds it too.
    EXPECT_EQ(ZWLH_psZclWirelessPacketFind(kShort, 0x43, ZWLH_TYPE_ANY), psRecord);
}

TEST_F(SilabsResend, EachWaitingCommandTakesTheNumberAnnouncedForItsCluster)
{
    // A read on On/Off is sent and stamped, a read on Basic follows, then the first is resent: both
    // wait for a number, the older record first in the list.
    read(0x0006, 0x0000);
    host_frame("MessagePreSentCallback", 0x0006, "0050000000");
    g_mono += 2000;
    read(0x0000, 0x0005);
    g_mono += ZWLH_RESEND_INTERVAL_MS - 2000 + ZWLH_TASK_PERIOD_MS;
    ZWLH_vPacketRecordTask();
    ASSERT_EQ(sent("zcl global read 0x0006 0x0000"), 2);
    ASSERT_EQ(sent("zcl global read 0x0000 0x0005"), 1);

    // The host announces them in the order it sends them: Basic first.
    host_frame("MessagePreSentCallback", 0x0000, "0051000500");
    host_frame("MessagePreSentCallback", 0x0006, "0052000000");
    EXPECT_NE(general_record(0x51, 0x0000), nullptr);
    EXPECT_NE(general_record(0x52, 0x0006), nullptr);
    EXPECT_EQ(general_record(0x51, 0x0006), nullptr);
    EXPECT_EQ(general_record(0x52, 0x0000), nullptr);
}

}  // namespace
