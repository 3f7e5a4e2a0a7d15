// The attribute nodes made from received frames, the join-time cluster initialisation and the
// reporting defaults. The cluster handler table itself is composed above the cluster modules it
// lists (compose/zcl_cluster_table.cpp).
#include <string.h>

#include "devices/device.h"
#include "devices/device_file.h"
#include "zcl/zcl.h"
#include "zcl/zcl_data_info.h"
#include "zlog.h"

// Creates attribute nodes for values seen in received frames, runs the cluster initialisers of a
// joined device and looks up reporting defaults. A node is made only for a registered device and
// an attribute with a data-info entry, and is then linked into the device's list and saved. The
// join walk goes through endpoints, their input clusters and the handler table, calling the
// initialisers it finds there. The defaults lookup is independent of both and only reads a
// constant table.
void ZCL_vZclPacketCreatDevAttribute(const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId, uint8_t u8DataType)
{
    if (!psHeader) {
        return;
    }
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByAddr(psHeader->sAddress);
    const ZCL_tsAttributeDataInfo *psInfo = ZCL_psAttributeDataInfoFind(psHeader->u16ClusterId, u16AttributeId);
    if (!psDev || !psInfo) {
        ZLOG_WARN("psDevObject[%p] or psAttributeDataInfo[%p] is NULL", (void *)psDev, (const void *)psInfo);
        return;
    }
    // Cluster, attribute and source endpoint together identify a node, so a repeated frame adds no
    // second one, while the same attribute on another endpoint gets its own.
    if (ZDEV_psDevAttributeFind(psDev->psAttributeList, psHeader->u16ClusterId, u16AttributeId,
                                psHeader->u8SrcEndpoint)) {
        return;
    }
    ZCL_tsDevAttribute *psNew = NULL;
    if (ZCL_iCreatAttribute(psInfo, &psNew) != 0) {
        ZLOG_ERROR("creat dev[%llx] attribute fail", (unsigned long long)psDev->psDevObject->u64MacAddr);
        return;
    }
    // The identifying fields are filled in before the node is appended, since the search above
    // finds nodes by them.
    psNew->u8Endpoint = psHeader->u8SrcEndpoint;
    // A string node keeps its buffer: its type stays a string type whatever the frame said.
    psNew->u8DataType = ZCL_bIsStringType(psInfo->u8DataType) ? psInfo->u8DataType : u8DataType;
    psNew->u16Flags = ZCL_ATTRIBUTE_FLAGS_DEFAULT;
    psNew->u16ClusterId = psHeader->u16ClusterId;
    psNew->u16AttributeId = u16AttributeId;
    ZDEV_vDevAttributeAppend(&psDev->psAttributeList, psNew);
    // Into the attribute file at once: a value equal to the fresh node's zero would otherwise
    // never count as a change, and the node would not survive a restart.
    ZDEV_iDeviceAttributeFlashSave(psDev->psDevObject, psNew);
}

void ZCL_vJoinClusterInit(ZDEV_tsDevListItem *psDevice, ZNWKS_tsEndpoint *const *ppsEndpoints,
                          uint8_t u8EndpointCount)
{
    ZLOG_DEBUG("start");
    if (!psDevice || !ppsEndpoints) {
        return;
    }
    for (uint8_t e = 0; e < u8EndpointCount; e++) {
        const ZNWKS_tsEndpoint *psEp = ppsEndpoints[e];
        // An empty slot is skipped without ending the walk, so later endpoints are still
        // initialised.
        if (!psEp) {
            continue;
        }
        ZLOG_DEBUG("ep:%d", psEp->u8Endpoint);
        // The list pointer is tested in the loop condition, so a non-zero count with a null list
        // ends the loop before anything is indexed.
        for (uint8_t c = 0; c < psEp->u8InClusterCount && psEp->psInClusterList; c++) {
            const ZCL_tsDevClusterInfo *psCluster = &psEp->psInClusterList[c];
            ZLOG_DEBUG("Clsuter:0x%04x", psCluster->u16ClusterId);
            const ZCL_tsClusterHandler *psTable = ZCL_psClusterHandlerTable();
            for (int i = 0; i < ZCL_CLUSTER_TABLE_ROWS; i++) {
                const ZCL_tsClusterHandler &r = psTable[i];
                // There is no break after a match: each row with this cluster id and an
                // initialiser is run. A cluster without such a row is passed over silently.
                if (r.u16ClusterId == psCluster->u16ClusterId && r.vClusterInit) {
                    r.vClusterInit(psDevice, psEp->u8Endpoint, psCluster);
                }
            }
        }
    }
}

// The return value tells whether the cluster is known, not whether outputs were written. For
// 0x0006 with attribute 0x0001 it returns 1 and writes nothing, so callers must preset their
// variables. u8ServerFlag is only logged.
int ZCL_vClusterConfigureReportDefault(uint8_t u8ServerFlag, uint16_t u16ClusterId, uint16_t u16AttributeId,
                                       uint16_t *pu16MinInterval, uint16_t *pu16MaxInterval,
                                       uint16_t *pu16ReportableChange)
{
    static const struct {
        uint16_t u16Cluster, u16Attribute, u16Min, u16Max, u16Change;
    } s_asDefaults[] = {
        {0x0001, 0x0020, 5, 3600, 1}, {0x0006, 0x0000, 0, 300, 0},  {0x0008, 0x0000, 0, 300, 1},
        {0x0300, 0x0007, 0, 300, 1},  {0x0400, 0x0000, 0, 3600, 1}, {0x0402, 0x0000, 0, 3600, 1},
        {0x0405, 0x0000, 0, 3600, 1},
    };
    log_output(ZLOG_LEVEL_DEBUG, "%s,%d: %d 0x%04x ", __func__, __LINE__, u8ServerFlag, u16ClusterId);
    bool bKnownCluster = false;
    for (const auto &d : s_asDefaults) {
        if (d.u16Cluster != u16ClusterId) {
            continue;
        }
        bKnownCluster = true;
        if (d.u16Attribute == u16AttributeId) {
            // Each output is optional; a null pointer skips just that value.
            if (pu16MinInterval) *pu16MinInterval = d.u16Min;
            if (pu16MaxInterval) *pu16MaxInterval = d.u16Max;
            if (pu16ReportableChange) *pu16ReportableChange = d.u16Change;
            return 1;
        }
    }
    return bKnownCluster ? 1 : 0;
}
