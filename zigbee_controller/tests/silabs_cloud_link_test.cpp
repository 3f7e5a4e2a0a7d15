// The cloud-link state told to a device through the Silicon Labs host, and the device's write
// response taken as its confirmation. A write response names no attribute, so it counts only when it
// finds the write it answers by the sequence number the host announced for that transmission; the
// host numbers a resend anew.
#include <stdio.h>

#include "coordinator/coordinator_report_netstatus.h"
#include "handlers/device_services.h"
#include "private/velk_cluster.h"
#include "silabs_fixture.h"
#include "storage.h"

namespace silabs_cloud_link_test {

using namespace coor_test;

namespace {

const uint64_t kMac = 0x00124B0000000001ull;
const uint16_t kShort = 0x1111;

class SilabsCloudLink : public SilabsHostTest {
protected:
    void SetUp() override
    {
        SilabsHostTest::SetUp();
        ZCDEV_vServiceHooksInstall();
    }
    void TearDown() override
    {
        ZDEV_vSetMembershipHook(nullptr);
        ZDEV_vSetDeviceServices(nullptr);
        ZclVelk_vSetHooks(nullptr);
        SilabsHostTest::TearDown();
    }

    int notify_flag(uint64_t mac)
    {
        char ac[24];
        ZDEV_vMacText(mac, ac, sizeof(ac));
        const cJSON *item = storage_entry_list_query_string("GwNetStatus", "mac", ac);
        const cJSON *f = cJSON_GetObjectItemCaseSensitive(item, "DevNotifyFlg");
        return cJSON_IsNumber(f) ? f->valueint : -1;
    }

    void set_cloud_link(int link)
    {
        char text[32];
        snprintf(text, sizeof text, "{\"cloud_link\":%d}", link);
        cJSON *json = cJSON_Parse(text);
        ZAPI_tsPropertyItem item = {};
        item.u16DevPropertyId = ZCDEV_PPTID_CLOUD;
        item.u8ValueClass = ZAPI_VALUE_JSON;
        item.uValue.psJson = json;
        item.u32PacketId = 55;
        ZCDEV_iCoorPropertyWrite(ZCDEV_psGetCoordinator(), &item);
        cJSON_Delete(json);
    }

    // A device that asked for the state (its heartbeat's wish), and the state 1 written to it through
    // the host, unconfirmed so far.
    void ask_and_tell()
    {
        ZDEV_tsDevObject *a = addDevice(kMac, kShort);
        ASSERT_NE(a, nullptr);
        a->u16ManufacturerCode = 0x115F;
        ZDEV_iGwSaveDevNetworkNotifyStatus(a, 1);
        set_cloud_link(1);
        EXPECT_EQ(writes(), 1);
        EXPECT_EQ(notify_flag(kMac), 1);
    }

    // Command lists published so far that write the state 1 to the device.
    int writes() const
    {
        int n = 0;
        for (const std::string &l : g_lists) {
            n += l.find("zcl global write 0xfcc0 0x00e4 0x23 {01000000}") != std::string::npos &&
                 l.find("send 0x1111 1 1") != std::string::npos;
        }
        return n;
    }

    static void host_frame(const char *name, uint64_t mac, uint16_t cluster, const std::string &hex,
                           uint16_t source = 0)
    {
        SilabsHostTest::host_frame(name, mac, source, cluster, hex);
    }
};

TEST_F(SilabsCloudLink, WriteResponseThroughTheHostConfirmsTheState)
{
    ask_and_tell();
    // The host announces the frame with the sequence number it chose, then the device answers.
    host_frame("MessagePreSentCallback", kMac, 0xFCC0, "045F1142" "02" "E40023" "01000000");
    // A refusal (status 0x86 for the attribute) is no confirmation, nor is an answer of another
    // sequence number.
    host_frame("MessageReceived", kMac, 0xFCC0, "1C5F1142" "04" "86" "E400", kShort);
    host_frame("MessageReceived", kMac, 0xFCC0, "1C5F1141" "04" "00", kShort);
    EXPECT_EQ(notify_flag(kMac), 1);
    host_frame("MessageReceived", kMac, 0xFCC0, "1C5F1142" "04" "00", kShort);
    EXPECT_EQ(notify_flag(kMac), 0);
}

TEST_F(SilabsCloudLink, AnswerToTheResentWriteConfirmsTheState)
{
    ask_and_tell();
    host_frame("MessagePreSentCallback", kMac, 0xFCC0, "045F1142" "02" "E40023" "01000000");
    // No answer: the write goes out again, and the host gives the frame a new sequence number.
    g_mono += ZWLH_RESEND_INTERVAL_MS + ZWLH_TASK_PERIOD_MS;
    ZWLH_vPacketRecordTask();
    ASSERT_EQ(writes(), 2);
    host_frame("MessagePreSentCallback", kMac, 0xFCC0, "045F1143" "02" "E40023" "01000000");
    host_frame("MessageReceived", kMac, 0xFCC0, "1C5F1143" "04" "00", kShort);
    EXPECT_EQ(notify_flag(kMac), 0);
}

}  // namespace

}  // namespace silabs_cloud_link_test
