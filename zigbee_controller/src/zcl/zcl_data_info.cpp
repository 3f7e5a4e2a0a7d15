// Lookup of attribute data-info rows by cluster. Kept in a file of its own: it is the one place the
// cluster handlers plug their description tables into.
#include <stddef.h>

#include "zcl/zcl_attribute.h"

// Per cluster, the finder of its data-info rows. Each cluster handler brings its own row here.
typedef struct {
    uint16_t u16ClusterId;
    const ZCL_tsAttributeDataInfo *(*pfnFind)(uint16_t u16AttributeId);
} tsDataInfoFinder;

static const tsDataInfoFinder s_asFinders[] = {
    {0, NULL},  // no cluster handler yet
};

const ZCL_tsAttributeDataInfo *ZCL_psAttributeDataInfoFind(uint16_t u16ClusterId, uint16_t u16AttributeId)
{
    for (const tsDataInfoFinder &sRow : s_asFinders) {
        if (sRow.pfnFind != NULL && sRow.u16ClusterId == u16ClusterId) {
            return sRow.pfnFind(u16AttributeId);
        }
    }
    return NULL;
}
