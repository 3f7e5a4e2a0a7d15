// The standard clusters' shared attribute handler (see zcl_attribute_handle.h).
#include "clusters/zcl_attribute_handle.h"

#include <math.h>
#include <string.h>

#include "devices/device.h"
#include "devices/device_attribute_save.h"
#include "handlers/handlers.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/zcl.h"
#include "zlog.h"

namespace {

// Clusters whose 0x00F5 and 0xF000 carry the source word of the last change of a main attribute.
struct TriRow {
    uint16_t u16Cluster;
    uint16_t u16Main;   // 0xFFFF: Color Control's last other attribute
    bool bReportsOnly;  // only reports carry it
};

// Rows are found by cluster alone, so both source-word attributes of a cluster share one main
// attribute. On/Off and Color Control act on reports only.
const TriRow s_asTriRows[] = {
    {0x0006, 0x0000, true},  {0x0008, 0x0000, false}, {0x000D, 0x0055, false},
    {0x0012, 0x001C, false}, {0x0013, 0x0055, false}, {0x0300, 0xFFFF, true},
};

// One flag for the whole process, not per device: set when an ordinary Color Control attribute is
// handled and cleared once a source word uses it.
bool s_bColourLast;
uint16_t s_u16ColourLast;
// Null selects the default, ZSDEV_iDevTriSourceReport.
ZCL_tpfnTriSourceReport s_pfnTriReport;

const TriRow *tri_row(uint16_t u16ClusterId, uint16_t u16AttributeId)
{
    if (u16AttributeId != 0x00F5 && u16AttributeId != 0xF000) {
        return NULL;
    }
    for (const TriRow &r : s_asTriRows) {
        if (r.u16Cluster == u16ClusterId) {
            return &r;
        }
    }
    return NULL;
}

// Reads n bytes, most significant first: 01 02 gives 0x0102. With n above 8 the leading bytes
// would be shifted out.
uint64_t read_be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

// A stored number of the device (0 when there is none).
uint32_t stored(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, uint16_t u16Attribute, uint8_t u8Endpoint)
{
    ZCL_tsDevAttribute *psNode = ZDEV_psDevAttributeFind(psDev->psAttributeList, u16Cluster, u16Attribute, u8Endpoint);
    return psNode ? psNode->uValue.u32Value : 0;
}

}  // namespace

// Expects the raw value still in link order, so it has to run before any conversion to host order.
// pu8Out needs room for 8 bytes. When the result is false, neither output is written.
bool ZCL_bMeasuredValue(ZDEV_tsDevListItem *psDev, const ZCL_tsZclHeader *h, uint16_t u16Attr, const uint8_t *pu8Raw,
                        uint8_t *pu8Type, uint8_t *pu8Out)
{
    uint16_t c = h->u16ClusterId;
    uint8_t ep = h->u8SrcEndpoint;
    // Illuminance: a raw 10001 gives 10 to the power of 1, so 10 lux.
    if (c == 0x0400 && u16Attr == 0x0000) {
        uint16_t u16Measured = (uint16_t)read_be(pu8Raw, 2);
        uint32_t u32Lux = ZCL_u32MeasuredToLux(u16Measured);
        log_output(ZLOG_LEVEL_DEBUG, "%s.%d: %d, %lf, %u", __func__, __LINE__, u16Measured,
                   ((double)u16Measured - 1) / 10000.0, u32Lux);
        *pu8Type = 0x23;
        memcpy(pu8Out, &u32Lux, sizeof(u32Lux));
        return true;
    }
    if (c == 0x0B04 && u16Attr == 0x050B) {
        // The cast to a signed 16-bit number keeps negative power: 0xFFF6 is -10. With a stored
        // divisor of 10 and multiplier of 1, a raw 1234 becomes 123.4.
        int16_t i16Power = (int16_t)read_be(pu8Raw, 2);
        uint32_t u32Mult = stored(psDev, 0x0B04, 0x0604, ep);
        uint32_t u32Div = stored(psDev, 0x0B04, 0x0605, ep);
        double d = ZCL_dScaled(i16Power, u32Div, u32Mult);
        log_output(ZLOG_LEVEL_DEBUG, ">>>power :%d, %d, %d, %lf", i16Power, (int)u32Mult, (int)u32Div, d);
        *pu8Type = 0x3A;
        memcpy(pu8Out, &d, sizeof(d));
        return true;
    }
    if (c == 0x0702 && u16Attr == 0x0000) {
        // 48 bits in their 8-byte field, as the link delivers them.
        uint64_t u64Energy = read_be(pu8Raw, 8) & 0xFFFFFFFFFFFFull;
        uint32_t u32Mult = stored(psDev, 0x0702, 0x0301, ep);
        uint32_t u32Div = stored(psDev, 0x0702, 0x0302, ep);
        // The format is only logged; it does not affect the result.
        uint32_t u32Format = stored(psDev, 0x0702, 0x0303, ep);
        // A 48-bit count fits a double exactly, so the conversion itself loses nothing.
        double d = ZCL_dScaled((double)u64Energy, u32Div, u32Mult);
        log_output(ZLOG_LEVEL_DEBUG, ">>>energy cost:%lu, %d, %d, %d, %lf", (unsigned long)u64Energy, (int)u32Mult,
                   (int)u32Div, (int)u32Format, d);
        *pu8Type = 0x3A;
        memcpy(pu8Out, &d, sizeof(d));
        return true;
    }
    return false;
}

