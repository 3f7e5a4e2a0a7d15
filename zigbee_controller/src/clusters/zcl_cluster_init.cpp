// Join-time cluster initialisation (see zcl_cluster_init.h).
#include "clusters/zcl_cluster_init.h"

#include "zcl/zcl.h"
#include "zdo/zdo.h"
#include "zlog.h"

namespace {

// Runs the join-time steps for one cluster of a device. ZclStd_vClusterInit unwraps a cluster
// entry for ZCL_iClusterInit, which looks the cluster up in a constant table and then sends the
// bind, the listed reads and, for 0x0001, a report configuration, in that order. No state is kept
// between calls, and the results of the single requests do not change the return value.
struct InitRow {
    uint16_t u16Cluster;
    uint16_t au16Reads[3];  // 0xFFFF: none
};

// A row without reads still has an effect: being listed is what gets the cluster bound.
const InitRow s_asInits[] = {
    {0x0001, {0xFFFF, 0xFFFF, 0xFFFF}}, {0x0002, {0xFFFF, 0xFFFF, 0xFFFF}}, {0x0006, {0xFFFF, 0xFFFF, 0xFFFF}},
    {0x0008, {0x0000, 0xFFFF, 0xFFFF}}, {0x000C, {0xFFFF, 0xFFFF, 0xFFFF}}, {0x000D, {0xFFFF, 0xFFFF, 0xFFFF}},
    {0x000F, {0xFFFF, 0xFFFF, 0xFFFF}}, {0x0010, {0xFFFF, 0xFFFF, 0xFFFF}}, {0x0012, {0xFFFF, 0xFFFF, 0xFFFF}},
    {0x0013, {0xFFFF, 0xFFFF, 0xFFFF}}, {0x0300, {0x0003, 0x0004, 0xFFFF}}, {0x0400, {0xFFFF, 0xFFFF, 0xFFFF}},
    {0x0402, {0xFFFF, 0xFFFF, 0xFFFF}}, {0x0403, {0xFFFF, 0xFFFF, 0xFFFF}}, {0x0405, {0xFFFF, 0xFFFF, 0xFFFF}},
    {0x0406, {0xFFFF, 0xFFFF, 0xFFFF}}, {0x0702, {0x0301, 0x0302, 0x0303}}, {0x0B04, {0x0604, 0x0605, 0xFFFF}},
};

}  // namespace

int ZCL_iClusterInit(ZDEV_tsDevListItem *psDevice, uint8_t u8Endpoint, uint16_t u16ClusterId)
{
    const InitRow *psRow = NULL;
    for (const InitRow &r : s_asInits) {
        if (r.u16Cluster == u16ClusterId) {
            // The search runs on after a match, so with duplicate rows the last one would win.
            psRow = &r;
        }
    }
    if (!psRow) {
        return -1;
    }
    ZLOG_DEBUG("start cluster:0x%04x ep:%d", u16ClusterId, u8Endpoint);
    // Tested after the lookup, so an unlisted cluster gives -1 even when the device is null.
    if (!psDevice || !psDevice->psDevObject) {
        return 2;
    }
    const ZDEV_tsDevObject *o = psDevice->psDevObject;
    ZCL_tsAddress sDevice = {ZCL_ADDR_MODE_SHORT, o->u16ShortId};
    ZCL_tsAddress sCoordinator = {ZCL_ADDR_MODE_IEEE, ZDEV_sUp.pfnCoordinatorMac()};
    ZDO_vBindRequest(sDevice, o->u64MacAddr, u8Endpoint, u16ClusterId, sCoordinator, 1);
    ZCL_tsRequestInfo sReq = {};
    sReq.u8Origin = ZCL_ORIGIN_CLUSTER_INIT;
    for (uint16_t u16Attr : psRow->au16Reads) {
        if (u16Attr != 0xFFFF) {
            ZclGeneralCmd_iReadAttributeCmd(sDevice, u16ClusterId, u16Attr, u8Endpoint, 0, &sReq);
        }
    }
    if (u16ClusterId == 0x0001) {
        // These starting values stay in force if the defaults table has no row for the attribute,
        // because the call then leaves them untouched.
        uint16_t u16Min = 5, u16Max = 3600, u16Change = 1;
        ZCL_vClusterConfigureReportDefault(1, 0x0001, 0x0020, &u16Min, &u16Max, &u16Change);
        ZclGeneralCmd_vConfigureReportCmd(sDevice, 0x0001, 0x0020, u8Endpoint, 0, 0x20, u16Min, u16Max, u16Change);
    }
    return 0;
}

void ZclStd_vClusterInit(ZDEV_tsDevListItem *psDevice, uint8_t u8Endpoint, const ZCL_tsDevClusterInfo *psCluster)
{
    if (psCluster) {
        ZCL_iClusterInit(psDevice, u8Endpoint, psCluster->u16ClusterId);
    }
}
