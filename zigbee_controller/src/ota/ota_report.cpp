// Upgrade reports north (see ota_report.h).
#include "ota/ota_report.h"

#include "coordinator/coordinator.h"
#include "devices/device.h"
#include "protocol/bacnet/zapi.h"
#include "zlog.h"

// Sends a property value north for the device with a given MAC, or gives it to an installed sink
// instead. The three public report calls differ only in property id and resource name and meet in
// ota_report, which builds a property item, reports it and frees it.
static ZdevOta_tpfnReportSink s_pfnSink;

void ZdevOta_vSetReportSink(ZdevOta_tpfnReportSink pfnSink)
{
    s_pfnSink = pfnSink;
}

// The coordinator's own record is tried first, then the device list is searched; a NULL result
// makes the caller drop the report.
static ZDEV_tsDevObject *device_by_mac(uint64_t u64Mac)
{
    ZDEV_tsDevListItem *psCoor = ZCDEV_psGetCoordinator();
    if (psCoor && psCoor->psDevObject && psCoor->psDevObject->u64MacAddr == u64Mac) {
        return psCoor->psDevObject;
    }
    return ZDEV_psDeviceFindByMac(u64Mac);
}

static void ota_report(uint64_t u64Mac, uint16_t u16Property, uint8_t u8Value, const char *pcResource)
{
    ZLOG_INFO("upgrade report mac:%llx property:0x%04x value:%u", (unsigned long long)u64Mac, u16Property, u8Value);
    if (s_pfnSink) {
        ZdevOta_tsReport r = {u64Mac, u16Property, u8Value, pcResource};
        s_pfnSink(&r);
        return;
    }
    ZDEV_tsDevObject *psDev = device_by_mac(u64Mac);
    if (!psDev) {
        return;
    }
    ZAPI_tsPropertyItem *psItem = NULL;
    if (ZAPI_iPropertyItemCreatByValue(&psItem, 0x20, 0, 0, 0, u16Property, &u8Value) != 0 || !psItem) {
        return;
    }
    if (pcResource) {
        ZAPI_vPropertyItemSetResource(psItem, pcResource);
    }
    ZAPI_iReport(psDev, psItem, 0);
    ZAPI_vPropertyItemFree(psItem);
}

void ZdevOta_vDevUpgradeStatusReport(uint64_t u64Mac, uint8_t u8Status)
{
    ota_report(u64Mac, ZAPI_PPTID_UPGRADE_STATUS, u8Status, NULL);
}

void ZdevOta_vDevUpgradeProgressReport(uint64_t u64Mac, uint8_t u8Progress)
{
    ota_report(u64Mac, ZAPI_PPTID_UPGRADE_PROGRESS, u8Progress, NULL);
}

void ZdevOta_vUpgradeStatusReport(uint64_t u64Mac, uint8_t u8Status, const char *pcResource)
{
    // NULL becomes an empty string so that the item still gets a resource, a step ota_report
    // leaves out for NULL.
    ota_report(u64Mac, ZAPI_PPTID_OTA_STATUS, u8Status, pcResource ? pcResource : "");
}
