// The service slots of the device handlers and the value helpers they share (see device_services.h).
#include "handlers/device_services.h"

#include <string.h>

#include <random>

#include "coordinator/coordinator.h"
#include "handlers/heartbeat.h"
#include "private/velk_cluster.h"
#include "private/velk_transport.h"
#include "zdo/zdo.h"
#include "zlog.h"

// Gives the device handlers one place for shared work: optional services, value conversion,
// lookups in describe tables, and the building and sending of property items. This record holds
// the optional services; ZDEV_vSetDeviceServices replaces it as a whole, and the transport and
// network-status calls look at their slot on every call, so a later installation takes effect at
// once. A request goes through ZDEV_psDescribeFindForRequest to a table row, and ZDEV_vReadAnswer
// turns such a row and a value into an item. The report observer is kept separately, next to the
// function that sets it.
static ZDEV_tsDeviceServices s_sServices;

void ZDEV_vSetDeviceServices(const ZDEV_tsDeviceServices *psServices)
{
    if (psServices == nullptr) {
        memset(&s_sServices, 0, sizeof s_sServices);
    } else {
        s_sServices = *psServices;
    }
}

int ZDEV_iTransportWrite(ZDEV_tsDevListItem *psDev, uint8_t u8MsgType, uint8_t u8OperatorType, uint8_t u8Version,
                         uint8_t u8EndPoint, uint8_t u8Len, const uint8_t *pu8Data, const ZCL_tsRequestInfo *psRequest)
{
    // A message without data may come with a null pointer; a non-zero length may not. Both
    // transports below rely on this test for the device object too.
    if (psDev == nullptr || psDev->psDevObject == nullptr || (u8Len != 0 && pu8Data == nullptr)) return -1;
    // An installed service replaces the built-in transport completely: its result is returned as
    // it is, and a failure does not fall through to the second path.
    if (s_sServices.pfnTransportV2Write != nullptr) {
        return s_sServices.pfnTransportV2Write(psDev, u8MsgType, u8OperatorType, u8Version, u8EndPoint, u8Len, pu8Data,
                                               psRequest);
    }
    return ZSDEV_iVelkTransportV2Write(psDev, u8MsgType, u8OperatorType, u8Version, u8EndPoint, u8Len, pu8Data,
                                       psRequest);
}

static void heartbeat_of_private_cluster(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Value)
{
    if (pu8Value == nullptr) return;
    // The first byte counts the bytes after it, so the whole record is one longer: 28 gives 29,
    // and 255 gives 256.
    ZdevHeartBeat_vHeartbeatNewHandle(psDev, pu8Value, (size_t)pu8Value[0] + 1);
}

void ZDEV_vDeviceServicesInit(void)
{
    ZclVelk_tsHooks sHooks;
    // Zeroing first leaves every hook other than the heartbeat null in the installed record.
    memset(&sHooks, 0, sizeof sHooks);
    sHooks.pfnHeartbeat = heartbeat_of_private_cluster;
    ZclVelk_vSetHooks(&sHooks);
}

int ZDEV_iGwSaveDevNetworkNotifyStatus(ZDEV_tsDevObject *psDevObject, uint8_t u8Status)
{
    if (psDevObject == nullptr) return -1;
    if (s_sServices.pfnNetworkNotifyStatus == nullptr) {
        ZLOG_DEBUG("[HEARTBEAT] network notice status %u of 0x%llx not kept", u8Status,
                   (unsigned long long)psDevObject->u64MacAddr);
        return -1;
    }
    return s_sServices.pfnNetworkNotifyStatus(psDevObject, u8Status);
}

int ZDEV_iValueCopy(uint8_t u8DataType, const uint8_t *pu8Value, uint8_t *pu8Buf, size_t size)
{
    if (pu8Buf == nullptr || size == 0) return -1;
    // Cleared before the value is looked at, so a refused value leaves zeros instead of the
    // caller's old bytes.
    memset(pu8Buf, 0, size);
    if (pu8Value == nullptr) return -1;
    uint8_t n = ZCL_u8GetDataTypeLength(u8DataType, pu8Value, ZDEV_VALUE_BUF);
    if (n == 0) {
        if (ZCL_bIsStringType(u8DataType)) {
            ZLOG_WARN("[VALUE] string of type 0x%02x claims %u bytes: refused", u8DataType, pu8Value[0]);
        }
        return -1;
    }
    // A short buffer cuts the value instead of refusing it: a 4-byte type copied into 2 bytes
    // returns 2.
    size_t len = n < size ? n : size;
    memcpy(pu8Buf, pu8Value, len);
    return (int)len;
}

