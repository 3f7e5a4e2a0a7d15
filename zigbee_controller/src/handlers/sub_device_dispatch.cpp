// The dispatchers into the device handlers: northbound reads and writes of device-type
// properties, and the read and write responses, reports and cluster commands of devices, each
// routed to the handler record of the device's Zigbee device id.
#include <string.h>

#include "handlers/handlers.h"
#include "zlog.h"

// Every dispatcher here works the same way: check the arguments, let handler_of find the handler
// record, check the function pointer it needs, then call it. Northbound requests carry request
// kind 1 and answers from the device kind 2, so one read and one write function per handler serve
// both directions. A read gets its value later through the kind 2 path, while a write is answered
// north before its dispatcher returns. ZSDEV_vHandlersInstall registers the northbound entries,
// and the describe lookups at the end search the row table of the same record by device address.
static const ZDEV_tsDevHandler *handler_of(const ZDEV_tsDevObject *psDevObject)
{
    if (psDevObject == nullptr) return nullptr;
    // An id without a row and a row without a handler both come back as null, so callers have a
    // single "no handler" case to deal with.
    const ZSDEV_tsSubDevDefine *def = ZSDEV_psSubDevDefineFind(psDevObject->u16DeviceID);
    return def != nullptr ? def->psDevHandler : nullptr;
}

void ZSDEV_vHandlersInstall(void)
{
    ZAPI_vSetReadHandler(ZAPI_ROUTE_COMMON, ZSDEV_iDevCommonPropertyRead);
    ZAPI_vSetWriteHandler(ZAPI_ROUTE_COMMON, ZSDEV_iDevCommonPropertyWrite);
    ZAPI_vSetReadHandler(ZAPI_ROUTE_DEVICE, ZSDEV_iDevPropertyRead);
    ZAPI_vSetWriteHandler(ZAPI_ROUTE_DEVICE, ZSDEV_iDevPropertyWrite);
}

// Starts a read and returns; the value is not available here. The return value is -1 for null
// arguments and 0 otherwise, also when no handler serves the device or the handler itself fails.
int ZSDEV_iDevPropertyRead(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psItem == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE IS NULL");
        return -1;
    }
    const ZCL_tsAttributeDataInfo *info = ZCL_psAttributeDataInfoFind(psItem->u16Cluster, psItem->u16Attribute);
    const ZDEV_tsDevHandler *h = handler_of(psDev->psDevObject);
    if (h == nullptr || h->iDevAttributeRead == nullptr) return 0;
    ZSDEV_tsDevAttributeRequest req;
    // Zeroing leaves pvData null and the tag 0, as a read request has no value to hand over.
    memset(&req, 0, sizeof req);
    req.u32RequestKind = 1;
    req.u32PacketId = psItem->u32PacketId;
    req.sResource = psItem->sResource;
    h->iDevAttributeRead(psDev, psItem->u16DevPropertyId, psItem->u8EndPoint, psItem->u16Cluster, info, &req);
    return 0;
}

