// Storing received attribute values (see device_attribute_save.h).
#include "devices/device_attribute_save.h"

#include <math.h>
#include <string.h>

#include "devices/device_file.h"
#include "zcl/zcl.h"
#include "zlog.h"

namespace {

uint64_t save_read_be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

// IEEE 754 half precision to single.
float half_to_float(uint16_t h)
{
    int iExp = (h >> 10) & 0x1F;
    int iMant = h & 0x3FF;
    float f;
    if (iExp == 0) {
        f = ldexpf((float)iMant, -24);
    } else if (iExp == 31) {
        f = iMant ? NAN : INFINITY;
    } else {
        f = ldexpf((float)(iMant | 0x400), iExp - 25);
    }
    return (h & 0x8000) ? -f : f;
}

}  // namespace

int ZSDEV_iDevAttributeSave(ZDEV_tsDevListItem *psDev, const ZCL_tsAttributeDataInfo *psDataInfo,
                            uint16_t u16ClusterId, uint8_t u8Endpoint, uint8_t u8DataType, const uint8_t *pu8Value)
{
    if (!psDev || !psDev->psDevObject) {
        ZLOG_WARN("[SUBSET] DEVICE IS NULL");
        return -1;
    }
    if (!psDataInfo) {
        ZLOG_WARN("[SUBSET] ATTRIBUTE IS NULL");
        return -1;
    }
    // No data, texts of the controller, arrays and structures are not kept in a node.
    if (!pu8Value || u8DataType <= 0x01 || u8DataType == 0x48 || u8DataType == 0x4C) {
        return 0;
    }
    ZCL_tsDevAttribute *psList = psDev->psAttributeList;
    uint16_t a = psDataInfo->u16AttributeId;
    ZCL_tsDevAttribute *psNode = NULL;
    if (ZCL_bIsStringType(u8DataType)) {
        psNode = ZDEV_psDevAttributeSetArray(psList, u16ClusterId, a, u8Endpoint, pu8Value, pu8Value[0] + 1);
    } else if (ZCL_bIs64BitType(u8DataType)) {
        psNode = ZDEV_psDevAttributeSetU64(psList, u16ClusterId, a, u8Endpoint, save_read_be(pu8Value, 8));
    } else if (u8DataType == 0x39) {
        uint32_t u32 = (uint32_t)save_read_be(pu8Value, 4);
        float f;
        memcpy(&f, &u32, sizeof(f));
        psNode = ZDEV_psDevAttributeSetFloat(psList, u16ClusterId, a, u8Endpoint, f);
    } else if (u8DataType == 0x38) {
        psNode = ZDEV_psDevAttributeSetFloat(psList, u16ClusterId, a, u8Endpoint,
                                             half_to_float((uint16_t)save_read_be(pu8Value, 2)));
    } else if (ZCL_bIsDoubleType(u8DataType)) {
        uint64_t u64 = save_read_be(pu8Value, 8);
        double d;
        memcpy(&d, &u64, sizeof(d));
        psNode = ZDEV_psDevAttributeSetDouble(psList, u16ClusterId, a, u8Endpoint, d);
    } else {
        uint8_t n = ZCL_u8FieldWidth(ZCL_u8GetDataTypeLength(u8DataType, pu8Value, 8));
        if (n == 0 || n > 4) {
            return 0;
        }
        uint32_t u32 = (uint32_t)save_read_be(pu8Value, n);
        // The one-byte types other than the unsigned 8-bit integer (data8, boolean, bitmap8, int8,
        // enum8) are kept sign-extended, so a signed 8-bit -1 reads back as -1 from the node and
        // the attribute file; their readers look at the low byte or at 0 and 1 only.
        if (n == 1 && u8DataType != 0x20) {
            u32 = (uint32_t)(int32_t)(int8_t)pu8Value[0];
        }
        psNode = ZDEV_psDevAttributeSetU32(psList, u16ClusterId, a, u8Endpoint, u32);
    }
    if (psNode && psNode->u8Changed) {
        ZDEV_iDeviceAttributeFlashSave(psDev->psDevObject, psNode);
    }
    return 0;
}