// Has a side effect: it remembers or uses up the last colour attribute, so it should be called
// once per handled attribute. For Level Control 0x00F5 it returns 0x0000 for any kind; for On/Off
// 0xF000 in a read response it returns -2.
int ZCL_iTriSourceMainAttribute(uint16_t u16ClusterId, uint16_t u16AttributeId, uint8_t u8Kind)
{
    const TriRow *psRow = tri_row(u16ClusterId, u16AttributeId);
    if (!psRow) {
        // Reached only for attributes that are not source words, so a source word never records
        // itself as the last colour attribute.
        if (u16ClusterId == 0x0300) {
            s_bColourLast = true;
            s_u16ColourLast = u16AttributeId;
        }
        return -1;
    }
    // Returning before the colour state is used keeps the remembered attribute for a later report.
    if (psRow->bReportsOnly && u8Kind != ZCL_GENERAL_REPORT_ATTR) {
        return -2;
    }
    if (psRow->u16Main != 0xFFFF) {
        return psRow->u16Main;
    }
    // A second source word with no colour attribute in between ends here.
    if (!s_bColourLast) {
        return -2;
    }
    s_bColourLast = false;
    ZLOG_DEBUG("u16TriAttribute: 0x%04x", s_u16ColourLast);
    return s_u16ColourLast;
}

void ZCL_vTriSourceReset(void)
{
    s_bColourLast = false;
    s_u16ColourLast = 0;
}

void ZCL_vSetTriSourceReport(ZCL_tpfnTriSourceReport pfn)
{
    s_pfnTriReport = pfn;
}

uint32_t ZCL_u32MeasuredToLux(uint16_t u16Measured)
{
    // The cast drops the fraction: 0 gives 0, 1 gives 1, and the largest input stays near 3.6
    // million, well within 32 bits.
    return (uint32_t)pow(10.0, ((double)u16Measured - 1) / 10000.0);
}

// Skipping zeros also covers devices whose scaling was never stored, because stored() returns 0
// for them: 2300 with divisor 100 and multiplier 0 gives 23.
double ZCL_dScaled(double dValue, uint32_t u32Divisor, uint32_t u32Multiplier)
{
    if (u32Divisor != 0) {
        dValue /= u32Divisor;
    }
    if (u32Multiplier != 0) {
        dValue *= u32Multiplier;
    }
    return dValue;
}