double ZDEV_dRequestNumber(uint8_t u8ValueClass, const void *pvData)
{
    if (u8ValueClass != ZAPI_VALUE_DOUBLE || pvData == nullptr) return 0;
    double d;
    // Copied as bytes, because a void pointer gives no promise of being aligned for a double.
    memcpy(&d, pvData, sizeof d);
    return d;
}

const char *ZDEV_pcRequestText(uint8_t u8ValueClass, const void *pvData)
{
    if (u8ValueClass != ZAPI_VALUE_TEXT || pvData == nullptr) return nullptr;
    // For this class pvData points at a pointer to the text, not at the characters. The text is
    // not copied, so the result lives only as long as the caller's string.
    return *(const char *const *)pvData;
}

ZCL_tsRequestInfo ZDEV_sRequestInfo(uint32_t u32PacketId, uint16_t u16Tag)
{
    ZCL_tsRequestInfo r;
    memset(&r, 0, sizeof r);
    r.u32PacketId = u32PacketId;
    r.u16RequestWord = u16Tag;
    return r;
}

ZCL_tsAddress ZDEV_sIeeeAddress(const ZDEV_tsDevObject *psDevObject)
{
    ZCL_tsAddress a;
    a.u32Mode = ZCL_ADDR_MODE_IEEE;
    // Without a device the address is 0, still in IEEE mode.
    a.u64Value = psDevObject != nullptr ? psDevObject->u64MacAddr : 0;
    return a;
}

void ZDEV_vHexText(const uint8_t *pu8Bytes, size_t n, char *pcOut)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        // High nibble first, so 0x4F becomes 4f.
        pcOut[2 * i] = digits[pu8Bytes[i] >> 4];
        pcOut[2 * i + 1] = digits[pu8Bytes[i] & 0x0F];
    }
    pcOut[2 * n] = '\0';
}

uint32_t ZDEV_u32Random(void)
{
    // Built at the first call, so the seed is drawn once and later calls continue the same
    // sequence.
    static std::mt19937 s_sGen{std::random_device{}()};
    return (uint32_t)s_sGen();
}

void ZDEV_vDevAttributeDescHandle(const ZCL_tsDevAttribute *psAttribute, const ZDEV_tsDevObject *psDevObject)
{
    if (psAttribute == nullptr || psDevObject == nullptr) return;
    // The flag tests below are independent: one node may trigger the read, the write and the bind,
    // in that order, all sent to the short address.
    ZCL_tsAddress a = {ZCL_ADDR_MODE_SHORT, psDevObject->u16ShortId};
    uint16_t f = psAttribute->u16Flags;
    if (f & ZDEV_ATTR_FLAG_JOIN_READ) {
        ZclGeneralCmd_iReadAttributeCmd(a, psAttribute->u16ClusterId, psAttribute->u16AttributeId,
                                        psAttribute->u8Endpoint, 0, nullptr);
    }
    // String types are left out because the node's value is taken as a number from the union.
    if ((f & ZDEV_ATTR_FLAG_JOIN_WRITE) && !ZCL_bIsStringType(psAttribute->u8DataType)) {
        uint8_t len = ZCL_u8GetDataTypeLength(psAttribute->u8DataType, nullptr, 0);
        if (len > 0 && len <= 8) {
            uint8_t b[8];
            // Types wider than 4 bytes use the 64-bit union member, the others the 32-bit one.
            // Bytes go out lowest first: 0x1234 with length 2 is sent as 34 12.
            uint64_t v = len > 4 ? psAttribute->uValue.u64Value : psAttribute->uValue.u32Value;
            for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (8 * i));
            ZclGeneralCmd_iWriteAttributeCmd(a, psAttribute->u16ClusterId, psAttribute->u16AttributeId,
                                             psAttribute->u8Endpoint, 0, psAttribute->u8DataType, b, len, nullptr);
        }
    }
    if (f & ZDEV_ATTR_FLAG_JOIN_BIND) {
        ZCL_tsAddress coord = {ZCL_ADDR_MODE_IEEE, ZCDEV_u64GetCoordinatorMac()};
        // The request travels to the short address, while the binding names the device by its IEEE
        // address and the coordinator's endpoint 1 as its target.
        ZDO_vBindRequest(a, psDevObject->u64MacAddr, psAttribute->u8Endpoint, psAttribute->u16ClusterId, coord, 1);
        ZDO_vBindRequest(a, psDevObject->u64MacAddr, psAttribute->u8Endpoint, 0x0001, coord, 1);
        ZclGeneralCmd_vConfigureReportCmd(a, 0x0001, 0x0020, psAttribute->u8Endpoint, 0, 0x20, 5, 3600, 1);
    }
}