// Runs the write and answers it north with a result code. Without a usable handler the answer
// still goes out, with code -1, so the requester is not left waiting. Only null arguments or a
// failed response item end the call without an answer.
int ZSDEV_iDevPropertyWrite(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psItem == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE OR PROPERTY VALUE IS NULL");
        return -1;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    const ZCL_tsAttributeDataInfo *info = ZCL_psAttributeDataInfoFind(psItem->u16Cluster, psItem->u16Attribute);
    int code = -1;
    bool bWithoutValue = false;
    // The count is compared again after the handler call: a different number means the coordinator
    // line turned something down meanwhile. With 7 before and 8 after, the answer becomes
    // BACNET_ERR_OFFLINE whatever the handler returned.
    uint32_t u32Refused = ZNXP_u32RefusedCount();
    const ZDEV_tsDevHandler *h = handler_of(o);
    if (h == nullptr) {
        if (o->u32ModelKey != ZDEV_MODEL_KEY_UNKNOWN) ZLOG_WARN("[SUBSET] SUBDEVICE IS NULL");
    } else if (o->u32ModelKey == ZDEV_MODEL_KEY_UNKNOWN) {
        // a device of unknown model is never handed to a module
    } else if (h->iDevAttributeWrite == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE WRITE ATTRIBUTE HANDLE FUNCTION NOT REGISTER");
    } else {
        ZSDEV_tsDevAttributeRequest req;
        memset(&req, 0, sizeof req);
        req.u32RequestKind = 1;
        // The handler gets a pointer into the item itself, not a copy, and has to interpret it by
        // u8ValueClass.
        req.pvData = &psItem->uValue;
        req.u32PacketId = psItem->u32PacketId;
        req.sResource = psItem->sResource;
        // Taken again right before the call, so that only refusals from here on count against this
        // write.
        u32Refused = ZNXP_u32RefusedCount();
        code = h->iDevAttributeWrite(psDev, psItem->u16DevPropertyId, psItem->u8ValueClass, psItem->u8EndPoint,
                                     psItem->u16Cluster, info, &req);
        bWithoutValue = req.bAnswerWithoutValue;
    }
    ZAPI_tsPropertyItem *rsp = nullptr;
    uint8_t type = 0;
    const void *value = nullptr;
    // The response echoes the requested value: a number as type 0x3A by pointer to the double, a
    // text as type 0x42 by its characters. Other value classes leave type 0 and no value.
    if (bWithoutValue) {
        // a code or random text is never echoed: type 0, no value
    } else if (psItem->u8ValueClass == ZAPI_VALUE_DOUBLE) {
        type = 0x3A;
        value = &psItem->uValue.dValue;
    } else if (psItem->u8ValueClass == ZAPI_VALUE_TEXT) {
        type = 0x42;
        value = psItem->uValue.pcText;
    }
    if (ZAPI_iPropertyItemCreat(&rsp, type, psItem->u8EndPoint, psItem->u16Cluster, psItem->u16Attribute,
                                psItem->u16DevPropertyId, value) != 0) {
        return 0;
    }
    rsp->sResource = psItem->sResource;
    // Checked after the handler has run, so the command may already be on its way; only the
    // reported code changes. Offline is tested first and hides a refused line.
    if (ZDEV_bIsOffline(o)) {
        ZLOG_WARN("[SUBSET] DEVICE IS OFFLINE");
        code = BACNET_ERR_OFFLINE;
    } else if (ZNXP_bLineDown() || ZNXP_u32RefusedCount() != u32Refused) {
        ZLOG_WARN("[SUBSET] COORDINATOR LINE REFUSED THE COMMAND");
        code = BACNET_ERR_OFFLINE;
    }
    ZAPI_iWriteResponse(o, rsp, code);
    ZAPI_vPropertyItemFree(rsp);
    return 0;
}

// Hands a device's read answer to the same function that started the read, as kind 2. The property
// id is passed as 0 because the answer names only cluster, attribute and endpoint; the handler
// finds the row from those.
int ZSDEV_iDevAttributeReadRespone(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster,
                                   const ZCL_tsAttributeDataInfo *psDataInfo, uint8_t u8EndPoint,
                                   const uint8_t *pu8Value, uint32_t u32PacketId, uint8_t u8SendOptions)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Value == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE OR DATA IS NULL");
        return -1;
    }
    const ZDEV_tsDevHandler *h = handler_of(psDev->psDevObject);
    if (h == nullptr) {
        ZLOG_WARN("[SUBSET] SUBDEVICE NOT FOND");
        return 0;
    }
    if (h->iDevAttributeRead == nullptr) {
        ZLOG_WARN("[SUBSET] ATTRIBUTE READ FUNCTION NOT REGISTER");
        return 0;
    }
    ZSDEV_tsDevAttributeRequest req;
    memset(&req, 0, sizeof req);
    req.u32RequestKind = 2;
    req.u8SendOptions = u8SendOptions;
    // The cast only fits the shared request field; the bytes are the caller's const data and a
    // handler must not write to them.
    req.pvData = (void *)pu8Value;
    req.u32PacketId = u32PacketId;
    h->iDevAttributeRead(psDev, 0, u8EndPoint, u16Cluster, psDataInfo, &req);
    return 0;
}

int ZSDEV_iDevAttributeWriteRespone(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster,
                                    const ZCL_tsAttributeDataInfo *psDataInfo, uint8_t u8EndPoint,
                                    const uint8_t *pu8Value, const ZSDEV_tsWriteRspContext *psContext)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Value == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE OR DATA IS NULL");
        return -1;
    }
    const ZDEV_tsDevHandler *h = handler_of(psDev->psDevObject);
    if (h == nullptr) {
        ZLOG_WARN("[SUBSET] SUBDEVICE NOT FOND");
        return 0;
    }
    if (h->iDevAttributeWrite == nullptr) {
        ZLOG_WARN("[SUBSET] ATTRIBUTE WRITE RESPONSE HANDLE FUNCTION NOT REGISTER");
        return 0;
    }
    ZSDEV_tsDevAttributeRequest req;
    memset(&req, 0, sizeof req);
    req.u32RequestKind = 2;
    req.pvData = (void *)pu8Value;
    // Without a context the packet id and tag stay 0 from the memset. The switch handler reads the
    // tag as the written property id, or as frame count and index for bound-device lists.
    if (psContext != nullptr) {
        req.u32PacketId = psContext->u32PacketId;
        req.u16Tag = psContext->u16Tag;
    }
    h->iDevAttributeWrite(psDev, 0, 0, u8EndPoint, u16Cluster, psDataInfo, &req);
    return 0;
}

