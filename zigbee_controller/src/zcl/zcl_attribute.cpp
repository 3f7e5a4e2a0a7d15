// Attribute nodes and the lookup of attribute data-info rows.
#include "zcl/zcl_attribute.h"

#include <stdlib.h>

#include "zlog.h"

int ZCL_iCreatAttribute(const ZCL_tsAttributeDataInfo *psDataInfo, ZCL_tsDevAttribute **ppsAttribute)
{
    if (psDataInfo == NULL || ppsAttribute == NULL) {
        return -1;
    }
    ZCL_tsDevAttribute *psNew = (ZCL_tsDevAttribute *)calloc(1, sizeof(*psNew));
    if (psNew == NULL) {
        ZLOG_ERROR("%s,%d: error psDevAttributeNew  UTLT_pvMalloc ", __func__, __LINE__);
        return -1;
    }
    psNew->u8DataType = psDataInfo->u8DataType;
    psNew->u16AttributeId = psDataInfo->u16AttributeId;
    psNew->u16Flags = ZCL_ATTRIBUTE_FLAGS_DEFAULT;
    if (ZCL_bIsStringType(psDataInfo->u8DataType)) {
        // A string is kept with its length byte first: the row's size counts the characters, so
        // the buffer has one byte more (a 16-byte lock key must survive a reload whole).
        uint8_t u8Room = psDataInfo->u8Size < 255 ? (uint8_t)(psDataInfo->u8Size + 1) : 255;
        psNew->uValue.sArray.pu8Data = (uint8_t *)calloc(1, u8Room);
        if (psNew->uValue.sArray.pu8Data == NULL) {
            ZLOG_ERROR("error pcValue  UTLT_pvMalloc ");
            free(psNew);
            return -1;
        }
        psNew->uValue.sArray.u8Capacity = u8Room;
        psNew->uValue.sArray.u8Length = 0;
    }
    *ppsAttribute = psNew;
    return 0;
}

void ZCL_vFreeAttribute(ZCL_tsDevAttribute *psAttribute)
{
    if (psAttribute == NULL) {
        return;
    }
    if (ZCL_bIsStringType(psAttribute->u8DataType)) {
        free(psAttribute->uValue.sArray.pu8Data);
    }
    free(psAttribute);
}
