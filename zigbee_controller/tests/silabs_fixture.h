// A coordinator on the Silicon Labs host: the host link installed, the command lists it publishes
// recorded, and host messages fed in as the host's MQTT topics would bring them.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "coordinator_fixture.h"
#include "links/silabs/silabs_link.h"
#include "links/silabs/silabs_recv.h"

namespace coor_test {

// Command lists the host link published, oldest first.
inline std::vector<std::string> g_lists;
inline void record_list(const char *, const char *pcText) { g_lists.emplace_back(pcText); }

class SilabsHostTest : public CoordinatorTest {
protected:
    static constexpr uint64_t kCoor = 0x000B57FFFE123456ull;

    void SetUp() override
    {
        CoordinatorTest::SetUp();
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_EFR32MG;
        ZSICL_vInstall();
        ZSICL_vResetForTest();
        ZSICL_vSetPublisher(record_list);
        ZCDEV_iSetCoordintorMacAddr(kCoor);
        g_lists.clear();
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

    // A host message on one of its topics, from the coordinator kCoor.
    static void host(const char *name, const std::string &json)
    {
        char topic[64];
        snprintf(topic, sizeof topic, "gw/%016llX/%s", (unsigned long long)kCoor, name);
        ZSICL_iMqttMessageHandle(topic, (int)strlen(topic), json.c_str(), (int)json.size());
    }
    // A ZCL frame on one of the host's message topics ("MessagePreSentCallback" announces an
    // outgoing one, "MessageReceived" brings a device's), its APS payload given in hex.
    static void host_frame(const char *name, uint64_t mac, uint16_t source, uint16_t cluster, const std::string &hex)
    {
        char head[256];
        snprintf(head, sizeof head,
                 "{\"eui64\":\"0x%016llX\",\"sourceAddress\":\"0x%04X\",\"clusterId\":\"0x%04X\","
                 "\"profileId\":\"0x0104\",\"sourceEndpoint\":\"01\",\"APSCounter\":\"07\",\"APSPlayload\":\"0x",
                 (unsigned long long)mac, source, cluster);
        host(name, head + hex + "\",\"linkQuality\":200,\"rssi\":-50}");
    }
};

}  // namespace coor_test