// Source words and the private transport leave early, before anything is stored. Other values are
// stored, converted to host order and sent on, by the device handlers for a known model or as a
// plain property otherwise. pu8Value is converted in place, so the caller's buffer changes.
void ZclCommon_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                               uint8_t u8DataType, uint8_t *pu8Value)
{
    if (!psHeader) {
        return;
    }
    ZLOG_DEBUG("start cluster:0x%04x attribute:0x%04x kind:%d", psHeader->u16ClusterId, u16AttributeId, u8Kind);
    // This lookup comes before the source-word check, so a source word also needs a row in its
    // cluster's table.
    const ZCL_tsAttributeDataInfo *psInfo = ZCL_psAttributeDataInfoFind(psHeader->u16ClusterId, u16AttributeId);
    if (!psInfo) {
        ZLOG_WARN("can't register attribute:0x%04x", u16AttributeId);
        return;
    }
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByAddr(psHeader->sAddress);
    if (!psDev || !psDev->psDevObject) {
        return;
    }
    psDev->psDevObject->u8Zseq = psHeader->u8Seq;
    // The source word of a change: who caused it (the value, most significant byte first). It is
    // not an attribute of its own in these clusters.
    int iMain = ZCL_iTriSourceMainAttribute(psHeader->u16ClusterId, u16AttributeId, u8Kind);
    // Only -1 continues as an ordinary attribute. A -2 ends here as well, so an unused source word
    // is neither stored nor forwarded.
    if (iMain != -1) {
        if (iMain >= 0 && pu8Value != NULL) {
            uint32_t u32Source = (uint32_t)read_be(pu8Value, 4);
            (s_pfnTriReport ? s_pfnTriReport : ZSDEV_iDevTriSourceReport)(psDev, psHeader, (uint16_t)iMain,
                                                                         psHeader->u8SrcEndpoint, u32Source);
        }
        return;
    }
    // The maker's private transport in Basic 0xFFF0: an octet string, length byte first, whose
    // length the receive path has already checked against the frame.
    if (psHeader->u16ClusterId == 0x0000 && u16AttributeId == 0xFFF0 && pu8Value != NULL) {
        // The 1 added counts the length byte itself: a length of 5 passes 6 bytes. The last
        // argument tells responses from reports.
        ZSDEV_iVelkTransportPayloadHandle(psDev, pu8Value, (size_t)pu8Value[0] + 1,
                                          u8Kind == ZCL_GENERAL_READ_ATTR_RSP || u8Kind == ZCL_GENERAL_WRITE_ATTR_RSP);
        return;
    }
    uint8_t u8ItemType = psInfo->u8DataType;
    uint8_t au8Unit[8] = {0};
    bool bUnit = false;
    if (u8Kind != ZCL_GENERAL_WRITE_ATTR_RSP) {
        if (pu8Value != NULL && psDev->psDevObject->u32ModelKey == ZDEV_MODEL_KEY_UNKNOWN) {
            // Runs before the save and the conversion because it needs link byte order. Its result
            // goes to au8Unit, so the stored value stays the raw one.
            bUnit = ZCL_bMeasuredValue(psDev, psHeader, u16AttributeId, pu8Value, &u8ItemType, au8Unit);
        }
        // Saving takes the value in link order, so it has to come before the conversion below.
        ZSDEV_iDevAttributeSave(psDev, psInfo, psHeader->u16ClusterId, psHeader->u8SrcEndpoint, u8DataType, pu8Value);
        // Write responses carry the recorded value, already in host order.
        ZCL_vAttributeValueToHost(pu8Value, psInfo->u8DataType);
    }
    ZDEV_tsDevObject *psObj = psDev->psDevObject;
    // For known models the handlers take over completely, and the unit conversion above was not
    // tried.
    if (psObj->u32ModelKey != ZDEV_MODEL_KEY_UNKNOWN) {
        if (u8Kind == ZCL_GENERAL_READ_ATTR_RSP) {
            ZSDEV_iDevAttributeReadRespone(psDev, psHeader->u16ClusterId, psInfo, psHeader->u8SrcEndpoint, pu8Value,
                                           psHeader->u32PacketId,
                                           (uint8_t)((psHeader->u8Flags & ZCL_HDR_ORIGIN_MASK) >> ZCL_HDR_ORIGIN_SHIFT));
        } else if (u8Kind == ZCL_GENERAL_REPORT_ATTR) {
            ZSDEV_iSubDevAttributeReport(psDev, psHeader->u16ClusterId, psInfo, psHeader->u8SrcEndpoint, pu8Value);
        } else if (u8Kind == ZCL_GENERAL_WRITE_ATTR_RSP) {
            ZSDEV_tsWriteRspContext sCtx = {0, psHeader->u32PacketId, psHeader->u16RequestWord};
            ZSDEV_iDevAttributeWriteRespone(psDev, psHeader->u16ClusterId, psInfo, psHeader->u8SrcEndpoint, pu8Value,
                                            &sCtx);
        }
        return;
    }
    // A device of unknown model: the plain value north.
    if (u8Kind == ZCL_GENERAL_WRITE_ATTR_RSP) {
        return;
    }
    ZAPI_tsPropertyItem *psItem = NULL;
    // The converted value and its type travel together: u8ItemType was changed only if au8Unit was
    // filled. Otherwise the table's type goes with the host-order value.
    if (ZAPI_iPropertyItemCreat(&psItem, u8ItemType, psHeader->u8SrcEndpoint, psHeader->u16ClusterId,
                                u16AttributeId, 0, bUnit ? au8Unit : pu8Value) != 0) {
        return;
    }
    psItem->u32PacketId = psHeader->u32PacketId;
    if (u8Kind == ZCL_GENERAL_READ_ATTR_RSP) {
        ZAPI_iReadResponse(psObj, psItem);
    } else {
        ZAPI_iReport(psObj, psItem, 0);
    }
    ZAPI_vPropertyItemFree(psItem);
}
