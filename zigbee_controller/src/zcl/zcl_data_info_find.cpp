// Lookup of an attribute's description row through the cluster handler table. Kept in a file of
// its own so a test program can put its own rows in place of the production tables.
#include "zcl/zcl.h"

const ZCL_tsAttributeDataInfo *ZCL_psAttributeDataInfoFind(uint16_t u16ClusterId, uint16_t u16AttributeId)
{
    const ZCL_tsClusterHandler *psTable = ZCL_psClusterHandlerTable();
    for (int i = 0; i < ZCL_CLUSTER_TABLE_ROWS; i++) {
        if (psTable[i].u16ClusterId == u16ClusterId && psTable[i].psAttributeDataInfoFind) {
            return psTable[i].psAttributeDataInfoFind(u16AttributeId);
        }
    }
    return NULL;
}