// Unlike the two response paths, a report needs the attribute info as well, and its absence is
// refused with -1.
int ZSDEV_iSubDevAttributeReport(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster,
                                 const ZCL_tsAttributeDataInfo *psDataInfo, uint8_t u8EndPoint,
                                 const uint8_t *pu8Value)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || pu8Value == nullptr || psDataInfo == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE OR DATA OR ATTRIBUTE INFO IS NULL");
        return -1;
    }
    // Reports of a device whose model is still unknown are dropped without a log, before any
    // handler is looked up.
    if (psDev->psDevObject->u32ModelKey == ZDEV_MODEL_KEY_UNKNOWN) return 0;
    const ZDEV_tsDevHandler *h = handler_of(psDev->psDevObject);
    if (h == nullptr) {
        ZLOG_WARN("[SUBSET] SUBDEVICE NOT FOND");
        return 0;
    }
    if (h->iDevAttributeReport == nullptr) {
        ZLOG_WARN("[SUBSET] ATTRIBUTE REPORT HANDLE FUNCTION NOT REGISTER");
        return 0;
    }
    h->iDevAttributeReport(psDev, u16Cluster, psDataInfo, u8EndPoint, pu8Value);
    return 0;
}

// The payload is not checked here and reaches the handler even when null.
int ZSDEV_iSubDevClsuterCmdRecv(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, uint8_t u8CommandId,
                                uint8_t u8SrcEndPoint, const void *pvPayload)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE IS NULL");
        return -1;
    }
    const ZDEV_tsDevHandler *h = handler_of(psDev->psDevObject);
    if (h == nullptr) {
        ZLOG_WARN("[SUBSET] SUBDEVICE IS NULL");
        return 0;
    }
    if (h->iDevClsuterCmdReceive == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE CLUSTER CMD HANDLE FUNCTION NOT REGISTER");
        return 0;
    }
    h->iDevClsuterCmdReceive(psDev, u16Cluster, u8CommandId, u8SrcEndPoint, pvPayload);
    return 0;
}

// Searches the device's row table in one of two modes and returns the first hit, so row order
// decides between duplicates. By property, the cluster, attribute and endpoint arguments are
// ignored; otherwise all three must be equal.
static const ZDEV_tsDevAttributeDescribe *describe_find(ZCL_tsAddress sAddr, bool bByProperty, uint16_t u16Cluster,
                                                        uint16_t u16Attribute, uint8_t u8EndPoint,
                                                        uint16_t u16PropertyId)
{
    ZDEV_tsDevListItem *dev = ZDEV_psDeviceListFindByAddr(sAddr);
    if (dev == nullptr || dev->psDevObject == nullptr) return nullptr;
    const ZDEV_tsDevHandler *h = handler_of(dev->psDevObject);
    if (h == nullptr || h->psDevAttributeDescribe == nullptr || h->iDescribeCount == nullptr) return nullptr;
    int rows = h->iDescribeCount();
    for (int i = 0; i < rows; i++) {
        const ZDEV_tsDevAttributeDescribe *r = &h->psDevAttributeDescribe[i];
        // Rows of other models are skipped first, since the table covers several models. A handler
        // without a match function therefore yields no row at all.
        if (h->bModelKeyMatch == nullptr || !h->bModelKeyMatch(r->u32ModelKey, dev->psDevObject->u32ModelKey)) {
            continue;
        }
        if (bByProperty ? r->u16DevPropertyId == u16PropertyId
                        : (r->u16Cluster == u16Cluster && r->u16Attribute == u16Attribute && r->u8EndPoint == u8EndPoint)) {
            return r;
        }
    }
    return nullptr;
}

const ZDEV_tsDevAttributeDescribe *ZSDEV_psDevAttributeDescribeFind(ZCL_tsAddress sAddr, uint16_t u16Cluster,
                                                                    uint16_t u16Attribute, uint8_t u8EndPoint)
{
    return describe_find(sAddr, false, u16Cluster, u16Attribute, u8EndPoint, 0);
}

const ZDEV_tsDevAttributeDescribe *ZSDEV_psDevAttributeDescribeFindByProperty(ZCL_tsAddress sAddr,
                                                                              uint16_t u16PropertyId)
{
    return describe_find(sAddr, true, 0, 0, 0, u16PropertyId);
}
