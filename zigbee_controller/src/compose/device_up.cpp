// What the device registry hands up (devices/device.h), filled from the modules above it: the
// northbound API's reports, the automation's device lists and the coordinator.
#include <cJSON.h>

#include "automation/automate_agent.h"
#include "clusters/zcl_cluster_init.h"
#include "coordinator/coordinator.h"
#include "coordinator/coordinator_cmd.h"
#include "devices/device.h"
#include "protocol/bacnet/zapi.h"
#include "tool/utility.h"

namespace {

// Gives the device registry its table of upward calls. The join, leave and JSON adapters all end
// in one path that wraps a raw value in a property item, reports it and frees it. The other
// adapters only fix an argument or fetch one for the broker, the automation and the coordinator's
// clock.
void report(ZDEV_tsDevObject *psObject, uint8_t u8DataType, uint16_t u16Property, const void *pvRaw)
{
    ZAPI_tsPropertyItem *psItem = NULL;
    // A failed creation ends here: nothing is reported, and the caller gets no sign of it.
    if (ZAPI_iPropertyItemCreat(&psItem, u8DataType, 0, 0, 0, u16Property, pvRaw) == 0) {
        ZAPI_iReport(psObject, psItem, 0);
        ZAPI_vPropertyItemFree(psItem);
    }
}

void join_report(ZDEV_tsDevObject *psObject, uint32_t u32Version)
{
    // The parameter's own address is the raw value; the item is created, reported and freed before
    // it goes out of scope.
    report(psObject, 0x23, ZAPI_PPTID_DEVICE_JOIN, &u32Version);
}

void leave_report(ZDEV_tsDevObject *psObject)
{
    report(psObject, 0x42, ZAPI_PPTID_DEVICE_LEAVE, psObject->au8DevDid);
}

void report_json(ZDEV_tsDevObject *psObject, uint16_t u16Property, cJSON *psValue)
{
    report(psObject, ZAPI_DATA_TYPE_JSON, u16Property, psValue);
}

int publish_report(const char *pcText, int iLen)
{
    return BACNET_iMqttPublish(BACNET_MSG_KIND_REPORT, pcText, iLen);
}

void automate_addr_changed(uint64_t u64Mac)
{
    Automate_vUpdateAllAddr(0, u64Mac, AUTOMATE_ADDR_ONE);
}

void coordinator_time_sync(void)
{
    ZCDEV_iSetCoordinatorTime(UTLT_u32GetLocalTimes(ZCDEV_pcGetTimeZone()));
}

}  // namespace

// Filled by position, so the order must match the members of ZDEV_tsUp.
const ZDEV_tsUp ZDEV_sUp = {
    join_report,
    leave_report,
    report,
    report_json,
    publish_report,
    BACNET_u32GetPacketId,
    Automate_AddDevToSyncList,
    Automate_DelDevFromSyncList,
    automate_addr_changed,
    ZCDEV_iDeleteNetwork,
    coordinator_time_sync,
    ZCDEV_psGetCoordinator,
    ZCDEV_u64GetCoordinatorMac,
    ZCL_vJoinClusterInit,
};