static void (*s_pfnReportObserver)(const ZDEV_tsDevObject *, const ZAPI_tsPropertyItem *);

void ZDEV_vSetReportObserver(void (*pfnObserver)(const ZDEV_tsDevObject *, const ZAPI_tsPropertyItem *))
{
    s_pfnReportObserver = pfnObserver;
}

int ZDEV_iReportItems(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems)
{
    // The observer runs before the send, so it sees the list even when sending then fails.
    if (s_pfnReportObserver != nullptr) s_pfnReportObserver(psDevObject, psItems);
    return ZAPI_iReport(psDevObject, psItems, 0);
}

const ZDEV_tsDevAttributeDescribe *ZDEV_psDescribeFindByAttribute(const ZDEV_tsDescribeTable *psTable,
                                                                  uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                  uint16_t u16Attribute, uint8_t u8EndPoint)
{
    if (psTable == nullptr || psTable->psRows == nullptr) return nullptr;
    for (size_t i = 0; i < psTable->uCount; i++) {
        const ZDEV_tsDevAttributeDescribe &r = psTable->psRows[i];
        // Table order matters: when a model's own row and a family row both fit, the earlier one
        // wins. The match function is required in a table that has rows.
        if (psTable->pfnModelKeyMatch(r.u32ModelKey, u32ModelKey) && r.u16Cluster == u16Cluster &&
            r.u16Attribute == u16Attribute && r.u8EndPoint == u8EndPoint) {
            return &r;
        }
    }
    return nullptr;
}

const ZDEV_tsDevAttributeDescribe *ZDEV_psDescribeFindByProperty(const ZDEV_tsDescribeTable *psTable,
                                                                 uint32_t u32ModelKey, uint16_t u16PropertyId)
{
    if (psTable == nullptr || psTable->psRows == nullptr) return nullptr;
    // The alias replaces the requested id before the search, so the row found may carry another
    // property id than the one asked for.
    if (psTable->pfnPropertyAlias != nullptr) u16PropertyId = psTable->pfnPropertyAlias(u32ModelKey, u16PropertyId);
    for (size_t i = 0; i < psTable->uCount; i++) {
        const ZDEV_tsDevAttributeDescribe &r = psTable->psRows[i];
        if (psTable->pfnModelKeyMatch(r.u32ModelKey, u32ModelKey) && r.u16DevPropertyId == u16PropertyId) return &r;
    }
    return nullptr;
}

const ZDEV_tsDevAttributeDescribe *ZDEV_psDescribeFindForRequest(const ZDEV_tsDescribeTable *psTable,
                                                                 uint32_t u32ModelKey, uint16_t u16PropertyId,
                                                                 uint16_t u16Cluster,
                                                                 const ZCL_tsAttributeDataInfo *psInfo,
                                                                 uint8_t u8EndPoint)
{
    // Property 0 means that none was given. A non-zero property without a row ends the lookup with
    // null; the attribute is not tried instead.
    if (u16PropertyId != 0) return ZDEV_psDescribeFindByProperty(psTable, u32ModelKey, u16PropertyId);
    if (u8EndPoint == 0 || psInfo == nullptr) return nullptr;
    return ZDEV_psDescribeFindByAttribute(psTable, u32ModelKey, u16Cluster, psInfo->u16AttributeId, u8EndPoint);
}

ZAPI_tsPropertyItem *ZDEV_psAnswerItem(const ZDEV_tsDevAttributeDescribe *psRow, uint8_t u8DataType,
                                       uint16_t u16Attribute, const void *pvValue, uint32_t u32PacketId)
{
    if (psRow == nullptr) return nullptr;
    ZAPI_tsPropertyItem *item = nullptr;
    if (ZAPI_iPropertyItemCreat(&item, u8DataType, psRow->u8EndPoint, psRow->u16Cluster, u16Attribute,
                                psRow->u16DevPropertyId, pvValue) != 0) {
        return nullptr;
    }
    // The caller owns the returned item and releases it with ZAPI_vPropertyItemFree, as
    // ZDEV_vReadAnswer does.
    item->u32PacketId = u32PacketId;
    return item;
}

void ZDEV_vReadAnswer(ZDEV_tsDevObject *psDevObject, const ZDEV_tsDevAttributeDescribe *psRow, uint8_t u8DataType,
                      uint16_t u16Attribute, const void *pvValue, uint32_t u32PacketId)
{
    ZAPI_tsPropertyItem *item = ZDEV_psAnswerItem(psRow, u8DataType, u16Attribute, pvValue, u32PacketId);
    if (item == nullptr) return;
    ZAPI_iReadResponse(psDevObject, item);
    ZAPI_vPropertyItemFree(item);
}
