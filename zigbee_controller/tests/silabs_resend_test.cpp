// Sequence numbers the Silicon Labs host announces for outgoing ZCL frames, stamped on the packet
// records. The host numbers every transmission itself, a resend too, so a resent command must take
// the new number, and an announcement must stamp the command it announces, not another one waiting
// for the same device. Beside them, what the host's receive path makes of an attribute value: a
// lock's secret is not logged, a value longer than any attribute takes is dropped, and the record
// after a refused one of a read response is still handed on; and the 16-bit fields of IAS zone
// commands, which the host gives in the air's order.
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "silabs_fixture.h"
#include "zcl/zcl.h"
#include "zlog.h"

namespace silabs_resend_test {

using namespace coor_test;

namespace {

const uint64_t kMac = 0x00124B0000000002ull;
const uint16_t kShort = 0x2222;

class SilabsResend : public SilabsHostTest {
public:
    void SetUp() override
    {
        SilabsHostTest::SetUp();
        ASSERT_NE(addDevice(kMac, kShort), nullptr);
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

    // A frame of the device on one of the host's message topics.
    static void host_frame(const char *name, uint16_t cluster, const std::string &hex)
    {
        SilabsHostTest::host_frame(name, kMac, kShort, cluster, hex);
    }

    // The debug log of fn (standard error, at debug level).
    static std::string debug_log(void (*fn)(SilabsResend *), SilabsResend *self)
    {
        char path[] = "/tmp/silabs_log_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        fflush(stderr);
        int saved = dup(2);
        dup2(fd, 2);
        log_output_set(ZLOG_DEST_STDERR, 0, nullptr);
        log_output_level_set(7);
        fn(self);
        fflush(stderr);
        log_output_level_set(3);
        dup2(saved, 2);
        close(saved);
        close(fd);
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        unlink(path);
        return ss.str();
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

TEST_F(SilabsResend, SecretAttributeValueIsMaskedInTheReceiveLog)
{
    ZLOG_vSetSecretAttributeCheck([](uint16_t c, uint16_t a) { return c == 0x0101 && a == 0xFFAB; });
    std::string l = debug_log(
        [](SilabsResend *t) {
            // a report of a secret 32-bit value (bytes a7..da), then of an ordinary attribute
            t->host_frame("MessageReceived", 0x0101, "18600A" "ABFF23" "DAC9B8A7" "000030" "01");
        },
        this);
    ZLOG_vSetSecretAttributeCheck(nullptr);
    EXPECT_NE(l.find("Attribute: 0xffab, Type:0x23, Len:4, data[0]:" ZLOG_SECRET_MASK), std::string::npos) << l;
    for (const char *b : {"0xa7", "0xb8", "0xc9", "0xda"}) {
        EXPECT_EQ(l.find(std::string("data[0]:") + b), std::string::npos) << l;
    }
    EXPECT_NE(l.find("Attribute: 0x0000, Type:0x30, Len:1, data[0]:0x01"), std::string::npos) << l;
}

// A read response whose first record was refused still hands on the record after it.
TEST_F(SilabsResend, ReadResponseRecordAfterARefusedOneIsHandedOn)
{
    ZCL_tsZclHeader h = {};
    h.sAddress = addr();
    h.u8SrcEndpoint = 1;
    h.u16ClusterId = 0x0402;
    ZCL_vZclPacketCreatDevAttribute(&h, 0x0000, 0x29);  // the node that keeps the temperature
    // Read Attributes Response: 0x0001 refused (0x86), then 0x0000 = 0x0834 (21.00 degrees).
    host_frame("MessageReceived", 0x0402, "1842" "01" "0100" "86" "0000" "00" "29" "3408");
    const ZCL_tsDevAttribute *a = ZDEV_psDevAttributeFind(ZDEV_psDeviceListFindByMac(kMac)->psAttributeList, 0x0402,
                                                          0x0000, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->uValue.u32Value, 0x0834u);
}

// IAS zone commands come from the host in the air's byte order; the core reads their 16-bit fields
// in the stack's (high byte first): a status change has them at 0 (zone status) and 4 (delay), an
// enroll request at 0 (zone type) and 2 (manufacturer code). Other clusters' commands stay as sent.
TEST_F(SilabsResend, IasZoneCommandFieldsReachTheCoreInTheStacksOrder)
{
    const struct {
        uint16_t cluster;
        const char *frame;  // ZCL header (cluster-specific, from the server) and payload
        const char *core;   // the payload the core is handed
    } cases[] = {
        {0x0500, "0907" "00" "2100" "00" "01" "0A00", "ClusterCmdRecv len:6,data:00 21 00 01 00 0a "},
        {0x0500, "0908" "01" "1500" "5F11", "ClusterCmdRecv len:4,data:00 15 11 5f "},
        {0x0006, "0909" "00" "2100" "00" "01" "0A00", "ClusterCmdRecv len:6,data:21 00 00 01 0a 00 "},
    };
    for (const auto &c : cases) {
        static const char *s_frame;
        static uint16_t s_cluster;
        s_frame = c.frame;
        s_cluster = c.cluster;
        std::string l = debug_log([](SilabsResend *t) { t->host_frame("MessageReceived", s_cluster, s_frame); }, this);
        EXPECT_NE(l.find(c.core), std::string::npos) << c.frame << "\n" << l;
    }
}

// A water-leak sensor's zone status change through the host goes north as the device sent it.
TEST_F(SilabsResend, ZoneStatusOfASensorGoesNorthUnswapped)
{
    ZDEV_tsDevObject *o = ZDEV_psDeviceFindByShortId(kShort);
    o->u16DeviceID = 0x0402;
    o->u32ModelKey = 55;
    g_north.clear();
    host_frame("MessageReceived", 0x0500, "0907" "00" "2100" "00" "01" "0000");
    ASSERT_EQ(g_north.size(), 1u);
    EXPECT_NE(g_north[0].find(R"({"res_name":"3.1.85","value":33})"), std::string::npos) << g_north[0];
}

TEST_F(SilabsResend, ValueLongerThanAnyAttributeIsDropped)
{
    // A long octet string of 400 bytes fits the host's message but no attribute value.
    std::string l = debug_log(
        [](SilabsResend *t) {
            t->host_frame("MessageReceived", 0x0000, "18610A" "004044" "9001" + std::string(800, 'E'));
        },
        this);
    EXPECT_NE(l.find("attribute 0x4000 of type 0x44 is 402 bytes long"), std::string::npos) << l;
    EXPECT_EQ(l.find("Attribute: 0x4000"), std::string::npos) << l;
}

}  // namespace

}  // namespace silabs_resend_test
