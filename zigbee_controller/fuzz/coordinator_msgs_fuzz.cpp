// The coordinator module's NXP messages (child-table transfers both ways, restore results,
// start-up information, neighbour-table answers, energy results), the messages that drive the
// link itself (status answers, the command-received report, the coordinator's start, reset
// requests, network up, factory-new restart, manufacturer code, version, network parameters,
// amplifier and temperature answers), all through the link's receive dispatch, and a router's
// neighbour report, over any bytes. The input is a run of messages (type selector, length,
// payload) so that the transfers see their parts in every order; a router record never leaves
// its buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_backup.h"
#include "coordinator/coordinator_channel.h"
#include "coordinator/coordinator_net.h"
#include "coordinator/coordinator_nxp_msgs.h"
#include "coordinator/coordinator_tasks.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "fuzz_scratch.h"
#include "ztimer.h"
#include "zuart.h"

namespace {

const uint16_t kTypes[] = {
    0x0C15, 0x0C17, 0x0C18, 0x0C19, 0x0D01, 0x0D04, 0x0D05, 0x0D06, 0x9A04, 0x9F84, 0x9F8C, 0x9F97, 0x9FF2,
    // link control
    0x8000, 0x9F96, 0x6FF2, 0x0C13, 0x8012, 0x9F80, 0x9F81, 0x8024, 0x8007, 0x8FF0, 0x6FF4, 0x8010, 0x801A,
    0x9FE1, 0x9FE3, 0x9F8A,
};

void setup(void)
{
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_scratch::enter("coor_msgs", true);
    GPIO_vSetSysfsRoot(fuzz_scratch::dir());
    GPIO_vSetSleeper([](uint32_t) {});
    ZNXP_tsPort port = {};
    port.pfnPublishNorth = [](const char *) { return 0; };
    ZNXP_vSetPort(&port);
    ZCDEV_vCoordinatorReset();
    ZCDEV_vSetExitHook([](int) {});
    ZCDEV_vNxpMessagesInstall();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    ZCDEV_vSetCloudLink(1);
    size_t o = 0;
    while (o + 2 <= size) {
        uint16_t type = kTypes[data[o] % (sizeof kTypes / sizeof kTypes[0])];
        size_t len = data[o + 1];
        o += 2;
        if (len > size - o) len = size - o;
        ZNXP_iDataParse(type, data + o, (uint16_t)len);
        o += len;
    }
    ZCDEV_vCoordinatorTextValue(data, (uint16_t)(size > 0xFFFF ? 0xFFFF : size));
    uint8_t record[10 + 13 * ZCDEV_ROUTER_NEIGHBOURS_MAX + 4];
    size_t n = ZCDEV_szRouterNeighbourRecord(1, data, size, record, sizeof record);
    if (n > sizeof record) abort();
    ZNXP_vResetForTest(-1);
    ZTIMER_vClearAll();
    ZCDEV_vBackupReset();
    ZCDEV_vTasksReset();
    ZCDEV_vChannelChoiceReset();
    return 0;
}
